// A loopback TCP port held for a server that a test starts.
//
// The port is a socket bound to 127.0.0.1 with SO_REUSEADDR that never
// listens. While it is held the kernel gives the port to nobody else: binds
// to port 0 and outgoing connections skip it, plain binds to it fail. A
// server that sets SO_REUSEADDR itself (redis-server, xrootd and the scripted
// key-value peer do) still binds and listens on it, as often as the test
// restarts the server. While no server listens, connections to the port are
// refused. Hold the reservation for as long as the test uses the port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <tuple>
#include <utility>

namespace testpeers {

//! A socket bound to a free loopback port that never listens (SO_REUSEADDR
//! set when reuse); its descriptor and port, -1 and -1 when none was bound
inline std::pair<int, int> BindFreeLoopbackPort(bool reuse) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {-1, -1};
  int on = 1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sa);
  if ((reuse && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::close(fd);
    return {-1, -1};
  }
  return {fd, ntohs(sa.sin_port)};
}

class PortReservation {
public:
  PortReservation() { std::tie(mFd, mPort) = BindFreeLoopbackPort(true); }
  ~PortReservation() {
    if (mFd >= 0) ::close(mFd);
  }
  PortReservation(PortReservation&& o) noexcept
      : mFd(std::exchange(o.mFd, -1)), mPort(std::exchange(o.mPort, -1)) {}
  PortReservation& operator=(PortReservation&& o) noexcept {
    std::swap(mFd, o.mFd);
    std::swap(mPort, o.mPort);
    return *this;
  }
  PortReservation(const PortReservation&) = delete;
  PortReservation& operator=(const PortReservation&) = delete;

  //! The reserved port, -1 when no port could be reserved.
  int port() const { return mPort; }

private:
  int mFd = -1;
  int mPort = -1;
};

// A loopback port on which nothing answers: a socket bound to it without
// SO_REUSEADDR that never listens. While the object lives no server can
// bind the port (with or without SO_REUSEADDR) and no outgoing connection
// takes it as its own port, so every connection to it is refused. A port
// whose server was just stopped gives no such promise: any other test's
// server may bind it the next moment.
class RefusingPort {
public:
  RefusingPort() { std::tie(mFd, mPort) = BindFreeLoopbackPort(false); }
  ~RefusingPort() {
    if (mFd >= 0) ::close(mFd);
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  //! The port, -1 when none could be bound.
  int port() const { return mPort; }

private:
  int mFd = -1;
  int mPort = -1;
};

}  // namespace testpeers
