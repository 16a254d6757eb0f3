// The servers of a sanitizer build run with the sanitizer runtime preloaded
// through the dynamic loader, into the server alone; their reports land in
// the launcher's scratch directory and fail the test once each. A plain
// build starts its servers unchanged.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/peers/PortReservation.hh"
#include "tests/peers/ServerSanitizer.hh"
#include "tests/peers/Spawn.hh"
#include "tests/peers/XrootdStartEnv.hh"

using testpeers::ServerSanitizer;

namespace {

namespace fs = std::filesystem;

//! A fresh scratch directory, removed at the end
class Scratch {
public:
  Scratch()
  {
    char tmpl[] = "/var/tmp/kiv_sansrv.XXXXXX";

    if (mkdtemp(tmpl)) {
      mDir = tmpl;
      chmod(mDir.c_str(), 0755);
    }
  }

  ~Scratch()
  {
    std::error_code ec;
    fs::remove_all(mDir, ec);
  }

  const std::string& dir() const { return mDir; }

private:
  std::string mDir;
};

std::string Value(const std::vector<std::string>& env, const std::string& name)
{
  for (const auto& e : env) {
    if (e.rfind(name + "=", 0) == 0) {
      return e.substr(name.size() + 1);
    }
  }

  return "<none>";
}

std::string Slurp(const std::string& path)
{
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

} // namespace

TEST(ServerSanitizer, PlainBuildStartsServersUnchanged)
{
  Scratch scratch;
  ASSERT_FALSE(scratch.dir().empty());
  ServerSanitizer plain("", "");
  const std::vector<std::string> args0 = {"xrootd", "-c", "/x.cfg"};
  const std::vector<std::string> env0 = {"PATH=/usr/bin", "LD_PRELOAD=/a.so",
                                         "ASAN_OPTIONS=a=1"};
  std::vector<std::string> args = args0;
  std::vector<std::string> env = env0;
  EXPECT_EQ(plain.Apply(scratch.dir(), args, env), "");
  EXPECT_EQ(args, args0);
  EXPECT_EQ(env, env0);
  EXPECT_FALSE(fs::exists(scratch.dir() + "/sanitizer"));
  EXPECT_EQ(plain.NewReports(), "");
}

TEST(ServerSanitizer, ServerStartsThroughTheLoaderWithTheRuntimeFirst)
{
  Scratch scratch;
  ASSERT_FALSE(scratch.dir().empty());
  ServerSanitizer san("/rt/libasan.so", "/b/libshim.so");
  std::vector<std::string> args = {"sh", "-c", "true"};
  std::vector<std::string> env = {"PATH=/usr/bin", "LD_PRELOAD=/a.so /b.so",
                                  "ASAN_OPTIONS=a=1:b=2", "TSAN_OPTIONS="};
  ASSERT_EQ(san.Apply(scratch.dir(), args, env), "");
  const std::string sh =
    ServerSanitizer::Loader() == args.at(0) ? args.at(5) : "";
  ASSERT_FALSE(sh.empty()) << args.at(0);
  EXPECT_EQ(access(sh.c_str(), X_OK), 0) << sh;
  EXPECT_EQ(fs::path(sh).filename(), "sh");
  const std::vector<std::string> expect = {
    ServerSanitizer::Loader(),
    "--preload",
    "/rt/libasan.so /b/libshim.so /a.so /b.so",
    "--argv0",
    "sh",
    sh,
    "-c",
    "true"};
  EXPECT_EQ(args, expect);
  // the libraries go to the server only, never into what it starts
  EXPECT_EQ(Value(env, "LD_PRELOAD"), "<none>");
  const std::string log = "log_path=" + scratch.dir() + "/sanitizer/report";
  EXPECT_EQ(Value(env, "ASAN_OPTIONS"), "a=1:b=2:" + log);
  EXPECT_EQ(Value(env, "TSAN_OPTIONS"), log);
  EXPECT_EQ(Value(env, "LSAN_OPTIONS"), log);
  EXPECT_EQ(Value(env, "UBSAN_OPTIONS"), log);
  EXPECT_EQ(Value(env, "PATH"), "/usr/bin");
  // the server's own user writes its reports there
  struct stat st {};
  ASSERT_EQ(stat((scratch.dir() + "/sanitizer").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0777u);

  // a program missing from PATH cannot be started this way
  std::vector<std::string> none = {"kiv-no-such-server"};
  EXPECT_NE(san.Apply(scratch.dir(), none, env), "");
}

TEST(ServerSanitizer, EachReportFailsTheTestOnce)
{
  Scratch scratch;
  ASSERT_FALSE(scratch.dir().empty());
  ServerSanitizer san("/rt/libasan.so", "");
  std::vector<std::string> env;
  ASSERT_EQ(san.LogInto(scratch.dir(), env), "");
  EXPECT_EQ(san.NewReports(), "");
  san.Check("the quiet server"); // no report: no failure
  std::ofstream(scratch.dir() + "/sanitizer/report.101") << "ERROR: first\n";
  EXPECT_NONFATAL_FAILURE(san.Check("the server"), "ERROR: first");
  // already reported: not again
  san.Check("the server");
  std::ofstream(scratch.dir() + "/sanitizer/report.102") << "ERROR: second\n";
  const std::string next = san.NewReports();
  EXPECT_NE(next.find("ERROR: second"), std::string::npos) << next;
  EXPECT_EQ(next.find("ERROR: first"), std::string::npos) << next;
  EXPECT_EQ(san.NewReports(), "");
}

// A real xrootd under this build's runtime: it starts, drops to its own
// user, and a report it writes (the runtime's report of a fatal signal)
// lands in the scratch directory
TEST(ServerSanitizer, RealServerReportsIntoItsScratchDirectory)
{
  ServerSanitizer san;

  if (!san.Active()) {
    GTEST_SKIP() << "a plain build runs its servers without a runtime";
  }

  if (geteuid() != 0) {
    GTEST_SKIP() << "the server drops to uid 2 through -R bin";
  }

  Scratch scratch;
  const std::string dir = scratch.dir();
  ASSERT_FALSE(dir.empty());

  for (const char* sub : {"/admin", "/run", "/log"}) {
    mkdir((dir + sub).c_str(), 0755);
    chown((dir + sub).c_str(), 2, 2);
  }

  testpeers::PortReservation port;
  std::ostringstream text;
  text << "xrd.port " << port.port() << "\nall.role server\nall.export /\n"
       << "all.adminpath " << dir << "/admin\nall.pidpath " << dir << "/run\n";
  testpeers::XrootdStart start;
  start.config = dir + "/x.cfg";
  start.name = "san";
  start.logFile = dir + "/log/xrootd.log";
  start.ReadConfig(text.str());
  std::ofstream(start.config) << text.str();
  std::vector<std::string> env = testpeers::XrootdStartEnvironment(start);
  std::vector<std::string> args = {"xrootd", "-R",         "bin",
                                   "-c",     start.config, "-n",
                                   "san",    "-l",         start.logFile};
  ASSERT_EQ(san.Apply(dir, args, env), "");
  const std::string out = dir + "/out";
  pid_t pid = testpeers::Spawn({.args = args,
                                .env = env,
                                .dir = dir,
                                .stdoutFile = out,
                                .stderrFile = out});
  ASSERT_GT(pid, 0);
  const std::string log = dir + "/log/san/xrootd.log";
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool up = false;

  while (!up && std::chrono::steady_clock::now() < end) {
    up = Slurp(log).find("initialization completed") != std::string::npos;

    if (!up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  ASSERT_TRUE(up) << Slurp(log) << Slurp(out);
  // the runtime is in the server (and was loaded first)
  const std::string maps = Slurp("/proc/" + std::to_string(pid) + "/maps");
  EXPECT_NE(maps.find(fs::path(KIV_SANITIZER_RUNTIME).filename().string()),
            std::string::npos);
  const int status =
    testpeers::StopChild(pid, std::chrono::seconds(60), SIGSEGV);
  EXPECT_TRUE(WIFEXITED(status) || WIFSIGNALED(status));
  const std::string reports = san.NewReports();
  EXPECT_NE(reports.find("SEGV"), std::string::npos) << reports << Slurp(out);
  EXPECT_EQ(san.NewReports(), "");
}

// A server under the runtime forks while its other threads allocate (the
// node forks its shell executor at start-up, the executor forks each
// command): every child and grandchild ends by itself, none inherits a lock
// of the runtime that another thread held at the fork
TEST(ServerSanitizer, ChildrenForkedWhileThreadsAllocateNeverHang)
{
  ServerSanitizer san;

  if (!san.Active()) {
    GTEST_SKIP() << "a plain build runs its servers without a runtime";
  }

  if (std::string(KIV_SANITIZER_RUNTIME).find("libtsan") != std::string::npos) {
    GTEST_SKIP() << "the thread runtime has no function that locks its "
                    "allocator (tests/peers/SanitizerStartShim.cc)";
  }

  Scratch scratch;
  ASSERT_FALSE(scratch.dir().empty());
#ifndef KIV_FORK_UNDER_LOAD
  FAIL() << "the forking program is built in sanitizer builds only";
#else
  std::vector<std::string> args = {KIV_FORK_UNDER_LOAD, "100"};
  std::vector<std::string> env = testpeers::CStringArray::Environment();
  ASSERT_EQ(san.Apply(scratch.dir(), args, env), "");
  const auto [status, out] =
    testpeers::RunCollectingOutput({.args = args, .env = env});
  EXPECT_EQ(testpeers::ExitCode(status), 0) << out;
  EXPECT_NE(out.find("100 forks, 0 hung"), std::string::npos) << out;
  san.Check("the forking program");
#endif
}
