#pragma once
//------------------------------------------------------------------------------
// The storage node's HTTP server object. Constructing it does not listen;
// Start() begins serving on the port. This build has no HTTP gateway yet:
// Start() only records that it was asked to serve and logs that requests are
// not answered; the gateway fills in the serving part.
//------------------------------------------------------------------------------
#include <atomic>

namespace kiv::fst {

class HttpServer {
public:
  explicit HttpServer(int port) : mPort(port) {}
  virtual ~HttpServer() = default;

  //! Start serving on the port; false when the server cannot serve
  virtual bool Start();

  int GetPort() const { return mPort; }
  bool IsRunning() const { return mRunning.load(); }

private:
  int mPort;
  std::atomic<bool> mRunning {false};
};

} // namespace kiv::fst
