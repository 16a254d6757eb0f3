/*
 * Exercises the small building blocks that a client is configured and run with: endpoint lists,
 * status values, strategies, options, logging, the event descriptor and the stoppable thread. Most
 * tests compare plain values, with the parsing rules held in a table. The thread tests rely on a
 * worker that leaves its loop only when termination is requested, so a stop request that got lost
 * would hang the test. The logging test depends on its own line layout in the source.
 */
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tclient/AssistedThread.hh"
#include "tclient/EventFD.hh"
#include "tclient/Logger.hh"
#include "tclient/Members.hh"
#include "tclient/Options.hh"
#include "tclient/Status.hh"

using namespace tclient;

// Parsing splits on blanks and skips tokens that are not host:port. The result is true when at
// least one endpoint was taken, so "a:1 bad b:3" yields two endpoints and true.
TEST(Members, Parse) {
  using V = std::vector<Endpoint>;
  struct Case {
    std::string text;
    bool result;
    V endpoints;
  };
  // Out-of-range ports include values that narrowing would turn into valid ones: 4294967297 is
  // 2^32 + 1 and would become 1 in 32 bits, and -65535 would become 1 in 16 bits. They must be
  // rejected before any such conversion.
  const Case cases[] = {
      {"a:1 b:2", true, V{{"a", 1}, {"b", 2}}},
      {"a:1  b:2", true, V{{"a", 1}, {"b", 2}}},
      {" a:1 ", true, V{{"a", 1}}},
      {"a:12abc", false, V{}},
      {"nocolon", false, V{}},
      {"a:", false, V{}},
      {"", false, V{}},
      {"a:12abc nocolon b:", false, V{}},
      {":7777", true, V{{"", 7777}}},
      {"a:1 b:2\n", true, V{{"a", 1}}},
      {"a:99999999999999999999999", false, V{}},
      {"h:1:2", false, V{}},
      {"a:1 bad b:3", true, V{{"a", 1}, {"b", 3}}},
      // every port lies in 1..65535: anything else would connect elsewhere
      {"a:65535 b:1", true, V{{"a", 65535}, {"b", 1}}},
      {"a:0", false, V{}},
      {"a:65536", false, V{}},
      {"a:70000 b:6379", true, V{{"b", 6379}}},
      {"a:4294967297", false, V{}},
      {"a:-1", false, V{}},
      {"a:-65535", false, V{}},
      {"a:+80", true, V{{"a", 80}}},
  };
  for (const auto& c : cases) {
    // A new object for each row, because parse adds to what is already there.
    Members m;
    EXPECT_EQ(m.parse(c.text), c.result) << "'" << c.text << "'";
    EXPECT_EQ(m.getEndpoints(), c.endpoints) << "'" << c.text << "'";
  }
}

TEST(Members, ParseAppendsAndConstructors) {
  Members m("x", 5);
  EXPECT_TRUE(m.parse("y:6"));
  // A failed parse leaves the earlier endpoints in place; the size stays 2.
  EXPECT_FALSE(m.parse("junk"));
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.getEndpoints()[0], Endpoint("x", 5));
  EXPECT_EQ(m.getEndpoints()[1], Endpoint("y", 6));
  EXPECT_EQ(m.toString(), "x:5 y:6");
  // toString gives the same blank-separated form that fromString reads, so a list survives the
  // round trip with its order.
  EXPECT_EQ(Members::fromString(m.toString()), m);
  m.push_back("z", 7);
  m.push_back(Endpoint("z", 7));  // duplicates allowed
  EXPECT_EQ(m.size(), 4u);
  m.clear();
  EXPECT_TRUE(m.empty());
}

TEST(Endpoint, EmptinessAndOrdering) {
  EXPECT_TRUE(Endpoint().empty());
  EXPECT_EQ(Endpoint().getPort(), -1);
  // Both parts are needed: port 0 or an empty host alone makes an endpoint empty. The parser is
  // more lenient about the host, as ":7777" is accepted above.
  EXPECT_TRUE(Endpoint("h", 0).empty());
  EXPECT_TRUE(Endpoint("", 5).empty());
  EXPECT_FALSE(Endpoint("h", 1).empty());

  EXPECT_LT(Endpoint("a", 9), Endpoint("b", 1));
  EXPECT_LT(Endpoint("a", 1), Endpoint("a", 2));
  // The host decides first and the port only breaks ties: "a" is a prefix of "ab" and sorts before
  // it although 5 is greater than 1.
  EXPECT_LT(Endpoint("a", 5), Endpoint("ab", 1));
  EXPECT_FALSE(Endpoint("a", 1) < Endpoint("a", 1));
  EXPECT_EQ(Endpoint("h", 3).toString(), "h:3");
}

TEST(Status, Basics) {
  Status ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_TRUE(static_cast<bool>(ok));
  // Any status built with a non-zero code, as here, converts to false and prints as the code in
  // brackets followed by the text.
  Status bad(62, "time-out");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.getErrc(), 62);
  EXPECT_EQ(bad.getMsg(), "time-out");
  EXPECT_EQ(bad.toString(), "(62): time-out");
}

TEST(Strategies, DefaultsAndNamedConstructors) {
  RetryStrategy def;
  EXPECT_EQ(def.getMode(), RetryStrategy::Mode::kNoRetries);
  EXPECT_EQ(def.getRetries(), 0);
  EXPECT_EQ(def.getTimeout().count(), 0);
  auto t = RetryStrategy::WithTimeout(std::chrono::seconds(120));
  EXPECT_EQ(t.getMode(), RetryStrategy::Mode::kRetryWithTimeout);
  EXPECT_EQ(t.getTimeout().count(), 120);
  // A strategy fills only the field that its mode uses; the other one stays 0.
  EXPECT_EQ(t.getRetries(), 0);
  EXPECT_EQ(RetryStrategy::InfiniteRetries().getMode(), RetryStrategy::Mode::kInfiniteRetries);
  auto n = RetryStrategy::NRetries(3);
  EXPECT_EQ(n.getMode(), RetryStrategy::Mode::kNRetries);
  EXPECT_EQ(n.getRetries(), 3);

  EXPECT_TRUE(BackpressureStrategy::Default().active());
  EXPECT_EQ(BackpressureStrategy::Default().getRequestLimit(), 262144u);
  EXPECT_EQ(BackpressureStrategy::RateLimitPendingRequests(10).getRequestLimit(), 10u);
  EXPECT_FALSE(BackpressureStrategy::InfinitePendingRequests().active());

  TlsConfig tls;
  EXPECT_FALSE(tls.active);
  EXPECT_TRUE(tls.verify);
  EXPECT_TRUE(tls.capath.empty());
}

TEST(Options, DefaultsMoveAndChaining) {
  Options opts;
  EXPECT_TRUE(opts.transparentRedirects);
  EXPECT_TRUE(opts.backpressureStrategy.active());
  EXPECT_EQ(opts.backpressureStrategy.getRequestLimit(), 262144u);
  EXPECT_TRUE(opts.ensureConnectionIsPrimed);
  EXPECT_EQ(opts.tcpTimeout.count(), 2);
  EXPECT_TRUE(opts.exclusivePubsub);
  EXPECT_FALSE(opts.handshake);
  EXPECT_FALSE(opts.logger);

  opts.chainHandshake(std::make_unique<PingHandshake>("p"));
  // Were the empty password chained, the handshake would become a HandshakeChainer and the cast
  // below would give null.
  opts.chainHmacHandshake("");  // nothing for an empty password
  EXPECT_NE(dynamic_cast<PingHandshake*>(opts.handshake.get()), nullptr);
  // A second handshake wraps the first in a HandshakeChainer instead of replacing it. The calls
  // return the options object, which makes this chaining possible.
  opts.chainHmacHandshake("secret").withoutTransparentRedirects().withRetryStrategy(
      RetryStrategy::NRetries(2));
  EXPECT_NE(dynamic_cast<HandshakeChainer*>(opts.handshake.get()), nullptr);
  EXPECT_FALSE(opts.transparentRedirects);
  opts.logger = std::make_shared<StandardErrorLogger>();

  Options taken(std::move(opts));
  // The handshake and the logger move out together, so the source object is left without either
  // while plain settings arrive in the new one.
  EXPECT_FALSE(opts.handshake);
  EXPECT_FALSE(opts.logger);
  EXPECT_TRUE(taken.handshake);
  EXPECT_EQ(taken.retryStrategy.getRetries(), 2);
}

TEST(Logger, StandardErrorLoggerLinesAndLevels) {
  StandardErrorLogger logger;
  EXPECT_EQ(logger.getLogLevel(), LogLevel::kInfo);
  testing::internal::CaptureStderr();
  for (auto level : {LogLevel::kFatal, LogLevel::kError, LogLevel::kWarn, LogLevel::kInfo,
                     LogLevel::kDebug}) {
    // The expected text finds this line by counting back four lines from __LINE__ further down, so
    // adding or removing a line between the two breaks the test. The debug message is filtered out
    // at the default level, which leaves four lines of output from five calls.
    TCLIENT_LOG(&logger, level, "m" + Logger::logLevelToString(level));
  }
  logger.print(static_cast<LogLevel>(9), 12, "fn", "odd");
  std::string out = testing::internal::GetCapturedStderr();
  const int base = __LINE__ - 4;  // line of the TCLIENT_LOG call
  std::string fn = "TestBody";
  std::string expected;
  for (const char* lvl : {"FATAL", "ERROR", "WARN", "INFO"}) {
    expected += std::string("[TCLIENT - ") + lvl + " - " + fn + ":" + std::to_string(base) +
                "] m" + lvl + "\n";
  }
  // print was called directly with a level outside the enum; it applies no filter here and falls
  // back to the name UNKNOWN.
  expected += "[TCLIENT - UNKNOWN - fn:12] odd\n";
  EXPECT_EQ(out, expected);

  // A null logger and a too-verbose line never evaluate the message.
  int evaluated = 0;
  auto msg = [&]() {
    evaluated++;
    return std::string("x");
  };
  TCLIENT_LOG(static_cast<Logger*>(nullptr), LogLevel::kFatal, msg());
  TCLIENT_LOG(&logger, LogLevel::kDebug, msg());
  EXPECT_EQ(evaluated, 0);
  // With the level raised, the same call now evaluates its message, exactly once.
  logger.setLogLevel(LogLevel::kDebug);
  testing::internal::CaptureStderr();
  TCLIENT_LOG(&logger, LogLevel::kDebug, msg());
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(evaluated, 1);
}

TEST(EventFD, NotifyIsLatched) {
  EventFD efd;
  pollfd p{efd.getFD(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);
  efd.notify();
  // Polling does not consume the notification: one notify keeps the descriptor readable for any
  // number of polls until clear is called.
  for (int i = 0; i < 3; i++) {
    p.revents = 0;
    ASSERT_EQ(poll(&p, 1, 0), 1);
    EXPECT_TRUE(p.revents & POLLIN);
  }
  efd.clear();
  p.revents = 0;
  EXPECT_EQ(poll(&p, 1, 0), 0);
}

namespace {
// Counts thread runs from inside: runs grows on entry and finished on exit, so their values show
// whether an earlier run has really ended.
struct Worker {
  std::atomic<int> runs{0};
  std::atomic<int> finished{0};
  void body(int increment, ThreadAssistant& assistant) {
    // Done before the flag is looked at, so a run counts even if it is told to stop before it gets
    // going.
    runs += increment;
    while (!assistant.terminationRequested()) {
      assistant.wait_for(std::chrono::seconds(30));
    }
    finished++;
  }
};
}  // namespace

TEST(AssistedThread, ResetStopsPreviousAndJoinTwiceIsHarmless) {
  Worker w;
  AssistedThread th;
  // The thread passes its ThreadAssistant as the last argument, after the ones given here.
  th.reset(&Worker::body, &w, 1);
  th.reset(&Worker::body, &w, 10);  // stops and joins the first run
  EXPECT_EQ(w.finished.load(), 1);
  th.join();
  th.join();
  EXPECT_EQ(w.finished.load(), 2);
  // 1 from the first run plus 10 from the second; the repeated join started and finished nothing
  // more.
  EXPECT_EQ(w.runs.load(), 11);

  std::atomic<bool> ran{false};
  {
    AssistedThread lambdaThread;
    lambdaThread.reset([&](ThreadAssistant& a) {
      ran = true;
      while (!a.terminationRequested()) a.wait_for(std::chrono::seconds(30));
    });
  }  // destructor joins promptly: wait_for is interrupted
  EXPECT_TRUE(ran.load());
}

TEST(AssistedThread, AssistantFlag) {
  ThreadAssistant a(false);
  EXPECT_FALSE(a.terminationRequested());
  a.requestTermination();
  EXPECT_TRUE(a.terminationRequested());
  // The flag is checked before sleeping, so a request made earlier is not missed; otherwise this
  // would block for an hour.
  a.wait_for(std::chrono::hours(1));  // returns at once once stopped
  a.reset();
  EXPECT_FALSE(a.terminationRequested());
}
