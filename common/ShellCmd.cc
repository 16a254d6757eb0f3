// One shell command run through the process-wide executor child.
#include "common/ShellCmd.hh"
#include "common/ShellExecutor.hh"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <uuid/uuid.h>

namespace kiv::common {

namespace {

int open_retry(const std::string& name, int flags) {
  int fd;

  do {
    fd = ::open(name.c_str(), flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);

  return fd;
}

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

} // namespace

//------------------------------------------------------------------------------
// Constructor
//------------------------------------------------------------------------------
ShellCmd::ShellCmd(const std::string& c) : cmd(c) {
  uuid_t id;
  uuid_generate_time(id);
  uuid_unparse(id, uuid);
  stdout_name = ShellExecutor::fifo_name(uuid, ShellExecutor::stdout);
  stderr_name = ShellExecutor::fifo_name(uuid, ShellExecutor::stderr);
  stdin_name = ShellExecutor::fifo_name(uuid, ShellExecutor::stdin);
  bool started = false;

  try {
    const std::string* names[3] = {&stdout_name, &stderr_name, &stdin_name};

    for (int i = 0; i < 3; ++i) {
      if (mkfifo(names[i]->c_str(), 0600) != 0) {
        throw ShellException("Not able to create a fifo");
      }

      created[i] = true;
    }

    pid = ShellExecutor::instance().execute(cmd, uuid);

    if (pid <= 0) {
      // -1: the executor could not fork, 0: the executor is gone.
      throw ShellException("No command process");
    }

    started = true;
    monitor_thread = std::thread(&ShellCmd::monitor, this);
  } catch (const ShellException&) {
    set_start_failed();
    return;
  } catch (const std::system_error&) {
    if (started) {
      // No monitor: the command waits for its stdout fifo to be opened and
      // cannot have ended on its own; end it rather than leave it unwatched.
      if (::kill(-pid, SIGKILL) != 0) {
        ::kill(pid, SIGKILL);
      }
    }

    set_start_failed();
    return;
  }

  {
    // Let the monitor attach while the command still waits for its stdout
    // fifo: it cannot end before we open our end, so the pid that the
    // monitor attaches to is still the command's.
    std::unique_lock<std::mutex> lock(mtx);
    cv.wait(lock, [this] { return attach_tried; });
  }

  open_fifos();
}

void ShellCmd::set_start_failed() {
  std::lock_guard<std::mutex> lock(mtx);
  cmd_stat = cmd_status{};
  cmd_stat.exited = true;
  cmd_stat.exit_code = 3;
  cmd_stat.status = 3;
  ended = true;
}

//------------------------------------------------------------------------------
// Open the caller's fifo ends, in the order the command process opens its
// own: stdout, stdin, stderr. Each blocking open waits for the command; when
// the command ends before it opened its end, the monitor leaves a descriptor
// on each fifo (see mark_ended) so these opens return.
//------------------------------------------------------------------------------
void ShellCmd::open_fifos() {
  bool ok = (outfd = open_retry(stdout_name, O_RDONLY)) >= 0 &&
            (infd = open_retry(stdin_name, O_WRONLY)) >= 0 &&
            (errfd = open_retry(stderr_name, O_RDONLY)) >= 0;
  int unblock[3];

  {
    std::lock_guard<std::mutex> lock(mtx);
    opens_done = true;

    if (!ok && !ended) {
      // A fifo vanished: the command would wait for ever for its end.
      if (::kill(-pid, SIGKILL) != 0) {
        ::kill(pid, SIGKILL);
      }
    }

    for (int i = 0; i < 3; ++i) {
      unblock[i] = unblock_fd[i];
      unblock_fd[i] = -1;
    }
  }

  for (int& fd : unblock) {
    close_fd(fd);
  }
}

//------------------------------------------------------------------------------
// Monitor thread
//------------------------------------------------------------------------------
void ShellCmd::mark_ended() {
  std::lock_guard<std::mutex> lock(mtx);
  ended = true;

  if (!opens_done) {
    // O_RDWR on a fifo never blocks and stands for both a reader and a
    // writer: any blocking open of the constructor, now or later, returns.
    const std::string* names[3] = {&stdout_name, &stderr_name, &stdin_name};

    for (int i = 0; i < 3; ++i) {
      if (created[i] && unblock_fd[i] < 0) {
        unblock_fd[i] = ::open(names[i]->c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      }
    }
  }
}

void ShellCmd::monitor() {
  monitor_active = true;
  // Root ids for this thread only (raw system call, not the process-wide
  // wrapper), so that a command running under another user can be traced.
  (void)::syscall(SYS_setresuid, 0, 0, 0);
  bool attached = (ptrace(PTRACE_ATTACH, pid, nullptr, nullptr) == 0);
  int attach_errno = errno;

  {
    std::lock_guard<std::mutex> lock(mtx);
    attach_tried = true;
  }

  cv.notify_all();

  if (!attached) {
    errno = attach_errno;
    perror("error: failed to attach to forked process");

    // Residual race of this path: without tracing, nothing holds the
    // command's pid once it ends. The executor lets the system reap it at
    // once, so between its end and the moment is_active() sees ESRCH the pid
    // may be given to another process; is_active() may then answer true for
    // that process and a kill(), a wait(timeout) or the destructor in that
    // window would signal it (or the process group it leads). The constructor attaches while the command is blocked opening its
    // stdout fifo, so this path is only taken when tracing is not permitted
    // or the command was ended from outside right after it was forked.
    while (is_active()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }

    cmd_stat = cmd_status{};
    cmd_stat.exit_code = 1;
    mark_ended();
    monitor_active = false;
    return;
  }

  int status = 0;

  while (true) {
    // Look at the next state change without reaping it: an end is recorded
    // (mark_ended) while the process is still an unreaped zombie, so its pid
    // cannot be reused before no signal can be sent to it any more.
    siginfo_t si{};

    if (waitid(P_PID, (id_t)pid, &si, WEXITED | WSTOPPED | WNOWAIT | __WALL) != 0) {
      if (errno == EINTR) {
        continue;
      }

      perror("error: failed to waitpid for attached process");

      if (!is_active()) {
        break;
      }

      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      continue;
    }

    if (si.si_code == CLD_EXITED || si.si_code == CLD_KILLED || si.si_code == CLD_DUMPED) {
      mark_ended();

      while (waitpid(pid, &status, __WALL) < 0 && errno == EINTR) {
      }

      break;
    }

    // A stop (the attach itself, a signal, the exec trap): consume it without
    // touching a possible exit, and continue the command without the signal.
    siginfo_t stop{};

    while (waitid(P_PID, (id_t)pid, &stop, WSTOPPED | WNOHANG | __WALL) != 0 && errno == EINTR) {
    }

    ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  }

  cmd_stat = cmd_status{};
  cmd_stat.status = status;
  cmd_stat.exit_code = (status >> 8) & 0xff;
  cmd_stat.signo = status & 0x7f;
  cmd_stat.exited = ((status & 0x7f) == 0);
  cmd_stat.signaled = ((status & 0x7f) > 0 && (status & 0x7f) < 0x7f);
  mark_ended();
  monitor_active = false;
}

//------------------------------------------------------------------------------
// State and signals
//------------------------------------------------------------------------------
bool ShellCmd::is_active() const {
  std::lock_guard<std::mutex> lock(mtx);

  if (ended || pid <= 0) {
    return false;
  }

  if (::kill(pid, 0) == 0) {
    return true;
  }

  return errno != ESRCH;
}

int ShellCmd::kill(int sig) const {
  std::lock_guard<std::mutex> lock(mtx);

  if (ended || pid <= 0) {
    errno = ESRCH;
    return -1;
  }

  return ::kill(pid, sig);
}

bool ShellCmd::kill_all() const {
  std::lock_guard<std::mutex> lock(mtx);

  if (ended || pid <= 0) {
    return false;
  }

  // While the command has not been seen to end its pid is held (traced and
  // unreaped), and so is the process group it leads.
  return ::kill(-pid, SIGKILL) == 0 || ::kill(pid, SIGKILL) == 0;
}

//------------------------------------------------------------------------------
// Waiting
//------------------------------------------------------------------------------
cmd_status ShellCmd::wait(uint64_t timeout) {
  const uint64_t checks = (timeout > UINT64_MAX - 9) ? UINT64_MAX : timeout + 9;
  uint64_t delay_ms = 1;

  for (uint64_t i = 0; i < checks; ++i) {
    if (!is_active()) {
      break;
    }

    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    delay_ms = (delay_ms < 512) ? delay_ms * 2 : 1000;
  }

  bool killed = is_active() && kill_all();
  cmd_status st = wait();

  if (killed && st.signaled && st.signo == SIGKILL) {
    cmd_stat.timed_out = true;
    st.timed_out = true;
  }

  return st;
}

cmd_status ShellCmd::wait() {
  if (monitor_thread.joinable() && !monitor_joined) {
    monitor_joined = true;
    monitor_thread.join();
  }

  return cmd_stat;
}

//------------------------------------------------------------------------------
// Destructor
//------------------------------------------------------------------------------
ShellCmd::~ShellCmd() {
  close_fd(outfd);
  close_fd(errfd);
  close_fd(infd);
  const std::string* names[3] = {&stdout_name, &stderr_name, &stdin_name};

  for (int i = 0; i < 3; ++i) {
    if (created[i]) {
      ::unlink(names[i]->c_str());
    }
  }

  if (is_active()) {
    kill_all();
  }

  if (monitor_thread.joinable() && !monitor_joined) {
    monitor_joined = true;
    monitor_thread.join();
  }

  for (int& fd : unblock_fd) {
    close_fd(fd);
  }
}

} // namespace kiv::common
