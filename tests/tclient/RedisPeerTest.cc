// Wire compatibility against a real key-value server on a loopback port:
// encoded requests go out as they are, replies come back through the reader,
// and handshakes judge the real answers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <thread>

#include "tclient/EncodedRequest.hh"
#include "tclient/Formatting.hh"
#include "tclient/Handshake.hh"
#include "tclient/MessageParser.hh"
#include "tclient/ResponseBuilder.hh"
#include "tests/peers/PortReservation.hh"
#include "tests/peers/Spawn.hh"

using namespace tclient;

namespace {

// Returns a connected socket that the caller must close, or -1 when the connection fails; a
// refused port is an expected outcome while the server is still starting.
int connectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    close(fd);
    return -1;
  }
  // A recv that gets nothing for 10 seconds fails instead of blocking for ever, and next() then
  // returns null.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

// One connection: sends encoded requests, reads replies in order.
class Conn {
public:
  // Takes ownership of the descriptor, which the destructor closes. A negative value is allowed
  // and is not closed.
  explicit Conn(int fd) : fd(fd) {}
  ~Conn() {
    if (fd >= 0) close(fd);
  }
  // One send call may accept only part of the bytes, so the loop goes on from the offset reached.
  // MSG_NOSIGNAL turns a closed connection into an error return, where SIGPIPE would end the test
  // process. ASSERT_GT leaves only this function, so the caller continues after a failure.
  void send(const EncodedRequest& req) {
    size_t done = 0;
    while (done < req.getLen()) {
      ssize_t n = ::send(fd, req.getBuffer() + done, req.getLen() - done, MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      done += static_cast<size_t>(n);
    }
  }
  // Asks the builder first and reads the socket only when no whole reply is buffered, since a read
  // can carry the start of the next reply. With two replies ":1\r\n" of 4 bytes, the second read
  // brings the last byte of the first and two bytes of the second. Null stands for a protocol
  // error, a closed connection or a timeout.
  redisReplyPtr next() {
    while (true) {
      redisReplyPtr reply;
      auto st = builder.pull(reply);
      if (st == ResponseBuilder::Status::kOk) return reply;
      if (st == ResponseBuilder::Status::kProtocolError) return nullptr;
      char buf[3];  // small reads: replies arrive in many pieces
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) return nullptr;
      builder.feed(buf, static_cast<size_t>(n));
    }
  }
  // Runs a handshake to its end; returns its last verdict.
  Handshake::Status runHandshake(Handshake& hs) {
    // Restarting first lets one handshake object serve several connections, one after the other.
    hs.restart();
    while (true) {
      send(EncodedRequest(hs.provideHandshake()));
      auto verdict = hs.validateResponse(next());
      if (verdict != Handshake::Status::VALID_INCOMPLETE) return verdict;
    }
  }

private:
  int fd;
  ResponseBuilder builder;
};

// Starts a server of its own for each test, with a password, no persistence and a fresh temporary
// directory.
class RedisPeer : public ::testing::Test {
protected:
  static constexpr const char* kPassword = "peer-test-password";
  testpeers::PortReservation portHold;  // the server's port, held all along
  pid_t pid = -1;
  int port = -1;
  std::filesystem::path dir;

  void SetUp() override {
    char tmpl[] = "/tmp/tclient-redis-XXXXXX";
    // mkdtemp replaces the X characters in place, so the template has to be a writable array, and
    // dir may be set from it only afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    port = portHold.port();
    ASSERT_GT(port, 0);
    // spawned, never forked: see tests/peers/Spawn.hh
    pid = testpeers::Spawn({.args = {"redis-server", "--port", std::to_string(port), "--bind",
                                     "127.0.0.1", "--save", "", "--appendonly", "no",
                                     "--requirepass", kPassword, "--dir", dir.string(),
                                     "--logfile", (dir / "redis.log").string(),
                                     "--daemonize", "no"}});
    if (pid > 0 && !waitUntilAnswering()) {
      stop();
    }
    ASSERT_GT(pid, 0) << "redis-server did not start";
  }

  // Polls up to 500 times with 10 ms pauses, so it sleeps for about 5 seconds at most, plus the
  // time spent connecting and reading. It gives up early when the child has exited.
  bool waitUntilAnswering() {
    for (int i = 0; i < 500; i++) {
      int status;
      // WNOHANG makes this a check without waiting. A match also reaps the child, after which the
      // system may reuse its number, so pid is cleared and must not be signalled again.
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return false;
      }
      int fd = connectLoopback(port);
      if (fd >= 0) {
        Conn c(fd);
        c.send(EncodedRequest::make("PING"));
        redisReplyPtr r = c.next();
        if (r) return true;  // "NOAUTH" error: the server answers
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  void stop() { testpeers::StopChild(pid); }

  // googletest calls this even when SetUp failed. The server is stopped before its directory is
  // removed, and the error_code overload keeps a failed removal from throwing.
  void TearDown() override {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace

TEST_F(RedisPeer, HandshakesJudgeRealReplies) {
  {
    Conn c(connectLoopback(port));
    PingHandshake ping;
    EXPECT_EQ(c.runHandshake(ping), Handshake::Status::INVALID);  // NOAUTH error
    AuthHandshake wrong("wrong");
    EXPECT_EQ(c.runHandshake(wrong), Handshake::Status::INVALID);
  }
  Conn c(connectLoopback(port));
  // A chainer joins two handshakes, so three need a nested one. Authentication comes first because
  // the server rejects the other commands until it has succeeded. CLIENT GETNAME below then shows
  // that the last step really reached the server.
  HandshakeChainer chain(std::make_unique<AuthHandshake>(kPassword),
                         std::make_unique<HandshakeChainer>(
                             std::make_unique<PingHandshake>(),
                             std::make_unique<SetClientNameHandshake>("tclient-test")));
  EXPECT_EQ(c.runHandshake(chain), Handshake::Status::VALID_COMPLETE);
  c.send(EncodedRequest::make("CLIENT", "GETNAME"));
  EXPECT_EQ(describeRedisReply(c.next()), "\"tclient-test\"");
}

TEST_F(RedisPeer, BinaryValuesAndMultiExecBlocks) {
  Conn c(connectLoopback(port));
  AuthHandshake auth(kPassword);
  ASSERT_EQ(c.runHandshake(auth), Handshake::Status::VALID_COMPLETE);

  // The explicit length keeps all 5 bytes (v, NUL, CR, LF, 0xff); built from the bare literal, the
  // string would end at the NUL. The comparison below uses got->len for the same reason.
  std::string value("v\0\r\n\xff", 5);
  c.send(EncodedRequest::make("SET", std::string("k\r\n"), value));
  EXPECT_EQ(describeRedisReply(c.next()), "OK");
  c.send(EncodedRequest::make("GET", std::string("k\r\n")));
  redisReplyPtr got = c.next();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->str, got->len), value);

  std::deque<EncodedRequest> block;
  block.emplace_back(EncodedRequest::make("SADD", "s", "a", "b"));
  block.emplace_back(EncodedRequest::make("SCARD", "s"));
  block.emplace_back(EncodedRequest::make("HSET", "h", "f", "1"));
  // Surrounding adds MULTI and EXEC, so three commands yield five replies: OK, three times QUEUED,
  // and one array with the results.
  c.send(EncodedRequest::fuseIntoBlockAndSurround(std::move(block)));
  EXPECT_EQ(describeRedisReply(c.next()), "OK");
  for (int i = 0; i < 3; i++) EXPECT_EQ(describeRedisReply(c.next()), "QUEUED");
  // SADD adds two new members, SCARD then counts 2, and HSET creates one new field.
  EXPECT_EQ(describeRedisReply(c.next()),
            "1) (integer) 2\n2) (integer) 2\n3) (integer) 1\n");

  // Pipelined requests come back in order.
  std::deque<EncodedRequest> pipeline;
  // The key does not exist yet, so the INCR replies run from 1 to 50, and a lost or swapped reply
  // shows up as a wrong integer.
  for (int i = 0; i < 50; i++) pipeline.emplace_back(EncodedRequest::make("INCR", "n"));
  c.send(EncodedRequest::fuseIntoBlock(pipeline));
  for (int i = 1; i <= 50; i++) {
    redisReplyPtr r = c.next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->integer, i);
  }
}

TEST_F(RedisPeer, SubscriptionMessagesParse) {
  // Two connections are needed because in the default protocol a subscribed connection may no
  // longer send ordinary commands such as PUBLISH.
  Conn sub(connectLoopback(port));
  Conn pub(connectLoopback(port));
  AuthHandshake auth(kPassword);
  ASSERT_EQ(sub.runHandshake(auth), Handshake::Status::VALID_COMPLETE);
  ASSERT_EQ(pub.runHandshake(auth), Handshake::Status::VALID_COMPLETE);

  sub.send(EncodedRequest::make("SUBSCRIBE", "ch"));
  Message m;
  ASSERT_TRUE(MessageParser::parse(sub.next(), m));
  EXPECT_EQ(m.getMessageType(), MessageType::kSubscribe);
  EXPECT_EQ(m.getChannel(), "ch");
  EXPECT_EQ(m.getActiveSubscriptions(), 1);

  sub.send(EncodedRequest::make("PSUBSCRIBE", "c*"));
  ASSERT_TRUE(MessageParser::parse(sub.next(), m));
  EXPECT_EQ(m.getMessageType(), MessageType::kPatternSubscribe);
  EXPECT_EQ(m.getPattern(), "c*");
  // The count covers channels and patterns together: one channel plus one pattern.
  EXPECT_EQ(m.getActiveSubscriptions(), 2);

  std::string payload("hello\0world", 11);
  pub.send(EncodedRequest::make("PUBLISH", "ch", payload));
  // PUBLISH returns the number of deliveries. The one subscriber counts twice, through the channel
  // "ch" and through the pattern "c*", and so receives the two messages read below, the channel
  // message first.
  EXPECT_EQ(pub.next()->integer, 2);

  ASSERT_TRUE(MessageParser::parse(sub.next(), m));
  EXPECT_EQ(m.getMessageType(), MessageType::kMessage);
  EXPECT_EQ(m.getPayload(), payload);
  ASSERT_TRUE(MessageParser::parse(sub.next(), m));
  EXPECT_EQ(m.getMessageType(), MessageType::kPatternMessage);
  EXPECT_EQ(m.getPattern(), "c*");
  EXPECT_EQ(m.getChannel(), "ch");
  EXPECT_EQ(m.getPayload(), payload);
}
