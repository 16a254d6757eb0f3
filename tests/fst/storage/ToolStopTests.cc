// fst-metadata-tool carries the storage-node core: its static node object
// installs the node's stop handlers, so SIGTERM ends the tool through the
// node's stop sequence (watchdog, SIGKILL to itself).
#include "tests/fst/storage/FsTestDir.hh"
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
#include <thread>

namespace fs = std::filesystem;

namespace {

//! True when process pid holds a descriptor on path
bool HoldsFile(pid_t pid, const std::string& path)
{
  std::error_code ec;

  for (const auto& e : fs::directory_iterator(
         "/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code ec2;

    if (fs::read_symlink(e.path(), ec2).string() == path) {
      return true;
    }
  }

  return false;
}

} // namespace

TEST(FstMetadataToolStop, SigtermRunsTheNodeStopSequence)
{
  const std::string dir = kiv::test::FreshTestDir("toolstop");
  ASSERT_FALSE(dir.empty());
  const std::string fspath = dir + "/fs";
  const std::string metadir = dir + "/md";
  const std::string log = dir + "/tool.log";
  fs::create_directories(fspath);
  fs::create_directories(metadir);
  // The tool reads the file-system id from ".kivfsid": a named pipe without
  // a writer holds it there until the signal comes
  ASSERT_EQ(mkfifo((fspath + "/.kivfsid").c_str(), 0600), 0);
  // spawned, never forked: see tests/peers/Spawn.hh
  pid_t pid = testpeers::Spawn({.args = {KIV_FST_METADATA_TOOL, "convert",
                                         "--fst-path", fspath, "--fst-metadir",
                                         metadir, "--log-file", log}});
  ASSERT_GE(pid, 0);

  // The log file is opened by main, after the static node object exists
  bool running = false;

  for (int i = 0; i < 3000 && !running; ++i) {
    running = HoldsFile(pid, log);

    if (!running) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  ASSERT_TRUE(running);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // the stop sequence ends the process with SIGKILL (status 137 in a shell)
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  std::ifstream in(log);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string out = ss.str();

  // With no file system the watchdog fires at once and races the tool's own
  // stop: whichever ends first writes its closing line
  if (out.find("status=forced-complete") != std::string::npos) {
    EXPECT_NE(out.find("@@@@@@ 00:00:00 op=shutdown msg=\"shutdown timedout "
                       "after 0 seconds, signal=15\n"), std::string::npos)
        << out;
  } else {
    EXPECT_NE(out.find("op=shutdown status=completed"), std::string::npos)
        << out;
  }

  std::error_code ec;
  fs::remove_all(dir, ec);
}
