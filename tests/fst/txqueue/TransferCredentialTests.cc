// Sealed transfer credentials: the cipher of the key module and the credential
// file a job writes when the node's key store opens the sealed text.
#include "fst/txqueue/TransferCredential.hh"
#include "fst/txqueue/TransferJob.hh"
#include "standin/libKivCommon/SymKey.hh"
#include "tests/fst/filemd/TestLog.hh"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

using namespace kiv::fst;
using kiv::common::SymKey;
using kiv::common::SymKeyStore;
namespace fs = std::filesystem;

namespace {

// Reads in binary mode, so zero bytes survive. A file that cannot be opened also gives an empty
// string, so callers that care about existence have to check it separately.
std::string Slurp(const std::string& p)
{
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Both keys are 32 raw bytes. The cipher functions take them as they are, while the key store
// takes their Base64 form through SetKey64.
const std::string kKey = std::string("0123456789abcdef0123456789abcdef", 32);
const std::string kOtherKey = std::string("fedcba9876543210fedcba9876543210", 32);

} // namespace

TEST(SealedText, RoundTripsAnyBytes)
{
  // The explicit length 6 keeps the leading zero byte; without it the literal would end there and
  // repeat the empty case.
  const std::string texts[] = {"", "x", "krb5:dGlja2V0", std::string("\0\xff\n&=?", 6),
                               std::string(5000, 'q')};

  for (const auto& t : texts) {
    std::string sealed, clear;
    ASSERT_TRUE(SymKey::SymmetricStringEncrypt(t, sealed, kKey));
    // travels inside "key=value&..." texts and URLs untouched
    EXPECT_EQ(sealed.find_first_of("&=+/?# "), std::string::npos) << sealed;
    ASSERT_TRUE(SymKey::SymmetricStringDecrypt(sealed, clear, kKey));
    EXPECT_EQ(clear, t);
  }

  // a fresh nonce per seal: equal texts never give equal sealed texts
  std::string a, b;
  ASSERT_TRUE(SymKey::SymmetricStringEncrypt("same", a, kKey));
  ASSERT_TRUE(SymKey::SymmetricStringEncrypt("same", b, kKey));
  EXPECT_NE(a, b);
}

TEST(SealedText, WrongKeyChangedOrMalformedTextsFail)
{
  std::string sealed;
  ASSERT_TRUE(SymKey::SymmetricStringEncrypt("krb5:c2VjcmV0", sealed, kKey));
  std::string raw;
  // Tampering is done on the decoded bytes and encoded again, so that each change hits a known
  // part of the layout and the text stays valid Base64.
  ASSERT_TRUE(SymKey::Base64AnyDecode(sealed, raw));
  std::vector<std::string> bad;

  // one flipped bit in each part: version, nonce, cipher text, tag
  for (size_t at : {size_t(0), size_t(1), size_t(12), size_t(13), raw.size() - 17,
                    raw.size() - 1}) {
    // A fresh copy each time, so each bad text differs from the good one in a single bit. Offsets
    // 1 and 12 are the ends of the nonce, 13 is the first cipher byte, and size() - 17 is the last
    // one before a 16-byte tag.
    std::string r = raw;
    r[at] = static_cast<char>(r[at] ^ 0x01);
    bad.push_back(SymKey::Base64UrlEncode(r));
  }

  bad.push_back(SymKey::Base64UrlEncode(raw.substr(0, raw.size() - 1)));
  // 20 bytes are fewer than version, nonce and tag need together (1 + 12 + 16 = 29), so there is
  // no room for even an empty text.
  bad.push_back(SymKey::Base64UrlEncode(raw.substr(0, 20)));
  bad.push_back("");
  bad.push_back("not*base64!");
  bad.push_back(sealed + "AAAA");

  for (const auto& b : bad) {
    // Starts non-empty so that the check below shows a failed decrypt clears its output.
    std::string clear = "untouched";
    EXPECT_FALSE(SymKey::SymmetricStringDecrypt(b, clear, kKey)) << b;
    EXPECT_TRUE(clear.empty());
  }

  std::string clear;
  EXPECT_FALSE(SymKey::SymmetricStringDecrypt(sealed, clear, kOtherKey));
  EXPECT_FALSE(SymKey::SymmetricStringDecrypt(sealed, clear, ""));
  // Comes after the decrypt checks because sealed is the output here and need not hold the good
  // text afterwards.
  EXPECT_FALSE(SymKey::SymmetricStringEncrypt("x", sealed, ""));
  // a capability sealed under the same key is not a sealed text
  const std::string cap = SymKey::SealCapability("a=b", SymKey(kKey, 0),
                          time(nullptr) + 60);
  // Skips the eight characters of "cap.msg=" and takes the rest. The key is the right one, so the
  // refusal has to come from the text itself.
  const std::string msg = cap.substr(cap.find("cap.msg=") + 8);
  EXPECT_FALSE(SymKey::SymmetricStringDecrypt(msg, clear, kKey));
}

// Gives each test its own scratch directories and a key store with one usable key. Seal makes the
// credential text, Run prepares a job with it, and the tests look at the resulting plan and files;
// no copy is started.
class NodeCredential : public ::testing::Test {
protected:
  void SetUp() override
  {
    char tmpl[] = "/tmp/txcred-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    fs::create_directories(root + "/auth");
    fs::create_directories(root + "/stage");
    settings.auth_dir = root + "/auth/";
    settings.stage_dir = root + "/stage/";
    // The store is connected while still empty and gets its key afterwards, so the lookup has to
    // reach the live store at the time a job is prepared.
    UseNodeKeyStore(settings, store);
    key = store.SetKey64(SymKey::Base64Encode(kKey).c_str(), 0);
    ASSERT_NE(key, nullptr);
  }
  void TearDown() override
  {
    std::error_code ec;
    // The overload with an error code does not throw, so a failed removal cannot turn a finished
    // test into an error.
    fs::remove_all(root, ec);
  }

  TransferPlan Run(const std::string& cred, const std::string& digest)
  {
    TransferJob job(nullptr, TransferEnv{{"source.url", "root://a//f"},
                                         {"target.url", "root://b//f"},
                                         {"tx.auth.cred", cred},
                                         {"tx.auth.digest", digest}}, 0, 7200);
    return job.Prepare(settings);
  }

  static std::string Seal(const std::string& clear, const std::string& k = kKey)
  {
    std::string s;
    // EXPECT and not ASSERT, because the fatal form returns without a value and cannot be used in
    // a function that returns a string.
    EXPECT_TRUE(SymKey::SymmetricStringEncrypt(clear, s, k));
    return s;
  }

  bool Exists(const std::string& p)
  {
    struct stat st;
    // lstat does not follow links, so even a dangling link counts as something written.
    return lstat(p.c_str(), &st) == 0;
  }

  std::string root;
  SymKeyStore store;
  const SymKey* key {nullptr};
  TransferSettings settings;
};

TEST_F(NodeCredential, SealedCredentialBecomesAPrivateFileWithTheClearBytes)
{
  // 11 letters plus three control bytes, the first of them zero, make 14. Code that treated the
  // ticket as a C string would write only 11.
  const std::string ticket("KRB5-TICKET\0\x01\x02", 14);
  // Must exist before Run so that it sees what the preparation logs.
  kiv::test::LogWatch log;
  auto p = Run(Seal("krb5:" + SymKey::Base64Encode(ticket)), key->GetDigest64());
  ASSERT_TRUE(p.ok);
  EXPECT_TRUE(p.krb5);
  EXPECT_FALSE(p.gsi);
  struct stat st;
  ASSERT_EQ(lstat(p.credential_file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Slurp(p.credential_file), ticket);
  // Copied into a map for lookup by name.
  std::map<std::string, std::string> env(p.step1.env.set.begin(),
                                         p.step1.env.set.end());
  EXPECT_EQ(env["KRB5CCNAME"], p.credential_file);
  EXPECT_TRUE(log.Lines(LOG_ERR).empty()) << log.Dump();

  for (auto& f : p.cleanup) {
    unlink(f.c_str());
  }
}

TEST_F(NodeCredential, UnknownDigestOrUnopenableTextWritesNoCredential)
{
  const std::string clear = "gsi:" + SymKey::Base64Encode("PROXY");
  std::string tampered = Seal(clear);
  // Puts in 'B' where the character is 'A' and 'A' elsewhere, so the text is sure to change. The
  // middle is used because the last Base64 character can carry unused bits, where a change might
  // go unnoticed.
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
  const std::string other_digest = SymKey(kOtherKey, 0).GetDigest64();
  SymKeyStore expired_store;
  // The second argument 1 makes this key count as expired, whereas SetUp passes 0 for a usable
  // one.
  expired_store.SetKey64(SymKey::Base64Encode(kOtherKey).c_str(), 1);

  // Each row breaks one link between digest, key and text; line is the log text that must name the
  // cause. The plan stays ok in all rows: the job goes on without the credential and uses "sss".
  struct Case {
    const char* name;
    std::string cred, digest;
    std::string line;
  } cases[] = {
    {"unknown digest", Seal(clear), other_digest,
     "miss the symkey for digest " + other_digest},
    {"tampered text", tampered, key->GetDigest64(), "cannot decode message"},
    {"sealed under another key", Seal(clear, kOtherKey), key->GetDigest64(),
     "cannot decode message"},
    {"not sealed at all", clear, key->GetDigest64(), "cannot decode message"},
  };

  for (const auto& c : cases) {
    // One watch per case, so a line logged by an earlier case cannot satisfy this one.
    kiv::test::LogWatch log;
    auto p = Run(c.cred, c.digest);
    EXPECT_TRUE(p.ok) << c.name;
    EXPECT_FALSE(p.krb5 || p.gsi) << c.name;
    EXPECT_FALSE(Exists(p.credential_file)) << c.name;
    EXPECT_TRUE(log.Has(LOG_ERR, c.line)) << c.name << "\n" << log.Dump();
    // the sealed text itself is not written to the log
    EXPECT_FALSE(log.Has(LOG_ERR, c.cred)) << c.name;
    std::map<std::string, std::string> env(p.step1.env.set.begin(),
                                           p.step1.env.set.end());
    EXPECT_EQ(env.count("X509_USER_PROXY"), 0u) << c.name;
    EXPECT_EQ(env["XrdSecPROTOCOL"], "sss") << c.name;

    for (auto& f : p.cleanup) {
      unlink(f.c_str());
    }
  }

  // a key that expired is not used either
  TransferSettings s = settings;
  // Only the copy is pointed at the other store. Credential and digest both match the key in it,
  // so expiry is the one reason left for the refusal, and it is reported like an unknown digest.
  UseNodeKeyStore(s, expired_store);
  kiv::test::LogWatch log;
  TransferJob job(nullptr, TransferEnv{{"source.url", "root://a//f"},
                                       {"target.url", "root://b//f"},
                                       {"tx.auth.cred", Seal(clear, kOtherKey)},
                                       {"tx.auth.digest", other_digest}}, 0, 7200);
  auto p = job.Prepare(s);
  EXPECT_FALSE(p.gsi);
  EXPECT_FALSE(Exists(p.credential_file));
  EXPECT_TRUE(log.Has(LOG_ERR, "miss the symkey for digest")) << log.Dump();

  for (auto& f : p.cleanup) {
    unlink(f.c_str());
  }
}
