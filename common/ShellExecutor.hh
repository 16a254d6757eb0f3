// Process-wide executor child of the shell command runner.
//
// The first shell command of a process forks one executor child: a copy of
// the process that only reads command requests from a pipe, forks and starts
// each command through "/bin/sh -c" (standard streams on three named fifos)
// and answers with the command's process id on a second pipe. Commands are
// children of the executor, never of the caller, so the caller's threads
// never fork big multi-threaded copies of themselves for each command.
#pragma once

#include "common/ShellException.hh"

#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kiv::common {

class ShellExecutor {
public:
  // Request message: exactly 1062 raw bytes on the request pipe.
  struct msg_t {
    char buff[1024];   // one chunk of the command text, NUL-terminated
    char complete;     // 1 in the last chunk of a command
    char uuid[37];     // fifo identifier (36 characters + NUL), zero if none

    msg_t();
    explicit msg_t(const char* id);
  };

  // Fifo name suffixes.
  static constexpr const char* stdout = "stdout";
  static constexpr const char* stderr = "stderr";
  static constexpr const char* stdin = "stdin";

  // Prefix of every command fifo name.
  static constexpr const char* fifo_prefix = "/tmp/cmd-fifo-";

  // Process-wide executor, forked on the first call. Safe against concurrent
  // first calls; a creation that raised is tried again on the next call.
  // Raises ShellException when the executor cannot be created.
  static ShellExecutor& instance();

  ShellExecutor();
  virtual ~ShellExecutor();
  ShellExecutor(const ShellExecutor&) = delete;
  ShellExecutor& operator=(const ShellExecutor&) = delete;

  // Sends one command (in as many messages as it needs) and returns the
  // process id answered by the executor child: -1 when its fork failed, 0 when
  // no answer came (the executor is gone). Only a value above 0 names a
  // command. Raises ShellException when the request cannot be written.
  // An executor child that ended since the last exchange (killed from
  // outside, for instance) is replaced by a new one first, with a log line;
  // a command whose exchange it broke off still gets no process.
  pid_t execute(const std::string& cmd, const char* uuid) const;

  // "/tmp/cmd-fifo-<uuid>-<suffix>".
  static std::string fifo_name(const char* uuid, const char* suffix);

  // Splits a command into its request messages (what execute writes).
  static std::vector<msg_t> make_messages(const std::string& cmd, const char* uuid);

  // Parent-alive check of the executor child: raises
  // ShellException("Parent died - aborting") when the parent is gone. The
  // argument is ignored.
  static void alarm(int);

  // Process id of the executor child (in the caller's process).
  pid_t executor_pid() const {
    std::lock_guard<std::mutex> lock(execute_mtx);
    return child;
  }

private:
  // Executor child main loop; never returns.
  [[noreturn]] void run_child() const;
  // Executor child: forks and starts one command, returns its pid or -1.
  pid_t system(const char* cmd, const char* uuid) const;
  // Non-raising parent-alive check used inside the forked executor child.
  static bool parent_alive() noexcept;

  // Caller's side, with execute_mtx held (or from the constructor and
  // destructor). start: creates both pipes and forks the executor child.
  // stop: closes the request pipe and reaps the executor child. gone: the
  // executor child has ended (no writer is left on the reply pipe, or it
  // was reaped).
  void start() const;
  void stop() const;
  bool gone() const;

  // Replaced together when an executor child that ended is replaced; guarded
  // by execute_mtx.
  mutable int outfd[2] = {-1, -1}; // request pipe: read end 0, write end 1
  mutable int infd[2] = {-1, -1};  // reply pipe: read end 0, write end 1
  mutable pid_t child = -1;        // executor child (caller's side)
  mutable bool reaped = false;     // child already reaped by gone()
  mutable bool broken = false;     // an exchange failed: the child is ending
  pid_t owner = -1;                // process that created the executor
  mutable std::mutex execute_mtx;
};

static_assert(sizeof(ShellExecutor::msg_t) == 1062, "request message must be 1062 bytes");

} // namespace kiv::common
