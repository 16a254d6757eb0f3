/*
 * Matches replies to requests purely by their order on one connection. stage() appends to
 * requestQueue under mtx, getNextToWrite() moves the write iterator along it, and
 * consumeResponse() moves the acknowledge iterator behind, passing each reply to the callback
 * executor. Outside exclusive pub/sub mode an unanswered entry stays queued until
 * clearAllPending(), so reconnection() can rewind and have it written again. A handshake, if there
 * is one, has its own queue and goes first. While replyRunOpen is set, wake-ups and pops are saved
 * up for wakeWaiters().
 */
#include "tclient/ConnectionCore.hh"

#include <strings.h>

#include <cstring>

#include "tclient/Formatting.hh"
#include "tclient/MessageParser.hh"

namespace tclient {

// The count is raised before waiters is read, while down() raises waiters before it tries again,
// so one of the two sees the other. Taking mtx keeps the notification from falling between a
// waiter's failed try and its wait.
void Semaphore::up() {
  count.fetch_add(1);
  if (waiters.load() > 0) {
    std::lock_guard<std::mutex> lock(mtx);
    cv.notify_one();
  }
}

// Adds a unit without notifying; wake() has to follow once the series is complete, or a sleeper
// notices only at its one-second timeout.
void Semaphore::upQuietly() {
  count.fetch_add(1);
}

void Semaphore::wake() {
  if (waiters.load() > 0) {
    std::lock_guard<std::mutex> lock(mtx);
    cv.notify_all();
  }
}

bool Semaphore::tryDown() {
  int64_t c = count.load();
  // A failed exchange reloads c, so each try uses the current count and cannot take it below zero.
  while (c > 0) {
    if (count.compare_exchange_weak(c, c - 1)) {
      return true;
    }
  }
  return false;
}

void Semaphore::down() {
  if (tryDown()) {
    return;
  }
  std::unique_lock<std::mutex> lock(mtx);
  waiters.fetch_add(1);
  while (!tryDown()) {
    cv.wait_until(lock, std::chrono::system_clock::now() + std::chrono::seconds(1));
  }
  waiters.fetch_sub(1);
}

void Semaphore::reset(int64_t n) {
  std::lock_guard<std::mutex> lock(mtx);
  count.store(n);
  cv.notify_all();
}

int64_t Semaphore::getValue() {
  return count.load();
}

ConnectionCore::ConnectionCore(Logger* log, Handshake* hs, const BackpressureStrategy& bp,
                               bool transUnavail, MessageListener* lst, bool exclpubsub,
                               TPerfCallback* perfCb)
    : logger(log),
      handshake(hs),
      backpressure(bp),
      transparentUnavailable(transUnavail),
      listener(lst),
      exclusivePubsub(exclpubsub),
      mPerfCb(perfCb) {
  reconnection();
}

void ConnectionCore::stage(TCallback* callback, EncodedRequest&& req, size_t multiSize) {
  // Reserved before mtx is taken: should this wait for room, other threads and clearAllPending()
  // can still get the lock.
  backpressure.reserve();
  std::lock_guard<std::mutex> lock(mtx);
  requestQueue.emplace_back(callback, std::move(req), multiSize);
}

std::future<redisReplyPtr> ConnectionCore::stage(EncodedRequest&& req, size_t multiSize) {
  backpressure.reserve();
  std::lock_guard<std::mutex> lock(mtx);
  // These requests all share one handler as callback, so only the order tells which future a reply
  // belongs to. Creating the future and queueing the request under one lock keeps both orders
  // equal.
  std::future<redisReplyPtr> fut = futureHandler.stage();
  requestQueue.emplace_back(&futureHandler, std::move(req), multiSize);
  return fut;
}

FollyFuture<redisReplyPtr> ConnectionCore::follyStage(EncodedRequest&& req, size_t multiSize) {
  backpressure.reserve();
  std::lock_guard<std::mutex> lock(mtx);
  FollyFuture<redisReplyPtr> fut = follyFutureHandler.stage();
  requestQueue.emplace_back(&follyFutureHandler, std::move(req), multiSize);
  return fut;
}

StagedRequest* ConnectionCore::getNextToWrite() {
  if (inHandshake) {
    StagedRequest* item = handshakeIterator.getItemBlockOrNull();
    if (item == nullptr) {
      return nullptr;
    }
    handshakeIterator.next();
    return item;
  }

  // Fetched before the discards below, which stop short of it: with the writer at 5 and
  // acknowledgements at 3, entries 3 and 4 go and 5 stays.
  StagedRequest* item = nextToWriteIterator.getItemBlockOrNull();
  if (isExclusivePubsub()) {
    // No reply will ever be matched to a written request: drop them now.
    while (nextToAcknowledgeIterator.seq() < nextToWriteIterator.seq()) {
      discardPending();
    }
  }
  if (item == nullptr) {
    return nullptr;
  }
  nextToWriteIterator.next();
  return item;
}

// Does not wait for a request to arrive. One longer than maxLength is left next in line for a
// later call.
StagedRequest* ConnectionCore::getNextToWriteIfArrived(size_t maxLength) {
  if (inHandshake || isExclusivePubsub() || !nextToWriteIterator.itemHasArrived()) {
    return nullptr;
  }
  StagedRequest* item = &nextToWriteIterator.item();
  if (item->getLen() > maxLength) {
    return nullptr;
  }
  nextToWriteIterator.next();
  return item;
}

namespace {
bool startsWith(const redisReply* reply, const char* prefix) {
  size_t n = std::strlen(prefix);
  return reply->len >= n && std::memcmp(reply->str, prefix, n) == 0;
}

bool isStatusIgnoringCase(const redisReply* reply, const char* text) {
  size_t n = std::strlen(text);
  return reply->type == REDIS_REPLY_STATUS && reply->len == n &&
         strncasecmp(reply->str, text, n) == 0;
}
}  // namespace

bool ConnectionCore::consumeResponse(redisReplyPtr&& reply) {
  if (transparentUnavailable && reply->type == REDIS_REPLY_ERROR &&
      (startsWith(reply.get(), "ERR unavailable") || startsWith(reply.get(), "UNAVAILABLE"))) {
    TCLIENT_LOG(logger, LogLevel::kWarn,
                "Cluster is temporarily unavailable: " + std::string(reply->str, reply->len));
    // The request is not acknowledged, so it stays queued and reconnection() puts it up for
    // writing again.
    return false;
  }

  if (inHandshake) {
    Handshake::Status verdict = handshake->validateResponse(reply);
    if (verdict == Handshake::Status::INVALID) {
      return false;
    }
    if (verdict == Handshake::Status::VALID_COMPLETE) {
      inHandshake = false;
      // Releases a writer waiting in getNextToWrite() for another handshake request; it gets null,
      // and its next call turns to the ordinary queue.
      handshakeRequests.setBlockingMode(false);
      return true;
    }
    handshakeRequests.emplace_back(nullptr, EncodedRequest(handshake->provideHandshake()), 0);
    return true;
  }

  if (reply->type == REDIS_REPLY_PUSH) {
    if (listener == nullptr) {
      return true;
    }
    Message message;
    // The parser gets its own reference, because the reply is still needed for the log line if
    // parsing fails.
    if (!MessageParser::parse(redisReplyPtr(reply), message)) {
      TCLIENT_LOG(logger, LogLevel::kWarn,
                  "Unable to parse incoming PUSH type message: " + describeRedisReply(reply));
      return false;
    }
    // The listener may wait for replies handed over earlier in this run.
    wakeWaiters();
    listener->handleIncomingMessage(message);
    return true;
  }

  if (isExclusivePubsub()) {
    Message message;
    if (!MessageParser::parse(redisReplyPtr(reply), message)) {
      TCLIENT_LOG(logger, LogLevel::kWarn,
                  "Unable to parse incoming message while connection is in PUB/SUB mode: " +
                      describeRedisReply(reply));
      return false;
    }
    wakeWaiters();
    listener->handleIncomingMessage(message);
    return true;
  }

  if (!nextToAcknowledgeIterator.itemHasArrived()) {
    TCLIENT_LOG(logger, LogLevel::kError,
                "Server is sending more responses than there were requests ?!?");
    return false;
  }

  size_t multiSize = nextToAcknowledgeIterator.item().getMultiSize();
  if (multiSize == 0) {
    acknowledgePending(std::move(reply));
    return true;
  }

  // multiSize counts MULTI plus the commands inside the block. For two commands it is 3: reply 1
  // must be OK, replies 2 and 3 QUEUED, and reply 4, the result of EXEC, is the one that reaches
  // the callback.
  ignoredResponses++;
  size_t c = ignoredResponses;
  if (c == 1) {
    if (isStatusIgnoringCase(reply.get(), "OK")) {
      return true;
    }
    TCLIENT_LOG(logger, LogLevel::kError,
                "Expected OK response at start of MULTI block (multi-size=" +
                    std::to_string(multiSize) + ", current response number=" +
                    std::to_string(c) + "), received: " + describeRedisReply(reply));
    return false;
  }
  if (c > multiSize) {
    ignoredResponses = 0;
    acknowledgePending(std::move(reply));
    return true;
  }
  if (isStatusIgnoringCase(reply.get(), "QUEUED")) {
    return true;
  }
  TCLIENT_LOG(logger, LogLevel::kError,
              "Expected QUEUED response within MULTI block (multi-size=" +
                  std::to_string(multiSize) + ", current response number=" + std::to_string(c) +
                  "), received: " + describeRedisReply(reply));
  return false;
}

void ConnectionCore::acknowledgePending(redisReplyPtr&& reply) {
  // The reference must not be used after the discard, which moves past the entry and may pop
  // others.
  StagedRequest& item = nextToAcknowledgeIterator.item();
  if (mPerfCb != nullptr) {
    measurePerf(item);
  }
  if (replyRunOpen) {
    cbExecutor.stageQuietly(item.getCallback(), std::move(reply));
    discardPendingQuietly();
  } else {
    cbExecutor.stage(item.getCallback(), std::move(reply));
    discardPending();
  }
}

void ConnectionCore::discardPending() {
  nextToAcknowledgeIterator.next();
  requestQueue.pop_front();
  backpressure.release();
}

void ConnectionCore::discardPendingQuietly() {
  nextToAcknowledgeIterator.next();
  answeredNotPopped++;
  backpressure.releaseQuietly();
}

void ConnectionCore::endReplyRun() {
  replyRunOpen = false;
  wakeWaiters();
}

// Catches up on the callbacks, queue entries and backpressure units held back during a reply run.
// The run itself stays open, so consumeResponse() can call this midway, before a listener is run.
void ConnectionCore::wakeWaiters() {
  cbExecutor.wake();
  popAnswered();
  backpressure.wake();
}

void ConnectionCore::popAnswered() {
  if (answeredNotPopped > 0) {
    requestQueue.pop_front(answeredNotPopped);
    answeredNotPopped = 0;
  }
}

void ConnectionCore::measurePerf(const StagedRequest& item) {
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now() - item.getTimestamp())
                     .count();
  // Whole microseconds: 1,500,999 ns are reported as 1500.
  mPerfCb->reportMetric("rtt_us", elapsed / 1000);
}

// Entries answered quietly must have been popped before this rewind, or they would be written a
// second time.
void ConnectionCore::reconnection() {
  if (handshake != nullptr) {
    inHandshake = true;
    handshake->restart();
    handshakeRequests.reset();
    handshakeRequests.emplace_back(nullptr, EncodedRequest(handshake->provideHandshake()), 0);
    handshakeIterator = handshakeRequests.begin();
  } else {
    inHandshake = false;
  }
  ignoredResponses = 0;
  nextToWriteIterator = requestQueue.begin();
  // The front entry is one already done with. It is skipped here and left out of the count in
  // clearAllPending(); each acknowledgement pops it and leaves the newly answered entry in front.
  nextToWriteIterator.next();
  nextToAcknowledgeIterator = nextToWriteIterator;
}

// Answers every unanswered request with a null reply, then starts over with an emptied queue. mtx
// is held throughout, so no request can be staged between the last answer and the reset and be
// lost without one.
size_t ConnectionCore::clearAllPending() {
  std::lock_guard<std::mutex> lock(mtx);
  inHandshake = false;
  size_t n = requestQueue.size() - 1;
  while (nextToAcknowledgeIterator.itemHasArrived()) {
    acknowledgePending(redisReplyPtr());
  }
  requestQueue.reset();
  reconnection();
  return n;
}

void ConnectionCore::setBlockingMode(bool value) {
  handshakeRequests.setBlockingMode(value);
  requestQueue.setBlockingMode(value);
}

}  // namespace tclient
