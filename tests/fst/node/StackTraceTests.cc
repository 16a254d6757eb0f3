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
  // Flushed before and after the swap, so text buffered earlier goes to the real standard error
  // and the text of f goes to the file.
  fflush(stderr);
  char path[] = "/tmp/kiv_stderr.XXXXXX";
  int fd = mkstemp(path);
  int saved = dup(STDERR_FILENO);
  // Swapping the descriptor rather than the stream also catches what child processes started by f
  // write to descriptor 2.
  dup2(fd, STDERR_FILENO);
  f();
  fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string out;
  char buf[4096];
  // Descriptor 2 was a duplicate of fd and shares its offset, which is now at the end of the
  // written text; without the rewind the read would return nothing.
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
  // The signal frame is in the middle block, so the search has to drop the block before it and
  // stop at the next thread header: neither poll () nor wait () may be printed.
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

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

TEST(StackTrace, DebuggerTraceOfAnotherProcessGoesToFile)
{
  if (access("/usr/bin/gdb", X_OK) != 0) {
    GTEST_SKIP() << "gdb not installed";
  }

  // The child only sleeps, giving the debugger a live process other than the test to attach to. It
  // is killed and reaped after the trace, as nothing else ends its pause.
  pid_t child = fork();

  if (child == 0) {
    pause();
    _exit(0);
  }

  char dir[] = "/var/tmp/kiv_trace.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/trace";
  std::string dump;
  CaptureStderr([&] {
    kiv::common::StackTrace::GdbTrace(nullptr, child, "thread apply all bt",
                                      file.c_str(), &dump);
  });
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), dump);
  // Two empty strings would also be equal, so at least one stack frame must be present.
  EXPECT_NE(dump.find("#0"), std::string::npos) << dump;
  unlink(file.c_str());
  rmdir(dir);
}

TEST(StackTrace, CrashHandlerPrintsAndEndsWithTheSignal)
{
  char out[] = "/var/tmp/kiv_crash.XXXXXX";
  int fd = mkstemp(out);
  ASSERT_GE(fd, 0);
  pid_t child = fork();

  if (child == 0) {
    dup2(fd, STDERR_FILENO);
    setenv("KIV_FST_ENABLE_STACKTRACE", "1", 1);
    unsetenv("KIV_CORE_DUMP");
    execl(KIV_CRASH_HELPER, KIV_CRASH_HELPER, "11", (char*) nullptr);
    // Reached only when execl fails; the child then exits normally and the WIFSIGNALED assertion
    // below stops the test.
    _exit(127);
  }

  close(fd);
  int status = 0;
  waitpid(child, &status, 0);
  // The helper has to die of the signal itself: a handler that printed the trace and then called
  // exit would fail here.
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  std::ifstream in(out);
  std::stringstream ss;
  ss << in.rdbuf();
  unlink(out);
  const std::string text = ss.str();
  EXPECT_NE(text.find("error: received signal 11:\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("# stack trace exec="), std::string::npos) << text;
  EXPECT_NE(text.find("what='thread apply all bt'"), std::string::npos);
}
