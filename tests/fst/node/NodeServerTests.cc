// The node plug-in in a real xrootd: start-up lines, refused operations,
// checksum redirect, stat, configuration failures and the stop roads.
#include "tests/fst/node/NodeLauncher.hh"
#include "tests/peers/ServerStart.hh"

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/wait.h>

using kiv::test::NodeLauncher;

namespace {

//! Output and exit code of a command (no shell; argv only)
std::pair<int, std::string> RunCmd(const std::vector<std::string>& args)
{
  auto [status, out] = testpeers::RunCollectingOutput({.args = args});
  return {testpeers::ExitCode(status), out};
}

class NodeServerTest : public ::testing::Test {
protected:
  // Three outcomes: no error text means the node runs, exited means it refused to start and fails
  // the test, and other text goes to the macro for a server that could not be started. FAIL
  // returns from this helper only, so the caller has to check for failure and skip itself before
  // using the node.
  void StartOrSkip()
  {
    const std::string err = mNode.Start(KIV_NODE_PLUGIN);

    if (err == "exited") {
      FAIL() << "node refused to start:\n" << mNode.Output();
    }

    if (!err.empty()) {
      KIV_SERVER_DID_NOT_START(err);
    }
  }

  NodeLauncher mNode;
};

} // namespace

TEST_F(NodeServerTest, LoadsWithBannerAndAnswersClients)
{
  ASSERT_NO_FATAL_FAILURE(StartOrSkip());

  // ASSERT_NO_FATAL_FAILURE lets a skip through, so the test has to leave by itself when
  // StartOrSkip skipped.
  if (IsSkipped()) {
    return;
  }

  const std::string out = mNode.Output();
  EXPECT_NE(out.find("FstOfs (Object Storage File System) "),
            std::string::npos) << out;
  EXPECT_NE(out.find("pcrctl= 0"), std::string::npos) << out;
  EXPECT_NE(out.find("=====> fstofs.autoboot : false"), std::string::npos);
  // Asked from the live output, not from the text copied above, since this line may be written
  // after Start has returned.
  EXPECT_TRUE(mNode.WaitForText("FST_HOST=", std::chrono::seconds(30)))
      << mNode.Output();
  // refused operations: ENOSYS with the operation's name
  const std::string url = "root://" + mNode.HostPort();
  auto mk = RunCmd({"xrdfs", url, "mkdir", mNode.Dir() + "/data/newdir"});
  EXPECT_NE(mk.first, 0);
  EXPECT_NE(mk.second.find("mkdir"), std::string::npos) << mk.second;
  EXPECT_NE(mk.second.find("function not implemented"), std::string::npos) << mk.second;
  // The client's mv reaches the node as a rename, so the message carries that name.
  auto mv = RunCmd({"xrdfs", url, "mv", mNode.Dir() + "/data/a",
                 mNode.Dir() + "/data/b"});
  EXPECT_NE(mv.first, 0);
  EXPECT_NE(mv.second.find("rename"), std::string::npos) << mv.second;
  // without a registered file system no local path is answered: neither a
  // file of the node's own directory nor one of the system's (both look
  // absent, so nothing is learnt about them)
  std::ofstream(mNode.Dir() + "/data/file") << "0123456789";

  for (const std::string& path :
       {mNode.Dir() + "/data/file", std::string("/etc/shadow")}) {
    auto st = RunCmd({"xrdfs", url, "stat", path});
    EXPECT_NE(st.first, 0) << path << ": " << st.second;
    EXPECT_EQ(st.second.find("Size:"), std::string::npos) << st.second;
    EXPECT_NE(st.second.find("Unable to stat file " + path +
                             "; no such file or directory"),
              std::string::npos)
      << st.second;
  }
}

TEST(NodeConfiguration, DirectiveAndEnvironmentTable)
{
  struct Case {
    const char* name;
    // Directives are added in this order, and a repeated one follows its own rule: the later
    // autoboot wins, while tdrpassword grows, abc giving length 3 and the words de and f bringing
    // it to 3 + 2 + 1 = 6.
    std::vector<std::string> lines;
    // The environment beats the configuration: KIV_BROKER_URL replaces the fstofs.broker line. A
    // bad value need not stop the node: a malformed geotag does, but an HTTP port that is not a
    // number gives 8001 and the node starts.
    std::vector<std::pair<std::string, std::string>> env;
    bool starts;
    std::vector<std::string> texts; // each must appear in the output
  } cases[] = {
    {"defaults", {}, {}, true,
     {"=====> fstofs.autoboot : false", "=====> fstofs.filemd_handler : leveldb",
      "=====> fstofs.defaultreceiverqueue : /kiv/*/mgm",
      "=====> fstofs enforces SSS authentication for XROOT clients",
      "=====> kivcp-log : "}},
    {"autoboot false then 1", {"fstofs.autoboot false", "fstofs.autoboot 1"},
     {}, true, {"=====> fstofs.autoboot : true"}},
    {"autoboot yes", {"fstofs.autoboot yes", "fstofs.trace client"}, {}, false,
     {"argument 2 for autobootillegal or missing. Must be <true>,<false>,<1> "
      "or <0>!"}},
    {"broker without URL", {"fstofs.broker"}, {}, false,
     {"argument 2 for broker missing. Should be URL like "
      "root://<host>/<queue>/"}},
    {"trace without word", {"fstofs.trace"}, {}, false,
     {"argument 2 for trace missing. Can be 'client'"}},
    {"metalog without dir", {"fstofs.metalog"}, {}, false,
     {"argument 2 for metalog missing"}},
    {"converter settings",
     {"fstofs.filemd_converter_threads 16x",
      "fstofs.filemd_converter_executor folly"}, {}, true,
     {"=====> fstofs.filemd_converter_threads : 16x",
      "=====> fstofs.filemd_converter_executor : folly"}},
    {"attr store", {"fstofs.filemd_handler attr"}, {}, true,
     {"Configcreating attr handler", "=====> fstofs.filemd_handler : attr"}},
    {"password twice", {"fstofs.tdrpassword abc", "fstofs.tdrpassword de f"},
     {}, true, {"=====> fstofs.tdrpassword length : 3",
                "=====> fstofs.tdrpassword length : 6"}},
    {"members without password", {"fstofs.tdrcluster 127.0.0.1:7777"}, {},
     false, {"=====> fstofs.tdrcluster : 127.0.0.1:7777 ",
             "=====> Configuration error: Found TDR cluster members, but no "
             "password."}},
    {"bad mq implementation", {"fstofs.mq_implementation zmq"}, {}, false,
     {"=====> fstofs.mq_implementation : zmq",
      "unrecognized value for mq_implementation"}},
    // "@BROKER@" stands for the URL of the launcher's test broker
    {"broker from environment", {"fstofs.broker root://other:1097//x/"},
     {{"KIV_BROKER_URL", "@BROKER@"}}, true,
     {"=====> fstofs.broker : @BROKER@"}},
    {"broker without queue", {},
     {{"KIV_BROKER_URL", "root://brk.example:1097/kiv/"}}, false,
     {"cannot determine my queue name: root://brk.example:1097/kiv/"}},
    {"bad geotag", {}, {{"KIV_GEOTAG", "site:rack"}}, false,
     {"failed to update geotag, wrongly formatted"}},
    {"no sss enforcement", {}, {{"KIV_FST_NO_SSS_ENFORCEMENT", "1"}}, true,
     {"=====> fstofs does not enforce SSS authentication for XROOT clients"}},
    {"http port not a number", {}, {{"KIV_FST_HTTP_PORT", "abc"}}, true,
     {"FST_HTTP_PORT=8001 "}},
    {"http port 0", {}, {}, true, {"FST_HTTP_PORT=0 "}},
    {"members with password",
     {"fstofs.tdrcluster 127.0.0.1:7777", "fstofs.tdrpassword pw"}, {}, true,
     {"=====> fstofs.tdrpassword length : 2"}},
    {"password file refused", {"fstofs.tdrpassword_file /nonexistent/pw"}, {},
     false, {"failed to open path pointed to by tdrpassword_file",
             "=====> fstofs.tdrpassword length : 0"}},
    {"bad client setting", {}, {{"XRD_CONNECTIONWINDOW", "abc"}}, true,
     {"invalid value for env var XRD_CONNECTIONWINDOW keeping the defaule"}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new launcher for each case, so directives and variables of one case do not carry over into
    // the next.
    NodeLauncher node;

    for (const auto& l : c.lines) {
      node.AddConfigLine(l);
    }

    // Comes before the variables are set, because the URL of the broker is needed to fill in
    // @BROKER@.
    ASSERT_TRUE(node.StartBroker());
    auto broker = [&](std::string t) {
      const size_t at = t.find("@BROKER@");
      // t is a copy, so the table stays unchanged. The marker's 8 characters are replaced at its
      // first occurrence; a text without it comes back as it was.
      return at == std::string::npos ? t :
             t.replace(at, 8, node.BrokerUrl());
    };

    for (const auto& [k, v] : c.env) {
      node.SetEnv(k, broker(v));
    }

    const std::string err = node.Start(KIV_NODE_PLUGIN);

    // Here exited is a result, not a reason to give up: cases with starts false expect it. Other
    // error texts mean that the server could not be run for the test.
    if (!err.empty() && err != "exited") {
      KIV_SERVER_DID_NOT_START(err);
    }

    EXPECT_EQ(err.empty(), c.starts) << node.Output();

    // Checked for refused nodes too, so a refusal has to come with its message. The order of the
    // texts is not checked.
    for (const auto& text : c.texts) {
      const std::string t = broker(text);
      EXPECT_TRUE(node.WaitForText(t, std::chrono::seconds(20)))
          << "missing: " << t << "\n" << node.Output();
    }

    node.Kill();
  }
}

TEST(NodeConfiguration, StorageThreadsStartInOrder)
{
  NodeLauncher node;
  const std::string err = node.Start(KIV_NODE_PLUGIN);

  if (!err.empty()) {
    KIV_SERVER_DID_NOT_START(err << node.Output());
  }

  // Waits for the last line of the list first, so that the copy taken next can hold the whole
  // start-up sequence.
  ASSERT_TRUE(node.WaitForText("enabling local disk S.M.A.R.T attribute "
                               "monitor", std::chrono::seconds(30)));
  const std::string out = node.Output();
  size_t pos = 0;

  for (const char* line : {"starting scrubbing thread",
                           // the trim thread starts only with a LevelDB
                           // record store open
                           "starting deletion thread",
                           "starting report thread",
                           "starting error report thread",
                           "starting verification thread",
                           "starting filesystem communication thread",
                           "starting daemon supervisor thread",
                           "starting filesystem publishing thread",
                           "starting filesystem balancer thread",
                           "starting mgm synchronization thread",
                           "starting /var/ partition monitor thread ...",
                           "enabling net/io load monitor",
                           "enabling local disk S.M.A.R.T attribute monitor"}) {
    // Searching from the previous match enforces the order: a line that appears just before it
    // counts as missing. Other output may stand between two lines.
    size_t at = out.find(line, pos);
    EXPECT_NE(at, std::string::npos) << line << "\n" << out;

    // A missing line leaves pos alone, so the lines after it are still checked against the last
    // one found.
    if (at != std::string::npos) {
      pos = at;
    }
  }
}

TEST(NodeStop, SignalsEndTheNodeThroughTheWatchdog)
{
  struct Case {
    int sig;
    std::string line;
  } cases[] = {
    {SIGTERM, "shutdown timedout after 0 seconds, signal=15"},
    {SIGINT, "shutdown timedout after 0 seconds, signal=2"},
    {SIGQUIT, "shutdown timedout after 0 seconds, signal=3"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.sig);
    NodeLauncher node;
    const std::string err = node.Start(KIV_NODE_PLUGIN);

    if (!err.empty()) {
      KIV_SERVER_DID_NOT_START(err << node.Output());
    }

    // Stop sends the signal and returns the raw wait status, which the W macros take apart.
    const int status = node.Stop(c.sig);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL); // status 137 in a shell
    // With no file system the watchdog fires at once and races the node's
    // own stop: whichever ends first, its closing lines are written. When
    // the node kills the watchdog just as the watchdog kills the node, the
    // watchdog's time-out line is the last one written.
    const std::string forced = "@@@@@@ 00:00:00 op=shutdown msg=\"" + c.line;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string out = node.Output();

    // The node has ended, but a closing line may still come from the watchdog, so the output is
    // read again after 50 ms pauses until one of the two endings shows or 20 s have passed.
    while (out.find("op=shutdown status=") == std::string::npos &&
           out.find(forced) == std::string::npos &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      out = node.Output();
    }

    if (out.find(forced) != std::string::npos) {
      // The added newline pins down the signal number: signal=2 must not be matched by a longer
      // number such as signal=20.
      EXPECT_NE(out.find("@@@@@@ 00:00:00 op=shutdown msg=\"" + c.line + "\n"),
                std::string::npos) << out;
    } else {
      // The node was first, so its own completion line and the message about stopped storage
      // activities must both be there.
      EXPECT_NE(out.find("op=shutdown status=completed"), std::string::npos);
      EXPECT_NE(out.find("op=shutdown msg=\"stopped storage activities\""),
                std::string::npos) << out;
    }
  }
}

TEST(NodeStop, GracefulStopWithZeroTimeout)
{
  NodeLauncher node; // KIV_GRACEFUL_SHUTDOWN_TIMEOUT=0
  const std::string err = node.Start(KIV_NODE_PLUGIN);

  if (!err.empty()) {
    KIV_SERVER_DID_NOT_START(err << node.Output());
  }

  // the node waits 90 s for the configuration to spread; the watchdog ends
  // it 15 s after the signal
  const int status = node.Stop(SIGUSR1);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_TRUE(node.WaitForText("op=shutdown status=forced-complete",
                               std::chrono::seconds(20))) << node.Output();
  const std::string out = node.Output();
  // This text has two blanks before the 0 and no signal number, unlike the line for SIGTERM, and
  // is matched exactly.
  EXPECT_NE(out.find("@@@@@@ 00:00:00 op=shutdown msg=\"shutdown timedout "
                     "after  0 seconds\""), std::string::npos) << out;
  // Shows that the graceful stop had reached its 90 s wait, which the kill then cut short.
  EXPECT_NE(out.find("wait 90 seconds for configuration propagation"),
            std::string::npos) << out;
}

TEST(NodeStop, NoShutdownKeepsDefaultActions)
{
  NodeLauncher node;
  // Must be set before Start, as the node takes its environment at launch.
  node.SetEnv("KIV_NO_SHUTDOWN", "1");
  const std::string err = node.Start(KIV_NODE_PLUGIN);

  if (!err.empty()) {
    KIV_SERVER_DID_NOT_START(err << node.Output());
  }

  const int status = node.Stop(SIGTERM);
  ASSERT_TRUE(WIFSIGNALED(status));
  // With KIV_NO_SHUTDOWN the signal has its default effect, so SIGTERM itself ends the process,
  // where the stop tests above see SIGKILL.
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(node.Output().find("forced-complete"), std::string::npos);
}

TEST(NodeConfiguration, DirectoriesMadeInProcessWhateverTheirNames)
{
  NodeLauncher node;
  node.NoDefaultDirs();
  // names that a shell text would have run or split
  const std::string auth = node.Dir() + "/au;th&x|y";
  // Here a shell would redirect output to a file and run id in the backquotes.
  const std::string meta = node.Dir() + "/m>d`id`";
  node.AddConfigLine("fstofs.authdir " + auth);
  node.AddConfigLine("fstofs.metalog " + meta);
  const std::string err = node.Start(KIV_NODE_PLUGIN);

  if (!err.empty() && err != "exited") {
    KIV_SERVER_DID_NOT_START(err);
  }

  ASSERT_EQ(err, "") << node.Output();
  struct stat st;
  ASSERT_EQ(stat(auth.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask keeps the permission bits alone, without the file type: full access for the owner and
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(meta.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The printed path is the configured one, letter for letter, with a slash added.
  EXPECT_NE(node.Output().find("=====> fstofs.authdir : " + auth + "/"),
            std::string::npos);
  EXPECT_NE(node.Output().find("=====> fstofs.metalogdir : " + meta + "/"),
            std::string::npos);
  // nothing was run: no file "x" appeared anywhere the node could write
  EXPECT_NE(stat((node.Dir() + "/x").c_str(), &st), 0);
}
