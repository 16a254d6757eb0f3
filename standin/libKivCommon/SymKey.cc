#include "standin/libKivCommon/SymKey.hh"

#include <XrdOuc/XrdOucEnv.hh>
#include <google/protobuf/message_lite.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace kiv::common {

namespace {
constexpr char kAlphabet[] =
  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

//! The value of each base64 character, -1 for any other byte
constexpr std::array<signed char, 256> MakeDecodeTable()
{
  std::array<signed char, 256> t {};

  for (auto& v : t) {
    v = -1;
  }

  for (int i = 0; i < 64; ++i) {
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  }

  return t;
}

constexpr std::array<signed char, 256> kDecode = MakeDecodeTable();

const char kUrlAlphabet[] =
  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

//! Sealed-capability layout (docs/formats.md): version, nonce, ciphertext,
//! tag; the plain text is an 8-byte big-endian expiry and the capability.
constexpr unsigned char kCapVersion = 1;
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;
constexpr size_t kExpiryLen = 8;
constexpr char kCapKeyLabel[] = "kiv-capability-aes-256-gcm";
constexpr char kDigestLabel[] = "kiv-key-digest";

std::string Sha256(std::string_view a, std::string_view b = {})
{
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();

  if (!ctx) {
    return std::string();
  }

  bool ok = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, a.data(), a.size()) == 1 &&
            EVP_DigestUpdate(ctx, b.data(), b.size()) == 1 &&
            EVP_DigestFinal_ex(ctx, md, &len) == 1;
  EVP_MD_CTX_free(ctx);
  return ok ? std::string(reinterpret_cast<char*>(md), len) : std::string();
}

//! Additional authenticated data: the version byte and the key digest
std::string CapabilityAad(std::string_view digest)
{
  std::string aad(1, static_cast<char>(kCapVersion));
  aad.append(digest);
  return aad;
}

struct CipherCtx {
  CipherCtx() : ctx(EVP_CIPHER_CTX_new()) {}
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
  EVP_CIPHER_CTX* ctx;
};

//! AES-256-GCM seal of plain into version byte, random nonce, ciphertext
//! and tag; aad is authenticated, not stored.
bool GcmSeal(unsigned char version, const std::string& aes,
             const std::string& aad, std::string_view plain,
             std::string& sealed)
{
  sealed.assign(1 + kNonceLen + plain.size() + kTagLen, '\0');
  sealed[0] = static_cast<char>(version);
  auto* nonce = reinterpret_cast<unsigned char*>(&sealed[1]);
  auto* ct = nonce + kNonceLen;
  CipherCtx c;
  int len = 0;
  int fin = 0;

  if (aes.size() != 32 || !c.ctx || RAND_bytes(nonce, kNonceLen) != 1 ||
      EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr,
                         nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceLen,
                          nullptr) != 1 ||
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr,
                         reinterpret_cast<const unsigned char*>(aes.data()),
                         nonce) != 1 ||
      EVP_EncryptUpdate(c.ctx, nullptr, &len,
                        reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(c.ctx, ct, &len,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, ct + len, &fin) != 1 ||
      static_cast<size_t>(len + fin) != plain.size() ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagLen,
                          ct + plain.size()) != 1) {
    OPENSSL_cleanse(sealed.data(), sealed.size());
    sealed.clear();
    return false;
  }

  return true;
}

//! Opens what GcmSeal made (the caller checked the version byte and that
//! the text holds at least version, nonce and tag). Nothing of a text that
//! does not authenticate is handed out.
bool GcmOpen(const std::string& aes, const std::string& aad,
             std::string& sealed, std::string& plain)
{
  const size_t ct_len = sealed.size() - 1 - kNonceLen - kTagLen;
  auto* nonce = reinterpret_cast<unsigned char*>(&sealed[1]);
  auto* ct = nonce + kNonceLen;
  auto* tag = ct + ct_len;
  plain.assign(ct_len, '\0');
  auto* pt = reinterpret_cast<unsigned char*>(plain.data());
  CipherCtx c;
  int len = 0;
  int fin = 0;

  if (aes.size() != 32 || !c.ctx ||
      EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr,
                         nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceLen,
                          nullptr) != 1 ||
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr,
                         reinterpret_cast<const unsigned char*>(aes.data()),
                         nonce) != 1 ||
      EVP_DecryptUpdate(c.ctx, nullptr, &len,
                        reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(c.ctx, pt, &len, ct, static_cast<int>(ct_len)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagLen, tag) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, pt + len, &fin) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    plain.clear();
    return false;
  }

  return true;
}
}

std::string SymKey::Base64Encode(std::string_view in)
{
  std::string out;
  out.reserve(((in.size() + 2) / 3) * 4);
  size_t i = 0;

  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 0x3F]);
    out.push_back(kAlphabet[(v >> 12) & 0x3F]);
    out.push_back(kAlphabet[(v >> 6) & 0x3F]);
    out.push_back(kAlphabet[v & 0x3F]);
  }

  const size_t rest = in.size() - i;

  if (rest == 1) {
    uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    out.push_back(kAlphabet[(v >> 18) & 0x3F]);
    out.push_back(kAlphabet[(v >> 12) & 0x3F]);
    out.append("==");
  } else if (rest == 2) {
    uint32_t v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8);
    out.push_back(kAlphabet[(v >> 18) & 0x3F]);
    out.push_back(kAlphabet[(v >> 12) & 0x3F]);
    out.push_back(kAlphabet[(v >> 6) & 0x3F]);
    out.push_back('=');
  }

  return out;
}

namespace {

//! Decodes the n Base64 characters at p (n a multiple of 4, not 0) into o:
//! every group of four characters makes three bytes, the last one fewer
//! when it ends in "=" or "=="; any other character fails the whole text
//! (-1). o may be p itself: each group is read before its bytes are
//! written, and the bytes never pass the characters still to be read.
long DecodeGroups(const unsigned char* p, size_t n, char* o)
{
  char* const begin = o;
  const unsigned char* const last = p + n - 4;

  for (; p < last; p += 4) {
    const int a = kDecode[p[0]], b = kDecode[p[1]], c = kDecode[p[2]],
              d = kDecode[p[3]];

    if ((a | b | c | d) < 0) {
      return -1;
    }

    const uint32_t w = (a << 18) | (b << 12) | (c << 6) | d;
    o[0] = static_cast<char>((w >> 16) & 0xFF);
    o[1] = static_cast<char>((w >> 8) & 0xFF);
    o[2] = static_cast<char>(w & 0xFF);
    o += 3;
  }

  const int pad = p[3] != '=' ? 0 : p[2] == '=' ? 2 : 1;
  const int a = kDecode[p[0]], b = kDecode[p[1]];
  const int c = pad < 2 ? kDecode[p[2]] : 0;
  const int d = pad < 1 ? kDecode[p[3]] : 0;

  if ((a | b | c | d) < 0) {
    return -1;
  }

  const uint32_t w = (a << 18) | (b << 12) | (c << 6) | d;
  *o++ = static_cast<char>((w >> 16) & 0xFF);

  if (pad < 2) {
    *o++ = static_cast<char>((w >> 8) & 0xFF);
  }

  if (pad < 1) {
    *o++ = static_cast<char>(w & 0xFF);
  }

  return o - begin;
}

} // namespace

bool SymKey::Base64Decode(std::string_view in, std::string& out)
{
  out.clear();

  if (in.size() % 4) {
    return false;
  }

  if (in.empty()) {
    return true;
  }

  out.resize(in.size() / 4 * 3);
  const long n = DecodeGroups(
                   reinterpret_cast<const unsigned char*>(in.data()), in.size(),
                   out.data());

  if (n < 0) {
    out.clear();
    return false;
  }

  out.resize(static_cast<size_t>(n));
  return true;
}

bool SymKey::ProtobufBase64Encode(const google::protobuf::MessageLite* msg,
                                  std::string& output)
{
  output.clear();

  if (msg == nullptr) {
    return false;
  }

  std::string bytes;

  if (!msg->SerializeToString(&bytes)) {
    return false;
  }

  output = Base64Encode(bytes);
  return true;
}

std::string SymKey::Base64UrlEncode(std::string_view in)
{
  std::string out = Base64Encode(in);

  while (!out.empty() && out.back() == '=') {
    out.pop_back();
  }

  for (auto& c : out) {
    if (c == '+') {
      c = '-';
    } else if (c == '/') {
      c = '_';
    }
  }

  return out;
}

bool SymKey::Base64AnyDecode(std::string_view in, std::string& out)
{
  if (in.size() % 4 == 1) {
    out.clear();
    return false;
  }

  // the URL alphabet's "-" and "_" as "+" and "/", the padding added, in
  // out itself, which is then decoded in place (no second buffer)
  out.assign(in.size() + (4 - in.size() % 4) % 4, '=');

  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    out[i] = c == '-' ? '+' : c == '_' ? '/' : c;
  }

  if (out.empty()) {
    return true;
  }

  const long n = DecodeGroups(reinterpret_cast<const unsigned char*>(
                                out.data()), out.size(), out.data());

  if (n < 0) {
    out.clear();
    return false;
  }

  out.resize(static_cast<size_t>(n));
  return true;
}

bool SymKey::ZBase64(const std::string& in, std::string& out)
{
  out.clear();
  uLongf zlen = compressBound(in.size());
  std::string buf(8 + zlen, '\0');
  const uint64_t n = in.size();

  for (int i = 0; i < 8; ++i) {
    buf[i] = static_cast<char>((n >> (8 * (7 - i))) & 0xff);
  }

  if (compress2(reinterpret_cast<Bytef*>(&buf[8]), &zlen,
                reinterpret_cast<const Bytef*>(in.data()), in.size(),
                Z_DEFAULT_COMPRESSION) != Z_OK) {
    return false;
  }

  buf.resize(8 + zlen);
  out = "zbase64:" + Base64Encode(buf);
  return true;
}

bool SymKey::ZDeBase64(const std::string& in, std::string& out)
{
  out.clear();
  std::string buf;

  if (in.rfind("zbase64:", 0) != 0 || !Base64Decode(in.substr(8), buf) ||
      buf.size() < 8) {
    return false;
  }

  uint64_t n = 0;

  for (int i = 0; i < 8; ++i) {
    n = (n << 8) | static_cast<unsigned char>(buf[i]);
  }

  // refuse sizes no compressed text of this length can have (zlib's
  // ratio is at most about 1032:1)
  if (n > (buf.size() - 8) * 1100 + 64) {
    return false;
  }

  std::string text(n, '\0');
  uLongf len = n;

  if (uncompress(reinterpret_cast<Bytef*>(text.data()), &len,
                 reinterpret_cast<const Bytef*>(&buf[8]), buf.size() - 8) !=
      Z_OK || len != n) {
    return false;
  }

  out = std::move(text);
  return true;
}

std::string SymKey::HmacSha256(std::string_view key, std::string_view data,
                               unsigned block_size, unsigned result_size)
{
  if (block_size != 64 || result_size == 0 || result_size > 32) {
    return std::string();
  }

  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;

  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(),
           md, &len) == nullptr || len < result_size) {
    return std::string();
  }

  return std::string(reinterpret_cast<const char*>(md), result_size);
}

std::string SymKey::CapabilityKeyOf(std::string_view raw_key)
{
  return HmacSha256(raw_key, kCapKeyLabel);
}

std::string SymKey::KeyDigest64(std::string_view raw_key)
{
  return Base64UrlEncode(Sha256(kDigestLabel, raw_key));
}

bool SymKey::IsKeyDigest64(std::string_view text)
{
  // URL-safe Base64 of 32 bytes without padding: 43 characters, the last
  // of which ends in 2 zero bits
  static const char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

  if (text.size() != 43) {
    return false;
  }

  for (size_t i = 0; i < text.size(); ++i) {
    const char* at = strchr(kAlphabet, text[i]);

    if (!text[i] || !at || (i == 42 && ((at - kAlphabet) & 3) != 0)) {
      return false;
    }
  }

  return true;
}

std::string SymKey::SealCapability(std::string_view capability,
                                   const SymKey& key, time_t expires)
{
  const std::string& aes = key.mCapabilityKey;
  const std::string& digest = key.GetDigest64();
  const std::string aad = CapabilityAad(digest);
  std::string plain(kExpiryLen, '\0');
  const uint64_t exp = static_cast<uint64_t>(expires);

  for (size_t i = 0; i < kExpiryLen; ++i) {
    plain[i] = static_cast<char>((exp >> (8 * (kExpiryLen - 1 - i))) & 0xff);
  }

  plain.append(capability);
  std::string sealed;

  if (!GcmSeal(kCapVersion, aes, aad, plain, sealed)) {
    return std::string();
  }

  return "cap.sym=" + digest + "&cap.msg=" + Base64UrlEncode(sealed);
}

int SymKey::OpenCapability(std::string_view sym, std::string_view msg,
                           const SymKeyStore& store, time_t now,
                           std::string& text, uint64_t* expiresOut)
{
  text.clear();

  if (sym.empty() || msg.empty()) {
    return EINVAL;
  }

  // Only a capability that could have been sealed at all may wait for its
  // key: a digest or a sealed text that is not of the form is refused
  // whatever keys the node holds, so a forged one invites no retries.
  std::string sealed;

  if (!IsKeyDigest64(sym) || !Base64AnyDecode(msg, sealed) ||
      sealed.size() < 1 + kNonceLen + kExpiryLen + kTagLen ||
      static_cast<unsigned char>(sealed[0]) != kCapVersion) {
    return EKEYREJECTED;
  }

  const SymKey* key = store.GetKey(sym);

  if (!key) {
    return ENOKEY;
  }

  const std::string& aes = key->mCapabilityKey;
  const std::string aad = CapabilityAad(key->GetDigest64());
  std::string plain;

  // The tag is checked here: nothing of the text is used unless it passes
  if (!GcmOpen(aes, aad, sealed, plain)) {
    return EKEYREJECTED;
  }

  uint64_t expires = 0;

  for (size_t i = 0; i < kExpiryLen; ++i) {
    expires = (expires << 8) | static_cast<unsigned char>(plain[i]);
  }

  if (now < 0 || static_cast<uint64_t>(now) >= expires) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return EKEYEXPIRED;
  }

  // the text moves to the front of the opened buffer, which becomes text:
  // the bytes left behind at its end are cleared
  const size_t n = plain.size() - kExpiryLen;
  memmove(plain.data(), plain.data() + kExpiryLen, n);
  OPENSSL_cleanse(plain.data() + n, kExpiryLen);
  plain.resize(n);
  text = std::move(plain);

  if (expiresOut) {
    *expiresOut = expires;
  }

  return 0;
}

namespace {

//! The capability text with every later item of a key already given
//! removed, in place: every key reads as its first value, as the node's
//! own opaque parser reads it (the environment object keeps the last one)
void FirstValuesOnly(std::string& text)
{
  // A capability has a few dozen keys: they are looked up in a small array
  // (no allocation), a set takes over only for a text with more. The keys
  // looked up are those of the kept items at their new places.
  std::array<std::string_view, 64> few;
  size_t nfew = 0;
  std::unordered_set<std::string_view> many;
  auto first = [&](std::string_view key) {
    if (!many.empty()) {
      return many.insert(key).second;
    }

    for (size_t i = 0; i < nfew; ++i) {
      if (few[i] == key) {
        return false;
      }
    }

    if (nfew < few.size()) {
      few[nfew++] = key;
    } else {
      many.insert(few.begin(), few.begin() + nfew);
      many.insert(key);
    }

    return true;
  };
  const size_t size = text.size();
  size_t out = 0;
  size_t begin = 0;

  while (begin <= size) {
    size_t end = text.find('&', begin);

    if (end == std::string::npos) {
      end = size;
    }

    const size_t len = end - begin;
    const size_t eq = std::string_view(text.data() + begin, len).find('=');
    const bool plain = eq == std::string_view::npos || eq == 0;
    // the key of this item as it is once moved to its kept place
    const size_t at = out + (begin > 0 ? 1 : 0);
    bool keep = plain;

    if (!plain) {
      // a kept item moves first, so that its key is looked up in its place;
      // a dropped one is overwritten by what comes later
      memmove(text.data() + at, text.data() + begin, len);
      keep = first(std::string_view(text.data() + at, eq));
    } else {
      memmove(text.data() + at, text.data() + begin, len);
    }

    if (keep) {
      if (begin > 0) {
        text[out] = '&';
      }

      out = at + len;
    }

    begin = end + 1;
  }

  // what the dropped items left behind the kept text is cleared
  OPENSSL_cleanse(text.data() + out, size - out);
  text.resize(out);
}

} // namespace

namespace {

//! Capabilities opened before, by their exact sealed text ("cap.sym" and
//! "cap.msg"). Opening one again under the same key can only give the same
//! text: the authenticated decryption depends on nothing else. So an entry
//! is used only when the store still hands out a key of the same digest
//! and the same capability key, and only before the expiry sealed into the
//! text; anything else is opened in full. Failures are never kept: a
//! changed text is a different entry and opens (and fails) in full.
class OpenedCapabilities {
public:
  static constexpr size_t kMaxEntries = 4096;

  //! The kept text of (sym, msg) for key at now; false when there is none
  bool Find(const std::string& id, const SymKey& key,
            const std::string& capKey, time_t now, std::string& text)
  {
    std::shared_lock<std::shared_mutex> lock(mMutex);
    auto it = mEntries.find(id);

    if (it == mEntries.end() || it->second.CapKey() != capKey ||
        it->second.Digest() != key.GetDigest64() || now < 0 ||
        static_cast<uint64_t>(now) >= it->second.expires) {
      return false;
    }

    text = it->second.Text();
    return true;
  }

  void Keep(std::string&& id, const SymKey& key, const std::string& capKey,
            uint64_t expires, const std::string& text)
  {
    std::unique_lock<std::shared_mutex> lock(mMutex);

    if (mEntries.size() >= kMaxEntries) {
      Clear();
    }

    Entry& e = mEntries[std::move(id)];
    OPENSSL_cleanse(e.blob.data(), e.blob.size());
    e.Set(key.GetDigest64(), capKey, expires, text);
  }

  //! The entry's name for (sym, msg): made once per extraction, for the
  //! lookup and then as the kept entry's key
  static std::string Id(std::string_view sym, std::string_view msg)
  {
    std::string id;
    id.reserve(sym.size() + 1 + msg.size());
    id.append(sym);
    id += '&';
    id.append(msg);
    return id;
  }

private:
  //! The key's digest, the capability key and the text, in one buffer
  struct Entry {
    std::string blob;
    size_t digestLen = 0;
    size_t capKeyLen = 0;
    uint64_t expires = 0;

    void Set(std::string_view digest, std::string_view capKey, uint64_t exp,
             std::string_view text)
    {
      blob.clear();
      blob.reserve(digest.size() + capKey.size() + text.size());
      blob.append(digest).append(capKey).append(text);
      digestLen = digest.size();
      capKeyLen = capKey.size();
      expires = exp;
    }
    std::string_view Digest() const
    {
      return std::string_view(blob).substr(0, digestLen);
    }
    std::string_view CapKey() const
    {
      return std::string_view(blob).substr(digestLen, capKeyLen);
    }
    std::string_view Text() const
    {
      return std::string_view(blob).substr(digestLen + capKeyLen);
    }
  };

  void Clear()
  {
    for (auto& [id, e] : mEntries) {
      OPENSSL_cleanse(e.blob.data(), e.blob.size());
    }

    mEntries.clear();
  }

  std::shared_mutex mMutex;
  std::unordered_map<std::string, Entry> mEntries;
};

OpenedCapabilities& Opened()
{
  static OpenedCapabilities sOpened;
  return sOpened;
}

} // namespace

int SymKey::ExtractCapability(XrdOucEnv* in, std::unique_ptr<XrdOucEnv>& out,
                              const SymKeyStore& store, time_t now)
{
  out.reset();

  if (!in) {
    return EINVAL;
  }

  const char* sym = in->Get("cap.sym");
  const char* msg = in->Get("cap.msg");
  std::string first;
  const int rc = ExtractCapability(sym ? sym : "", msg ? msg : "", first,
                                   store, now);

  if (rc == 0 && !first.empty()) {
    out = std::make_unique<XrdOucEnv>(first.c_str(),
                                      static_cast<int>(first.size()));
  }

  OPENSSL_cleanse(first.data(), first.size());
  return rc;
}

int SymKey::ExtractCapability(std::string_view sym, std::string_view msg,
                              std::string& first, const SymKeyStore& store,
                              time_t now)
{
  first.clear();

  // the environment objects of the server hold no empty values
  if (sym.empty() || msg.empty()) {
    return EINVAL;
  }

  const SymKey* key = store.GetKey(sym);
  std::string id = OpenedCapabilities::Id(sym, msg);

  if (!key || !Opened().Find(id, *key, key->mCapabilityKey, now, first)) {
    std::string text;
    uint64_t expires = 0;
    const int rc = OpenCapability(sym, msg, store, now, text, &expires);

    if (rc) {
      return rc;
    }

    FirstValuesOnly(text);
    first = std::move(text);
    // the key that opened it is the one the store hands out for sym
    key = store.GetKey(sym);

    if (key) {
      Opened().Keep(std::move(id), *key, key->mCapabilityKey, expires, first);
    }
  }

  return 0;
}

int SymKey::ExtractCapability(XrdOucEnv* in, std::unique_ptr<XrdOucEnv>& out)
{
  return ExtractCapability(in, out, gSymKeyStore, time(nullptr));
}

int SymKey::ExtractCapability(XrdOucEnv* in, XrdOucEnv*& out)
{
  std::unique_ptr<XrdOucEnv> env;
  const int rc = ExtractCapability(in, env);
  out = env.release();
  return rc;
}

namespace {
constexpr unsigned char kSealVersion = 1;
constexpr char kSealKeyLabel[] = "kiv-sealed-text-aes-256-gcm";
constexpr char kSealAad[] = "kiv-sealed-text";
}

bool SymKey::SymmetricStringEncrypt(std::string_view in, std::string& out,
                                    std::string_view key)
{
  out.clear();

  if (key.empty() || in.size() > (1u << 30)) {
    return false;
  }

  const std::string aes = HmacSha256(key, kSealKeyLabel);
  std::string aad(1, static_cast<char>(kSealVersion));
  aad.append(kSealAad);
  std::string sealed;

  if (!GcmSeal(kSealVersion, aes, aad, in, sealed)) {
    return false;
  }

  out = Base64UrlEncode(sealed);
  return true;
}

bool SymKey::SymmetricStringDecrypt(std::string_view in, std::string& out,
                                    std::string_view key)
{
  out.clear();
  std::string sealed;

  if (key.empty() || !Base64AnyDecode(in, sealed) ||
      sealed.size() < 1 + kNonceLen + kTagLen ||
      static_cast<unsigned char>(sealed[0]) != kSealVersion) {
    return false;
  }

  const std::string aes = HmacSha256(key, kSealKeyLabel);
  std::string aad(1, static_cast<char>(kSealVersion));
  aad.append(kSealAad);
  std::string plain;

  if (!GcmOpen(aes, aad, sealed, plain)) {
    return false;
  }

  out = std::move(plain);
  return true;
}

bool SymKey::ObfuscateBuffer(char* dst, const char* src, size_t len,
                             uint64_t offset, const hmac_t& hmac)
{
  if (len == 0) {
    return true;
  }

  if (hmac.key.empty()) {
    if (dst != src) {
      memmove(dst, src, len);
    }

    return true;
  }

  const std::string aes = Sha256(hmac.key);
  unsigned char iv[16] = {0};
  uint64_t block = offset / 16;

  for (int i = 15; i >= 8; --i) {
    iv[i] = static_cast<unsigned char>(block & 0xff);
    block >>= 8;
  }

  CipherCtx c;
  int out_len = 0;

  if (aes.size() != 32 || !c.ctx ||
      EVP_EncryptInit_ex(c.ctx, EVP_aes_256_ctr(), nullptr,
                         reinterpret_cast<const unsigned char*>(aes.data()),
                         iv) != 1) {
    return false;
  }

  // Skip the keystream bytes of the first block that lie before offset
  const int skip = static_cast<int>(offset % 16);

  if (skip) {
    unsigned char zero[16] = {0};
    unsigned char sink[16];

    if (EVP_EncryptUpdate(c.ctx, sink, &out_len, zero, skip) != 1) {
      return false;
    }
  }

  // EVP lengths are int: transform in chunks
  size_t done = 0;

  while (done < len) {
    const int n = static_cast<int>(std::min<size_t>(len - done, 1 << 30));

    if (EVP_EncryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(dst + done),
                          &out_len,
                          reinterpret_cast<const unsigned char*>(src + done),
                          n) != 1 || out_len != n) {
      return false;
    }

    done += n;
  }

  return true;
}

bool SymKey::UnobfuscateBuffer(char* buf, size_t len, uint64_t offset,
                               const hmac_t& hmac)
{
  return ObfuscateBuffer(buf, buf, len, offset, hmac);
}

SymKeyStore gSymKeyStore;

const SymKey* SymKeyStore::SetKey64(const char* key64, time_t validity)
{
  std::string raw;

  if (!key64 || !SymKey::Base64Decode(key64, raw) || raw.empty()) {
    return nullptr;
  }

  std::lock_guard<std::mutex> lock(mMtx);
  mKeys.emplace_back(raw, validity);
  mCurrent = &mKeys.back();
  return mCurrent;
}

const SymKey* SymKeyStore::GetCurrentKey() const
{
  std::lock_guard<std::mutex> lock(mMtx);
  return (mCurrent && mCurrent->IsValid()) ? mCurrent : nullptr;
}

const SymKey* SymKeyStore::GetKey(std::string_view digest64) const
{
  std::lock_guard<std::mutex> lock(mMtx);

  for (auto it = mKeys.rbegin(); it != mKeys.rend(); ++it) {
    if (it->GetDigest64() == digest64) {
      return it->IsValid() ? &*it : nullptr;
    }
  }

  return nullptr;
}

} // namespace kiv::common
