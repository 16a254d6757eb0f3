// A TCP port held for a server that a test starts.
//
// The port is a socket bound with SO_REUSEADDR to the wildcard address of
// both families (IPv6 "::" taking IPv4 as well; "0.0.0.0" where the machine
// has no IPv6) that never listens. It is chosen only where no socket of any
// address uses the port, and while it is held the kernel gives the port to
// nobody else: binds to port 0 and outgoing connections skip it, plain binds
// to it fail, whatever the address. A socket bound to 127.0.0.1 alone would
// not do: the port could then be chosen while an IPv6 connection to "::1"
// has it as its own, or taken by one later, and xrootd's dual-stack bind of
// "::" fails beside it ("address already in use"). A server that sets
// SO_REUSEADDR itself (redis-server, xrootd, the gateway and the scripted
// peers do) still binds and listens on it, as often as the test restarts the
// server. While no server listens, connections to the port are refused.
// Hold the reservation for as long as the test uses the port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <tuple>
#include <utility>

namespace testpeers {

//! A socket bound to a free port on the wildcard address of both families
//! that never listens (SO_REUSEADDR set when reuse); its descriptor and
//! port, -1 and -1 when none was bound
inline std::pair<int, int> BindFreePort(bool reuse) {
  const int on = 1;
  const int off = 0;
  // IPv6 first, taking IPv4 too; IPv4 alone where IPv6 is missing
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_any;
    socklen_t len = sizeof(sa);
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) == 0 &&
        (!reuse || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0) &&
        ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
      return {fd, ntohs(sa.sin6_port)};
    }
    ::close(fd);
  }
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {-1, -1};
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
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
  PortReservation() { std::tie(mFd, mPort) = BindFreePort(true); }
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

// A port on which nothing answers: a socket bound to it without
// SO_REUSEADDR, on the wildcard address of both families, that never
// listens. While the object lives no server can
// bind the port (with or without SO_REUSEADDR) and no outgoing connection
// takes it as its own port, so every connection to it is refused. A port
// whose server was just stopped gives no such promise: any other test's
// server may bind it the next moment.
class RefusingPort {
public:
  RefusingPort() { std::tie(mFd, mPort) = BindFreePort(false); }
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
