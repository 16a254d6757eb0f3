/*
 * Runs a Redis connection on a background event loop thread that connects, reads replies and
 * reconnects. Callers stage requests in the connection core, the writer thread is given each new
 * stream, and the event loop parses what comes back and passes it to the core. One pass of the
 * loop is a connection epoch; the state it leaves is cleaned up when the next one starts, which is
 * also where pending requests are kept or discarded by the retry strategy. Blocking calls such as
 * exists() wait for replies read by the event loop, so they must not be made on that thread.
 */
#include "tclient/TClient.hh"

#include <poll.h>
#include <unistd.h>
#include <signal.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>

#include "tclient/Formatting.hh"
#include "tclient/network/AsyncConnector.hh"

namespace tclient {

TClient::TClient(const Members& mem, Options&& opts)
    : members(mem), options(std::move(opts)), faultInjector(*this) {
  startEventLoop();
}

TClient::TClient(const std::string& host, int port, Options&& opts)
    : TClient(Members(host, port), std::move(opts)) {}

TClient::~TClient() {
  // The stop flag is raised before the descriptor is signalled: an event
  // loop woken by the descriptor then always sees the stop as well, and
  // ends instead of starting one more connection epoch (whose cleanup would
  // clear the pending requests as "Backend is unavailable" before the
  // shutdown's own cleanup below).
  eventLoopThread.stop();
  shutdownEventFD.notify();
  // The final cleanup touches the stream and parser without a lock, so the event loop must have
  // ended before it.
  eventLoopThread.join();
  cleanup(true);
}

// Builds the parts in order of dependence: later ones hold raw pointers or references to earlier
// ones. The thread starts last because it uses them all at once.
void TClient::startEventLoop() {
  if (!options.logger) {
    options.logger = std::make_shared<StandardErrorLogger>();
  }
  if (!options.handshake && options.ensureConnectionIsPrimed) {
    options.handshake = std::make_unique<PingHandshake>("");
  }
  hostResolver = std::make_unique<HostResolver>(options.logger.get());
  endpointDecider =
      std::make_unique<EndpointDecider>(options.logger.get(), hostResolver.get(), members);
  // Starts the clock for the retry time-out, so a client that never connects is measured from its
  // construction.
  lastAvailable = std::chrono::steady_clock::now();
  connectionCore = std::make_unique<ConnectionCore>(
      options.logger.get(), options.handshake.get(), options.backpressureStrategy,
      options.transparentRedirects, options.messageListener.get(), options.exclusivePubsub,
      options.mPerfCb.get());
  writerThread =
      std::make_unique<WriterThread>(options.logger.get(), *connectionCore, shutdownEventFD);
  eventLoopThread.reset(&TClient::eventLoop, this);
}

// ---- requests -------------------------------------------------------------

void TClient::execute(TCallback* callback, EncodedRequest&& req) {
  connectionCore->stage(callback, std::move(req), 0);
}

std::future<redisReplyPtr> TClient::execute(EncodedRequest&& req) {
  return connectionCore->stage(std::move(req), 0);
}

FollyFuture<redisReplyPtr> TClient::follyExecute(EncodedRequest&& req) {
  return connectionCore->follyStage(std::move(req), 0);
}

void TClient::execute(TCallback* callback, std::deque<EncodedRequest>&& reqs) {
  // Read before the move below empties the queue; for 3 requests the core is told 4.
  size_t n = reqs.size();
  connectionCore->stage(callback, EncodedRequest::fuseIntoBlockAndSurround(std::move(reqs)),
                        n + 1);
}

std::future<redisReplyPtr> TClient::execute(std::deque<EncodedRequest>&& reqs) {
  size_t n = reqs.size();
  return connectionCore->stage(EncodedRequest::fuseIntoBlockAndSurround(std::move(reqs)), n + 1);
}

FollyFuture<redisReplyPtr> TClient::follyExecute(std::deque<EncodedRequest>&& reqs) {
  size_t n = reqs.size();
  return connectionCore->follyStage(EncodedRequest::fuseIntoBlockAndSurround(std::move(reqs)),
                                    n + 1);
}

int64_t TClient::integerCommand(const char* cmd, const std::string& key) {
  redisReplyPtr reply = execute(EncodedRequest::make(cmd, key)).get();
  if (!reply || reply->type != REDIS_REPLY_INTEGER) {
    // The first letter is enough to pick the word, as the only commands passed in are EXISTS and
    // DEL.
    std::string lower = cmd[0] == 'E' ? "exists" : "del";
    throw std::runtime_error("[FATAL] Error " + lower + " key: " + key +
                             ": Unexpected/null reply ");
  }
  return reply->integer;
}

int64_t TClient::exists(const std::string& key) { return integerCommand("EXISTS", key); }

int64_t TClient::del(const std::string& key) { return integerCommand("DEL", key); }

Status TClient::checkConnection(std::chrono::milliseconds timeout) {
  std::future<redisReplyPtr> fut = exec("PING");
  // Giving up here does not withdraw the PING; it stays with the core and its reply is ignored.
  if (fut.wait_for(timeout) != std::future_status::ready) {
    return Status(ETIME, "time-out while waiting on PING reply");
  }
  redisReplyPtr reply = fut.get();
  if (!reply) {
    return Status(ENOTCONN, "connection not active");
  }
  if (reply->type == REDIS_REPLY_STATUS && std::string(reply->str, reply->len) == "PONG") {
    return Status();
  }
  return Status(EINVAL, "Received unexpected response to PING request: " +
                            describeRedisReply(reply));
}

// ---- listeners ------------------------------------------------------------

void TClient::attachListener(ReconnectionListener* listener) {
  std::lock_guard<std::mutex> lock(reconnectionListenersMtx);
  reconnectionListeners.insert(listener);
}

bool TClient::detachListener(ReconnectionListener* listener) {
  // Notifications run under the same lock, so once this returns, no call into the listener is
  // still in progress. For the same reason a listener must not attach or detach from inside a
  // notification: the mutex is not recursive.
  std::lock_guard<std::mutex> lock(reconnectionListenersMtx);
  return reconnectionListeners.erase(listener) > 0;
}

void TClient::notifyConnectionEstablished() {
  std::lock_guard<std::mutex> lock(reconnectionListenersMtx);
  for (ReconnectionListener* l : reconnectionListeners) {
    l->notifyConnectionEstablished(currentConnectionEpoch);
  }
}

void TClient::notifyConnectionLost(int errc, const std::string& msg) {
  std::lock_guard<std::mutex> lock(reconnectionListenersMtx);
  for (ReconnectionListener* l : reconnectionListeners) {
    l->notifyConnectionLost(currentConnectionEpoch, errc, msg);
  }
}

// ---- event loop -----------------------------------------------------------

void TClient::eventLoop(ThreadAssistant& assistant) {
  // Process-wide: a write to a connection closed by the peer then fails with an error instead of
  // ending the process.
  signal(SIGPIPE, SIG_IGN);
  std::chrono::milliseconds backoff(1);
  while (true) {
    connect();
    // True once a read found the connection alive, so a working connection resets the wait. Failed
    // rounds wait 1 ms, 2 ms, 3 ms and so on, growing by one up to 2048 ms.
    if (handleConnectionEpoch(assistant)) {
      backoff = std::chrono::milliseconds(1);
    }
    if (!assistant.terminationRequested()) {
      assistant.wait_for(backoff);
    }
    if (assistant.terminationRequested()) {
      // Hands over complete replies still held by the parser before the thread ends.
      feed(nullptr, 0);
      return;
    }
    // Must precede the next connect(), whose cleanup compares lastAvailable with the retry
    // time-out and clears this flag.
    if (successfulResponses) {
      lastAvailable = std::chrono::steady_clock::now();
    }
    if (backoff < std::chrono::milliseconds(2048)) {
      backoff += std::chrono::milliseconds(1);
    }
  }
}

void TClient::connect() {
  // The first epoch has nothing to clean up. The number is raised before the cleanup, so the retry
  // check there already sees the new epoch.
  if (currentConnectionEpoch++ != 0) {
    cleanup(false);
  }
  connectTCP();
}

void TClient::connectTCP() {
  ServiceEndpoint endpoint;
  // On this and the other early returns networkStream stays empty, which handleConnectionEpoch()
  // reports as a failed epoch.
  if (!endpointDecider->getNextEndpoint(endpoint)) {
    return;
  }
  AsyncConnector connector(endpoint);
  // Also watches the shutdown descriptor, so that a slow connect does not hold up the destructor.
  if (!connector.blockUntilReady(shutdownEventFD.getFD(), options.tcpTimeout)) {
    return;
  }
  if (!connector.ok()) {
    TCLIENT_LOG(options.logger.get(), LogLevel::kInfo,
                "Encountered an error when connecting to " + endpoint.getString() + ": " +
                    connector.getError());
    return;
  }
  int fd = connector.release();
  networkStream.reset();
  try {
    // TLS checks the name of the member as configured or redirected to.
    networkStream = std::make_unique<NetworkStream>(
        fd, options.tlsconfig, endpointDecider->getCurrentTarget().getHost());
  } catch (const std::exception& e) {
    // The descriptor was handed over: a stream that failed to build is
    // closed here, and this epoch has no connection.
    TCLIENT_LOG(options.logger.get(), LogLevel::kError,
                "Unable to set up the connection to " + endpoint.getString() + ": " + e.what());
    ::close(fd);
    return;
  }
  if (networkStream->ok()) {
    // Listeners hear of the connection before the writer thread is given the stream.
    notifyConnectionEstablished();
    writerThread->activate(networkStream.get());
  }
}

bool TClient::handleConnectionEpoch(ThreadAssistant& assistant) {
  if (!networkStream || !networkStream->ok()) {
    return false;
  }
  pollfd polls[2];
  polls[0].fd = shutdownEventFD.getFD();
  polls[0].events = POLLIN;
  polls[1].fd = networkStream->getFd();
  polls[1].events = POLLIN;

  bool result = false;
  int lastRead = 0;
  char buffer[2048];
  while (networkStream->ok()) {
    polls[0].revents = 0;
    polls[1].revents = 0;
    // After a read that returned data, more may be waiting, so poll is skipped until a read comes
    // back empty. The second descriptor's result is not consulted: recv is tried after a 60 ms
    // time-out too.
    if (lastRead <= 0) {
      int rpoll = poll(polls, 2, 60);
      if (rpoll < 0 && errno != EINTR) {
        break;
      }
    }
    // The flag is tested as well because revents stays zero on rounds that skip poll.
    if (polls[0].revents != 0 || assistant.terminationRequested()) {
      notifyConnectionLost(0, "shutdown requested");
      break;
    }
    RecvStatus st = networkStream->recv(buffer, sizeof(buffer), 0);
    if (!st.connectionAlive) {
      break;
    }
    result = true;
    lastRead = st.bytesRead;
    // feed() returns false for malformed bytes, for a redirection to follow and for a reply the
    // core refuses; each ends the epoch.
    if (st.bytesRead > 0 && !feed(buffer, static_cast<size_t>(st.bytesRead))) {
      notifyConnectionLost(22, "protocol violation");
      break;
    }
  }
  if (!networkStream->ok()) {
    notifyConnectionLost(networkStream->getErrno(), networkStream->getError());
  }
  return result;
}

bool TClient::feed(const char* buf, size_t len) {
  if (len > 0) {
    responseBuilder.feed(buf, len);
  }
  // The replies of these bytes are handed over as one run: the callback
  // thread and a caller waiting for a back-pressure slot wake once at its
  // end, however the run ends.
  struct ReplyRun {
    explicit ReplyRun(ConnectionCore& c) : core(c) { core.beginReplyRun(); }
    ~ReplyRun() { core.endReplyRun(); }
    ConnectionCore& core;
  } run(*connectionCore);
  return consumeReplies();
}

bool TClient::consumeReplies() {
  while (true) {
    redisReplyPtr reply;
    ResponseBuilder::Status st = responseBuilder.pull(reply);
    if (st == ResponseBuilder::Status::kProtocolError) {
      return false;
    }
    if (st == ResponseBuilder::Status::kIncomplete) {
      return true;
    }

    // The length is checked first so that six bytes can be read. For "MOVED 42 hostA:6379" the
    // split gives three parts and then host and port; text of another shape falls through and is
    // delivered as an ordinary error.
    if (options.transparentRedirects && reply->type == REDIS_REPLY_ERROR && reply->len >= 6 &&
        std::string(reply->str, 6) == "MOVED ") {
      std::vector<std::string> parts = split(std::string(reply->str, reply->len), " ");
      if (parts.size() == 3) {
        std::vector<std::string> hostPort = split(parts[2], ":");
        if (hostPort.size() == 2) {
          const std::string& portText = hostPort[1];
          char* end = nullptr;
          // strtoll only sets errno on failure, so an old value has to be cleared. The test of
          // *end rejects text such as "6379x".
          errno = 0;
          long long port = portText.empty() ? 0 : strtoll(portText.c_str(), &end, 10);
          if (!portText.empty() && errno == 0 && end != nullptr && *end == '\0' &&
              port != LLONG_MIN && port != LLONG_MAX) {
            endpointDecider->registerRedirection(
                Endpoint(hostPort[0], static_cast<int>(port)));
            // Ends the epoch so that the next connect() can go to the registered target. The reply
            // is not passed to the core, so the caller does not see the redirection.
            return false;
          }
        }
      }
    }

    if (!connectionCore->consumeResponse(std::move(reply))) {
      return false;
    }
    successfulResponses = true;
  }
}

void TClient::cleanup(bool shutdown) {
  // The writer thread holds a raw pointer to the stream and must let go of it before the stream is
  // destroyed.
  writerThread->deactivate();
  networkStream.reset();
  // Bytes of a half-received reply must not be joined to those of the next connection.
  responseBuilder.restart();
  // Folded in before the flag is cleared, and before shouldPurgePendingRequests() reads it.
  successfulResponsesEver = successfulResponsesEver || successfulResponses;
  successfulResponses = false;

  if (shouldPurgePendingRequests()) {
    size_t n = connectionCore->clearAllPending();
    if (shutdown) {
      TCLIENT_LOG(options.logger.get(), LogLevel::kDebug,
                  "Shutting down TClient, discarding " + std::to_string(n) + " pending requests");
    } else {
      TCLIENT_LOG(options.logger.get(), LogLevel::kInfo,
                  "Backend is unavailable, discarding " + std::to_string(n) +
                      " pending requests");
    }
  }
  connectionCore->reconnection();
}

bool TClient::shouldPurgePendingRequests() {
  const RetryStrategy& retry = options.retryStrategy;
  switch (retry.getMode()) {
    case RetryStrategy::Mode::kInfiniteRetries:
      return false;
    case RetryStrategy::Mode::kRetryWithTimeout:
      if (std::chrono::steady_clock::now() <= lastAvailable + retry.getTimeout()) {
        return false;
      }
      break;
    case RetryStrategy::Mode::kNRetries:
      // With 3 retries, requests survive the cleanup at epoch 3 and may be discarded at epoch 4.
      if (currentConnectionEpoch <= retry.getRetries()) {
        return false;
      }
      break;
    default:
      break;
  }
  // Without a single success so far, requests are kept until the decider has gone through its
  // endpoints, so one dead member at the start does not fail them.
  if (successfulResponsesEver) {
    return true;
  }
  return endpointDecider->madeFullCircle();
}

}  // namespace tclient
