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

// Counting semaphore. The count is an atomic: up() and a down() that finds
// the count positive take no lock; the mutex and the condition variable
// serve only threads that have to wait, and up() wakes one of them only
// when there is one.
class Semaphore {
public:
  explicit Semaphore(int64_t initial = 0) : count(initial) {}
  void up();
  // Raises the count without waking a waiter; wake() after a run of them
  // wakes every waiter (each takes what the run freed).
  void upQuietly();
  void wake();
  // Waits while the count is not positive, looking again every second.
  void down();
  void reset(int64_t n);
  int64_t getValue();

private:
  bool tryDown();

  std::mutex mtx;
  std::condition_variable cv;
  std::atomic<int64_t> count;
  // Threads inside the waiting part of down(). A waiter registers here
  // (under mtx) before it looks at the count; up() looks here after it
  // raised the count. Both are sequentially consistent, so either the
  // waiter sees the new count or up() sees the waiter and wakes it under
  // mtx.
  std::atomic<int64_t> waiters{0};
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
  // A slot given back without waking a waiting caller; wake() after a run.
  void releaseQuietly() {
    if (strategy.active()) semaphore.upQuietly();
  }
  void wake() {
    if (strategy.active()) semaphore.wake();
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
  void pop_front(size_t n) { queue.pop_front(n); }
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

  // Event-loop thread, around the replies of one read: between the two, the
  // callback thread and a caller waiting for a back-pressure slot are not
  // woken per reply but once, by endReplyRun (slots are given back at once
  // all the same). The run's replies are handed to the callback thread
  // together, and the answered requests are popped together, each under one
  // lock, at the end of the run (or before a message listener is called).
  // Saves a thread wake-up and two lock round trips per reply when replies
  // arrive in bursts.
  void beginReplyRun() { replyRunOpen = true; }
  void endReplyRun();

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
  void discardPendingQuietly();
  // Hands the run's replies to the callback thread, pops the run's answered
  // requests, and wakes the callback thread and callers waiting for a slot,
  // if asleep.
  void wakeWaiters();
  void popAnswered();
  void measurePerf(const StagedRequest& item);
  bool isExclusivePubsub() const { return listener != nullptr && exclusivePubsub; }

  Logger* logger;
  Handshake* handshake;
  BackpressureApplier backpressure;
  bool transparentUnavailable;
  MessageListener* listener;
  bool exclusivePubsub;
  size_t ignoredResponses = 0;
  // Inside a run of replies (event-loop thread only).
  bool replyRunOpen = false;
  // Requests answered inside the current run and still in the queue: the
  // queue's front trails the acknowledge position by this many items more
  // than the usual one until the run ends (event-loop thread only).
  size_t answeredNotPopped = 0;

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
