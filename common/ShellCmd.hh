// One shell command run through the process-wide executor child.
//
// The command's standard streams are three named fifos in /tmp whose other
// ends this object holds (outfd, errfd, infd). A monitor thread traces the
// command process to learn how it ended, since the command is a child of the
// executor and not of the caller.
//
//   kiv::common::ShellCmd cmd("cp -f a b");
//   kiv::common::cmd_status st = cmd.wait(1800);   // kills it after ~1800 s
//   if (st.exit_code == 0) { ... }
//
// Once the monitor has seen the command end, the command is inactive for
// every operation (is_active, kill, wait, the destructor) and none of them
// sends it a signal: its process id may already belong to another process.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>

namespace kiv::common {

// How a command ended. All false or 0 until set.
struct cmd_status {
  bool exited = false;    // ended by exit
  int exit_code = 0;      // its exit status
  bool signaled = false;  // ended by a signal
  int signo = 0;          // that signal
  int status = 0;         // raw wait status
  bool timed_out = false; // killed by wait(timeout) at its limit
};

class ShellCmd {
public:
  // Starts the command; returns once the three fifo ends are open. Never
  // raises: when the start fails, wait() reports exited with exit code 3.
  explicit ShellCmd(const std::string& cmd);
  // Closes the descriptors, removes the fifos, kills a command that still
  // runs (SIGKILL to its process group) and joins the monitor.
  ~ShellCmd();

  ShellCmd(const ShellCmd&) = delete;
  ShellCmd& operator=(const ShellCmd&) = delete;
  ShellCmd(ShellCmd&&) = delete;
  ShellCmd& operator=(ShellCmd&&) = delete;

  // Waits as long as the command runs.
  cmd_status wait();
  // Waits about `timeout` seconds (checks after sleeps of 1, 2, 4 ... 512 ms,
  // then 1 s, at most timeout + 9 times), then kills the command with SIGKILL
  // (its whole process group: the shell and the programs it started).
  cmd_status wait(uint64_t timeout);

  // Sends sig to the command process; the system call's result. Sends nothing
  // and answers -1 (errno ESRCH) when the command has no valid process id or
  // has been seen to end.
  int kill(int sig) const;
  // Whether the command process still exists.
  bool is_active() const;

  // Process id answered by the executor (0 or below: no command).
  pid_t get_pid() const { return pid; }

  // Caller's fifo ends (-1 when not opened). The caller reads and writes them
  // as it sees fit; a caller that closes one sets it to -1.
  int outfd = -1; // read end of the command's standard output
  int errfd = -1; // read end of the command's standard error
  int infd = -1;  // write end of the command's standard input

  const std::string cmd;
  char uuid[37] = {};
  std::string stdout_name;
  std::string stderr_name;
  std::string stdin_name;

private:
  void monitor();
  // Records that the command has ended (no signal is sent to it from now
  // on) and releases a constructor still waiting to open the fifos.
  void mark_ended();
  void set_start_failed();
  // SIGKILL to the command's process group (the shell and what it started),
  // or to the command process alone when it has no group yet; nothing once
  // the command has been seen to end. Answers whether a signal was sent.
  bool kill_all() const;
  void open_fifos();

  pid_t pid = 0;
  std::thread monitor_thread;
  std::atomic<bool> monitor_active{false};
  bool monitor_joined = false;
  cmd_status cmd_stat;

  mutable std::mutex mtx;     // guards the fields below and every signal sent
  std::condition_variable cv; // attach attempted
  bool ended = false;         // command seen to end (or never started)
  bool attach_tried = false;
  bool opens_done = false;    // the constructor has finished its opens
  int unblock_fd[3] = {-1, -1, -1};
  bool created[3] = {false, false, false}; // fifos this object created
};

} // namespace kiv::common
