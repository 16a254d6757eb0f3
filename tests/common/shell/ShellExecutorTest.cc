// Tests of the executor child: request messages, chunking, the executor's
// life and its commands.
#include "common/ShellExecutor.hh"
#include "tests/common/shell/ShellTestUtil.hh"
#include "tests/peers/Spawn.hh"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using kiv::common::ShellException;
using kiv::common::ShellExecutor;

TEST(ShellExecutorMsg, LayoutIs1062RawBytes) {
  using msg_t = ShellExecutor::msg_t;
  EXPECT_EQ(sizeof(msg_t), 1062u);
  EXPECT_EQ(offsetof(msg_t, buff), 0u);
  EXPECT_EQ(offsetof(msg_t, complete), 1024u);
  EXPECT_EQ(offsetof(msg_t, uuid), 1025u);
}

TEST(ShellExecutorMsg, UuidIsCutAt36AndTerminated) {
  std::string longid(50, 'u');
  ShellExecutor::msg_t m(longid.c_str());
  EXPECT_EQ(std::string(m.uuid), std::string(36, 'u'));
  EXPECT_EQ(m.uuid[36], 0);

  ShellExecutor::msg_t none(nullptr);
  for (char c : none.uuid) {
    EXPECT_EQ(c, 0);
  }
  for (char c : none.buff) {
    EXPECT_EQ(c, 0);
  }
  EXPECT_EQ(none.complete, 0);
}

TEST(ShellExecutorMsg, ChunkingOfCommands) {
  struct Case {
    size_t len;
    std::vector<size_t> chunks;
  };
  const Case cases[] = {
      {0, {0}},          {1, {1}},          {1023, {1023}},
      {1024, {1023, 1}}, {2046, {1023, 1023}}, {2047, {1023, 1023, 1}},
  };
  const char* id = "01234567-89ab-cdef-0123-456789abcdef";

  for (const Case& c : cases) {
    SCOPED_TRACE("length " + std::to_string(c.len));
    std::string cmd;
    for (size_t i = 0; i < c.len; ++i) {
      cmd += (char)('a' + i % 26);
    }

    auto msgs = ShellExecutor::make_messages(cmd, id);
    ASSERT_EQ(msgs.size(), c.chunks.size());
    std::string joined;

    for (size_t i = 0; i < msgs.size(); ++i) {
      const auto& m = msgs[i];
      size_t n = strnlen(m.buff, sizeof(m.buff));
      EXPECT_EQ(n, c.chunks[i]);
      // the rest of the field is zero
      for (size_t k = n; k < sizeof(m.buff); ++k) {
        ASSERT_EQ(m.buff[k], 0);
      }
      EXPECT_EQ(m.complete, i + 1 == msgs.size() ? 1 : 0);
      EXPECT_STREQ(m.uuid, id);
      joined.append(m.buff, n);
    }

    EXPECT_EQ(joined, cmd);
  }
}

TEST(ShellExecutor, FifoNames) {
  EXPECT_EQ(ShellExecutor::fifo_name("abc", ShellExecutor::stdout), "/tmp/cmd-fifo-abc-stdout");
  EXPECT_EQ(ShellExecutor::fifo_name("abc", ShellExecutor::stderr), "/tmp/cmd-fifo-abc-stderr");
  EXPECT_EQ(ShellExecutor::fifo_name("abc", ShellExecutor::stdin), "/tmp/cmd-fifo-abc-stdin");
}

TEST(ShellExecutor, ParentAliveCheckPassesInTheCaller) {
  EXPECT_NO_THROW(ShellExecutor::alarm(0));
}

TEST(ShellExecutor, InstanceIsOneExecutorChild) {
  ShellExecutor& a = ShellExecutor::instance();
  ShellExecutor& b = ShellExecutor::instance();
  EXPECT_EQ(&a, &b);
  EXPECT_GT(a.executor_pid(), 0);
  EXPECT_EQ(::kill(a.executor_pid(), 0), 0);
}

// A private executor: closing its request pipe (its destructor) ends it,
// while the command it started keeps running.
TEST(ShellExecutor, EndsAtEndOfInputAndLeavesCommandsRunning) {
  pid_t cmd_pid = 0;
  pid_t exec_pid = 0;
  {
    ShellExecutor ex;
    exec_pid = ex.executor_pid();
    cmd_pid = ex.execute("exec sleep 30", nullptr);
    ASSERT_GT(cmd_pid, 0);
    // an empty command is one message and still gets a process
    EXPECT_GT(ex.execute("", nullptr), 0);
  }
  // the destructor reaped the executor: it is no child of ours any more
  errno = 0;
  EXPECT_EQ(waitpid(exec_pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  // the command still runs
  EXPECT_EQ(::kill(cmd_pid, 0), 0);
  ::kill(cmd_pid, SIGKILL);
}

// A command that still waits for its caller's fifo ends when its executor
// ends (the caller was gone before it opened them) ends too, instead of
// waiting for ever with the program's command line.
TEST(ShellExecutor, CommandWaitingForAGoneCallerEndsWithTheExecutor)
{
  char uuid[] = "kiv-gone-caller-00000000000000000000";
  snprintf(uuid + 16, sizeof(uuid) - 16, "%020d", (int) getpid());
  std::vector<std::string> fifos;

  for (auto which :
       {ShellExecutor::stdout, ShellExecutor::stdin, ShellExecutor::stderr}) {
    fifos.push_back(ShellExecutor::fifo_name(uuid, which));
    ASSERT_EQ(mkfifo(fifos.back().c_str(), 0600), 0) << fifos.back();
  }

  pid_t cmd_pid = 0;
  {
    ShellExecutor ex;
    cmd_pid = ex.execute("exec sleep 300", uuid);
    ASSERT_GT(cmd_pid, 0);
  }
  // no caller ever opens the fifos; the executor is gone
  bool gone = false;

  for (int i = 0; i < 6000 && !gone; ++i) {
    gone = !testpeers::ProcessRunning(cmd_pid);

    if (!gone) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  EXPECT_TRUE(gone) << "the command outlived its executor";

  if (!gone) {
    ::kill(cmd_pid, SIGKILL);
  }

  for (const auto& f : fifos) {
    unlink(f.c_str());
  }
}

// Two threads sending at the same moment each get their own command's pid:
// every command writes its own $$ into a file named after its thread.
TEST(ShellExecutor, ConcurrentExecuteGetsOwnPids) {
  char dir[] = "/tmp/kiv-shell-exec-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  ShellExecutor& ex = ShellExecutor::instance();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 8;
  std::vector<std::vector<std::pair<pid_t, std::string>>> got(kThreads);
  std::vector<std::thread> th;

  for (int t = 0; t < kThreads; ++t) {
    th.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string file = std::string(dir) + "/" + std::to_string(t) + "-" + std::to_string(i);
        // the command is padded beyond one message so that chunks of several
        // threads would mix if exchanges were not serialised
        std::string cmd = "echo -n $$ > " + file + " #" + std::string(1500, 'x');
        got[t].emplace_back(ex.execute(cmd, nullptr), file);
      }
    });
  }

  for (auto& x : th) {
    x.join();
  }

  for (auto& per : got) {
    for (auto& [pid, file] : per) {
      ASSERT_GT(pid, 0);
      std::string content;
      for (int tries = 0; tries < 500 && content.empty(); ++tries) {
        FILE* f = fopen(file.c_str(), "r");
        if (f) {
          char buf[32] = {};
          size_t n = fread(buf, 1, sizeof(buf) - 1, f);
          fclose(f);
          content.assign(buf, n);
        }
        if (content.empty()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
      EXPECT_EQ(content, std::to_string(pid)) << file;
      unlink(file.c_str());
    }
  }

  rmdir(dir);
}

// The executor child ends itself once its parent is gone, even when another
// process still holds the request pipe open (so that no end of input comes):
// at the next request it notices that it has been re-parented. This process
// is a sub-reaper, so the orphaned executor becomes its child and its exit
// status can be collected.
TEST(ShellExecutorDeathTest, EndsWhenItsParentIsGone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        int report[2];
        int go[2];
        if (pipe(report) != 0 || pipe(go) != 0) {
          _exit(20);
        }
        pid_t a = fork();
        if (a == 0) {
          // A: creates the executor, leaves a holder of the pipe, dies
          auto* ex = new ShellExecutor();
          pid_t epid = ex->executor_pid();
          if (write(report[1], &epid, sizeof(epid)) != sizeof(epid)) {
            _exit(1);
          }
          pid_t b = fork();
          if (b == 0) {
            // B: once A is gone (reaped by us), sends one request
            char c;
            if (read(go[0], &c, 1) != 1) {
              _exit(2);
            }
            // no answer, or no reader at all when the executor noticed
            // first (at its start-up check): either way it ended
            pid_t got = -1;
            try {
              got = ex->execute("true", nullptr);
            } catch (const ShellException&) {
              got = 0;
            }
            _exit(got == 0 ? 0 : 1);
          }
          _exit(0);
        }
        pid_t epid = 0;
        if (read(report[0], &epid, sizeof(epid)) != sizeof(epid)) {
          _exit(21);
        }
        int st = 0;
        waitpid(a, &st, 0);
        if (write(go[1], "g", 1) != 1) {
          _exit(24);
        }
        // B and the executor are re-parented to us
        int seen = 0;
        int exec_status = -1;
        int b_status = -1;
        while (seen < 2) {
          pid_t w = waitpid(-1, &st, 0);
          if (w < 0) {
            _exit(22);
          }
          if (w == epid) {
            exec_status = st;
            ++seen;
          } else {
            b_status = st;
            ++seen;
          }
        }
        bool ok = WIFEXITED(exec_status) && WEXITSTATUS(exec_status) == 1 &&
                  WIFEXITED(b_status) && WEXITSTATUS(b_status) == 0;
        _exit(ok ? 0 : 23);
      },
      ::testing::ExitedWithCode(0), "Parent died - aborting");
}
