#pragma once
//------------------------------------------------------------------------------
// Decoding of a client's open request into the values an open of a replica
// works with: the client's own opaque keys, the manager's capability, and
// the two combined (checksum, file system, physical path of the replica).
//
// Every value comes from outside the node. Numbers are checked for their
// form and range, and the physical path can only ever point below the
// storage path of a file system registered on this node.
//------------------------------------------------------------------------------
#include "common/VirtualIdentity.hh"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::fst {

//! An opaque text "k1=v1&k2=v2..." split into its keys. A key given twice
//! keeps its first value; items without "=" or with an empty key are
//! skipped.
class OpaqueEnv {
public:
  OpaqueEnv() = default;
  explicit OpaqueEnv(std::string_view text);
  //! The text moved in (an opaque made for this object is not copied)
  explicit OpaqueEnv(std::string&& text);
  explicit OpaqueEnv(const char* text) : OpaqueEnv(std::string_view(text)) {}
  // The values are views of the object's own text
  OpaqueEnv(const OpaqueEnv&) = delete;
  OpaqueEnv& operator=(const OpaqueEnv&) = delete;

  //! Value of key (a view of Text()), nullptr when absent
  const std::string_view* Get(std::string_view key) const;
  const std::string& Text() const { return mText; }

  //! The same keys under the rule of the server's own environment objects,
  //! which the node's later steps (access, sizes, close, commit) read: the
  //! last non-empty value of a key, an empty value counting as none
  std::optional<std::string_view> LastValue(std::string_view key) const;

  //! Text in the form the server's environment objects give it: one "&"
  //! first, nothing when the text holds nothing
  static std::string EnvForm(std::string_view text);
  //! The same, made in the given text's own buffer
  static std::string EnvFormIn(std::string&& text);

private:
  //! A key (its place in mText) and its value; a request's opaque is
  //! parsed for every open, so neither keys nor values are copied
  struct Item {
    uint32_t keyAt;
    uint32_t keyLen;
    std::string_view value;
    //! Last non-empty value (its place in mText); lastLen 0: none
    uint32_t lastAt;
    uint32_t lastLen;
  };

  //! Splits mText into mItems
  void Parse();

  std::string_view Key(const Item& i) const
  {
    return std::string_view(mText).substr(i.keyAt, i.keyLen);
  }

  std::string mText;
  //! Room for the items of an opaque of up to kItems keys (a capability
  //! has a few dozen); more go on in the heap
  static constexpr size_t kItems = 48;
  alignas(Item) std::byte mRoom[kItems * sizeof(Item)];
  std::pmr::monotonic_buffer_resource mPool{mRoom, sizeof(mRoom)};
  //! Sorted by key, first values only
  std::pmr::vector<Item> mItems{&mPool};
};

//! Normalise a client's opaque text in place: every "?" becomes "&" and
//! every run of "&" collapses to one. One pass over the text, so a long run
//! of separators costs no more than any other text of its length.
void NormaliseOpaque(std::string& opaque);

//! Copy of an opaque text (a client's opaque, a capability, a manager
//! query) fit for any log line of the node: every secret masked by the rule
//! of every logged query and opaque (secrets::AppendMasked), a masked value
//! shown as "<masked:N>".
std::string MaskOpaque(std::string_view text);

//! Obfuscation key material of a file.
struct HmacKeys {
  std::string key;
  std::string hmac;
};

//! HMAC-SHA256 of data under key: 32 raw bytes
std::string HmacSha256(std::string_view key, std::string_view data);

//! Everything the three decoding steps set. Defaults are those of a fresh
//! open.
struct OpenDecodeState {
  // client opaque
  std::string etag;
  uint64_t forcedMtime = 1;          // 1: no forced modification time
  uint64_t forcedMtimeMs = 0;
  bool tarvex = false;
  bool eventOnClose = false;
  bool syncEventOnClose = false;
  bool eventRequested = false;       // owner ids below are set
  std::string eventWorkflow;
  std::string eventInstance;
  uint32_t eventOwnerUid = 0;
  uint32_t eventOwnerGid = 0;
  std::string eventRequestor;
  std::string eventRequestorGroup;
  std::string eventAttributes;
  bool isInjection = false;
  bool isOCchunk = false;
  std::string appRR;
  // capability
  bool tapeEnabled = false;
  uint64_t fileId = 0;
  std::string secString;
  //! The identity's application field (read for "kiv.schedule")
  std::string secApp;
  int64_t minSize = 0;
  int64_t maxSize = 0;
  uint64_t lid = 0;
  uint64_t cid = 0;
  std::string redirectManager;
  //! The capability's text with its key values masked (for log lines)
  std::string maskedCap;
  HmacKeys hmac;
  // combined
  bool wantChecksum = false;         // the caller makes the checksum object of lid & 0xf
  uint64_t fsId = 0;
  std::string localPrefix;
  std::string fstPath;
};

//! Failure of a decoding step: errno and the client-visible text; rc 0 is
//! success.
struct DecodeResult {
  int rc = 0;
  std::string text;
  bool ok() const { return rc == 0; }
};

enum class DecodeLogLevel { kDebug, kInfo, kWarning, kError };

//! Where the decoding steps write their log lines (may be empty).
using DecodeLog = std::function<void(DecodeLogLevel, const std::string&)>;

//! Storage path of a file system registered on this node, nothing when the
//! node does not know the id.
using StoragePathLookup =
  std::function<std::optional<std::string>(uint32_t fsid)>;

//! Client opaque keys. open_opaque may be null (nothing to do). now is the
//! current time in seconds since the epoch, for "fst.valid".
DecodeResult ProcessOpenOpaque(const OpaqueEnv* open_opaque,
                               OpenDecodeState& st, uint64_t now,
                               const DecodeLog& log = {});

//! "kiv.schedule" of the client opaque, applied once the capability's
//! identity map exists.
void ApplyScheduleKey(const OpaqueEnv* open_opaque, OpenDecodeState& st);

//! Capability keys. node_manager is the node's manager setting (the caller
//! holds its lock); it follows "mgm.manager". identity receives the identity
//! the open runs under, is_repair_read is set by "mgm.repairread".
DecodeResult ProcessCapOpaque(const OpaqueEnv* cap_opaque,
                              OpenDecodeState& st, std::string& node_manager,
                              bool& is_repair_read,
                              kiv::common::VirtualIdentity& identity,
                              const DecodeLog& log = {});

//! Checksum wish, file system and physical path from both opaques.
DecodeResult ProcessMixedOpaque(const OpaqueEnv* open_opaque,
                                const OpaqueEnv* cap_opaque,
                                OpenDecodeState& st,
                                const StoragePathLookup& storage_path,
                                const DecodeLog& log = {});

} // namespace kiv::fst
