// The environment of started programs: a copy of the live one until the
// process freezes it, the frozen copy afterwards, whatever the process's
// threads change in the live environment meanwhile.
#include "common/SpawnEnvironment.hh"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

using kiv::common::SpawnEnvironment;

namespace {

bool EnvHas(const SpawnEnvironment& env, const std::string& entry)
{
  const auto& e = env.Entries();
  return std::find(e.begin(), e.end(), entry) != e.end();
}

//! What program prints when env starts it with argv
std::string RunWithEnv(const SpawnEnvironment& env, const std::string& program,
                       std::vector<std::string> args, int* rc = nullptr)
{
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::vector<char*> argv;
  for (auto& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int started = env.Spawn(&pid, program, &actions, nullptr, argv.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0) {
    out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (started == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
  }
  if (rc) {
    *rc = started;
  }
  return out;
}

std::string Echo(const SpawnEnvironment& env, const std::string& text)
{
  return RunWithEnv(env, "sh", {"sh", "-c", "echo \"" + text + "\""});
}

} // namespace

TEST(SpawnEnvironment, LiveUntilFrozenThenFrozen)
{
  setenv("KIV_SPAWN_BEFORE", "1", 1);
  EXPECT_EQ(SpawnEnvironment::FrozenArray(), nullptr);
  EXPECT_TRUE(EnvHas(*SpawnEnvironment::Current(), "KIV_SPAWN_BEFORE=1"));

  SpawnEnvironment::Freeze();
  setenv("KIV_SPAWN_AFTER", "2", 1);
  unsetenv("KIV_SPAWN_BEFORE");
  const auto env = SpawnEnvironment::Current();
  EXPECT_TRUE(EnvHas(*env, "KIV_SPAWN_BEFORE=1"));
  EXPECT_FALSE(EnvHas(*env, "KIV_SPAWN_AFTER=2"));
  EXPECT_EQ(SpawnEnvironment::FrozenArray(), env->Array());
  EXPECT_EQ(Echo(*env, "$KIV_SPAWN_BEFORE/$KIV_SPAWN_AFTER"), "1/\n");

  // frozen again: the new copy, the old one still valid for its holder
  SpawnEnvironment::Freeze();
  EXPECT_TRUE(EnvHas(*SpawnEnvironment::Current(), "KIV_SPAWN_AFTER=2"));
  EXPECT_TRUE(EnvHas(*env, "KIV_SPAWN_BEFORE=1"));
  unsetenv("KIV_SPAWN_AFTER");
}

// Programs started while another thread keeps changing the live environment
// get the frozen one, whole (the thread sanitizer build reports any read of
// the live environment here)
TEST(SpawnEnvironment, ProgramsStartedWhileTheEnvironmentChanges)
{
  setenv("KIV_SPAWN_FROZEN", "kept", 1);
  SpawnEnvironment::Freeze();
  std::atomic<bool> stop{false};
  std::thread writer([&stop] {
    for (int i = 0; !stop; ++i) {
      setenv(("KIV_SPAWN_CHANGING_" + std::to_string(i % 64)).c_str(), "x", 1);
    }
  });
  for (int i = 0; i < 20; ++i) {
    const auto env = SpawnEnvironment::Current();
    EXPECT_EQ(Echo(*env, "$KIV_SPAWN_FROZEN"), "kept\n") << i;
  }
  stop = true;
  writer.join();
}

// A program named without a "/" is looked up in the copy's PATH, not in
// the live one
TEST(SpawnEnvironment, ProgramsAreFoundInTheCopysPath)
{
  char dir[] = "/tmp/kiv-spawn-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string probe = std::string(dir) + "/kiv-spawn-probe";
  {
    const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0755);
    ASSERT_GE(fd, 0);
    const std::string script = "#!/bin/sh\necho found\n";
    ASSERT_EQ(write(fd, script.data(), script.size()),
              static_cast<ssize_t>(script.size()));
    close(fd);
  }
  const std::string live = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (std::string(dir) + ":/bin:/usr/bin").c_str(), 1);
  SpawnEnvironment::Freeze();
  setenv("PATH", "/bin:/usr/bin", 1);
  int rc = -1;
  EXPECT_EQ(RunWithEnv(*SpawnEnvironment::Current(), "kiv-spawn-probe",
                       {"kiv-spawn-probe"}, &rc),
            "found\n");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(RunWithEnv(*SpawnEnvironment::Current(), probe, {probe}), "found\n");
  RunWithEnv(*SpawnEnvironment::Current(), "kiv-spawn-no-such-program",
             {"kiv-spawn-no-such-program"}, &rc);
  EXPECT_EQ(rc, ENOENT);
  setenv("PATH", live.c_str(), 1);
  unlink(probe.c_str());
  rmdir(dir);
}
