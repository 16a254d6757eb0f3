// The stop of a real node whose storage service runs every thread and holds
// a booted file system: SIGTERM cancels the service's threads, waits for
// them, deletes the file system and ends the node itself, well before the
// watchdog (5 s for one file system) would have to.
#include "tests/fst/node/NodeLauncher.hh"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

using kiv::test::NodeLauncher;

namespace {

//! "<host>:<port>" of the node as its own queue names it; "" when unknown
std::string NodeHostPort(NodeLauncher& node)
{
  const std::string tail = ":" + std::to_string(node.Port()) + "/fst";

  for (const auto& s : node.Broker().subscriptions()) {
    if (s[0].size() > tail.size() + 5 && s[0].rfind("/kiv/", 0) == 0 &&
        s[0].compare(s[0].size() - tail.size(), tail.size(), tail) == 0) {
      return s[0].substr(5, s[0].size() - 5 - 4);
    }
  }

  return "";
}

} // namespace

TEST(NodeStopThreads, StopWaitsForTheServiceThreadsAndCompletes)
{
  NodeLauncher node;
  const std::string err = node.Start(KIV_NODE_PLUGIN);

  if (!err.empty()) {
    GTEST_SKIP() << err << node.Output();
  }

  const std::string hostport = NodeHostPort(node);
  ASSERT_FALSE(hostport.empty()) << node.Output();
  auto& broker = node.Broker();
  const std::string root = node.Dir() + "/data/fs07";
  const std::string uuid = "7a1e0000-0000-4000-8000-000000000017";
  ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
  ASSERT_EQ(chown(root.c_str(), NodeLauncher::kNodeUid,
                  NodeLauncher::kNodeGid), 0);
  std::ofstream(root + "/.kivfsuuid", std::ios::binary) << uuid << '\0';
  const std::string fsq = "/kiv/" + hostport + "/fst" + root;
  ASSERT_TRUE(broker.hset(fsq, "configstatus", "rw"));
  ASSERT_TRUE(broker.hset(fsq, "id", "7"));
  ASSERT_TRUE(broker.hset(fsq, "uuid", uuid));
  ASSERT_TRUE(broker.hset(fsq, "bootsenttime", "1700000000"));
  std::string status;

  for (int i = 0; i < 600 && status != "booted"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    broker.hget(fsq, "stat.boot", status);
  }

  ASSERT_EQ(status, "booted") << node.Output();
  const int wstatus = node.Stop(SIGTERM);
  ASSERT_TRUE(WIFSIGNALED(wstatus)) << wstatus;
  EXPECT_EQ(WTERMSIG(wstatus), SIGKILL);
  const std::string out = node.Output();
  EXPECT_NE(out.find("op=shutdown thread_id="), std::string::npos) << out;
  EXPECT_NE(out.find("msg=\"deleting file system\" fsid=7"),
            std::string::npos) << out;
  EXPECT_NE(out.find("op=shutdown msg=\"stopped storage activities\""),
            std::string::npos) << out;
  EXPECT_NE(out.find("op=shutdown status=completed"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("forced-complete"), std::string::npos) << out;
}
