// TLS: the filter between two in-memory ends whose "socket" takes few bytes
// at a time, peer-name and CA checks, encrypted keys; and the client
// through redis-server's TLS port.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "RecordingLogger.hh"
#include "TestCallbacks.hh"
#include "TestServers.hh"
#include "tclient/TClient.hh"
#include "tclient/network/GlobalInterceptor.hh"
#include "tclient/network/TlsFilter.hh"

using namespace tclient;

namespace {

// One direction of an in-memory connection.
struct Wire {
  // Everything ever sent stays here and only readPos advances, so a test can still inspect what
  // has already been read. readPos never passes bytes.size().
  std::string bytes;
  size_t readPos = 0;
};

// A socket end that takes at most `budget` bytes per send and refuses every
// third send with EAGAIN.
struct End {
  Wire* out;
  Wire* in;
  size_t budget = 1 << 20;
  int sends = 0;

  // Refused calls count too, so calls 3, 6, 9 and so on fail. With a budget of 700, a 3000-byte
  // write is cut to 700 bytes, which forces the filter to keep the rest and resume.
  LinkStatus send(const char* buf, int len) {
    if (++sends % 3 == 0) {
      errno = EAGAIN;
      return -1;
    }
    size_t n = std::min(static_cast<size_t>(len), budget);
    out->bytes.append(buf, n);
    return static_cast<LinkStatus>(n);
  }
  RecvStatus recv(char* buf, int len) {
    size_t avail = in->bytes.size() - in->readPos;
    // An empty wire is reported as alive with EAGAIN and zero bytes. pump() gives up on a dead
    // connection, so a mere lack of data must not look like one.
    if (avail == 0) return RecvStatus(true, EAGAIN, 0);
    size_t n = std::min(avail, static_cast<size_t>(len));
    std::memcpy(buf, in->bytes.data() + in->readPos, n);
    in->readPos += n;
    return RecvStatus(true, 0, static_cast<int>(n));
  }
};

// Supplies fresh certificates per test and the helpers that join two filters through in-memory
// ends. Everything runs on one thread, so neither side advances unless pump() or sendAll() calls
// it.
class TlsFixture : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(certs.generate()) << "openssl failed"; }

  TlsConfig serverConfig() {
    return TlsConfig(certs.serverCert(), certs.serverKey(), "", "", false);
  }
  // `ca` may be a file, a hashed directory, or empty for the system trust store. The client
  // presents no certificate of its own.
  TlsConfig clientConfig(const std::string& ca, bool verify = true) {
    return TlsConfig("", "", "", ca, verify);
  }

  std::unique_ptr<TlsFilter> makeFilter(const TlsConfig& cfg, FilterType type, End& end,
                                        const std::string& peerName = "") {
    // The lambdas hold `end` by reference, and a client filter already sends while being
    // constructed. The End and its wires must therefore exist first and outlive the filter, which
    // is why tests declare them before it.
    return std::make_unique<TlsFilter>(
        cfg, type, [&end](char* b, int l, int) { return end.recv(b, l); },
        [&end](const char* b, int l) { return end.send(b, l); }, peerName);
  }

  // Moves traffic both ways until `done` holds or an end breaks; false when
  // a receive reported a dead connection.
  bool pump(TlsFilter& a, TlsFilter& b, std::string& aGot, std::string& bGot,
            const std::function<bool()>& done) {
    char buf[2048];
    // The round limit turns a stalled exchange into a false result instead of a hang. `done` is
    // tested before each round, so nothing moves if it already holds.
    for (int round = 0; round < 20000 && !done(); round++) {
      for (auto [f, got] : {std::pair{&a, &aGot}, std::pair{&b, &bGot}}) {
        // Flushing comes first so that output left over from a short or refused write reaches the
        // wire before this side reads. The handshake relies on this as well as the data.
        f->flushPendingOutput();
        RecvStatus st = f->recv(buf, sizeof(buf), 0);
        if (!st.connectionAlive) return false;
        got->append(buf, static_cast<size_t>(st.bytesRead));
      }
    }
    return done();
  }

  // Sends all of `data` through the filter, retrying while it reports EAGAIN.
  void sendAll(TlsFilter& f, TlsFilter& other, const std::string& data, std::string& otherGot) {
    size_t chunk = 3000;
    for (size_t pos = 0; pos < data.size();) {
      size_t n = std::min(chunk, data.size() - pos);
      LinkStatus rc = f.send(data.data() + pos, static_cast<int>(n));
      // After EAGAIN `pos` stays put and the same chunk is offered again. Flushing `f` and reading
      // once from `other` makes room and collects what has arrived. errno is checked before those
      // calls because they may change it.
      if (rc < 0) {
        ASSERT_EQ(errno, EAGAIN);
        std::string ignored;
        f.flushPendingOutput();
        char buf[2048];
        RecvStatus st = other.recv(buf, sizeof(buf), 0);
        otherGot.append(buf, static_cast<size_t>(st.bytesRead));
        continue;
      }
      // The filter takes a chunk whole or not at all, even though the socket beneath accepts only
      // part of it; a partial count would fail here.
      ASSERT_EQ(rc, static_cast<LinkStatus>(n));
      pos += n;
    }
  }

  // Must be declared before certs, which keeps a reference to it.
  testpeers::TempDir dir;
  testpeers::TestCertificates certs{dir};
};

// Bytes that depend on their position, so lost or swapped blocks show up in a comparison. The i /
// 251 term breaks the 256-byte cycle of i * 7: byte 0 is 0, but byte 256 is (1792 + 1) & 0xff = 1.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

}  // namespace

TEST_F(TlsFixture, DataCrossesWholeAndInOrderThroughShortWrites) {
  Wire c2s, s2c;
  End clientEnd{&c2s, &s2c, 700};
  End serverEnd{&s2c, &c2s, 700};
  auto client = makeFilter(clientConfig(certs.caFile()), FilterType::CLIENT, clientEnd, "localhost");
  EXPECT_FALSE(c2s.bytes.empty()) << "the first handshake message leaves at construction";
  auto server = makeFilter(serverConfig(), FilterType::SERVER, serverEnd);

  // Written during the handshake: queued, then delivered in order.
  std::string early = "early-bytes|";
  ASSERT_EQ(client->send(early.data(), static_cast<int>(early.size())),
            static_cast<LinkStatus>(early.size()));
  std::string big = pattern(200000);
  std::string clientGot, serverGot;
  // Receiving the early bytes proves the handshake is complete, so the bulk transfer below starts
  // on an established connection.
  ASSERT_TRUE(pump(*client, *server, clientGot, serverGot,
                   [&] { return serverGot.size() >= early.size(); }));
  sendAll(*client, *server, big, serverGot);
  std::string reply = pattern(50000);
  sendAll(*server, *client, reply, clientGot);
  // sendAll() returns once the filter has accepted the data, which may still be queued or on the
  // wire; this delivers the remainder. The server should end up with 12 + 200000 bytes.
  ASSERT_TRUE(pump(*client, *server, clientGot, serverGot, [&] {
    return serverGot.size() >= early.size() + big.size() && clientGot.size() >= reply.size();
  }));
  EXPECT_TRUE(serverGot == early + big);
  EXPECT_TRUE(clientGot == reply);
  EXPECT_FALSE(client->hasPendingOutput());
}

TEST_F(TlsFixture, PeerNameAndAuthorityAreChecked) {
  struct Case {
    std::string ca;
    bool verify;
    std::string peerName;
    bool accepted;
  };
  std::vector<Case> cases = {
      {certs.caFile(), true, "localhost", true},
      {certs.caDir(), true, "localhost", true},
      {certs.caFile(), true, "127.0.0.1", true},
      {certs.caFile(), true, "127.0.0.2", false},
      {certs.caFile(), true, "other.example", false},
      {certs.otherCaFile(), true, "localhost", false},
      {"", true, "localhost", false},  // system trust store: test CA unknown
      {certs.otherCaFile(), false, "other.example", true},
  };
  for (const auto& c : cases) {
    Wire c2s, s2c;
    End clientEnd{&c2s, &s2c};
    End serverEnd{&s2c, &c2s};
    auto client = makeFilter(clientConfig(c.ca, c.verify), FilterType::CLIENT, clientEnd, c.peerName);
    auto server = makeFilter(serverConfig(), FilterType::SERVER, serverEnd);
    std::string msg = "hello";
    // Queued until the handshake ends, so the server sees it only if the client accepted the
    // certificate.
    client->send(msg.data(), static_cast<int>(msg.size()));
    std::string clientGot, serverGot;
    bool ok = pump(*client, *server, clientGot, serverGot, [&] { return serverGot == msg; });
    EXPECT_EQ(ok, c.accepted) << c.ca << " verify=" << c.verify << " name=" << c.peerName;
  }
}

TEST_F(TlsFixture, EncryptedKeyOpensWithTheConfiguredPassPhraseOnly) {
  Wire c2s, s2c;
  End clientEnd{&c2s, &s2c};
  End serverEnd{&s2c, &c2s};
  TlsConfig good(certs.serverCert(), certs.encryptedKey(), testpeers::TestCertificates::kPassPhrase,
                 "", false);
  auto server = makeFilter(good, FilterType::SERVER, serverEnd);
  auto client = makeFilter(clientConfig(certs.caFile()), FilterType::CLIENT, clientEnd, "localhost");
  std::string msg = "secret-key-works";
  client->send(msg.data(), static_cast<int>(msg.size()));
  std::string clientGot, serverGot;
  EXPECT_TRUE(pump(*client, *server, clientGot, serverGot, [&] { return serverGot == msg; }));

  // The key is loaded in the constructor, so a bad pass phrase throws before any traffic. An empty
  // one must give the same error as a wrong one.
  for (std::string pass : {"wrong-pass", ""}) {
    TlsConfig bad(certs.serverCert(), certs.encryptedKey(), pass, "", false);
    try {
      makeFilter(bad, FilterType::SERVER, serverEnd);
      ADD_FAILURE() << "expected a key error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Unable to set certificate key: " + certs.encryptedKey());
    }
  }
  TlsConfig missing("/nonexistent/cert.pem", "", "", "", false);
  EXPECT_THROW(makeFilter(missing, FilterType::CLIENT, clientEnd), std::runtime_error);
}

TEST_F(TlsFixture, InactiveFilterPassesBytesStraightThrough) {
  Wire c2s, s2c;
  End end{&c2s, &s2c};
  auto filter = makeFilter(TlsConfig(), FilterType::CLIENT, end);
  // The wire holds exactly these three bytes: no handshake precedes them and no record framing is
  // added.
  EXPECT_EQ(filter->send("abc", 3), 3);
  EXPECT_EQ(c2s.bytes, "abc");
  s2c.bytes = "xyz";
  char buf[8];
  RecvStatus st = filter->recv(buf, sizeof(buf), 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(st.bytesRead)), "xyz");
}

// ---- through redis-server's TLS port --------------------------------------

class RedisTls : public TlsFixture {
protected:
  void SetUp() override {
    // Must run first: the server configuration below names files that this step generates.
    TlsFixture::SetUp();
    testpeers::RedisServer::Config cfg;
    cfg.certFile = certs.serverCert();
    cfg.keyFile = certs.serverKey();
    cfg.caFile = certs.caFile();
    ASSERT_TRUE(server.start(cfg)) << "redis-server with TLS did not start";
  }
  // Intercepts are global to the process and would otherwise redirect connections in later tests.
  // TearDown runs even when an assertion ended the test early.
  void TearDown() override { GlobalInterceptor::clearIntercepts(); }

  Options tlsOptions(const std::string& ca) {
    Options opts;
    opts.tlsconfig = TlsConfig("", "", "", ca, true);
    opts.logger = logger;
    // Bounded retries let a request to a refused server finish with a null reply instead of being
    // retried until the test's wait expires.
    opts.retryStrategy = RetryStrategy::NRetries(2);
    return opts;
  }

  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>(LogLevel::kDebug);
  // Destroyed before the base class members, so redis-server stops before its certificate
  // directory is removed.
  testpeers::RedisServer server;
};

TEST_F(RedisTls, PipelinedTrafficOverVerifiedTls) {
  for (std::string host : {"localhost", "127.0.0.1"}) {
    // Declared before the client so that it outlives it, as replies are delivered through this
    // pointer.
    RecordingCallback cb;
    TClient client(host, server.tlsPort, tlsOptions(certs.caDir()));
    std::string value = pattern(5000);
    for (int i = 0; i < 2000; i++) {
      client.execute(&cb, EncodedRequest::make("SET", "k" + std::to_string(i), value));
    }
    // The block yields one reply with an element per request. It is issued after the SETs on the
    // same client, so it must see all 2000 keys. The second host rewrites the same keys, which
    // keeps DBSIZE at 2000.
    std::deque<EncodedRequest> block;
    block.emplace_back(EncodedRequest::make("GET", "k1999"));
    block.emplace_back(EncodedRequest::make("DBSIZE"));
    auto fut = client.execute(std::move(block));
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    redisReplyPtr r = fut.get();
    ASSERT_TRUE(r) << host;
    ASSERT_EQ(r->elements, 2u);
    EXPECT_TRUE(std::string(r->element[0]->str, r->element[0]->len) == value);
    EXPECT_EQ(r->element[1]->integer, 2000);
    ASSERT_TRUE(cb.waitFor(2000));
    for (auto& reply : cb.take()) ASSERT_EQ(replyText(reply), "OK");
  }
}

TEST_F(RedisTls, WrongAuthorityOrNameIsRefused) {
  {
    TClient client("localhost", server.tlsPort, tlsOptions(certs.otherCaFile()));
    auto f = client.exec("PING");
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(f.get(), nullptr);
  }
  // The name checked is the member's name as configured, before any
  // interception rewrites where the connection goes.
  GlobalInterceptor::addIntercept(Endpoint("kv.invalid", 7000), Endpoint("127.0.0.1", server.tlsPort));
  GlobalInterceptor::addIntercept(Endpoint("localhost", 7001), Endpoint("127.0.0.1", server.tlsPort));
  {
    TClient client("kv.invalid", 7000, tlsOptions(certs.caFile()));
    auto f = client.exec("PING");
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(f.get(), nullptr);
  }
  // Same redirection with a name the certificate does cover, which rules out the interception
  // itself as the cause of the refusal above.
  TClient client("localhost", 7001, tlsOptions(certs.caFile()));
  EXPECT_TRUE(client.checkConnection(std::chrono::seconds(20)).ok());
}
