// Keeps the order of one client's conversation with the store: stages
// requests, hands them to the writer, matches replies to them, runs the
// connection handshake, routes push and subscription messages, and bounds the
// number of unanswered requests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>

#include "tclient/CallbackExecutorThread.hh"
#include "tclient/EncodedRequest.hh"
#include "tclient/FutureHandler.hh"
#include "tclient/Handshake.hh"
#include "tclient/Logger.hh"
#include "tclient/MessageListener.hh"
#include "tclient/Options.hh"
#include "tclient/PerfCallback.hh"
#include "tclient/TCallback.hh"
#include "tclient/ThreadSafeQueue.hh"

namespace tclient {

class StagedRequest {
public:
  StagedRequest(TCallback* cb, EncodedRequest&& req, size_t multi)
      : callback(cb), encodedRequest(std::move(req)), multiSize(multi) {}

  const char* getBuffer() const { return encodedRequest.getBuffer(); }
  size_t getLen() const { return encodedRequest.getLen(); }
  TCallback* getCallback() const { return callback; }
  size_t getMultiSize() const { return multiSize; }
  void setTimestamp() { mSendTs = std::chrono::system_clock::now(); }
  std::chrono::system_clock::time_point getTimestamp() const { return mSendTs; }

private:
  TCallback* callback;
  EncodedRequest encodedRequest;
  size_t multiSize;
  std::chrono::system_clock::time_point mSendTs{};
};

class Semaphore {
public:
  explicit Semaphore(int64_t initial = 0) : count(initial) {}
  void up();
  // Waits while the count is not positive, looking again every second.
  void down();
  void reset(int64_t n);
  int64_t getValue();

private:
  std::mutex mtx;
  std::condition_variable cv;
  int64_t count;
};

class BackpressureApplier {
public:
  explicit BackpressureApplier(const BackpressureStrategy& strat) : strategy(strat) {
    if (strategy.active()) {
      semaphore.reset(static_cast<int64_t>(strategy.getRequestLimit()));
    }
  }
  void reserve() {
    if (strategy.active()) semaphore.down();
  }
  void release() {
    if (strategy.active()) semaphore.up();
  }

private:
  BackpressureStrategy strategy;
  Semaphore semaphore;
};

class RequestQueue {
public:
  using Queue = WaitableQueue<StagedRequest, 5000>;
  using Iterator = Queue::Iterator;

  RequestQueue() { insertDummyRequest(); }

  Iterator begin() { return queue.begin(); }
  void pop_front() { queue.pop_front(); }
  size_t size() { return queue.size(); }
  void setBlockingMode(bool value) { queue.setBlockingMode(value); }
  int64_t getNextSequenceNumber() { return queue.getNextSequenceNumber(); }
  template <typename... Args>
  int64_t emplace_back(Args&&... args) {
    return queue.emplace_back(std::forward<Args>(args)...);
  }
  void reset() {
    queue.reset();
    insertDummyRequest();
  }

private:
  void insertDummyRequest() {
    queue.emplace_back(nullptr, EncodedRequest::make("dummy"), 0);
  }
  Queue queue;
};

class ConnectionCore {
public:
  ConnectionCore(Logger* log, Handshake* hs, const BackpressureStrategy& bp, bool transUnavail,
                 MessageListener* listener, bool exclpubsub, TPerfCallback* perfCb);
  ~ConnectionCore() = default;
  ConnectionCore(const ConnectionCore&) = delete;
  ConnectionCore& operator=(const ConnectionCore&) = delete;

  void stage(TCallback* callback, EncodedRequest&& req, size_t multiSize = 0);
  std::future<redisReplyPtr> stage(EncodedRequest&& req, size_t multiSize = 0);
  FollyFuture<redisReplyPtr> follyStage(EncodedRequest&& req, size_t multiSize = 0);

  // Writer thread: the next request to send, or null (may sleep while the
  // queues block and nothing is there).
  StagedRequest* getNextToWrite();
  // Writer thread, normal phase only: the next request if it has already
  // arrived and is at most maxLength bytes long, never waiting; null (and
  // nothing taken) otherwise, during the handshake and in exclusive pub/sub
  // mode. Lets the writer put several small requests into one send.
  StagedRequest* getNextToWriteIfArrived(size_t maxLength);

  // Event-loop thread: false means the reply broke the protocol.
  bool consumeResponse(redisReplyPtr&& reply);

  // Prepares the next connection: handshake restarted, everything
  // unanswered written again. The writer must be stopped.
  void reconnection();
  // Answers every unanswered request with a null reply; their number.
  size_t clearAllPending();
  void setBlockingMode(bool value);
  bool hasPerfCb() const { return mPerfCb != nullptr; }

private:
  void acknowledgePending(redisReplyPtr&& reply);
  void discardPending();
  void measurePerf(const StagedRequest& item);
  bool isExclusivePubsub() const { return listener != nullptr && exclusivePubsub; }

  Logger* logger;
  Handshake* handshake;
  BackpressureApplier backpressure;
  bool transparentUnavailable;
  MessageListener* listener;
  bool exclusivePubsub;
  size_t ignoredResponses = 0;

  WaitableQueue<StagedRequest, 15> handshakeRequests;
  WaitableQueue<StagedRequest, 15>::Iterator handshakeIterator;
  std::atomic<bool> inHandshake{true};

  RequestQueue::Iterator nextToWriteIterator;
  RequestQueue::Iterator nextToAcknowledgeIterator;
  RequestQueue requestQueue;

  FutureHandler futureHandler;
  FollyFutureHandler follyFutureHandler;
  CallbackExecutorThread cbExecutor;
  TPerfCallback* mPerfCb;
  std::mutex mtx;
};

}  // namespace tclient
