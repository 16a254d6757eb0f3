// The writer's line ring: lines of many threads, more than the ring holds at
// once, come out complete, each exactly once and in each thread's order;
// a thread waits for room while the writer is held; nothing is taken after
// the stop.
#include "tests/common/logging/LogTestUtil.hh"

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

using namespace kiv::common;
using namespace kiv::common::test;

namespace {

//! Line i of thread t: a header and a filler whose length varies with i, so
//! that records of all sizes wrap around the ring's end.
std::string RingLine(int t, int i)
{
  const size_t fill = (size_t)((i * 37 + t * 11) % 700);
  std::string s = "t=" + std::to_string(t) + " i=" + std::to_string(i) +
                  " fill=" + std::to_string(fill) + " ";
  s.append(fill, (char)('a' + (i + t) % 26));
  s.push_back('\n');
  return s;
}

//! Checks that out holds exactly lines 0..n-1 of each of threads threads,
//! each complete and in its thread's order.
void ExpectAllLines(const std::string& out, int threads, int n)
{
  std::vector<int> next(threads, 0);
  std::istringstream in(out);
  std::string line;
  size_t count = 0;

  while (std::getline(in, line)) {
    int t = -1;
    int i = -1;
    size_t fill = 0;
    ASSERT_EQ(sscanf(line.c_str(), "t=%d i=%d fill=%zu ", &t, &i, &fill), 3) << line;
    ASSERT_GE(t, 0);
    ASSERT_LT(t, threads);
    ASSERT_EQ(i, next[t]) << "thread " << t;
    ASSERT_EQ(line + "\n", RingLine(t, i));
    next[t]++;
    count++;
  }

  EXPECT_EQ(count, (size_t)threads * n);
}

std::atomic<bool> gHoldRing{false};
std::atomic<int> gHookCalls{0};

void HoldRingWriter()
{
  gHookCalls++;

  while (gHoldRing.load()) {
    usleep(1000);
  }
}

} // namespace

TEST(LogRing, ManyThreadsMoreThanTheRingHolds)
{
  const int threads = 6;
  const int n = 8000;   // about 2.5 times the ring's size in all
  LogBuffer lb;
  testing::internal::CaptureStderr();
  std::vector<std::thread> th;

  for (int t = 0; t < threads; ++t) {
    th.emplace_back([&lb, t] {
      for (int i = 0; i < n; ++i) {
        const std::string s = RingLine(t, i);
        ASSERT_TRUE(lb.ring_put(s.data(), s.size()));
      }
    });
  }

  for (auto& x : th) {
    x.join();
  }

  lb.shutdown();   // prints everything put before it
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(lb.ring_idle());
  EXPECT_EQ(lb.shuttingDown, 42);
  ExpectAllLines(out, threads, n);
}

TEST(LogRing, FullRingWaitsForTheWriter)
{
  LogBuffer lb;
  gHoldRing = true;
  gHookCalls = 0;
  lb.writer_hook = &HoldRingWriter;
  testing::internal::CaptureStderr();
  // 1 MiB per line: the fifth cannot be placed while the writer holds the
  // first four.
  std::string big(LogBuffer::kRingBytes / 4 - 64, 'x');
  big.push_back('\n');
  const int lines = 6;
  std::atomic<int> put{0};
  std::thread producer([&] {
    for (int i = 0; i < lines; ++i) {
      big[0] = (char)('0' + i);
      ASSERT_TRUE(lb.ring_put(big.data(), big.size()));
      put++;
    }
  });

  // The writer is held in its hook at the first line; the producer stops
  // once the ring is full.
  for (int i = 0; i < 20000 && (gHookCalls.load() == 0 || put.load() < 3); ++i) {
    usleep(1000);
  }

  usleep(50000);
  EXPECT_GE(put.load(), 3);
  EXPECT_LT(put.load(), lines);
  gHoldRing = false;
  producer.join();
  ASSERT_TRUE(WaitWriterIdle(lb));
  lb.writer_hook = nullptr;
  const std::string out = testing::internal::GetCapturedStderr();
  ASSERT_EQ(out.size(), big.size() * lines);

  for (int i = 0; i < lines; ++i) {
    EXPECT_EQ(out[i * big.size()], (char)('0' + i)) << i;
  }
}

// A place taken and not yet filled holds the writer at it (the writer waits
// for it without being woken by the lines behind it), while threads keep
// putting lines behind it, more than the ring holds: they wait for room.
// Once the place is filled, its line comes out first and every line behind
// it once, in its thread's order.
TEST(LogRing, UnfilledPlaceHoldsTheWriterUntilFilled)
{
  const int threads = 4;
  const int n = 6000;   // about twice the ring's size in all
  LogBuffer lb;
  testing::internal::CaptureStderr();
  const std::string first = "first line\n";
  const std::string held = "held line\n";
  ASSERT_TRUE(lb.ring_put(first.data(), first.size()));
  const uint64_t place = lb.ring_reserve(held.size());
  ASSERT_NE(place, LogBuffer::kNoPlace);
  std::atomic<int> put{0};
  std::vector<std::thread> th;

  for (int t = 0; t < threads; ++t) {
    th.emplace_back([&lb, &put, t] {
      for (int i = 0; i < n; ++i) {
        const std::string s = RingLine(t, i);
        ASSERT_TRUE(lb.ring_put(s.data(), s.size()));
        put++;
      }
    });
  }

  // The threads fill the ring behind the held place and then wait for room
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  EXPECT_LT(put.load(), threads * n);
  EXPECT_FALSE(lb.ring_idle());
  lb.ring_fill(place, held.data(), held.size());

  for (auto& x : th) {
    x.join();
  }

  ASSERT_TRUE(WaitWriterIdle(lb));
  lb.shutdown();
  const std::string out = testing::internal::GetCapturedStderr();
  ASSERT_EQ(out.rfind(first + held, 0), 0u) << out.substr(0, 200);
  ExpectAllLines(out.substr(first.size() + held.size()), threads, n);
}

TEST(LogRing, NothingTakenAfterShutdown)
{
  LogBuffer lb;
  testing::internal::CaptureStderr();
  const std::string s = "before stop\n";
  ASSERT_TRUE(lb.ring_put(s.data(), s.size()));
  lb.shutdown();
  EXPECT_FALSE(lb.ring_put("after stop\n", 11));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "before stop\n");
}

TEST_F(LoggingFixture, LinesOfManyThreadsPrintedOnceInThreadOrder)
{
  const int threads = 8;
  const int n = 3000;
  testing::internal::CaptureStderr();
  std::vector<std::thread> th;

  for (int t = 0; t < threads; ++t) {
    th.emplace_back([t] {
      for (int i = 0; i < n; ++i) {
        kiv_static_info("msg=\"ring\" t=%d i=%d", t, i);
      }
    });
  }

  for (auto& x : th) {
    x.join();
  }

  ASSERT_TRUE(WaitWriterIdle(*gLogging.LB));
  const std::string out = testing::internal::GetCapturedStderr();
  std::vector<int> next(threads, 0);
  std::istringstream in(out);
  std::string line;

  while (std::getline(in, line)) {
    const size_t p = line.find("msg=\"ring\" t=");
    ASSERT_NE(p, std::string::npos) << line;
    EXPECT_EQ(line.rfind(DatePrefix(gFakeSec.load()), 0), 0u) << line;
    int t = -1;
    int i = -1;
    ASSERT_EQ(sscanf(line.c_str() + p, "msg=\"ring\" t=%d i=%d", &t, &i), 2) << line;
    ASSERT_GE(t, 0);
    ASSERT_LT(t, threads);
    ASSERT_EQ(i, next[t]);
    next[t]++;
  }

  for (int t = 0; t < threads; ++t) {
    EXPECT_EQ(next[t], n) << t;
  }
}

// Lines logged while a ring reader holds the logger's mutex wait for it
// (spinning, then blocked on it) and are all stored once it is let go: each
// exactly once, in each thread's order, and the ring's counter counts them.
TEST_F(LoggingFixture, LinesLoggedWhileAReaderHoldsTheMutexAreAllStored)
{
  const int threads = 6;
  const int n = 400;   // well below the ring's size: every line stays in it
  const uint64_t size = gLogging.gCircularIndexSize;
  ASSERT_LT((uint64_t)threads * n, size);
  StderrToDevNull quiet;
  std::atomic<int> started{0};
  std::vector<std::thread> th;
  uint64_t before = 0;
  {
    std::unique_lock reader(gLogging.gMutex);
    before = gLogging.gLogCircularIndex[LOG_NOTICE];

    for (int t = 0; t < threads; ++t) {
      th.emplace_back([t, &started] {
        started++;

        for (int i = 0; i < n; ++i) {
          kiv_static_notice("msg=\"held\" t=%d i=%d", t, i);
        }
      });
    }

    // Nothing is stored while the reader holds the mutex, however long
    while (started.load() < threads) {
      std::this_thread::yield();
    }

    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(gLogging.gLogCircularIndex[LOG_NOTICE], before);
  }

  for (auto& x : th) {
    x.join();
  }

  std::lock_guard g(gLogging.gMutex);
  const uint64_t after = gLogging.gLogCircularIndex[LOG_NOTICE];
  ASSERT_EQ(after - before, (uint64_t)threads * n);
  std::vector<int> next(threads, 0);

  for (uint64_t c = before; c < after; ++c) {
    const std::string& line = gLogging.gLogMemory[LOG_NOTICE][c % size];
    const size_t p = line.find("msg=\"held\" t=");
    ASSERT_NE(p, std::string::npos) << line;
    int t = -1;
    int i = -1;
    ASSERT_EQ(sscanf(line.c_str() + p, "msg=\"held\" t=%d i=%d", &t, &i), 2) << line;
    ASSERT_GE(t, 0);
    ASSERT_LT(t, threads);
    ASSERT_EQ(i, next[t]) << "thread " << t;
    next[t]++;
  }
}
