// The README's node command in its demo mode: scripts/start-node.sh --demo
// starts the loopback broker, the scripted manager and the node with the
// example configuration (docs/fst-node.cfg.example), boots one file system
// and prints an xrdcp upload and download; the test runs exactly the
// printed lines, and asks the node for a checksum, which the example
// configuration lets reach the node's redirect to its manager.
#include "tests/peers/PortReservation.hh"
#include "tests/peers/ServerSanitizer.hh"
#include "tests/peers/Spawn.hh"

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

extern char** environ;

namespace {

std::string Slurp(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

//! The script run in its demo mode; its destructor stops it (the script
//! stops the servers it started) and removes its directories
class DemoScript {
public:
  DemoScript()
  {
    char tmpl[] = "/var/tmp/kiv_demo.XXXXXX";

    if (mkdtemp(tmpl)) {
      mBase = tmpl;
      // the scripted manager runs as the xrootd account
      chmod(mBase.c_str(), 0755);
      mDir = mBase + "/node";
    }
  }

  ~DemoScript()
  {
    if (mPid > 0) {
      testpeers::StopChild(mPid, std::chrono::seconds(120), SIGTERM);
    }

    // what the sanitizer reported in the servers fails the test
    mSanitizer.Check("the servers of the script");

    if (!mBase.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(mBase, ec);
    }
  }

  //! "" once the script printed its download line, else the reason
  std::string Start()
  {
    if (mBase.empty()) {
      return "no scratch directory";
    }

    mPort = mPortHold.port();
    std::vector<std::string> env;

    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;

      if (kv.rfind("KIV_", 0) != 0) {
        env.push_back(kv);
      }
    }

    env.push_back("KIV_BUILD_DIR=" KIV_BINARY_DIR);
    // a sanitizer build's servers report into the test's directory
    std::string why = mSanitizer.LogInto(mBase, env);

    if (!why.empty()) {
      return why;
    }

    mPid = testpeers::Spawn(
      {.args = {"bash", KIV_SOURCE_DIR "/scripts/start-node.sh", "--demo",
                std::to_string(mPort), mDir},
       .env = env,
       .dir = mBase,
       .stdoutFile = Output(),
       .stderrFile = Errors()},
      &why);

    if (mPid < 0) {
      return "cannot start the script: " + why;
    }

    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(3);

    while (std::chrono::steady_clock::now() < end) {
      int status = 0;

      if (waitpid(mPid, &status, WNOHANG) == mPid) {
        mPid = -1;
        return "the script ended: " + Slurp(Output()) + Slurp(Errors());
      }

      if (Lines().size() == 2) {
        return "";
      }

      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    return "no commands printed within 3 minutes: " + Slurp(Output()) +
           Slurp(Errors());
  }

  //! The printed command lines
  std::vector<std::string> Lines() const
  {
    std::istringstream out(Slurp(Output()));
    std::vector<std::string> lines;
    std::string l;

    while (std::getline(out, l)) {
      if (l.rfind("xrdcp ", 0) == 0) {
        lines.push_back(l);
      }
    }

    return lines;
  }

  std::string Output() const { return mBase + "/stdout"; }
  std::string Errors() const { return mBase + "/stderr"; }
  const std::string& Dir() const { return mDir; }
  int Port() const { return mPort; }

private:
  testpeers::PortReservation mPortHold;
  testpeers::ServerSanitizer mSanitizer;
  std::string mBase;
  std::string mDir;
  int mPort = -1;
  pid_t mPid = -1;
};

} // namespace

TEST(DemoScript, PrintedUploadAndDownloadWorkAndChecksumQueriesAreRedirected)
{
  if (geteuid() != 0) {
    GTEST_SKIP() << "the node runs as uid 2 through -R bin";
  }

  DemoScript demo;
  const std::string err = demo.Start();
  ASSERT_EQ(err, "");
  const std::vector<std::string> lines = demo.Lines();
  ASSERT_EQ(lines.size(), 2u);

  // exactly as printed, the upload first
  for (const auto& l : lines) {
    auto [status, out] =
      testpeers::RunCollectingOutput({.args = {"bash", "-c", l}});
    EXPECT_EQ(testpeers::ExitCode(status), 0) << l << "\n" << out;
  }

  const std::string sent = Slurp(demo.Dir() + "/demo/hello.txt");
  EXPECT_FALSE(sent.empty());
  EXPECT_EQ(Slurp(demo.Dir() + "/demo/hello.back.txt"), sent);
  EXPECT_EQ(Slurp(demo.Dir() + "/data/fs01/00000000/00001001"), sent);
  const std::string queries = Slurp(demo.Dir() + "-mgm/queries.log");
  EXPECT_NE(
    queries.find("mgm.pcmd=commit&mgm.size=" + std::to_string(sent.size())),
    std::string::npos)
    << queries;
  // the node key never shows in what the script printed
  const std::string key = Slurp(demo.Dir() + "/demo/symkey");
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(Slurp(demo.Output()).find(key), std::string::npos);

  // A checksum query is served by the node (not refused by the protocol
  // layer) and redirected to the manager's host on port 1094; the client's
  // own log shows the redirect, wherever it then leads
  const std::string download = lines[1];
  const size_t q = download.find('?');
  const std::string opaque =
    download.substr(q + 1, download.find('\'', q) - q - 1);
  auto [status, out] = testpeers::RunCollectingOutput(
    {.args = {"env", "XRD_LOGLEVEL=Dump", "XRD_CONNECTIONRETRY=1",
              "XRD_CONNECTIONWINDOW=2", "XRD_REQUESTTIMEOUT=10", "xrdfs",
              "127.0.0.1:" + std::to_string(demo.Port()), "query", "checksum",
              "/kiv/demo/file1?" + opaque}});
  EXPECT_EQ(out.find("query chksum is not supported"), std::string::npos)
    << out;
  EXPECT_NE(out.find("Got kXR_redirect response to message kXR_query (code: "
                     "kXR_Qcksum"),
            std::string::npos)
    << out;
  EXPECT_NE(out.find("127.0.0.1, port 1094"), std::string::npos) << out;
}
