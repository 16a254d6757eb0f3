//------------------------------------------------------------------------------
// Plain HTTP handler: open of the replica, range decoding and the GET/HEAD
// replies. See HttpHandler.hh.
//------------------------------------------------------------------------------
#include "fst/http/HttpHandler.hh"

#include "common/Logging.hh"
#include "standin/libKivCommon/http/HttpServer.hh"

#include <XrdOuc/XrdOucEnv.hh>

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kiv::fst {

using kiv::common::HttpRequest;
using kiv::common::HttpResponse;
using kiv::common::PlainHttpResponse;
using CommonServer = kiv::common::HttpServer;

const kiv::common::MimeTypes HttpHandler::gMime;
std::array<std::shared_mutex, HttpHandler::kOpenLockSlots>
  HttpHandler::sOpenLocks;

namespace {
std::string LogText(const std::string& text)
{
  return kiv::common::http_redact::Escape(text);
}

} // namespace

HttpHandler::HttpHandler(FileFactory factory)
    : kiv::common::ProtocolHandler(nullptr), mFactory(std::move(factory))
{
}

HttpHandler::~HttpHandler()
{
  DropFile();
  // The entity points at our own strings; keep its destructor from
  // freeing them.
  mClient.name = nullptr;
  mClient.host = nullptr;
  mClient.tident = nullptr;
}

void HttpHandler::DropFile()
{
  // A file still open here did not get its final call: whatever it was
  // sent is not a complete upload (a closed one ignores this)
  if (auto* d = Details()) {
    d->HttpUploadIncomplete();
  }
  delete mFile;
  mFile = nullptr;
}

HttpFileDetails* HttpHandler::Details() const
{
  return dynamic_cast<HttpFileDetails*>(mFile);
}

bool HttpHandler::Matches(const std::string& method,
                          const kiv::common::HeaderMap& headers)
{
  (void)headers;
  if (method == "GET" || method == "HEAD" || method == "PUT" ||
      method == "CREATE") {
    kiv_static_info("msg=\"Matched HTTP protocol for request\"");
    return true;
  }
  return false;
}

size_t HttpHandler::OpenLockSlot(const std::string& path)
{
  uLong a = adler32(1L, reinterpret_cast<const Bytef*>(path.data()),
                    static_cast<uInt>(path.size()));
  return static_cast<size_t>(a) % kOpenLockSlots;
}

std::shared_mutex& HttpHandler::OpenLock(const std::string& path)
{
  return sOpenLocks[OpenLockSlot(path)];
}

bool HttpHandler::PlainRequestText(std::string_view text)
{
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned c = p[i];
    if (c < 0x20 || c == 0x7f) {
      return false;
    }
    if (c < 0x80) {
      ++i;
      continue;
    }
    // UTF-8: the length of the sequence, the smallest value it may
    // encode (no overlong forms), and its value, which must not be a C1
    // control (U+0080..U+009F), a surrogate or beyond U+10FFFF
    size_t len;
    unsigned value, least;
    if ((c & 0xe0) == 0xc0) {
      len = 2, value = c & 0x1f, least = 0x80;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3, value = c & 0x0f, least = 0x800;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4, value = c & 0x07, least = 0x10000;
    } else {
      return false;
    }
    if (i + len > n) {
      return false;
    }
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xc0) != 0x80) {
        return false;
      }
      value = (value << 6) | (p[i + k] & 0x3f);
    }
    if (value < least || value <= 0x9f || value > 0x10ffff ||
        (value >= 0xd800 && value <= 0xdfff)) {
      return false;
    }
    i += len;
  }
  return true;
}

int HttpHandler::LockedOpen(XrdSfsFile* file, const std::string& path,
                            XrdSfsFileOpenMode flags, mode_t mode,
                            const XrdSecEntity* client, const char* opaque)
{
  // The open logs its path and opaque text as they are: request text that
  // could act on a terminal reading the log never reaches it.
  if (!PlainRequestText(path) || !PlainRequestText(opaque ? opaque : "")) {
    kiv_static_err("msg=\"request refused\" reason=\"control characters or "
                   "invalid UTF-8 in the path or query\" path=\"%s\"",
                   kiv::common::http_redact::Path(path).c_str());
    file->error.setErrInfo(EINVAL, "control characters or invalid UTF-8 in "
                                   "the request path or query");
    return SFS_ERROR;
  }
  constexpr XrdSfsFileOpenMode kWriting =
    SFS_O_WRONLY | SFS_O_RDWR | SFS_O_CREAT | SFS_O_TRUNC;
  if (flags & kWriting) {
    std::unique_lock<std::shared_mutex> lock(OpenLock(path));
    return file->open(path.c_str(), flags, mode, client, opaque);
  }
  std::shared_lock<std::shared_mutex> lock(OpenLock(path));
  return file->open(path.c_str(), flags, mode, client, opaque);
}

void HttpHandler::Initialize(HttpRequest* request)
{
  auto& cookies = request->GetCookies();
  auto cap = cookies.find("KIVCAPABILITY");
  const bool fromCookie = cap != cookies.end();
  if (fromCookie) {
    request->SetQuery(cap->second);
  }
  auto& headers = request->GetHeaders();
  // A length that is not a plain decimal below 2^63 was refused with the
  // head on either road; it counts as none here.
  auto cl = headers.find("content-length");
  long long length = 0;
  if (cl != headers.end() && ParseSize(cl->second, length)) {
    mContentLength = mUploadLeftSize = length;
    mLengthAnnounced = true;
  }
  // taken out of the request, which gets its decoded form back below
  std::string query = std::move(request->mRequestQuery);
  // The query carries the capability: only its redacted form is logged,
  // masked before its escapes are decoded (a decoded "%26" would split a
  // secret value into pieces the mask does not cover).
  kiv_static_debug("path=%s query=%s",
                   kiv::common::http_redact::Path(request->GetUrl(false)).c_str(),
                   kiv::common::http_redact::Query(query).c_str());
  // Each field of the query (or of the capability cookie, which carries
  // one) decoded, an "&" it holds kept escaped: the open splits its opaque
  // at "&", and a field's value must not become more fields there (nor its
  // secret's rest a field the open's log line shows)
  CommonServer::DecodeQueryFields(query);
  mCapabilityMissing = !HasCapability(query);
  request->SetQuery(std::move(query));
  // The host name is asked for once per process, not once per request.
  static const std::string host = [] {
    char name[256] = {0};
    if (gethostname(name, sizeof(name) - 1) != 0) {
      strcpy(name, "localhost");
    }
    return std::string(name);
  }();
  mClientName = "nobody";
  mClientHost = host;
  mClientTid = "http";
  strncpy(mClient.prot, "unix", sizeof(mClient.prot) - 1);
  mClient.name = mClientName.data();
  mClient.host = mClientHost.data();
  mClient.tident = mClientTid.data();
}

bool HttpHandler::HasCapability(const std::string& query)
{
  bool sym = false, msg = false;
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string::npos) {
      amp = query.size();
    }
    const std::string_view item = std::string_view(query).substr(pos, amp - pos);
    sym = sym || (item.rfind("cap.sym=", 0) == 0 && item.size() > 8);
    msg = msg || (item.rfind("cap.msg=", 0) == 0 && item.size() > 8);
    pos = amp + 1;
  }
  return sym && msg;
}

int HttpHandler::ClientOpenCode(int code) const
{
  // The node calls a missing capability invalid (400); for the client it
  // is an access it was not granted, like any capability it cannot read.
  return (code == EINVAL && mCapabilityMissing) ? EACCES : code;
}

std::string HttpHandler::PartialPutRefusal(
  const kiv::common::HeaderMap& headers)
{
  if (headers.count("range")) {
    return "Range is not supported on PUT";
  }
  if (headers.count("content-range") && !headers.count("x-upload-range") &&
      !headers.count("oc-chunked")) {
    return "Content-Range is not supported on PUT: a partial upload is sent "
           "with x-upload-range";
  }
  return "";
}

namespace {

//! One thing the gateway does not carry out, named by a query key or a
//! header (names in lower case).
struct NotDone {
  enum Where { kQueryKey, kHeader } where;
  const char* name;
  //! every name that begins with it
  bool prefix;
  //! only a writing request (PUT, CREATE) asks for it
  bool writing;
  //! the values that are carried out, by changing nothing (none: null)
  const char* const* allowed;
};

//! Canned ACLs that grant nothing beyond the object's owner: with one owner
//! per store, taking them changes nothing
const char* const kOwnerOnlyAcls[] = {"private", "bucket-owner-full-control",
                                      "bucket-owner-read", nullptr};

// clang-format off
const NotDone kNotDone[] = {
  // S3 sub-resources, bucket listings and renames, as query keys
  {NotDone::kQueryKey, "accelerate", false, false, nullptr},
  {NotDone::kQueryKey, "acl", false, false, nullptr},
  {NotDone::kQueryKey, "analytics", false, false, nullptr},
  {NotDone::kQueryKey, "attributes", false, false, nullptr},
  {NotDone::kQueryKey, "continuation-token", false, false, nullptr},
  {NotDone::kQueryKey, "cors", false, false, nullptr},
  {NotDone::kQueryKey, "delete", false, false, nullptr},
  {NotDone::kQueryKey, "delimiter", false, false, nullptr},
  {NotDone::kQueryKey, "encoding-type", false, false, nullptr},
  {NotDone::kQueryKey, "encryption", false, false, nullptr},
  {NotDone::kQueryKey, "fetch-owner", false, false, nullptr},
  {NotDone::kQueryKey, "intelligent-tiering", false, false, nullptr},
  {NotDone::kQueryKey, "inventory", false, false, nullptr},
  {NotDone::kQueryKey, "legal-hold", false, false, nullptr},
  {NotDone::kQueryKey, "lifecycle", false, false, nullptr},
  {NotDone::kQueryKey, "list-type", false, false, nullptr},
  {NotDone::kQueryKey, "location", false, false, nullptr},
  {NotDone::kQueryKey, "logging", false, false, nullptr},
  {NotDone::kQueryKey, "marker", false, false, nullptr},
  {NotDone::kQueryKey, "max-keys", false, false, nullptr},
  {NotDone::kQueryKey, "metrics", false, false, nullptr},
  {NotDone::kQueryKey, "notification", false, false, nullptr},
  {NotDone::kQueryKey, "object-lock", false, false, nullptr},
  {NotDone::kQueryKey, "ownershipcontrols", false, false, nullptr},
  {NotDone::kQueryKey, "partnumber", false, false, nullptr},
  {NotDone::kQueryKey, "policy", false, false, nullptr},
  {NotDone::kQueryKey, "policystatus", false, false, nullptr},
  {NotDone::kQueryKey, "prefix", false, false, nullptr},
  {NotDone::kQueryKey, "publicaccessblock", false, false, nullptr},
  {NotDone::kQueryKey, "renameobject", false, false, nullptr},
  {NotDone::kQueryKey, "replication", false, false, nullptr},
  {NotDone::kQueryKey, "requestpayment", false, false, nullptr},
  {NotDone::kQueryKey, "restore", false, false, nullptr},
  {NotDone::kQueryKey, "retention", false, false, nullptr},
  {NotDone::kQueryKey, "select", false, false, nullptr},
  {NotDone::kQueryKey, "select-type", false, false, nullptr},
  {NotDone::kQueryKey, "start-after", false, false, nullptr},
  {NotDone::kQueryKey, "tagging", false, false, nullptr},
  {NotDone::kQueryKey, "torrent", false, false, nullptr},
  {NotDone::kQueryKey, "uploadid", false, false, nullptr},
  {NotDone::kQueryKey, "uploads", false, false, nullptr},
  {NotDone::kQueryKey, "versioning", false, false, nullptr},
  {NotDone::kQueryKey, "versionid", false, false, nullptr},
  {NotDone::kQueryKey, "versions", false, false, nullptr},
  {NotDone::kQueryKey, "website", false, false, nullptr},
  // copies and renames
  {NotDone::kHeader, "x-amz-copy-source", false, false, nullptr},
  {NotDone::kHeader, "x-amz-copy-source-range", false, false, nullptr},
  {NotDone::kHeader, "x-amz-rename-source", false, false, nullptr},
  // PUT features: an append at an offset, server-side encryption (with
  // the client's key or the store's), object lock, tags, grants
  {NotDone::kHeader, "x-amz-write-offset-bytes", false, true, nullptr},
  {NotDone::kHeader, "x-amz-server-side-encryption", true, true, nullptr},
  {NotDone::kHeader, "x-amz-object-lock-", true, true, nullptr},
  {NotDone::kHeader, "x-amz-tagging", false, true, nullptr},
  {NotDone::kHeader, "x-amz-grant-", true, true, nullptr},
  {NotDone::kHeader, "x-amz-acl", false, true, kOwnerOnlyAcls},
};
// clang-format on

std::string LowerTrimmed(std::string text, const char* blanks)
{
  const size_t a = text.find_first_not_of(blanks);
  if (a == std::string::npos) {
    return "";
  }
  text = text.substr(a, text.find_last_not_of(blanks) - a + 1);
  for (auto& c : text) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

//! The entry of the table that the name (in lower case) falls under, from
//! where: a query key may name a sub-resource or, as a presigned URL
//! carries it, a header; null when none.
const NotDone* FindNotDone(const std::string& name, NotDone::Where where,
                           bool writing)
{
  for (const NotDone& e : kNotDone) {
    if ((e.where == NotDone::kQueryKey && where != NotDone::kQueryKey) ||
        (e.writing && !writing)) {
      continue;
    }
    if (e.prefix ? name.rfind(e.name, 0) == 0 : name == e.name) {
      return &e;
    }
  }
  return nullptr;
}

//! True when value (trimmed, in any case) is one of the entry's values
//! that are carried out
bool Allowed(const NotDone& e, const std::string& value)
{
  const std::string v = LowerTrimmed(value, " \t");
  for (const char* const* a = e.allowed; a && *a; ++a) {
    if (v == *a) {
      return true;
    }
  }
  return false;
}

//! Why the name with its value is not carried out ("" when it is)
std::string NotDoneReason(const std::string& name, const std::string& value,
                          NotDone::Where where, bool writing)
{
  const NotDone* e = FindNotDone(name, where, writing);
  if (!e || Allowed(*e, value)) {
    return "";
  }
  if (e->where == NotDone::kQueryKey) {
    return "The requested sub-resource is not implemented";
  }
  return "A header you provided implies functionality that is not "
         "implemented";
}

} // namespace

std::string HttpHandler::NotCarriedOut(const std::string& method,
                                       const std::string& query,
                                       const kiv::common::HeaderMap& headers)
{
  const bool writing = method == "PUT" || method == "CREATE";
  // The fields of the query as the client sent them: split at every
  // separator and decoded, so that "%61cl" or "acl%20" is still "acl"
  // (a plain scan: the general search for one of a set of characters
  // looks each character up in the set with a call)
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t end = pos;
    while (end < query.size() && query[end] != '&' && query[end] != '?') {
      ++end;
    }
    const std::string_view item =
      std::string_view(query).substr(pos, end - pos);
    const size_t eq = item.find('=');
    std::string key(item.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view()
                                                   : item.substr(eq + 1));
    CommonServer::DecodeURI(key);
    CommonServer::DecodeURI(value);
    const std::string why = NotDoneReason(LowerTrimmed(key, " \t+"), value,
                                          NotDone::kQueryKey, writing);
    if (!why.empty()) {
      return why;
    }
    pos = end + 1;
  }
  for (const auto& [name, value] : headers) {
    const std::string why =
      NotDoneReason(LowerTrimmed(name, ""), value, NotDone::kHeader, writing);
    if (!why.empty()) {
      return why;
    }
  }
  return "";
}

std::vector<std::string> HttpHandler::EntityTags(const std::string& value)
{
  std::vector<std::string> tags;
  size_t pos = 0;
  while (pos <= value.size()) {
    size_t comma = value.find(',', pos);
    if (comma == std::string::npos) {
      comma = value.size();
    }
    std::string t = value.substr(pos, comma - pos);
    const size_t a = t.find_first_not_of(" \t");
    t = a == std::string::npos ? ""
                               : t.substr(a, t.find_last_not_of(" \t") - a + 1);
    if (t.rfind("W/", 0) == 0) {
      t.erase(0, 2);
    }
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"') {
      t = t.substr(1, t.size() - 2);
    }
    if (!t.empty()) {
      tags.push_back(t);
    }
    pos = comma + 1;
  }
  return tags;
}

bool HttpHandler::PreconditionsMet(const std::string& path,
                                   const std::string& opaque,
                                   const kiv::common::HeaderMap& headers,
                                   const std::string& etag, bool byFileId)
{
  auto inm = headers.find("if-none-match");
  auto im = headers.find("if-match");
  if (inm == headers.end() && im == headers.end()) {
    return true;
  }
  // Whether a committed replica exists: a read-only open of it succeeds;
  // whether pieces of an unfinished upload are stored where that open
  // finds nothing: a chunked upload's mark says so (one that cannot be
  // read, as where no replica is, shows none), and so does a replica on
  // the disk (a disk that cannot tell shows one)
  bool exists = false;
  bool known = false;
  bool unfinished = false;
  bool probed = false;
  // the ETag as the conditional headers list it: without quotes
  const std::vector<std::string> given = EntityTags(etag);
  std::string current = given.empty() ? std::string() : given.front();
  if (XrdSfsFile* probe = mFactory(mClient.name, 0)) {
    const int rc = probe->open(path.c_str(), 0, 0, &mClient, opaque.c_str());
    probed = true;
    exists = rc == SFS_OK;
    known = exists || (rc == SFS_ERROR && probe->error.getErrInfo() == ENOENT);
    auto* d = dynamic_cast<HttpFileDetails*>(probe);
    if (exists) {
      if (byFileId && d) {
        current = std::to_string(d->HttpFileId());
      }
      probe->close();
    } else if (known && d && inm != headers.end()) {
      std::string what;
      bool marked = false, present = true;
      if (!d->HttpChunkedUploadPending(marked, what)) {
        marked = false;
      }
      if (!d->HttpReplicaPresent(present)) {
        present = true;
      }
      unfinished = marked || present;
      if (unfinished && what.empty()) {
        what = "a replica that is not committed";
      }
      if (unfinished) {
        kiv_static_info("msg=\"unfinished upload of the file\" state=\"%s\"",
                        LogText(what).c_str());
      }
    }
    delete probe;
  }
  auto listed = [&current](const std::vector<std::string>& tags) {
    for (const auto& t : tags) {
      if (t == "*" || (!current.empty() && t == current)) {
        return true;
      }
    }
    return false;
  };
  if (inm != headers.end() && exists && listed(EntityTags(inm->second))) {
    kiv_static_err("msg=\"upload refused\" reason=\"If-None-Match names the "
                   "existing file\"");
    return false;
  }
  // "*" asks for no file at all: stored pieces of an unfinished upload are
  // one, and so is a replica the node could not tell about (being written,
  // flagged, a failed look-up)
  if (inm != headers.end() && (unfinished || (probed && !known))) {
    for (const auto& t : EntityTags(inm->second)) {
      if (t == "*") {
        kiv_static_err("msg=\"upload refused\" reason=\"If-None-Match: * "
                       "over %s\"", unfinished ? "the stored pieces of an "
                       "unfinished upload" : "a file whose state is unknown");
        return false;
      }
    }
  }
  if (im != headers.end() && (byFileId || !etag.empty())) {
    // where the ETag is known: it must be listed, and the file exist
    if (!known || !exists || !listed(EntityTags(im->second))) {
      kiv_static_err("msg=\"upload refused\" reason=\"If-Match does not name "
                     "the file's current ETag\"");
      return false;
    }
  }
  return true;
}

bool HttpHandler::OpenForWrite(const std::string& path,
                               XrdSfsFileOpenMode flags, mode_t mode,
                               const std::string& opaque,
                               const kiv::common::HeaderMap& headers,
                               const std::string& etag, bool byFileId)
{
  if (!PlainRequestText(path) || !PlainRequestText(opaque)) {
    mRc = LockedOpen(mFile, path, flags, mode, &mClient, opaque.c_str());
    return true;
  }
  {
    // The check and the open hold the path's open lock together: no other
    // gateway upload of the file comes between them
    std::unique_lock<std::shared_mutex> lock(OpenLock(path));
    if (PreconditionsMet(path, opaque, headers, etag, byFileId)) {
      mRc = mFile->open(path.c_str(), flags, mode, &mClient, opaque.c_str());
      return true;
    }
  }
  mRc = SFS_ERROR;
  mErrCode = 412;
  mErrText = "precondition failed";
  DropFile();
  delete mHttpResponse;
  mHttpResponse = PreconditionFailedReply();
  return false;
}

HttpResponse* HttpHandler::RefusedBodyStep(long long offered, int more)
{
  if (offered <= 0) {
    return BodyRefusalReply();
  }
  mUploadLeftSize -= offered;
  auto* reply = new PlainHttpResponse();
  reply->SetResponseCode(more);
  return reply;
}

HttpResponse* HttpHandler::RefuseBeforeBytes(HttpRequest* request,
                                             long long offered,
                                             UploadBody::Refusal refusal,
                                             const char* what)
{
  // No byte of it is stored: its close is no chunk's close
  mIsChunk = false;
  mBodyRefusal = std::move(refusal);
  kiv_static_err("msg=\"%s refused before its bytes\" errc=%d errmsg=\"%s\"",
                 what, mBodyRefusal.status, LogText(mBodyRefusal.text).c_str());
  DropFile();
  if (request->IsXrdHttp()) {
    // the bridge hands each piece over once: it is answered at once
    return BodyRefusalReply();
  }
  return RefusedBodyStep(offered, 201);
}

HttpResponse* HttpHandler::PreconditionFailedReply()
{
  return CommonServer::HttpError(
    "Precondition Failed: the conditional headers are not met by the file",
    412);
}

HttpResponse* HttpHandler::BodyRefusalReply()
{
  return CommonServer::HttpError(mBodyRefusal.text.c_str(),
                                 mBodyRefusal.status);
}

void HttpHandler::HandleRequest(HttpRequest* request)
{
  kiv_static_debug("Handling HTTP request");
  if (!OpenReplica(request)) {
    return;
  }
  DispatchMethod(request);
}

bool HttpHandler::Begin(HttpRequest* request)
{
  if (!OpenReplica(request)) {
    return false;
  }
  if (mRc == SFS_OK) {
    return true;
  }
  delete mHttpResponse;
  const std::string& method = request->GetMethod();
  mHttpResponse = (method == "GET" || method == "HEAD") ? RefusedOpenReply()
                                                        : OpenFailureReply();
  return false;
}

bool HttpHandler::OpenReplica(HttpRequest* request)
{
  auto& headers = request->GetHeaders();
  const std::string& method = request->GetMethod();

  // Once an error is stored, or the body refused (its file dropped), the
  // request is never opened again: its PUT step answers.
  if (!mFile && !mErrCode && !mBodyRefusal) {
    // Looked at before the capability cookie replaces the query
    const std::string why =
      NotCarriedOut(method, request->GetQuery(), request->GetHeaders());
    if (!why.empty()) {
      kiv_static_err("msg=\"request not implemented\" reason=\"%s\"",
                     why.c_str());
      mErrCode = 501;
      mErrText = why;
      delete mHttpResponse;
      mHttpResponse = CommonServer::HttpError(mErrText.c_str(), mErrCode);
      return false;
    }
    Initialize(request);
    if (method == "PUT" && RefuseUpload(request)) {
      // answered before anything is opened or read
      return false;
    }
    if (!mFactory) {
      mErrCode = 500;
      mErrText = "no file access layer";
      delete mHttpResponse;
      mHttpResponse = CommonServer::HttpError(mErrText.c_str(), mErrCode);
      return false;
    }
    mFile = mFactory(mClient.name, 0);
    if (!mFile) {
      mErrCode = 500;
      mErrText = "cannot create a file object";
      delete mHttpResponse;
      mHttpResponse = CommonServer::HttpError(mErrText.c_str(), mErrCode);
      return false;
    }
    // A chunk is checked against the upload the replica holds by the open,
    // before anything of the replica changes
    if (mIsChunk) {
      if (auto* d = Details()) {
        d->HttpExpectChunk(mChunk);
      }
    }
    // the URL itself when it has no query part (no copy of it)
    std::string cut;
    const std::string& url = request->GetUrlText();
    const std::string& path =
      url.find('?') == std::string::npos ? url : (cut = request->GetUrl(false));
    // the query itself, unless an upload range adds keys to a copy
    std::string ranged;
    const std::string* query = &request->GetQuery();
    // An upload range only concerns uploads: a read ignores it.
    const bool upload = method == "PUT" || method == "CREATE";
    auto ur = upload ? headers.find("x-upload-range") : headers.end();
    if (ur != headers.end()) {
      ranged = *query;
      query = &ranged;
      ranged += "&x-upload-range=";
      ranged += ur->second;
      // the pieces of one ranged upload announce the same total: the node
      // lets them write at once
      if (auto ts = headers.find("x-upload-totalsize"); ts != headers.end()) {
        ranged += "&x-upload-totalsize=";
        ranged += ts->second;
      }
    }
    XrdSfsFileOpenMode flags = 0;
    mode_t mode = 0;
    if (method == "PUT" || method == "CREATE") {
      for (const auto& [k, v] : headers) {
        kiv_static_debug("header %s <=> %s", LogText(k).c_str(),
                         kiv::common::http_redact::HeaderValue(k, v).c_str());
      }
      mode = 0x41A4;
      if (headers.count("oc-chunked") || ur != headers.end()) {
        flags = 0x4102;
        kiv_static_info("msg=\"removing truncation flag\"");
      } else {
        flags = 0x4302;
      }
    }
    if (upload) {
      // every writing method honours the conditional headers
      std::string etag;
      if (request->GetQuery().find("mgm.etag") != std::string::npos) {
        XrdOucEnv env(request->GetQuery().c_str());
        etag = env.Get("mgm.etag") ? env.Get("mgm.etag") : "";
      }
      if (!OpenForWrite(path, flags, mode, *query, headers, etag, false)) {
        return false;
      }
      mIsUpload = method == "PUT";
    } else {
      mRc = LockedOpen(mFile, path, flags, mode, &mClient, query->c_str());
    }
    if (auto* d = Details()) {
      mFileSize = d->HttpOpenSize();
      mFileId = d->HttpFileId();
    } else if (mRc == SFS_OK) {
      struct stat st {};
      if (mFile->stat(&st) == SFS_OK) {
        mFileSize = st.st_size;
      }
    }
    auto rg = headers.find("range");
    if (rg != headers.end()) {
      if (DecodeByteRange(rg->second, mOffsetMap, mRangeRequestSize,
                          mFileSize)) {
        mRangeRequest = true;
      } else {
        mRangeDecodingError = true;
      }
    }
    // The upload range of a PUT was decoded before the open.
    if (!mRangeRequest) {
      mRangeRequestSize = mFileSize;
    }
  }
  return true;
}

void HttpHandler::DispatchMethod(HttpRequest* request)
{
  const std::string& method = request->GetMethod();

  if (method == "GET") {
    delete mHttpResponse;
    mHttpResponse = Get(request);
  } else if (method == "HEAD") {
    delete mHttpResponse;
    mHttpResponse = Head(request);
  } else if (method == "PUT") {
    size_t* offered = request->GetBodySize();
    const long long n = offered ? static_cast<long long>(*offered) : 0;
    delete mHttpResponse;
    mHttpResponse = nullptr;
    switch (PutCallFor(request->IsXrdHttp(), mRc == SFS_OK, mUploadLeftSize,
                       n, 1048576)) {
    case PutCall::kStore:
      mHttpResponse = Put(request);
      if (!mHttpResponse || n == 0) {
        DropFile();
      }
      break;
    case PutCall::kWait:
      kiv_static_debug("msg=\"wait for more bytes\" leftsize=%llu "
                       "uploadsize=%llu",
                       (unsigned long long)mUploadLeftSize,
                       (unsigned long long)n);
      mHttpResponse = new PlainHttpResponse();
      mHttpResponse->SetResponseCode(0);
      break;
    case PutCall::kNone:
      mHttpResponse = NothingStoredReply(201);
      break;
    }
  } else if (method == "CREATE") {
    // The file is created by the open; close it and say so.
    delete mHttpResponse;
    if (mRc != SFS_OK) {
      mHttpResponse = OpenFailureReply();
    } else if (mFile->close() != SFS_OK) {
      DropFile();
      mHttpResponse = CommonServer::HttpError("File close failed", 500);
    } else {
      DropFile();
      mHttpResponse = new PlainHttpResponse();
      mHttpResponse->SetResponseCode(201);
    }
  }
}

HttpHandler::PutCall HttpHandler::PutCallFor(bool bridge, bool opened,
                                             long long left, long long offered,
                                             long long piece)
{
  if (!opened) {
    return PutCall::kStore;
  }
  if (bridge) {
    return offered > 0 || left <= 0 ? PutCall::kStore : PutCall::kNone;
  }
  return left <= piece || offered >= piece ? PutCall::kStore : PutCall::kWait;
}

HttpResponse* HttpHandler::NothingStoredReply(int code)
{
  auto* reply = new PlainHttpResponse();
  reply->SetResponseCode(code);
  return reply;
}

bool HttpHandler::ParseSize(const std::string& text, long long& out)
{
  if (text.empty()) {
    return false;
  }
  long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || __builtin_mul_overflow(v, 10LL, &v) ||
        __builtin_add_overflow(v, static_cast<long long>(c - '0'), &v)) {
      return false;
    }
  }
  out = v;
  return true;
}

bool HttpHandler::ParseMtime(const std::string& text, long long& out)
{
  const size_t digits = text.find_first_not_of("0123456789");
  if (digits == 0 || text.empty()) {
    out = 0;
    return true;
  }
  return ParseSize(text.substr(0, digits), out);
}

bool HttpHandler::RefuseUpload(HttpRequest* request)
{
  if (mUploadChecked) {
    return false;
  }
  mUploadChecked = true;
  auto& headers = request->GetHeaders();
  // A partial write the handler does not carry out is refused: taken as a
  // whole upload it would replace the file with the piece.
  const std::string partial = PartialPutRefusal(headers);
  if (!partial.empty()) {
    mErrCode = 400;
    mErrText = partial;
  } else if (headers.count("x-upload-range")) {
    DecodeUploadRange(headers);
  }
  if (!mErrCode && !mRangeDecodingError) {
    // The body's framing first: an aws-chunked body's Content-Length counts
    // the bytes sent, not those stored, so a chunk's or a range's place
    // cannot be measured by it
    if (const UploadBody::Refusal r = mBody.Prepare(headers, false)) {
      mErrCode = r.status;
      mErrText = r.text;
    } else if (mBody.Decoding() && (headers.count("x-upload-range") ||
                                    headers.count("oc-chunked"))) {
      mErrCode = 501;
      mErrText = "an aws-chunked body in a ranged or chunked upload is not "
                 "implemented";
    }
  }
  if (!mErrCode && !mRangeDecodingError && headers.count("oc-chunked")) {
    const ChunkPlacement p = PlaceOcChunk(request);
    mErrCode = p.errCode;
    mErrText = p.errText;
    mIsChunk = !p.errCode;
    mChunk = p;
  }
  if (!mErrCode) {
    CheckUploadRanges(headers);
  }
  for (const char* name : {"x-oc-mtime", "x-upload-mtime"}) {
    long long seconds = 0;
    const auto it = headers.find(name);
    if (!mErrCode && it != headers.end() && !ParseMtime(it->second, seconds)) {
      mErrCode = 400;
      mErrText = std::string("Illegal ") + name + " in upload request";
    }
  }
  if (!mErrCode) {
    return false;
  }
  kiv_static_err("msg=\"upload refused before open\" errc=%d errmsg=\"%s\"",
                 mErrCode, mErrText.c_str());
  delete mHttpResponse;
  mHttpResponse = CommonServer::HttpError(mErrText.c_str(), mErrCode);
  return true;
}

void HttpHandler::DecodeUploadRange(const kiv::common::HeaderMap& headers)
{
  auto ts = headers.find("x-upload-totalsize");
  long long total = 0;
  if (ts == headers.end()) {
    mErrCode = 400;
    mErrText = "Missing x-upload-totalsize in ranged upload request";
  } else if (!ParseSize(ts->second, total)) {
    mErrCode = 400;
    mErrText = "Illegal x-upload-totalsize in ranged upload request";
  } else if (DecodeByteRange(headers.at("x-upload-range"), mOffsetMap,
                             mRangeRequestSize, total)) {
    mRangeRequest = true;
  } else {
    mRangeDecodingError = true;
  }
}

void HttpHandler::CheckUploadRanges(const kiv::common::HeaderMap& headers)
{
  if (mRangeDecodingError) {
    mErrCode = 416;
    mErrText = "Illegal Range request";
    return;
  }
  if (!mRangeRequest || mOffsetMap.empty()) {
    return;
  }
  long long cl = 0;
  auto it = headers.find("content-length");
  if (it != headers.end() && !ParseSize(it->second, cl)) {
    cl = -1;
  }
  if (mOffsetMap.begin()->second != cl) {
    mErrCode = 416;
    mErrText = "Illegal Range request - not matching content length";
    kiv_static_err("range: [%lu:%lu] content-length: %lu",
                   (unsigned long) mOffsetMap.begin()->first,
                   (unsigned long) mOffsetMap.begin()->second,
                   (unsigned long) cl);
  }
}

bool HttpHandler::DecodeByteRange(const std::string& value,
                                  std::map<long long, long long>& offsetMap,
                                  long long& total, long long filesize)
{
  if (value.rfind("bytes=", 0) != 0) {
    return false;
  }
  std::string rest = value.substr(6);
  size_t pos = 0;
  while (true) {
    size_t comma = rest.find(',', pos);
    std::string item = rest.substr(pos, comma == std::string::npos
                                            ? std::string::npos
                                            : comma - pos);
    kiv_static_debug("decoding %s",
                     kiv::common::http_redact::Query(item).c_str());
    size_t dash = item.find('-');
    if (dash == std::string::npos) {
      return false;
    }
    std::string st = item.substr(0, dash);
    std::string en = item.substr(dash + 1);
    if (st.empty() && en.empty()) {
      // "-" names neither a first byte nor a suffix length
      return false;
    }
    long long start = 0;
    long long end = filesize > 0 ? filesize - 1 : 0;
    if ((!st.empty() && !ParseSize(st, start)) ||
        (!en.empty() && !ParseSize(en, end))) {
      return false;
    }
    if (st.empty()) {
      start = filesize - end;
      if (start < 0) {
        start = 0;
      }
      end = filesize - 1;
    } else if (start > filesize || end >= filesize) {
      return false;
    }
    if (end >= start) {
      long long len = end - start + 1;
      auto it = offsetMap.find(start);
      if (it == offsetMap.end() || it->second < len) {
        offsetMap[start] = len;
      }
    }
    if (comma == std::string::npos) {
      break;
    }
    pos = comma + 1;
  }
  if (offsetMap.empty()) {
    kiv_static_err("msg=\"range map is empty\"");
    return false;
  }
  // One pass over the ranges in start order (the map keeps them sorted):
  // each range absorbs the following ones that overlap or touch it.
  total = 0;
  for (auto it = offsetMap.begin(); it != offsetMap.end();) {
    kiv_static_debug("offsetmap %llu:%llu", (unsigned long long) it->first,
                     (unsigned long long) it->second);
    long long itEnd = it->first + it->second - 1;
    auto next = std::next(it);
    while (next != offsetMap.end() && next->first <= itEnd + 1) {
      const long long nextEnd = next->first + next->second - 1;
      if (nextEnd > itEnd) {
        itEnd = nextEnd;
        it->second = itEnd - it->first + 1;
      }
      next = offsetMap.erase(next);
    }
    total += it->second;
    it = next;
  }
  return true;
}

std::string HttpHandler::HttpDate(time_t t)
{
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri",
                               "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm tmv {};
  if (!gmtime_r(&t, &tmv)) {
    time_t zero = 0;
    gmtime_r(&zero, &tmv);
  }
  char buf[64];
  snprintf(buf, sizeof(buf), "%.3s, %02d %.3s %d %.2d:%.2d:%.2d GMT",
           days[tmv.tm_wday % 7], tmv.tm_mday, months[tmv.tm_mon % 12],
           tmv.tm_year + 1900, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
  return buf;
}

std::string HttpHandler::ChecksumLabel(const std::string& name)
{
  if (name == "adler") return "Adler32";
  if (name == "md5") return "MD5";
  if (name == "sha1") return "SHA1";
  if (name == "crc32c") return "CRC32C";
  if (name == "crc32") return "CRC32";
  return "unknown";
}

HttpResponse* HttpHandler::Get(HttpRequest* request)
{
  HttpResponse* reply = nullptr;
  if (mRangeDecodingError) {
    mErrCode = 416;
    mErrText = "Illegal Range request";
    // An error reply is sent from its text, never streamed from the file;
    // it tells the size the ranges must lie in.
    reply = CommonServer::HttpError(mErrText.c_str(), mErrCode);
    reply->AddHeader("Content-Range", "bytes */" + std::to_string(mFileSize));
    return reply;
  }
  if (mErrCode) {
    kiv_static_err("msg=\"return stored error\" errc=%d errmsg=\"%s\"",
                   mErrCode, ErrText(mErrText).c_str());
    return CommonServer::HttpError(mErrText.c_str(), mErrCode);
  }
  if (!mFile) {
    return CommonServer::HttpError("no open file", 500);
  }
  if (mRc != SFS_OK) {
    return RefusedOpenReply();
  }
  if ((reply = PendingUploadReply())) {
    return reply;
  }

  reply = new PlainHttpResponse();
  reply->SetResponseCode(200);
  const std::string_view path = request->GetPath();
  if (mRangeRequest) {
    mMultipartHeaderMap.clear();
    if (!MultipartLayout("application/octet-stream")) {
      delete reply;
      return RangeTooLargeReply();
    }
    kiv_static_debug("%s", Print().c_str());
    if (mOffsetMap.size() == 1) {
      reply->AddHeader("Content-Type", gMime.Match(path));
      reply->AddHeader("Content-Range", mSinglepartHeader);
    } else {
      reply->AddHeader("Content-Type", mMultipartHeader);
    }
    reply->AddHeader("Content-Length", std::to_string(mRequestSize));
    reply->SetResponseCode(206);
    reply->SetResponseLength(mRequestSize);
  } else {
    mRequestSize = mFileSize;
    reply->SetResponseLength(mFileSize);
    reply->AddHeader("Content-Type", gMime.Match(path));
    reply->AddHeader("Content-Length", std::to_string(mFileSize));
    std::string name, hex;
    if (auto* d = Details(); d && d->HttpChecksum(name, hex)) {
      size_t nz = hex.find_first_not_of('0');
      hex = nz == std::string::npos ? std::string() : hex.substr(nz);
      std::string oc = ChecksumLabel(name) + ":" + hex;
      if (request->GetHeaders().count("want-digest")) {
        std::string dg = oc;
        for (auto& c : dg) {
          if (c == ':') c = '=';
        }
        reply->AddHeader("Digest", std::move(dg));
      }
      reply->AddHeader("OC-Checksum", std::move(oc));
    }
  }
  if (request->GetQuery().find("mgm.etag") != std::string::npos) {
    XrdOucEnv env(request->GetQuery().c_str());
    if (const char* etag = env.Get("mgm.etag")) {
      reply->AddHeader("ETag", etag);
    }
  }
  time_t mtime = 0;
  if (auto* d = Details()) {
    mtime = d->HttpMtime();
  } else {
    struct stat st {};
    if (mFile->stat(&st) == SFS_OK) {
      mtime = st.st_mtime;
    }
  }
  reply->AddHeader("Last-Modified", HttpDate(mtime));
  reply->mUseFileReaderCallback = true;
  return reply;
}

bool HttpHandler::MultipartLayout(const std::string& type)
{
  const bool multi = mOffsetMap.size() > 1;
  long long size = mRangeRequestSize;
  if (multi && __builtin_add_overflow(
                 size, static_cast<long long>(mBoundaryEnd.size()), &size)) {
    return false;
  }
  int i = 0;
  for (const auto& [start, len] : mOffsetMap) {
    char cr[255];
    snprintf(cr, sizeof(cr), "bytes %llu-%llu/%llu", (unsigned long long) start,
             (unsigned long long) (start + len - 1),
             (unsigned long long) mFileSize);
    if (!multi) {
      mSinglepartHeader = cr;
    }
    std::string ph = "\n" + mBoundary + "Content-Type: " + type +
                     "\nContent-Range: " + cr + "\n\n";
    // The reply's length must fit its signed 64-bit field: a file near
    // 2^63 bytes cannot carry the multipart framing on top.
    if (multi && __builtin_add_overflow(size, static_cast<long long>(ph.size()),
                                        &size)) {
      mMultipartHeaderMap.clear();
      return false;
    }
    mMultipartHeaderMap[i++] = std::move(ph);
  }
  mRequestSize = size;
  return true;
}

HttpResponse* HttpHandler::RangeTooLargeReply()
{
  mErrCode = 416;
  mErrText = "Illegal Range request - reply too large";
  kiv_static_err("msg=\"range reply too large\" ranges=%zu file-size=%lld",
                 mOffsetMap.size(), mFileSize);
  HttpResponse* reply = CommonServer::HttpError(mErrText.c_str(), mErrCode);
  reply->AddHeader("Content-Range", "bytes */" + std::to_string(mFileSize));
  return reply;
}

bool HttpHandler::ReadRefusedForUpload(bool opened, bool& known,
                                       std::string& what)
{
  auto* d = Details();
  bool pending = false;
  if (!d) {
    return false;
  }
  known = d->HttpChunkedUploadPending(pending, what);
  if ((known && !pending) || (!known && !opened)) {
    return false;
  }
  if (opened) {
    mFile->close();
  }
  DropFile();
  return true;
}

HttpResponse* HttpHandler::PendingUploadReply(bool opened)
{
  bool known = false;
  std::string what;
  if (!ReadRefusedForUpload(opened, known, what)) {
    return nullptr;
  }
  if (known) {
    mErrCode = 409;
    mErrText = "file is being uploaded in chunks and is not complete: " + what;
  } else {
    mErrCode = 500;
    mErrText = "cannot read the upload state of the file";
  }
  kiv_static_err("msg=\"read refused\" errc=%d errmsg=\"%s\"", mErrCode,
                 ErrText(mErrText).c_str());
  return CommonServer::HttpError(mErrText.c_str(), mErrCode);
}

HttpResponse* HttpHandler::RefusedOpenReply()
{
  // A file whose chunks are not all in is flagged to its upload: its open
  // is refused as not found (a record that reads refuse) or as damaged (a
  // record kept on the replica itself), the upload's state says why
  if (mFile && (mFile->error.getErrInfo() == ENOENT ||
                mFile->error.getErrInfo() == EIO)) {
    if (HttpResponse* refused = PendingUploadReply(false)) {
      return refused;
    }
  }
  return OpenFailureReply();
}

HttpResponse* HttpHandler::OpenFailureReply()
{
  // A chunk the open refused for not fitting its upload's shape
  std::string why;
  if (auto* d = Details(); d && mRc == SFS_ERROR && d->HttpChunkRefused(why)) {
    DropFile();
    mErrCode = 400;
    mErrText = "Illegal chunk size in OC request: " + why;
    kiv_static_err("msg=\"chunk refused by the open\" errc=%d errmsg=\"%s\"",
                   mErrCode, LogText(mErrText).c_str());
    return CommonServer::HttpError(mErrText.c_str(), mErrCode);
  }
  // Take the file's answer, then destroy the file object before the reply
  // is built.
  std::string text = mFile ? mFile->error.getErrText() : "";
  int code = mFile ? ClientOpenCode(mFile->error.getErrInfo()) : 0;
  int rc = mRc;
  DropFile();
  if (rc >= SFS_STALL) {
    // A stall: the open returns the seconds to wait (the node does so when
    // it does not hold the capability's key yet), or SFS_STALL with the
    // seconds in the error code.
    return CommonServer::HttpStall(text.c_str(), std::max(rc, code));
  }
  switch (rc) {
    case SFS_DATA:
      return CommonServer::HttpData(text.c_str(), code);
    case SFS_REDIRECT:
      mErrCode = 500;
      mErrText = text;
      return CommonServer::HttpError(mErrText.c_str(), 500);
    case SFS_ERROR:
      mErrCode = code;
      mErrText = text;
      return CommonServer::HttpError(mErrText.c_str(), mErrCode);
    default:
      return CommonServer::HttpError("unexpected result from file open", 95);
  }
}

HttpResponse* HttpHandler::Head(HttpRequest* request)
{
  HttpResponse* reply = Get(request);
  reply->mUseFileReaderCallback = false;
  if (mFile) {
    mFile->close();
    DropFile();
  }
  return reply;
}

std::map<long long, long long>::const_iterator HttpHandler::RangeAt(size_t i)
{
  if (mRangeCursorIndex != i) {
    if (mRangeCursorIndex != static_cast<size_t>(-1) &&
        mRangeCursorIndex + 1 == i) {
      ++mRangeCursor;
    } else {
      mRangeCursor = std::next(mOffsetMap.cbegin(), static_cast<long>(i));
    }
    mRangeCursorIndex = i;
  }
  return mRangeCursor;
}

std::string HttpHandler::Print()
{
  char buf[4096];
  snprintf(buf, sizeof(buf),
           "range-request=%llu range-request-size=%llu request-size=%llu "
           "file-size=%llu",
           (unsigned long long)mRangeRequest,
           (unsigned long long)mRangeRequestSize,
           (unsigned long long)mRequestSize, (unsigned long long)mFileSize);
  mPrint = buf;
  return mPrint;
}

} // namespace kiv::fst
