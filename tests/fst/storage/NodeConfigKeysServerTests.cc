// A real node and the loopback test broker: the manager's configuration role
// creates the node hash and changes its keys; the node stores its
// configuration queue, applies the node keys and never shows the symmetric
// key.
#include "tests/fst/node/NodeLauncher.hh"
#include "tests/peers/ServerStart.hh"

#include <gtest/gtest.h>

#include <fstream>

using kiv::test::NodeLauncher;

namespace {

class NodeConfigKeys : public ::testing::Test {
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

    // "<host>:<port>" of the node as its own queue names it
    const std::string tail = ":" + std::to_string(mNode.Port()) + "/fst";

    for (const auto& s : mNode.Broker().subscriptions()) {
      if (s[0].size() > tail.size() && s[0].rfind("/kiv/", 0) == 0 &&
          s[0].compare(s[0].size() - tail.size(), tail.size(), tail) == 0) {
        mHostPort = s[0].substr(5, s[0].size() - 5 - 4);
      }
    }

    ASSERT_FALSE(mHostPort.empty()) << mNode.Output();
    mNodeHash = "/config/testinst/node/" + mHostPort;
  }

  bool Wait(const std::string& text)
  {
    return mNode.WaitForText(text, std::chrono::seconds(20));
  }

  NodeLauncher mNode;
  std::string mHostPort;
  std::string mNodeHash;
};

} // namespace

TEST_F(NodeConfigKeys, NodeHashKeysReachTheHandlers)
{
  StartOrSkip();
  auto& broker = mNode.Broker();
  // the manager name always comes first
  ASSERT_TRUE(broker.hset(mNodeHash, "manager", "mgm.example:1094"));
  EXPECT_TRUE(Wait("msg=\"storing config queue name\" qpath=\"" + mNodeHash +
                   "\"")) << mNode.Output();
  EXPECT_TRUE(Wait("msg=\"shared object notification\" type=2 subject=\"" +
                   mNodeHash + ";manager\"")) << mNode.Output();
  EXPECT_TRUE(Wait("FST configuration change - key=manager, "
                   "value=mgm.example:1094")) << mNode.Output();
  EXPECT_TRUE(Wait("manager=mgm.example:1094")) << mNode.Output();
  ASSERT_TRUE(broker.hset(mNodeHash, "gw.ntx", "3"));
  ASSERT_TRUE(broker.hset(mNodeHash, "gw.rate", "250"));
  ASSERT_TRUE(broker.hset(mNodeHash, "txgw", "on"));
  ASSERT_TRUE(broker.hset(mNodeHash, "publish.interval", "20"));
  ASSERT_TRUE(broker.hset(mNodeHash, "debug.level", "Warning"));
  EXPECT_TRUE(Wait("cmd=set gw.ntx=3")) << mNode.Output();
  EXPECT_TRUE(Wait("cmd=set gw.rate=250")) << mNode.Output();
  EXPECT_TRUE(Wait("Starting transfer multiplexer")) << mNode.Output();
  EXPECT_TRUE(Wait("publish.interval=20")) << mNode.Output();
  EXPECT_TRUE(Wait("debug level Warning is not known!")) << mNode.Output();
  // a key nobody watches gives no notification
  ASSERT_TRUE(broker.hset(mNodeHash, "stat.unwatched", "1"));
  ASSERT_TRUE(broker.hset(mNodeHash, "txgw", "off"));
  EXPECT_TRUE(Wait("Stopping transfer multiplexer")) << mNode.Output();
  EXPECT_EQ(mNode.Output().find("stat.unwatched"), std::string::npos);
}

TEST_F(NodeConfigKeys, SymkeyNeverInLogOrDump)
{
  StartOrSkip();
  auto& broker = mNode.Broker();
  const std::string secret = "bm9kZS1zeW1rZXktdmFsdWUtOTg3Ng==";
  ASSERT_TRUE(broker.hset(mNodeHash, "manager", "mgm.example:1094"));
  // every priority on: nothing may show the key
  ASSERT_TRUE(broker.hset(mNodeHash, "debug.level", "debug"));
  ASSERT_TRUE(broker.hset(mNodeHash, "symkey", secret));
  EXPECT_TRUE(Wait("subject=\"" + mNodeHash + ";symkey\"")) << mNode.Output();
  // a later key proves the symkey change was handled before it
  ASSERT_TRUE(broker.hset(mNodeHash, "debug.level", "info"));
  EXPECT_TRUE(Wait("key=debug.level, value=info")) << mNode.Output();
  const std::string dump = mNode.Dir() + "/md/so.fst.dump." + mHostPort;
  std::string text;

  for (int i = 0; i < 300 && text.find("key=symkey") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    text = NodeLauncher::Read(dump);
  }

  EXPECT_NE(text.find("key=symkey value=<hidden>"), std::string::npos) << text;
  EXPECT_EQ(text.find(secret), std::string::npos);
  EXPECT_EQ(mNode.Output().find(secret), std::string::npos);
  EXPECT_EQ(mNode.Output().find("key=symkey"), std::string::npos);
}

TEST_F(NodeConfigKeys, SubjectCreationsOfOtherQueues)
{
  StartOrSkip();
  auto& broker = mNode.Broker();
  // matches the node's broadcast request "*/<host>:<port>" but is neither a
  // file system of the node nor its configuration queue
  const std::string other = "/kiv/elsewhere/" + mHostPort;
  ASSERT_TRUE(broker.hset(other, "scanrate", "5"));
  EXPECT_TRUE(Wait("msg=\"no action on subject creation\" qpath=\"" + other +
                   "\" own_id=\"/kiv/" + mHostPort + "/fst\"")) << mNode.Output();
  // a key change of a queue without a file system
  EXPECT_TRUE(Wait("msg=\"no file system for modification\" qpath=\"" + other +
                   "\" key=\"scanrate\"")) << mNode.Output();
  // the gateway transfer queue is never taken for a file system
  const std::string txq = "/kiv/" + mHostPort + "/fst/gw/txqueue/txq";
  ASSERT_TRUE(broker.hset(txq, "x", "1"));
  ASSERT_TRUE(broker.hset(mNodeHash, "manager", "mgm.example:1094"));
  EXPECT_TRUE(Wait("manager=mgm.example:1094")) << mNode.Output();
  const std::string out = mNode.Output();
  EXPECT_EQ(out.find("qpath=\"" + txq), std::string::npos) << out;
  EXPECT_EQ(out.find("qpath=" + txq), std::string::npos) << out;
}

TEST_F(NodeConfigKeys, FileSystemRegisteredBootedAndRemoved)
{
  StartOrSkip();
  auto& broker = mNode.Broker();
  // a root owned by the node's account, labelled with its uuid first (the
  // test directories lie on the root device)
  const std::string root = mNode.Dir() + "/data/fs07";
  const std::string uuid = "0d3c1b7e-2f4a-4e55-8c1d-77aa00bb11cc";
  ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
  ASSERT_EQ(chown(root.c_str(), NodeLauncher::kNodeUid,
                  NodeLauncher::kNodeGid), 0);
  {
    std::ofstream label(root + "/.kivfsuuid", std::ios::binary);
    label << uuid << '\0';
  }
  const std::string fsq = "/kiv/" + mHostPort + "/fst" + root;
  ASSERT_TRUE(broker.hset(mNodeHash, "manager", "mgm.example:1094"));
  ASSERT_TRUE(Wait("manager=mgm.example:1094")) << mNode.Output();
  ASSERT_TRUE(broker.hset(fsq, "configstatus", "rw"));
  EXPECT_TRUE(Wait("msg=\"partially register file system\" qpath=\"" + fsq +
                   "\"")) << mNode.Output();
  ASSERT_TRUE(broker.hset(fsq, "id", "7"));
  EXPECT_TRUE(Wait("msg=\"defer file system registration\" qpath=\"" + fsq +
                   "\"")) << mNode.Output();
  ASSERT_TRUE(broker.hset(fsq, "uuid", uuid));
  EXPECT_TRUE(Wait("msg=\"fully register file system\" qpath=" + fsq +
                   " fsid=7 uuid=\"" + uuid + "\"")) << mNode.Output();
  // the manager asks for the boot
  ASSERT_TRUE(broker.hset(fsq, "bootsenttime", "1700000000"));
  EXPECT_TRUE(Wait("queue=" + fsq + " status=0 check=0 msg='booting - we are "
                   "not booted yet'")) << mNode.Output();
  std::string status;

  for (int i = 0; i < 600 && status != "booted"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    broker.hget(fsq, "stat.boot", status);
  }

  ASSERT_EQ(status, "booted") << mNode.Output();
  std::string errc;
  EXPECT_TRUE(broker.hget(fsq, "stat.errc", errc));
  EXPECT_EQ(errc, "0");
  EXPECT_EQ(NodeLauncher::Read(root + "/.kivfsid"), "7");
  // a second request on the booted file system only republishes its status
  ASSERT_TRUE(broker.hset(fsq, "bootsenttime", "1700000001"));
  EXPECT_TRUE(Wait("queue=" + fsq + " status=3 check=0 msg='skip boot - we "
                   "are already booted'")) << mNode.Output();
  // the manager removes the file system
  ASSERT_TRUE(broker.hdrop(fsq));
  EXPECT_TRUE(Wait("msg=\"deleting file system\" qpath=" + fsq))
      << mNode.Output();
  // notifications are handled in order: once a later node key is applied,
  // the deletion has not brought the file system back
  ASSERT_TRUE(broker.hset(mNodeHash, "publish.interval", "15"));
  EXPECT_TRUE(Wait("publish.interval=15")) << mNode.Output();
  const std::string out = mNode.Output();
  const std::string partial = "msg=\"partially register file system\" "
                              "qpath=\"" + fsq + "\"";
  EXPECT_EQ(out.find(partial, out.find(partial) + 1), std::string::npos)
      << out;
  EXPECT_EQ(out.find("msg=\"file system is already removed\""),
            std::string::npos) << out;
}

TEST_F(NodeConfigKeys, AutobootBootsWhenTheLastOfIdAndUuidArrives)
{
  mNode.AddConfigLine("fstofs.autoboot true");
  StartOrSkip();
  auto& broker = mNode.Broker();
  const std::string root = mNode.Dir() + "/data/fs11";
  const std::string uuid = "3e0f9d21-6a7b-4c8d-9e0f-a1b2c3d4e5f6";
  ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
  ASSERT_EQ(chown(root.c_str(), NodeLauncher::kNodeUid,
                  NodeLauncher::kNodeGid), 0);
  {
    std::ofstream label(root + "/.kivfsuuid", std::ios::binary);
    label << uuid << '\0';
  }
  const std::string fsq = "/kiv/" + mHostPort + "/fst" + root;
  // an off file system is not booted by its id and uuid (its disk is there:
  // a missing one would be published as an operation error once the
  // publisher looked at it)
  const std::string off_root = mNode.Dir() + "/data/off";
  ASSERT_EQ(mkdir(off_root.c_str(), 0700), 0);
  ASSERT_EQ(chown(off_root.c_str(), NodeLauncher::kNodeUid,
                  NodeLauncher::kNodeGid), 0);
  const std::string off = "/kiv/" + mHostPort + "/fst" + off_root;
  ASSERT_TRUE(broker.hset(mNodeHash, "manager", "mgm.example:1094"));
  ASSERT_TRUE(broker.hset(off, "configstatus", "off"));
  ASSERT_TRUE(broker.hset(off, "uuid", "off-uuid"));
  ASSERT_TRUE(broker.hset(off, "id", "12"));
  ASSERT_TRUE(broker.hset(fsq, "configstatus", "rw"));
  ASSERT_TRUE(broker.hset(fsq, "uuid", uuid));
  ASSERT_TRUE(broker.hset(fsq, "id", "11"));
  // registered fully at its creation or when its keys arrive, depending on
  // how far the broker's updates got when the creation was handled
  EXPECT_TRUE(Wait("msg=\"attempt file system registration\" qpath=\"" + fsq +
                   "\" fsid=11 uuid=\"" + uuid + "\"")) << mNode.Output();
  std::string status;

  for (int i = 0; i < 600 && status != "booted"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    broker.hget(fsq, "stat.boot", status);
  }

  EXPECT_EQ(status, "booted") << mNode.Output();
  EXPECT_TRUE(Wait("msg=\"attempt file system registration\" qpath=\"" + off +
                   "\" fsid=12 uuid=\"off-uuid\"")) << mNode.Output();
  EXPECT_EQ(mNode.Output().find("msg=\"started boot thread\" fsid=12"),
            std::string::npos) << mNode.Output();
  std::string off_status;
  EXPECT_TRUE(broker.waitValue(off, "stat.boot", off_status));
  EXPECT_EQ(off_status, "down");
}
