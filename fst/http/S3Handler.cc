/*
 * Answers S3-style GET and PUT requests for single objects on a node and reports most failures as
 * REST error replies. Begin turns away what is not carried out before anything is opened;
 * HandleRequest repeats that check for requests that did not pass Begin, opens the replica once
 * through OpenReplica and then runs Get or a step of Put. A PUT takes several calls: those with
 * bytes store a piece, and one without bytes closes the file and gives the final reply. The calls
 * share the open file, its open result in mRc, and the refusals kept in mErrCode and mBodyRefusal.
 */
#include "fst/http/S3Handler.hh"

#include "common/Logging.hh"
#include "standin/libKivCommon/http/HttpServer.hh"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace kiv::fst {

using kiv::common::HttpRequest;
using kiv::common::HttpResponse;
using kiv::common::PlainHttpResponse;
using kiv::common::S3Response;

S3Handler::S3Handler(FileFactory factory)
    : kiv::common::ProtocolHandler(nullptr),
      kiv::common::HttpHandler(nullptr), kiv::common::S3Handler(nullptr),
      kiv::fst::HttpHandler(std::move(factory))
{
}

bool S3Handler::Matches(const std::string& method,
                        const kiv::common::HeaderMap& headers)
{
  (void)method;
  // Only the case-sensitive prefix counts, so both "AWS id:signature" and "AWS4-HMAC-SHA256 ..."
  // match. A value shorter than three characters compares unequal.
  auto it = headers.find("authorization");
  if (it != headers.end() && it->second.compare(0, 3, "AWS") == 0 &&
      it->second.size() >= 3) {
    kiv_static_info("info=Matched S3 protocol for request");
    return true;
  }
  return false;
}

void S3Handler::HandleRequest(HttpRequest* request)
{
  kiv_static_info("msg=\"handling s3 request\"");
  const std::string& method = request->GetMethod();
  if (!Serves(method)) {
    // The handler owns its reply, so the one left by an earlier call is freed before the pointer
    // is replaced. The same holds wherever mHttpResponse is set here.
    delete mHttpResponse;
    mHttpResponse = NotImplementedReply();
    return;
  }
  if (!mFile && !mErrCode) {
    // first call of a request that did not pass Begin (bridge side)
    const std::string why = Unsupported(method, request->GetUrl(false),
                                        request->GetQuery(),
                                        request->GetHeaders());
    if (!why.empty()) {
      delete mHttpResponse;
      mHttpResponse = NotImplementedReply(why.c_str());
      return;
    }
  }
  // On false the call ends with whatever reply mHttpResponse already holds. On true the open may
  // still have failed: Get and Put look at mRc themselves.
  if (!OpenReplica(request)) {
    return;
  }
  if (method == "GET") {
    delete mHttpResponse;
    mHttpResponse = Get(request);
  } else if (method == "PUT") {
    // A missing body size counts as 0 bytes.
    size_t* c = request->GetBodySize();
    const long long n = c ? static_cast<long long>(*c) : 0;
    delete mHttpResponse;
    // Cleared so that the member does not point at the freed reply while Put runs.
    mHttpResponse = nullptr;
    // The choice depends on the transport, on whether the open worked, and on the bytes still due
    // compared with the bytes at hand.
    switch (PutCallFor(request->IsXrdHttp(), mRc == SFS_OK, mUploadLeftSize,
                       n, kPiece)) {
    case PutCall::kStore:
      mHttpResponse = Put(request);
      // A null from Put drops the file at once instead of leaving it open for later steps.
      if (!mHttpResponse) {
        DropFile();
      }
      break;
    case PutCall::kWait:
      kiv_static_info("msg=\"wait for more bytes\" leftsize=%llu "
                      "uploadsize=%llu",
                      (unsigned long long)mUploadLeftSize,
                      (unsigned long long)n);
      // Nothing is stored in this case. Code 0 is no HTTP status; it marks a reply that is waiting
      // for more bytes.
      mHttpResponse = new PlainHttpResponse();
      mHttpResponse->SetResponseCode(0);
      break;
    case PutCall::kNone:
      mHttpResponse = NothingStoredReply(200);
      break;
    }
  }
}

bool S3Handler::Serves(const std::string& method)
{
  // Other methods, HEAD and DELETE among them, get the 501 reply.
  return method == "GET" || method == "PUT";
}

HttpResponse* S3Handler::NotImplementedReply(const char* message)
{
  return RestErrorResponse(501, "NotImplemented", message, mPath, "");
}

// Returns the text for the 501 reply, or "" when the request can be carried out. It needs the
// client's own query and headers, and it touches neither the file nor the handler's state.
std::string S3Handler::Unsupported(const std::string& method,
                                   const std::string& path,
                                   const std::string& query,
                                   const kiv::common::HeaderMap& headers)
{
  const std::string refusal = NotCarriedOut(method, query, headers);
  if (!refusal.empty()) {
    return refusal;
  }
  // a partial write, and the plain road's uploads in pieces and times of
  // modification, which this road does not carry out: taken as a plain
  // upload, a piece would replace the object
  if (method == "PUT" &&
      (headers.count("content-range") || headers.count("range") ||
       headers.count("x-upload-range") || headers.count("oc-chunked") ||
       headers.count("x-oc-mtime") || headers.count("x-upload-mtime"))) {
    return "A header you provided implies functionality that is not "
           "implemented";
  }
  // "/bucket/key...": an object path has at least two components
  size_t parts = 0;
  // Counts the non-empty components, so repeated slashes add nothing: "/bucket//key" has two parts
  // and "/bucket/" has one, which is refused below.
  for (size_t i = 0; i < path.size();) {
    const size_t slash = path.find('/', i);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    parts += end > i ? 1 : 0;
    i = end + 1;
  }
  if (parts < 2) {
    return "Bucket and service requests are not implemented";
  }
  return "";
}

bool S3Handler::Begin(HttpRequest* request)
{
  if (!Serves(request->GetMethod())) {
    // Refused before anything is opened.
    delete mHttpResponse;
    mHttpResponse = NotImplementedReply();
    return false;
  }
  // Looked at before the capability cookie replaces the query: a request
  // the handler does not carry out never opens, let alone replaces, the
  // object.
  const std::string why =
    Unsupported(request->GetMethod(), request->GetUrl(false),
                request->GetQuery(), request->GetHeaders());
  if (!why.empty()) {
    kiv_static_err("msg=\"s3 request not implemented\" reason=\"%s\"",
                   why.c_str());
    delete mHttpResponse;
    mHttpResponse = NotImplementedReply(why.c_str());
    return false;
  }
  // The shared start of a request runs only after both refusals above have been ruled out.
  return kiv::fst::HttpHandler::Begin(request);
}

// Called on each step but opens the file once; later calls return at the first tests. The order
// inside matters: the body's headers are checked before a file object is made, and the size is
// read after the open because the byte ranges are decoded against it.
bool S3Handler::OpenReplica(HttpRequest* request)
{
  // a body refused while it came dropped its file: never opened again, the
  // PUT step answers
  if (mFile || mBodyRefusal) {
    return true;
  }
  if (mErrCode) {
    // refused before: never opened
    return false;
  }
  // Kept beyond this call: OpenFailureReply uses it to choose between the unwritable and the
  // unavailable message.
  mPutRequest = request->GetMethod() == "PUT";
  if (mPutRequest) {
    if (const UploadBody::Refusal r =
          mBody.Prepare(request->GetHeaders(), true)) {
      kiv_static_err("msg=\"s3 upload refused before open\" errc=%d "
                     "errmsg=\"%s\"",
                     r.status,
                     kiv::common::http_redact::Escape(r.text).c_str());
      // Remembering the status makes later calls stop at the mErrCode test above, so the upload is
      // not opened after all and the reply set here stays.
      mErrCode = r.status;
      mErrText = r.text;
      delete mHttpResponse;
      mHttpResponse = RestErrorResponse(r.status, r.code, r.text, mPath, "");
      return false;
    }
  }
  Initialize(request);
  // An unset factory is not called, and a factory that yields no file ends in the same 500 reply.
  if (!mFactory || !(mFile = mFactory(mClient.name, 0))) {
    delete mHttpResponse;
    mHttpResponse = RestErrorResponse(500, "InternalError",
                                      "File currently unavailable", mPath, "");
    return false;
  }
  const std::string path = request->GetUrl(false);
  if (mPutRequest) {
    // False ends the call here. After true, mRc still has to be looked at before bytes are stored,
    // which HandleRequest and Put both do.
    if (!OpenForWrite(path, 0x4302, 0x41A4, request->GetQuery(),
                      request->GetHeaders(), "", true)) {
      return false;
    }
    mIsUpload = true;
  } else {
    // A failed open is not answered here: its result stays in mRc, and Get turns it into the
    // reply.
    mRc = LockedOpen(mFile, path, 0, 0, &mClient, request->GetQuery().c_str());
  }
  if (auto* d = Details()) {
    mFileSize = d->HttpOpenSize();
    mFileId = d->HttpFileId();
  }
  auto rg = request->GetHeaders().find("range");
  if (rg != request->GetHeaders().end()) {
    // Ranges that cannot be decoded are just noted at this point; Get answers them with 416.
    if (DecodeByteRange(rg->second, mOffsetMap, mRangeRequestSize, mFileSize)) {
      mRangeRequest = true;
    } else {
      mRangeDecodingError = true;
    }
  }
  // Without usable ranges the request covers the whole file.
  if (!mRangeRequest) {
    mRangeRequestSize = mFileSize;
  }
  return true;
}

HttpResponse* S3Handler::BodyRefusalReply()
{
  return RestErrorResponse(mBodyRefusal.status, mBodyRefusal.code,
                           mBodyRefusal.text, mPath, "");
}

HttpResponse* S3Handler::PreconditionFailedReply()
{
  return RestErrorResponse(412, "PreconditionFailed",
                           "At least one of the pre-conditions you specified "
                           "did not hold",
                           mPath, "");
}

// Returns null when the read may go on. Otherwise known tells an upload that is still incomplete
// (409) from a state that could not be read (500); the second is refused as well, since the object
// might be incomplete.
HttpResponse* S3Handler::PendingUploadReply(bool opened)
{
  bool known = false;
  std::string what;
  if (!ReadRefusedForUpload(opened, known, what)) {
    return nullptr;
  }
  kiv_static_err("msg=\"read refused\" reason=\"%s\"",
                 known ? "chunked upload not complete"
                       : "upload state unreadable");
  if (!known) {
    return RestErrorResponse(500, "InternalError",
                             "Cannot read the upload state of the object",
                             mPath, "");
  }
  return RestErrorResponse(409, "OperationAborted",
                           ("The object is being uploaded in chunks and is "
                            "not complete: " + what).c_str(),
                           mPath, "");
}

HttpResponse* S3Handler::OpenFailureReply()
{
  // The error code must be read before DropFile, because it lives in the file object that is given
  // up there. Without a file the code is 0.
  const int code = mFile ? ClientOpenCode(mFile->error.getErrInfo()) : 0;
  const int rc = mRc;
  DropFile();
  // A stall result asks the client to come back later. The longer of the two waits is sent: rc 5
  // with code 30 gives "Retry-After: 30", rc 60 with code 0 gives 60.
  if (rc >= SFS_STALL) {
    HttpResponse* reply = RestErrorResponse(
      503, "ServiceUnavailable", "Please retry the request later", mPath, "");
    reply->AddHeader("Retry-After", std::to_string(std::max(rc, code)));
    return reply;
  }
  // Only SFS_ERROR comes with an error number worth mapping. Other results count as 500, and so
  // does a mapped status that has no branch below.
  const int status =
    rc == SFS_ERROR ? kiv::common::HttpServer::MapErrorCode(code) : 500;
  if (status == 404) {
    return RestErrorResponse(404, "NoSuchKey",
                             "The specified key does not exist", mPath, "");
  }
  if (status == 403) {
    return RestErrorResponse(403, "AccessDenied", "Access Denied", mPath, "");
  }
  if (status == 400) {
    return RestErrorResponse(400, "InvalidArgument", "Invalid Argument", mPath,
                             "");
  }
  if (status == 501) {
    return NotImplementedReply();
  }
  if (status == 409) {
    return RestErrorResponse(409, "OperationAborted",
                             "A conflicting operation is currently in "
                             "progress against this resource",
                             mPath, "");
  }
  return RestErrorResponse(500, "InternalError",
                           mPutRequest ? "File currently unwritable"
                                       : "File currently unavailable",
                           mPath, "");
}

// Prepares the headers and the length of the reply; the object's bytes are not read here. Failures
// return their own reply before the S3Response is made, except for a range layout that fails
// later.
HttpResponse* S3Handler::Get(HttpRequest* request)
{
  if (mRangeDecodingError) {
    // Sent from its text, never through the file reader; it tells the size
    // the ranges must lie in.
    HttpResponse* reply =
      RestErrorResponse(416, "InvalidRange", "Illegal Range request",
                        request->GetHeaders()["range"], "");
    reply->AddHeader("Content-Range", "bytes */" + std::to_string(mFileSize));
    return reply;
  }
  if (mRc != SFS_OK) {
    return RefusedOpenReply();
  }
  // Comes after the open result is known to be good, and before a success reply is started.
  if (HttpResponse* refused = PendingUploadReply()) {
    return refused;
  }
  auto* reply = new S3Response();
  reply->SetResponseCode(200);
  const std::string t = HttpResponse::ContentType(mPath);
  if (mRangeRequest) {
    mMultipartHeaderMap.clear();
    if (!MultipartLayout(t)) {
      // Nothing else holds the half-built reply yet, so it must be freed here before the 416 is
      // returned in its place.
      delete reply;
      kiv_static_err("msg=\"range reply too large\" ranges=%zu "
                     "file-size=%lld",
                     mOffsetMap.size(), mFileSize);
      HttpResponse* tooLarge =
        RestErrorResponse(416, "InvalidRange", "Illegal Range request",
                          request->GetHeaders()["range"], "");
      tooLarge->AddHeader("Content-Range",
                          "bytes */" + std::to_string(mFileSize));
      return tooLarge;
    }
    kiv_static_info("%s", Print().c_str());
    // One range is sent as plain content of the object's own type, with Content-Range telling its
    // place. With several ranges the content type is the multipart one, and no single
    // Content-Range is set.
    if (mOffsetMap.size() == 1) {
      reply->AddHeader("Content-Type", t);
      reply->AddHeader("Content-Range", mSinglepartHeader);
    } else {
      reply->AddHeader("Content-Type", mMultipartHeader);
    }
    reply->AddHeader("Content-Length", std::to_string(mRequestSize));
    reply->SetResponseCode(206);
    reply->SetResponseLength(mRequestSize);
  } else {
    // The whole file is announced, so the length in the reply, the header and mRequestSize agree.
    mRequestSize = mFileSize;
    reply->SetResponseLength(mFileSize);
    reply->AddHeader("Content-Type", t);
    reply->AddHeader("Content-Length", std::to_string(mFileSize));
  }
  // Tells the sender to fetch the body through the file reader. The error replies above do not set
  // it, as they carry their own text.
  reply->mUseFileReaderCallback = true;
  return reply;
}

// One step of an upload. The order of the tests matters: a refused body may have lost its file
// already, so the refusal is looked at before the missing file, which would otherwise be answered
// with a 500.
HttpResponse* S3Handler::Put(HttpRequest* request)
{
  size_t* c = request->GetBodySize();
  const long long n = c ? static_cast<long long>(*c) : 0;
  kiv_static_info("method=PUT offset=%llu size=%llu size_ptr=%llu",
                  (unsigned long long)mCurrentCallbackOffset,
                  (unsigned long long)n, (unsigned long long)(uintptr_t)c);
  if (mBodyRefusal) {
    // refused while its bytes came: the rest is read, not stored
    return RefusedBodyStep(c ? n : 0, 200);
  }
  if (!mFile) {
    return RestErrorResponse(500, "InternalError", "File currently unwritable",
                             mPath, "");
  }
  if (mRc != SFS_OK) {
    return OpenFailureReply();
  }
  if (c && n > 0) {
    // a failed write refuses the body: its end is answered
    StorePiece(request, n);
    if (mBodyRefusal && request->IsXrdHttp()) {
      // the bridge hands each piece over once: it is answered at once
      return BodyRefusalReply();
    }
    if (!mBodyRefusal) {
      kiv_static_info("msg=\"stored requested bytes\"");
    }
    // Without the bridge this step reply is given even when the piece was refused; the client gets
    // the refusal at the end of the body.
    auto* reply = new PlainHttpResponse();
    reply->SetResponseCode(200);
    return reply;
  }
  // Set before the checks and the close below, so it holds whatever the outcome of this step is.
  mFinalStepRun = true;
  // Must come before close(): a refused body returns here, and the success reply below is not
  // reached.
  if (BodyRefusedAtEnd()) {
    return BodyRefusalReply();
  }
  kiv_static_info("entering close handler");
  mCloseCode = mFile->close();
  if (mCloseCode != SFS_OK) {
    // The failure is answered by the 503 below, so the code is not kept for later.
    mCloseCode = 0;
    return kiv::common::HttpServer::HttpError("File close failed", 503);
  }
  auto* reply = new S3Response();
  reply->SetResponseCode(200);
  char host[256] = {0};
  // The buffer starts zeroed and its last byte is held back, so a name cut to fit is still
  // terminated. On failure the Server header is empty.
  if (gethostname(host, sizeof(host) - 1) != 0) {
    host[0] = 0;
  }
  // The file id in decimal serves as both version id and ETag, so the ETag sent here is not a
  // checksum of the content.
  const std::string id = std::to_string(mFileId);
  reply->AddHeader("x-amz-version-id", id);
  reply->AddHeader("x-amz-request-id", mLogId);
  reply->AddHeader("Server", host);
  reply->AddHeader("Connection", "close");
  reply->AddHeader("ETag", id);
  return reply;
}

} // namespace kiv::fst
