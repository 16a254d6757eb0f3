#pragma once
//------------------------------------------------------------------------------
// The common library's symmetric-key module: Base64 helpers, the process's
// key store, sealed manager capabilities (AES-256-GCM under the node key) and
// the offset-addressable obfuscation of file data (AES-256-CTR keystream).
// The capability format is written down in docs/formats.md.
//------------------------------------------------------------------------------
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace google::protobuf {
class MessageLite;
}

class XrdOucEnv;

namespace kiv::common {

class SymKeyStore;

//! Obfuscation key material of one file: "key" is what the data is
//! obfuscated with, "hmac" the HMAC the manager's keys produced (when any)
struct hmac_t {
  std::string key;
  std::string hmac;
};

class SymKey {
public:
  //! A symmetric key from its raw bytes; validity 0 means it never expires,
  //! otherwise it is the expiry time
  SymKey(const std::string& key, time_t validity)
    : mKey(key), mValidity(validity), mDigest64(KeyDigest64(key)),
      mCapabilityKey(CapabilityKeyOf(key))
  {
  }

  const std::string& GetKey() const { return mKey; }
  //! Name of this key in sealed capabilities ("cap.sym")
  const std::string& GetDigest64() const { return mDigest64; }
  std::string GetKey64() const { return Base64Encode(mKey); }
  time_t GetValidity() const { return mValidity; }
  bool IsValid(time_t now = time(nullptr)) const
  {
    return mValidity == 0 || now < mValidity;
  }

  //! Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks)
  static std::string Base64Encode(std::string_view in);

  //! Decode standard Base64; false on any character outside the alphabet,
  //! bad padding or a length that is not a multiple of 4.
  static bool Base64Decode(std::string_view in, std::string& out);

  //! Serialise msg and return the Base64 text of its bytes in output.
  //! @return false (output empty) when msg is null or serialisation fails
  static bool ProtobufBase64Encode(const google::protobuf::MessageLite* msg,
                                   std::string& output);

  //! URL-safe Base64 without padding (RFC 4648 section 5): the form of the
  //! capability texts, which travel inside URLs and opaque texts
  static std::string Base64UrlEncode(std::string_view in);
  //! Decode Base64 in either alphabet, padding optional; false on any other
  //! character or an impossible length
  static bool Base64AnyDecode(std::string_view in, std::string& out);

  //! Compressed Base64 form of a text (deletion reports in manager queries):
  //! "zbase64:" followed by standard Base64 of the 8-byte big-endian length
  //! of in and the zlib (RFC 1950) stream of in. false (out empty) on failure
  static bool ZBase64(const std::string& in, std::string& out);
  //! Inverse of ZBase64; false on any other form or a length mismatch
  static bool ZDeBase64(const std::string& in, std::string& out);

  //! HMAC-SHA256 of data under key, cut to result_size bytes (at most 32);
  //! block_size must be SHA-256's 64. Empty on failure.
  static std::string HmacSha256(std::string_view key, std::string_view data,
                                unsigned block_size = 64,
                                unsigned result_size = 32);

  //---------------------------------------------------------------------------
  // Sealed capabilities
  //---------------------------------------------------------------------------
  //! Digest naming a raw key: URL-safe Base64 of SHA-256("kiv-key-digest" +
  //! key), 43 characters
  static std::string KeyDigest64(std::string_view raw_key);
  //! True when text has the form of a key digest (43 characters of
  //! URL-safe Base64 encoding 32 bytes)
  static bool IsKeyDigest64(std::string_view text);

  //! Seal a capability text under key, valid until expires (Unix seconds).
  //! @return "cap.sym=<digest>&cap.msg=<sealed>", empty on failure
  static std::string SealCapability(std::string_view capability,
                                    const SymKey& key, time_t expires);

  //! Open the sealed capability carried by an opaque environment
  //! ("cap.sym", "cap.msg") with the keys of store at time now.
  //! @return 0 and the decoded capability keys in out (null when the sealed
  //!         text is empty); EINVAL when the pair is missing or empty;
  //!         EKEYREJECTED when it cannot be a sealed capability (digest
  //!         not of the form, sealed text not Base64, too short or of
  //!         another version) or does not authenticate under the key
  //!         (changed, or sealed under another key); ENOKEY when it has
  //!         the form but no valid key of that digest is held;
  //!         EKEYEXPIRED when it expired. out is null on every failure. A text
  //!         opened before under the same key is not decrypted again (see
  //!         SymKey.cc); the answer is the same as a full open's.
  static int ExtractCapability(XrdOucEnv* in,
                               std::unique_ptr<XrdOucEnv>& out,
                               const SymKeyStore& store, time_t now);
  //! Same with the process's key store at the current time
  static int ExtractCapability(XrdOucEnv* in,
                               std::unique_ptr<XrdOucEnv>& out);
  //! Same handing out a new raw environment the caller deletes
  static int ExtractCapability(XrdOucEnv* in, XrdOucEnv*& out);
  //! Same with the pair's values given ("cap.sym", "cap.msg": empty when
  //! absent); on success first holds the capability text, each key with its
  //! first value (empty when the sealed text is empty)
  static int ExtractCapability(std::string_view sym, std::string_view msg,
                               std::string& first, const SymKeyStore& store,
                               time_t now);
  //! Open the pair as texts; on success text holds the capability text
  //! and expires (when given) the expiry sealed into it
  static int OpenCapability(std::string_view sym, std::string_view msg,
                            const SymKeyStore& store, time_t now,
                            std::string& text, uint64_t* expires = nullptr);

  //---------------------------------------------------------------------------
  // Sealed short texts (user credentials of transfer jobs): URL-safe Base64
  // without padding of a version byte, a 12-byte nonce, the AES-256-GCM
  // cipher text and its 16-byte tag; the AES key is HMAC-SHA256 of the raw
  // key and a label of its own, so these texts never open as capabilities
  // or the other way round (docs/formats.md).
  //---------------------------------------------------------------------------
  //! Seal in under the raw key bytes; false (out empty) on failure
  static bool SymmetricStringEncrypt(std::string_view in, std::string& out,
                                     std::string_view key);
  //! Open a sealed text (either Base64 alphabet); false (out empty) when it
  //! is malformed, was changed or was sealed under another key
  static bool SymmetricStringDecrypt(std::string_view in, std::string& out,
                                     std::string_view key);

  //---------------------------------------------------------------------------
  // Obfuscation of file data: XOR with the AES-256-CTR keystream under
  // SHA-256(hmac.key), counter block = byte offset / 16 (128-bit big
  // endian), so any range can be transformed on its own. An empty key
  // copies the data unchanged.
  //---------------------------------------------------------------------------
  //! dst = src obfuscated as the bytes at file offset (dst may equal src)
  static bool ObfuscateBuffer(char* dst, const char* src, size_t len,
                              uint64_t offset, const hmac_t& hmac);
  //! Invert ObfuscateBuffer in place
  static bool UnobfuscateBuffer(char* buf, size_t len, uint64_t offset,
                                const hmac_t& hmac);

private:
  //! AES-256 key of the sealed capabilities, derived from a node key
  static std::string CapabilityKeyOf(std::string_view raw_key);

  std::string mKey;
  time_t mValidity {0};
  std::string mDigest64;
  //! Derived once per key: every capability sealed or opened uses it
  std::string mCapabilityKey;
};

//! The process's symmetric keys; the last one set is the current one
class SymKeyStore {
public:
  //! Install a key given as Base64 text; null (nothing changed) when the
  //! text is not valid Base64 or decodes to nothing
  const SymKey* SetKey64(const char* key64, time_t validity);
  //! Current key, null when none is set or it expired
  const SymKey* GetCurrentKey() const;
  //! The valid key named by a digest (the newest one set), null when none
  const SymKey* GetKey(std::string_view digest64) const;

private:
  mutable std::mutex mMtx;
  std::list<SymKey> mKeys; // never shrinks: handed-out pointers stay valid
  const SymKey* mCurrent {nullptr};
};

//! Process-wide key store
extern SymKeyStore gSymKeyStore;

} // namespace kiv::common
