// Tests of shell commands: results, streams, fifos, time limits, start
// failures, signals after the end, and many commands at once.
#include "common/Logging.hh"
#include "common/ShellCmd.hh"
#include "common/ShellExecutor.hh"
#include "tests/common/shell/ShellTestUtil.hh"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/sched.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using kiv::common::cmd_status;
using kiv::common::ShellCmd;
using kiv::common::ShellExecutor;
using kiv::common::test::read_all;
using kiv::common::test::write_all;

namespace {

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

} // namespace

TEST(ShellCmd, ResultsOfEndedCommands) {
  struct Case {
    const char* cmd;
    bool exited;
    int exit_code;
    bool signaled;
    int signo;
    const char* stderr_part;
  };
  const Case cases[] = {
      {"exit 3", true, 3, false, 0, ""},
      {"true", true, 0, false, 0, ""},
      {"", true, 0, false, 0, ""},
      {"kill -9 $$", false, 0, true, 9, ""},
      {"kill -TERM $$; sleep 0.2; exit 4", true, 4, false, 0, ""}, // traced: SIGTERM dropped
      {"kiv_no_such_program_4711", true, 127, false, 0, "not found"},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    ShellCmd cmd(c.cmd);
    std::string err = read_all(cmd.errfd);
    cmd_status st = cmd.wait(5);
    EXPECT_EQ(st.exited, c.exited);
    EXPECT_EQ(st.exit_code, c.exit_code);
    EXPECT_EQ(st.signaled, c.signaled);
    EXPECT_EQ(st.signo, c.signo);
    EXPECT_FALSE(st.timed_out);
    EXPECT_NE(err.find(c.stderr_part), std::string::npos) << err;
    EXPECT_FALSE(cmd.is_active());
  }
}

TEST(ShellCmd, CommandOutlivingItsWaitIsKilledAtTheLimit) {
  ShellCmd cmd("sleep 100");
  ASSERT_GT(cmd.get_pid(), 0);
  EXPECT_TRUE(cmd.is_active());
  cmd_status st = cmd.wait(0); // limit of 511 ms
  EXPECT_FALSE(st.exited);
  EXPECT_EQ(st.exit_code, 0);
  EXPECT_TRUE(st.signaled);
  EXPECT_EQ(st.signo, SIGKILL);
  EXPECT_TRUE(st.timed_out);
  EXPECT_FALSE(cmd.is_active());
  // a second wait returns the same result at once
  cmd_status again = cmd.wait(0);
  EXPECT_TRUE(again.signaled);
  EXPECT_TRUE(again.timed_out);
}

// The kill at the time limit ends the whole command line, not only its shell.
TEST(ShellCmd, KillAtTheLimitEndsWhatTheShellStarted) {
  ShellCmd cmd("sleep 100 & echo $!; wait");
  std::string line;
  char c;
  while (line.find('\n') == std::string::npos && ::read(cmd.outfd, &c, 1) == 1) {
    line += c;
  }
  pid_t child = (pid_t)atoi(line.c_str());
  ASSERT_GT(child, 0) << line;
  cmd_status st = cmd.wait(0);
  EXPECT_TRUE(st.signaled);
  EXPECT_EQ(st.signo, SIGKILL);

  // the background child is gone (or a zombie waiting for its new parent)
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    FILE* f = fopen(("/proc/" + std::to_string(child) + "/stat").c_str(), "r");
    if (!f) {
      gone = true;
      break;
    }
    char buf[512] = {};
    size_t n = fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    const char* rp = strrchr(buf, ')');
    gone = (n > 0 && rp && rp[1] == ' ' && (rp[2] == 'Z' || rp[2] == 'X'));
    if (!gone) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  EXPECT_TRUE(gone) << "background child " << child << " survived";
}

TEST(ShellCmd, LongCommandsCrossThePipeIntact) {
  const std::string head = "printf '%s' '";
  const std::string tail = "'";

  for (size_t len : {1023u, 1024u, 2046u, 2047u, 5000u}) {
    SCOPED_TRACE("command length " + std::to_string(len));
    std::string payload;
    for (size_t i = 0; payload.size() < len - head.size() - tail.size(); ++i) {
      payload += (char)('A' + (i * 7) % 26);
    }
    std::string line = head + payload + tail;
    ASSERT_EQ(line.size(), len);
    ShellCmd cmd(line);
    EXPECT_EQ(read_all(cmd.outfd), payload);
    cmd_status st = cmd.wait(5);
    EXPECT_TRUE(st.exited);
    EXPECT_EQ(st.exit_code, 0);
  }
}

TEST(ShellCmd, StandardStreamsGoThroughTheFifos) {
  ShellCmd cmd("cat; echo to-stderr >&2; exit 5");
  ASSERT_GE(cmd.outfd, 0);
  ASSERT_GE(cmd.errfd, 0);
  ASSERT_GE(cmd.infd, 0);
  ASSERT_TRUE(write_all(cmd.infd, "line one\nline two\n"));
  ::close(cmd.infd);
  cmd.infd = -1;
  EXPECT_EQ(read_all(cmd.outfd), "line one\nline two\n");
  EXPECT_EQ(read_all(cmd.errfd), "to-stderr\n");
  cmd_status st = cmd.wait(5);
  EXPECT_TRUE(st.exited);
  EXPECT_EQ(st.exit_code, 5);
}

TEST(ShellCmd, FifosAreOwnerOnlyAndRemovedWithTheCommandKilled) {
  std::string names[3];
  pid_t pid = 0;
  {
    ShellCmd cmd("exec sleep 100");
    names[0] = cmd.stdout_name;
    names[1] = cmd.stderr_name;
    names[2] = cmd.stdin_name;
    EXPECT_EQ(names[0], ShellExecutor::fifo_name(cmd.uuid, "stdout"));
    EXPECT_EQ(std::string(cmd.uuid).size(), 36u);

    for (const std::string& n : names) {
      struct stat st;
      ASSERT_EQ(::stat(n.c_str(), &st), 0) << n;
      EXPECT_TRUE(S_ISFIFO(st.st_mode)) << n;
      EXPECT_EQ(st.st_mode & 07777, 0600u) << n;
    }

    pid = cmd.get_pid();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(cmd.is_active());
  } // destroyed without waiting

  for (const std::string& n : names) {
    EXPECT_FALSE(exists(n)) << n;
  }
  // the monitor saw the kill and reaped it before the destructor returned
  EXPECT_EQ(::kill(pid, 0), -1);
}

TEST(ShellCmd, FifosOfEndedCommandsAreRemoved) {
  std::string out_name;
  {
    ShellCmd cmd("echo done");
    out_name = cmd.stdout_name;
    EXPECT_EQ(read_all(cmd.outfd), "done\n");
    EXPECT_EQ(cmd.wait().exit_code, 0);
    EXPECT_TRUE(exists(out_name));
  }
  EXPECT_FALSE(exists(out_name));
}

// The executor cannot be created (no descriptor left for its pipes): the
// command reports exit code 3 at once, and the next command creates the
// executor after all. Runs in a fresh process, which has no executor yet.
TEST(ShellCmdDeathTest, StartFailureGivesExitCode3AtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // New descriptors always take the lowest free number: a limit at
        // that number leaves none to take.
        int lowest_free = ::dup(0);
        ::close(lowest_free);
        struct rlimit old;
        getrlimit(RLIMIT_NOFILE, &old);
        struct rlimit low = old;
        low.rlim_cur = (rlim_t)lowest_free;
        setrlimit(RLIMIT_NOFILE, &low);

        std::string names[3];
        {
          ShellCmd cmd("exit 0");
          names[0] = cmd.stdout_name;
          names[1] = cmd.stderr_name;
          names[2] = cmd.stdin_name;
          cmd_status st = cmd.wait(100); // returns at once: no monitor
          if (!(st.exited && st.exit_code == 3 && st.status == 3 && !st.signaled &&
                st.signo == 0 && cmd.outfd == -1 && cmd.errfd == -1 && cmd.infd == -1 &&
                !cmd.is_active() && cmd.kill(SIGKILL) == -1)) {
            _exit(10);
          }
        }
        for (const std::string& n : names) {
          if (exists(n)) {
            _exit(11);
          }
        }

        setrlimit(RLIMIT_NOFILE, &old);
        int code = -1;
        {
          ShellCmd retry("exit 7");
          code = retry.wait(5).exit_code;
        }
        _exit(code == 7 ? 0 : 12);
      },
      ::testing::ExitedWithCode(0), "");
}

namespace {

[[noreturn]] void sleep_forever() {
  for (;;) {
    pause();
  }
}

// Starts a child process of ours that waits for ever, under the given pid:
// clone3 with set_tid picks the pid directly; ns_last_pid (the pid handed
// out last) is the fallback. Answers the child's pid or -1.
pid_t spawn_with_pid(pid_t want) {
  struct clone_args args;
  memset(&args, 0, sizeof(args));
  pid_t tid = want;
  args.exit_signal = SIGCHLD;
  args.set_tid = (uint64_t)(uintptr_t)&tid;
  args.set_tid_size = 1;
  long c = syscall(SYS_clone3, &args, sizeof(args));

  if (c == 0) {
    sleep_forever();
  }

  if (c == want) {
    return want;
  }

  for (int attempt = 0; attempt < 200; ++attempt) {
    int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY);
    if (fd < 0) {
      return -1;
    }
    std::string last = std::to_string(want - 1);
    bool written = ::write(fd, last.data(), last.size()) == (ssize_t)last.size();
    ::close(fd);
    if (!written) {
      return -1;
    }
    pid_t f = fork();
    if (f == 0) {
      sleep_forever();
    }
    if (f == want) {
      return want;
    }
    if (f > 0) {
      ::kill(f, SIGKILL);
      waitpid(f, nullptr, 0);
    }
  }

  return -1;
}

} // namespace

// Once the command has ended, no operation signals its pid again, even when
// that pid now belongs to another process: a process of ours is given the
// ended command's pid on purpose.
TEST(ShellCmd, NoSignalAfterTheCommandEnded) {
  auto cmd = std::make_unique<ShellCmd>("exit 0");
  ASSERT_EQ(cmd->wait(5).exit_code, 0);
  const pid_t old_pid = cmd->get_pid();
  ASSERT_GT(old_pid, 1);
  const pid_t reused = spawn_with_pid(old_pid);

  if (reused < 0) {
    GTEST_SKIP() << "could not give pid " << old_pid << " to a new process";
  }

  EXPECT_FALSE(cmd->is_active());
  errno = 0;
  EXPECT_EQ(cmd->kill(SIGTERM), -1);
  EXPECT_EQ(errno, ESRCH);
  cmd_status st = cmd->wait(0);
  EXPECT_EQ(st.exit_code, 0);
  EXPECT_FALSE(st.timed_out);
  cmd.reset(); // the destructor must not kill it either

  int status = 0;
  EXPECT_EQ(waitpid(reused, &status, WNOHANG), 0) << "the process holding the reused pid was signalled";
  ::kill(reused, SIGKILL);
  waitpid(reused, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

// Many commands from several threads share the one executor child (the
// parent of every command) and all complete with their own results.
TEST(ShellCmd, ManyCommandsFromSeveralThreads) {
  constexpr int kThreads = 6;
  constexpr int kPerThread = 6;
  const pid_t executor = ShellExecutor::instance().executor_pid();
  std::vector<std::string> failures[kThreads];
  std::vector<std::thread> th;

  for (int t = 0; t < kThreads; ++t) {
    th.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        int code = (t * kPerThread + i) % 50;
        std::string token = std::to_string(t) + ":" + std::to_string(i);
        ShellCmd cmd("echo " + token + " $PPID; exit " + std::to_string(code));
        std::string out = read_all(cmd.outfd);
        cmd_status st = cmd.wait(10);
        std::string want = token + " " + std::to_string(executor) + "\n";
        if (out != want || !st.exited || st.exit_code != code) {
          failures[t].push_back(token + " got '" + out + "' code " + std::to_string(st.exit_code));
        }
      }
    });
  }

  for (auto& x : th) {
    x.join();
  }

  for (auto& f : failures) {
    EXPECT_TRUE(f.empty()) << f.front();
  }

  EXPECT_EQ(&ShellExecutor::instance(), &ShellExecutor::instance());
  EXPECT_EQ(ShellExecutor::instance().executor_pid(), executor);
}

namespace {

// True once thread `tid` of this process is blocked reading a pipe: the
// caller's side of an exchange with the executor waits for its reply.
bool blocked_reading_a_pipe(pid_t tid) {
  std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  FILE* f = fopen(path.c_str(), "r");

  if (!f) {
    return false;
  }

  long nr = -1;
  unsigned long fd = 0;
  int got = fscanf(f, "%ld %lx", &nr, &fd);
  fclose(f);

  if (got != 2 || nr != SYS_read) {
    return false;
  }

  char link[64] = {};
  std::string fdpath = "/proc/self/fd/" + std::to_string(fd);
  return ::readlink(fdpath.c_str(), link, sizeof(link) - 1) > 0 &&
         std::string(link).rfind("pipe:", 0) == 0;
}

// The newest line of priority `prio` in the logging facility's ring.
std::string newest_log_line(int prio) {
  auto& lg = kiv::common::gLogging;
  std::lock_guard g(lg.gMutex);
  const uint64_t n = lg.gLogCircularIndex[prio];
  return n ? lg.gLogMemory[prio][(n - 1) % lg.gCircularIndexSize] : std::string();
}

} // namespace

// A stray kill of the executor child costs the command in flight at that
// moment (exit code 3, as for any executor failure) and nothing more: the
// next command gets a new executor child, and a log line tells.
TEST(ShellCmd, ExecutorKilledFromOutsideIsReplacedAtTheNextCommand) {
  kiv::common::gLogging.SetLogPriority(LOG_INFO);
  ASSERT_EQ(ShellCmd("exit 0").wait(10).exit_code, 0);
  const pid_t first = ShellExecutor::instance().executor_pid();
  ASSERT_GT(first, 0);

  // Hold the executor still, start a command, and kill the executor while
  // the command's exchange waits for its reply.
  ASSERT_EQ(::kill(first, SIGSTOP), 0);
  std::atomic<pid_t> tid{0};
  cmd_status in_flight{};
  std::thread t([&] {
    tid = (pid_t)::syscall(SYS_gettid);
    ShellCmd cmd("exit 0");
    in_flight = cmd.wait(10);
  });

  while (tid == 0 || !blocked_reading_a_pipe(tid)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  ASSERT_EQ(::kill(first, SIGKILL), 0);
  t.join();
  EXPECT_TRUE(in_flight.exited);
  EXPECT_EQ(in_flight.exit_code, 3);
  EXPECT_EQ(in_flight.status, 3);

  // Killed between two commands: the next one still runs, under a new
  // executor child.
  for (int round = 0; round < 2; ++round) {
    ShellCmd next("echo $PPID; exit 7");
    std::string parent = read_all(next.outfd);
    cmd_status st = next.wait(10);
    EXPECT_TRUE(st.exited);
    EXPECT_EQ(st.exit_code, 7);
    const pid_t now = ShellExecutor::instance().executor_pid();
    EXPECT_NE(now, first);
    EXPECT_EQ(parent, std::to_string(now) + "\n");
    const std::string line = newest_log_line(LOG_WARNING);
    EXPECT_NE(line.find("msg=\"shell executor child ended, started a new one\""), std::string::npos)
        << line;
    EXPECT_NE(line.find("new_pid=" + std::to_string(now)), std::string::npos) << line;

    if (round == 0) {
      // the second kill: the executor is dead (not reaped) before the command
      ASSERT_EQ(::kill(now, SIGKILL), 0);
      siginfo_t si{};
      ASSERT_EQ(waitid(P_PID, (id_t)now, &si, WEXITED | WNOWAIT), 0);
    }
  }

  // Replaced executors were reaped: none of them is left a zombie of ours.
  errno = 0;
  EXPECT_EQ(waitpid(first, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}
