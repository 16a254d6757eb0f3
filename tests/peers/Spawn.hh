// Starting and stopping the programs a test runs (servers, tools, helpers).
//
// Test processes that link the node library, the key-value client or the
// XRootD client run threads from their start. A fork() of such a process
// runs the fork handlers of every library it links in the child: XRootD's
// client library allocates memory there, which under AddressSanitizer
// blocks for ever when another thread held the allocator's lock at the
// fork; and a child stuck before its exec keeps this process's signal
// handlers (the node object's SIGTERM handler among them), so it would not
// even end on SIGTERM. posix_spawn runs no fork handlers; the program
// starts with the default action for every signal and no signal blocked.
//
// CStringArray builds the NULL-terminated argv/envp arrays exec-style
// calls take.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace testpeers {

//! Strings with a NULL-terminated array of pointers to them (argv, envp)
class CStringArray {
public:
  CStringArray() = default;
  explicit CStringArray(std::vector<std::string> items) : mItems(std::move(items)) {}
  CStringArray(const CStringArray&) = delete;
  CStringArray& operator=(const CStringArray&) = delete;

  //! The calling process's environment
  static std::vector<std::string> Environment()
  {
    std::vector<std::string> env;

    for (char** e = ::environ; e && *e; ++e) {
      env.emplace_back(*e);
    }

    return env;
  }

  //! The array; valid until the object changes or ends
  char** data()
  {
    mPtrs.clear();

    for (auto& s : mItems) {
      mPtrs.push_back(s.data());
    }

    mPtrs.push_back(nullptr);
    return mPtrs.data();
  }

  const std::vector<std::string>& items() const { return mItems; }

private:
  std::vector<std::string> mItems;
  std::vector<char*> mPtrs;
};

//! What to start and how
struct SpawnSpec {
  //! args[0] is the program: searched on PATH unless it contains a '/'
  std::vector<std::string> args{};
  //! the program to run when it is not args[0] (args[0] is then only the
  //! name it is called by)
  std::string program{};
  //! the program's environment ("NAME=value"); unset: this process's
  std::optional<std::vector<std::string>> env{};
  //! working directory of the program; "": this process's
  std::string dir{};
  //! descriptors that become the program's standard input/output/error
  int stdinFd = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
  //! files (opened O_TRUNC, mode fileMode) that become its standard output
  //! and error; the same name for both gives one file for both
  std::string stdoutFile{};
  std::string stderrFile{};
  mode_t fileMode = 0644;
  //! more descriptors the program gets: (this process's fd, the program's)
  std::vector<std::pair<int, int>> moreFds{};
};

//! Start the program; its pid, or -1 with the reason in *error
inline pid_t Spawn(const SpawnSpec& spec, std::string* error = nullptr)
{
  if (spec.args.empty()) {
    if (error) {
      *error = "no program given";
    }

    return -1;
  }

  CStringArray argv(spec.args);
  CStringArray envp(spec.env ? *spec.env : CStringArray::Environment());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int flags = O_WRONLY | O_CREAT | O_TRUNC;

  if (spec.stdinFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, spec.stdinFd, STDIN_FILENO);
  }

  if (spec.stdoutFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, spec.stdoutFd, STDOUT_FILENO);
  }

  if (spec.stderrFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, spec.stderrFd, STDERR_FILENO);
  }

  if (!spec.stdoutFile.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO,
                                     spec.stdoutFile.c_str(), flags, spec.fileMode);
  }

  if (!spec.stderrFile.empty()) {
    if (spec.stderrFile == spec.stdoutFile) {
      posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO,
                                       spec.stderrFile.c_str(), flags, spec.fileMode);
    }
  }

  for (const auto& [from, to] : spec.moreFds) {
    posix_spawn_file_actions_adddup2(&actions, from, to);
  }

  if (!spec.dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, spec.dir.c_str());
  }

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const std::string& program = spec.program.empty() ? spec.args[0] : spec.program;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(),
                              envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);

  if (rc != 0) {
    if (error) {
      *error = "cannot start " + program + ": " + strerror(rc);
    }

    return -1;
  }

  return pid;
}

//! Wait up to limit for the child to end; true with its raw wait status in
//! *status when it ended (or cannot be waited for: status -1)
inline bool WaitChild(pid_t pid, std::chrono::milliseconds limit, int* status = nullptr)
{
  const auto end = std::chrono::steady_clock::now() + limit;
  int st = 0;

  while (true) {
    const pid_t r = waitpid(pid, &st, WNOHANG);

    if (r == pid || (r < 0 && errno != EINTR)) {
      if (status) {
        *status = r == pid ? st : -1;
      }

      return true;
    }

    if (std::chrono::steady_clock::now() >= end) {
      return false;
    }

    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

//! Send sig (SIGTERM by default) and wait for the child's end; a child
//! still there after the grace time gets SIGKILL, so that stopping a
//! program never hangs a test. The raw wait status (-1 when nothing ran);
//! pid becomes -1.
inline int StopChild(pid_t& pid, std::chrono::milliseconds grace = std::chrono::seconds(30),
                     int sig = SIGTERM)
{
  if (pid <= 0) {
    return -1;
  }

  int status = -1;
  kill(pid, sig);

  if (!WaitChild(pid, grace, &status)) {
    kill(pid, SIGKILL);

    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }

  pid = -1;
  return status;
}

//! Read from fd until a newline (or end of input, or limit); what came
inline std::string ReadLine(int fd, std::chrono::milliseconds limit)
{
  const auto end = std::chrono::steady_clock::now() + limit;
  std::string line;

  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        end - std::chrono::steady_clock::now()).count();

    if (left <= 0) {
      break;
    }

    pollfd p{fd, POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(left));

    if (n < 0 && errno == EINTR) {
      continue;
    }

    if (n != 1) {
      break;
    }

    char buf[64];
    const ssize_t got = read(fd, buf, sizeof(buf));

    if (got <= 0) {
      break;
    }

    line.append(buf, static_cast<size_t>(got));
  }

  return line;
}

//! Start the program with its standard output on a pipe and read its first
//! line (up to limit): a peer that binds port 0 reports "PORT <n>" there.
//! The pid (or -1) and the line.
inline std::pair<pid_t, std::string> SpawnAndReadLine(SpawnSpec spec,
    std::chrono::milliseconds limit, std::string* error = nullptr)
{
  int fds[2];

  if (pipe2(fds, O_CLOEXEC) != 0) {
    if (error) {
      *error = "pipe failed";
    }

    return {-1, ""};
  }

  spec.stdoutFd = fds[1];
  const pid_t pid = Spawn(spec, error);
  close(fds[1]);
  std::string line = pid > 0 ? ReadLine(fds[0], limit) : "";
  close(fds[0]);
  return {pid, line};
}

//! The port of a "PORT <n>" line; -1 when the line is not one
inline int PortOfLine(const std::string& line)
{
  if (line.rfind("PORT ", 0) != 0) {
    return -1;
  }

  const int port = std::atoi(line.c_str() + 5);
  return port > 0 ? port : -1;
}

//! Exit code of a raw wait status; -1 when the program did not exit
inline int ExitCode(int status)
{
  return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

//! Run the program to its end with its standard output and error on one
//! pipe; its raw wait status (-1 when it could not start) and what it wrote
inline std::pair<int, std::string> RunCollectingOutput(SpawnSpec spec)
{
  int fds[2];

  if (pipe2(fds, O_CLOEXEC) != 0) {
    return {-1, ""};
  }

  spec.stdoutFd = fds[1];
  spec.stderrFd = fds[1];
  std::string error;
  pid_t pid = Spawn(spec, &error);
  close(fds[1]);
  std::string text;
  char buf[4096];
  ssize_t n;

  while ((n = read(fds[0], buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
    }
  }

  close(fds[0]);

  if (pid < 0) {
    return {-1, error};
  }

  int status = -1;

  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }

  return {status, text};
}

}  // namespace testpeers
