// The node's stop signal arriving on a thread that is busy holding the
// logging facility's lock or allocating memory: the stop sequence must still
// run to its end ("status=completed", process killed by SIGKILL) instead of
// deadlocking on a lock the interrupted thread holds. The helper's storage
// service holds one file system, so the watchdog would only fire after 5 s:
// a "forced-complete" line means the stop itself got stuck.
#include <gtest/gtest.h>
#include "tests/peers/Spawn.hh"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string ReadFile(const std::string& path)
{
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

} // namespace

TEST(NodeStopUnderLoad, SignalOnABusyThreadStillStopsTheNode)
{
  for (const char* mode : {"log", "alloc", "exit"}) {
    char tmpl[] = "/var/tmp/kiv_stop.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string out_path = dir + "/stderr";
    // spawned, never forked: see tests/peers/Spawn.hh
    const pid_t pid = testpeers::Spawn({.args = {KIV_STOP_HELPER, mode, dir},
                                        .stderrFile = out_path, .fileMode = 0600});
    ASSERT_GE(pid, 0);

    // A stop that deadlocks never ends the helper: bounded wait, then the
    // helper is killed and the case fails
    int status = 0;
    pid_t done = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(
                       120);

    while ((done = waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    if (done == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << mode << ": the stop never ended the process\n"
                    << ReadFile(out_path);
    } else {
      const std::string out = ReadFile(out_path);
      ASSERT_TRUE(WIFSIGNALED(status)) << mode << " status " << status
                                       << "\n" << out;
      EXPECT_EQ(WTERMSIG(status), SIGKILL) << mode << "\n" << out;
      EXPECT_NE(out.find("msg=\"deleting file system\" fsid=1"),
                std::string::npos) << mode << "\n" << out;
      EXPECT_NE(out.find("op=shutdown status=completed"), std::string::npos)
          << mode << "\n" << out;
      EXPECT_EQ(out.find("forced-complete"), std::string::npos)
          << mode << "\n" << out;
    }

    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}
