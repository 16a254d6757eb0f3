// One logical, ordered, pipelined connection to a store cluster. Requests
// are staged from any thread and answered in staging order through
// callbacks, standard futures or futures of the project's futures layer.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "tclient/AssistedThread.hh"
#include "tclient/ConnectionCore.hh"
#include "tclient/EncodedRequest.hh"
#include "tclient/EndpointDecider.hh"
#include "tclient/EventFD.hh"
#include "tclient/FaultInjector.hh"
#include "tclient/FutureHandler.hh"
#include "tclient/Members.hh"
#include "tclient/Options.hh"
#include "tclient/ResponseBuilder.hh"
#include "tclient/Status.hh"
#include "tclient/TCallback.hh"
#include "tclient/WriterThread.hh"
#include "tclient/network/HostResolver.hh"
#include "tclient/network/NetworkStream.hh"

namespace tclient {

// Observer of a client's connections. Notified on the event-loop thread
// with the client's listener mutex held: must not attach or detach from
// inside a notification, and must be detached before it is destroyed.
class ReconnectionListener {
public:
  virtual ~ReconnectionListener() = default;
  virtual void notifyConnectionLost(int64_t epoch, int errc, const std::string& msg) = 0;
  virtual void notifyConnectionEstablished(int64_t epoch) = 0;
};

class TClient : public FaultInjectionObserver {
public:
  TClient(const Members& members, Options&& options);
  TClient(const std::string& host, int port, Options&& options);
  ~TClient() override;
  TClient(const TClient&) = delete;
  TClient& operator=(const TClient&) = delete;
  TClient(TClient&&) = delete;
  TClient& operator=(TClient&&) = delete;

  // The reply goes to `callback` on the callback thread; `callback` must
  // outlive the request.
  void execute(TCallback* callback, EncodedRequest&& req);
  std::future<redisReplyPtr> execute(EncodedRequest&& req);
  FollyFuture<redisReplyPtr> follyExecute(EncodedRequest&& req);

  // MULTI / EXEC blocks: one reply (the EXEC array) for the whole block.
  void execute(TCallback* callback, std::deque<EncodedRequest>&& reqs);
  std::future<redisReplyPtr> execute(std::deque<EncodedRequest>&& reqs);
  FollyFuture<redisReplyPtr> follyExecute(std::deque<EncodedRequest>&& reqs);

  template <typename... Args>
  std::future<redisReplyPtr> exec(const Args&... args) {
    return execute(EncodedRequest::make(args...));
  }

  // Synchronous helpers; never call them from a callback of this client.
  // Integer reply of EXISTS / DEL; throws std::runtime_error on a null or
  // non-integer reply.
  int64_t exists(const std::string& key);
  int64_t del(const std::string& key);
  // PING within `timeout`: 0, ETIME (no reply in time), ENOTCONN (request
  // discarded), EINVAL (unexpected reply).
  Status checkConnection(std::chrono::milliseconds timeout = std::chrono::seconds(1));

  void attachListener(ReconnectionListener* listener);
  bool detachListener(ReconnectionListener* listener);

  FaultInjector& getFaultInjector() { return faultInjector; }
  void notifyFaultInjectionsUpdated() override {}

private:
  void startEventLoop();
  void eventLoop(ThreadAssistant& assistant);
  void connect();
  void connectTCP();
  bool handleConnectionEpoch(ThreadAssistant& assistant);
  bool feed(const char* buf, size_t len);
  bool consumeReplies();
  void cleanup(bool shutdown);
  bool shouldPurgePendingRequests();
  void notifyConnectionEstablished();
  void notifyConnectionLost(int errc, const std::string& msg);
  int64_t integerCommand(const char* cmd, const std::string& key);

  Members members;
  std::unique_ptr<EndpointDecider> endpointDecider;
  Options options;
  std::chrono::steady_clock::time_point lastAvailable;
  bool successfulResponses = false;
  bool successfulResponsesEver = false;
  std::unique_ptr<NetworkStream> networkStream;
  ResponseBuilder responseBuilder;
  int64_t currentConnectionEpoch = 0;
  std::unique_ptr<ConnectionCore> connectionCore;
  EventFD shutdownEventFD;
  std::unique_ptr<WriterThread> writerThread;
  AssistedThread eventLoopThread;
  FaultInjector faultInjector;
  std::unique_ptr<HostResolver> hostResolver;
  std::mutex reconnectionListenersMtx;
  std::set<ReconnectionListener*> reconnectionListeners;
};

}  // namespace tclient
