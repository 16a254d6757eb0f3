// Tests of the diagnostic tools udp-dumper and mmap-check, run as programs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// A started program with its standard output and error on pipes.
struct Proc {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
  std::string out_text;
  std::string err_text;

  // Starts the program directly with execv, so arguments reach it as they stand, with no shell to
  // split or expand them. When a pipe cannot be made the constructor returns with pid, out and err
  // still at -1, and the destructor then neither kills nor closes anything.
  Proc(const char* bin, const std::vector<std::string>& args) {
    int o[2], e[2];
    // O_CLOEXEC keeps the pipe descriptors themselves out of the started program. The dup2 copies
    // on 1 and 2 do not inherit the flag, so they survive execv.
    if (pipe2(o, O_CLOEXEC) != 0 || pipe2(e, O_CLOEXEC) != 0) {
      return;
    }
    pid = fork();
    if (pid == 0) {
      dup2(o[1], 1);
      dup2(e[1], 2);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(bin));
      for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
      }
      argv.push_back(nullptr);
      execv(bin, argv.data());
      // Reached only when execv fails. _exit skips the exit handlers and stdio buffers that the
      // child copied from the test process, and 99 differs from the exit codes the tests expect.
      _exit(99);
    }
    ::close(o[1]);
    ::close(e[1]);
    // The parent has closed its write ends by now. If it kept them, read would not report end of
    // file after the program ends and wait_exit would block.
    out = o[0];
    err = e[0];
  }

  ~Proc() {
    stop();
    if (out >= 0) {
      ::close(out);
    }
    if (err >= 0) {
      ::close(err);
    }
  }

  // Reads standard output until it holds `want` (true) or the program ends
  // or nothing more comes for a few seconds (false).
  bool read_out_until(const std::string& want) {
    // The search covers everything gathered so far, so text that an earlier call already read in
    // is found without waiting for more.
    while (out_text.find(want) == std::string::npos) {
      struct pollfd p = {out, POLLIN, 0};
      // The five seconds start anew with each chunk, so they limit silence and not the total time.
      int r = poll(&p, 1, 5000);
      if (r < 0 && errno == EINTR) {
        continue;
      }
      if (r <= 0) {
        return false;
      }
      char buf[65536];
      ssize_t n = read(out, buf, sizeof(buf));
      if (n <= 0) {
        return false;
      }
      out_text.append(buf, (size_t)n);
    }
    return true;
  }

  // Waits for the program to end on its own; collects all output.
  int wait_exit() {
    // Draining the pipes before waitpid matters: a program with more output than a pipe holds
    // would block in write and not reach its exit.
    for (int* fd : {&out, &err}) {
      std::string& text = (fd == &out) ? out_text : err_text;
      char buf[4096];
      ssize_t n;
      while ((n = read(*fd, buf, sizeof(buf))) > 0) {
        text.append(buf, (size_t)n);
      }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Once reaped, the number may be given to another process, so it is forgotten here and the
    // destructor's stop() does nothing.
    pid = -1;
    // Death by a signal maps above 1000, for example 1009 for SIGKILL, and so cannot be mistaken
    // for an exit code, which lies in 0 to 255.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  }

  // With WNOHANG, waitpid answers 0 only while the child is still running.
  bool alive() const { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }

  // May be called more than once: the first call sets pid to -1, which turns later ones, such as
  // the destructor's, into no-ops.
  void stop() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
};

// A UDP port that is free right now (bound to the wildcard, as the dumper does).
int free_udp_port() {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  // sin_port is still 0 from the braces, so the kernel picks a free port, and getsockname reads
  // back which one it was.
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// Sends a datagram to the dumper on loopback until its echo comes back (the
// dumper may not have bound its socket yet); returns the echo.
std::string echo_through(int port, const std::string& data) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in to {};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons((uint16_t)port);
  std::string reply;
  // Larger than the 65507 bytes an IPv4 datagram can carry, so recv does not cut an echo short.
  static char buf[70000];

  // Fifty tries of up to 200 ms give the dumper about ten seconds to start. An empty result means
  // that no echo came, so callers must send at least one byte.
  for (int attempt = 0; attempt < 50 && reply.empty(); ++attempt) {
    sendto(s, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    struct pollfd p = {s, POLLIN, 0};
    if (poll(&p, 1, 200) == 1) {
      ssize_t n = recv(s, buf, sizeof(buf), 0);
      if (n > 0) {
        reply.assign(buf, (size_t)n);
      }
    }
  }

  close(s);
  return reply;
}

const std::string kDashes(55, '-');

std::string make_tmpdir() {
  char dir[] = "/tmp/kiv-diag-XXXXXX";
  // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
  // array.
  return mkdtemp(dir) ? std::string(dir) : std::string();
}

} // namespace

// 255 is what a parent sees of an exit status of -1, since only the low eight bits are passed on.
TEST(UdpDumper, UsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {"0"}, {"abc"}, {"1", "2"}, {"70000"}, {"-5"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " ..." : ""));
    Proc p(KIV_UDP_DUMPER_BIN, args);
    EXPECT_EQ(p.wait_exit(), 255);
    EXPECT_EQ(p.err_text, "usage: udp-dumper [port]\n");
    EXPECT_EQ(p.out_text, "");
  }
}

TEST(UdpDumper, DefaultPortIs32000) {
  Proc p(KIV_UDP_DUMPER_BIN, {});
  EXPECT_TRUE(p.read_out_until("[udp-dumper]: listening on port 32000 (max_message_size=64k)\n"))
      << p.out_text;
  p.stop();
}

TEST(UdpDumper, EchoesAndPrintsDatagrams) {
  int port = free_udp_port();
  // strtol skips the blanks, accepts the sign and stops at the first letter, so "  +4567xyz" must
  // select port 4567.
  Proc p(KIV_UDP_DUMPER_BIN, {"  +" + std::to_string(port) + "xyz"}); // strtol reading
  const std::string start =
      "[udp-dumper]: listening on port " + std::to_string(port) + " (max_message_size=64k)\n";
  ASSERT_TRUE(p.read_out_until(start)) << p.out_text;
  // With start position 0, rfind can match only at the very front, so this proves that nothing is
  // printed before the line.
  EXPECT_EQ(p.out_text.rfind(start, 0), 0u);

  ASSERT_EQ(echo_through(port, "hello"), "hello");
  const std::string block = kDashes + "\nhello" + kDashes + "\n";
  ASSERT_TRUE(p.read_out_until(block)) << p.out_text;
  // Only the first block's position is fixed, because echo_through may have sent "hello" several
  // times and each copy is printed.
  EXPECT_EQ(p.out_text.compare(start.size(), block.size(), block), 0) << p.out_text;

  // bytes after a NUL are echoed but not printed
  const std::string with_nul("ab\0cd", 5);
  // The string was built with an explicit length of 5, so the NUL and the "cd" behind it are
  // really sent.
  EXPECT_EQ(echo_through(port, with_nul), with_nul);
  ASSERT_TRUE(p.read_out_until(kDashes + "\nab" + kDashes + "\n")) << p.out_text;

  // the largest IPv4 datagram arrives, returns and prints whole
  std::string big(65507, 'z');
  // 65507 is 65535 less 20 bytes of IP header and 8 of UDP header. Distinct end characters make a
  // lost first or last byte show up.
  big.front() = '<';
  big.back() = '>';
  EXPECT_EQ(echo_through(port, big), big);
  ASSERT_TRUE(p.read_out_until(kDashes + "\n" + big + kDashes + "\n"));

  EXPECT_TRUE(p.alive());
  p.stop();
}

TEST(UdpDumper, PortInUseEndsWithAnError) {
  // This socket holds the port until the program has ended, which is what makes the program's own
  // bind fail.
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  socklen_t len = sizeof(a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);

  Proc p(KIV_UDP_DUMPER_BIN, {std::to_string(port)});
  EXPECT_EQ(p.wait_exit(), 1);
  EXPECT_EQ(p.err_text, "error: failed while calling bind\n");
  close(s);
}

TEST(MmapCheck, UsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"a", "b"}, {"/nonexistent-kiv-dir/file"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.size());
    Proc p(KIV_MMAP_CHECK_BIN, args);
    EXPECT_EQ(p.wait_exit(), 255);
    EXPECT_EQ(p.err_text, "usage: mmap-check <file>\n");
    EXPECT_EQ(p.out_text, "");
  }
}

TEST(MmapCheck, MapsTheFileReportsAndWaits) {
  std::string dir = make_tmpdir();
  ASSERT_FALSE(dir.empty());
  const std::string file = dir + "/data.bin";
  const size_t size = 1024 * 1024 + 100;
  {
    std::string data(size, 'k');
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
    close(fd);
  }

  Proc p(KIV_MMAP_CHECK_BIN, {file});
  const std::string done = "\r[mmap-check] file is fully mmaped\n";
  ASSERT_TRUE(p.read_out_until(done)) << p.out_text;
  std::string want = "[mmap-check] mapping " + std::to_string(size) + " bytes ...\n";
  // Ten progress lines, from "010 %" to "100 %", each ending in a carriage return so that the next
  // one overwrites it on a terminal.
  for (int pct = 10; pct <= 100; pct += 10) {
    char line[64];
    snprintf(line, sizeof(line), "[mmap-check] %03d %% cached\r", pct);
    want += line;
  }
  want += done;
  EXPECT_EQ(p.out_text, want);

  // it keeps waiting with the file mapped
  EXPECT_TRUE(p.alive());
  std::string maps;
  {
    // The kernel lists the path of each mapped file here, so finding the test file proves that the
    // mapping is still held.
    FILE* f = fopen(("/proc/" + std::to_string(p.pid) + "/maps").c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
      maps.append(buf, n);
    }
    fclose(f);
  }
  EXPECT_NE(maps.find(file), std::string::npos) << maps;
  p.stop();
  unlink(file.c_str());
  rmdir(dir.c_str());
}

// Files that can be examined but not opened or not mapped: only the final
// message (after the size line when the file opened), and it still waits.
TEST(MmapCheck, UnmappableFilesGetTheFinalMessage) {
  std::string dir = make_tmpdir();
  ASSERT_FALSE(dir.empty());
  const std::string done = "\r[mmap-check] file is fully mmaped\n";

  // a socket: stat works, open fails
  const std::string sock_path = dir + "/sock";
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un un {};
  un.sun_family = AF_UNIX;
  // Copying one byte less than the array holds leaves the zero from the braces as terminator.
  strncpy(un.sun_path, sock_path.c_str(), sizeof(un.sun_path) - 1);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&un), sizeof(un)), 0);

  const std::string empty = dir + "/empty";
  // A mapping of length 0 is refused by mmap, so this file opens, reports 0 bytes and goes
  // straight to the final message.
  close(open(empty.c_str(), O_WRONLY | O_CREAT, 0644));
  struct stat dst;
  // The size of a directory depends on the file system and may change with its entries, so it is
  // taken after both files exist.
  ASSERT_EQ(stat(dir.c_str(), &dst), 0);

  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {sock_path, done},
      {empty, "[mmap-check] mapping 0 bytes ...\n" + done},
      {dir, "[mmap-check] mapping " + std::to_string((long long)dst.st_size) + " bytes ...\n" + done},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Proc p(KIV_MMAP_CHECK_BIN, {c.path});
    ASSERT_TRUE(p.read_out_until(done)) << p.out_text;
    EXPECT_EQ(p.out_text, c.want);
    EXPECT_TRUE(p.alive());
    p.stop();
  }

  close(s);
  // rmdir removes only an empty directory, so the socket and the file have to go first.
  unlink(sock_path.c_str());
  unlink(empty.c_str());
  rmdir(dir.c_str());
}
