// Process-wide executor child of the shell command runner.
#include "common/ShellExecutor.hh"
#include "common/Logging.hh"
#include "common/SpawnEnvironment.hh"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kiv::common {

namespace {

constexpr size_t kMsgSize = sizeof(ShellExecutor::msg_t);
constexpr size_t kChunk = 1023;

// Exit status of an executor child whose parent is gone.
constexpr int kParentDiedStatus = 1;
// Exit status of a command process that could not start its shell.
constexpr int kStartFailedStatus = 127;

// Parent pid recorded in the executor child just after the fork (0 in the
// caller's process).
pid_t gRecordedParent = 0;

// Writes a text and a newline to standard error; async-signal-safe.
void write_err(const char* text) noexcept {
  size_t len = strlen(text);
  ssize_t r = ::write(STDERR_FILENO, text, len);
  r = ::write(STDERR_FILENO, "\n", 1);
  (void)r;
}

// Command process: reports a start failure and ends the process. Runs in a
// forked copy of the program, so it must never unwind into inherited code.
[[noreturn]] void fail_command(const char* text) noexcept {
  write_err(text);
  _exit(kStartFailedStatus);
}

// Closes every descriptor above standard error except the two given.
void close_other_fds(int keep1, int keep2) noexcept {
  const unsigned lo = (unsigned)(keep1 < keep2 ? keep1 : keep2);
  const unsigned hi = (unsigned)(keep1 < keep2 ? keep2 : keep1);

  auto range = [](unsigned from, unsigned to) {
    if (from > to) {
      return;
    }

    if (::syscall(SYS_close_range, from, to, 0u) != 0) {
      unsigned last = to > 65535u ? 65535u : to;

      for (unsigned fd = from; fd <= last; ++fd) {
        ::close((int)fd);
      }
    }
  };

  unsigned next = 3;

  for (unsigned keep : {lo, hi}) {
    if (keep >= next) {
      if (keep > next) {
        range(next, keep - 1);
      }

      next = keep + 1;
    }
  }

  range(next, ~0u);
}

// Command process: opens a fifo and makes it the given standard stream.
void redirect(const std::string& name, int flags, int target, const char* open_err,
              const char* dup_err) noexcept {
  int fd = ::open(name.c_str(), flags);

  if (fd < 0) {
    fail_command(open_err);
  }

  if (fd != target) {
    if (dup2(fd, target) < 0) {
      fail_command(dup_err);
    }

    ::close(fd);
  }
}

// Writes one whole buffer to a pipe. SIGPIPE is blocked for this thread while
// writing, and a SIGPIPE raised by this write is consumed, so a vanished
// executor child gives an error instead of killing the caller's process.
bool write_all_nosigpipe(int fd, const char* data, size_t len) {
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE);
  bool ok = true;
  bool got_epipe = false;

  while (len > 0) {
    ssize_t w = ::write(fd, data, len);
    if (w < 0) {
      if (errno == EINTR) {
        continue;
      }
      got_epipe = (errno == EPIPE);
      ok = false;
      break;
    }
    data += w;
    len -= (size_t)w;
  }

  if (got_epipe && !was_pending) {
    struct timespec zero = {0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return ok;
}

} // namespace

//------------------------------------------------------------------------------
// Request message
//------------------------------------------------------------------------------
ShellExecutor::msg_t::msg_t() {
  memset(buff, 0, sizeof(buff));
  complete = 0;
  memset(uuid, 0, sizeof(uuid));
}

ShellExecutor::msg_t::msg_t(const char* id) : msg_t() {
  if (id) {
    strncpy(uuid, id, sizeof(uuid) - 1);
  }
  uuid[sizeof(uuid) - 1] = 0;
}

std::vector<ShellExecutor::msg_t>
ShellExecutor::make_messages(const std::string& cmd, const char* uuid) {
  std::vector<msg_t> out;
  msg_t msg(uuid);
  size_t offset = 0;
  const size_t len = cmd.size();

  do {
    memset(msg.buff, 0, sizeof(msg.buff));
    size_t n = (len - offset < sizeof(msg.buff)) ? len - offset : kChunk;
    // strncpy stops at a NUL inside the command text and zero-fills the rest
    strncpy(msg.buff, cmd.data() + offset, n);
    msg.buff[n] = 0;
    offset += n;
    msg.complete = (offset >= len) ? 1 : 0;
    out.push_back(msg);
  } while (!msg.complete);

  return out;
}

std::string ShellExecutor::fifo_name(const char* uuid, const char* suffix) {
  std::string name = fifo_prefix;
  name += (uuid ? uuid : "");
  name += "-";
  name += (suffix ? suffix : "");
  return name;
}

//------------------------------------------------------------------------------
// Process-wide instance
//------------------------------------------------------------------------------
ShellExecutor& ShellExecutor::instance() {
  static std::mutex create_mtx;
  static std::unique_ptr<ShellExecutor> executor;
  std::lock_guard<std::mutex> lock(create_mtx);

  if (!executor) {
    executor = std::make_unique<ShellExecutor>(); // a throw leaves it empty
  }

  return *executor;
}

//------------------------------------------------------------------------------
// Constructor and destructor
//------------------------------------------------------------------------------
ShellExecutor::ShellExecutor() {
  owner = getpid();
  start();
}

ShellExecutor::~ShellExecutor() {
  if (owner != getpid()) {
    // A forked copy of the caller: the executor is not its child.
    return;
  }

  stop();
}

//------------------------------------------------------------------------------
// Caller side: pipes and fork of one executor child
//------------------------------------------------------------------------------
void ShellExecutor::start() const {
  // Close-on-exec: commands started by the executor, and programs the caller
  // executes later, must not hold the pipes open.
  if (pipe2(outfd, O_CLOEXEC) != 0) {
    throw ShellException("Not able to create a pipe!");
  }

  if (pipe2(infd, O_CLOEXEC) != 0) {
    ::close(outfd[0]);
    ::close(outfd[1]);
    outfd[0] = outfd[1] = -1;
    throw ShellException("Not able to create a pipe!");
  }

  pid_t pid = fork();

  if (pid < 0) {
    for (int* fd : {&outfd[0], &outfd[1], &infd[0], &infd[1]}) {
      ::close(*fd);
      *fd = -1;
    }
    throw ShellException("Not able to fork!");
  }

  if (pid == 0) {
    gRecordedParent = owner;
    run_child();
  }

  child = pid;
  reaped = false;
  broken = false;
  ::close(outfd[0]);
  outfd[0] = -1;
  ::close(infd[1]);
  infd[1] = -1;
}

//------------------------------------------------------------------------------
// Caller side: end the executor child
//------------------------------------------------------------------------------
void ShellExecutor::stop() const {
  if (outfd[1] >= 0) {
    ::close(outfd[1]); // end of input: the executor child exits
    outfd[1] = -1;
  }

  if (child > 0 && !reaped) {
    // Wait for our own executor child only, never for any other child. A
    // process forked by the caller may still hold the request pipe open, in
    // which case the executor never sees end of input: give it a short while,
    // then end it (it is our unreaped child, so its pid cannot be reused).
    int status = 0;
    bool done = false;

    for (int i = 0; i < 200; ++i) {
      pid_t r = waitpid(child, &status, WNOHANG);

      if (r == child || (r < 0 && errno != EINTR)) {
        done = true;
        break;
      }

      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    if (!done) {
      ::kill(child, SIGKILL);

      while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }

  if (infd[0] >= 0) {
    ::close(infd[0]);
    infd[0] = -1;
  }

  child = -1;
  reaped = false;
  broken = false;
}

//------------------------------------------------------------------------------
// Caller side: has the executor child ended?
//------------------------------------------------------------------------------
bool ShellExecutor::gone() const {
  if (broken || reaped || infd[0] < 0 || outfd[1] < 0 || child <= 0) {
    return true;
  }

  // Only the executor child writes to the reply pipe: once it has ended no
  // writer is left and the read end reports a hang-up. This holds even when
  // the program lets the system reap its children.
  struct pollfd p = {infd[0], POLLIN, 0};
  int r;

  do {
    r = ::poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);

  if (r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
    return true;
  }

  int status = 0;

  if (waitpid(child, &status, WNOHANG) == child) {
    reaped = true;
    return true;
  }

  return false;
}

//------------------------------------------------------------------------------
// Caller side: send one command, read its pid
//------------------------------------------------------------------------------
pid_t ShellExecutor::execute(const std::string& cmd, const char* uuid) const {
  std::lock_guard<std::mutex> lock(execute_mtx);

  // One stray kill of the executor child must not cost a long-running
  // program every later command: replace an executor child that ended. (A
  // forked copy of the caller never replaces its parent's executor.)
  if (owner == getpid() && gone()) {
    const pid_t old = child;
    stop();

    try {
      start();
    } catch (const ShellException& e) {
      kiv_static_err("msg=\"shell executor child ended, cannot start a new one\" "
                     "old_pid=%d error=\"%s\"", (int)old, e.what());
      throw;
    }

    kiv_static_warning("msg=\"shell executor child ended, started a new one\" "
                       "old_pid=%d new_pid=%d", (int)old, (int)child);
  }

  for (const msg_t& msg : make_messages(cmd, uuid)) {
    if (!write_all_nosigpipe(outfd[1], reinterpret_cast<const char*>(&msg), kMsgSize)) {
      broken = true;
      throw ShellException("Not able to send message to child process");
    }
  }

  int32_t pid = 0;
  char* p = reinterpret_cast<char*>(&pid);
  size_t got = 0;

  while (got < sizeof(pid)) {
    ssize_t r = ::read(infd[0], p + got, sizeof(pid) - got);

    if (r < 0 && errno == EINTR) {
      continue;
    }

    if (r <= 0) {
      broken = true; // replaced at the next command
      return 0;      // no answer: the executor is gone
    }

    got += (size_t)r;
  }

  return pid;
}

//------------------------------------------------------------------------------
// Parent-alive check
//------------------------------------------------------------------------------
bool ShellExecutor::parent_alive() noexcept {
  pid_t ppid = getppid();

  // Once the parent is gone the executor is re-parented: the parent pid
  // changes, and the new parent (init or a sub-reaper) answers signal 0.
  if (gRecordedParent > 0 && ppid != gRecordedParent) {
    return false;
  }

  return ::kill(ppid, 0) == 0;
}

void ShellExecutor::alarm(int) {
  if (!parent_alive()) {
    throw ShellException("Parent died - aborting");
  }
}

//------------------------------------------------------------------------------
// Executor child main loop
//
// The executor child is a fork of a possibly multi-threaded program: it runs
// only this loop and never raises or returns into the program's code.
//------------------------------------------------------------------------------
void ShellExecutor::run_child() const {
  ::close(outfd[1]);
  ::close(infd[0]);
  // Descriptors of the program (sockets, files) are not the executor's.
  close_other_fds(outfd[0], infd[1]);

  // Signal handlers of the program must not run in the executor.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa;

    if (sig == SIGKILL || sig == SIGSTOP || sigaction(sig, nullptr, &sa) != 0) {
      continue;
    }

    if (!(sa.sa_flags & SA_SIGINFO) && (sa.sa_handler == SIG_DFL || sa.sa_handler == SIG_IGN)) {
      continue;
    }

    signal(sig, SIG_DFL);
  }

  // Commands are reaped by the system and never become zombies of ours.
  struct sigaction chld {};
  chld.sa_handler = SIG_DFL;
  chld.sa_flags = SA_NOCLDWAIT;
  sigemptyset(&chld.sa_mask);
  sigaction(SIGCHLD, &chld, nullptr);

  auto parent_gone = []() {
    write_err("Parent died - aborting");
    _exit(kParentDiedStatus);
  };

  if (!parent_alive()) {
    parent_gone();
  }

  msg_t msg;
  char* buf = reinterpret_cast<char*>(&msg);
  size_t have = 0;
  std::string pending;

  while (true) {
    ssize_t r = ::read(outfd[0], buf + have, kMsgSize - have);

    if (r < 0) {
      if (errno == EINTR) {
        continue;
      }

      break; // a failed read ends the loop like end of input
    }

    if (r == 0) {
      break;
    }

    have += (size_t)r;

    if (!parent_alive()) {
      parent_gone();
    }

    if (have == kMsgSize) {
      pending.append(msg.buff, strnlen(msg.buff, sizeof(msg.buff)));

      if (msg.complete == 1) {
        msg.uuid[sizeof(msg.uuid) - 1] = 0;
        int32_t pid = system(pending.c_str(), msg.uuid);
        const char* p = reinterpret_cast<const char*>(&pid);
        size_t done = 0;

        while (done < sizeof(pid)) {
          ssize_t w = ::write(infd[1], p + done, sizeof(pid) - done);

          if (w < 0 && errno == EINTR) {
            continue;
          }

          if (w <= 0) {
            break; // the caller is gone; the next read sees end of input
          }

          done += (size_t)w;
        }

        pending.clear();
      }

      have = 0;
    }

    if (!parent_alive()) {
      parent_gone();
    }
  }

  ::close(outfd[0]);
  ::close(infd[1]);
  _exit(0);
}

//------------------------------------------------------------------------------
// Executor child: fork and start one command
//------------------------------------------------------------------------------
pid_t ShellExecutor::system(const char* cmd, const char* uuid) const {
  const pid_t executor = getpid();
  pid_t pid = fork();

  if (pid != 0) {
    return pid < 0 ? -1 : pid;
  }

  // Command process.
  ::close(outfd[0]);
  ::close(infd[1]);

  // The command line leads its own process group, so that a command killed at
  // its time limit takes the programs its shell started along with it.
  setpgid(0, 0);

  // The command starts with an empty signal mask and the default SIGPIPE
  // action, whatever the program had set up.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);

  if (uuid && *uuid) {
    // The opens below wait for the caller's ends. A caller that ended first
    // (its program stopped between the request and its opens) never opens
    // them, and its executor then ends at the end of its input: while it
    // waits, the command ends with the executor instead of waiting for ever.
    prctl(PR_SET_PDEATHSIG, SIGKILL);

    if (getppid() != executor) {
      _exit(kParentDiedStatus);
    }

    // Same order as the caller opens its ends: stdout, stdin, stderr.
    std::string out_name = fifo_name(uuid, stdout);
    std::string in_name = fifo_name(uuid, stdin);
    std::string err_name = fifo_name(uuid, stderr);

    redirect(out_name, O_WRONLY, STDOUT_FILENO, "Unable to open stdout file",
             "Not able to redirect the 'sdtout' to FIFO!");
    redirect(in_name, O_RDONLY, STDIN_FILENO, "Unable to open stdin file",
             "Not able to redirect the 'sdtin' to FIFO!");
    redirect(err_name, O_WRONLY, STDERR_FILENO, "Unalbe to open stderr file",
             "Not able to redirect the 'sdterr' to FIFO!");
    // connected: the command runs on whatever happens to the executor
    prctl(PR_SET_PDEATHSIG, 0);
  }

  // The process's frozen environment when it made one: an executor started
  // again from a service thread may have copied the live one while another
  // thread changed it
  if (char* const* env = SpawnEnvironment::FrozenArray()) {
    execle("/bin/sh", "sh", "-c", cmd, (char*)nullptr, env);
  } else {
    execl("/bin/sh", "sh", "-c", cmd, (char*)nullptr);
  }
  _exit(kStartFailedStatus);
}

} // namespace kiv::common
