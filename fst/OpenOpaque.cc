/*
 * Turns the key texts that come with the open of a replica into the values of an OpenDecodeState,
 * and answers EINVAL when a step refuses the request. OpaqueEnv indexes a text once and then
 * serves lookups by binary search; the decoding steps copy what they find into the shared state,
 * so the state does not depend on the texts afterwards. ProcessCapOpaque has to run before
 * ApplyScheduleKey and ProcessMixedOpaque, which read the secApp, lid and fileId it stores. A step
 * can fail with part of the state already written, so the caller has to go by the DecodeResult.
 */
#include "fst/OpenOpaque.hh"

#include "common/Logging.hh"
#include "common/SecretMask.hh"
#include "fst/SecEntity.hh"
#include "fst/utils/FileId.hh"
#include "fst/utils/Path.hh"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <limits>

namespace kiv::fst {

namespace {

// Shared by the failures around the storage path in ProcessMixedOpaque: an unusable id, a refused
// prefix, an unregistered file system and an empty physical path. The client gets the same text
// for all four; a refused prefix also leaves a warning in the log.
constexpr const char* kNoFsPrefix =
  "open - cannot determine the prefix path to use for the given filesystem id";

void Log(const DecodeLog& log, DecodeLogLevel level, const std::string& text)
{
  // Calling an empty std::function throws std::bad_function_call, and the steps default to an
  // empty log. The text is already built by the time this test runs, so costly lines need a test
  // of their own at the call.
  if (log) {
    log(level, text);
  }
}

DecodeResult Fail(const char* text)
{
  // EINVAL is not zero, which is what makes ok() false. The text is shown to the client, so
  // callers pass fixed words and no values from the request.
  return DecodeResult{EINVAL, text};
}

//! Whole text is an unsigned decimal number that fits T (no sign, no blanks,
//! nothing after the digits).
template <typename T>
bool ParseUnsignedStrict(std::string_view s, T& out)
{
  // For a signed T, from_chars would accept a leading "-"; SizeLimit parses into an int64_t, and
  // this test is what refuses "-5" there.
  if (s.empty() || s[0] < '0' || s[0] > '9') {
    return false;
  }

  T v{};
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);

  // ptr stops at the first character that is not a digit, so "12x" ends before the "x" and is
  // refused, while a number too big for T is reported in ec. In both cases out keeps its old
  // value.
  if (ec != std::errc() || ptr != s.data() + s.size()) {
    return false;
  }

  out = v;
  return true;
}

//! Whole text is a decimal number with an optional leading "-" fitting 64 bits.
bool ParseSignedStrict(std::string_view s, int64_t& out)
{
  if (s.empty()) {
    return false;
  }

  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);

  if (ec != std::errc() || ptr != s.data() + s.size()) {
    return false;
  }

  out = v;
  return true;
}

//! Whole text is hexadecimal digits fitting 64 bits; the empty text is 0.
bool ParseHexFid(std::string_view s, uint64_t& out)
{
  if (s.empty()) {
    out = 0;
    return true;
  }

  uint64_t v = 0;
  // Base 16 in from_chars takes no "0x": "1f" gives 31, but "0x1f" stops at the "x" and is
  // refused.
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);

  if (ec != std::errc() || ptr != s.data() + s.size()) {
    return false;
  }

  out = v;
  return true;
}

//! Leading decimal digits as a number of seconds; 0 when there are none or
//! they do not fit a signed 64-bit time (above it they would wrap to a
//! time before 1970).
uint64_t LeadingSeconds(std::string_view s)
{
  uint64_t v = 0;
  // Stopping early is accepted here, unlike in the strict parsers: "1700000000.25" gives
  // 1700000000. "-5" has no leading digit and gives 0.
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  (void) ptr;
  return (ec == std::errc() && v <= static_cast<uint64_t>(INT64_MAX)) ? v : 0;
}

//! "host" or "host:port" with a host of letters, digits, "." and "-" (or an
//! IPv6 literal in brackets) and a port from 1 to 65535: the only forms a
//! manager name may take.
bool IsHostPort(std::string_view s)
{
  size_t colon = s.find(':');

  if (!s.empty() && s[0] == '[') {
    // "[address]" or "[address]:port" with an IPv6 address literal
    const size_t close = s.find(']');

    // At least two characters must stand between the brackets: "[::]" has its closing bracket at 3
    // and passes, "[]" and "[1]" do not.
    if (close == std::string::npos || close < 3) {
      return false;
    }

    // Checks the characters only, not that they form a valid address.
    for (size_t i = 1; i < close; ++i) {
      const char c = s[i];
      const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
                      (c >= 'A' && c <= 'F') || c == ':' || c == '.';

      if (!ok) {
        return false;
      }
    }

    if (close + 1 == s.size()) {
      return true;
    }

    if (s[close + 1] != ':') {
      return false;
    }

    // For "[::1]:1094" close is 4, so the port text starts at 6. With nothing after the colon the
    // text is empty and the strict parser refuses it.
    uint32_t port = 0;
    return ParseUnsignedStrict(s.substr(close + 2), port) && port > 0 &&
           port <= 65535;
  }

  // Without a colon the position is npos and substr takes the whole text as host.
  const std::string_view host = s.substr(0, colon);

  if (host.empty() || host.size() > 253 || host[0] == '-' || host[0] == '.') {
    return false;
  }

  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (c >= '0' && c <= '9') || c == '.' || c == '-';

    if (!ok) {
      return false;
    }
  }

  if (colon == std::string::npos) {
    return true;
  }

  // Parsed into 32 bits so that 70000 is read correctly and then fails the range test. A second
  // colon, as in "a:1:2", leaves "1:2" as port text, which is refused.
  uint32_t port = 0;
  return ParseUnsignedStrict(s.substr(colon + 1), port) && port > 0 &&
         port <= 65535;
}

// Copies the value out of the environment. An absent key and an empty value both give an empty
// string, so callers that must tell them apart use Get.
std::string ValueOr(const OpaqueEnv& env, std::string_view key)
{
  const std::string_view* v = env.Get(key);
  return v ? std::string(*v) : std::string();
}

//! Size limit of the capability; a value that does not convert limits the
//! file to 1 byte.
int64_t SizeLimit(const OpaqueEnv& cap, const char* key, const char* what,
                  const DecodeLog& log)
{
  const std::string_view* v = cap.Get(key);

  if (v == nullptr) {
    return 0;
  }

  int64_t n = 0;

  // A sign, a unit or an overflow all end in the error branch: "10k" gives a limit of 1, whereas
  // an absent key gave 0 above.
  if (ParseUnsignedStrict(*v, n)) {
    return n;
  }

  Log(log, DecodeLogLevel::kError, std::string("illegal ") + what +
      " file size specified <" + std::string(*v) + ">- restricting to 1 byte");
  return 1;
}

std::string NormalisedPath(const std::string& p)
{
  // Both sides of the prefix comparison go through this, so they are compared in the form Path
  // gives them rather than as raw text.
  kiv::common::Path path(p.c_str());
  return path.GetPath();
}

} // namespace

OpaqueEnv::OpaqueEnv(std::string_view text) : mText(text)
{
  // Runs after mText has its final content, because the items hold views and positions into it.
  // Changing mText later would invalidate them.
  Parse();
}

OpaqueEnv::OpaqueEnv(std::string&& text) : mText(std::move(text))
{
  Parse();
}

void OpaqueEnv::Parse()
{
  const std::string_view text(mText);

  // Positions and lengths are stored in 32 bits, so a longer text could not be indexed. Text()
  // still returns it in full.
  if (text.size() > UINT32_MAX) {
    return;   // no opaque is that long: taken as one without keys
  }

  // One more than the number of separators is the most items there can be. Reserving once matters
  // because a monotonic pool does not reuse the room a growing vector leaves behind.
  mItems.reserve(std::count(text.begin(), text.end(), '&') + 1);
  size_t start = 0;

  // The bound is inclusive so that a text ending in "&" closes with an empty item, which is then
  // skipped. After the last item start is size + 1, which ends the loop.
  while (start <= text.size()) {
    size_t end = text.find('&', start);

    if (end == std::string_view::npos) {
      end = text.size();
    }

    const std::string_view item = text.substr(start, end - start);
    const size_t eq = item.find('=');

    // The first "=" splits the item, so "a=b=c" has key "a" and value "b=c".
    if (eq != std::string_view::npos && eq > 0) {
      // In "k1=v1&k2=v2" the second item has start 6 and eq 2, so its value is at 9 with length 2.
      // An item starts out with this value as both its first and its last one.
      const uint32_t valueAt = start + eq + 1;
      const uint32_t valueLen = item.size() - eq - 1;
      mItems.push_back(Item{(uint32_t)start, (uint32_t)eq,
                            std::string_view(mText).substr(valueAt, valueLen),
                            valueAt, valueLen});
    }

    start = end + 1;
  }

  // Sorted by key, a key's items in the order they came (a sort, not an
  // insertion per item: a client's opaque with many keys costs n log n);
  // then each key keeps its first value and its last non-empty one
  std::sort(mItems.begin(), mItems.end(), [this](const Item& a, const Item& b) {
    // std::sort does not keep equal elements in order, so the position in the text breaks ties.
    // The merge below depends on that to tell the first value from the last.
    const int c = Key(a).compare(Key(b));
    return c < 0 || (c == 0 && a.keyAt < b.keyAt);
  });
  size_t kept = 0;

  // Compacts in place: kept never passes i, so no unread item is overwritten. "a=1&a=&a=2" leaves
  // one item for which Get gives "1" and LastValue gives "2"; the empty value in between changes
  // neither.
  for (size_t i = 0; i < mItems.size(); ++i) {
    if (kept > 0 && Key(mItems[kept - 1]) == Key(mItems[i])) {
      if (mItems[i].lastLen > 0) {
        mItems[kept - 1].lastAt = mItems[i].lastAt;
        mItems[kept - 1].lastLen = mItems[i].lastLen;
      }
    } else {
      mItems[kept++] = mItems[i];
    }
  }

  mItems.resize(kept);
}

const std::string_view* OpaqueEnv::Get(std::string_view key) const
{
  // Needs the order made by Parse, with the same comparison of keys. The pointer returned refers
  // into mItems and lives as long as this object.
  auto it = std::lower_bound(mItems.begin(), mItems.end(), key,
                             [this](const Item& i, std::string_view k) { return Key(i) < k; });
  return (it == mItems.end() || Key(*it) != key) ? nullptr : &it->value;
}

std::optional<std::string_view> OpaqueEnv::LastValue(std::string_view key) const
{
  auto it = std::lower_bound(mItems.begin(), mItems.end(), key,
                             [this](const Item& i, std::string_view k) { return Key(i) < k; });

  // A key that has only empty values counts as absent here, while Get returns its empty first
  // value.
  if (it == mItems.end() || Key(*it) != key || it->lastLen == 0) {
    return std::nullopt;
  }

  return std::string_view(mText).substr(it->lastAt, it->lastLen);
}

std::string OpaqueEnv::EnvForm(std::string_view text)
{
  const size_t lead = text.find_first_not_of('&');

  if (lead == std::string_view::npos) {
    return std::string();
  }

  std::string out;
  out.reserve(text.size() - lead + 1);
  out += '&';
  out.append(text.substr(lead));
  return out;
}

std::string OpaqueEnv::EnvFormIn(std::string&& text)
{
  const size_t lead = text.find_first_not_of('&');

  if (lead == std::string::npos) {
    return std::string();
  }

  // No separator in front means one is added; otherwise all but the last of the leading ones go.
  // With "&&a=1" lead is 2, one character is erased and "&a=1" remains.
  if (lead == 0) {
    text.insert(text.begin(), '&');
  } else {
    text.erase(0, lead - 1);
  }

  return std::move(text);
}

void NormaliseOpaque(std::string& opaque)
{
  size_t out = 0;

  for (size_t in = 0; in < opaque.size(); ++in) {
    // Mapped before the test for a run, so mixed separators collapse too: "a=1?&b=2" becomes
    // "a=1&b=2". Since out never passes in, writing into the same string does not touch unread
    // text.
    const char c = (opaque[in] == '?') ? '&' : opaque[in];

    if (c == '&' && out > 0 && opaque[out - 1] == '&') {
      continue;
    }

    opaque[out++] = c;
  }

  opaque.resize(out);
}

std::string MaskOpaque(std::string_view text)
{
  return kiv::common::secrets::Masked(text,
                                      kiv::common::secrets::MaskForm::kMasked);
}

std::string HmacSha256(std::string_view key, std::string_view data)
{
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;

  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(),
           md, &len) == nullptr) {
    return std::string();
  }

  // The digest is binary and can contain zero bytes, so the string is built with its length. A
  // failed HMAC gives an empty string instead.
  return std::string(reinterpret_cast<const char*>(md), len);
}

DecodeResult ProcessOpenOpaque(const OpaqueEnv* open_opaque,
                               OpenDecodeState& st, uint64_t now,
                               const DecodeLog& log)
{
  if (open_opaque == nullptr) {
    Log(log, DecodeLogLevel::kWarning,
        "msg=\"no open opaque info to process\"");
    return {};
  }

  const OpaqueEnv& env = *open_opaque;

  if (const std::string_view* v = env.Get("mgm.etag")) {
    st.etag = *v;
  }

  // The default of 1 stands for no forced time. A value without leading digits sets 0, which still
  // differs from that default.
  if (const std::string_view* v = env.Get("mgm.mtime")) {
    st.forcedMtime = LeadingSeconds(*v);
    st.forcedMtimeMs = 0;
  }

  if (env.Get("mgm.tarvex")) {
    st.tarvex = true;
  }

  if (const std::string_view* v = env.Get("mgm.event")) {
    if (*v == "closew") {
      st.eventOnClose = true;
    } else if (*v == "sync::closew") {
      st.syncEventOnClose = true;
    }

    // Set for any event name, also one that matches neither of the two close events above.
    st.eventRequested = true;
    st.eventWorkflow = ValueOr(env, "mgm.workflow");
    st.eventInstance = ValueOr(env, "mgm.instance");
    // An owner id that is not a number is taken as nobody, never as 0.
    uint32_t id = 99;
    const std::string_view* uid = env.Get("mgm.owner_uid");
    st.eventOwnerUid = (uid && ParseUnsignedStrict(*uid, id)) ? id : 99;
    id = 99;
    const std::string_view* gid = env.Get("mgm.owner_gid");
    st.eventOwnerGid = (gid && ParseUnsignedStrict(*gid, id)) ? id : 99;
    st.eventRequestor = ValueOr(env, "mgm.requestor");
    st.eventRequestorGroup = ValueOr(env, "mgm.requestorgroup");
    st.eventAttributes = ValueOr(env, "mgm.attributes");
  }

  if (env.Get("kiv.injection")) {
    st.isInjection = true;
  }

  if (env.Get("oc-chunk-n") || env.Get("x-upload-range")) {
    st.isOCchunk = true;
  }

  if (const std::string_view* v = env.Get("fst.valid")) {
    uint64_t valid = 0;

    // The last valid second is included: with now at 1000, a value of 999 is refused and 1000 goes
    // on. The keys handled above have already been stored when this fails.
    if (ParseUnsignedStrict(*v, valid) && valid < now) {
      Log(log, DecodeLogLevel::kError,
          "msg=\"fst validity expired, avoid open replay\"");
      return Fail("open - fst validity expired");
    }
  }

  return {};
}

void ApplyScheduleKey(const OpaqueEnv* open_opaque, OpenDecodeState& st)
{
  // Takes the application from the capability, not from the client. If called before
  // ProcessCapOpaque, secApp is still empty and appRR would be set to nothing.
  if (open_opaque && open_opaque->Get("kiv.schedule")) {
    st.appRR = st.secApp;
  }
}

DecodeResult ProcessCapOpaque(const OpaqueEnv* cap_opaque,
                              OpenDecodeState& st, std::string& node_manager,
                              bool& is_repair_read,
                              kiv::common::VirtualIdentity& identity,
                              const DecodeLog& log)
{
  if (cap_opaque == nullptr) {
    Log(log, DecodeLogLevel::kWarning, "msg=\"no cap opaque info to process\"");
    return {};
  }

  const OpaqueEnv& cap = *cap_opaque;
  // Masked before it is logged and kept in the state, so that later log lines can use the same
  // text.
  st.maskedCap = MaskOpaque(cap.Text());
  Log(log, DecodeLogLevel::kInfo, "capability=" + st.maskedCap);

  if (cap.Get("tapeenabled")) {
    st.tapeEnabled = true;
  }

  const std::string_view* v = cap.Get("mgm.fid");

  if (v == nullptr || !ParseHexFid(*v, st.fileId)) {
    return Fail("open - no file id in capability");
  }

  if ((v = cap.Get("mgm.sec")) == nullptr) {
    return Fail("open - no security information in capability");
  }

  st.secString = *v;
  st.secApp = kiv::common::SecEntity::Field(st.secString, "app");
  st.minSize = SizeLimit(cap, "mgm.minsize", "minimum", log);
  st.maxSize = SizeLimit(cap, "mgm.maxsize", "maximum", log);

  if (cap.Get("mgm.repairread")) {
    is_repair_read = true;
  }

  // The text is parsed as 64 bits and narrowed afterwards: 5 stays 5, but 2147483648 becomes
  // -2147483648 and is stored as 0xffffffff80000000. Code that wants the plain 32-bit number has
  // to cast back, as the debug line in ProcessMixedOpaque does.
  int64_t lid = 0;

  if ((v = cap.Get("mgm.lid")) == nullptr || !ParseSignedStrict(*v, lid)) {
    return Fail("open - no layout id in capability");
  }

  // Truncated to 32 bits and widened with its sign.
  st.lid = static_cast<uint64_t>(static_cast<int64_t>(
                                   static_cast<int32_t>(lid)));

  if ((v = cap.Get("mgm.cid")) == nullptr ||
      !ParseUnsignedStrict(*v, st.cid)) {
    return Fail("open - no container id in capability");
  }

  // The manager name replaces the node's setting, so it must look like one.
  if ((v = cap.Get("mgm.manager")) == nullptr || !IsHostPort(*v)) {
    return Fail("open - no manager name in capability");
  }

  st.redirectManager = *v;
  // A uid or gid that is not a number must never turn into 0 (root).
  uint32_t ruid = 0, rgid = 0, uid = 0, gid = 0;

  if ((v = cap.Get("mgm.ruid")) == nullptr || !ParseUnsignedStrict(*v, ruid)) {
    return Fail("open - sec ruid missing");
  }

  if ((v = cap.Get("mgm.rgid")) == nullptr || !ParseUnsignedStrict(*v, rgid)) {
    return Fail("open - sec rgid missing");
  }

  if ((v = cap.Get("mgm.uid")) == nullptr || !ParseUnsignedStrict(*v, uid)) {
    return Fail("open - sec uid missing");
  }

  if ((v = cap.Get("mgm.gid")) == nullptr || !ParseUnsignedStrict(*v, gid)) {
    return Fail("open - sec gid missing");
  }

  // No failure return follows from here on, so a refused capability leaves both the node's manager
  // setting and the caller's identity as they were.
  if (node_manager != st.redirectManager) {
    Log(log, DecodeLogLevel::kWarning,
        "msg=\"MGM master seems to have changed - adjusting global config\" "
        "old-manager=\"" + node_manager + "\" new-manager=\"" +
        st.redirectManager + "\"");
    node_manager = st.redirectManager;
  }

  // Starts from a fresh object so that nothing of the caller's previous identity remains. With
  // mgm.ruid=1000 and mgm.uid=2000 the open runs as 1000 and the allowed list holds just 2000.
  identity = kiv::common::VirtualIdentity();
  identity.uid = ruid;
  identity.gid = rgid;
  identity.allowed_uids = {uid};
  identity.allowed_gids = {gid};

  if (cap.Get("mgm.schedule")) {
    st.appRR = st.secApp;
  }

  const std::string obf_key = ValueOr(cap, "mgm.obfuscate.key");
  const std::string enc_key = ValueOr(cap, "mgm.encryption.key");

  if (!obf_key.empty()) {
    st.hmac.hmac = HmacSha256(obf_key, enc_key);
    st.hmac.key = st.hmac.hmac;
  } else {
    st.hmac.key = enc_key;
  }

  return {};
}

DecodeResult ProcessMixedOpaque(const OpaqueEnv* open_opaque,
                                const OpaqueEnv* cap_opaque,
                                OpenDecodeState& st,
                                const StoragePathLookup& storage_path,
                                const DecodeLog& log)
{
  if (open_opaque == nullptr || cap_opaque == nullptr) {
    Log(log, DecodeLogLevel::kWarning, "msg=\"open or cap opaque are empty\"");
    return {};
  }

  const OpaqueEnv& env = *open_opaque;
  const OpaqueEnv& cap = *cap_opaque;
  const std::string checksum = ValueOr(env, "mgm.checksum");

  // An absent key reads as an empty string and so also asks for a checksum; just the exact word
  // "ignore" does not.
  if (checksum != "ignore") {
    st.wantChecksum = true;
  }

  if (log && KIV_LOG_ENABLED_(LOG_DEBUG)) {
    // made only when the node writes debug lines
    Log(log, DecodeLogLevel::kDebug, "msg=\"checksum requested\" lid=" +
        std::to_string(static_cast<uint32_t>(st.lid)) + " mgm.checksum=\"" +
        checksum + "\"");
  }
  const std::string_view* fsid_text = cap.Get("mgm.fsid");

  if (fsid_text == nullptr) {
    return Fail("open - no file system id in capability");
  }

  // The client's index only picks among ids the capability lists: index 2 reads "mgm.fsid2" from
  // it. If the index is malformed or has no such key, "mgm.fsid" stays in use.
  if (const std::string_view* idx = env.Get("mgm.replicaindex")) {
    uint32_t index = 0;

    if (ParseUnsignedStrict(*idx, index)) {
      if (const std::string_view* s = cap.Get("mgm.fsid" + std::to_string(index))) {
        fsid_text = s;
      }
    }
  }

  uint32_t fsid = 0;

  if (!ParseUnsignedStrict(*fsid_text, fsid) || fsid == 0) {
    return Fail(kNoFsPrefix);
  }

  std::optional<std::string> registered;

  // Without a lookup function registered stays empty, and the step ends in a failure below.
  if (storage_path) {
    registered = storage_path(fsid);
  }

  // A storage path that is not an absolute local one is treated as if the file system were not
  // registered.
  if (registered && (registered->empty() || (*registered)[0] != '/')) {
    registered.reset();
  }

  if (const std::string_view* pfx = env.Get("mgm.fsprefix")) {
    // The client may only name the storage path this node has for the file
    // system: never another directory, never a remote URL.
    std::string prefix(*pfx);
    // "#COL#" stands for a colon in the prefix, so "/a#COL#b" is compared as "/a:b". The search
    // resumes after the colon just written.
    size_t pos = 0;

    while ((pos = prefix.find("#COL#", pos)) != std::string::npos) {
      prefix.replace(pos, 5, ":");
      pos += 1;
    }

    // Testing registered first keeps an empty optional from being dereferenced. The prefix is only
    // compared; the path below is built from the registered one.
    if (!registered || prefix.empty() || prefix[0] != '/' ||
        NormalisedPath(prefix) != NormalisedPath(*registered)) {
      Log(log, DecodeLogLevel::kWarning,
          "msg=\"refused file system prefix\" fsid=" + std::to_string(fsid) +
          " prefix=\"" + prefix + "\"");
      return Fail(kNoFsPrefix);
    }
  }

  if (!registered) {
    return Fail(kNoFsPrefix);
  }

  // File id 31 becomes "0000001f". Larger ids use up to 16 digits, which fit the buffer with room
  // to spare.
  char hexfid[32];
  snprintf(hexfid, sizeof(hexfid), "%08llx",
           static_cast<unsigned long long>(st.fileId));
  std::string fst_path =
    kiv::common::FileId::FidPrefix2FullPath(hexfid, registered->c_str());

  if (fst_path.empty()) {
    return Fail(kNoFsPrefix);
  }

  // Moved only now because the full path was built from this string. These three fields are
  // written together after the last check, so a failure leaves them unchanged.
  st.localPrefix = std::move(*registered);
  st.fsId = fsid;
  st.fstPath = std::move(fst_path);
  return {};
}

} // namespace kiv::fst
