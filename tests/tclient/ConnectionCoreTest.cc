// The connection core without a network: staging order, reply matching,
// MULTI accounting, unavailability hiding, push routing, handshake phase,
// clearing, rewinding after a lost connection and back-pressure.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RecordingLogger.hh"
#include "TestCallbacks.hh"
#include "tclient/CallbackExecutorThread.hh"
#include "tclient/ConnectionCore.hh"
#include "tclient/ResponseBuilder.hh"

using namespace tclient;
using RB = ResponseBuilder;

namespace {

std::string bufferOf(const StagedRequest* req) {
  return req ? std::string(req->getBuffer(), req->getLen()) : "<none>";
}

// Expected bytes come from the encoder that the requests use, so the comparisons check which
// request is written and in what order, not the encoding itself.
std::string encoded(const std::vector<std::string>& chunks) {
  EncodedRequest r(chunks);
  return std::string(r.getBuffer(), r.getLen());
}

// Builds cores whose defaults are the plain case. The handshake, listener and performance callback
// are passed as raw pointers, so a test declares them before the core and they are destroyed after
// it. The logger outlives the cores of a test body and gathers the lines of them all, which is why
// tests call take() before a step whose lines they compare.
struct CoreFixture : public ::testing::Test {
  RecordingLogger logger{LogLevel::kDebug};

  std::unique_ptr<ConnectionCore> makeCore(Handshake* hs = nullptr, bool transUnavail = true,
                                           MessageListener* listener = nullptr,
                                           bool exclusive = false,
                                           BackpressureStrategy bp = BackpressureStrategy::Default(),
                                           TPerfCallback* perf = nullptr) {
    auto core = std::make_unique<ConnectionCore>(&logger, hs, bp, transUnavail, listener,
                                                 exclusive, perf);
    core->setBlockingMode(false);  // getNextToWrite returns null when idle
    return core;
  }
};

// Keeps no lock: the tests read messages right after consumeResponse, relying on the listener
// being called before that returns.
class MessageRecorder : public MessageListener {
public:
  void handleIncomingMessage(const Message& m) override { messages.push_back(m); }
  std::vector<Message> messages;
};

// Needs two status replies: step goes from 0 to 1 with VALID_INCOMPLETE, then from 1 to 2 with
// VALID_COMPLETE. Another type of reply, or null, is INVALID and leaves step where it was, so it
// takes restart() to get back to STEP1.
class TwoStepHandshake : public Handshake {
public:
  std::vector<std::string> provideHandshake() override {
    return {step == 0 ? "STEP1" : "STEP2"};
  }
  Status validateResponse(const redisReplyPtr& reply) override {
    if (!reply || reply->type != REDIS_REPLY_STATUS) return Status::INVALID;
    return ++step == 2 ? Status::VALID_COMPLETE : Status::VALID_INCOMPLETE;
  }
  void restart() override { step = 0; }
  std::unique_ptr<Handshake> clone() const override { return std::make_unique<TwoStepHandshake>(); }
  int step = 0;
};

}  // namespace

// Three ways of staging take turns: request i uses a callback, a std::future or a chained future
// as i % 3 is 0, 1 or 2. Its reply is the integer i, so the k-th callback gets 3k and the k-th
// future 3k + 1. Callbacks and continuations also append to one shared list, whose strict
// alternation shows that the kinds keep their order relative to each other.
TEST_F(CoreFixture, InterleavedCallbacksAndFuturesAreAnsweredInStagingOrder) {
  std::vector<std::string> order;
  std::mutex orderMtx;
  RecordingCallback cb(&order, &orderMtx, "cb");
  auto core = makeCore();
  std::vector<std::future<redisReplyPtr>> futures;
  std::vector<FollyFuture<kiv::futures::Unit>> follies;
  std::vector<int> expectedKinds;
  constexpr int kRequests = 3000;
  for (int i = 0; i < kRequests; i++) {
    switch (i % 3) {
      case 0:
        core->stage(&cb, EncodedRequest::make("GET", std::to_string(i)));
        break;
      case 1:
        futures.push_back(core->stage(EncodedRequest::make("GET", std::to_string(i))));
        break;
      default:
        follies.push_back(core->follyStage(EncodedRequest::make("GET", std::to_string(i)))
                              .thenValue([&order, &orderMtx](redisReplyPtr) {
                                std::lock_guard<std::mutex> lock(orderMtx);
                                order.push_back("folly");
                              }));
    }
  }
  for (int i = 0; i < kRequests; i++) {
    ASSERT_EQ(bufferOf(core->getNextToWrite()), encoded({"GET", std::to_string(i)}));
  }
  // Nothing has been answered yet, so a null here shows that written requests are not offered a
  // second time.
  EXPECT_EQ(core->getNextToWrite(), nullptr);
  for (int i = 0; i < kRequests; i++) {
    ASSERT_TRUE(core->consumeResponse(RB::makeInt(i)));
  }
  ASSERT_TRUE(cb.waitFor(kRequests / 3));
  auto replies = cb.take();
  for (size_t k = 0; k < replies.size(); k++) EXPECT_EQ(replies[k]->integer, int64_t(3 * k));
  for (size_t k = 0; k < futures.size(); k++) {
    ASSERT_EQ(futures[k].wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(futures[k].get()->integer, int64_t(3 * k + 1));
  }
  for (auto& f : follies) f.get(std::chrono::seconds(20));
  std::lock_guard<std::mutex> lock(orderMtx);
  ASSERT_EQ(order.size(), size_t(2 * kRequests / 3));
  for (size_t k = 0; k < order.size(); k++) EXPECT_EQ(order[k], k % 2 == 0 ? "cb" : "folly");
}

// The size passed to stage is the number of queued commands plus one, so 4 stands for three
// requests. The block takes five replies, one OK, three QUEUED and the final array, and the
// callback sees the array alone. The GET behind it would get the wrong reply if the count ended
// too early or too late.
TEST_F(CoreFixture, MultiBlockConsumesNPlusTwoRepliesAndDeliversOne) {
  RecordingCallback cb;
  auto core = makeCore();
  core->stage(&cb, EncodedRequest::make("MULTI-BLOCK"), 4);  // three requests
  core->stage(&cb, EncodedRequest::make("GET", "after"));
  ASSERT_NE(core->getNextToWrite(), nullptr);
  ASSERT_NE(core->getNextToWrite(), nullptr);

  EXPECT_TRUE(core->consumeResponse(RB::makeStatus("ok")));  // case ignored
  EXPECT_TRUE(core->consumeResponse(RB::makeStatus("QUEUED")));
  EXPECT_TRUE(core->consumeResponse(RB::makeStatus("queued")));
  EXPECT_TRUE(core->consumeResponse(RB::makeStatus("QUEUED")));
  // Gives the callback thread time to deliver a reply it should not have, so that the zero below
  // means something.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(cb.count(), 0u);
  EXPECT_TRUE(core->consumeResponse(RB::makeArr("a", "b", 3)));
  EXPECT_TRUE(core->consumeResponse(RB::makeStr("single")));
  ASSERT_TRUE(cb.waitFor(2));
  auto replies = cb.take();
  EXPECT_EQ(replies[0]->type, REDIS_REPLY_ARRAY);
  EXPECT_EQ(replyText(replies[1]), "single");
}

// Each case feeds good replies up to the last one, which must be refused. The first sends OK as a
// string instead of a status, so the type counts as well as the text; the second puts an error
// where QUEUED belongs. The response number in the log line counts from 1.
TEST_F(CoreFixture, MalformedMultiAnswersBreakTheConnection) {
  struct Case {
    std::vector<redisReplyPtr> replies;
    std::string logLine;
  };
  std::vector<Case> cases = {
      {{RB::makeStr("OK")},
       "Expected OK response at start of MULTI block (multi-size=3, current response "
       "number=1), received: \"OK\""},
      {{RB::makeStatus("OK"), RB::makeErr("ERR no")},
       "Expected QUEUED response within MULTI block (multi-size=3, current response "
       "number=2), received: (error) ERR no"},
  };
  for (auto& c : cases) {
    RecordingCallback cb;
    auto core = makeCore();
    core->stage(&cb, EncodedRequest::make("BLOCK"), 3);
    ASSERT_NE(core->getNextToWrite(), nullptr);
    for (size_t i = 0; i + 1 < c.replies.size(); i++) {
      EXPECT_TRUE(core->consumeResponse(std::move(c.replies[i])));
    }
    logger.take();
    EXPECT_FALSE(core->consumeResponse(std::move(c.replies.back())));
    auto lines = logger.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], (LoggedLine{LogLevel::kError, "consumeResponse", c.logLine}));
    // The block is written again, whole, on the next connection.
    core->reconnection();
    EXPECT_EQ(bufferOf(core->getNextToWrite()), encoded({"BLOCK"}));
  }
}

// The table fixes the rule by example: "ERR unavailable" and "UNAVAILABLE" are hidden, the
// lower-case "err unavailable" is not. For a hidden error consumeResponse returns false and the
// request stays queued for the next connection. Another error is an ordinary answer: it returns
// true and reaches the callback unchanged.
TEST_F(CoreFixture, UnavailabilityErrorsAreHiddenOnlyWhenAskedTo) {
  struct Case {
    bool transparent;
    std::string error;
    bool hidden;
  };
  std::vector<Case> cases = {
      {true, "ERR unavailable, try later", true},
      {true, "UNAVAILABLE cluster", true},
      {true, "err unavailable", false},
      {true, "ERR other", false},
      {false, "ERR unavailable", false},
  };
  for (const auto& c : cases) {
    RecordingCallback cb;
    auto core = makeCore(nullptr, c.transparent);
    core->stage(&cb, EncodedRequest::make("GET", "k"));
    ASSERT_NE(core->getNextToWrite(), nullptr);
    logger.take();
    EXPECT_EQ(core->consumeResponse(RB::makeErr(c.error)), !c.hidden) << c.error;
    if (c.hidden) {
      EXPECT_EQ(logger.take(), (std::vector<LoggedLine>{
                                   {LogLevel::kWarn, "consumeResponse",
                                    "Cluster is temporarily unavailable: " + c.error}}));
      // Still pending: the same request goes out again after reconnecting.
      core->reconnection();
      EXPECT_EQ(bufferOf(core->getNextToWrite()), encoded({"GET", "k"}));
    } else {
      ASSERT_TRUE(cb.waitFor(1));
      EXPECT_EQ(replyText(cb.take()[0]), c.error);
    }
  }
}

TEST_F(CoreFixture, RepliesWithoutRequestBreakTheConnection) {
  auto core = makeCore();
  EXPECT_FALSE(core->consumeResponse(RB::makeStatus("OK")));
  EXPECT_EQ(logger.take(), (std::vector<LoggedLine>{
                               {LogLevel::kError, "consumeResponse",
                                "Server is sending more responses than there were requests ?!?"}}));
  // Staged but not written yet still counts as pending for matching.
  RecordingCallback cb;
  core->stage(&cb, EncodedRequest::make("GET", "k"));
  EXPECT_TRUE(core->consumeResponse(RB::makeStatus("OK")));
  core.reset();  // before the callback goes
}

// A push message stands outside the request queue: here it arrives between a request and its
// reply, and the reply still finds its callback. Without a listener a push is accepted and
// dropped; with one, a push that cannot be parsed as a message makes consumeResponse return false.
TEST_F(CoreFixture, PushMessagesGoToTheListenerOrAreDropped) {
  auto push = [] { return RB::makePushArray({"pubsub", "message", "ch", "payload"}); };
  {
    auto core = makeCore();
    EXPECT_TRUE(core->consumeResponse(push()));  // no listener: dropped
  }
  MessageRecorder rec;
  RecordingCallback cb;
  auto core = makeCore(nullptr, true, &rec, false);
  core->stage(&cb, EncodedRequest::make("GET", "k"));
  ASSERT_NE(core->getNextToWrite(), nullptr);
  EXPECT_TRUE(core->consumeResponse(push()));
  ASSERT_EQ(rec.messages.size(), 1u);
  EXPECT_EQ(rec.messages[0].getChannel(), "ch");
  EXPECT_EQ(rec.messages[0].getPayload(), "payload");
  EXPECT_TRUE(core->consumeResponse(RB::makeStr("v")));  // ordinary reply still matched
  ASSERT_TRUE(cb.waitFor(1));
  logger.take();
  EXPECT_FALSE(core->consumeResponse(RB::makePushArray({"other", "x"})));
  auto lines = logger.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message.rfind("Unable to parse incoming PUSH type message: ", 0), 0u);
}

// In exclusive mode replies are not matched to requests. Asking for the next request drops the one
// written before it, so its callback stays silent, and a plain array goes to the listener although
// it is not of the push type. The status OK is no message and is refused.
TEST_F(CoreFixture, ExclusivePubsubDropsWrittenRequestsAndRoutesEveryReply) {
  MessageRecorder rec;
  RecordingCallback written, cleared;
  auto core = makeCore(nullptr, true, &rec, true);
  core->stage(&written, EncodedRequest::make("SUBSCRIBE", "ch"));
  ASSERT_NE(core->getNextToWrite(), nullptr);
  EXPECT_EQ(core->getNextToWrite(), nullptr);  // drops the written one
  EXPECT_TRUE(core->consumeResponse(RB::makeStringArray({"message", "ch", "hello"})));
  ASSERT_EQ(rec.messages.size(), 1u);
  EXPECT_EQ(rec.messages[0].getPayload(), "hello");
  EXPECT_FALSE(core->consumeResponse(RB::makeStatus("OK")));
  core->stage(&cleared, EncodedRequest::make("SUBSCRIBE", "other"));
  // One, not two: the first SUBSCRIBE has left the queue already.
  EXPECT_EQ(core->clearAllPending(), 1u);
  ASSERT_TRUE(cleared.waitFor(1));
  EXPECT_EQ(cleared.take()[0], nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(written.count(), 0u);
}

// Written and unwritten requests are treated alike: one has gone out and three have not, and all
// four get null, whichever way they were staged. Clearing an empty queue returns 0.
TEST_F(CoreFixture, ClearAllPendingAnswersEveryRequestWithNullInOrder) {
  auto core = makeCore();
  EXPECT_EQ(core->clearAllPending(), 0u);
  std::vector<std::string> order;
  std::mutex orderMtx;
  RecordingCallback a(&order, &orderMtx, "a"), b(&order, &orderMtx, "b");
  core->stage(&a, EncodedRequest::make("ONE"));
  auto fut = core->stage(EncodedRequest::make("TWO"));
  core->stage(&b, EncodedRequest::make("THREE"));
  auto folly = core->follyStage(EncodedRequest::make("FOUR"));
  ASSERT_NE(core->getNextToWrite(), nullptr);  // one written, three not
  EXPECT_EQ(core->clearAllPending(), 4u);
  // b was staged after a, and callbacks run in staging order, so waiting for b covers a as well.
  ASSERT_TRUE(b.waitFor(1));
  EXPECT_EQ(a.take()[0], nullptr);
  EXPECT_EQ(fut.get(), nullptr);
  EXPECT_EQ(folly.get(std::chrono::seconds(20)), nullptr);
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), order);
  EXPECT_EQ(core->getNextToWrite(), nullptr);
  EXPECT_EQ(core->clearAllPending(), 0u);
  // Numbering restarted: new requests flow normally.
  RecordingCallback c;
  core->stage(&c, EncodedRequest::make("FIVE"));
  EXPECT_EQ(bufferOf(core->getNextToWrite()), encoded({"FIVE"}));
  EXPECT_TRUE(core->consumeResponse(RB::makeInt(5)));
  ASSERT_TRUE(c.waitFor(1));
  core.reset();  // before the callbacks go
}

// Three requests go through three connections. The first completes the handshake, writes r1 to r3
// and gets the answer to r1. The second fails at STEP2, before a request is written. The third
// starts again at STEP1, although that step had been accepted before, and writes r2 and r3 alone.
// The callback gets three replies in all.
TEST_F(CoreFixture, ReconnectionRewritesOnlyUnansweredRequestsBehindTheHandshake) {
  TwoStepHandshake hs;
  RecordingCallback cb;
  auto core = makeCore(&hs);
  for (const char* k : {"r1", "r2", "r3"}) core->stage(&cb, EncodedRequest::make("GET", k));

  // Handshake phase: only handshake commands, the second after the first
  // verdict.
  EXPECT_EQ(bufferOf(core->getNextToWrite()), encoded({"STEP1"}));
  // STEP2 is held back until STEP1 has its verdict, and the staged requests wait as well.
  EXPECT_EQ(core->getNextToWrite(), nullptr);
  EXPECT_TRUE(core->consumeResponse(RB::makeStatus("OK")));
  EXPECT_EQ(bufferOf(core->getNextToWrite()), encoded({"STEP2"}));
  EXPECT_TRUE(core->consumeResponse(RB::makeStatus("OK")));
  for (const char* k : {"r1", "r2", "r3"}) {
    EXPECT_EQ(bufferOf(core->getNextToWrite()), encoded({"GET", k}));
  }
  EXPECT_TRUE(core->consumeResponse(RB::makeStr("v1")));

  core->reconnection();
  EXPECT_EQ(bufferOf(core->getNextToWrite()), encoded({"STEP1"}));
  EXPECT_TRUE(core->consumeResponse(RB::makeStatus("OK")));
  EXPECT_EQ(bufferOf(core->getNextToWrite()), encoded({"STEP2"}));
  EXPECT_FALSE(core->consumeResponse(RB::makeErr("ERR denied")));  // INVALID
  core->reconnection();
  EXPECT_EQ(bufferOf(core->getNextToWrite()), encoded({"STEP1"}));
  EXPECT_TRUE(core->consumeResponse(RB::makeStatus("OK")));
  EXPECT_EQ(bufferOf(core->getNextToWrite()), encoded({"STEP2"}));
  EXPECT_TRUE(core->consumeResponse(RB::makeStatus("OK")));
  EXPECT_EQ(bufferOf(core->getNextToWrite()), encoded({"GET", "r2"}));
  EXPECT_EQ(bufferOf(core->getNextToWrite()), encoded({"GET", "r3"}));
  EXPECT_TRUE(core->consumeResponse(RB::makeStr("v2")));
  EXPECT_TRUE(core->consumeResponse(RB::makeStr("v3")));
  ASSERT_TRUE(cb.waitFor(3));
  auto replies = cb.take();
  EXPECT_EQ(replyText(replies[0]), "v1");
  EXPECT_EQ(replyText(replies[2]), "v3");
}

// A, B and C are staged in three different ways to show that each takes a slot. With the limit at
// 3 the fourth call has to wait, so it runs in a thread of its own. One answered request frees one
// slot, and the join returns once D has it.
TEST_F(CoreFixture, BackpressureBlocksTheRequestBeyondTheLimit) {
  constexpr size_t kLimit = 3;
  RecordingCallback cb;  // outlives the core's callback thread
  auto core = makeCore(nullptr, true, nullptr, false,
                       BackpressureStrategy::RateLimitPendingRequests(kLimit));
  std::vector<std::future<redisReplyPtr>> futs;
  core->stage(&cb, EncodedRequest::make("A"));
  futs.push_back(core->stage(EncodedRequest::make("B")));
  auto folly = core->follyStage(EncodedRequest::make("C"));
  std::atomic<bool> staged{false};
  std::thread extra([&] {
    core->stage(&cb, EncodedRequest::make("D"));
    staged = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(staged.load());
  ASSERT_NE(core->getNextToWrite(), nullptr);
  EXPECT_TRUE(core->consumeResponse(RB::makeInt(1)));
  extra.join();
  EXPECT_TRUE(staged.load());
}

// Replies consumed inside a run reach their callbacks in order and give
// their back-pressure slots back; the callback thread and a caller waiting
// for a slot are woken at the end of the run.
TEST_F(CoreFixture, ReplyRunDeliversInOrderAndFreesSlotsForWaitingCallers) {
  // A and B take both slots, so C can be staged only after one of them is answered. It does not
  // matter whether the extra thread gets to its call before or after the run: it is either woken
  // at the end of the run or finds a free slot.
  constexpr size_t kLimit = 2;
  std::vector<std::string> order;
  std::mutex orderMtx;
  RecordingCallback a(&order, &orderMtx, "A"), b(&order, &orderMtx, "B"), c(&order, &orderMtx, "C");
  auto core = makeCore(nullptr, true, nullptr, false,
                       BackpressureStrategy::RateLimitPendingRequests(kLimit));
  core->stage(&a, EncodedRequest::make("A"));
  core->stage(&b, EncodedRequest::make("B"));
  std::promise<void> stagedC;
  std::future<void> stagedCFuture = stagedC.get_future();
  std::thread extra([&] {
    core->stage(&c, EncodedRequest::make("C"));  // waits for a slot
    stagedC.set_value();
  });
  ASSERT_NE(core->getNextToWrite(), nullptr);
  ASSERT_NE(core->getNextToWrite(), nullptr);
  core->beginReplyRun();
  EXPECT_TRUE(core->consumeResponse(RB::makeInt(1)));
  EXPECT_TRUE(core->consumeResponse(RB::makeInt(2)));
  core->endReplyRun();
  // The outcome is stored and the thread joined before the ASSERT, because ASSERT returns from the
  // test and destroying a joinable std::thread ends the program.
  bool staged = stagedCFuture.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  extra.join();
  ASSERT_TRUE(staged);
  ASSERT_TRUE(a.waitFor(1));
  ASSERT_TRUE(b.waitFor(1));
  StagedRequest* third = core->getNextToWrite();
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(bufferOf(third), encoded({"C"}));
  EXPECT_TRUE(core->consumeResponse(RB::makeInt(3)));  // outside a run: woken at once
  ASSERT_TRUE(c.waitFor(1));
  std::lock_guard<std::mutex> lock(orderMtx);
  EXPECT_EQ(order, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(a.take()[0]->integer, 1);
  EXPECT_EQ(b.take()[0]->integer, 2);
  EXPECT_EQ(c.take()[0]->integer, 3);
}

// A listener called inside a run may wait for the reply of a request
// answered earlier in the same run: that reply is delivered before the
// listener runs, not only at the end of the run.
TEST_F(CoreFixture, ListenerInsideAReplyRunFindsEarlierRepliesDelivered) {
  RecordingCallback cb;
  // Its wait takes place inside the consumeResponse call for the push, before endReplyRun is
  // reached, so it can succeed only if the earlier reply has been handed over by then.
  struct WaitingListener : MessageListener {
    explicit WaitingListener(RecordingCallback& c) : cb(c) {}
    void handleIncomingMessage(const Message&) override { sawReply = cb.waitFor(1); }
    RecordingCallback& cb;
    bool sawReply = false;
  } listener(cb);
  auto core = makeCore(nullptr, true, &listener, false);
  core->stage(&cb, EncodedRequest::make("GET", "k"));
  ASSERT_NE(core->getNextToWrite(), nullptr);
  core->beginReplyRun();
  EXPECT_TRUE(core->consumeResponse(RB::makeStr("v")));
  EXPECT_TRUE(core->consumeResponse(RB::makePushArray({"pubsub", "message", "ch", "payload"})));
  core->endReplyRun();
  EXPECT_TRUE(listener.sawReply);
  ASSERT_EQ(cb.count(), 1u);
  EXPECT_EQ(replyText(cb.take()[0]), "v");
}

// The semaphore's count is taken and given back without waiting while it is
// positive; quiet releases followed by one wake release every waiter that
// the released slots cover.
TEST(Semaphore, QuietReleasesAndOneWakeReleaseEveryWaiter) {
  // The count goes 2, 1, 0, back to 1 and down to 0, so the waiters below find nothing to take.
  // Three quiet releases then raise it by 3, and the single wake has to be enough for all three
  // waiters. Ending at 0 shows that each took exactly one slot.
  Semaphore sem(2);
  sem.down();
  sem.down();
  EXPECT_EQ(sem.getValue(), 0);
  sem.up();
  EXPECT_EQ(sem.getValue(), 1);
  sem.down();
  constexpr int kWaiters = 3;
  std::vector<std::future<void>> waiters;
  for (int i = 0; i < kWaiters; i++) {
    // launch::async forces a thread of its own; a deferred task would not start until asked for
    // its result, and wait_for would not report it ready.
    waiters.push_back(std::async(std::launch::async, [&] { sem.down(); }));
  }
  for (int i = 0; i < kWaiters; i++) sem.upQuietly();
  sem.wake();
  for (auto& w : waiters) {
    ASSERT_EQ(w.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  }
  EXPECT_EQ(sem.getValue(), 0);
}

// Two requests give two metrics: A is answered by a reply and B by clearAllPending, which counts
// as an answer here although B was never written. The value is checked for A alone, the request
// whose timestamp the test sets.
TEST_F(CoreFixture, PerformanceCallbackReportsRoundTripOfEveryAnsweredRequest) {
  struct Perf : TPerfCallback {
    void reportMetric(const std::string& name, int64_t value) override {
      std::lock_guard<std::mutex> lock(mtx);
      metrics.emplace_back(name, value);
    }
    std::mutex mtx;
    std::vector<std::pair<std::string, int64_t>> metrics;
  } perf;
  RecordingCallback cb;
  auto core = makeCore(nullptr, true, nullptr, false, BackpressureStrategy::Default(), &perf);
  EXPECT_TRUE(core->hasPerfCb());
  core->stage(&cb, EncodedRequest::make("A"));
  core->stage(&cb, EncodedRequest::make("B"));
  StagedRequest* req = core->getNextToWrite();
  req->setTimestamp();
  EXPECT_TRUE(core->consumeResponse(RB::makeInt(1)));
  core->clearAllPending();
  std::lock_guard<std::mutex> lock(perf.mtx);
  ASSERT_EQ(perf.metrics.size(), 2u);
  EXPECT_EQ(perf.metrics[0].first, "rtt_us");
  EXPECT_GE(perf.metrics[0].second, 0);
}

// Leaving the inner scope destroys the executor, which first delivers what is still queued, so the
// replies can be taken without a wait. Pairs with a null callback are skipped: from 0 to 9999
// there are 1429 multiples of 7, which leaves 8571 replies. Since 0 is one of them, the first
// reply is 1.
TEST(CallbackExecutor, DeliversEverythingStagedBeforeItStops) {
  RecordingCallback cb;
  {
    CallbackExecutorThread executor;
    for (int i = 0; i < 10000; i++) {
      executor.stage(i % 7 == 0 ? nullptr : &cb, RB::makeInt(i));
    }
  }
  auto replies = cb.take();
  ASSERT_EQ(replies.size(), 10000u - 1429u);
  EXPECT_EQ(replies[0]->integer, 1);
  EXPECT_EQ(replies.back()->integer, 9999);
}

// The futures are declared outside the scope of the handlers and so outlast them. handleResponse
// answers the oldest promise, hence 7 goes to the first future; the promises left over are
// destroyed with their handlers, and the caller gets an exception instead of waiting forever.
TEST(FutureHandlers, UnansweredPromisesBreakAtDestruction) {
  std::future<redisReplyPtr> answered, pending;
  FollyFuture<redisReplyPtr> follyPending;
  {
    FutureHandler handler;
    FollyFutureHandler follyHandler;
    answered = handler.stage();
    pending = handler.stage();
    follyPending = follyHandler.stage();
    handler.handleResponse(RB::makeInt(7));
  }
  EXPECT_EQ(answered.get()->integer, 7);
  try {
    pending.get();
    FAIL() << "expected a broken promise";
  } catch (const std::future_error& e) {
    EXPECT_EQ(e.code(), std::future_errc::broken_promise);
  }
  EXPECT_THROW(follyPending.get(std::chrono::seconds(5)), kiv::futures::BrokenPromise);
}

// A run that ends in a reply breaking the protocol hands over the replies
// matched before it, in order, and leaves the queue as a lost connection
// expects: the unanswered requests are written again after the handshake,
// and clearing answers exactly those.
TEST_F(CoreFixture, ReplyRunBrokenMidwayKeepsAnsweredAndUnansweredApart) {
  // A and B are answered. The reply to C is an unavailability error, hidden because makeCore is
  // given true, so consumeResponse returns false and C stays pending together with D, which got no
  // reply. After reconnection both are written again, and clearAllPending answers these two with
  // null.
  std::vector<std::string> order;
  std::mutex orderMtx;
  RecordingCallback a(&order, &orderMtx, "A"), b(&order, &orderMtx, "B"), c(&order, &orderMtx, "C"),
      d(&order, &orderMtx, "D");
  auto core = makeCore(nullptr, true);
  core->stage(&a, EncodedRequest::make("A"));
  core->stage(&b, EncodedRequest::make("B"));
  core->stage(&c, EncodedRequest::make("C"));
  core->stage(&d, EncodedRequest::make("D"));
  for (int i = 0; i < 4; i++) ASSERT_NE(core->getNextToWrite(), nullptr);
  core->beginReplyRun();
  EXPECT_TRUE(core->consumeResponse(RB::makeInt(1)));
  EXPECT_TRUE(core->consumeResponse(RB::makeStatus("OK")));
  EXPECT_FALSE(core->consumeResponse(RB::makeErr("ERR unavailable, retry")));
  core->endReplyRun();
  ASSERT_TRUE(a.waitFor(1));
  ASSERT_TRUE(b.waitFor(1));
  core->reconnection();
  EXPECT_EQ(bufferOf(core->getNextToWrite()), encoded({"C"}));
  EXPECT_EQ(bufferOf(core->getNextToWrite()), encoded({"D"}));
  EXPECT_EQ(core->getNextToWrite(), nullptr);
  EXPECT_EQ(core->clearAllPending(), 2u);
  ASSERT_TRUE(d.waitFor(1));
  {
    std::lock_guard<std::mutex> lock(orderMtx);
    EXPECT_EQ(order, (std::vector<std::string>{"A", "B", "C", "D"}));
  }
  EXPECT_EQ(a.take()[0]->integer, 1);
  EXPECT_EQ(replyText(b.take()[0]), "OK");
  EXPECT_EQ(c.take()[0], nullptr);
  EXPECT_EQ(d.take()[0], nullptr);
  core.reset();  // before the callbacks go
}

// Pairs staged quietly reach their callbacks only as a whole run, and never
// after a pair staged later: a plain stage() hands the open run over first.
TEST(CallbackExecutor, QuietRunsKeepTheirPlaceBeforeLaterPairs) {
  // Numbers 0 to 99 are staged quietly and 100 plainly, so the first wait covers 101 replies. Of
  // the 199 numbers from 101 to 299, the multiples of 5 from 105 to 295 have no callback, which
  // leaves 160. With 300 that makes 101 + 160 + 1 = 262.
  RecordingCallback cb;
  {
    CallbackExecutorThread executor;
    for (int i = 0; i < 100; i++) executor.stageQuietly(&cb, RB::makeInt(i));
    executor.stage(&cb, RB::makeInt(100));
    ASSERT_TRUE(cb.waitFor(101));
    for (int i = 101; i < 300; i++) {
      executor.stageQuietly(i % 5 == 0 ? nullptr : &cb, RB::makeInt(i));
    }
    executor.wake();
    ASSERT_TRUE(cb.waitFor(101 + 160));            // 39 of the 199 have no callback
    executor.stageQuietly(&cb, RB::makeInt(300));  // handed over by the destructor
  }
  auto replies = cb.take();
  ASSERT_EQ(replies.size(), 262u);
  int64_t last = -1;
  for (const auto& r : replies) {
    // Strictly rising numbers prove both the order and that nothing is delivered twice; last
    // starts at -1 so that 0 passes.
    ASSERT_GT(r->integer, last);
    // 300 is a multiple of 5 too, but it was staged with a callback, hence the upper bound.
    EXPECT_FALSE(r->integer > 100 && r->integer < 300 && r->integer % 5 == 0) << r->integer;
    last = r->integer;
  }
  EXPECT_EQ(last, 300);
}
