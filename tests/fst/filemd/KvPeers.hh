#pragma once
// Test helper: the scripted key-value peer of tests/peers on loopback for
// the record tests, spawned (tests/peers/Spawn.hh, never a fork of the
// threaded test process) and stopped by its pid. It binds port 0 and reports the port it
// got. Options as in its --help (e.g. "--no-locality-hash": answers the
// locality-hash commands with "unknown command", as a plain server does).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/peers/Spawn.hh"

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

//! SIGTERM, then SIGKILL when the peer is still there after 30 s
inline void StopByPid(pid_t& pid)
{
  testpeers::StopChild(pid);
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
    std::vector<std::string> args = {"python3", KIV_KV_PEER};
    args.insert(args.end(), options.begin(), options.end());
    std::string error;
    auto [pid, line] = testpeers::SpawnAndReadLine({.args = args},
                       std::chrono::seconds(20), &error);
    mPid = pid;

    if (mPid < 0) {
      return "spawn failed: " + error;
    }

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
