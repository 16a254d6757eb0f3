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

// Two callers stop the buffer at once (a node's stop and the process's
// exit): the one that finds the stop begun returns only once the writer has
// printed every queued line and ended, not while it still prints.
TEST(LogBufferPool, SecondShutdownReturnsOnceTheLinesArePrinted)
{
  LogBuffer lb;
  gHold = true;
  lb.writer_hook = &HoldWriter;
  testing::internal::CaptureStderr();

  for (int i = 0; i < 5; ++i) {
    lb.log_queue_buffer(Filled(lb, ("queued " + std::to_string(i)).c_str()));
  }

  std::thread first([&lb] { lb.shutdown(); });

  for (;;) {
    {
      std::lock_guard<std::mutex> g(lb.log_buffer_mutex);

      if (lb.shuttingDown) {
        break;
      }
    }
    std::this_thread::yield();
  }

  std::atomic<bool> returned{false};
  std::atomic<bool> heldAtReturn{false};
  int endState = 0;
  std::thread second([&] {
    lb.shutdown();
    heldAtReturn = gHold.load();
    endState = lb.shuttingDown;
    returned = true;
  });

  // The writer is held: the second caller waits in the stop (or, wrongly,
  // has returned already)
  for (;;) {
    {
      std::lock_guard<std::mutex> g(lb.log_buffer_mutex);

      if (lb.shutdown_waiters == 1 || returned.load()) {
        break;
      }
    }
    std::this_thread::yield();
  }

  gHold = false;
  second.join();
  first.join();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(heldAtReturn.load())
    << "returned while the writer still printed";
  EXPECT_EQ(endState, 42);
  EXPECT_EQ(lb.shutdown_waiters, 0);

  for (int i = 0; i < 5; ++i) {
    EXPECT_NE(err.find("queued " + std::to_string(i) + "\n"), std::string::npos)
      << i;
  }

  lb.writer_hook = nullptr;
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

namespace {

std::string ReadFile(const std::string& path)
{
  std::string text;
  FILE* f = fopen(path.c_str(), "r");

  if (f) {
    char buf[65536];
    size_t got;

    while ((got = fread(buf, 1, sizeof(buf), f)) > 0) {
      text.append(buf, got);
    }

    fclose(f);
  }

  return text;
}

//! Checks the output of kiv-logging-late-writer-helper: the line logged
//! right before the exit is there once, every writer's lines count from 0
//! without a gap (a line is dropped only once the facility is down, and so
//! are all after it) up to at least the number logged before the exit, and
//! nothing logged after the teardown appears. Empty when all holds.
std::string CheckLateWriterOutput(const std::string& text)
{
  constexpr int kWriters = 4;
  constexpr int kBeforeExit = 200;
  int next[kWriters] = {};
  int markers = 0;
  std::istringstream in(text);
  std::string line;

  while (std::getline(in, line)) {
    if (line.find("after teardown") != std::string::npos) {
      return "a line logged after the teardown was printed: " + line;
    }

    if (line.find("msg=\"before exit\"") != std::string::npos) {
      markers++;
      continue;
    }

    const size_t p = line.find("msg=\"late writer\" writer=");

    if (p == std::string::npos) {
      continue;
    }

    int w = -1;
    int n = -1;

    if (sscanf(line.c_str() + p, "msg=\"late writer\" writer=%d n=%d", &w,
               &n) != 2 ||
        w < 0 || w >= kWriters ||
        line.find("level=INFO  logid=") == std::string::npos ||
        line.find(" unit=late-writer ") == std::string::npos) {
      return "malformed line: " + line;
    }

    if (n != next[w]) {
      return "writer " + std::to_string(w) + ": line " + std::to_string(n) +
             " where " + std::to_string(next[w]) + " was due";
    }

    next[w]++;
  }

  if (markers != 1) {
    return "the line logged before the exit appears " +
           std::to_string(markers) + " times";
  }

  for (int w = 0; w < kWriters; ++w) {
    if (next[w] < kBeforeExit) {
      return "writer " + std::to_string(w) + ": only " +
             std::to_string(next[w]) + " lines printed";
    }
  }

  return "";
}

} // namespace

// Threads keep logging while the process ends (main returns, main calls
// exit(), another thread calls exit()), on the line ring and on pooled
// buffers (a small pool, so that writers wait for buffers during the stop).
// The process ends with its own code, not by a crash, each time; what was
// logged before the exit is printed, what is logged after the teardown is
// dropped. The ends race with the logging threads: each case runs several
// times.
TEST(LoggingExit, ThreadsLoggingWhileTheProcessEnds)
{
  struct Case {
    const char* how;
    const char* road;
    int code;
  } cases[] = {
    {"return", "ring", 0},      {"exit", "ring", 5},
    {"exit-thread", "ring", 6}, {"return", "pooled", 0},
    {"exit", "pooled", 5},      {"exit-thread", "pooled", 6},
  };
  constexpr int kRounds = 8;
  char dir[] = "/tmp/kiv_logging_late_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string out = std::string(dir) + "/out";
  const std::string err = std::string(dir) + "/err";
  // removed also when a check fails
  struct Cleanup {
    const std::string& out;
    const std::string& err;
    const char* dir;
    ~Cleanup()
    {
      unlink(out.c_str());
      unlink(err.c_str());
      rmdir(dir);
    }
  } cleanup{out, err, dir};

  for (const auto& c : cases) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::string(c.how) + " " + c.road + " round " +
                   std::to_string(round));
      const std::string cmd = std::string("exec env KIV_MGM_LOG_BUFFERS=4 ") +
                              KIV_LOGGING_LATE_WRITER_HELPER + " " + c.how +
                              " " + c.road + " >" + out + " 2>" + err;
      const int rc = system(cmd.c_str());
      const std::string errText = ReadFile(err);
      const std::string tail =
        errText.substr(errText.size() > 600 ? errText.size() - 600 : 0);
      ASSERT_TRUE(WIFEXITED(rc))
        << "ended by signal " << (WIFSIGNALED(rc) ? WTERMSIG(rc) : -1) << "\n"
        << tail;
      ASSERT_EQ(WEXITSTATUS(rc), c.code) << tail;
      const std::string bad = CheckLateWriterOutput(errText);
      ASSERT_EQ(bad, "") << "standard error";

      if (!strcmp(c.road, "pooled")) {
        // the fan-out copies on standard output
        const std::string badOut = CheckLateWriterOutput(ReadFile(out));
        ASSERT_EQ(badOut, "") << "standard output";
      }
    }
  }
}
