// Sealed capabilities and the obfuscation keystream: round trips, every
// refusal, and the wire format checked by an independent decoder that
// follows docs/formats.md step by step.
#include "standin/libKivCommon/SymKey.hh"

#include <XrdOuc/XrdOucEnv.hh>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

using kiv::common::hmac_t;
using kiv::common::SymKey;
using kiv::common::SymKeyStore;

namespace {

// Checks how SymKey seals a capability text into a cap.sym and cap.msg pair and opens it again
// against a SymKeyStore. Most tests seal with the Fixture's key, change the opaque text, the store
// or the clock, and compare the error number Extract returns. The format tests rebuild the digest,
// the AES-GCM layout and the keystream directly with OpenSSL, so a change of the wire format fails
// even when sealing and opening still agree with each other. The remaining tests cover the HMAC
// and Base64 helpers and, when KIV_CAPABILITY_TOOL is defined, the command-line tool. Time is
// passed in as kNow except where the tool reads the real clock.
const char kKey64[] = "c2IizdZ4AM5qRHNwm7B5AJFhur50PCL5jv=="; // "secret-node-key-for-tests"
const char kOtherKey64[] = "b3RoZXIta2V5";                      // "other-key"
const char kCap[] = "mgm.access=read&mgm.fid=1a2b&mgm.fsid=7"
                    "&mgm.localprefix=/data/fs7";
const time_t kNow = 1800000000;

// Reads one key through XrdOucEnv, the same parser the sealed pair passes through when it is
// opened. A missing key reads as an empty string, because a std::string must not be built from a
// null pointer.
std::string Value(const std::string& opaque, const std::string& key)
{
  XrdOucEnv env(opaque.c_str());
  const char* v = env.Get(key.c_str());
  return v ? v : "";
}

//! Replace the value of key in an opaque "a=1&b=2" text
std::string WithValue(const std::string& opaque, const std::string& key,
                      const std::string& value)
{
  // The key must be present in the text, as the position found is used directly. For
  // "cap.sym=S&cap.msg=M" and cap.msg, v points at M and e is npos, so nothing follows the new
  // value; for cap.sym the tail "&cap.msg=M" is kept.
  const size_t p = opaque.find(key + "=");
  const size_t v = p + key.size() + 1;
  const size_t e = opaque.find('&', v);
  return opaque.substr(0, v) + value +
         (e == std::string::npos ? "" : opaque.substr(e));
}

// The environment parsed from the opaque text lives just for this call, so whatever is handed back
// in out has to stand on its own. Store and time are explicit, which lets a test choose both.
int Extract(const std::string& opaque, const SymKeyStore& store, time_t now,
            std::unique_ptr<XrdOucEnv>& out)
{
  XrdOucEnv env(opaque.c_str());
  return SymKey::ExtractCapability(&env, out, store, now);
}

// The store is declared before the key because members are initialised in declaration order and
// the key pointer comes out of the store. It also has to outlive that pointer. The second argument
// 0 gives a key that is still usable at kNow, whereas 1 is used further down for an expired one.
struct Fixture {
  SymKeyStore store;
  const SymKey* key;
  Fixture() : key(store.SetKey64(kKey64, 0)) {}
};

} // namespace

TEST(Capability, SealedCapabilityOpensToItsKeys)
{
  Fixture f;
  ASSERT_NE(f.key, nullptr);
  const std::string sealed = SymKey::SealCapability(kCap, *f.key, kNow + 60);
  // rfind with position 0 can match at the very start alone, so this tests for a prefix.
  ASSERT_EQ(sealed.rfind("cap.sym=", 0), 0u) << sealed;
  EXPECT_EQ(Value(sealed, "cap.sym"), f.key->GetDigest64());
  // The digest is 32 bytes, or 256 bits; at 6 bits a character that takes 43 characters once the
  // padding is left off.
  EXPECT_EQ(f.key->GetDigest64().size(), 43u);
  // Only URL-safe characters travel: no "+", "/", "=" inside the values
  EXPECT_EQ(Value(sealed, "cap.msg").find_first_of("+/=?&"),
            std::string::npos);
  // Neither the key nor the capability text are visible
  EXPECT_EQ(sealed.find("secret"), std::string::npos);
  EXPECT_EQ(sealed.find("mgm."), std::string::npos);
  std::unique_ptr<XrdOucEnv> cap;
  // also with the client's own keys around the pair
  ASSERT_EQ(Extract("fst.valid=1&" + sealed + "&mgm.logid=x", f.store, kNow,
                    cap), 0);
  ASSERT_TRUE(cap);
  EXPECT_STREQ(cap->Get("mgm.access"), "read");
  EXPECT_STREQ(cap->Get("mgm.fid"), "1a2b");
  EXPECT_STREQ(cap->Get("mgm.fsid"), "7");
  EXPECT_STREQ(cap->Get("mgm.localprefix"), "/data/fs7");
  // two seals of one text differ (fresh nonce)
  EXPECT_NE(SymKey::SealCapability(kCap, *f.key, kNow + 60), sealed);
}

TEST(Capability, EveryDuplicateKeyReadsAsItsFirstValue)
{
  Fixture f;
  ASSERT_NE(f.key, nullptr);
  // each key given twice, the first value being the one the manager meant
  const std::string text =
    "mgm.access=read&mgm.fid=1a2b&mgm.fsid=7&mgm.lid=2&mgm.bookingsize=100"
    "&noequals&=empty&mgm.access=create&mgm.fid=ffff&mgm.fsid=9"
    "&mgm.lid=3&mgm.bookingsize=999999&mgm.access=delete&mgm.last=1";
  std::unique_ptr<XrdOucEnv> cap;
  // Opening must settle duplicates itself: a later mgm.access=create or mgm.fsid=9 must not
  // replace the value that came first, whatever the environment class would do with a repeated
  // key.
  ASSERT_EQ(Extract(SymKey::SealCapability(text, *f.key, kNow + 60), f.store,
                    kNow, cap),
            0);
  ASSERT_TRUE(cap);
  struct {
    const char* key;
    const char* value;
  } cases[] = {
    {"mgm.access", "read"}, {"mgm.fid", "1a2b"},        {"mgm.fsid", "7"},
    {"mgm.lid", "2"},       {"mgm.bookingsize", "100"}, {"mgm.last", "1"},
  };

  for (const auto& c : cases) {
    ASSERT_NE(cap->Get(c.key), nullptr) << c.key;
    EXPECT_STREQ(cap->Get(c.key), c.value) << c.key;
  }

  // the text the environment holds names each key once (it keeps a leading
  // "&" of its own)
  int len = 0;
  // The whole text is compared too, since Get would not show a leftover duplicate. Items that are
  // not plain pairs, "noequals" and "&=empty", stay in place, and the order is that of first
  // appearance.
  const std::string env(cap->Env(len));
  EXPECT_EQ(env, "&mgm.access=read&mgm.fid=1a2b&mgm.fsid=7&mgm.lid=2"
                 "&mgm.bookingsize=100&noequals&=empty&mgm.last=1");
}

TEST(Capability, DuplicatesBeyondManyKeysReadAsTheirFirstValue)
{
  Fixture f;
  ASSERT_NE(f.key, nullptr);
  // more distinct keys than the small lookup holds, each given again later
  // with another value, with dropped items between kept ones
  std::string text;
  std::string expected;
  for (int i = 0; i < 80; ++i) {
    const std::string item = "k" + std::to_string(i) + "=" + std::to_string(i);
    text += (i ? "&" : "") + item;
    expected += "&" + item;
  }
  // Walks down from k79 in steps of three to k1, giving 27 repeats. Their values carry an "x", so
  // a repeat that wins over the first value shows up in the comparison. The tail item proves that
  // copying goes on after a run of dropped items.
  for (int i = 79; i >= 0; i -= 3) {
    text += "&k" + std::to_string(i) + "=x" + std::to_string(i);
  }
  text += "&tail=1";
  expected += "&tail=1";
  std::unique_ptr<XrdOucEnv> cap;
  ASSERT_EQ(Extract(SymKey::SealCapability(text, *f.key, kNow + 60), f.store,
                    kNow, cap),
            0);
  ASSERT_TRUE(cap);
  int len = 0;
  EXPECT_EQ(std::string(cap->Env(len)), expected);
}

TEST(Capability, RefusalsCarryTheirErrorNumbers)
{
  Fixture f;
  SymKeyStore other_store;
  const SymKey* other = other_store.SetKey64(kOtherKey64, 0);
  ASSERT_NE(other, nullptr);
  const std::string good = SymKey::SealCapability(kCap, *f.key, kNow + 60);
  const std::string msg = Value(good, "cap.msg");
  const std::string foreign = SymKey::SealCapability(kCap, *other, kNow + 60);
  std::string flipped_last = msg;
  // Picks a replacement that differs from the present character in either case. The sealed kCap is
  // 1 + 12 + 8 + 65 + 16 = 102 bytes, which is 136 characters with no spare bits in the last one,
  // so this change does reach the decoded tag.
  flipped_last.back() = flipped_last.back() == 'g' ? 'A' : 'g';
  std::string flipped_mid = msg;
  flipped_mid[msg.size() / 2] =
    flipped_mid[msg.size() / 2] == 'g' ? 'A' : 'g';
  // The numbers separate three situations: EINVAL when half of the pair is missing or empty,
  // EKEYREJECTED when it is malformed or fails its check, and ENOKEY when it is well formed but
  // the key is not held. The form is judged before the key is looked up, which is why garbage
  // under an unknown digest gives EKEYREJECTED. Expiry is exclusive: sealed to kNow + 60, the text
  // opens at kNow + 59 and is refused at kNow + 60.
  struct Case {
    const char* what;
    std::string opaque;
    time_t now;
    int rc;
  } cases[] = {
    {"valid", good, kNow, 0},
    {"last second", good, kNow + 59, 0},
    {"expired at its time", good, kNow + 60, EKEYEXPIRED},
    {"expired later", good, kNow + 3600, EKEYEXPIRED},
    {"no cap.sym", "cap.msg=" + msg, kNow, EINVAL},
    {"no cap.msg", "cap.sym=" + f.key->GetDigest64(), kNow, EINVAL},
    {"no pair at all", "mgm.fid=1", kNow, EINVAL},
    {"empty message", WithValue(good, "cap.msg", ""), kNow, EINVAL},
    // a pair that cannot be a sealed capability is refused, not kept
    // waiting for a key
    {"message not Base64", WithValue(good, "cap.msg", "%%%%"), kNow,
     EKEYREJECTED},
    {"message too short", WithValue(good, "cap.msg", msg.substr(0, 20)), kNow,
     EKEYREJECTED},
    {"digest not of the form", WithValue(good, "cap.sym", "bm9wZQ"), kNow,
     EKEYREJECTED},
    {"digest with a stray character",
     WithValue(good, "cap.sym", f.key->GetDigest64().substr(0, 42) + "="), kNow,
     EKEYREJECTED},
    {"garbage message under an unknown digest",
     WithValue(foreign, "cap.msg", "garbage"), kNow, EKEYREJECTED},
    {"unknown digest", WithValue(good, "cap.sym", Value(foreign, "cap.sym")),
     kNow, ENOKEY},
    {"sealed under a key the node lacks", foreign, kNow, ENOKEY},
    {"foreign seal named as ours",
     WithValue(foreign, "cap.sym", f.key->GetDigest64()), kNow, EKEYREJECTED},
    {"changed last character", WithValue(good, "cap.msg", flipped_last), kNow,
     EKEYREJECTED},
    {"changed middle character", WithValue(good, "cap.msg", flipped_mid), kNow,
     EKEYREJECTED},
    {"cut tail", WithValue(good, "cap.msg", msg.substr(0, msg.size() - 4)),
     kNow, EKEYREJECTED},
  };

  for (const auto& c : cases) {
    std::unique_ptr<XrdOucEnv> cap;
    EXPECT_EQ(Extract(c.opaque, f.store, c.now, cap), c.rc) << c.what;
    // A capability is handed out on success and on no refusal, so a caller never holds an
    // environment next to an error number.
    EXPECT_EQ(cap != nullptr, c.rc == 0) << c.what;
  }

  // no key at all yet: the node must wait for it
  SymKeyStore empty;
  std::unique_ptr<XrdOucEnv> cap;
  EXPECT_EQ(Extract(good, empty, kNow, cap), ENOKEY);
  // A non-null marker that is never dereferenced. It shows that the raw-pointer overload resets
  // its output on refusal, so a caller's old pointer value cannot pass for a capability.
  XrdOucEnv* raw = reinterpret_cast<XrdOucEnv*>(1);
  XrdOucEnv env("mgm.fid=1");
  EXPECT_EQ(SymKey::ExtractCapability(&env, raw), EINVAL);
  EXPECT_EQ(raw, nullptr);
  EXPECT_EQ(SymKey::ExtractCapability(nullptr, cap, f.store, kNow), EINVAL);
}

TEST(Capability, EveryChangedByteIsRefused)
{
  Fixture f;
  const std::string good = SymKey::SealCapability(kCap, *f.key, kNow + 60);
  std::string sealed;
  ASSERT_TRUE(SymKey::Base64AnyDecode(Value(good, "cap.msg"), sealed));

  for (size_t i = 0; i < sealed.size(); ++i) {
    std::string bad = sealed;
    // Flipping the lowest bit changes every byte, whatever its value. The loop runs through the
    // version, nonce, ciphertext and tag in turn, and each text is encoded again so that it is
    // still valid Base64 and the refusal comes from the content.
    bad[i] ^= 0x01;
    std::unique_ptr<XrdOucEnv> cap;
    const std::string opaque = WithValue(good, "cap.msg",
                                         SymKey::Base64UrlEncode(bad));
    const int rc = Extract(opaque, f.store, kNow, cap);
    // the version byte is refused as malformed, every other byte by the tag
    EXPECT_EQ(rc, EKEYREJECTED) << "byte " << i;
    EXPECT_FALSE(cap) << "byte " << i;
  }
}

TEST(Capability, KeyRotationAndEmptyText)
{
  Fixture f;
  const std::string old_seal = SymKey::SealCapability(kCap, *f.key, kNow + 60);
  const SymKey* newer = f.store.SetKey64(kOtherKey64, 0);
  ASSERT_NE(newer, nullptr);
  // Setting a key makes it the current one but keeps the earlier key findable by its digest, so
  // capabilities handed out before a rotation go on working.
  EXPECT_EQ(f.store.GetCurrentKey(), newer);
  std::unique_ptr<XrdOucEnv> cap;
  // a capability sealed under the earlier key still opens
  EXPECT_EQ(Extract(old_seal, f.store, kNow, cap), 0);
  EXPECT_TRUE(cap);
  EXPECT_EQ(Extract(SymKey::SealCapability(kCap, *newer, kNow + 60), f.store,
                    kNow, cap), 0);
  EXPECT_TRUE(cap);
  // an expired key opens nothing
  SymKeyStore s2;
  const SymKey* expired = s2.SetKey64(kKey64, 1);
  ASSERT_NE(expired, nullptr);
  // An expired key is answered like one that is not held, with ENOKEY and not EKEYEXPIRED, which
  // is kept for the expiry sealed inside the capability.
  EXPECT_EQ(Extract(old_seal, s2, kNow, cap), ENOKEY);
  // a sealed empty text decodes to no capability
  EXPECT_EQ(Extract(SymKey::SealCapability("", *f.key, kNow + 60), f.store,
                    kNow, cap), 0);
  EXPECT_FALSE(cap);
  // the standard Base64 alphabet with padding is read as well
  std::string msg = Value(old_seal, "cap.msg");

  // The two Base64 alphabets differ in two characters, "-" for "+" and "_" for "/", so this
  // mapping gives the standard form of the same bytes.
  for (auto& c : msg) {
    c = c == '-' ? '+' : (c == '_' ? '/' : c);
  }

  while (msg.size() % 4) {
    msg += '=';
  }

  EXPECT_EQ(Extract(WithValue(old_seal, "cap.msg", msg), f.store, kNow, cap),
            0);
  EXPECT_TRUE(cap);
}

// A text opened once is not decrypted again, but every later open gives
// what a full open gives: refused from its sealed expiry on, refused when
// the store no longer hands out its key, and a changed text is refused.
TEST(Capability, OpenedAgainAnswersAsAFullOpen)
{
  Fixture f;
  const std::string sealed = SymKey::SealCapability(kCap, *f.key, kNow + 60);
  std::unique_ptr<XrdOucEnv> cap;
  ASSERT_EQ(Extract(sealed, f.store, kNow, cap), 0);
  ASSERT_TRUE(cap);
  EXPECT_STREQ(cap->Get("mgm.fid"), "1a2b");
  // The clock runs past the expiry and then back to kNow, where the text must open again: a
  // refusal for time must not be remembered as the answer for that text. A time of -1 counts as
  // expired.
  const struct {
    time_t now;
    int rc;
  } times[] = {{kNow + 59, 0},
               {kNow + 60, EKEYEXPIRED},
               {kNow + 3600, EKEYEXPIRED},
               {kNow, 0},
               {-1, EKEYEXPIRED}};

  for (const auto& t : times) {
    EXPECT_EQ(Extract(sealed, f.store, t.now, cap), t.rc) << t.now;
    EXPECT_EQ(static_cast<bool>(cap), t.rc == 0) << t.now;

    if (cap) {
      EXPECT_STREQ(cap->Get("mgm.access"), "read");
      EXPECT_STREQ(cap->Get("mgm.localprefix"), "/data/fs7");
    }
  }

  // the same text where its key is expired or not held
  SymKeyStore expired;
  ASSERT_NE(expired.SetKey64(kKey64, 1), nullptr);
  // The text has already been opened with f.store, so an answer remembered from there must still
  // depend on the key held by the store given in this call.
  EXPECT_EQ(Extract(sealed, expired, kNow, cap), ENOKEY);
  EXPECT_FALSE(cap);
  SymKeyStore other;
  ASSERT_NE(other.SetKey64(kOtherKey64, 0), nullptr);
  EXPECT_EQ(Extract(sealed, other, kNow, cap), ENOKEY);
  // a store holding the same key opens it
  SymKeyStore same;
  ASSERT_NE(same.SetKey64(kKey64, 0), nullptr);
  EXPECT_EQ(Extract(sealed, same, kNow, cap), 0);
  EXPECT_TRUE(cap);
  // changed after a successful open
  std::string msg = Value(sealed, "cap.msg");
  msg[msg.size() / 2] = msg[msg.size() / 2] == 'A' ? 'B' : 'A';
  EXPECT_EQ(Extract(WithValue(sealed, "cap.msg", msg), f.store, kNow, cap),
            EKEYREJECTED);
  EXPECT_FALSE(cap);
  // The refusal of the changed text must not spoil the answer for the original one.
  EXPECT_EQ(Extract(sealed, f.store, kNow, cap), 0);
}

TEST(Capability, ManyDistinctTextsKeepOpeningCorrectly)
{
  Fixture f;
  std::vector<std::string> seals;

  // Each text gets its own file id and its own expiry, kNow + 1 + i, so an answer mixed up between
  // two texts shows either as a wrong fid or as a wrong expiry.
  for (int i = 0; i < 5000; ++i) {
    seals.push_back(SymKey::SealCapability(
      "mgm.access=read&mgm.fid=" + std::to_string(i), *f.key, kNow + 1 + i));
  }

  std::unique_ptr<XrdOucEnv> cap;

  for (int round = 0; round < 2; ++round) {
    // Opens every seventh text at its last valid second, kNow + i, and again one second later,
    // when it must be refused. The second round repeats this for texts that have been opened
    // before, with many others opened in between.
    for (int i = 0; i < 5000; i += 7) {
      ASSERT_EQ(Extract(seals[i], f.store, kNow + i, cap), 0) << i;
      EXPECT_EQ(std::string(cap->Get("mgm.fid")), std::to_string(i));
      EXPECT_EQ(Extract(seals[i], f.store, kNow + 1 + i, cap), EKEYEXPIRED);
    }
  }
}

// An independent reader written from docs/formats.md only
TEST(Capability, FormatAsDocumented)
{
  Fixture f;
  const std::string key = "secret-node-key-for-tests";
  // digest: URL-safe Base64, no padding, of SHA-256("kiv-key-digest" + key)
  unsigned char md[32];
  unsigned int mdlen = 0;
  const std::string dig_in = "kiv-key-digest" + key;
  ASSERT_EQ(EVP_Digest(dig_in.data(), dig_in.size(), md, &mdlen, EVP_sha256(),
                       nullptr), 1);
  EXPECT_EQ(f.key->GetDigest64(),
            SymKey::Base64UrlEncode(std::string((char*) md, 32)));
  // Five different bytes, and a value wider than 32 bits, so a wrong byte order or a cut to 32
  // bits would show in the prefix compared at the end.
  const time_t expires = 0x0102030405LL;
  const std::string sealed_pair = SymKey::SealCapability(kCap, *f.key, expires);
  std::string sealed;
  ASSERT_TRUE(SymKey::Base64AnyDecode(Value(sealed_pair, "cap.msg"), sealed));
  ASSERT_EQ(sealed[0], 1);
  // AES key = HMAC-SHA256(node key, "kiv-capability-aes-256-gcm")
  unsigned char aes[32];
  unsigned int aeslen = 0;
  const char label[] = "kiv-capability-aes-256-gcm";
  HMAC(EVP_sha256(), key.data(), key.size(), (const unsigned char*) label,
       strlen(label), aes, &aeslen);
  ASSERT_EQ(aeslen, 32u);
  // The version byte and the digest travel outside the ciphertext but are covered by the tag as
  // additional data, so neither can be exchanged without the decryption failing.
  const std::string aad = std::string(1, '\x01') + f.key->GetDigest64();
  // The layout is 1 version byte, 12 nonce bytes, the ciphertext and 16 tag bytes. GCM does not
  // lengthen the text, so for kCap this gives 102 - 29 = 73: the 8-byte expiry and 65 characters.
  const size_t ct_len = sealed.size() - 1 - 12 - 16;
  std::string plain(ct_len, '\0');
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  ASSERT_EQ(EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, aes,
                               (const unsigned char*) &sealed[1]), 1);
  // A null output pointer makes OpenSSL take the input as additional data. It has to come after
  // the key and nonce and before any ciphertext.
  ASSERT_EQ(EVP_DecryptUpdate(c, nullptr, &len,
                              (const unsigned char*) aad.data(), aad.size()), 1);
  ASSERT_EQ(EVP_DecryptUpdate(c, (unsigned char*) plain.data(), &len,
                              (const unsigned char*) &sealed[13], ct_len), 1);
  // The expected tag must be set before the final call, because that is where it is compared; a
  // return of 1 there means the plaintext and the additional data are authentic.
  ASSERT_EQ(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16,
                                &sealed[13 + ct_len]), 1);
  EXPECT_EQ(EVP_DecryptFinal_ex(c, (unsigned char*) plain.data() + len, &len),
            1);
  EVP_CIPHER_CTX_free(c);
  // The plaintext opens with the expiry as an 8-byte big-endian number, and the capability text
  // follows without a separator.
  EXPECT_EQ(plain.substr(0, 8), std::string("\0\0\0\x01\x02\x03\x04\x05", 8));
  EXPECT_EQ(plain.substr(8), kCap);
}

TEST(Obfuscation, AnyRangeTransformsOnItsOwnAndInverts)
{
  hmac_t h;
  h.key = SymKey::HmacSha256("obfuscation-key", "encryption-key", 64, 32);
  ASSERT_EQ(h.key.size(), 32u);
  std::mt19937 rng(7);
  std::string plain(5000, '\0');

  for (auto& c : plain) {
    c = static_cast<char>(rng());
  }

  // The extra 5 puts the buffer off a 16-byte block boundary, so ranges with a round offset such
  // as {16, 16} still start inside a block and run into the next.
  const uint64_t base = (1ull << 40) + 5; // offsets beyond 32 bits
  std::string whole(plain.size(), '\0');
  ASSERT_TRUE(SymKey::ObfuscateBuffer(whole.data(), plain.data(), plain.size(),
                                      base, h));
  EXPECT_NE(whole, plain);
  // Includes single bytes at both ends, an empty range, which must succeed, and a long one
  // reaching the last byte at 100 + 4900 = 5000.
  struct Range {
    size_t off;
    size_t len;
  } ranges[] = {{0, 1}, {1, 15}, {15, 2}, {16, 16}, {17, 4000}, {4999, 1},
    {3, 0}, {100, 4900}};

  for (const auto& r : ranges) {
    std::string part = plain.substr(r.off, r.len);
    // Source and destination are the same buffer here, so the transform must work in place.
    // Passing base + r.off makes the result depend on the position in the file and not on how the
    // data was split.
    ASSERT_TRUE(SymKey::ObfuscateBuffer(part.data(), part.data(), part.size(),
                                        base + r.off, h));
    EXPECT_EQ(part, whole.substr(r.off, r.len)) << r.off << "+" << r.len;
    ASSERT_TRUE(SymKey::UnobfuscateBuffer(part.data(), part.size(),
                                          base + r.off, h));
    EXPECT_EQ(part, plain.substr(r.off, r.len)) << r.off << "+" << r.len;
  }

  // another key gives other bytes; an empty key copies
  hmac_t other;
  other.key = "another";
  std::string o(plain.size(), '\0');
  ASSERT_TRUE(SymKey::ObfuscateBuffer(o.data(), plain.data(), plain.size(),
                                      base, other));
  EXPECT_NE(o, whole);
  hmac_t none;
  std::string same(plain.size(), '\0');
  ASSERT_TRUE(SymKey::ObfuscateBuffer(same.data(), plain.data(), plain.size(),
                                      0, none));
  EXPECT_EQ(same, plain);
}

// The keystream as documented: block i is AES-256(SHA-256(key), i as a
// 128-bit big-endian number)
TEST(Obfuscation, KeystreamAsDocumented)
{
  hmac_t h;
  h.key = "file-key";
  // Starts 9 bytes into block 0x123456789, a block number that needs more than 32 bits, so both
  // the skip inside a block and the wide counter are covered.
  const uint64_t offset = 0x123456789ull * 16 + 9;
  // The data is combined with the keystream by XOR, so zeros as input return the keystream itself.
  std::string zeros(40, '\0');
  std::string ks = zeros;
  ASSERT_TRUE(SymKey::ObfuscateBuffer(ks.data(), zeros.data(), ks.size(),
                                      offset, h));
  unsigned char aes[32];
  unsigned int aeslen = 0;
  EVP_Digest(h.key.data(), h.key.size(), aes, &aeslen, EVP_sha256(), nullptr);
  std::string expect;

  // Counts from the block that holds the offset until the 9 skipped and 40 wanted bytes are there:
  // 49 bytes take four blocks, or 64 bytes.
  for (uint64_t block = offset / 16; expect.size() < 9 + 40; ++block) {
    unsigned char in[16] = {0};
    unsigned char out[32];
    int len = 0;

    for (int i = 0; i < 8; ++i) {
      // Writes the block number into the last eight bytes, highest byte first; the first eight
      // stay zero, which makes it a 128-bit big-endian number.
      in[15 - i] = static_cast<unsigned char>(block >> (8 * i));
    }

    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(c, EVP_aes_256_ecb(), nullptr, aes, nullptr);
    // Without this, OpenSSL would hold on to padding for a final call. With it, one 16-byte input
    // gives exactly one 16-byte output and no final call is needed.
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_EncryptUpdate(c, out, &len, in, 16);
    EVP_CIPHER_CTX_free(c);
    expect.append((char*) out, 16);
  }

  EXPECT_EQ(ks, expect.substr(9, 40));
}

TEST(SymKeyHelpers, HmacAndUrlBase64)
{
  // RFC 4231 test case 2
  const std::string mac = SymKey::HmacSha256("Jefe",
                          "what do ya want for nothing?");
  ASSERT_EQ(mac.size(), 32u);
  std::string hex;

  for (unsigned char c : mac) {
    char b[3];
    snprintf(b, sizeof(b), "%02x", c);
    hex += b;
  }

  EXPECT_EQ(hex,
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // The last argument is the length of the result, 16 here. With 32 instead of 64 as the third
  // argument the function gives an empty string, so callers must check the size before using it as
  // a key.
  EXPECT_EQ(SymKey::HmacSha256("Jefe", "x", 64, 16).size(), 16u);
  EXPECT_TRUE(SymKey::HmacSha256("Jefe", "x", 32, 16).empty());
  // The bits of fb ff split into 62, 63 and 60, which are "-", "_" and "8" in this alphabet. That
  // covers both special characters and the missing padding.
  EXPECT_EQ(SymKey::Base64UrlEncode(std::string("\xfb\xff", 2)), "-_8");
  std::string out;
  EXPECT_TRUE(SymKey::Base64AnyDecode("-_8", out));
  EXPECT_EQ(out, std::string("\xfb\xff", 2));
  EXPECT_TRUE(SymKey::Base64AnyDecode("+/8=", out));
  EXPECT_EQ(out, std::string("\xfb\xff", 2));
  // One character carries 6 bits, less than a byte, so it cannot be decoded; a character outside
  // the alphabet is refused as well.
  EXPECT_FALSE(SymKey::Base64AnyDecode("A", out));
  EXPECT_FALSE(SymKey::Base64AnyDecode("A*==", out));
}

TEST(SymKeyHelpers, CompressedBase64RoundTrip)
{
  const std::string report = "log=abc&host=h&fid=255&fxid=000000ff&fsid=7"
                             "&sec.app=deletion";

  // An empty string must survive the round trip too, and the 100000 equal characters shrink so far
  // that the reader must size its output from the stored length and not from the input.
  for (const std::string& in : {report, std::string(), std::string(100000,
                                'a')}) {
    std::string z;
    ASSERT_TRUE(SymKey::ZBase64(in, z));
    EXPECT_EQ(z.rfind("zbase64:", 0), 0u);
    std::string back;
    ASSERT_TRUE(SymKey::ZDeBase64(z, back));
    EXPECT_EQ(back, in);
  }

  std::string z;
  ASSERT_TRUE(SymKey::ZBase64(report, z));
  std::string out;
  EXPECT_FALSE(SymKey::ZDeBase64(z.substr(8), out));       // no prefix
  EXPECT_FALSE(SymKey::ZDeBase64("zbase64:AAAA", out));     // too short
  std::string bytes;
  ASSERT_TRUE(SymKey::Base64Decode(z.substr(8), bytes));
  bytes[7] ^= 1;                                            // wrong length
  EXPECT_FALSE(SymKey::ZDeBase64("zbase64:" + SymKey::Base64Encode(bytes),
                                 out));
}

#ifdef KIV_CAPABILITY_TOOL
namespace {
// Runs a shell command and returns its output, with standard error merged in so that messages can
// be checked too. The pipe is read to its end before pclose, which waits for the command and gives
// its status. rc is the exit status, or -1 when the command could not be started or was ended by a
// signal.
std::string RunTool(const std::string& cmd, int& rc)
{
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  std::string out;
  char buf[512];
  size_t n;

  while (p && (n = fread(buf, 1, sizeof(buf), p)) > 0) {
    out.append(buf, n);
  }

  const int st = p ? pclose(p) : -1;
  rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}
}

TEST(CapabilityTool, SealsWhatTheNodeOpens)
{
  char tmpl[] = "/tmp/kiv_captool.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string keyfile = std::string(tmpl) + "/key";
  {
    FILE* f = fopen(keyfile.c_str(), "w");
    // The key is written with a line end, as a text editor would leave it. The tool must drop it,
    // or the digest would not match the Fixture's key and opening would give ENOKEY.
    fprintf(f, "%s\n", kKey64);
    fclose(f);
  }
  const std::string tool = KIV_CAPABILITY_TOOL;
  int rc = -1;
  // The single quotes keep the shell from reading "&" as the end of a command. The same quoting is
  // needed wherever a sealed pair is passed back to the tool.
  std::string sealed = RunTool(tool + " seal --key-file " + keyfile +
                           " --valid 600 'mgm.fid=ff&mgm.access=delete'", rc);
  ASSERT_EQ(rc, 0) << sealed;
  ASSERT_FALSE(sealed.empty());
  // Drops the newline the tool prints after the pair; left in place, it would become part of the
  // cap.msg value.
  sealed.pop_back();
  EXPECT_EQ(sealed.find("c2VjcmV0"), std::string::npos);
  Fixture f;
  std::unique_ptr<XrdOucEnv> cap;
  // The tool counts --valid 600 from the real clock, so the real time is used here and not kNow.
  ASSERT_EQ(Extract(sealed, f.store, time(nullptr), cap), 0);
  EXPECT_STREQ(cap->Get("mgm.access"), "delete");
  EXPECT_STREQ(cap->Get("mgm.fid"), "ff");
  // the tool opens it again, and reports refusals by their numbers
  EXPECT_EQ(RunTool(tool + " open --key-file " + keyfile + " '" + sealed + "'", rc),
            "mgm.fid=ff&mgm.access=delete\n");
  EXPECT_EQ(rc, 0);
  // --expires takes an absolute time, here one long past, so sealing succeeds and the refusal
  // comes when the text is opened.
  const std::string old = RunTool(tool + " seal --key64 " + kKey64 +
                              " --expires 1000 'mgm.fid=1'", rc);
  ASSERT_EQ(rc, 0);
  RunTool(tool + " open --key64 " + kKey64 + " '" + old.substr(0, old.size() - 1) +
      "'", rc);
  // The tool passes the error number on as its exit status, so scripts can tell an expired
  // capability from a key that is not held.
  EXPECT_EQ(rc, EKEYEXPIRED);
  RunTool(tool + " open --key64 " + kOtherKey64 + " '" + sealed + "'", rc);
  EXPECT_EQ(rc, ENOKEY);
  EXPECT_EQ(RunTool(tool + " digest --key-file " + keyfile, rc),
            f.key->GetDigest64() + "\n");
  RunTool(tool + " seal --key64 '***' 'mgm.fid=1'", rc);
  EXPECT_NE(rc, 0);
  RunTool(tool + " seal 'mgm.fid=1'", rc);
  EXPECT_EQ(rc, 64);
  // rmdir removes empty directories alone, so the key file has to go first.
  unlink(keyfile.c_str());
  rmdir(tmpl);
}
#endif
