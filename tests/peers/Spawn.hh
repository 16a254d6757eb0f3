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
//
// Every program started here runs in a process group of its own and is
// known to this test program's reaper: a small shell started with the first
// program, which holds one end of a socket whose other end only this test
// program holds. When the test program ends in any way (its last test done,
// a failed assertion that skipped a stop, SIGINT, SIGTERM, SIGKILL from a
// time-out), the socket closes and the reaper sends SIGTERM, then SIGKILL,
// to the process group of every program that still runs, so that no server
// outlives the test that started it. The reaper identifies each program by
// its pid and its start time, so a pid that was reused is never signalled.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace testpeers {

//! The whole content of a file below /proc into out; false when it cannot be
//! read. A process may end at any moment while its files are read: reading
//! the files of a process that is gone fails (ESRCH), which a std::ifstream
//! would report by throwing from its buffer. Such a process is gone, not a
//! fault, so this read goes through the plain calls.
inline bool ReadProcFile(const std::string& path, std::string& out)
{
  out.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);

  if (fd < 0) {
    return false;
  }

  char buf[4096];
  bool ok = true;

  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));

    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ok = false;
      break;
    }
  }

  ::close(fd);

  if (!ok) {
    out.clear();
  }

  return ok;
}

//! The first line of a file below /proc ("" when it cannot be read)
inline std::string ReadProcLine(const std::string& path)
{
  std::string text;
  ReadProcFile(path, text);
  return text.substr(0, text.find('\n'));
}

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

//! The reaper of this test program (see the top of this file)
class ChildReaper {
public:
  static ChildReaper& Get()
  {
    static ChildReaper reaper;
    return reaper;
  }

  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;

  //! A program was started: the reaper ends it (and its group) should this
  //! test program end first
  void Register(pid_t pid)
  {
    const std::string start = StartTime(pid);

    if (!start.empty()) {
      Send("+ " + std::to_string(pid) + " " + start + "\n");
    }
  }

  //! The program ended and was waited for: nothing left to end
  void Forget(pid_t pid) { Send("- " + std::to_string(pid) + "\n"); }

  //! Start time of a process (field 22 of its /proc stat line) or ""
  static std::string StartTime(pid_t pid)
  {
    const std::string line =
      ReadProcLine("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = line.rfind(") ");

    if (close == std::string::npos) {
      return "";
    }

    std::istringstream rest(line.substr(close + 2));
    std::string field;

    for (int i = 3; i <= 22 && (rest >> field); ++i) {
      if (i == 22) {
        return field;
      }
    }

    return "";
  }

  //! The reaper's pid (-1 when it could not start)
  pid_t Pid() const { return mPid; }

private:
  ChildReaper()
  {
    int fds[2];

    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      return;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null",
                                     O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // its own group: a Ctrl-C meant for the test program does not reach it
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF |
                                      POSIX_SPAWN_SETPGROUP);
    std::string script = Script();
    std::string sh = "/bin/sh", dash_c = "-c", name = "test-reaper";
    char* argv[] = {sh.data(), dash_c.data(), script.data(), name.data(),
                    nullptr};
    char* envp[] = {nullptr};

    if (posix_spawn(&mPid, "/bin/sh", &actions, &attr, argv, envp) != 0) {
      mPid = -1;
    }

    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);

    if (mPid > 0) {
      mFd = fds[0];
    } else {
      close(fds[0]);
    }
  }

  void Send(const std::string& line)
  {
    if (mFd < 0) {
      return;
    }

    // a reaper that is gone must not end the test program with SIGPIPE
    (void) send(mFd, line.data(), line.size(), MSG_NOSIGNAL);
  }

  static std::string Script()
  {
    return R"SH(
trap '' INT TERM HUP QUIT PIPE
PATH=/usr/bin:/bin
procs=""
while read -r op pid st; do
  case "$op" in
    +) procs="$procs $pid:$st" ;;
    -) kept=""
       for e in $procs; do [ "${e%%:*}" = "$pid" ] || kept="$kept $e"; done
       procs=$kept ;;
  esac
done
# field 22 of the stat line, and whether the process still runs (not a zombie)
started() { s=$(cat /proc/$1/stat 2>/dev/null) || return 1; set -- ${s##*) }; eval "echo \${20}"; }
running() { s=$(cat /proc/$1/stat 2>/dev/null) || return 1; set -- ${s##*) }; [ "$1" != Z ]; }
live=""
for e in $procs; do
  p=${e%%:*}
  [ "$(started "$p")" = "${e#*:}" ] && running "$p" && live="$live $p"
done
[ -n "$live" ] || exit 0
for p in $live; do kill -TERM -"$p" 2>/dev/null || kill -TERM "$p" 2>/dev/null; done
i=0
while [ $i -lt 100 ]; do
  left=""
  for p in $live; do running "$p" && left="$left $p"; done
  [ -n "$left" ] || exit 0
  sleep 0.1
  i=$((i + 1))
done
for p in $left; do kill -KILL -"$p" 2>/dev/null; kill -KILL "$p" 2>/dev/null; done
)SH";
  }

  pid_t mPid = -1;
  int mFd = -1;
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
  // a group of its own, which the reaper ends with everything the program
  // started itself
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK |
                                    POSIX_SPAWN_SETSIGDEF |
                                    POSIX_SPAWN_SETPGROUP);
  ChildReaper& reaper = ChildReaper::Get();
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

  reaper.Register(pid);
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

      ChildReaper::Get().Forget(pid);

      return true;
    }

    if (std::chrono::steady_clock::now() >= end) {
      return false;
    }

    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

//! The command line of a process with spaces between its arguments
inline std::string ProcessCommandLine(pid_t pid)
{
  std::string line;
  ReadProcFile("/proc/" + std::to_string(pid) + "/cmdline", line);

  for (char& c : line) {
    c = c == '\0' ? ' ' : c;
  }

  while (!line.empty() && line.back() == ' ') {
    line.pop_back();
  }

  return line;
}

//! True while the process runs (exists and is no zombie)
inline bool ProcessRunning(pid_t pid)
{
  const std::string line =
    ReadProcLine("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = line.rfind(") ");
  return close != std::string::npos && line.size() > close + 2 &&
         line[close + 2] != 'Z';
}

//! True when the process is already ending: it exits (PF_EXITING in the
//! flags of its stat line) or has SIGKILL pending
inline bool ProcessEnding(pid_t pid)
{
  const std::string dir = "/proc/" + std::to_string(pid);
  const std::string stat = ReadProcLine(dir + "/stat");
  const size_t close = stat.rfind(") ");

  if (close == std::string::npos) {
    return true; // gone
  }

  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long flags = 0;

  // fields 3 (state) to 9 (flags)
  for (int i = 3; i <= 9 && (fields >> field); ++i) {
    if (i == 3 && field == "Z") {
      return true;
    }

    if (i == 9) {
      flags = std::strtoul(field.c_str(), nullptr, 10);
    }
  }

  constexpr unsigned long kExiting = 0x4;

  if (flags & kExiting) {
    return true;
  }

  std::string status;

  if (!ReadProcFile(dir + "/status", status)) {
    return true; // gone
  }

  std::istringstream statusIn(status);
  std::string line;

  while (std::getline(statusIn, line)) {
    if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
      const unsigned long long pending =
        std::strtoull(line.c_str() + 7, nullptr, 16);

      if (pending & (1ull << (SIGKILL - 1))) {
        return true;
      }
    }
  }

  return false;
}

//! True when the command line of the process holds arg as one of its
//! arguments (false once the process is gone)
inline bool CommandLineNames(pid_t pid, const std::string& arg)
{
  std::string cmdline;

  if (!ReadProcFile("/proc/" + std::to_string(pid) + "/cmdline", cmdline)) {
    return false;
  }

  for (size_t at = 0; at < cmdline.size();) {
    const size_t end = std::min(cmdline.find('\0', at), cmdline.size());

    if (cmdline.compare(at, end - at, arg) == 0) {
      return true;
    }

    at = end + 1;
  }

  return false;
}

//! Processes other than this one whose command line holds arg as one of its
//! arguments and that are not already ending
inline std::vector<pid_t> ProcessesNaming(const std::string& arg)
{
  std::vector<pid_t> out;
  const pid_t self = getpid();
  std::error_code ec;

  for (std::filesystem::directory_iterator it("/proc", ec), end;
       !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();

    if (name.empty() ||
        name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }

    const pid_t pid = static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));

    if (pid != self && CommandLineNames(pid, arg) && !ProcessEnding(pid)) {
      out.push_back(pid);
    }
  }

  return out;
}

//! SIGKILL to every process whose command line holds arg as one of its
//! arguments (a server's unique configuration path): what a launcher started
//! ends with it even when its own bookkeeping lost a process (a fork of the
//! server, a copy it no longer waits for). Each process killed is described
//! on standard error and, when the environment names one in
//! KIV_LEFTOVER_NOTES, appended to that file (scripts/stress-test.sh
//! prints them). A process gets the grace time to end by itself first. The
//! number of processes killed: a process that ends by itself, or runs
//! something else, between the scan and its signal is not counted, and a
//! pid reused meanwhile is never signalled.
inline int KillProcessesNaming(
  const std::string& arg,
  std::chrono::milliseconds grace = std::chrono::seconds(5))
{
  if (arg.empty()) {
    return 0;
  }

  // What a stop set going (a fork of the server that ends with it) has the
  // grace time to end by itself: only what is still there then is a leftover
  const auto end = std::chrono::steady_clock::now() + grace;
  std::vector<pid_t> left = ProcessesNaming(arg);

  while (!left.empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    left = ProcessesNaming(arg);
  }

  int killed = 0;

  for (const pid_t pid : left) {
    // a handle on this very process: what is checked below is what gets the
    // signal, even when the pid ends and is given to another process
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));

    if (pidfd < 0) {
      continue; // gone
    }

    // still the process the scan found: a fork that has since run another
    // program, or that is ending, is none of the server's
    if (!CommandLineNames(pid, arg) || ProcessEnding(pid)) {
      ::close(pidfd);
      continue;
    }

    // what it is and where it waits, for the note
    const std::string dir = "/proc/" + std::to_string(pid);
    const std::string comm = ReadProcLine(dir + "/comm");
    const std::string stat = ReadProcLine(dir + "/stat");
    const std::string wchan = ReadProcLine(dir + "/wchan");
    const size_t paren = stat.rfind(") ");
    std::istringstream fields(
      paren == std::string::npos ? "" : stat.substr(paren + 2));
    std::string state, parent;
    fields >> state >> parent;
    const std::string note =
      "left running by " + ProcessCommandLine(getpid()) + ": pid " +
      std::to_string(pid) + " (" + comm + ", state " + state + ", parent " +
      parent + ", waiting in " + wchan + ") " + ProcessCommandLine(pid) + "\n";
    const bool sent =
      syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0;
    ::close(pidfd);

    if (!sent) {
      continue;
    }

    ++killed;
    (void) !write(STDERR_FILENO, note.data(), note.size());

    if (const char* notes = getenv("KIV_LEFTOVER_NOTES")) {
      std::ofstream(notes, std::ios::app) << note;
    }
  }

  return killed;
}

//! SIGKILL to whatever is left of the group the child led (what it started
//! and left behind). Only for a child started by Spawn (it leads its own
//! group) that was waited for: the group id cannot be reused while members
//! remain, so nothing else is hit.
inline void KillLeftovers(pid_t pid)
{
  if (pid > 0) {
    kill(-pid, SIGKILL);
  }
}

//! SIGKILL to the child and its group, wait for it; pid becomes -1
inline void KillAndReap(pid_t& pid, int* status = nullptr)
{
  if (pid <= 0) {
    return;
  }

  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  int st = -1;

  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }

  ChildReaper::Get().Forget(pid);
  KillLeftovers(pid);

  if (status) {
    *status = st;
  }

  pid = -1;
}

//! Send sig (SIGTERM by default) and wait for the child's end; a child
//! still there after the grace time gets SIGKILL, so that stopping a
//! program never hangs a test (then also what it started). The raw wait
//! status (-1 when nothing ran); pid becomes -1.
inline int StopChild(pid_t& pid, std::chrono::milliseconds grace = std::chrono::seconds(30),
                     int sig = SIGTERM)
{
  if (pid <= 0) {
    return -1;
  }

  int status = -1;
  kill(pid, sig);

  if (!WaitChild(pid, grace, &status)) {
    KillAndReap(pid, &status);
    return status;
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

  ChildReaper::Get().Forget(pid);
  return {status, text};
}

}  // namespace testpeers
