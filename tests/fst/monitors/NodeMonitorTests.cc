// The monitors in a running storage node (a real xrootd loading the node
// plug-in, with the loopback test broker): the node's own error lines leave
// it as "errorreport" messages, lower priorities never.
#include "tests/fst/node/NodeLauncher.hh"
#include "tests/peers/ServerStart.hh"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <regex>

using kiv::test::NodeLauncher;

namespace {

class NodeMonitorTest : public ::testing::Test {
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

  //! A directory of fake programs, first on the node's PATH
  std::string FakeBin()
  {
    const std::string bin = mNode.Dir() + "/fakebin";
    mkdir(bin.c_str(), 0755);
    mNode.SetEnv("PATH", bin + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:"
                 "/usr/bin:/sbin:/bin");
    return bin;
  }

  static void FakeProgram(const std::string& path, const std::string& body)
  {
    std::ofstream out(path, std::ios::trunc);
    out << "#!/bin/sh\n" << body << "\n";
    out.close();
    chmod(path.c_str(), 0755);
  }

  //! Bodies of the messages the node sent to receiver (waits up to 60 s for
  //! at least n)
  std::vector<std::string> SentByNodeTo(const std::string& receiver, size_t n)
  {
    const std::string tail = ":" + std::to_string(mNode.Port()) + "/fst";
    std::vector<std::string> out;

    for (int i = 0; i < 3000; ++i) {
      out.clear();

      for (const auto& s : mNode.Broker().sent()) {
        if (s.size() == 3 && s[1] == receiver && s[0].size() > tail.size() &&
            s[0].compare(s[0].size() - tail.size(), tail.size(), tail) == 0) {
          out.push_back(s[2]);
        }
      }

      if (out.size() >= n) {
        break;
      }

      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    return out;
  }

  NodeLauncher mNode;
};

} // namespace

TEST_F(NodeMonitorTest, NodeErrorLineReachesErrorReportQueueLowerLevelsNever)
{
  // The network-speed pipeline of the publisher fails (its last program
  // exits 1): the publisher logs an ERROR line at start
  mNode.UnsetEnv("KIV_FST_NETWORK_SPEED");
  FakeProgram(FakeBin() + "/cut", "exit 1");
  StartOrSkip();
  ASSERT_TRUE(mNode.WaitForText("ip route list call failed to get netspeed",
                                std::chrono::seconds(30))) << mNode.Output();
  const auto bodies = SentByNodeTo("/kiv/*/errorreport", 1);
  ASSERT_FALSE(bodies.empty()) << mNode.Output();
  bool found = false;

  for (const auto& b : bodies) {
    found = found || b.find("ip route list call failed to get netspeed") !=
            std::string::npos;
    EXPECT_EQ(b.find("level=INFO"), std::string::npos) << b;
    EXPECT_EQ(b.find("level=WARN"), std::string::npos) << b;
    EXPECT_EQ(b.find("level=DEBUG"), std::string::npos) << b;
  }

  EXPECT_TRUE(found);
  // the INFO line that follows it was logged but never forwarded
  EXPECT_TRUE(mNode.WaitForText("publish networkspeed=1.00 GB/s",
                                std::chrono::seconds(10)));
}

TEST_F(NodeMonitorTest, PublisherFillsTheNodeHashOnceTheQueueIsKnown)
{
  // the speed pipeline fails: the publisher falls back to 1 Gbit/s
  mNode.UnsetEnv("KIV_FST_NETWORK_SPEED");
  FakeProgram(FakeBin() + "/cut", "exit 1");
  StartOrSkip();
  const std::string tail = ":" + std::to_string(mNode.Port()) + "/fst";
  std::string hostport;

  for (const auto& s : mNode.Broker().subscriptions()) {
    if (s[0].size() > tail.size() && s[0].rfind("/kiv/", 0) == 0 &&
        s[0].compare(s[0].size() - tail.size(), tail.size(), tail) == 0) {
      hostport = s[0].substr(5, s[0].size() - 5 - 4);
    }
  }

  ASSERT_FALSE(hostport.empty()) << mNode.Output();
  const std::string node_hash = "/config/testinst/node/" + hostport;
  // the manager creates the node hash: the node learns its queue from it
  ASSERT_TRUE(mNode.Broker().hset(node_hash, "manager", "mgm.example:1094"));
  std::string v;
  ASSERT_TRUE(mNode.Broker().waitValue(node_hash, "stat.publishtimestamp", v))
      << mNode.Output();
  struct Want {
    const char* key;
    const char* pattern;
  } wants[] = {
    {"stat.sys.kernel", "[0-9]+\\..+"},
    {"stat.sys.vsize", "[1-9][0-9]*"},
    {"stat.sys.rss", "[1-9][0-9]*"},
    {"stat.sys.threads", "[1-9][0-9]*"},
    {"stat.sys.kiv.version", "[^-]+-[^-]+"},
    {"stat.sys.xrootd.version", "v5\\..*"},
    {"stat.sys.keytab", ".+"},
    {"stat.sys.uptime", ".*load average.*"},
    {"stat.sys.sockets", "[1-9][0-9]*"},
    {"stat.sys.kiv.start", ".+"},
    {"stat.geotag", ".+"},
    {"http.port", "[0-9]+"},
    {"debug.state", "info "},
    {"stat.net.ethratemib", "119"},
    {"stat.net.inratemib", "[0-9.e+-]+"},
    {"stat.net.outratemib", "[0-9.e+-]+"},
    {"stat.publishtimestamp", "[1-9][0-9]{12}"},
  };

  // a cycle's values reach the broker one update each, in key order: the
  // time stamp comes before the "stat.sys." keys, so each one is waited for
  for (const auto& w : wants) {
    std::string value;
    ASSERT_TRUE(mNode.Broker().waitValue(node_hash, w.key, value)) << w.key;
    EXPECT_TRUE(std::regex_match(value, std::regex(w.pattern)))
        << w.key << "=\"" << value << "\"";
  }
}

TEST_F(NodeMonitorTest, PublisherFillsTheFileSystemHashOfARegisteredFileSystem)
{
  StartOrSkip();
  auto& broker = mNode.Broker();
  const std::string tail = ":" + std::to_string(mNode.Port()) + "/fst";
  std::string hostport;

  for (const auto& s : broker.subscriptions()) {
    if (s[0].size() > tail.size() && s[0].rfind("/kiv/", 0) == 0 &&
        s[0].compare(s[0].size() - tail.size(), tail.size(), tail) == 0) {
      hostport = s[0].substr(5, s[0].size() - 5 - 4);
    }
  }

  ASSERT_FALSE(hostport.empty()) << mNode.Output();
  const std::string node_hash = "/config/testinst/node/" + hostport;
  // a root of the node's account, labelled with its uuid
  const std::string root = mNode.Dir() + "/data/fs07";
  const std::string uuid = "5b1e9c7a-0d2f-4a8b-9c3e-11aa22bb33cc";
  ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
  ASSERT_EQ(chown(root.c_str(), NodeLauncher::kNodeUid,
                  NodeLauncher::kNodeGid), 0);
  {
    std::ofstream label(root + "/.kivfsuuid", std::ios::binary);
    label << uuid << '\0';
  }
  const std::string fsq = "/kiv/" + hostport + "/fst" + root;
  ASSERT_TRUE(broker.hset(node_hash, "manager", "mgm.example:1094"));
  ASSERT_TRUE(broker.hset(node_hash, "publish.interval", "2"));
  ASSERT_TRUE(broker.hset(fsq, "configstatus", "rw"));
  ASSERT_TRUE(broker.hset(fsq, "id", "7"));
  ASSERT_TRUE(broker.hset(fsq, "uuid", uuid));
  ASSERT_TRUE(broker.hset(fsq, "bootsenttime", "1700000000"));
  std::string status;

  // the boot runs on a thread of its own: generous on a loaded machine
  for (int i = 0; i < 1200 && status != "booted"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    broker.hget(fsq, "stat.boot", status);
  }

  ASSERT_EQ(status, "booted") << mNode.Output();
  // the next publish cycle after the boot: its statistics in the hash
  std::string v;
  ASSERT_TRUE(broker.hdel(fsq, "stat.ropen.hotfiles"));
  ASSERT_TRUE(broker.waitValue(fsq, "stat.ropen.hotfiles", v))
      << mNode.Output();
  struct Want {
    const char* key;
    const char* pattern;
  } wants[] = {
    {"stat.statfs.bsize", "[1-9][0-9]*"},
    {"stat.statfs.blocks", "[1-9][0-9]*"},
    {"stat.statfs.freebytes", "[0-9]+"},
    {"stat.statfs.filled", "[0-9]+\\.[0-9]{6}"},
    {"stat.statfs.capacity", "[1-9][0-9]*"},
    {"stat.disk.load", "[0-9]+\\.[0-9]{6}"},
    {"stat.health", ".+"},
    {"stat.ropen", "0"},
    {"stat.wopen", "0"},
    {"stat.usedfiles", "[0-9]+"},
    {"stat.boot", "booted"},
    {"stat.balancer.running", "0"},
    {"stat.publishtimestamp", "[1-9][0-9]{12}"},
    {"stat.ropen.hotfiles", " "},
    {"stat.wopen.hotfiles", " "},
  };

  // A publish cycle that read the file system before its boot ended may
  // still land after the boot was seen (with "stat.boot" of that moment):
  // wait (bounded) until a later cycle shows every value, then check them
  const auto allMatch = [&] {
    for (const auto& w : wants) {
      std::string value;

      if (!broker.hget(fsq, w.key, value) ||
          !std::regex_match(value, std::regex(w.pattern))) {
        return false;
      }
    }

    return true;
  };

  for (int i = 0; i < 600 && !allMatch(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  for (const auto& w : wants) {
    std::string value;
    ASSERT_TRUE(broker.hget(fsq, w.key, value)) << w.key;
    EXPECT_TRUE(std::regex_match(value, std::regex(w.pattern)))
        << w.key << "=\"" << value << "\"";
  }
}
