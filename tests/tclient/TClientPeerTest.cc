// The client against the scripted peer (HMAC handshake, push types,
// redirects, unavailability, stray replies, malformed MULTI answers, slow
// reads, connections dropped after a command) and against members that
// refuse or never answer (retry rules, destruction).
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <list>
#include <thread>

#include "RecordingLogger.hh"
#include "TestCallbacks.hh"
#include "TestServers.hh"
#include "tclient/AsyncHandler.hh"
#include "tclient/TClient.hh"

using namespace tclient;
using testpeers::ScriptedPeer;

namespace {

// Returns null on a timeout, which is also what a discarded request yields; the recorded failure
// tells the two apart, so a test that expects null still fails when no answer came. get() uses up
// the future, so each one can be passed here once.
redisReplyPtr peerGetWithin(std::future<redisReplyPtr>& f, int seconds = 20) {
  if (f.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
    ADD_FAILURE() << "no reply in time";
    return nullptr;
  }
  return f.get();
}

// Turns reconnection and message callbacks into plain strings that a test can wait for. The client
// calls it from its own threads while the test thread waits, so the list is guarded by the mutex.
class EventRecorder : public ReconnectionListener, public MessageListener {
public:
  // Code 22 with the text "protocol violation" becomes "lost 22 protocol violation", the string
  // that tests wait for; changing this format means changing them too.
  void notifyConnectionLost(int64_t, int errc, const std::string& msg) override {
    add("lost " + std::to_string(errc) + " " + msg);
  }
  void notifyConnectionEstablished(int64_t) override { add("established"); }
  void handleIncomingMessage(const Message& m) override {
    add("message " + m.getChannel() + " " + m.getPayload());
  }
  void add(const std::string& e) {
    std::lock_guard<std::mutex> lock(mtx);
    events.push_back(e);
    cv.notify_all();
  }
  // Searches the whole history, so an event that came before the call is found at once. Events are
  // never removed, so waiting twice for the same string does not wait for a second occurrence.
  // Returns false after 20 seconds.
  bool waitForEvent(const std::string& e) {
    std::unique_lock<std::mutex> lock(mtx);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] {
      return std::find(events.begin(), events.end(), e) != events.end();
    });
  }

private:
  std::mutex mtx;
  std::condition_variable cv;
  std::vector<std::string> events;
};

// rfind with position 0 can match only at the start of the message, so this counts lines that
// begin with the prefix, not lines that contain it.
size_t countLines(const std::vector<LoggedLine>& lines, const std::string& prefix) {
  return std::count_if(lines.begin(), lines.end(), [&](const LoggedLine& l) {
    return l.message.rfind(prefix, 0) == 0;
  });
}

// Holds the event-loop thread inside its first refused-connection line
// until the test opens the gate, so that requests are staged in epoch 1.
class GatedLogger : public RecordingLogger {
public:
  GatedLogger() : RecordingLogger(LogLevel::kInfo) {}
  void print(LogLevel level, int line, const std::string& function,
             const std::string& message) override {
    // Recording comes before the wait, so the refused attempt is already in the list while the
    // thread is held. The recorder's lock is released by then, and a separate mutex guards the
    // gate, so take() does not block meanwhile.
    RecordingLogger::print(level, line, function, message);
    if (message.rfind("Encountered an error when connecting", 0) == 0) {
      std::unique_lock<std::mutex> lock(gateMtx);
      // Once open is set it stays set, and later refused connections pass straight through. The
      // time limit keeps a test that never opens the gate from hanging the event loop for good.
      gateCv.wait_for(lock, std::chrono::seconds(20), [&] { return open; });
    }
  }
  void openGate() {
    std::lock_guard<std::mutex> lock(gateMtx);
    open = true;
    gateCv.notify_all();
  }

private:
  std::mutex gateMtx;
  std::condition_variable gateCv;
  bool open = false;
};

// Every Options object made here shares the fixture's one logger, so lines of several clients in a
// test end up in the same list until take() empties it. googletest builds a new fixture for each
// test, so nothing carries over between tests.
class PeerClient : public ::testing::Test {
protected:
  Options options() {
    Options opts;
    opts.logger = logger;
    return opts;
  }
  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>(LogLevel::kDebug);
};

}  // namespace

TEST_F(PeerClient, HmacChallengeHandshake) {
  ScriptedPeer peer;
  ASSERT_TRUE(peer.start({"--password", "hmac-secret"}));
  {
    Options opts = options();
    opts.chainHmacHandshake("hmac-secret");
    TClient client("127.0.0.1", peer.port, std::move(opts));
    auto set = client.exec("SET", "k", "v");
    EXPECT_EQ(replyText(peerGetWithin(set)), "OK");
    auto get = client.exec("GET", "k");
    EXPECT_EQ(replyText(peerGetWithin(get)), "v");
  }
  Options wrong = options();
  wrong.chainHmacHandshake("not-the-secret");
  // The handshake can never succeed with this secret. A finite number of retries makes the client
  // give up and answer with null, where endless retries would leave the request pending.
  wrong.retryStrategy = RetryStrategy::NRetries(2);
  TClient client("127.0.0.1", peer.port, std::move(wrong));
  auto get = client.exec("GET", "k");
  EXPECT_EQ(peerGetWithin(get), nullptr);
}

TEST_F(PeerClient, PushMessagesReachTheListenerNextToOrdinaryReplies) {
  ScriptedPeer peer;
  ASSERT_TRUE(peer.start());
  auto recorder = std::make_shared<EventRecorder>();
  Options opts = options();
  opts.chainHandshake(std::make_unique<ActivatePushTypesHandshake>());
  opts.messageListener = recorder;
  // This one client has to carry ordinary requests as well as the pushed messages, over the same
  // connection.
  opts.exclusivePubsub = false;
  // The malformed push below costs the connection. This rule lets the ECHO sent right afterwards
  // survive the reconnection and be answered on the new one.
  opts.retryStrategy = RetryStrategy::WithTimeout(std::chrono::seconds(120));
  TClient client("127.0.0.1", peer.port, std::move(opts));
  client.attachListener(recorder.get());
  auto push = client.exec("PEER-PUSH", "chan", "hello");
  EXPECT_EQ(replyText(peerGetWithin(push)), "OK");
  EXPECT_TRUE(recorder->waitForEvent("message chan hello"));

  auto garbage = client.exec("PEER-GARBAGE-PUSH");
  EXPECT_EQ(replyText(peerGetWithin(garbage)), "OK");
  EXPECT_TRUE(recorder->waitForEvent("lost 22 protocol violation"));
  auto after = client.exec("ECHO", "still-working");
  EXPECT_EQ(replyText(peerGetWithin(after)), "still-working");
  // attachListener was given a raw pointer, so the recorder must stay alive while attached. It is
  // declared before the client, hence destroyed after it, and is detached here first.
  client.detachListener(recorder.get());
}

TEST_F(PeerClient, MovedRedirectsToTheNamedMember) {
  ScriptedPeer target;
  ASSERT_TRUE(target.start());
  ScriptedPeer redirector;
  std::string movedTo = "127.0.0.1:" + std::to_string(target.port);
  ASSERT_TRUE(redirector.start({"--moved", "MOVED 1234 " + movedTo}));

  // Keeping requests across reconnections is what lets the redirected
  // request reach the target (without it the retry rule discards it).
  Options opts = options();
  opts.retryStrategy = RetryStrategy::WithTimeout(std::chrono::seconds(120));
  TClient client("127.0.0.1", redirector.port, std::move(opts));
  auto set = client.exec("SET", "moved-key", "there");
  EXPECT_EQ(replyText(peerGetWithin(set)), "OK");
  // A second client reads straight from the target, which shows that the value was stored there
  // and that the OK did not come from the redirector.
  TClient direct("127.0.0.1", target.port, options());
  auto get = direct.exec("GET", "moved-key");
  EXPECT_EQ(replyText(peerGetWithin(get)), "there");
  EXPECT_EQ(countLines(logger->take(), "Received redirection to " + movedTo), 1u);
}

TEST_F(PeerClient, MalformedOrUnwantedRedirectsAreOrdinaryErrors) {
  struct Case {
    std::string moved;
    bool transparent;
  };
  // In order: no address, no port, a port with letters, a doubled space, a trailing space, and
  // finally a well-formed redirect with following switched off. Each text must come back to the
  // caller unchanged as an error reply.
  std::vector<Case> cases = {
      {"MOVED 1234", true},
      {"MOVED 1234 127.0.0.1", true},
      {"MOVED 1234 127.0.0.1:12ab", true},
      {"MOVED  1234 127.0.0.1:1", true},
      {"MOVED 1234 127.0.0.1:1 ", true},
      {"MOVED 1234 127.0.0.1:1", false},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer;
    ASSERT_TRUE(peer.start({"--moved", c.moved}));
    Options opts = options();
    opts.transparentRedirects = c.transparent;
    TClient client("127.0.0.1", peer.port, std::move(opts));
    auto f = client.exec("GET", "k");
    redisReplyPtr r = peerGetWithin(f);
    ASSERT_TRUE(r) << c.moved;
    EXPECT_EQ(r->type, REDIS_REPLY_ERROR);
    EXPECT_EQ(replyText(r), c.moved);
  }
}

TEST_F(PeerClient, UnavailabilityIsHiddenAndRetried) {
  for (std::string text : {"ERR unavailable", "UNAVAILABLE please wait"}) {
    ScriptedPeer peer;
    ASSERT_TRUE(peer.start({"--unavailable", "3", "--unavailable-text", text}));
    Options opts = options();
    opts.retryStrategy = RetryStrategy::InfiniteRetries();
    TClient client("127.0.0.1", peer.port, std::move(opts));
    auto f = client.exec("SET", "k", "v");
    EXPECT_EQ(replyText(peerGetWithin(f)), "OK");
    auto lines = logger->take();
    // The peer refuses three times, so exactly three lines are logged, and the caller sees only
    // the OK of the fourth attempt. take() has emptied the log, so the second text is counted from
    // zero.
    EXPECT_EQ(countLines(lines, "Cluster is temporarily unavailable: " + text), 3u);
  }
  ScriptedPeer peer;
  ASSERT_TRUE(peer.start({"--unavailable", "1"}));
  Options opts = options();
  // The same switch that governs redirects governs this: when it is off, the unavailability error
  // goes to the caller and is not retried.
  opts.transparentRedirects = false;
  TClient client("127.0.0.1", peer.port, std::move(opts));
  auto f = client.exec("SET", "k", "v");
  EXPECT_EQ(replyText(peerGetWithin(f)), "ERR unavailable");
}

TEST_F(PeerClient, StrayRepliesAndBadMultiAnswersDropTheConnection) {
  ScriptedPeer peer;
  ASSERT_TRUE(peer.start());
  auto recorder = std::make_shared<EventRecorder>();
  Options opts = options();
  opts.retryStrategy = RetryStrategy::InfiniteRetries();
  TClient client("127.0.0.1", peer.port, std::move(opts));
  client.attachListener(recorder.get());
  // The command gets its OK, and then one more reply arrives that no request is waiting for.
  // Replies can no longer be matched to requests, so the client drops the connection; the OK
  // already delivered stands.
  auto extra = client.exec("PEER-EXTRA");
  EXPECT_EQ(replyText(peerGetWithin(extra)), "OK");
  EXPECT_TRUE(recorder->waitForEvent("lost 22 protocol violation"));
  auto after = client.exec("ECHO", "again");
  EXPECT_EQ(replyText(peerGetWithin(after)), "again");
  EXPECT_EQ(countLines(logger->take(), "Server is sending more responses than there were requests ?!?"),
            1u);
  client.detachListener(recorder.get());

  struct Case {
    std::string mode;
    std::string line;
  };
  // Response number 1 answers MULTI and number 2 answers the first SET. In the first case the text
  // is right but the type is not: the quotes in the logged "OK" show a bulk string, where a status
  // reply prints without quotes. The type is therefore checked along with the text.
  std::vector<Case> cases = {
      {"ok-bulk",
       "Expected OK response at start of MULTI block (multi-size=3, current response number=1), "
       "received: \"OK\""},
      {"queued-error",
       "Expected QUEUED response within MULTI block (multi-size=3, current response number=2), "
       "received: (error) ERR not queued"},
  };
  for (const auto& c : cases) {
    ScriptedPeer bad;
    ASSERT_TRUE(bad.start({"--bad-multi", c.mode}));
    TClient multiClient("127.0.0.1", bad.port, options());  // no retries
    std::deque<EncodedRequest> block;
    block.emplace_back(EncodedRequest::make("SET", "a", "1"));
    block.emplace_back(EncodedRequest::make("SET", "b", "2"));
    auto f = multiClient.execute(std::move(block));
    EXPECT_EQ(peerGetWithin(f), nullptr);  // discarded by the retry rule
    EXPECT_GE(countLines(logger->take(), c.line), 1u) << c.mode;
  }
}

TEST_F(PeerClient, SlowReaderGetsLargeRequestsWhole) {
  ScriptedPeer peer;
  ASSERT_TRUE(peer.start({"--slow-read", "1", "--slow-read-chunk", "16384"}));
  TClient client("127.0.0.1", peer.port, options());
  std::string value(256 * 1024, 'x');
  // A repeating alphabet makes lost data visible. The peer reads 16384 bytes at a time, and 16384
  // = 630 * 26 + 4, so a missing chunk would shift the following letters by four places; a value
  // of equal letters would differ only in length.
  for (size_t i = 0; i < value.size(); i++) value[i] = static_cast<char>('a' + i % 26);
  std::vector<std::future<redisReplyPtr>> futs;
  for (int i = 0; i < 12; i++) {
    futs.push_back(client.exec("SET", "big" + std::to_string(i), value));
  }
  // Twelve values of 256 KiB make 3 MiB for a peer that reads slowly, hence the longer limit of 60
  // seconds per reply.
  for (auto& f : futs) EXPECT_EQ(replyText(peerGetWithin(f, 60)), "OK");
  // Reads back the last value written, the one that had the most data queued ahead of it.
  auto get = client.exec("GET", "big11");
  EXPECT_EQ(replyText(peerGetWithin(get, 60)), value);
}

// ---- members that refuse or never answer ----------------------------------

TEST_F(PeerClient, EveryRetryModeDiscardsByItsOwnRule) {
  struct Case {
    std::string name;
    RetryStrategy strategy;
    size_t minAttempts, maxAttempts;  // refused connections before the discard
  };
  std::vector<Case> cases = {
      {"no retries", RetryStrategy::NoRetries(), 1, 1},
      {"3 retries", RetryStrategy::NRetries(3), 3, 3},
      {"timeout 1s", RetryStrategy::WithTimeout(std::chrono::seconds(1)), 5, 100000},
  };
  for (const auto& c : cases) {
    // Connecting to a bound port that does not listen is refused at once, and holding it keeps
    // another process from starting to listen there during the test.
    testpeers::PortReservation closed;  // bound, never listening
    int closedPort = closed.port();
    auto gated = std::make_shared<GatedLogger>();
    Options opts;
    opts.logger = gated;
    opts.retryStrategy = c.strategy;
    RecordingCallback cb;
    {
      TClient client("127.0.0.1", closedPort, std::move(opts));
      // Both requests are queued while the event loop may be held at its first refused connection,
      // and only then is the gate opened. The discard line can thus report exactly 2 requests, and
      // the first refusal counts as attempt 1.
      client.execute(&cb, EncodedRequest::make("GET", "k"));
      auto fut = client.exec("GET", "k");
      gated->openGate();
      EXPECT_EQ(peerGetWithin(fut), nullptr) << c.name;
      ASSERT_TRUE(cb.waitFor(1));
      EXPECT_EQ(cb.take()[0], nullptr);
    }
    // The client has been destroyed at the end of the block above, so its log is complete when it
    // is taken.
    auto lines = gated->take();
    auto discard = std::find_if(lines.begin(), lines.end(), [](const LoggedLine& l) {
      return l.message.rfind("Backend is unavailable, discarding", 0) == 0;
    });
    ASSERT_NE(discard, lines.end()) << c.name;
    EXPECT_EQ(discard->level, LogLevel::kInfo);
    EXPECT_EQ(discard->function, "cleanup");
    EXPECT_EQ(discard->message, "Backend is unavailable, discarding 2 pending requests");
    // Counts only the lines before the discard; the client may go on trying to connect after it,
    // and those attempts do not belong to the rule under test.
    size_t attempts = countLines(std::vector<LoggedLine>(lines.begin(), discard),
                                 "Encountered an error when connecting to ");
    EXPECT_GE(attempts, c.minAttempts) << c.name;
    EXPECT_LE(attempts, c.maxAttempts) << c.name;
  }
}

TEST_F(PeerClient, DestructionWithUnreachableMemberReturnsPromptly) {
  testpeers::BlackHole hole;
  struct Case {
    RetryStrategy strategy;
    bool purged;
  };
  // The strategy decides what destruction does with pending requests. Without retries they are
  // purged and answered with null. With infinite retries they are not answered: the promises break
  // and the callback is not called.
  for (const Case& c : {Case{RetryStrategy::NoRetries(), true},
                        Case{RetryStrategy::InfiniteRetries(), false}}) {
    Options opts = options();
    // Far longer than the 10 seconds allowed below, so a destructor that waited for the connection
    // attempt to time out would fail the test.
    opts.tcpTimeout = std::chrono::seconds(60);
    opts.retryStrategy = c.strategy;
    auto client = std::make_unique<TClient>("127.0.0.1", hole.port, std::move(opts));
    RecordingCallback cb;
    client->execute(&cb, EncodedRequest::make("GET", "k"));
    auto fut = client->exec("GET", "k");
    auto folly = client->follyExecute(EncodedRequest::make("GET", "k"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Destroying the client on another thread lets the test put a time limit on it; a direct
    // reset() could block without end.
    auto done = std::async(std::launch::async, [&] { client.reset(); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto lines = logger->take();
    if (c.purged) {
      ASSERT_TRUE(cb.waitFor(1));
      EXPECT_EQ(cb.take()[0], nullptr);
      EXPECT_EQ(peerGetWithin(fut), nullptr);
      EXPECT_EQ(folly.get(std::chrono::seconds(5)), nullptr);
      // The three are the callback request, the future from exec and the one from follyExecute.
      EXPECT_EQ(countLines(lines, "Shutting down TClient, discarding 3 pending requests"), 1u);
    } else {
      try {
        fut.get();
        ADD_FAILURE() << "expected a broken promise";
      } catch (const std::future_error& e) {
        EXPECT_EQ(e.code(), std::future_errc::broken_promise);
      }
      // The folly-style future reports the abandoned request with an exception type of its own,
      // not with std::future_error.
      EXPECT_THROW(folly.get(std::chrono::seconds(5)), kiv::futures::BrokenPromise);
      EXPECT_EQ(cb.count(), 0u);
      EXPECT_EQ(countLines(lines, "Shutting down TClient"), 0u);
    }
  }
}

TEST_F(PeerClient, BackpressureHoldsTheRequestBeyondTheLimitUntilTheStoreAnswers) {
  // Reserves the port without listening, so the client has a fixed target that refuses connections
  // until the peer is started on the same port.
  testpeers::PortReservation hold;  // the peer binds it later
  int port = hold.port();
  Options opts = options();
  opts.retryStrategy = RetryStrategy::InfiniteRetries();
  opts.backpressureStrategy = BackpressureStrategy::RateLimitPendingRequests(100);
  RecordingCallback cb;
  TClient client("127.0.0.1", port, std::move(opts));
  // Fills the limit of 100 exactly. With no store to answer and infinite retries, none of these
  // requests can finish and free a place.
  for (int i = 0; i < 100; i++) client.execute(&cb, EncodedRequest::make("INCR", "n"));
  // exec itself blocks at the limit, before it returns a future, so it runs on another thread. The
  // wait below is for that call to return, not for the reply.
  auto extra = std::async(std::launch::async, [&] { return client.exec("INCR", "n"); });
  EXPECT_EQ(extra.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  ScriptedPeer peer;
  ASSERT_TRUE(peer.start({"--port", std::to_string(port)}));
  ASSERT_EQ(extra.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto last = extra.get();
  // The held request is written after the 100 earlier ones, so its INCR yields 101; a smaller
  // number would mean that it had overtaken some of them.
  EXPECT_EQ(peerGetWithin(last)->integer, 101);
  ASSERT_TRUE(cb.waitFor(100));
}

// A store that takes a command and then drops the connection, with no reply
// or halfway through one: the requests of that round (the dropped one and
// the one behind it) are written again while the retry rule allows, then
// answered with null replies, so Wait ends and reports the failure; the
// round before it is untouched. Wait never hangs and never reports success.
TEST_F(PeerClient, AsyncHandlerWaitFailsWhenThePeerDropsTheConnectionAfterACommand) {
  struct Case {
    std::string command;
    RetryStrategy strategy;
    std::string name;
  };
  std::vector<Case> cases = {
      {"PEER-CLOSE", RetryStrategy::NoRetries(), "close, no retries"},
      {"PEER-CLOSE", RetryStrategy::NRetries(3), "close, 3 retries"},
      {"PEER-HALF-REPLY", RetryStrategy::NoRetries(), "half reply, no retries"},
      {"PEER-HALF-REPLY", RetryStrategy::NRetries(3), "half reply, 3 retries"},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer;
    ASSERT_TRUE(peer.start()) << c.name;
    Options opts = options();
    opts.retryStrategy = c.strategy;
    // Held by pointer so that the client can be destroyed in the middle of an iteration, both to
    // end a stuck Wait and to complete the log before it is read.
    auto client = std::make_unique<TClient>("127.0.0.1", peer.port, std::move(opts));
    AsyncHandler handler;
    handler.Register(client.get(), {"SET", "before", "1"});
    ASSERT_TRUE(handler.Wait()) << c.name;
    // The OK reply to SET is reported as 1.
    EXPECT_EQ(handler.GetResponses(), (std::list<int64_t>{1})) << c.name;

    handler.Register(client.get(), {c.command});
    // This request sits behind the one that makes the peer drop the connection, so it is still
    // unanswered at that moment and shares its fate.
    handler.Register(client.get(), {"SADD", "after", "x"});
    auto waiting = std::async(std::launch::async, [&] { return handler.Wait(); });
    if (waiting.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << c.name << ": Wait did not end";
      // Destroying the client ends the wait (requests cleared, or their
      // promises broken), so that the test itself does not hang.
      client.reset();
      // Wait may throw when a promise was broken by the destruction. The failure is already
      // recorded, so the exception is swallowed and the next case runs.
      try {
        waiting.get();
      } catch (const std::exception&) {
      }
      continue;
    }
    EXPECT_FALSE(waiting.get()) << c.name;
    // Each null reply becomes -22, one per request. The 1 from the earlier round is not in the
    // list, so the responses cover only the latest round.
    EXPECT_EQ(handler.GetResponses(), (std::list<int64_t>{-22, -22})) << c.name;
    // The clearing is logged after the replies went out: the client's end
    // (its event loop joined) makes sure the line is there.
    client.reset();
    auto lines = logger->take();
    // The count of 2 shows that the request behind the dropped one was cleared together with it,
    // and a single line shows that this happened in one go.
    EXPECT_EQ(countLines(lines, "Backend is unavailable, discarding 2 pending requests"), 1u)
        << c.name;
  }
}
