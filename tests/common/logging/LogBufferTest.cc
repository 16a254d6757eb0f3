// Buffer pool limits, shortage waits, diagnostics, shutdown, and the lines
// logged right before a program ends.
#include "tests/common/logging/LogTestUtil.hh"

#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

using namespace kiv::common;
using namespace kiv::common::test;

namespace {

size_t CountInBufferLog(const std::string& hay, const std::string& needle)
{
  size_t n = 0;

  for (size_t p = hay.find(needle); p != std::string::npos;
       p = hay.find(needle, p + 1)) {
    n++;
  }

  return n;
}

LogBuffer::log_buffer* Filled(LogBuffer& lb, const char* text)
{
  LogBuffer::log_buffer* b = lb.log_alloc_buffer();

  if (b) {
    snprintf(b->buffer, sizeof(b->buffer), "%s", text);
    b->h.ptr = b->buffer;
    b->h.priority = LOG_INFO;
  }

  return b;
}

std::atomic<bool> gHold{false};

void HoldWriter()
{
  while (gHold.load()) {
    usleep(1000);
  }
}

} // namespace

TEST(LogBufferPool, LimitFromEnvironmentValue)
{
  struct Case {
    const char* value;
    int limit;
  } cases[] = {
    {nullptr, 2048}, {"", 2048}, {"0", 2048}, {"-5", 2048}, {"text", 2048},
    {"12abc", 2048}, {"64", 64}, {"1", 1}, {"99999999999", 2048},
  };

  for (const auto& c : cases) {
    EXPECT_EQ(LogBuffer::MaxBuffersFromEnv(c.value), c.limit)
        << (c.value ? c.value : "(unset)");
  }
}

TEST(LogBufferPool, LimitReadAtConstruction)
{
  for (auto [value, limit] : {std::pair{"64", 64}, {"0", 2048}, {"-3", 2048}, {"abc", 2048}}) {
    setenv("KIV_MGM_LOG_BUFFERS", value, 1);
    LogBuffer lb;
    EXPECT_EQ(lb.max_log_buffers, limit) << value;
    EXPECT_FALSE(lb.log_thread_started);
  }

  unsetenv("KIV_MGM_LOG_BUFFERS");
  LogBuffer lb;
  EXPECT_EQ(lb.max_log_buffers, 2048);
}

TEST(LogBufferPool, ReuseAndDiagnosticAt512)
{
  LogBuffer lb;
  testing::internal::CaptureStderr();
  std::vector<LogBuffer::log_buffer*> bufs;

  for (int i = 0; i < 512; ++i) {
    bufs.push_back(lb.log_alloc_buffer());
    ASSERT_NE(bufs.back(), nullptr);
  }

  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "\ntotal_log_buffers: 512 balance 512 in_q 0 free 0 waiters 0\n");
  EXPECT_EQ(lb.log_buffer_total, 512);

  // Return them as one chain; the next allocations reuse them.
  for (size_t i = 0; i + 1 < bufs.size(); ++i) {
    bufs[i]->h.next = bufs[i + 1];
  }

  lb.log_return_buffers(bufs[0]);
  EXPECT_EQ(lb.log_buffer_free, 512);
  LogBuffer::log_buffer* again = lb.log_alloc_buffer();
  EXPECT_EQ(again, bufs[0]);
  EXPECT_EQ(again->h.next, nullptr);
  EXPECT_EQ(again->h.fanOutBuffer, nullptr);
  EXPECT_EQ(lb.log_buffer_total, 512);
  EXPECT_EQ(lb.log_buffer_free, 511);
  lb.log_return_buffers(again);
}

TEST(LogBufferPool, ShortageWaitsForWriter)
{
  setenv("KIV_MGM_LOG_BUFFERS", "1", 1);
  LogBuffer lb;
  unsetenv("KIV_MGM_LOG_BUFFERS");
  ASSERT_EQ(lb.max_log_buffers, 1);
  gHold = true;
  lb.writer_hook = &HoldWriter;
  testing::internal::CaptureStderr();
  lb.log_queue_buffer(Filled(lb, "first line"));

  // Wait until the writer has taken the line (and blocks in the hook).
  for (int i = 0; i < 10000; ++i) {
    std::lock_guard<std::mutex> g(lb.log_buffer_mutex);

    if (lb.log_buffer_in_q == 0) {
      break;
    }

    usleep(100);
  }

  std::atomic<bool> got{false};
  std::thread second([&] {
    LogBuffer::log_buffer* b = Filled(lb, "second line");
    got = (b != nullptr);
    lb.log_queue_buffer(b);
  });

  // The second thread waits while the writer holds the only buffer.
  for (int i = 0; i < 10000; ++i) {
    std::lock_guard<std::mutex> g(lb.log_buffer_mutex);

    if (lb.log_buffer_waiters == 1) {
      break;
    }

    usleep(100);
  }

  {
    std::lock_guard<std::mutex> g(lb.log_buffer_mutex);
    EXPECT_EQ(lb.log_buffer_waiters, 1);
  }
  EXPECT_FALSE(got.load());
  gHold = false;
  second.join();
  EXPECT_TRUE(got.load());
  ASSERT_TRUE(WaitWriterIdle(lb));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(lb.log_buffer_num_waits, 1u);
  EXPECT_EQ(lb.log_buffer_total, 1);
  EXPECT_EQ(CountInBufferLog(err, "log_buffer_shortage #0 with 0 waiters, total_log_buffers 1 "
                       "balance 1 in_q 0 free 0\n"), 1u) << err;
  EXPECT_LT(err.find("first line\n"), err.find("second line\n")) << err;
  lb.writer_hook = nullptr;
}

TEST(LogBufferPool, NothingHandedOutAfterShutdown)
{
  LogBuffer lb;
  LogBuffer::log_buffer* b = lb.log_alloc_buffer();
  ASSERT_NE(b, nullptr);
  lb.shutdown();   // writer never started: no wait
  EXPECT_FALSE(lb.log_thread_started);
  EXPECT_EQ(lb.log_alloc_buffer(), nullptr);
  testing::internal::CaptureStderr();
  snprintf(b->buffer, sizeof(b->buffer), "late line");
  lb.log_queue_buffer(b);   // dropped, buffer kept for release
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(lb.log_thread_started);
  EXPECT_EQ(lb.log_buffer_in_q, 0);
  lb.shutdown();   // second call does nothing
}

TEST(LogBufferPool, ShutdownPrintsQueuedLinesThenEnds)
{
  LogBuffer lb;
  gHold = true;
  lb.writer_hook = &HoldWriter;
  testing::internal::CaptureStderr();

  for (int i = 0; i < 20; ++i) {
    lb.log_queue_buffer(Filled(lb, ("queued " + std::to_string(i)).c_str()));
  }

  std::thread release([] {
    usleep(200000);
    gHold = false;
  });
  lb.shutdown();
  release.join();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(lb.shuttingDown, 42);
  EXPECT_EQ(lb.free_buffers, nullptr);

  for (int i = 0; i < 20; ++i) {
    EXPECT_NE(err.find("queued " + std::to_string(i) + "\n"), std::string::npos) << i;
  }
}

TEST(LoggingExit, LastLinesBeforeMainReturnsArePrinted)
{
  char errfile[] = "/tmp/kiv_logging_exit_XXXXXX";
  int fd = mkstemp(errfile);
  ASSERT_GE(fd, 0);
  close(fd);
  const int n = 400;
  std::string cmd = std::string(KIV_LOGGING_EXIT_HELPER) + " " + std::to_string(n) +
                    " 2>" + errfile;
  int rc = system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(rc));
  EXPECT_EQ(WEXITSTATUS(rc), 0);
  FILE* f = fopen(errfile, "r");
  ASSERT_NE(f, nullptr);
  std::string err;
  char buf[4096];
  size_t got;

  while ((got = fread(buf, 1, sizeof(buf), f)) > 0) {
    err.append(buf, got);
  }

  fclose(f);
  unlink(errfile);
  std::istringstream in(err);
  std::string line;
  int next = 0;
  bool last = false;

  while (std::getline(in, line)) {
    if (line.find("level=NOTE ") != std::string::npos &&
        line.find("msg=\"last line\"") != std::string::npos) {
      EXPECT_EQ(next, n);
      last = true;
      continue;
    }

    size_t p = line.rfind(" n=");

    if (p == std::string::npos) {
      continue;
    }

    EXPECT_NE(line.find("unit=exit-helper "), std::string::npos);
    EXPECT_EQ(atoi(line.c_str() + p + 3), next);
    next++;
  }

  EXPECT_EQ(next, n);
  EXPECT_TRUE(last) << err.substr(err.size() > 500 ? err.size() - 500 : 0);
}
