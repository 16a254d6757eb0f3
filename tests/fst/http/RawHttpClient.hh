// A raw HTTP/1.1 client of the gateway tests: a loopback connection that
// sends bytes as given and reads replies (status line, headers, a
// Content-Length body), for requests no ordinary client would send.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kiv::test {

using Clock = std::chrono::steady_clock;

//! One HTTP reply as read from a socket.
struct Reply {
  int status = 0;
  std::string head; // status line and headers
  std::string body;
  bool Has(const std::string& text) const
  {
    return head.find(text) != std::string::npos;
  }
};

//! A client connection to the gateway (closed by its destructor).
class Conn {
public:
  //! source: the loopback address to connect from (another client)
  explicit Conn(int port, const char* source = nullptr)
  {
    mFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mFd >= 0 && source) {
      // The port is chosen at connect, like any outgoing one, so it skips
      // the ports other tests hold; and a server binding every address
      // with SO_REUSEADDR is never kept from a port by this socket.
      int on = 1;
      setsockopt(mFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
      setsockopt(mFd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof(on));
      sockaddr_in from{};
      from.sin_family = AF_INET;
      inet_pton(AF_INET, source, &from.sin_addr);
      if (bind(mFd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0) {
        close(mFd);
        mFd = -1;
      }
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (mFd >= 0 &&
        connect(mFd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
      close(mFd);
      mFd = -1;
    }
  }
  ~Conn()
  {
    if (mFd >= 0) {
      close(mFd);
    }
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool Ok() const { return mFd >= 0; }

  //! Send all of text (false when the peer stopped taking it).
  bool Send(const std::string& text)
  {
    size_t off = 0;
    while (off < text.size()) {
      ssize_t n = send(mFd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
      if (n <= 0) {
        return false;
      }
      off += static_cast<size_t>(n);
    }
    return true;
  }

  //! Read one reply (status line, headers, a Content-Length body); status
  //! 0 when none came within the limit or the connection ended first.
  Reply Read(std::chrono::seconds limit = std::chrono::seconds(30),
             bool headOnly = false)
  {
    Reply r;
    const auto end = Clock::now() + limit;
    size_t sep;
    while ((sep = mBuf.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(end)) {
        return r;
      }
    }
    r.head = mBuf.substr(0, sep + 2);
    mBuf.erase(0, sep + 4);
    size_t len = 0;
    const size_t cl = r.head.find("Content-Length: ");
    if (cl != std::string::npos && !headOnly) {
      len = strtoull(r.head.c_str() + cl + 16, nullptr, 10);
    }
    while (mBuf.size() < len) {
      if (!Fill(end)) {
        return r;
      }
    }
    r.body = mBuf.substr(0, len);
    mBuf.erase(0, len);
    if (r.head.rfind("HTTP/1.1 ", 0) == 0) {
      r.status = atoi(r.head.c_str() + 9);
    }
    return r;
  }

  //! True once the server closed the connection (within the limit); any
  //! bytes still coming are dropped.
  bool WaitClosed(std::chrono::seconds limit = std::chrono::seconds(30))
  {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      pollfd p{mFd, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) {
        char b[65536];
        ssize_t n = recv(mFd, b, sizeof(b), 0);
        if (n <= 0) {
          return true;
        }
      }
    }
    return false;
  }

  int Fd() const { return mFd; }

  //! True when the server has closed the connection by now (what it sent
  //! before is dropped); never waits.
  bool ClosedNow()
  {
    char b[65536];
    while (true) {
      const ssize_t n = recv(mFd, b, sizeof(b), MSG_DONTWAIT);
      if (n > 0) {
        continue;
      }
      return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
  }

private:
  bool Fill(Clock::time_point end)
  {
    while (Clock::now() < end) {
      pollfd p{mFd, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) {
        char b[65536];
        ssize_t n = recv(mFd, b, sizeof(b), 0);
        if (n <= 0) {
          return false;
        }
        mBuf.append(b, static_cast<size_t>(n));
        return true;
      }
    }
    return false;
  }
  int mFd = -1;
  std::string mBuf;
};

} // namespace kiv::test
