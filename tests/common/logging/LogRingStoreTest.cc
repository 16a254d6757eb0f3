// The in-memory rings while many threads log at once: the ring's lines are
// its newest ones in the order they took their numbers (each thread's lines
// in its own order, none lost, none twice, none stale), also when the ring
// wraps around many times and threads a whole ring apart store into one
// slot; readers holding gMutex see complete lines only; a ring resized
// under gMutex is filled by the slot rule of its new size.
#include "tests/common/logging/LogTestUtil.hh"

#include <cstdio>
#include <vector>

using namespace kiv::common;
using namespace kiv::common::test;

namespace {

struct Parsed {
  int t = -1;
  int i = -1;
};

//! Thread and line number of a "msg=\"store\" t=%d i=%d" line, {-1, -1}
//! when the text is not such a line.
Parsed Parse(const std::string& line)
{
  Parsed p;
  const size_t at = line.find("msg=\"store\" t=");

  if (at == std::string::npos ||
      sscanf(line.c_str() + at, "msg=\"store\" t=%d i=%d", &p.t, &p.i) != 2) {
    return Parsed();
  }

  return p;
}

//! Copies ring r from its oldest to its newest line (the slot rule), the
//! way readers of the ring do: under gMutex.
std::vector<std::string> RingOldestFirst(int r, uint64_t* counter = nullptr)
{
  std::lock_guard g(gLogging.gMutex);
  const uint64_t size = gLogging.gCircularIndexSize;
  const uint64_t c = gLogging.gLogCircularIndex[r];
  const uint64_t held = c < size ? c : size;
  std::vector<std::string> out;

  for (uint64_t k = held; k >= 1; --k) {
    out.push_back(gLogging.gLogMemory[r][(size + c - k) % size]);
  }

  if (counter) {
    *counter = c;
  }

  return out;
}

//! Checks that lines (oldest first) are the newest lines of threads threads
//! that each logged n lines numbered 0..n-1: every thread's lines present
//! form the end of its sequence, in order, and together they are all the
//! ring holds.
void ExpectNewestInOrder(const std::vector<std::string>& lines, int threads, int n)
{
  std::vector<int> first(threads, -1);
  std::vector<int> next(threads, -1);

  for (const auto& line : lines) {
    const Parsed p = Parse(line);
    ASSERT_GE(p.t, 0) << line;
    ASSERT_LT(p.t, threads) << line;

    if (first[p.t] < 0) {
      first[p.t] = p.i;
    } else {
      ASSERT_EQ(p.i, next[p.t]) << "thread " << p.t << ": " << line;
    }

    next[p.t] = p.i + 1;
  }

  for (int t = 0; t < threads; ++t) {
    if (first[t] >= 0) {
      EXPECT_EQ(next[t], n) << "thread " << t << " does not end with its last line";
    }
  }
}

//! Shrinks (or restores) every ring under gMutex, as a reader may.
void ResizeRings(uint64_t size)
{
  std::lock_guard g(gLogging.gMutex);
  gLogging.gCircularIndexSize = size;

  for (auto& r : gLogging.gLogMemory) {
    r.assign(size, std::string());
  }
}

class LogRingStore : public LoggingFixture {
protected:
  StderrToDevNull mQuiet;   // ends after the fixture's wait for the writer

  void TearDown() override
  {
    ResizeRings(10000);
    LoggingFixture::TearDown();
  }

  //! threads threads log n lines each at priority prio
  static void LogFromThreads(int threads, int n, int prio)
  {
    std::vector<std::thread> th;

    for (int t = 0; t < threads; ++t) {
      th.emplace_back([t, n, prio] {
        for (int i = 0; i < n; ++i) {
          if (prio == LOG_ERR) {
            kiv_static_err("msg=\"store\" t=%d i=%d", t, i);
          } else {
            kiv_static_warning("msg=\"store\" t=%d i=%d", t, i);
          }
        }
      });
    }

    for (auto& x : th) {
      x.join();
    }
  }
};

} // namespace

// Fewer lines than the ring holds: all of them, each once, in each thread's
// order, and the counter counts them.
TEST_F(LogRingStore, LinesOfManyThreadsAreStoredOnceInThreadOrder)
{
  const int threads = 8;
  const int n = 1000;
  ResizeRings(10000);
  uint64_t before = 0;
  RingOldestFirst(LOG_WARNING, &before);
  LogFromThreads(threads, n, LOG_WARNING);
  uint64_t after = 0;
  std::vector<std::string> lines = RingOldestFirst(LOG_WARNING, &after);
  ASSERT_EQ(after - before, (uint64_t)threads * n);
  lines.erase(lines.begin(), lines.end() - threads * n);
  ExpectNewestInOrder(lines, threads, n);

  std::vector<int> count(threads, 0);

  for (const auto& line : lines) {
    count[Parse(line).t]++;
  }

  for (int t = 0; t < threads; ++t) {
    EXPECT_EQ(count[t], n) << t;
  }
}

// A small ring that wraps around hundreds of times while 8 threads log:
// threads a whole ring apart meet on one slot all the time. The ring must
// end with exactly its newest lines, in order.
TEST_F(LogRingStore, WrappedSmallRingHoldsTheNewestLinesInOrder)
{
  const int threads = 8;
  const int n = 400;

  for (uint64_t size : {16u, 3u}) {
    ResizeRings(size);
    uint64_t before = 0;
    RingOldestFirst(LOG_ERR, &before);
    LogFromThreads(threads, n, LOG_ERR);
    uint64_t after = 0;
    const std::vector<std::string> lines = RingOldestFirst(LOG_ERR, &after);
    EXPECT_EQ(after - before, (uint64_t)threads * n) << size;
    ASSERT_EQ(lines.size(), size);
    ExpectNewestInOrder(lines, threads, n);
  }
}

// Readers take gMutex while threads log: every line they see in the part of
// the ring written since the start is complete and in its thread's order,
// and the counter does not move while they hold the mutex.
TEST_F(LogRingStore, ReadersSeeCompleteLinesInOrderWhileThreadsLog)
{
  const int threads = 6;
  const int n = 5000;
  ResizeRings(512);
  uint64_t start = 0;
  RingOldestFirst(LOG_WARNING, &start);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    int rounds = 0;

    while (!done.load() || rounds < 3) {
      ++rounds;
      std::lock_guard g(gLogging.gMutex);
      const uint64_t size = gLogging.gCircularIndexSize;
      const uint64_t c = gLogging.gLogCircularIndex[LOG_WARNING];
      const uint64_t fresh = std::min(c - start, size);
      std::vector<std::string> lines;

      for (uint64_t k = fresh; k >= 1; --k) {
        lines.push_back(gLogging.gLogMemory[LOG_WARNING][(size + c - k) % size]);
      }

      std::this_thread::yield();   // holding the mutex a little longer
      ASSERT_EQ(gLogging.gLogCircularIndex[LOG_WARNING], c);
      std::vector<int> next(threads, -1);

      for (const auto& line : lines) {
        const Parsed p = Parse(line);
        ASSERT_GE(p.t, 0) << line;
        ASSERT_LT(p.t, threads) << line;
        ASSERT_GT(p.i, next[p.t]) << line;
        next[p.t] = p.i;
      }
    }
  });
  LogFromThreads(threads, n, LOG_WARNING);
  done = true;
  reader.join();
  const std::vector<std::string> lines = RingOldestFirst(LOG_WARNING);
  ASSERT_EQ(lines.size(), 512u);
  ExpectNewestInOrder(lines, threads, n);
}

// A ring made smaller and larger again under gMutex (between lines) is
// filled by the slot rule of its size of the moment.
TEST_F(LogRingStore, ResizedRingFollowsTheSlotRule)
{

  for (uint64_t size : {5u, 10000u, 3u, 12u}) {
    ResizeRings(size);
    uint64_t c0 = 0;
    RingOldestFirst(LOG_ERR, &c0);

    for (int i = 0; i < 7; ++i) {
      kiv_static_err("msg=\"store\" t=0 i=%d", i);
    }

    std::lock_guard g(gLogging.gMutex);
    ASSERT_EQ(gLogging.gLogCircularIndex[LOG_ERR], c0 + 7);

    for (int i = 0; i < 7; ++i) {
      if ((uint64_t)(7 - i) > size) {
        continue;   // overwritten by a newer line
      }

      const std::string& line = gLogging.gLogMemory[LOG_ERR][(c0 + i) % size];
      EXPECT_EQ(Parse(line).i, i) << "size " << size << ": " << line;
    }
  }
}

namespace {
// Hold of one line in the middle of its store (see the test below)
std::atomic<uint64_t> gHoldNumber{~uint64_t(0)};
std::atomic<uint64_t> gWatchNumber{~uint64_t(0)};
std::atomic<bool> gHolding{false};
std::atomic<bool> gWatchReached{false};
std::atomic<bool> gRelease{false};

void HoldOneLine(int r, uint64_t n)
{
  if (r != LOG_ERR) {
    return;
  }

  if (n == gWatchNumber.load()) {
    gWatchReached = true;
  }

  if (n == gHoldNumber.load()) {
    gHolding = true;

    while (!gRelease.load()) {
      std::this_thread::yield();
    }
  }
}
} // namespace

// A thread holds its line between taking its number and the copy while
// another thread logs a whole ring and more: the line one ring newer that
// falls on the same slot is stored after the held one, so the slot ends
// with the newer line and the ring with its newest lines in order.
TEST_F(LogRingStore, LineOneRingNewerOnTheSameSlotStaysInIt)
{
  const uint64_t size = 4;
  ResizeRings(size);
  uint64_t c0 = 0;
  RingOldestFirst(LOG_ERR, &c0);
  gHoldNumber = c0;
  gWatchNumber = c0 + size;
  gHolding = false;
  gWatchReached = false;
  gRelease = false;
  gLogging.SetRingStoreHook(&HoldOneLine);

  std::thread held([] { kiv_static_err("msg=\"store\" t=0 i=0"); });

  while (!gHolding.load()) {
    std::this_thread::yield();
  }

  std::thread other([] {
    for (int i = 0; i < 6; ++i) {
      kiv_static_err("msg=\"store\" t=1 i=%d", i);
    }
  });

  // The newer line on the held line's slot has its number; a store that
  // did not wait for the held one would be done with it within this pause
  while (!gWatchReached.load()) {
    std::this_thread::yield();
  }

  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  gRelease = true;
  held.join();
  other.join();
  gLogging.SetRingStoreHook(nullptr);

  std::lock_guard g(gLogging.gMutex);
  ASSERT_EQ(gLogging.gLogCircularIndex[LOG_ERR], c0 + 7);
  const std::string& slot = gLogging.gLogMemory[LOG_ERR][c0 % size];
  const Parsed p = Parse(slot);
  EXPECT_EQ(p.t, 1) << slot;
  EXPECT_EQ(p.i, 3) << slot;
}
