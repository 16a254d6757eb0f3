/*
 * Exercises the handshakes a client runs on a new connection, each of which provides a command and
 * then judges the reply as invalid, complete or valid with more to come. The simple ones need one
 * exchange and are run from a table. The HMAC handshake needs two: it sends random bytes, gets
 * back a challenge that must begin with them, and answers with a signature over the whole
 * challenge. Its signatures are compared with a separate computation made here from plain SHA-256.
 * The chaining test runs two handshakes in sequence and rewinds them with restart.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <functional>

#include "tclient/Handshake.hh"
#include "tclient/ResponseBuilder.hh"

using namespace tclient;
using HS = Handshake::Status;
using V = std::vector<std::string>;

namespace {

// HMAC-SHA256 built from the plain digest (RFC 2104), independent of the
// library's HMAC call.
std::string sha256(const std::string& data) {
  // Sized for the largest digest OpenSSL produces; len receives the real size, 32 bytes for
  // SHA-256.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

// The key is taken by value because it is hashed or padded in place.
std::string referenceHmac(std::string key, const std::string& msg) {
  const size_t block = 64;
  // A key longer than one block is replaced by its 32 byte digest, and then every key is filled
  // with zeros to 64 bytes. The order matters: resizing first would cut a long key short.
  if (key.size() > block) key = sha256(key);
  key.resize(block, '\0');
  std::string ipad(block, 0), opad(block, 0);
  for (size_t i = 0; i < block; i++) {
    ipad[i] = static_cast<char>(key[i] ^ 0x36);
    opad[i] = static_cast<char>(key[i] ^ 0x5c);
  }
  // The inner hash covers 64 bytes of ipad plus the message, the outer one 64 bytes of opad plus
  // the 32 byte inner digest, 96 bytes in all.
  return sha256(opad + sha256(ipad + msg));
}

std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // With a signed char, bytes from 0x80 up would be negative and the shift would index before the
  // table.
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

}  // namespace

TEST(Handshake, StatelessHandshakesCommandsAndVerdicts) {
  // One exchange per case: the command the handshake must send, the reply it is given and the
  // verdict on it.
  struct Case {
    const char* name;
    std::unique_ptr<Handshake> hs;
    V command;
    redisReplyPtr reply;
    HS verdict;
  };
  // Both type and full text of the reply count. PING wants its own text back as a string, so a
  // status with the same text is refused; AUTH wants the status OK, so "OKAY" and a string "OK"
  // are refused. A client name handshake with its second argument true accepts even an error
  // reply.
  Case cases[] = {
      {"pingDefault", std::make_unique<PingHandshake>(),
       V{"PING", "tclient-connection-initialization"},
       ResponseBuilder::makeStr("tclient-connection-initialization"), HS::VALID_COMPLETE},
      {"pingEmptyText", std::make_unique<PingHandshake>(""),
       V{"PING", "tclient-connection-initialization"}, ResponseBuilder::makeStatus("PONG"),
       HS::INVALID},
      {"pingCustom", std::make_unique<PingHandshake>("hi"), V{"PING", "hi"},
       ResponseBuilder::makeStr("hi"), HS::VALID_COMPLETE},
      {"pingWrongText", std::make_unique<PingHandshake>("hi"), V{"PING", "hi"},
       ResponseBuilder::makeStr("ho"), HS::INVALID},
      {"pingStatusSameText", std::make_unique<PingHandshake>("hi"), V{"PING", "hi"},
       ResponseBuilder::makeStatus("hi"), HS::INVALID},
      {"authOk", std::make_unique<AuthHandshake>("pw"), V{"AUTH", "pw"},
       ResponseBuilder::makeStatus("OK"), HS::VALID_COMPLETE},
      {"authOkPrefix", std::make_unique<AuthHandshake>("pw"), V{"AUTH", "pw"},
       ResponseBuilder::makeStatus("OKAY"), HS::INVALID},
      {"authError", std::make_unique<AuthHandshake>("pw"), V{"AUTH", "pw"},
       ResponseBuilder::makeErr("ERR invalid password"), HS::INVALID},
      {"authStringOk", std::make_unique<AuthHandshake>("pw"), V{"AUTH", "pw"},
       ResponseBuilder::makeStr("OK"), HS::INVALID},
      {"nameOk", std::make_unique<SetClientNameHandshake>("me", false),
       V{"CLIENT", "SETNAME", "me"}, ResponseBuilder::makeStatus("OK"), HS::VALID_COMPLETE},
      {"nameError", std::make_unique<SetClientNameHandshake>("me", false),
       V{"CLIENT", "SETNAME", "me"}, ResponseBuilder::makeErr("ERR"), HS::INVALID},
      {"nameIgnoreFailures", std::make_unique<SetClientNameHandshake>("me", true),
       V{"CLIENT", "SETNAME", "me"}, ResponseBuilder::makeErr("ERR"), HS::VALID_COMPLETE},
      {"pushOk", std::make_unique<ActivatePushTypesHandshake>(), V{"ACTIVATE-PUSH-TYPES"},
       ResponseBuilder::makeStatus("OK"), HS::VALID_COMPLETE},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.hs->provideHandshake(), c.command) << c.name;
    EXPECT_EQ(c.hs->validateResponse(c.reply), c.verdict) << c.name;
    // The copy is made after the original was used and must still send the same command and reach
    // the same verdict.
    auto copy = c.hs->clone();
    EXPECT_EQ(copy->provideHandshake(), c.command) << c.name;
    EXPECT_EQ(copy->validateResponse(c.reply), c.verdict) << c.name;
  }
}

TEST(Handshake, ActivatePushTypesMessages) {
  ActivatePushTypesHandshake hs;
  // Capture has to start before the calls whose messages are checked. Both messages are then read
  // back together, in call order.
  testing::internal::CaptureStderr();
  EXPECT_EQ(hs.validateResponse(ResponseBuilder::makeStatus("NO")), HS::INVALID);
  EXPECT_EQ(hs.validateResponse(ResponseBuilder::makeInt(1)), HS::INVALID);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tclient: ActivatePushTypesHandshake received invalid response - NO\n"
            "tclient: Received invalid response type in ActivatePushTypesHandshake\n");
}

TEST(Handshake, HmacSignatureMatchesReference) {
  // RFC 4231 test case 2.
  EXPECT_EQ(hex(HmacAuthHandshake::generateSignature("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // 200 bytes exceed the 64 byte block and reach the key hashing branch, while the message brings
  // in a NUL and a byte above 0x7F.
  std::string longKey(200, '\x07');
  std::string msg("bin\0ary\xff", 8);
  EXPECT_EQ(HmacAuthHandshake::generateSignature(longKey, msg), referenceHmac(longKey, msg));
}

TEST(Handshake, HmacFullExchange) {
  HmacAuthHandshake hs("s3cret");
  V first = hs.provideHandshake();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0], "HMAC-AUTH-GENERATE-CHALLENGE");
  // The random bytes are raw binary of fixed length, and the getter must return exactly what was
  // sent.
  ASSERT_EQ(first[1].size(), 64u);
  EXPECT_EQ(first[1], hs.getRandomBytes());

  // The challenge: our 64 bytes followed by more bytes; all of it is signed.
  std::string challenge = first[1] + std::string("server-part\0\r\n", 14);
  // Accepting the challenge is only half the exchange, hence VALID_INCOMPLETE; it also makes the
  // next provideHandshake send the signature.
  EXPECT_EQ(hs.validateResponse(ResponseBuilder::makeStr(challenge)), HS::VALID_INCOMPLETE);
  V second = hs.provideHandshake();
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0], "HMAC-AUTH-VALIDATE-CHALLENGE");
  // The signature travels as 32 raw bytes, not as 64 hex digits.
  EXPECT_EQ(second[1].size(), 32u);
  EXPECT_EQ(second[1], referenceHmac("s3cret", challenge));
  EXPECT_EQ(hs.validateResponse(ResponseBuilder::makeStatus("OK")), HS::VALID_COMPLETE);

  // Restart: fresh challenge with fresh random bytes.
  hs.restart();
  EXPECT_TRUE(hs.getStringToSign().empty());
  V again = hs.provideHandshake();
  EXPECT_EQ(again[0], "HMAC-AUTH-GENERATE-CHALLENGE");
  // Reusing the old bytes would let an earlier challenge match again. Two equal draws of 64 random
  // bytes are too unlikely to upset this check.
  EXPECT_NE(again[1], first[1]);
}

TEST(Handshake, HmacRefusals) {
  struct Case {
    const char* name;
    // Builds the challenge reply from our random bytes.
    std::function<redisReplyPtr(const std::string&)> challenge;
    std::string stderrText;
  };
  const std::string notOurs =
      "tclient: HmacAuthHandshake: My random bytes were not used by the server for the "
      "construction of string-to-sign\n";
  // "short" matches in all its 63 bytes but is one byte below the required 64. "changedByte" is
  // long enough at 68 bytes, yet differs in a single bit at index 17, inside the part that must
  // match.
  Case cases[] = {
      {"short", [](const std::string& rb) { return ResponseBuilder::makeStr(rb.substr(0, 63)); },
       notOurs},
      {"changedByte",
       [](const std::string& rb) {
         std::string c = rb + "tail";
         c[17] = static_cast<char>(c[17] ^ 1);
         return ResponseBuilder::makeStr(c);
       },
       notOurs},
      {"unrelated", [](const std::string&) { return ResponseBuilder::makeStr(std::string(80, 'a')); },
       notOurs},
      {"error", [](const std::string&) { return ResponseBuilder::makeErr("ERR nope"); },
       "tclient: HmacAuthHandshake failed with error ERR nope\n"},
      {"status", [](const std::string&) { return ResponseBuilder::makeStatus("OK"); },
       "tclient: Received invalid response type in HmacAuthHandshake\n"},
  };
  for (auto& c : cases) {
    HmacAuthHandshake hs("pw");
    // Requesting first creates the random bytes, so each refusal comes from the reply and not from
    // a skipped request.
    std::string rb = hs.provideHandshake()[1];
    testing::internal::CaptureStderr();
    EXPECT_EQ(hs.validateResponse(c.challenge(rb)), HS::INVALID) << c.name;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderrText) << c.name;
  }

  // A challenge before any request of ours is refused too.
  HmacAuthHandshake fresh("pw");
  testing::internal::CaptureStderr();
  EXPECT_EQ(fresh.validateResponse(ResponseBuilder::makeStr(std::string(64, 'x'))), HS::INVALID);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), notOurs);
  // A null reply is refused as well. Capturing has ended by now, so only the verdict is checked.
  EXPECT_EQ(fresh.validateResponse(nullptr), HS::INVALID);
}

TEST(Handshake, HmacValidationVerdicts) {
  struct Case {
    redisReplyPtr reply;
    HS verdict;
    std::string stderrText;
  };
  Case cases[] = {
      {ResponseBuilder::makeStatus("OK"), HS::VALID_COMPLETE, ""},
      {ResponseBuilder::makeStatus("NOPE"), HS::INVALID,
       "tclient: HmacAuthHandshake received invalid response - NOPE\n"},
      {ResponseBuilder::makeErr("ERR bad sig"), HS::INVALID,
       "tclient: HmacAuthHandshake failed with error ERR bad sig\n"},
      {ResponseBuilder::makeStr("OK"), HS::INVALID,
       "tclient: Received invalid response type in HmacAuthHandshake\n"},
  };
  for (auto& c : cases) {
    HmacAuthHandshake hs("pw");
    std::string rb = hs.provideHandshake()[1];
    // The bare random bytes with nothing added, exactly 64, are the shortest challenge accepted.
    ASSERT_EQ(hs.validateResponse(ResponseBuilder::makeStr(rb)), HS::VALID_INCOMPLETE);
    // Sends the signature and so moves the handshake to its second stage. Only there does a status
    // OK complete it; as a reply to the first request the same status is refused.
    hs.provideHandshake();
    testing::internal::CaptureStderr();
    EXPECT_EQ(hs.validateResponse(c.reply), c.verdict);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderrText);
  }
}

TEST(Handshake, ChainerPingThenHmac) {
  HandshakeChainer chain(std::make_unique<PingHandshake>("p"),
                         std::make_unique<HmacAuthHandshake>("key"));
  // The second round repeats the first after restart, which must rewind the chain to PING and the
  // HMAC part to its first request.
  for (int round = 0; round < 2; round++) {
    EXPECT_EQ(chain.provideHandshake(), (V{"PING", "p"}));
    // PING alone would be complete here, but the chain reports VALID_INCOMPLETE because the HMAC
    // handshake is still to come.
    EXPECT_EQ(chain.validateResponse(ResponseBuilder::makeStr("p")), HS::VALID_INCOMPLETE);
    V gen = chain.provideHandshake();
    ASSERT_EQ(gen[0], "HMAC-AUTH-GENERATE-CHALLENGE");
    // The added "x" plays the server's part of the challenge; the signature checked below has to
    // cover it too.
    EXPECT_EQ(chain.validateResponse(ResponseBuilder::makeStr(gen[1] + "x")),
              HS::VALID_INCOMPLETE);
    V val = chain.provideHandshake();
    EXPECT_EQ(val[0], "HMAC-AUTH-VALIDATE-CHALLENGE");
    EXPECT_EQ(val[1], referenceHmac("key", gen[1] + "x"));
    EXPECT_EQ(chain.validateResponse(ResponseBuilder::makeStatus("OK")), HS::VALID_COMPLETE);
    chain.restart();
  }
  // A failing first part is reported as is; the clone starts afresh.
  auto copy = chain.clone();
  EXPECT_EQ(copy->validateResponse(ResponseBuilder::makeStr("q")), HS::INVALID);
  // The failure did not move the chain on: its next command is still PING.
  EXPECT_EQ(copy->provideHandshake(), (V{"PING", "p"}));
}
