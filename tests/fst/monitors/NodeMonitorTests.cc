// The monitors in a running storage node (a real xrootd loading the node
// plug-in, with the loopback test broker): the node's own error lines leave
// it as "errorreport" messages, lower priorities never.
#include "tests/fst/node/NodeLauncher.hh"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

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
      GTEST_SKIP() << err;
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

  //! Bodies of the messages the node sent to receiver (waits up to 10 s for
  //! at least n)
  std::vector<std::string> SentByNodeTo(const std::string& receiver, size_t n)
  {
    const std::string tail = ":" + std::to_string(mNode.Port()) + "/fst";
    std::vector<std::string> out;

    for (int i = 0; i < 500; ++i) {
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
