/*
 * Starts a non-blocking connect to an endpoint and lets the caller wait for its outcome. The
 * constructor creates the socket and either connects at once, leaves the attempt pending or
 * records an error. blockUntilReady then waits for a pending attempt, and ok tells whether an
 * error was recorded.
 */
#include "tclient/network/AsyncConnector.hh"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

namespace tclient {

AsyncConnector::AsyncConnector(const ServiceEndpoint& endpoint) {
  fd.reset(socket(endpoint.getAiFamily(), endpoint.getAiSocktype(), endpoint.getAiProtocol()));
  if (!fd) {
    localerrno = errno;
    error = std::string("Unable to create a socket: ") + strerror(localerrno);
    return;
  }

  // In milliseconds: sent data may stay unacknowledged for 30 s before the kernel drops the
  // connection. A failure here is only printed and the connect goes on.
  int userTimeout = 30000;
  if (setsockopt(fd.get(), IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof(userTimeout)) !=
      0) {
    int err = errno;
    std::cerr << "tclient: could not set TCP_USER_TIMEOUT: " << strerror(err) << std::endl;
  }

  int flags = fcntl(fd.get(), F_GETFL);
  if (flags == -1 || fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) == -1) {
    localerrno = errno;
    error = std::string("Unable to make socket non-blocking: ") + strerror(localerrno);
    fd.reset();
    return;
  }

  const std::vector<char>& addr = endpoint.getAddressBytes();
  int rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(addr.data()),
                     static_cast<socklen_t>(addr.size()));
  // EINPROGRESS is the normal case: finished stays false and the outcome is read later.
  if (rc == 0) {
    finished = true;
  } else if (errno != EINPROGRESS) {
    localerrno = errno;
    fd.reset();
    error = "Unable to connect to " + endpoint.getOriginalHostname() + ":" + strerror(localerrno);
  }
}

// True means that the attempt is over, with success or failure, so ok must be asked next. False
// means that the deadline passed, shutdownFd became ready or poll failed.
bool AsyncConnector::blockUntilReady(int shutdownFd, std::chrono::seconds timeout) {
  if (finished || localerrno != 0 || !fd) {
    return true;
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd polls[2];
  polls[0].fd = shutdownFd;
  polls[0].events = POLLIN;
  polls[1].fd = fd.get();
  polls[1].events = POLLOUT;

  while (true) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    polls[0].revents = 0;
    polls[1].revents = 0;
    // Waits of 1 ms bring the loop back to the deadline check.
    int rpoll = poll(polls, 2, 1);
    if (rpoll < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Tested before shutdownFd, so a connect that ends in the same round still gets its result.
    if (polls[1].revents != 0) {
      int valopt = 0;
      socklen_t optlen = sizeof(valopt);
      // Being writable does not mean connected: SO_ERROR holds the connect result, 0 for success.
      if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &valopt, &optlen) < 0) {
        localerrno = errno;
        error = "Unable to run getsockopt() after poll(), errno=" + std::to_string(localerrno) +
                strerror(localerrno);
        finished = true;
        return true;
      }
      if (valopt == EINTR || valopt == EINPROGRESS) {
        continue;
      }
      finished = true;
      if (valopt == 0) {
        return true;
      }
      localerrno = valopt;
      error = "Unable to connect (" + std::to_string(valopt) + ")" + ":" + strerror(valopt);
      return true;
    }
    if (polls[0].revents != 0) {
      return false;
    }
  }
}

bool AsyncConnector::isReady() {
  if (finished || localerrno != 0 || !fd) {
    return true;
  }
  pollfd p{fd.get(), POLLOUT, 0};
  if (poll(&p, 1, 0) == 1) {
    finished = true;
    return true;
  }
  return finished;
}

bool AsyncConnector::ok() const { return fd.get() > 0 && localerrno == 0 && error.empty(); }

}  // namespace tclient
