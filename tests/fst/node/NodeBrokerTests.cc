// The node and the loopback test broker: broadcast requests at start-up,
// shared hashes the manager changes mirrored by the node, the private dump
// file, manager messages reaching the listener, a node key on the key-value
// realm refused.
#include "tests/fst/node/NodeLauncher.hh"
#include "tests/peers/ServerStart.hh"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>

using kiv::test::NodeLauncher;

namespace {

class NodeBrokerTest : public ::testing::Test {
protected:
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

  //! The node's queue as the broker knows it ("/kiv/<host>:<port>/fst")
  std::string NodeQueue()
  {
    const std::string tail = ":" + std::to_string(mNode.Port()) + "/fst";

    for (const auto& s : mNode.Broker().subscriptions()) {
      if (s[0].size() > tail.size() &&
          s[0].compare(s[0].size() - tail.size(), tail.size(), tail) == 0) {
        return s[0];
      }
    }

    return "";
  }

  //! The dump file of the node's shared objects ("" while there is none)
  std::string DumpFile()
  {
    std::error_code ec;

    for (const auto& e : std::filesystem::directory_iterator(
           mNode.Dir() + "/md", ec)) {
      if (e.path().filename().string().rfind("so.fst.dump.", 0) == 0) {
        return e.path().string();
      }
    }

    return "";
  }

  NodeLauncher mNode;
};

} // namespace

TEST_F(NodeBrokerTest, RequestsBroadcastsAndMirrorsManagerHash)
{
  StartOrSkip();
  // the start completes only after all three requests went out
  const std::string queue = NodeQueue();
  ASSERT_FALSE(queue.empty()) << mNode.Output();
  const std::string kiv = "/kiv/";
  ASSERT_EQ(queue.rfind(kiv, 0), 0u);
  const std::string hostport = queue.substr(kiv.size(),
                               queue.size() - kiv.size() - 4);
  std::vector<std::string> patterns;

  for (const auto& s : mNode.Broker().subscriptions()) {
    if (s[0] == queue) {
      patterns.push_back(s[1]);
    }
  }

  EXPECT_EQ(patterns, (std::vector<std::string>{
    "*/" + hostport, "*/" + hostport + "/fst/gw/txqueue/txq", queue + "/*"}));
  EXPECT_TRUE(mNode.WaitForText("msg=\"requesting broadcasts\"",
                                std::chrono::seconds(20))) << mNode.Output();
  // the manager's configuration role changes the node's hash
  const std::string subject = "/config/testinst/node/" + hostport;
  ASSERT_TRUE(mNode.Broker().hset(subject, "manager", "mgm.example:1094"));
  ASSERT_TRUE(mNode.Broker().hset(subject, "symkey", "c2VjcmV0a2V5"));
  // the node's dump (rewritten every 10 s) shows the mirrored hash
  std::string text;

  for (int i = 0; i < 300; ++i) {
    const std::string file = DumpFile();
    text = file.empty() ? "" : NodeLauncher::Read(file);

    if (text.find("value=mgm.example:1094") != std::string::npos &&
        text.find("key=symkey") != std::string::npos) {
      break;
    }

    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  EXPECT_NE(text.find("subject=" + subject), std::string::npos) << text;
  EXPECT_NE(text.find("key=manager value=mgm.example:1094"),
            std::string::npos) << text;
  EXPECT_NE(text.find("key=symkey value=<hidden>"), std::string::npos) << text;
  EXPECT_EQ(text.find("c2VjcmV0a2V5"), std::string::npos) << text;
  struct stat st;
  ASSERT_EQ(::stat(DumpFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(mNode.Output().find("c2VjcmV0a2V5"), std::string::npos);
}

TEST_F(NodeBrokerTest, ManagerMessageReachesTheListener)
{
  StartOrSkip();
  const std::string queue = NodeQueue();
  ASSERT_FALSE(queue.empty());
  // "&" written as "#and#" by the sender
  ASSERT_TRUE(mNode.Broker().sendMessage(queue,
              "mgm.cmd=debug#and#mgm.debuglevel=info"));
  EXPECT_TRUE(mNode.WaitForText("cmd=debug", std::chrono::seconds(20)))
      << mNode.Output();
}

TEST_F(NodeBrokerTest, KeyValueMessagingRealmIsRefused)
{
  mNode.SetEnv("KIV_USE_MQ_ON_TDR", "1");
  const std::string err = mNode.Start(KIV_NODE_PLUGIN);

  if (!err.empty() && err != "exited") {
    KIV_SERVER_DID_NOT_START(err);
  }

  EXPECT_EQ(err, "exited") << mNode.Output();
  EXPECT_TRUE(mNode.WaitForText("(KIV_USE_MQ_ON_TDR) is not offered",
                                std::chrono::seconds(20))) << mNode.Output();
}

TEST(NodeBrokerDefault, DefaultBrokerUrlIsRetriedUntilTheRequestGoesOut)
{
  // no broker listens at the default URL: the start-up keeps retrying its
  // first broadcast request and never completes
  NodeLauncher node;
  node.NoTestBroker();
  const std::string err = node.Start(KIV_NODE_PLUGIN, false);

  if (!err.empty()) {
    KIV_SERVER_DID_NOT_START(err);
  }

  EXPECT_TRUE(node.WaitForText(":1097//kiv/", std::chrono::seconds(30)))
      << node.Output();
  EXPECT_TRUE(node.WaitForText("msg=\"retry broadcast request in 1 second\" "
                               "hash=\"*/", std::chrono::seconds(30)))
      << node.Output();
  EXPECT_EQ(node.Output().find("FST_HOST="), std::string::npos);
  node.Kill();
}

TEST(NodeLauncherStart, NodeThatHangsInItsStartUpFailsTheTest)
{
  if (geteuid() != 0) {
    GTEST_SKIP() << "node tests need root";
  }

  // no broker answers: the node never finishes its start-up, and the
  // launcher turns that into a test failure instead of a reason to skip
  NodeLauncher node;
  node.NoTestBroker();
  node.SetStartLimit(std::chrono::seconds(3));
  std::string err;
  EXPECT_NONFATAL_FAILURE(err = node.Start(KIV_NODE_PLUGIN),
                          "the node did not finish its start-up");
  EXPECT_NE(err.find("no 'initialization completed' within 3000 ms"),
            std::string::npos)
    << err;
  node.Kill();
}
