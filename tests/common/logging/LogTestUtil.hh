#pragma once
// Helpers shared by the logging tests: a fake clock, waiting for the writer
// thread to go idle, and fixture state resets.
#include "common/LogBuffer.hh"
#include "common/Logging.hh"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace kiv::common::test {

//! Fake clock for log(): seconds and microseconds set by the test.
inline std::atomic<long> gFakeSec{1700000000};
inline std::atomic<long> gFakeUsec{12345};

inline void FakeTime(struct timeval* tv)
{
  tv->tv_sec = gFakeSec.load();
  tv->tv_usec = gFakeUsec.load();
}

inline void SetFakeTime(long sec, long usec)
{
  gFakeSec = sec;
  gFakeUsec = usec;
}

//! The documented first 15 characters of a line for a given time.
inline std::string DatePrefix(long sec)
{
  time_t t = sec;
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof(buf), "%y%m%d %H:%M:%S", &tm);
  return buf;
}

//! Wait until every queued line has been printed and its buffer returned.
inline bool WaitWriterIdle(LogBuffer& lb, int max_ms = 20000)
{
  for (int i = 0; i < max_ms; ++i) {
    {
      std::lock_guard<std::mutex> g(lb.log_buffer_mutex);

      if (lb.log_buffer_in_q == 0 && lb.log_buffer_free == lb.log_buffer_total &&
          lb.ring_idle()) {
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  return false;
}

//! Redirects file descriptor 2 to /dev/null for the lifetime of the object.
class StderrToDevNull {
public:
  StderrToDevNull()
  {
    fflush(stderr);
    mSaved = dup(2);
    int fd = open("/dev/null", O_WRONLY);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrToDevNull()
  {
    fflush(stderr);
    dup2(mSaved, 2);
    close(mSaved);
  }

private:
  int mSaved;
};

//! Resets the process-wide logger to a known state around each test.
class LoggingFixture : public ::testing::Test {
protected:
  void SetUp() override
  {
    gLogging.SetLogPriority(LOG_DEBUG);
    gLogging.SetUnit("test");
    gLogging.SetFilter("");
    gLogging.gShortFormat = 0;
    gLogging.gRateLimiter = false;
    gLogging.gLogFanOut.clear();
    gLogging.SetTimeSource(&FakeTime);
    SetFakeTime(1700000000, 12345);
  }
  void TearDown() override
  {
    EXPECT_TRUE(WaitWriterIdle(*gLogging.LB));
    gLogging.gLogFanOut.clear();
    gLogging.gRateLimiter = false;
    gLogging.gShortFormat = 0;
    gLogging.SetFilter("");
    gLogging.SetTimeSource(nullptr);
    gLogging.SetLogPriority(-1);
  }
};

} // namespace kiv::common::test
