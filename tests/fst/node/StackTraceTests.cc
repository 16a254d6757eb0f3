// Finding the thread that received a signal in a debugger trace.
#include "fst/node/StackTrace.hh"

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

namespace {
//! Standard error written while f runs
template <typename F>
std::string CaptureStderr(F f)
{
  fflush(stderr);
  char path[] = "/tmp/kiv_stderr.XXXXXX";
  int fd = mkstemp(path);
  int saved = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  f();
  fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string out;
  char buf[4096];
  lseek(fd, 0, SEEK_SET);
  ssize_t n;

  while ((n = read(fd, buf, sizeof(buf))) > 0) {
    out.append(buf, n);
  }

  close(fd);
  unlink(path);
  return out;
}
} // namespace

TEST(StackTrace, ResponsibleThreadBlock)
{
  const std::string trace =
    "Thread 2 (Thread 0x7f (LWP 11)):\n"
    "#0  0x1 in poll ()\n"
    "Thread 1 (Thread 0x7e (LWP 10)):\n"
    "#0  0x2 in kill ()\n"
    "#1  <signal handler called>\n"
    "#2  0x3 in crash ()\n"
    "#3  0x4 in main ()\n"
    "Thread 3 (Thread 0x7d (LWP 12)):\n"
    "#0  0x5 in wait ()\n";
  const std::string out = CaptureStderr([&] {
    kiv::common::StackTrace::GdbSignaledTrace(trace);
  });
  EXPECT_NE(out.find("# Responsible thread =>\n"), std::string::npos) << out;
  EXPECT_NE(out.find("# Thread 1 (Thread 0x7e (LWP 10)):\n"),
            std::string::npos) << out;
  EXPECT_NE(out.find("#1  <signal handler called>\n#2  0x3 in crash ()\n"
                     "#3  0x4 in main ()\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("wait ()"), std::string::npos) << out;
  EXPECT_EQ(out.find("poll ()"), std::string::npos) << out;
}

TEST(StackTrace, NoSignalFrame)
{
  const std::string out = CaptureStderr([&] {
    kiv::common::StackTrace::GdbSignaledTrace("Thread 1 (x):\n#0 a ()\n");
  });
  EXPECT_NE(out.find("# warning: failed to parse the thread responsible for "
                     "signal [0 0 1]"), std::string::npos) << out;
}
