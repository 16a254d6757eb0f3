// Opens a TCP connection without blocking: creates the socket, sets
// TCP_USER_TIMEOUT, starts a non-blocking connect and waits for its outcome in
// short polling slices while watching a shutdown descriptor.
#pragma once

#include <chrono>
#include <string>

#include "tclient/network/FileDescriptor.hh"
#include "tclient/network/ServiceEndpoint.hh"

namespace tclient {

class AsyncConnector {
public:
  explicit AsyncConnector(const ServiceEndpoint& endpoint);
  AsyncConnector(const AsyncConnector&) = delete;
  AsyncConnector& operator=(const AsyncConnector&) = delete;

  // True once the outcome (connected or failed) is known; false when the
  // time ran out or shutdownFd became readable first.
  bool blockUntilReady(int shutdownFd, std::chrono::seconds timeout);
  bool isReady();
  // Connected without error (a descriptor of 0 does not count).
  bool ok() const;
  // Hands the descriptor to the caller; it is not closed here any more.
  int release() { return fd.release(); }
  int getErrno() const { return localerrno; }
  std::string getError() const { return error; }

private:
  FileDescriptor fd;
  int localerrno = 0;
  std::string error;
  bool finished = false;
};

}  // namespace tclient
