// A real node with messaging over the key-value store ("KIV_USE_MQ_ON_TDR")
// against the scripted key-value peer: the node reads its instance name and
// its node hash from the store, and rescans the store for its file-system
// hashes.
#include "tests/fst/node/NodeLauncher.hh"
#include "tests/peers/ServerStart.hh"
#include "tests/tclient/TestServers.hh"

#include "tclient/Reply.hh"
#include "tclient/TClient.hh"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

using kiv::test::NodeLauncher;

namespace {

const char* kPassword = "tdr-node-secret";

class NodeTdr : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_TRUE(mPeer.start({"--password", kPassword}));
    tclient::Options opts;
    opts.chainHmacHandshake(kPassword);
    mClient = std::make_unique<tclient::TClient>("127.0.0.1", mPeer.port,
              std::move(opts));
    mNode.SetEnv("KIV_USE_MQ_ON_TDR", "1");
    mNode.AddConfigLine("fstofs.tdrcluster 127.0.0.1:" +
                        std::to_string(mPeer.port));
    mNode.AddConfigLine(std::string("fstofs.tdrpassword ") + kPassword);
  }

  void StartOrSkip()
  {
    const std::string err = mNode.Start(KIV_NODE_PLUGIN);

    if (err == "exited") {
      FAIL() << "node refused to start:\n" << mNode.Output();
    }

    if (!err.empty()) {
      KIV_SERVER_DID_NOT_START(err);
    }

    const std::string tail = ":" + std::to_string(mNode.Port()) + "/fst";
    // The node subscribes to its queue on its messaging thread, after its
    // start-up line: on a busy machine that comes seconds later
    const auto end =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);

    while (mHostPort.empty() && std::chrono::steady_clock::now() < end) {
      for (const auto& s : mNode.Broker().subscriptions()) {
        if (s[0].size() > tail.size() && s[0].rfind("/kiv/", 0) == 0 &&
            s[0].compare(s[0].size() - tail.size(), tail.size(), tail) == 0) {
          mHostPort = s[0].substr(5, s[0].size() - 5 - 4);
        }
      }

      if (mHostPort.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }

    ASSERT_FALSE(mHostPort.empty()) << mNode.Output();
  }

  bool Exec(const std::vector<std::string>& args)
  {
    auto reply = mClient->execute(tclient::EncodedRequest(args)).get();
    return reply && reply->type != REDIS_REPLY_ERROR;
  }

  bool Wait(const std::string& text, int seconds = 30)
  {
    return mNode.WaitForText(text, std::chrono::seconds(seconds));
  }

  testpeers::ScriptedPeer mPeer;
  std::unique_ptr<tclient::TClient> mClient;
  NodeLauncher mNode;
  std::string mHostPort;
};

} // namespace

TEST_F(NodeTdr, NodeHashReadFromTheStoreManagerFirst)
{
  ASSERT_TRUE(Exec({"SET", "kiv-instance-name", "testinst"}));
  ASSERT_NO_FATAL_FAILURE(StartOrSkip());
  const std::string hash = "kiv-hash||node||" + mHostPort;
  const std::string secret = "dGRyLXN5bWtleS1zZWNyZXQtMTIz";
  // the other keys first: the node reads them once, right after it found
  // the manager (which it retries)
  ASSERT_TRUE(Exec({"HSET", hash, "gw.ntx", "3", "symkey", secret,
                    "debug.level", "Warning", "txgw", "on"}));
  ASSERT_TRUE(Exec({"HSET", hash, "manager", "mgm.example:1094"}));
  EXPECT_TRUE(Wait("FST configuration change - key=manager, "
                   "value=mgm.example:1094")) << mNode.Output();
  EXPECT_TRUE(Wait("cmd=set gw.ntx=3")) << mNode.Output();
  EXPECT_TRUE(Wait("debug level Warning is not known!")) << mNode.Output();
  EXPECT_TRUE(Wait("Starting transfer multiplexer")) << mNode.Output();
  const std::string out = mNode.Output();
  // order of the start-up reads: manager, then the others
  EXPECT_LT(out.find("key=manager,"), out.find("key=gw.ntx,")) << out;
  EXPECT_EQ(out.find(secret), std::string::npos);
  EXPECT_EQ(out.find("key=symkey"), std::string::npos);
}

TEST_F(NodeTdr, NoInstanceNameEndsTheNode)
{
  // The node ends 5 s after its storage service started, which on a busy
  // machine may come before the server's start-up line: both are this end
  const std::string err = mNode.Start(KIV_NODE_PLUGIN);

  if (!err.empty() && err != "exited") {
    KIV_SERVER_DID_NOT_START(err);
  }

  const int status = mNode.WaitExit(std::chrono::seconds(240));
  ASSERT_NE(status, -1) << mNode.Output();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(mNode.Output().find("unable to obtain instance name from TDR"),
            std::string::npos) << mNode.Output();
}

TEST(NodeTdrConfig, KeyValueMessagingWithoutMembersIsRefused)
{
  NodeLauncher node;
  node.SetEnv("KIV_USE_MQ_ON_TDR", "1");
  const std::string err = node.Start(KIV_NODE_PLUGIN);

  if (!err.empty() && err != "exited") {
    KIV_SERVER_DID_NOT_START(err);
  }

  EXPECT_EQ(err, "exited") << node.Output();
  EXPECT_TRUE(node.WaitForText("is not offered without key-value cluster "
                               "members (fstofs.tdrcluster)",
                               std::chrono::seconds(20))) << node.Output();
}

TEST_F(NodeTdr, ScannedFileSystemIsRegisteredBootedAndRemoved)
{
  ASSERT_TRUE(Exec({"SET", "kiv-instance-name", "testinst"}));
  mNode.AddConfigLine("fstofs.autoboot true");
  ASSERT_NO_FATAL_FAILURE(StartOrSkip());
  // a root owned by the node's account, labelled with its uuid first (the
  // test directories lie on the root device)
  const std::string root = mNode.Dir() + "/data/fs09";
  const std::string uuid = "7a9e0c44-1b2d-4f3e-9d8c-0011aabbccdd";
  ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
  ASSERT_EQ(chown(root.c_str(), NodeLauncher::kNodeUid,
                  NodeLauncher::kNodeGid), 0);
  {
    std::ofstream label(root + "/.kivfsuuid", std::ios::binary);
    label << uuid << '\0';
  }
  ASSERT_TRUE(Exec({"HSET", "kiv-hash||node||" + mHostPort, "manager",
                    "mgm.example:1094"}));
  const std::string hash = "kiv-hash||fs||" + mHostPort + "||" + root;
  const std::string fsq = "/kiv/" + mHostPort + "/fst" + root;
  ASSERT_TRUE(Exec({"HSET", hash, "configstatus", "rw", "id", "9", "uuid",
                    uuid}));
  // found by the first scan or the next one, 30 s later
  EXPECT_TRUE(Wait("msg=\"attempt file system registration\" qpath=\"" + fsq +
                   "\" fsid=9 uuid=\"" + uuid + "\"", 90)) << mNode.Output();
  std::string status;

  for (int i = 0; i < 600 && status != "booted"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto reply = mClient->exec("HGET", hash, "stat.boot").get();

    if (reply && reply->type == REDIS_REPLY_STRING) {
      status.assign(reply->str, reply->len);
    }
  }

  EXPECT_EQ(status, "booted") << mNode.Output();
  EXPECT_EQ(NodeLauncher::Read(root + "/.kivfsid"), "9");
  // a file system without id stays partially registered (the node publishes
  // nothing into its hash); the manager removes it from the store: the next
  // scan unregisters it
  const std::string partial_root = mNode.Dir() + "/data/fs10";
  const std::string partial = "kiv-hash||fs||" + mHostPort + "||" +
                              partial_root;
  const std::string partial_q = "/kiv/" + mHostPort + "/fst" + partial_root;
  ASSERT_TRUE(Exec({"HSET", partial, "configstatus", "rw"}));
  EXPECT_TRUE(Wait("msg=\"partially register file system\" qpath=\"" +
                   partial_q + "\"", 90)) << mNode.Output();
  ASSERT_TRUE(Exec({"DEL", partial}));
  EXPECT_TRUE(Wait("msg=\"deleting file system\" qpath=" + partial_q, 90))
      << mNode.Output();
  // the booted one stays
  EXPECT_EQ(mNode.Output().find("msg=\"deleting file system\" qpath=" + fsq),
            std::string::npos);
}
