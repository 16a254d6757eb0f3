/*
 * Wraps a connected socket as a byte stream, either plain or through a TLS filter chosen at
 * construction. With TLS, recv, send and the pending output calls go to the filter, which reaches
 * the socket through the two lambdas given to it; without TLS, recv and send use the socket
 * directly. shutdown ends traffic but keeps the descriptor open until close.
 */
#include "tclient/network/NetworkStream.hh"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

namespace tclient {

// A recv of 0 means that the peer closed the stream. EAGAIN leaves the connection alive with no
// bytes; other errors end it with code -1, the reason being left in errno.
RecvStatus recvfn(int fd, char* buffer, int length, int flags) {
  ssize_t rc = ::recv(fd, buffer, static_cast<size_t>(length), flags);
  if (rc == 0) {
    return RecvStatus(false, 0, 0);
  }
  if (rc == -1 && errno == EAGAIN) {
    return RecvStatus(true, EAGAIN, 0);
  }
  if (rc > 0) {
    return RecvStatus(true, 0, static_cast<int>(rc));
  }
  return RecvStatus(false, static_cast<int>(rc), 0);
}

LinkStatus sendfn(int fd, const char* buffer, int length, int flags) {
  return static_cast<LinkStatus>(::send(fd, buffer, static_cast<size_t>(length), flags));
}

NetworkStream::NetworkStream(int newfd, TlsConfig config, const std::string& peerName)
    : host(peerName), fd(newfd), isOk(newfd >= 0) {
  initializeTlsFliter(config);
}

void NetworkStream::initializeTlsFliter(const TlsConfig& config) {
  if (!config.active) {
    return;
  }
  int sock = fd;
  tlsfilter = std::make_unique<TlsFilter>(
      config, FilterType::CLIENT,
      [sock](char* buffer, int length, int timeout) {
        return recvfn(sock, buffer, length, timeout);
      },
      [sock](const char* buffer, int length) { return sendfn(sock, buffer, length, 0); }, host);
}

NetworkStream::~NetworkStream() {
  // The close alert has to go out while the socket is still open.
  tlsfilter.reset();
  if (fd > 0) {
    shutdown();
    close();
  }
}

RecvStatus NetworkStream::recv(char* buffer, int length, int) {
  if (tlsfilter) {
    return tlsfilter->recv(buffer, length, 0);
  }
  return recvfn(fd, buffer, length, 0);
}

LinkStatus NetworkStream::send(const char* buffer, int length) {
  if (tlsfilter) {
    return tlsfilter->send(buffer, length);
  }
  return static_cast<LinkStatus>(::send(fd, buffer, static_cast<size_t>(length), 0));
}

bool NetworkStream::hasPendingOutput() { return tlsfilter && tlsfilter->hasPendingOutput(); }

LinkStatus NetworkStream::flushPendingOutput() {
  if (!tlsfilter) {
    // Without TLS nothing is buffered here, so the answer is 1, meaning all is out.
    return 1;
  }
  return tlsfilter->flushPendingOutput();
}

// Takes effect once: fdShutdown turns later calls, such as the destructor's, into no-ops. ENOTCONN
// is not printed, since the peer may already have gone.
void NetworkStream::shutdown() {
  if (fd < 0 || fdShutdown) {
    return;
  }
  int rc = ::shutdown(fd, SHUT_RDWR);
  int err = errno;
  fdShutdown = true;
  isOk = false;
  if (rc != 0 && err != ENOTCONN) {
    std::cerr << "tclient: Error during socket shutdown for fd " << fd << " towards " << host
              << ":" << port << ", retval: " << rc << ", errno: " << err << std::endl;
  }
}

void NetworkStream::close() {
  int rc = ::close(fd);
  if (rc != 0) {
    int err = errno;
    std::cerr << "tclient: Error during socket close for fd " << fd << ", retval: " << rc
              << ", errno: " << err << std::endl;
  }
  fd = -1;
}

}  // namespace tclient
