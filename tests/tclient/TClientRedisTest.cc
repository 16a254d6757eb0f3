// The client against a real redis-server on loopback: ordered pipelines of
// callbacks and futures, MULTI/EXEC, handshakes, typed wrappers, scans,
// subscriptions, servers that die and come back, and connection checks; the
// loopback server launchers themselves.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "RecordingLogger.hh"
#include "TestCallbacks.hh"
#include "TestServers.hh"
#include "tclient/AsyncHandler.hh"
#include "tclient/SharedManager.hh"
#include "tclient/TClient.hh"
#include "tclient/THash.hh"
#include "tclient/TScanner.hh"
#include "tclient/TSet.hh"

using namespace tclient;
using testpeers::RedisServer;

namespace {

// The server configuration in SetUp and the handshake in authOptions both use this value, so
// clients built from authOptions match the password the server demands.
constexpr const char* kPassword = "client-test-password";

// GoogleTest builds a new fixture for each test, so a test can stop or kill its server without
// disturbing the others. Tests count on an empty store at the start: INCR results, for example,
// are compared with absolute numbers.
class RedisClient : public ::testing::Test {
protected:
  void SetUp() override {
    RedisServer::Config cfg;
    cfg.password = kPassword;
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on to connect
    // to a port where nothing listens.
    ASSERT_TRUE(server.start(cfg)) << "redis-server did not start";
  }

  // Returns a new Options on every call because the handshake is held by a unique_ptr and moves
  // into one client. The logger is shared instead, so lines from all clients of a test land in the
  // same recorder.
  Options authOptions() {
    Options opts;
    opts.handshake = std::make_unique<AuthHandshake>(kPassword);
    opts.logger = logger;
    return opts;
  }

  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>(LogLevel::kDebug);
  RedisServer server;
};

// The bounded wait turns a lost reply into a test failure instead of a hang. A null result can
// mean a timeout or a real null reply, but the timeout also records a failure, so a test expecting
// nullptr cannot pass by timing out. The future is consumed by get(), so pass each one in once.
redisReplyPtr getWithin(std::future<redisReplyPtr>& f, int seconds = 20) {
  if (f.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
    ADD_FAILURE() << "no reply in time";
    return nullptr;
  }
  return f.get();
}

// Flattens connection events into strings such as "established 2", which tests can match by
// prefix. The mutex is there because notifications may arrive on a thread other than the one
// calling take().
class ConnectionRecorder : public ReconnectionListener {
public:
  void notifyConnectionLost(int64_t epoch, int errc, const std::string& msg) override {
    std::lock_guard<std::mutex> lock(mtx);
    events.push_back("lost " + std::to_string(epoch) + " " + std::to_string(errc) + " " + msg);
  }
  void notifyConnectionEstablished(int64_t epoch) override {
    std::lock_guard<std::mutex> lock(mtx);
    events.push_back("established " + std::to_string(epoch));
  }
  // Returns a copy made under the lock and leaves the recorded events in place, so a second call
  // would include them again.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mtx);
    return events;
  }

private:
  std::mutex mtx;
  std::vector<std::string> events;
};

}  // namespace

// Three ways of staging a request take turns on one counter, so request i must be answered with i
// + 1 whichever way it was staged. For i = 4, 4 % 3 is 1: it becomes futures[1] and must yield 5.
TEST_F(RedisClient, ThousandsOfInterleavedRequestsComeBackInStagingOrder) {
  std::vector<std::string> order;
  std::mutex orderMtx;
  RecordingCallback cb(&order, &orderMtx, "cb");
  std::vector<std::future<redisReplyPtr>> futures;
  std::vector<FollyFuture<kiv::futures::Unit>> follies;
  // One slot for each third request, 6000 / 3 = 2000. A slot still at -1 means its continuation
  // did not run, and -2 means it got a null reply. Sizing the vector up front lets continuations
  // write their own element without any reallocation.
  std::vector<int64_t> follyValues(2000, -1);
  // Declared after the callback, the vectors and the mutex that replies write to, so it is
  // destroyed before them and late replies do not touch dead objects.
  TClient client("127.0.0.1", server.port, authOptions());
  constexpr int kRequests = 6000;
  for (int i = 0; i < kRequests; i++) {
    switch (i % 3) {
      case 0:
        client.execute(&cb, EncodedRequest::make("INCR", "counter"));
        break;
      case 1:
        futures.push_back(client.exec("INCR", "counter"));
        break;
      default: {
        // The index is read before push_back grows the vector and is captured by value, while the
        // rest of the lambda's captures are references to locals that outlive the call.
        size_t slot = follies.size();
        follies.push_back(client.follyExecute(EncodedRequest::make("INCR", "counter"))
                              .thenValue([&, slot](redisReplyPtr r) {
                                follyValues[slot] = r ? r->integer : -2;
                                std::lock_guard<std::mutex> lock(orderMtx);
                                order.push_back("folly");
                              }));
      }
    }
  }
  // INCR numbers the requests in the order the server saw them.
  for (size_t k = 0; k < futures.size(); k++) {
    redisReplyPtr r = getWithin(futures[k]);
    ASSERT_TRUE(r);
    // futures[k] came from i = 3k + 1, so its INCR result is 3k + 2. The other two groups follow
    // the same way with 3k + 1 and 3k + 3.
    ASSERT_EQ(r->integer, int64_t(3 * k + 2));
  }
  // This wait and the one on cb must both finish before the checks below: follyValues is read
  // without a lock, and order is complete only once both groups have reported.
  for (auto& f : follies) f.get(std::chrono::seconds(20));
  ASSERT_TRUE(cb.waitFor(kRequests / 3));
  auto replies = cb.take();
  for (size_t k = 0; k < replies.size(); k++) ASSERT_EQ(replies[k]->integer, int64_t(3 * k + 1));
  for (size_t k = 0; k < follyValues.size(); k++) ASSERT_EQ(follyValues[k], int64_t(3 * k + 3));
  std::lock_guard<std::mutex> lock(orderMtx);
  // Plain futures add nothing to order, so the entries must alternate: i = 0 writes "cb", i = 2
  // "folly", i = 3 "cb" again. This checks delivery order across two kinds of receivers, not just
  // the values.
  for (size_t k = 0; k < order.size(); k++) ASSERT_EQ(order[k], k % 2 == 0 ? "cb" : "folly");
}

// Each block goes out as one transaction, and its reply is a single array holding one element per
// command, in block order. Even rounds use the callback and odd rounds a future.
TEST_F(RedisClient, MultiBlocksDeliverOneReplyPerBlock) {
  RecordingCallback cb;
  TClient client("127.0.0.1", server.port, authOptions());
  for (int round = 0; round < 50; round++) {
    std::deque<EncodedRequest> block;
    block.emplace_back(EncodedRequest::make("SET", "m" + std::to_string(round), "x"));
    block.emplace_back(EncodedRequest::make("INCR", "multi-count"));
    block.emplace_back(EncodedRequest::make("GET", "m" + std::to_string(round)));
    if (round % 2 == 0) {
      client.execute(&cb, std::move(block));
    } else {
      auto fut = client.execute(std::move(block));
      redisReplyPtr r = getWithin(fut);
      ASSERT_TRUE(r);
      ASSERT_EQ(r->type, REDIS_REPLY_ARRAY);
      ASSERT_EQ(r->elements, 3u);
      // Element 1 is the INCR reply. Rounds of both kinds raise the counter, so round 1 must see
      // 2, which also shows that the callback block of round 0 ran first.
      EXPECT_EQ(r->element[1]->integer, round + 1);
    }
  }
  std::deque<EncodedRequest> last;
  last.emplace_back(EncodedRequest::make("GET", "multi-count"));
  auto folly = client.follyExecute(std::move(last)).get(std::chrono::seconds(20));
  ASSERT_TRUE(folly);
  // The two-argument constructor shares ownership of the whole array while pointing at one
  // element. Elements are freed with their parent, so giving one an owner of its own would free it
  // twice. Even this block of one command is answered with an array.
  EXPECT_EQ(replyText(redisReplyPtr(folly, folly->element[0])), "50");
  // Rounds 0, 2, up to 48 used the callback, which makes 25 array replies, not 75 single ones.
  ASSERT_TRUE(cb.waitFor(25));
  for (auto& r : cb.take()) {
    ASSERT_EQ(r->type, REDIS_REPLY_ARRAY);
    EXPECT_EQ(replyText(redisReplyPtr(r, r->element[2])), "x");
  }
}

TEST_F(RedisClient, HandshakeChainsRunBeforeEveryConnection) {
  Options opts = authOptions();
  // Added to the password handshake already in opts. GETNAME can return this name only if both
  // steps took effect on the connection.
  opts.chainHandshake(std::make_unique<SetClientNameHandshake>("tclient-named"));
  TClient client("127.0.0.1", server.port, std::move(opts));
  auto name = client.exec("CLIENT", "GETNAME");
  EXPECT_EQ(replyText(getWithin(name)), "tclient-named");
  EXPECT_TRUE(client.checkConnection(std::chrono::seconds(10)).ok());

  // A wrong password never lets ordinary requests through.
  Options wrong;
  wrong.handshake = std::make_unique<AuthHandshake>("wrong");
  wrong.logger = logger;
  // The limit lets the client give up after repeated refusals, and that is when the waiting PING
  // receives its null reply.
  wrong.retryStrategy = RetryStrategy::NRetries(2);
  TClient refused("127.0.0.1", server.port, std::move(wrong));
  auto fut = refused.exec("PING");
  EXPECT_EQ(getWithin(fut), nullptr);
}

TEST_F(RedisClient, SynchronousHelpersAndTypedWrappers) {
  TClient client("127.0.0.1", server.port, authOptions());
  EXPECT_EQ(client.exists("h"), 0);
  THash hash(client, "h");
  EXPECT_TRUE(hash.hset("f", "1"));
  // HSET reports whether the field is new, so false here means an existing field was overwritten,
  // not that the write failed.
  EXPECT_FALSE(hash.hset("f", "2"));
  EXPECT_EQ(client.exists("h"), 1);

  auto setReply = client.exec("SET", "str", "v");
  getWithin(setReply);
  THash wrongType(client, "str");
  try {
    wrongType.hset("f", "v");
    FAIL() << "expected an error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "[FATAL] Error hset key: str field: f: Unexpected/null reply");
  }

  AsyncHandler ah;
  hash.hset_async("g", "1", &ah);
  TSet set(client, "s");
  std::list<std::string> members;
  for (int i = 0; i < 2500; i++) members.push_back("member-" + std::to_string(i));
  set.sadd_async(members, &ah);
  std::vector<std::string> more = {"x", "y"};
  set.sadd_async(more.begin(), more.end(), &ah);
  ah.Register(&client, {"SET", "k", "v"});
  EXPECT_TRUE(ah.Wait());
  // Responses come back in registration order, one integer per command: one new field, 2500
  // members from the list, two from the iterator range, and 1 standing for the OK reply of SET.
  EXPECT_EQ(ah.GetResponses(), (std::list<int64_t>{1, 2500, 2, 1}));

  ah.Register(&client, {"HGET", "h", "f"});  // bulk string: wrong type
  ah.Register(&client, {"INCR", "n"});
  EXPECT_FALSE(ah.Wait());
  // A reply that cannot be read as an integer becomes -22 and makes Wait return false, yet the
  // result of the valid INCR is kept. The four responses of the earlier batch are gone.
  EXPECT_EQ(ah.GetResponses(), (std::list<int64_t>{-22, 1}));
  EXPECT_TRUE(ah.Wait());  // nothing registered
  EXPECT_TRUE(ah.GetResponses().empty());

  // Every member visited once by the iterator; srem with one command.
  std::set<std::string> seen;
  size_t visits = 0;
  for (auto it = set.getIterator(100, "0"); it.valid(); it.next()) {
    seen.insert(it.getElement());
    visits++;
  }
  // The 2500 numbered members plus x and y. Comparing visits with the number of distinct elements
  // also catches a member handed out twice.
  EXPECT_EQ(visits, 2502u);
  EXPECT_EQ(seen.size(), 2502u);
  // The reply counts members actually removed, so "absent" adds nothing and 2500 remain.
  EXPECT_EQ(set.srem({"x", "y", "absent"}), 2);
  EXPECT_EQ(set.scard(), 2500);
  EXPECT_EQ(client.del("s"), 1);
  EXPECT_EQ(client.del("s"), 0);
}

// Every operation of the hash and set wrappers against the real store:
// results, missing keys and fields, and errors (a key of the wrong type)
// reported as errors, never as empty results.
TEST_F(RedisClient, EveryHashAndSetWrapperOperation) {
  TClient client("127.0.0.1", server.port, authOptions());
  THash hash(client, "wh");
  using Pairs = THash::Pairs;

  // Missing hash: empty, not an error.
  EXPECT_EQ(hash.hget("f"), std::nullopt);
  EXPECT_EQ(hash.hlen(), 0);
  EXPECT_TRUE(hash.hgetall().empty());
  EXPECT_TRUE(hash.hkeys().empty());
  EXPECT_FALSE(hash.hexists("f"));
  EXPECT_FALSE(hash.hdel("f"));

  EXPECT_TRUE(hash.hsetnx("a", "1"));
  EXPECT_FALSE(hash.hsetnx("a", "other"));  // left as it was
  EXPECT_EQ(hash.hget("a"), std::optional<std::string>("1"));
  // The explicit length keeps the zero byte inside the value, since building the string from the
  // bare literal would stop at "x". An empty field name is valid too, and both must survive the
  // round trip.
  hash.hmset({{"b", "2"}, {"c", std::string("x\0y", 3)}, {"", "empty field"}});
  hash.hmset({});  // nothing sent
  EXPECT_EQ(hash.hget("c"), std::optional<std::string>(std::string("x\0y", 3)));
  EXPECT_EQ(hash.hget(""), std::optional<std::string>("empty field"));
  EXPECT_EQ(hash.hget("zz"), std::nullopt);
  EXPECT_TRUE(hash.hexists("b"));
  EXPECT_EQ(hash.hlen(), 4);

  Pairs all = hash.hgetall();
  // Redis does not promise an order for hash fields, so the results are sorted before being
  // compared.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (Pairs{{"", "empty field"}, {"a", "1"}, {"b", "2"}, {"c", std::string("x\0y", 3)}}));
  auto keys = hash.hkeys();
  auto vals = hash.hvals();
  std::sort(keys.begin(), keys.end());
  std::sort(vals.begin(), vals.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"", "a", "b", "c"}));
  EXPECT_EQ(vals, (std::vector<std::string>{"1", "2", "empty field", std::string("x\0y", 3)}));

  EXPECT_TRUE(hash.hdel("b"));
  EXPECT_FALSE(hash.hdel("b"));
  AsyncHandler ah;
  hash.hdel_async("a", &ah);
  hash.hdel_async("a", &ah);
  hash.hlen_async(&ah);
  EXPECT_TRUE(ah.Wait());
  // The first hdel removes the field, the second finds nothing, and hlen then counts the two left:
  // "c" and the empty name.
  EXPECT_EQ(ah.GetResponses(), (std::list<int64_t>{1, 0, 2}));

  // Paged walks hand out every field once, with its value.
  THash big(client, "wbig");
  Pairs many;
  for (int i = 0; i < 1500; i++) many.emplace_back("f" + std::to_string(i), "v" + std::to_string(i));
  big.hmset(many);
  std::set<std::string> seen;
  size_t visits = 0;
  auto walk = big.getIterator(100, "0");
  for (; walk.valid(); walk.next()) {
    // Dropping the leading letter ties each value to its own key: "f17" must come with "v17". A
    // walk that paired fields and values wrongly would fail here.
    EXPECT_EQ("v" + walk.getKey().substr(1), walk.getValue());
    seen.insert(walk.getKey());
    visits++;
  }
  EXPECT_EQ(visits, 1500u);
  EXPECT_EQ(seen.size(), 1500u);
  EXPECT_GT(walk.requestsSoFar(), 1u);
  // A single page holds the next cursor first and the pairs second. The count is just a hint to
  // Redis, so the test asks for a non-empty page and not for exactly ten pairs.
  auto page = big.hscan("0", 10);
  EXPECT_FALSE(page.second.empty());
  for (const auto& [f, v] : page.second) EXPECT_EQ("v" + f.substr(1), v);

  // Sets: single members, a std::set, srem_async of one and of a list.
  TSet set(client, "ws");
  EXPECT_TRUE(set.smembers().empty());
  EXPECT_TRUE(set.sadd("m1"));
  EXPECT_FALSE(set.sadd("m1"));
  set.sadd_async(std::string("m2"), &ah);
  set.sadd_async(std::set<std::string>{"m3", "m4", "m5"}, &ah);
  EXPECT_TRUE(ah.Wait());
  // The std::set goes out as one command, so its three additions form one response, not three.
  EXPECT_EQ(ah.GetResponses(), (std::list<int64_t>{1, 3}));
  EXPECT_TRUE(set.sismember("m4"));
  EXPECT_FALSE(set.sismember("m9"));
  EXPECT_EQ(set.smembers(), (std::set<std::string>{"m1", "m2", "m3", "m4", "m5"}));
  set.srem_async(std::string("m1"), &ah);
  set.srem_async(std::list<std::string>{"m2", "m3", "absent"}, &ah);
  set.srem_async(std::list<std::string>{}, &ah);  // nothing registered
  EXPECT_TRUE(ah.Wait());
  // Removing m1 gives 1, and the list gives 2 because "absent" was not a member. The empty list
  // leaves no entry at all.
  EXPECT_EQ(ah.GetResponses(), (std::list<int64_t>{1, 2}));
  EXPECT_EQ(set.scard(), 2);
  auto spage = set.sscan("0", 10);
  // Cursor "0" marks the end of a scan, as a set this small fits in one page.
  EXPECT_EQ(spage.first, "0");
  EXPECT_EQ(std::set<std::string>(spage.second.begin(), spage.second.end()),
            (std::set<std::string>{"m4", "m5"}));

  // A key of another type is an error for every operation, never "empty".
  auto setReply = client.exec("SET", "wstr", "v");
  getWithin(setReply);
  THash wrongHash(client, "wstr");
  TSet wrongSet(client, "wstr");
  // The names double as the command expected in the error text. getIterator is therefore listed
  // under "hscan": it fetches its first page while being built, so the error appears there and not
  // at the first next().
  const std::vector<std::pair<std::string, std::function<void()>>> failing = {
      {"hget", [&] { wrongHash.hget("f"); }},
      {"hsetnx", [&] { wrongHash.hsetnx("f", "v"); }},
      {"hmset", [&] { wrongHash.hmset({{"f", "v"}}); }},
      {"hdel", [&] { wrongHash.hdel("f"); }},
      {"hgetall", [&] { wrongHash.hgetall(); }},
      {"hexists", [&] { wrongHash.hexists("f"); }},
      {"hlen", [&] { wrongHash.hlen(); }},
      {"hkeys", [&] { wrongHash.hkeys(); }},
      {"hvals", [&] { wrongHash.hvals(); }},
      {"hscan", [&] { wrongHash.hscan("0", 10); }},
      {"hscan", [&] { wrongHash.getIterator(10, "0"); }},
      {"smembers", [&] { wrongSet.smembers(); }},
      {"sadd", [&] { wrongSet.sadd("m"); }},
      {"scard", [&] { wrongSet.scard(); }},
      {"sismember", [&] { wrongSet.sismember("m"); }},
      {"sscan", [&] { wrongSet.sscan("0", 10); }},
  };
  for (const auto& [name, op] : failing) {
    try {
      op();
      ADD_FAILURE() << name << ": no error";
    } catch (const std::runtime_error& e) {
      // rfind with position 0 serves as a starts-with test. The text after the key is left open
      // because it differs by operation; some messages go on to name a field.
      EXPECT_EQ(std::string(e.what()).rfind("[FATAL] Error " + name + " key: wstr", 0), 0u)
          << e.what();
    }
  }
  wrongSet.srem_async(std::string("m"), &ah);
  wrongHash.hdel_async("f", &ah);
  EXPECT_FALSE(ah.Wait());
  // The asynchronous forms do not throw for a key of the wrong type. The error shows up as -22 in
  // the list and as false from Wait.
  EXPECT_EQ(ah.GetResponses(), (std::list<int64_t>{-22, -22}));
}

TEST_F(RedisClient, ScannerWalksEveryMatchingKeyPageByPage) {
  TClient client("127.0.0.1", server.port, authOptions());
  AsyncHandler ah;
  for (int i = 0; i < 700; i++) {
    ah.Register(&client, {"SET", "scan:" + std::to_string(i), "v"});
    ah.Register(&client, {"SET", "other:" + std::to_string(i), "v"});
  }
  // Every key must be stored before scanning starts, since SCAN guarantees to return only keys
  // that are present for the whole scan.
  ASSERT_TRUE(ah.Wait());
  TScanner scanner(client, "scan:*", 100);
  std::set<std::string> keys;
  for (; scanner.valid(); scanner.next()) keys.insert(scanner.getValue());
  EXPECT_EQ(keys.size(), 700u);
  EXPECT_TRUE(std::all_of(keys.begin(), keys.end(),
                          [](const std::string& k) { return k.rfind("scan:", 0) == 0; }));
  EXPECT_GT(scanner.requestsSoFar(), 1u);

  // The count exceeds the 1400 stored keys, so a single request covers them all and the scanner is
  // already exhausted after construction.
  TScanner none(client, "nothing:*", 100000);
  EXPECT_FALSE(none.valid());
  EXPECT_EQ(none.requestsSoFar(), 1u);
}

TEST_F(RedisClient, SubscriptionMessagesReachTheListener) {
  // Messages arrive on another thread, so the vector is guarded by the mutex. The number given to
  // waitFor is a running total since the start, not a count of new messages.
  struct Collector : MessageListener {
    void handleIncomingMessage(const Message& m) override {
      std::lock_guard<std::mutex> lock(mtx);
      messages.push_back(m);
      cv.notify_all();
    }
    bool waitFor(size_t n) {
      std::unique_lock<std::mutex> lock(mtx);
      return cv.wait_for(lock, std::chrono::seconds(20), [&] { return messages.size() >= n; });
    }
    std::mutex mtx;
    std::condition_variable cv;
    std::vector<Message> messages;
  };
  auto collector = std::make_shared<Collector>();
  Options subOpts = authOptions();
  subOpts.messageListener = collector;
  subOpts.exclusivePubsub = true;
  TClient subscriber("127.0.0.1", server.port, std::move(subOpts));
  RecordingCallback never;
  subscriber.execute(&never, EncodedRequest::make("SUBSCRIBE", "news"));
  // Publishing has to wait for this confirmation: Redis delivers a message just to those
  // subscribed at that moment, so earlier items would be lost.
  ASSERT_TRUE(collector->waitFor(1));  // the subscribe confirmation

  TClient publisher("127.0.0.1", server.port, authOptions());
  for (int i = 0; i < 20; i++) {
    auto f = publisher.exec("PUBLISH", "news", "item-" + std::to_string(i));
    ASSERT_TRUE(getWithin(f));
  }
  ASSERT_TRUE(collector->waitFor(21));
  std::lock_guard<std::mutex> lock(collector->mtx);
  EXPECT_EQ(collector->messages[0].getMessageType(), MessageType::kSubscribe);
  for (int i = 0; i < 20; i++) {
    // The confirmation sits at index 0, so item i is found at i + 1, and 1 + 20 makes the 21
    // awaited above.
    EXPECT_EQ(collector->messages[i + 1].getPayload(), "item-" + std::to_string(i));
  }
  // With this setup the confirmation goes to the listener too, and the callback passed along with
  // SUBSCRIBE is not called.
  EXPECT_EQ(never.count(), 0u);
}

TEST_F(RedisClient, ServerKilledAndRestartedMidStreamLosesNoRequest) {
  Options opts = authOptions();
  opts.retryStrategy = RetryStrategy::InfiniteRetries();
  // The client receives a raw pointer, so the recorder is declared first and outlives it.
  auto listener = std::make_unique<ConnectionRecorder>();
  RecordingCallback cb;
  TClient client("127.0.0.1", server.port, std::move(opts));
  client.attachListener(listener.get());
  // Waits for a working connection before the killer thread starts, so that the kill interrupts a
  // live one.
  ASSERT_TRUE(client.checkConnection(std::chrono::seconds(20)).ok());
  std::atomic<bool> restarted{false};
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    server.kill9();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(server.restart());
    restarted = true;
  });
  // Keep staging while the server dies and comes back.
  size_t staged = 0;
  // The loop runs until 2000 requests have been staged after the restart, so the stream covers the
  // time before, during and after the outage. The flag is set even if the restart fails, which
  // keeps the loop from running forever.
  for (int after = 0; after < 2000; staged++) {
    // SET gives OK however many times it runs, so a request sent again because its reply was cut
    // off is still answered the same way. INCR would not allow that check.
    client.execute(&cb, EncodedRequest::make("SET", "k" + std::to_string(staged % 100), "v"));
    if (restarted) after++;
    if (staged % 1000 == 999) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  killer.join();
  ASSERT_TRUE(cb.waitFor(staged));
  auto replies = cb.take();
  // waitFor proves that enough replies came; the exact size also rules out a request answered
  // twice.
  ASSERT_EQ(replies.size(), staged);
  for (auto& r : replies) ASSERT_EQ(replyText(r), "OK");
  EXPECT_TRUE(client.checkConnection(std::chrono::seconds(10)).ok());
  EXPECT_TRUE(client.detachListener(listener.get()));
  EXPECT_FALSE(client.detachListener(listener.get()));
  auto events = listener->take();
  // At least one reconnection after the kill.
  EXPECT_GE(std::count_if(events.begin(), events.end(),
                          [](const std::string& e) {
                            // Epoch 1 is the first connection, which may or may not be recorded
                            // because the listener is attached after the client is created. Any
                            // other epoch means a reconnection.
                            return e.rfind("established", 0) == 0 && e != "established 1";
                          }),
            1);
}

TEST_F(RedisClient, NoRetriesDiscardsPendingRequestsWhenTheServerGoesAway) {
  Options opts = authOptions();
  // The same logger object as the fixture's, so this level also governs what take() returns below.
  // It has to admit info lines, as the discard message is looked up at that level.
  opts.logger->setLogLevel(LogLevel::kInfo);
  TClient client("127.0.0.1", server.port, std::move(opts));
  // The client must be connected first, so that the requests below meet a connection that was lost
  // and not one that never existed.
  ASSERT_TRUE(client.checkConnection(std::chrono::seconds(10)).ok());
  server.stop();
  // Requests staged now are answered with null replies once the client
  // notices and tries again.
  std::vector<std::future<redisReplyPtr>> futs;
  for (int i = 0; i < 10; i++) futs.push_back(client.exec("GET", "k"));
  for (auto& f : futs) EXPECT_EQ(getWithin(f), nullptr);
  EXPECT_EQ(client.checkConnection(std::chrono::seconds(10)).getErrc(), ENOTCONN);
  try {
    client.exists("k");
    FAIL() << "expected an error";
  } catch (const std::runtime_error& e) {
    // The space at the end belongs to the expected message, as this helper adds it after the text.
    EXPECT_STREQ(e.what(), "[FATAL] Error exists key: k: Unexpected/null reply ");
  }
  bool discarded = false;
  for (auto& line : logger->take()) {
    if (line.function == "cleanup" && line.level == LogLevel::kInfo &&
        line.message.rfind("Backend is unavailable, discarding ", 0) == 0) {
      discarded = true;
    }
  }
  EXPECT_TRUE(discarded);
}

TEST_F(RedisClient, CheckConnectionReportsTheOutcome) {
  struct Case {
    bool authenticate;
    int errc;
    std::string message;
  };
  std::vector<Case> cases = {
      {true, 0, ""},
      {false, EINVAL,
       "Received unexpected response to PING request: (error) NOAUTH Authentication "
       "required."},
  };
  for (const auto& c : cases) {
    // The second case uses default Options without a handshake, so the server answers the PING
    // with its NOAUTH error and that text must appear in the status.
    Options opts = c.authenticate ? authOptions() : Options();
    opts.ensureConnectionIsPrimed = false;
    opts.logger = logger;
    TClient client("127.0.0.1", server.port, std::move(opts));
    Status st = client.checkConnection(std::chrono::seconds(10));
    EXPECT_EQ(st.getErrc(), c.errc);
    EXPECT_EQ(st.getMsg(), c.message);
  }
  server.stop();
  Options keep = authOptions();
  // Unlimited retries keep the PING pending while the server is down, so the 50 ms limit runs out
  // first and gives ETIME. Without retries the check reports ENOTCONN, as in the previous test.
  keep.retryStrategy = RetryStrategy::InfiniteRetries();
  TClient client("127.0.0.1", server.port, std::move(keep));
  Status st = client.checkConnection(std::chrono::milliseconds(50));
  EXPECT_EQ(st.getErrc(), ETIME);
  EXPECT_EQ(st.getMsg(), "time-out while waiting on PING reply");
}

TEST_F(RedisClient, SharedManagerHandsOutAWorkingClient) {
  SubscriptionOptions opts;
  opts.handshake = std::make_unique<AuthHandshake>(kPassword);
  opts.logger = logger;
  opts.retryStrategy = RetryStrategy::WithTimeout(std::chrono::seconds(120));
  SharedManager manager(Members("127.0.0.1", server.port), std::move(opts));
  // A fatal check, because the next line dereferences the pointer. The connection check then shows
  // that the handshake given to the manager reached the client it hands out.
  ASSERT_NE(manager.getTClient(), nullptr);
  EXPECT_TRUE(manager.getTClient()->checkConnection(std::chrono::seconds(10)).ok());
}
