// The stop of a real node whose storage service runs every thread and holds
// a booted file system: SIGTERM cancels the service's threads, waits for
// them, deletes the file system and ends the node itself, well before the
// watchdog (5 s for one file system) would have to. The graceful stop
// (SIGUSR1) ends the messaging listener and closes the broker connection
// before its long wait, and completes.
#include "tests/fst/node/NodeLauncher.hh"
#include "tests/peers/ServerStart.hh"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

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

//! Names of the threads of process pid
std::vector<std::string> ThreadNames(pid_t pid)
{
  std::vector<std::string> names;
  std::error_code ec;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";

  for (const auto& t : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = NodeLauncher::Read(t.path().string() + "/comm");

    while (!name.empty() && name.back() == '\n') {
      name.pop_back();
    }

    names.push_back(name);
  }

  return names;
}

size_t CountThreads(pid_t pid, const std::string& name)
{
  const auto names = ThreadNames(pid);
  return std::count(names.begin(), names.end(), name);
}

//! Waits (up to 60 s) until the node's messaging listener runs: it names
//! itself when its body starts, at the end of the node's configuration
bool WaitForListener(pid_t pid)
{
  for (int i = 0; i < 600; ++i) {
    if (CountThreads(pid, "FstOfsMessaging") == 1) {
      return true;
    }

    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  return false;
}

} // namespace

TEST(NodeStopThreads, StopWaitsForTheServiceThreadsAndCompletes)
{
  NodeLauncher node;
  const std::string err = node.Start(KIV_NODE_PLUGIN);

  if (!err.empty()) {
    KIV_SERVER_DID_NOT_START(err << node.Output());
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

// The graceful stop (SIGUSR1) stops the messaging listener and deletes its
// object before it waits 90 s for the configuration to spread: during that
// wait the listener thread is gone, and the stop still runs to its end by
// itself. The time-out keeps the watchdog (time-out + 15 s) well behind the
// 90 s wait, so a "forced-complete" line means the sequence got stuck.
TEST(NodeStopThreads, GracefulStopEndsTheMessagingListenerAndCompletes)
{
  NodeLauncher node;
  node.SetEnv("KIV_GRACEFUL_SHUTDOWN_TIMEOUT", "300");
  const std::string err = node.Start(KIV_NODE_PLUGIN);

  if (!err.empty()) {
    KIV_SERVER_DID_NOT_START(err << node.Output());
  }

  const pid_t pid = node.Pid();
  ASSERT_TRUE(WaitForListener(pid)) << node.Output();
  ASSERT_EQ(kill(pid, SIGUSR1), 0);
  ASSERT_TRUE(node.WaitForText("wait 90 seconds for configuration "
                               "propagation", std::chrono::seconds(120)))
      << node.Output();
  // the node is inside its 90 s wait: still running, listener gone
  EXPECT_EQ(node.WaitExit(std::chrono::seconds(1)), -1) << node.Output();
  EXPECT_EQ(CountThreads(pid, "FstOfsMessaging"), 0u) << node.Output();
  // the broker connection went with the listener (its reader thread
  // joined): the broker drops the node's subscriptions when it sees the
  // connection end
  bool disconnected = false;

  for (int i = 0; i < 600 && !disconnected; ++i) {
    disconnected = NodeHostPort(node).empty();

    if (!disconnected) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  EXPECT_TRUE(disconnected) << node.Output();
  const int wstatus = node.WaitExit(std::chrono::seconds(250));
  ASSERT_NE(wstatus, -1) << "the graceful stop did not end the node\n"
                         << node.Output();
  ASSERT_TRUE(WIFSIGNALED(wstatus)) << wstatus;
  EXPECT_EQ(WTERMSIG(wstatus), SIGKILL);
  const std::string out = node.Output();
  const size_t stop = out.find("op=shutdown msg=\"stop messaging\"");
  const size_t wait = out.find("wait 90 seconds for configuration propagation");
  ASSERT_NE(stop, std::string::npos) << out;
  EXPECT_LT(stop, wait) << out;
  EXPECT_NE(out.find("op=shutdown msg=\"successful graceful IO shutdown\""),
            std::string::npos) << out;
  EXPECT_NE(out.find("op=shutdown msg=\"shutdown fmddbmap handler\""),
            std::string::npos) << out;
  EXPECT_NE(out.find("op=shutdown status=completed"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("forced-complete"), std::string::npos) << out;
}

namespace {

//! Processes whose parent is pid and that still run (zombies left out)
std::vector<pid_t> RunningChildren(pid_t pid)
{
  std::vector<pid_t> out;
  std::error_code ec;

  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();

    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) {
      continue;
    }

    const std::string stat = NodeLauncher::Read(e.path().string() + "/stat");
    const size_t close = stat.rfind(") ");

    if (close == std::string::npos) {
      continue;
    }

    char state = 0;
    int parent = 0;

    if (sscanf(stat.c_str() + close + 2, "%c %d", &state, &parent) == 2 &&
        parent == pid && state != 'Z') {
      out.push_back(std::stoi(name));
    }
  }

  return out;
}

//! True while process pid exists and is not a zombie
bool Running(pid_t pid)
{
  const std::string stat =
    NodeLauncher::Read("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(") ");
  return close != std::string::npos && stat.size() > close + 2 &&
         stat[close + 2] != 'Z';
}

} // namespace

// A node killed from outside during its graceful stop takes the stop's
// watchdog with it: the watchdog would otherwise sleep on for the whole
// time-out and then kill whatever process holds the node's old pid.
TEST(NodeStopThreads, WatchdogEndsWithANodeKilledDuringItsStop)
{
  NodeLauncher node;
  node.SetEnv("KIV_GRACEFUL_SHUTDOWN_TIMEOUT", "300");
  const std::string err = node.Start(KIV_NODE_PLUGIN);

  if (!err.empty()) {
    KIV_SERVER_DID_NOT_START(err << node.Output());
  }

  const pid_t pid = node.Pid();
  // the stop signals are handled once the node is configured
  ASSERT_TRUE(WaitForListener(pid)) << node.Output();
  ASSERT_EQ(kill(pid, SIGUSR1), 0);
  // the watchdog is forked before the stop logs its long wait
  ASSERT_TRUE(node.WaitForText("wait 90 seconds for configuration "
                               "propagation", std::chrono::seconds(120)))
      << node.Output();
  // the watchdog is the child forked by the thread of the stop, whose name
  // it carries (the node's other child is its shell runner)
  std::vector<pid_t> watchdogs;

  for (pid_t child : RunningChildren(pid)) {
    if (NodeLauncher::Read("/proc/" + std::to_string(child) + "/comm") ==
        "graceful stop\n") {
      watchdogs.push_back(child);
    }
  }

  ASSERT_EQ(watchdogs.size(), 1u) << node.Output();
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_NE(node.WaitExit(std::chrono::seconds(60)), -1) << node.Output();
  // bounded wait for the event: without the tie to its node the watchdog
  // runs for the 300 s of the time-out
  bool gone = false;

  for (int i = 0; i < 600 && !gone; ++i) {
    gone = !Running(watchdogs[0]);

    if (!gone) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  EXPECT_TRUE(gone) << "the watchdog outlived its node\n" << node.Output();

  if (!gone) {
    kill(watchdogs[0], SIGKILL);
  }
}
