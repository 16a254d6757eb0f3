// The test launchers start their programs without a fork of the (threaded)
// test process, with default signal actions and nothing blocked, with the
// arguments, environment, directory and output they are given, and stop
// them even when the program ignores the stop signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "tests/peers/MqBroker.hh"
#include "tests/peers/Spawn.hh"
#include "tests/tclient/TestServers.hh"

using testpeers::CStringArray;
using testpeers::Spawn;
using testpeers::SpawnSpec;

namespace {

// While set, a child made by fork() blocks for ever in a fork handler, as
// one does whose handler waits for a lock that another thread held at the
// fork (XRootD's client library allocates in its handler).
std::atomic<bool> gForkedChildrenBlock{false};

void blockForkedChild() {
  if (gForkedChildrenBlock.load()) {
    for (;;) pause();
  }
}

void ignoreSignal(int) {}

// The test process handles SIGTERM, ignores SIGPIPE, blocks SIGUSR1 and
// has a fork handler that never returns in the child, for as long as the
// object lives.
class HostileParent {
public:
  HostileParent() {
    static std::once_flag registered;
    std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, blockForkedChild); });
    struct sigaction handled {};
    handled.sa_handler = ignoreSignal;
    sigemptyset(&handled.sa_mask);
    sigaction(SIGTERM, &handled, &mTerm);
    struct sigaction ignored {};
    ignored.sa_handler = SIG_IGN;
    sigemptyset(&ignored.sa_mask);
    sigaction(SIGPIPE, &ignored, &mPipe);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, &mMask);
    gForkedChildrenBlock = true;
  }
  ~HostileParent() {
    gForkedChildrenBlock = false;
    pthread_sigmask(SIG_SETMASK, &mMask, nullptr);
    sigaction(SIGPIPE, &mPipe, nullptr);
    sigaction(SIGTERM, &mTerm, nullptr);
  }

private:
  struct sigaction mTerm {};
  struct sigaction mPipe {};
  sigset_t mMask;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The value of a "Name:\tvalue" line of /proc/<pid>/status text
std::string statusField(const std::string& text, const std::string& name) {
  const size_t at = text.find("\n" + name + ":");
  if (at == std::string::npos) return "<none>";
  const size_t begin = text.find_first_not_of(" \t", at + name.size() + 2);
  return text.substr(begin, text.find('\n', begin) - begin);
}

}  // namespace

// The loopback servers start and stop whatever fork handlers the test
// process has and although it handles SIGTERM itself (as a process with the
// node object does): they are spawned without a fork, with the default
// action for SIGTERM, so a start never leaves a child that a stop then
// waits for in vain.
TEST(TestServerLaunch, ServersStartAndStopDespiteBlockingForkHandlersAndATermHandler) {
  HostileParent parent;

  testpeers::RedisServer redis;
  EXPECT_TRUE(redis.start()) << "redis-server did not start";
  EXPECT_TRUE(testpeers::answersPing(redis.port));
  redis.stop();
  EXPECT_FALSE(redis.running());

  testpeers::ScriptedPeer peer;
  EXPECT_TRUE(peer.start()) << "scripted peer did not start";
  EXPECT_TRUE(testpeers::answersPing(peer.port));
  peer.stop();

  testpeers::MqBroker broker;
  ASSERT_TRUE(broker.start(KIV_MQ_BROKER)) << "test broker did not start";
  std::string value;
  EXPECT_TRUE(broker.hset("/test/hash", "key", "value"));
  EXPECT_TRUE(broker.hget("/test/hash", "key", value));
  EXPECT_EQ(value, "value");
  broker.stop();
}

// A stopped broker's port stays held by its object: nobody who asks the
// kernel for a free port gets it meanwhile (a plain bind of it fails), and
// the broker started again listens on it.
TEST(TestServerLaunch, BrokerComesBackOnItsHeldPort)
{
  testpeers::MqBroker broker;
  ASSERT_TRUE(broker.start(KIV_MQ_BROKER)) << "test broker did not start";
  const int port = broker.port;
  broker.stop();

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  const int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  const int err = errno;
  ::close(fd);
  EXPECT_EQ(rc, -1) << "port " << port
                    << " was free while the broker was stopped";
  EXPECT_EQ(err, EADDRINUSE);

  ASSERT_TRUE(broker.start(KIV_MQ_BROKER)) << "test broker did not start again";
  EXPECT_EQ(broker.port, port);
  std::string value;
  EXPECT_TRUE(broker.hset("/test/hash", "key", "again"));
  EXPECT_TRUE(broker.hget("/test/hash", "key", value));
  EXPECT_EQ(value, "again");
}

// A reserved port is used by no socket of either family while it is held:
// a plain bind of it fails on 127.0.0.1 and on ::1 alike (an IPv6
// connection that had it as its own port would keep xrootd's dual-stack
// bind of "::" from it), and a server that binds "::" with SO_REUSEADDR, as
// xrootd does, still listens on it.
TEST(TestServerLaunch, AReservedPortIsUsedByNoSocketOfEitherFamily)
{
  testpeers::PortReservation held;
  const int port = held.port();
  ASSERT_GT(port, 0);

  // the reserved port at an address of the family (null: the wildcard)
  const auto address = [port](int family, const char* text,
                              sockaddr_storage& ss) -> socklen_t {
    ss = {};
    if (family == AF_INET6) {
      auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
      sa->sin6_family = AF_INET6;
      sa->sin6_port = htons(static_cast<uint16_t>(port));
      sa->sin6_addr = in6addr_any;
      if (text) {
        inet_pton(AF_INET6, text, &sa->sin6_addr);
      }
      return sizeof(*sa);
    }
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<uint16_t>(port));
    if (text) {
      inet_pton(AF_INET, text, &sa->sin_addr);
    }
    return sizeof(*sa);
  };

  const auto plainBind = [&address](int family, const char* text) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      return std::make_pair(-2, errno);
    }
    sockaddr_storage ss{};
    const socklen_t len = address(family, text, ss);
    const int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len);
    const int err = errno;
    ::close(fd);
    return std::make_pair(rc, err);
  };

  const auto v4 = plainBind(AF_INET, "127.0.0.1");
  EXPECT_EQ(v4.first, -1) << "127.0.0.1:" << port << " was free";
  EXPECT_EQ(v4.second, EADDRINUSE);
  const auto v6 = plainBind(AF_INET6, "::1");
  if (v6.first != -2 && !(v6.first == -1 && v6.second == EADDRNOTAVAIL)) {
    EXPECT_EQ(v6.first, -1) << "[::1]:" << port << " was free";
    EXPECT_EQ(v6.second, EADDRINUSE);
  }

  // as xrootd binds its port
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int family = AF_INET6;
  if (fd < 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    family = AF_INET;
  }
  ASSERT_GE(fd, 0);
  const int on = 1;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)), 0);
  sockaddr_storage ss{};
  const socklen_t len = address(family, nullptr, ss);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0)
    << strerror(errno);
  EXPECT_EQ(::listen(fd, 1), 0) << strerror(errno);
  ::close(fd);
}

// A spawned program has the default action for every signal and none
// blocked, whatever the test process set up for itself.
TEST(TestServerLaunch, ProgramsStartWithDefaultSignalsAndNothingBlocked) {
  HostileParent parent;
  auto [status, out] = testpeers::RunCollectingOutput({.args = {"cat", "/proc/self/status"}});
  ASSERT_EQ(testpeers::ExitCode(status), 0) << out;
  EXPECT_EQ(statusField(out, "SigBlk"), "0000000000000000") << out;
  // glibc's own spawn leaves its two internal signals (32 and 33, below
  // SIGRTMIN) ignored until the program's C library installs its handlers
  const unsigned long long internal = (1ull << 31) | (1ull << 32);
  EXPECT_EQ(std::stoull(statusField(out, "SigIgn"), nullptr, 16) & ~internal, 0u) << out;
}

// What the launchers hand over: arguments (and a name other than the
// program's), environment, working directory, output files and descriptors.
TEST(TestServerLaunch, ProgramsGetArgumentsEnvironmentDirectoryAndOutput) {
  testpeers::TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string script =
      "echo \"$(tr '\\000' '\\n' </proc/$$/cmdline | head -n 1)|$0|$1|$2|$KIV_SPAWN_TEST|$(pwd)\";"
      " echo to-err >&2; echo fd3 >&3";
  int extra[2];
  ASSERT_EQ(pipe2(extra, O_CLOEXEC), 0);

  struct Case {
    std::string what;
    std::string outFile, errFile;
    std::string wantOut, wantErr;
  };
  const std::string out = dir.file("out"), err = dir.file("err");
  const std::string line = "a-name-of-its-own|named|a b|c|set|" + dir.path.string() + "\n";
  const std::vector<Case> cases = {
      {"separate files", out, err, line, "to-err\n"},
      {"one file for both", out, out, line + "to-err\n", line + "to-err\n"},
  };
  for (const auto& c : cases) {
    SpawnSpec spec;
    spec.args = {"a-name-of-its-own", "-c", script, "named", "a b", "c"};
    spec.program = "/bin/sh";
    spec.env = std::vector<std::string>{"KIV_SPAWN_TEST=set", "PATH=/usr/bin:/bin"};
    spec.dir = dir.path.string();
    spec.stdoutFile = c.outFile;
    spec.stderrFile = c.errFile;
    spec.moreFds = {{extra[1], 3}};
    std::string why;
    pid_t pid = Spawn(spec, &why);
    ASSERT_GT(pid, 0) << c.what << ": " << why;
    int status = -1;
    ASSERT_TRUE(testpeers::WaitChild(pid, std::chrono::seconds(120), &status)) << c.what;
    EXPECT_EQ(testpeers::ExitCode(status), 0) << c.what;
    EXPECT_EQ(readFile(c.outFile), c.wantOut) << c.what;
    EXPECT_EQ(readFile(c.errFile), c.wantErr) << c.what;
    EXPECT_EQ(testpeers::ReadLine(extra[0], std::chrono::seconds(10)), "fd3\n") << c.what;
  }
  close(extra[0]);
  close(extra[1]);

  // A program that is not there is an error, not a child
  std::string why;
  EXPECT_EQ(Spawn({.args = {"/nonexistent/kiv-spawn-test"}}, &why), -1);
  EXPECT_NE(why.find("/nonexistent/kiv-spawn-test"), std::string::npos) << why;
}

// A program that ignores the stop signal is killed once the grace time is
// over: a stop never hangs a test.
TEST(TestServerLaunch, StopKillsAProgramThatIgnoresTheStopSignal) {
  auto [pid, line] = testpeers::SpawnAndReadLine(
      {.args = {"sh", "-c", "trap '' TERM; echo ready; exec sleep 600"}},
      std::chrono::seconds(60));
  ASSERT_GT(pid, 0);
  ASSERT_EQ(line, "ready\n");
  const int status = testpeers::StopChild(pid, std::chrono::milliseconds(200));
  EXPECT_EQ(pid, -1);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  // one that ends on the signal ends by it
  auto [pid2, line2] = testpeers::SpawnAndReadLine(
      {.args = {"sh", "-c", "echo ready; exec sleep 600"}}, std::chrono::seconds(60));
  ASSERT_GT(pid2, 0);
  ASSERT_EQ(line2, "ready\n");
  const int status2 = testpeers::StopChild(pid2);
  ASSERT_TRUE(WIFSIGNALED(status2)) << status2;
  EXPECT_EQ(WTERMSIG(status2), SIGTERM);
}

// The argv/envp arrays end with a null pointer and point at the strings
TEST(TestServerLaunch, CStringArrayIsNullTerminated) {
  CStringArray a({"x", "", "y=z"});
  char** p = a.data();
  EXPECT_STREQ(p[0], "x");
  EXPECT_STREQ(p[1], "");
  EXPECT_STREQ(p[2], "y=z");
  EXPECT_EQ(p[3], nullptr);
  CStringArray empty;
  EXPECT_EQ(empty.data()[0], nullptr);
}

using testpeers::ProcessRunning;

// A launcher's last sweep ends what still runs under its server's unique
// path though nobody waits for it any more (here a shell's orphaned child),
// and leaves every other process alone
TEST(TestServerLaunch, ProcessesNamingAServersPathEndWithItsLauncher)
{
  // the sweep below is expected: it is no leftover for a stress run to report
  unsetenv("KIV_LEFTOVER_NOTES");
  const std::string path =
    "/nonexistent/kiv-sweep-" + std::to_string(getpid()) + "/node.cfg";
  // the parent prints its child's pid and ends: the child is orphaned
  auto [parent, line] = testpeers::SpawnAndReadLine(
    {.args = {"sh", "-c",
              "(exec sh -c 'while :; do sleep 1; done' \"$0\") & echo $!",
              path}},
    std::chrono::seconds(60));
  ASSERT_GT(parent, 0);
  const pid_t orphan = std::atoi(line.c_str());
  ASSERT_GT(orphan, 0) << line;
  testpeers::WaitChild(parent, std::chrono::seconds(60));
  // the orphan runs its own program (its exec done, the loop one of its
  // arguments): while it execs its command line may read empty, and a
  // sweep then would not see it
  const auto execDone = [orphan] {
    return testpeers::CommandLineNames(orphan, "while :; do sleep 1; done");
  };

  for (int i = 0; i < 6000 && !execDone(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  if (!execDone()) {
    kill(orphan, SIGKILL);
    FAIL() << "the orphan never ran its own program";
  }

  auto [bystander, ready] = testpeers::SpawnAndReadLine(
    {.args = {"sh", "-c", "echo ready; exec sleep 600", path + ".other"}},
    std::chrono::seconds(60));
  ASSERT_GT(bystander, 0);
  ASSERT_EQ(ready, "ready\n");

  EXPECT_EQ(testpeers::KillProcessesNaming(path), 1);
  bool gone = false;

  for (int i = 0; i < 6000 && !gone; ++i) {
    gone = !ProcessRunning(orphan);

    if (!gone) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  EXPECT_TRUE(gone);
  EXPECT_TRUE(ProcessRunning(bystander));
  EXPECT_EQ(testpeers::KillProcessesNaming(path), 0);
  testpeers::KillAndReap(bystander);

  if (!gone) {
    kill(orphan, SIGKILL);
  }
}

// Processes come and go while the sweep reads /proc: one that ends between
// the opening and the reading of its files is gone, not a fault (the read
// fails with ESRCH, which a stream reports by throwing). Each round the scans
// find, and the sweep kills, exactly the one process naming the path,
// whatever ends around it.
TEST(TestServerLaunch, SweepKillsWhatNamesThePathWhileOtherProcessesEndUnderIt)
{
  unsetenv("KIV_LEFTOVER_NOTES");
  const std::string path =
    "/nonexistent/kiv-sweep-churn-" + std::to_string(getpid()) + "/node.cfg";
  const std::string stop = std::filesystem::temp_directory_path() /
                           ("kiv-sweep-churn-" + std::to_string(getpid()));
  std::filesystem::remove(stop);
  std::vector<std::string> env = CStringArray::Environment();
  env.push_back("KIV_CHURN_STOP=" + stop);
  // each churner starts and ends short-lived processes until told to stop;
  // they are stopped and waited for however the test ends
  std::vector<pid_t> churners;
  struct StopChurners {
    std::vector<pid_t>& pids;
    const std::string& stop;
    ~StopChurners()
    {
      std::ofstream(stop) << "stop\n";

      for (pid_t& pid : pids) {
        if (!testpeers::WaitChild(pid, std::chrono::seconds(60))) {
          testpeers::KillAndReap(pid);
        }
      }

      std::filesystem::remove(stop);
    }
  } stopChurners{churners, stop};

  for (int i = 0; i < 8; ++i) {
    const pid_t churner = Spawn(
      {.args = {"sh", "-c",
                "while [ ! -e \"$KIV_CHURN_STOP\" ]; do sh -c 'exit 0'; done"},
       .env = env});
    ASSERT_GT(churner, 0);
    churners.push_back(churner);
  }

  constexpr int kRounds = 150;
  int wrongScans = 0;
  int wrongCounts = 0;
  int notKilled = 0;

  for (int round = 0; round < kRounds; ++round) {
    // the process to sweep: names the path and waits on its input
    int in[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    auto [target, ready] = testpeers::SpawnAndReadLine(
      {.args = {"sh", "-c", "echo ready; read x", path}, .stdinFd = in[0]},
      std::chrono::seconds(60));
    close(in[0]);

    if (ready != "ready\n") {
      testpeers::KillAndReap(target);
      close(in[1]);
      FAIL() << "the process to sweep did not start: \"" << ready << "\"";
    }

    // scans of its own, then the sweep's
    for (int scan = 0; scan < 4; ++scan) {
      wrongScans +=
        testpeers::ProcessesNaming(path) != std::vector<pid_t> {target};
    }

    const int killed =
      testpeers::KillProcessesNaming(path, std::chrono::milliseconds(0));
    wrongCounts += killed != 1;
    int status = 0;
    EXPECT_TRUE(testpeers::WaitChild(target, std::chrono::seconds(60), &status));
    notKilled += !(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    close(in[1]);
  }

  EXPECT_EQ(wrongScans, 0);
  EXPECT_EQ(wrongCounts, 0);
  EXPECT_EQ(notKilled, 0);
}

// Not run on its own: the test below runs it in a test program of its own,
// which starts a server and is then ended from outside.
TEST(TestServerLaunch, DISABLED_HelperStartsAServerAndWaits)
{
  const char* out = getenv("KIV_SPAWN_HELPER_PIDFILE");
  ASSERT_NE(out, nullptr);
  const pid_t server = Spawn({.args = {"sleep", "100000"}});
  ASSERT_GT(server, 0);
  {
    std::ofstream f(std::string(out) + ".tmp");
    f << server << "\n";
  }
  std::filesystem::rename(std::string(out) + ".tmp", out);

  for (;;) {
    pause();
  }
}

// A test program that ends without stopping its servers (killed by a
// time-out, interrupted, terminated) takes them with it.
TEST(TestServerLaunch, ServersEndWithTheTestProgramThatStartedThem)
{
  for (const int sig : {SIGKILL, SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    const std::string pidfile =
      std::filesystem::temp_directory_path() /
      ("kiv-spawn-helper-" + std::to_string(getpid()) + "-" +
       std::to_string(sig));
    std::filesystem::remove(pidfile);
    std::vector<std::string> env = CStringArray::Environment();
    env.push_back("KIV_SPAWN_HELPER_PIDFILE=" + pidfile);
    pid_t helper = Spawn({.args = {"test_peers_launch",
                                   "--gtest_filter=TestServerLaunch.DISABLED_"
                                   "HelperStartsAServerAndWaits",
                                   "--gtest_also_run_disabled_tests"},
                          .program = "/proc/self/exe",
                          .env = env,
                          .stdoutFile = "/dev/null",
                          .stderrFile = "/dev/null"});
    ASSERT_GT(helper, 0);
    // the helper says which server it started
    pid_t server = -1;
    const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);

    while (server <= 0 && std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(pidfile);

      if (!(in >> server)) {
        server = -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }

    std::filesystem::remove(pidfile);
    ASSERT_GT(server, 0) << "the helper did not start its server";
    ASSERT_TRUE(ProcessRunning(server));
    // the server leads a process group of its own
    EXPECT_EQ(getpgid(server), server);
    kill(helper, sig);
    int status = 0;
    ASSERT_TRUE(
      testpeers::WaitChild(helper, std::chrono::seconds(60), &status));
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    const auto gone_by =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);

    while (ProcessRunning(server) &&
           std::chrono::steady_clock::now() < gone_by) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    EXPECT_FALSE(ProcessRunning(server))
      << "the server outlived its test program";

    if (ProcessRunning(server)) {
      kill(server, SIGKILL);
    }
  }
}
