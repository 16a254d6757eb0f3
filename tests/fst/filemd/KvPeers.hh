#pragma once
// Test helper: the scripted key-value peer of tests/peers on loopback for
// the record tests, spawned (posix_spawn, never a fork of the threaded test
// process) and stopped by its pid. It binds port 0 and reports the port it
// got. Options as in its --help (e.g. "--no-locality-hash": answers the
// locality-hash commands with "unknown command", as a plain server does).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace kiv::test {

//! True when a server on the loopback port answers PING with "+PONG"
inline bool AnswersPing(int port)
{
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool up = false;

  if (connect(fd, (sockaddr*) &a, sizeof(a)) == 0) {
    const char ping[] = "*1\r\n$4\r\nPING\r\n";

    if (send(fd, ping, sizeof(ping) - 1, MSG_NOSIGNAL) > 0) {
      pollfd p{fd, POLLIN, 0};
      char buf[16] = {};
      up = poll(&p, 1, 2000) == 1 && recv(fd, buf, sizeof(buf) - 1, 0) > 0 &&
           std::string(buf).rfind("+PONG", 0) == 0;
    }
  }

  close(fd);
  return up;
}

inline void StopByPid(pid_t& pid)
{
  if (pid > 0) {
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
  }
}

class SpawnedKvPeer {
public:
  ~SpawnedKvPeer() { StopByPid(mPid); }

  //! "" or the reason it failed
  std::string Start(const std::vector<std::string>& options = {})
  {
#ifndef KIV_KV_PEER
    return "scripted key-value peer not configured";
#else
    int fds[2];

    if (pipe2(fds, O_CLOEXEC) != 0) {
      return "pipe failed";
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<std::string> args = {"python3", KIV_KV_PEER};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;

    for (auto& a : args) {
      argv.push_back(a.data());
    }

    argv.push_back(nullptr);
    const int rc = posix_spawnp(&mPid, "python3", &actions, nullptr,
                                argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);

    if (rc != 0) {
      close(fds[0]);
      mPid = -1;
      return std::string("spawn failed: ") + strerror(rc);
    }

    std::string line;
    pollfd p{fds[0], POLLIN, 0};

    while (line.find('\n') == std::string::npos && poll(&p, 1, 20000) == 1) {
      char buf[64];
      const ssize_t n = read(fds[0], buf, sizeof(buf));

      if (n <= 0) {
        break;
      }

      line.append(buf, static_cast<size_t>(n));
    }

    close(fds[0]);

    if (line.rfind("PORT ", 0) != 0) {
      StopByPid(mPid);
      return "scripted peer did not report its port";
    }

    mPort = std::atoi(line.c_str() + 5);
    return mPort > 0 ? "" : "scripted peer reported no port";
#endif
  }

  int Port() const { return mPort; }

private:
  pid_t mPid = -1;
  int mPort = 0;
};

} // namespace kiv::test
