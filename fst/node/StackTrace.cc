/*
 * Runs gdb on a process, collects its output in a file and repeats it on standard error. The
 * debugger is a forked child whose output goes straight to the file; the parent waits with a time
 * limit and then reads the file back. For a backtrace of all threads that the caller does not take
 * itself, the text is also searched for the thread that received a signal, and that thread's
 * frames are printed again.
 */
#include "fst/node/StackTrace.hh"

#include "common/SpawnEnvironment.hh"
#include "standin/libKivCommon/StringConversion.hh"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

namespace kiv::common {

std::string StackTrace::Debugger()
{
  for (const char* gdb : {"/opt/rh/devtoolset-8/root/usr/bin/gdb",
                          "/opt/rh/devtoolset-7/root/usr/bin/gdb",
                          "/opt/rh/devtoolset-6/root/usr/bin/gdb"}) {
    if (access(gdb, X_OK) == 0) {
      return gdb;
    }
  }

  // A bare name without a slash makes the exec call in GdbTrace search PATH.
  return "gdb";
}

void StackTrace::GdbTrace(const char* executable, pid_t pid, const char* what,
                          const char* file, std::string* ret_dump)
{
  std::string out = file ? file : KIV_DEFAULT_STACKTRACE_PATH;

  // The text is compared, not the pointer, so passing the default path explicitly also gets the
  // time suffix.
  if (out == KIV_DEFAULT_STACKTRACE_PATH) {
    time_t now = time(nullptr);
    struct tm tm;
    char tbuf[64] = "1970-01-01T00:00:00Z";

    if (gmtime_r(&now, &tm)) {
      strftime(tbuf, sizeof(tbuf), "%Y-%m-%dT%H:%M:%SZ", &tm);
    }

    out += "-";
    out += tbuf;
  }

  std::string exe;

  if (executable) {
    exe = executable;
  } else {
    char link[4097];
    const std::string proc = "/proc/" + std::to_string(pid) + "/exe";
    // readlink adds no terminating NUL, so the length n is used. On failure exe stays empty and
    // gdb is given only the pid.
    ssize_t n = readlink(proc.c_str(), link, 4096);

    if (n > 0) {
      exe.assign(link, n);
    }
  }

  const std::string hashes(73, '#');
  fprintf(stderr, "%s\n", hashes.c_str());
  fprintf(stderr, "# stack trace exec=%s pid=%u what='%s'\n", exe.c_str(),
          (unsigned) pid, what);
  fprintf(stderr, "%s\n", hashes.c_str());
  const std::string gdb = Debugger();
  const std::string spid = std::to_string(pid);
  // O_NOFOLLOW makes the open fail if the name is a symbolic link, and 0600 limits a new file to
  // its owner. O_CLOEXEC closes this descriptor at exec, while the dup2 copies on 1 and 2 stay
  // open for gdb.
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW |
                  O_CLOEXEC, 0600);

  if (fd >= 0) {
    pid_t child = fork();

    if (child == 0) {
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
      std::vector<const char*> argv = {gdb.c_str(), "--quiet", "--batch",
                                       "-ex", what};

      if (!exe.empty()) {
        argv.push_back(exe.c_str());
      }

      argv.push_back("-p");
      argv.push_back(spid.c_str());
      argv.push_back(nullptr);
      // the frozen environment, when the node made one: the live one may
      // have been caught in a change when the process forked
      if (char* const* env = kiv::common::SpawnEnvironment::FrozenArray()) {
        execvpe(argv[0], const_cast<char* const*>(argv.data()), env);
      } else {
        execvp(argv[0], const_cast<char* const*>(argv.data()));
      }
      // Reached only when exec failed. _exit skips exit handlers and does not flush the stdio
      // buffers copied from the parent.
      _exit(127);
    }

    ::close(fd);

    if (child > 0) {
      int status = 0;
      const auto deadline = std::chrono::steady_clock::now() +
                            std::chrono::seconds(120);

      // WNOHANG returns 0 while the child runs, so the loop polls every 50 ms. After 120 seconds
      // the child is killed, and the blocking waitpid reaps it so that no zombie remains.
      while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          kill(child, SIGKILL);
          waitpid(child, &status, 0);
          break;
        }

        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }

  std::string dump;
  StringConversion::LoadFileIntoString(out.c_str(), dump);

  if (ret_dump) {
    *ret_dump = dump;
  }

  fprintf(stderr, "%s\n", dump.c_str());

  if (!ret_dump && std::string(what) == "thread apply all bt") {
    GdbSignaledTrace(dump);
  }
}

void StackTrace::GdbSignaledTrace(const std::string& trace)
{
  std::vector<std::string> lines;
  StringConversion::Tokenize(trace, lines, "\n");
  size_t thread = 0, frame = 0, end = 0;

  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];

    if (l.compare(0, 6, "Thread") == 0) {
      if (thread && frame) {
        end = i - 1;
        break;
      }

      thread = i;
    } else if (l.size() < 2) {
      end = i;

      if (frame) {
        break;
      }
    } else if (l.find("<signal handler called>") != std::string::npos) {
      frame = i;
    }
  }

  // With no short line and no later header to close the block, it runs to the last line.
  if (end == 0 && !lines.empty()) {
    end = lines.size() - 1;
  }

  const std::string hashes(73, '#');
  const std::string dashes = "# " + std::string(71, '-');

  // Without a marker frame stays 0, the order fails and the warning prints the three indexes
  // instead.
  if (thread < frame && frame < end) {
    fprintf(stderr, "%s\n%s\n# Responsible thread =>\n%s\n# %s\n%s\n",
            hashes.c_str(), dashes.c_str(), dashes.c_str(),
            lines[thread].c_str(), hashes.c_str());

    // Printing starts at the marker, so the frames of the signal handler listed above it are left
    // out.
    for (size_t i = frame; i <= end; ++i) {
      fprintf(stderr, "%s\n", lines[i].c_str());
    }
  } else {
    fprintf(stderr, "%s\n# warning: failed to parse the thread responsible "
            "for signal [%u %u %u]\n%s\n", hashes.c_str(), (unsigned) thread,
            (unsigned) frame, (unsigned) end, hashes.c_str());
  }
}

} // namespace kiv::common
