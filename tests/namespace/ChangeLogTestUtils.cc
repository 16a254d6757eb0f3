/*
 * Runs external programs, builds and damages log files on disk, and reads logs back as plain
 * records for comparison. Generated logs come from a Python script started through the same
 * process runner as the tools under test, so both report exit code and output alike. The file
 * helpers work on raw bytes, while reading records goes through the library's own scanner.
 */
#include "tests/namespace/ChangeLogTestUtils.hh"
#include "tests/peers/Spawn.hh"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kiv::test {

TempDir::TempDir()
{
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") +
                     "/kiv_changelog_XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, null-terminated buffer.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');

  if (!mkdtemp(buf.data())) {
    throw std::runtime_error("mkdtemp failed");
  }

  mPath = buf.data();
}

TempDir::~TempDir()
{
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(mPath, ec);
}

RunResult
run(const std::vector<std::string>& argv,
    const std::vector<std::string>& extraEnv)
{
  int outPipe[2], errPipe[2];

  if (pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }

  // spawned, never forked: see tests/peers/Spawn.hh
  std::vector<std::string> envStore = testpeers::CStringArray::Environment();
  envStore.insert(envStore.end(), extraEnv.begin(), extraEnv.end());
  pid_t pid = testpeers::Spawn({.args = argv, .env = envStore,
                                .stdoutFd = outPipe[1], .stderrFd = errPipe[1]});

  // The parent must drop its write ends, or the reads below would never see end of file.
  close(outPipe[1]);
  close(errPipe[1]);
  RunResult res;
  // Both pipes are drained together; reading one to its end first could block a child that has
  // filled the other.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;

  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }

      break;
    }

    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        char buf[4096];
        ssize_t r = read(fds[i].fd, buf, sizeof(buf));

        if (r > 0) {
          (i == 0 ? res.out : res.err).append(buf, r);
        } else {
          close(fds[i].fd);
          // poll skips negative descriptors, so a finished stream is not read again.
          fds[i].fd = -1;
          --open;
        }
      }
    }
  }

  // A failed spawn can wait until here: with no writer left, both pipes end at once.
  if (pid < 0) {
    res.exitCode = 127; // as a program that could not be run
    return res;
  }

  int status = 0;
  waitpid(pid, &status, 0);
  // Death by signal follows the shell convention, so signal 9 gives 137.
  res.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return res;
}

std::string
readFile(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  std::ostringstream o;
  o << in.rdbuf();
  return o.str();
}

void
writeFile(const std::string& path, const std::string& data)
{
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

void
patchFile(const std::string& path, uint64_t offset, const std::string& bytes)
{
  int fd = ::open(path.c_str(), O_WRONLY);
  // A failed ASSERT returns from this helper only; the calling test goes on.
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset),
            static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

void
truncateFile(const std::string& path, uint64_t size)
{
  ASSERT_EQ(::truncate(path.c_str(), size), 0);
}

RunResult
generate(const std::string& mode, const std::string& out,
         const std::vector<std::string>& records,
         const std::vector<std::string>& options,
         std::vector<uint64_t>* offsets)
{
  std::vector<std::string> argv = {"/usr/bin/python3", KIV_CL_GENERATOR, mode,
                                   out};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), records.begin(), records.end());
  RunResult res = run(argv);

  if (offsets) {
    std::istringstream in(res.out);
    uint64_t v;

    // Parsing stops at the first token that is not a number.
    while (in >> v) {
      offsets->push_back(v);
    }
  }

  return res;
}

std::vector<Rec>
readAll(const std::string& path)
{
  ChangeLogFile log;
  log.open(path, ChangeLogFile::ReadOnly);
  Collector c;
  log.scanAllRecords(&c, false);
  log.close();
  return c.records;
}

std::string
le(uint64_t v, int width)
{
  std::string s(width, '\0');
  // Copies the low bytes in host order, so it relies on a little-endian host and a width of at
  // most 8; le(16, 2) gives 10 00 in hex.
  std::memcpy(s.data(), &v, width);
  return s;
}

std::string
updatePayload(uint64_t id, size_t n)
{
  std::string s = le(id, 8);

  for (size_t i = 0; i < n; ++i) {
    // Letters start at the id and wrap after z: id 25 gives "zab...".
    s.push_back(static_cast<char>(0x61 + ((id + i) % 26)));
  }

  return s;
}

} // namespace kiv::test
