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

#include <utility>

namespace testpeers {

class PortReservation {
public:
  PortReservation() {
    mFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mFd < 0) return;
    int on = 1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    if (::setsockopt(mFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        ::bind(mFd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
        ::getsockname(mFd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      ::close(mFd);
      mFd = -1;
      return;
    }
    mPort = ntohs(sa.sin_port);
  }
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

}  // namespace testpeers
