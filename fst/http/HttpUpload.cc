//------------------------------------------------------------------------------
// Upload step of the plain HTTP handler: whole uploads, one range of a
// ranged upload, one chunk of an ownCloud chunked upload.
//------------------------------------------------------------------------------
#include "fst/http/HttpHandler.hh"
#include "fst/http/OwnCloud.hh"

#include "common/Logging.hh"
#include "standin/libKivCommon/http/HttpServer.hh"

#include <XrdOuc/XrdOucEnv.hh>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace kiv::fst {

using kiv::common::HttpRequest;
using kiv::common::HttpResponse;
using kiv::common::OwnCloud;
using kiv::common::PlainHttpResponse;
using kiv::common::http_redact::Escape;
// a header value a line prints: its secrets masked as a query's are
using kiv::common::http_redact::Query;
using CommonServer = kiv::common::HttpServer;

namespace {
std::string Header(const kiv::common::HeaderMap& h, const std::string& k)
{
  auto it = h.find(k);
  return it == h.end() ? std::string() : it->second;
}
} // namespace

unsigned long long HttpHandler::InodeFromFid(unsigned long long fid)
{
  static const bool newInodes = [] {
    const char* v = getenv("KIV_USE_NEW_INODES");
    return v && v[0] == '1';
  }();
  return newInodes ? (fid | (1ULL << 63)) : (fid << 28);
}

HttpHandler::ChunkPlacement HttpHandler::PlaceOcChunk(HttpRequest* request)
{
  ChunkPlacement p;
  auto& headers = request->GetHeaders();
  const char* total = OwnCloud::getContentSize(request);
  if (!headers.count("dulp-chunked-android-issue-900") && !total) {
    p.errCode = 400;
    p.errText = "Missing total length in OC request";
    return p;
  }
  int n = 0, m = 0;
  std::string uuid;
  OwnCloud::GetChunkInfo(request->GetQuery().c_str(), n, m, uuid);
  if (n >= m) {
    p.errCode = 400;
    p.errText = "Illegal chunks specified in OC request";
    return p;
  }
  p.n = n;
  p.m = m;
  p.uuid = uuid;
  // Chunk size and total: absent counts as not announced, an empty or 0
  // total as none; anything else must be a plain number
  long long c = -1, t = -1;
  const std::string cl = Header(headers, "content-length");
  bool ok = (cl.empty() || ParseSize(cl, c)) &&
            (!total || !*total || ParseSize(total, t));
  if (t == 0) {
    t = -1;
  }
  const OwnCloud::ChunkShape shape =
    ok ? OwnCloud::ShapeChunk(n, m, c, t) : OwnCloud::ChunkShape();
  if (!ok || shape.offsetOverflow) {
    p.errCode = 400;
    p.errText = "Illegal chunk offset in OC request";
  } else if (!shape.misfit.empty()) {
    // A chunk that cannot take its place would overlap another chunk,
    // leave a hole of zeros or pass the total: refused before anything of
    // the file is opened
    p.errCode = 400;
    p.errText = "Illegal chunk size in OC request: " + shape.misfit;
  } else {
    p.offset = shape.offset;
    p.last = shape.last;
    p.length = c;
    p.size = shape.size;
    p.total = t;
  }
  return p;
}

HttpResponse* HttpHandler::Put(HttpRequest* request)
{
  auto& headers = request->GetHeaders();
  size_t* counter = request->GetBodySize();
  const long long offered = counter ? static_cast<long long>(*counter) : 0;
  kiv_static_info("method=PUT offset=%llu size=%llu size_ptr=%llu "
                  "range-map-size:%u",
                  (unsigned long long)mCurrentCallbackOffset,
                  (unsigned long long)offered,
                  (unsigned long long)(uintptr_t)counter,
                  (unsigned)mOffsetMap.size());
  CheckUploadRanges(headers);
  if (mErrCode) {
    kiv_static_err("msg=\"return stored error\" errc=%d errmsg=\"%s\"",
                   mErrCode, ErrText(mErrText).c_str());
    DropFile();
    return CommonServer::HttpError(mErrText.c_str(), mErrCode);
  }
  if (mBodyRefusal) {
    // refused while its bytes came: the rest is read, not stored
    return RefusedBodyStep(counter ? offered : 0, 201);
  }
  if (!mFile) {
    return CommonServer::HttpError("no open file", 500);
  }
  if (mRc != SFS_OK) {
    return OpenFailureReply();
  }

  // ownCloud chunk placement
  if (mCurrentCallbackOffset == 0 && headers.count("oc-chunked")) {
    const ChunkPlacement p = PlaceOcChunk(request);
    if (p.errCode) {
      mErrCode = p.errCode;
      mErrText = p.errText;
      DropFile();
      return CommonServer::HttpError(mErrText.c_str(), mErrCode);
    }
    // The replica is marked as being uploaded in chunks before this
    // chunk's bytes change it: no read serves it until every chunk is in.
    // A chunk that cannot take its place is refused before that, and so is
    // one whose bytes end beyond the largest file the file system holds
    // (a committed replica stays served as it was). Nothing of a refused
    // chunk is stored and the upload's record of its chunks stays as it
    // was.
    auto* d = Details();
    long long end = 0;
    if (d && p.length > 0 &&
        !__builtin_add_overflow(p.offset, p.length, &end) &&
        d->HttpEndsBeyondLargestFile(end)) {
      return RefuseBeforeBytes(request, offered, WriteRefusal(EFBIG),
                               "chunk");
    }
    std::string why;
    using Begun = HttpFileDetails::ChunkBegin;
    const Begun begun = d ? d->HttpChunkBegin(p, why) : Begun::kBegun;
    if (begun == Begun::kFailed) {
      mErrCode = 500;
      mErrText = "cannot mark the file as being uploaded in chunks";
      DropFile();
      return CommonServer::HttpError(mErrText.c_str(), mErrCode);
    }
    if (begun == Begun::kMisfit) {
      return RefuseBeforeBytes(
        request, offered,
        {400, "InvalidRequest", "Illegal chunk size in OC request: " + why},
        "chunk");
    }
    mIsChunk = true;
    mChunk = p;
    mCurrentCallbackOffset = p.offset;
    mLastChunk = p.last;
    if (p.last) {
      kiv_static_debug("setting to true %lld", mCurrentCallbackOffset);
    } else {
      kiv_static_debug("setting to false %lld", mCurrentCallbackOffset);
    }
  }

  // single-range placement
  if (mOffsetMap.size() == 1) {
    if (mUploadLeftSize == mContentLength) {
      mCurrentCallbackOffset = mOffsetMap.begin()->first;
      // A piece whose bytes end beyond the largest file the file system
      // holds is refused before the replica is marked: it stays served as
      // it was (its first bytes alone could be stored, and mark it)
      long long end = 0;
      auto* d = Details();
      if (counter && offered > 0 && d &&
          !__builtin_add_overflow(mCurrentCallbackOffset,
                                  mOffsetMap.begin()->second, &end) &&
          d->HttpEndsBeyondLargestFile(end)) {
        return RefuseBeforeBytes(request, offered, WriteRefusal(EFBIG),
                                 "ranged piece");
      }
    }
    if (mUploadLeftSize == 0) {
      long long total = 0;
      if (headers.count("x-upload-totalsize") &&
          ParseSize(headers["x-upload-totalsize"], total) &&
          total == mCurrentCallbackOffset) {
        mLastChunk = true;
      }
      const std::string done = Header(headers, "x-upload-done");
      if (done == "true") mLastChunk = true;
      if (done == "false") mLastChunk = false;
    }
    kiv_static_debug("c-offset=%lu body-size=%lu ranget-offset=%lu "
                     "range-size=%lu last-chunk=%d",
                     (unsigned long)mCurrentCallbackOffset,
                     (unsigned long)offered,
                     (unsigned long)mOffsetMap.begin()->first,
                     (unsigned long)mOffsetMap.begin()->second, (int)mLastChunk);
  }

  if (counter && offered > 0) {
    // Written straight from the request body of this call (its data when
    // the body is aws-chunked). A failed write refuses the body: the rest
    // is read, and the final call answers.
    const long long off = mCurrentCallbackOffset;
    StorePiece(request, offered);
    if (mBodyRefusal && request->IsXrdHttp()) {
      // the bridge hands each piece over once: it is answered at once
      return BodyRefusalReply();
    }
    if (!mBodyRefusal) {
      kiv_static_info("msg=\"stored requested bytes\" offset=%lld", off);
    }
    auto* reply = new PlainHttpResponse();
    reply->SetResponseCode(201);
    if (request->GetQuery().find("mgm.etag") != std::string::npos) {
      XrdOucEnv env(request->GetQuery().c_str());
      if (const char* etag = env.Get("mgm.etag")) {
        reply->AddHeader("ETag", etag);
      }
    }
    return reply;
  }

  // final call: checksum, close, reply
  mFinalStepRun = true;
  if (BodyRefusedAtEnd()) {
    return BodyRefusalReply();
  }
  kiv_static_info("entering close handler");
  kiv::common::HeaderMap copy = headers;
  if (copy.count("x-upload-mtime")) copy["x-oc-mtime"] = copy["x-upload-mtime"];
  if (!mOffsetMap.empty()) copy["oc-chunked"] = "true";
  HttpFileDetails* d = Details();
  long long mtime = 0;
  // (a value that does not fit was refused before the open)
  if (copy.count("x-oc-mtime") && d && ParseMtime(copy["x-oc-mtime"], mtime)) {
    d->HttpForceMtime(static_cast<unsigned long long>(mtime));
  }
  bool complete = mLastChunk;
  // where the last-numbered chunk ends, once it is stored
  long long chunksEnd = -1;

  if (mIsChunk) {
    // The chunk whose close completes the set commits the file with the
    // checksum of all its bytes, whatever its number
    if (!d || !d->HttpChunkClosing(mChunk.n, mChunk.m, mChunk.uuid,
                                   mCurrentCallbackOffset, complete,
                                   chunksEnd)) {
      mErrCode = 500;
      mErrText = "cannot record the chunk in the upload mark";
      DropFile();
      return CommonServer::HttpError(mErrText.c_str(), 500);
    }
  }

  const bool partial = !complete && copy.count("oc-chunked");
  bool checksumMatched = false;
  if (!partial && !CutToUploadLength(request, chunksEnd)) {
    mErrCode = 500;
    mErrText = "cannot cut the file to the upload's total length";
    ChunkFailed();
    DropFile();
    return CommonServer::HttpError(mErrText.c_str(), 500);
  }
  if (partial) {
    if (mFile->fctl(3, 10, "nochecksum", nullptr) != SFS_OK) {
      mErrCode = 500;
      mErrText = "Failed to disable checksum";
      ChunkFailed();
      DropFile();
      return CommonServer::HttpError(mErrText.c_str(), 500);
    }
  } else {
    std::string stype, svalue;
    if (d && d->HttpVerifyChecksum(stype, svalue)) {
      size_t nz = svalue.find_first_not_of('0');
      svalue = nz == std::string::npos ? std::string() : svalue.substr(nz);
      const std::string tag =
          copy.count("x-upload-checksum") ? "x-upload-checksum" : "oc-checksum";
      auto client = OwnCloud::GetChecksum(request, tag);
      kiv_static_debug("client-checksum-type=%s client-checksum-value=%s "
                       "server-checksum-type=%s server-checksum-value=%s",
                       Query(client.first).c_str(),
                       Query(client.second).c_str(), stype.c_str(),
                       svalue.c_str());
      if (!client.first.empty()) {
        if (client.first != stype) {
          kiv_static_warning("msg=\"client required different checksum\" "
                             "client-checksum-type=%s client-checksum-value=%s "
                             "server-checksum-type=%s server-checksum-value=%s",
                             Query(client.first).c_str(),
                             Query(client.second).c_str(), stype.c_str(),
                             svalue.c_str());
        } else if (!OwnCloud::SameChecksumValue(client.second, svalue)) {
          kiv_static_err("msg=\"invalid checksum\" client-checksum-type=%s "
                         "client-checksum-value=%s server-checksum-type=%s "
                         "server-checksum-value=%s",
                         Query(client.first).c_str(),
                         Query(client.second).c_str(), stype.c_str(),
                         svalue.c_str());
          // Destroyed without close: the transfer is aborted.
          ChunkFailed();
          DropFile();
          auto* reply = new PlainHttpResponse();
          reply->SetResponseCode(412);
          return reply;
        } else {
          checksumMatched = true;
        }
      }
    }
  }
  mCloseCode = mFile->close();
  if (mCloseCode != SFS_OK) {
    mErrCode = 500;
    mErrText = "File close failed";
    ChunkFailed();
    DropFile();
    return CommonServer::HttpError(mErrText.c_str(), 500);
  }
  if (mIsChunk && !partial && d &&
      !d->HttpChunkDone(mChunk.n, mChunk.m, mChunk.uuid)) {
    // The upload is committed; the file stays marked as incomplete, so it
    // is refused to readers rather than served wrong.
    kiv_static_err("msg=\"upload committed but its mark was not removed\" "
                   "chunk=%d chunks=%d", mChunk.n, mChunk.m);
  }
  auto* reply = new PlainHttpResponse();
  reply->SetResponseCode(201);
  if (!copy.count("x-oc-mtime") || partial) {
    return reply;
  }
  reply->AddHeader("ETag", d ? d->HttpEtag() : std::string());
  const unsigned long long fid = d ? d->HttpFileId() : mFileId;
  if (!mOffsetMap.empty()) {
    reply->AddHeader("Last-Modified", HttpDate(d ? d->HttpMtime() : 0));
    reply->AddHeader("x-kiv-inode", std::to_string(InodeFromFid(fid)));
    if (checksumMatched && headers.count("x-upload-checksum")) {
      reply->AddHeader("x-kiv-checksum", headers["x-upload-checksum"]);
    }
  } else {
    reply->AddHeader("X-OC-Mtime", "accepted");
    reply->AddHeader("OC-FileId", std::to_string(InodeFromFid(fid)));
    if (checksumMatched && headers.count("oc-checksum")) {
      reply->AddHeader("OC-Checksum", headers["oc-checksum"]);
    }
  }
  return reply;
}

bool HttpHandler::CutToUploadLength(HttpRequest* request, long long chunksEnd)
{
  // Only an upload in pieces knows the file's whole length: an ownCloud
  // upload its "OC-Total-Length", or without one (0 counts as none, as
  // where its last chunk goes) the end of its last-numbered chunk; a ranged
  // piece its "x-upload-totalsize"
  long long total = -1;
  if (mIsChunk) {
    const char* declared = OwnCloud::getContentSize(request);
    if (!declared || !*declared || !ParseSize(declared, total) || total == 0) {
      total = chunksEnd;
    }
    if (total < 0) {
      kiv_static_err("msg=\"the length of the upload in chunks is not known: "
                     "its last chunk's end is not recorded\" chunk=%d "
                     "chunks=%d", mChunk.n, mChunk.m);
      return false;
    }
  } else if (mRangeRequest && !mOffsetMap.empty()) {
    const std::string declared =
      Header(request->GetHeaders(), "x-upload-totalsize");
    if (declared.empty() || !ParseSize(declared, total)) {
      return true;
    }
  } else {
    return true;
  }
  // The pieces write into the file as it was: over a longer one its old
  // bytes beyond the upload's length would stay behind the new ones. The
  // upload is exactly that length, cut before its checksum and commit. A
  // shorter file is no complete upload and is not grown.
  struct stat st {};
  if (mFile->stat(&st) != SFS_OK) {
    kiv_static_err("msg=\"unable to stat the file before its commit\" "
                   "total=%lld", total);
    return false;
  }
  if (st.st_size <= total) {
    return true;
  }
  kiv_static_info("msg=\"upload in pieces cut to its length\" "
                  "size=%lld total=%lld", (long long) st.st_size, total);
  return mFile->truncate(total) == SFS_OK;
}

UploadBody::Refusal HttpHandler::WriteRefusal(int code)
{
  // The file system holds no file that reaches the piece's end: the body is
  // too large for it. Any other failure is the node's.
  if (code == EFBIG) {
    return {413, "EntityTooLarge",
            "the file system cannot hold a file that reaches the upload's "
            "bytes"};
  }
  // (the message of the code is made without strerror's shared buffer)
  return {500, "InternalError",
          "Write error occured: " +
            (code > 0 ? std::generic_category().message(code)
                      : std::string("unknown error"))};
}

void HttpHandler::StorePiece(HttpRequest* request, long long offered)
{
  mUploadLeftSize -= offered;
  const char* data = nullptr;
  size_t length = 0;
  const size_t n =
    std::min(static_cast<size_t>(offered), request->GetBody().size());
  long long end = 0;
  if (mBody.Take(request->GetBody().data(), n, data, length, mBodyRefusal) &&
      __builtin_add_overflow(mCurrentCallbackOffset,
                             static_cast<long long>(length), &end)) {
    // bytes beyond what a file offset holds: the upload is refused whole
    mBodyRefusal = {400, "InvalidRequest",
                    "the upload's bytes end beyond 2^63 - 1"};
  }
  if (!mBodyRefusal && length) {
    const XrdSfsXferSize written = mFile->write(
      mCurrentCallbackOffset, data, static_cast<XrdSfsXferSize>(length));
    if (written != static_cast<XrdSfsXferSize>(length)) {
      const int code = written < 0 ? mFile->error.getErrInfo() : 0;
      kiv_static_err("stored %lld of %zu bytes at offset %lld errno=%d",
                     (long long) written, length, mCurrentCallbackOffset, code);
      mBodyRefusal = WriteRefusal(code);
    }
  }
  if (mBodyRefusal) {
    kiv_static_err("msg=\"upload body refused\" errc=%d errmsg=\"%s\"",
                   mBodyRefusal.status, Escape(mBodyRefusal.text).c_str());
    // nothing of it is committed; the rest of the body is read, not stored,
    // and its end answered with the refusal (libmicrohttpd sends no reply
    // while a body still comes)
    ChunkFailed();
    DropFile();
    return;
  }
  mCurrentCallbackOffset += static_cast<long long>(length);
}

bool HttpHandler::BodyRefusedAtEnd()
{
  if (mBodyRefusal) {
    return true;
  }
  if (mBodyEndChecked) {
    return false;
  }
  if (mIsUpload && mLengthAnnounced && mUploadLeftSize != 0) {
    // The bridge hands the pieces over and closes: bytes that are not the
    // announced length are no complete body (the libmicrohttpd road never
    // ends a body early)
    mBodyRefusal.status = 400;
    mBodyRefusal.code = "IncompleteBody";
    mBodyRefusal.text =
      "the body holds " + std::to_string(mContentLength - mUploadLeftSize) +
      " bytes, Content-Length announces " + std::to_string(mContentLength);
  } else {
    mBodyRefusal = mBody.Finish();
  }
  if (!mBodyRefusal) {
    mBodyEndChecked = true;
    return false;
  }
  kiv_static_err("msg=\"upload body refused\" errc=%d errmsg=\"%s\"",
                 mBodyRefusal.status, Escape(mBodyRefusal.text).c_str());
  // Destroyed without close: the transfer is aborted, nothing committed
  ChunkFailed();
  DropFile();
  return true;
}

bool HttpHandler::EndBridgeUpload()
{
  if (!EndsOnBridgeClose()) {
    return false;
  }
  const BridgeHead& head = *mBridgeHead;
  size_t none = 0;
  HttpRequest request(head.headers, head.method, head.uri, head.query,
                      std::string(), &none, head.cookies, true);
  HandleRequest(&request);
  // the bridge is done with the file (closed by the step, or dropped)
  if (mFile) {
    DropFile();
  }
  const int code = mHttpResponse ? mHttpResponse->GetResponseCode() : 0;
  return mFinalStepRun && code >= 200 && code <= 299;
}

void HttpHandler::ChunkFailed()
{
  auto* d = Details();

  if (mIsChunk && d) {
    d->HttpChunkFailed(mChunk.n, mChunk.m, mChunk.uuid);
  }
}

} // namespace kiv::fst
