// A connected socket, optionally wrapped in TLS, shared by the event-loop
// thread (recv) and the writer thread (send, shutdown).
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "tclient/Options.hh"
#include "tclient/network/TlsFilter.hh"

namespace tclient {

RecvStatus recvfn(int fd, char* buffer, int length, int flags);
LinkStatus sendfn(int fd, const char* buffer, int length, int flags);

class NetworkStream {
public:
  // Takes ownership of fd. `peerName` is the host name of the member being
  // connected, checked by TLS when verification is on. A TLS set-up failure
  // propagates as std::runtime_error.
  NetworkStream(int fd, TlsConfig config, const std::string& peerName = "");
  ~NetworkStream();
  NetworkStream(const NetworkStream&) = delete;
  NetworkStream& operator=(const NetworkStream&) = delete;

  bool ok() const { return isOk; }
  int getErrno() const { return localerrno; }
  std::string getError() const { return error; }
  int getFd() const { return fd; }

  RecvStatus recv(char* buffer, int length, int timeout);
  LinkStatus send(const char* buffer, int length);
  // Bytes already taken by send() that still wait for room in the socket
  // (TLS only); the writer finishes them before anything else.
  bool hasPendingOutput();
  LinkStatus flushPendingOutput();
  void shutdown();
  void close();

private:
  void initializeTlsFliter(const TlsConfig& config);

  std::string host;
  int port = 0;
  int localerrno = 0;
  std::string error;
  int fd;
  bool fdShutdown = false;
  std::unique_ptr<TlsFilter> tlsfilter;
  std::atomic<bool> isOk;
};

}  // namespace tclient
