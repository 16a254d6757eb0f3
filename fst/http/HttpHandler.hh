#pragma once
//------------------------------------------------------------------------------
// Plain HTTP handler of the storage node: serves one GET/HEAD/PUT/CREATE
// request on a replica. It opens the replica through a per-open file object
// (the XrdSfsFile interface, normally made by the node's newFile) with the
// capability the client brings in the query or in the "KIVCAPABILITY"
// cookie; the file object checks the capability. Read replies only carry
// headers and range bookkeeping: the server streams the body from mFile.
//------------------------------------------------------------------------------
#include "fst/http/MimeTypes.hh"
#include "fst/http/OwnCloud.hh"
#include "fst/http/UploadBody.hh"
#include "standin/libKivCommon/http/HttpRequest.hh"
#include "standin/libKivCommon/http/HttpResponse.hh"
#include "standin/libKivCommon/http/ProtocolHandler.hh"

#include <XrdSec/XrdSecEntity.hh>
#include <XrdSfs/XrdSfsInterface.hh>

#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace kiv::fst {

//! Where one ownCloud chunk goes: chunk size (the "content-length") times
//! the chunk number, or for the last chunk the total length minus the chunk
//! size (chunk number times OwnCloud::kFixedChunkSize without a total). A
//! chunk that cannot take its place in an upload of that shape (a size
//! other than the upload's other chunks', a last chunk that does not end the
//! total there, a chunk past the total; without a total, a chunk before the
//! last that is not OwnCloud::kFixedChunkSize bytes) is refused (400). A
//! code other than 0 refuses the chunk with its text.
struct OcChunkPlacement {
  int errCode = 0;
  std::string errText;
  long long offset = 0;
  bool last = false;
  int n = 0;        // chunk number
  int m = 0;        // chunk count
  std::string uuid; // the upload's id ("oc-chunk-uuid")
  //! the chunk's announced length (-1: not announced)
  long long length = -1;
  //! the size of the upload's chunks before the last that this chunk
  //! implies (-1 in an upload of one chunk)
  long long size = -1;
  //! the declared total (-1: none)
  long long total = -1;
};

//! Details of an open replica that the plain XrdSfsFile interface lacks. A
//! file object implementing it gives the handler its size at open, its
//! modification time and its stored checksum; otherwise size and time come
//! from stat() and no checksum headers are sent.
class HttpFileDetails {
public:
  virtual ~HttpFileDetails() = default;
  virtual long long HttpOpenSize() = 0;
  virtual time_t HttpMtime() = 0;
  //! False when the file has no checksum object; else its name ("adler",
  //! "md5", ...) and the stored hex value.
  virtual bool HttpChecksum(std::string& name, std::string& hex) = 0;
  virtual unsigned long long HttpFileId() { return 0; }
  //! Recompute/verify the upload checksum at the end of an upload; false
  //! when the file has no checksum object afterwards.
  virtual bool HttpVerifyChecksum(std::string& name, std::string& hex)
  {
    return HttpChecksum(name, hex);
  }
  //! ETag of the file after close.
  virtual std::string HttpEtag() { return ""; }
  //! True when the file is one chunk of an ownCloud chunked upload: an
  //! interrupted request closes it (keeping the chunks stored) instead of
  //! aborting the whole file.
  virtual bool HttpIsOcChunk() { return false; }
  //! The request carrying the upload ended before the upload was complete
  //! (client gone, refused checksum, failed step): its close must commit
  //! nothing.
  virtual void HttpUploadIncomplete() {}
  //! Modification time the close must set (seconds).
  virtual void HttpForceMtime(unsigned long long seconds) { (void)seconds; }

  //! ownCloud chunked uploads: the replica carries a mark while an upload
  //! in chunks has not stored all of its chunks.
  //! Reads the mark: pending tells whether an upload in chunks is not
  //! complete, what describes it. False when the mark could not be read.
  virtual bool HttpChunkedUploadPending(bool& pending, std::string& what)
  {
    pending = false;
    what.clear();
    return true;
  }
  //! Whether a replica of the file lies on the disk, whatever its record
  //! says (a read open refuses one whose upload did not finish as not
  //! found). False when that could not be found out.
  virtual bool HttpReplicaPresent(bool& present)
  {
    present = false;
    return true;
  }
  //! Before the open of a chunk: the open refuses the chunk when the
  //! upload the replica holds has another shape (its earlier chunks fixed
  //! it), before anything of the replica changes; see HttpChunkRefused.
  virtual void HttpExpectChunk(const OcChunkPlacement& chunk) { (void)chunk; }
  //! After a failed open: true, with why, when the open refused the
  //! expected chunk for not fitting the upload's shape.
  virtual bool HttpChunkRefused(std::string& why)
  {
    why.clear();
    return false;
  }
  //! What HttpChunkBegin did
  enum class ChunkBegin {
    kBegun,            //!< the chunk may write its bytes
    kFailed,           //!< the mark could not be set
    kMisfit            //!< the upload has another shape (why says so)
  };
  //! Before the bytes of a chunk change the replica: the mark names its
  //! upload (a new upload starts with no chunk stored, its shape the
  //! chunk's). A chunk that does not fit the upload's shape is refused
  //! before the replica is marked (or, where another chunk changed the
  //! upload meanwhile, before any byte of it is written).
  virtual ChunkBegin HttpChunkBegin(const OcChunkPlacement& chunk,
                                    std::string& why)
  {
    (void)chunk;
    why.clear();
    return ChunkBegin::kBegun;
  }
  //! Before the bytes of a chunk or ranged piece ending at end change the
  //! replica: true when the replica's file system holds no file that long
  //! (refused before the replica is marked).
  virtual bool HttpEndsBeyondLargestFile(long long end)
  {
    (void)end;
    return false;
  }
  //! Every byte of chunk n of that upload is written (the last of them
  //! before offset end), its close comes next: the mark records the chunk
  //! (and, for the last-numbered one, its end), and complete tells whether
  //! that completes the upload (whatever the chunk's number), so that this
  //! close commits the whole file with its checksum. length gets the end
  //! of the last-numbered chunk once it is stored, the upload's length
  //! when it declares none (-1 while not known). False when the mark could
  //! not be updated or belongs to another upload now.
  virtual bool HttpChunkClosing(int n, int m, const std::string& uuid,
                                long long end, bool& complete,
                                long long& length)
  {
    (void)uuid;
    complete = n + 1 == m;
    length = complete ? end : -1;
    return true;
  }
  //! The close of chunk n failed: the mark no longer counts it as stored,
  //! so the client may send it again.
  virtual void HttpChunkFailed(int n, int m, const std::string& uuid)
  {
    (void)n, (void)m, (void)uuid;
  }
  //! The close that completed the upload committed it: the mark goes.
  //! False when the mark could not be removed.
  virtual bool HttpChunkDone(int n, int m, const std::string& uuid)
  {
    (void)n, (void)m, (void)uuid;
    return true;
  }
};

class HttpHandler : public virtual kiv::common::HttpHandler {
public:
  //! Makes a new per-open file object (the node's newFile).
  using FileFactory = std::function<XrdSfsFile*(char* user, int monid)>;

  //! Number of mutexes of the open-lock table. Fixed so that requests with
  //! ever new paths cannot grow memory.
  static constexpr size_t kOpenLockSlots = 1024;

  explicit HttpHandler(FileFactory factory = {});
  ~HttpHandler() override;

  static bool Matches(const std::string& method,
                      const kiv::common::HeaderMap& headers);

  //! One step of the request: opens the replica on the first call (see
  //! OpenReplica), then runs the method's step (see DispatchMethod).
  void HandleRequest(kiv::common::HttpRequest* request) override;
  //! First step, run as soon as the request head is complete and before
  //! any body is read: opens the replica. True when the request goes on;
  //! false when it is refused (the open failed, or the method is not
  //! served), with the reply in mHttpResponse.
  virtual bool Begin(kiv::common::HttpRequest* request);
  void Initialize(kiv::common::HttpRequest* request);
  kiv::common::HttpResponse* Get(kiv::common::HttpRequest* request);
  kiv::common::HttpResponse* Head(kiv::common::HttpRequest* request);
  //! One upload step: a data call writes the offered bytes (reply 201),
  //! the final call (nothing offered) checks the checksum, closes the file
  //! and builds the client's reply.
  kiv::common::HttpResponse* Put(kiv::common::HttpRequest* request);
  //! Inode number the clients see for a file id.
  static unsigned long long InodeFromFid(unsigned long long fid);

  //! Decode a "bytes=a-b,c-d,-n,e-" value into offset -> length, merging
  //! overlapping and adjacent ranges; total gets the sum of the lengths.
  //! Every position must be a plain decimal (see ParseSize).
  static bool DecodeByteRange(const std::string& value,
                              std::map<long long, long long>& offsetMap,
                              long long& total, long long filesize);
  //! A byte position or size from a request: plain decimal digits (no sign,
  //! no blanks) whose value fits a signed 64-bit number. False for anything
  //! else, so no value is ever wrapped or clipped.
  static bool ParseSize(const std::string& text, long long& out);
  //! The seconds of an "x-oc-mtime" or "x-upload-mtime" value: its leading
  //! decimal digits (none: 0). False when they do not fit a signed 64-bit
  //! number, which would wrap to another time.
  static bool ParseMtime(const std::string& text, long long& out);

  //! Refusals of a PUT that its headers and query alone decide: a ranged
  //! upload ("x-upload-range") without a total size or with a range or
  //! total that is not a plain number, a first range whose length differs
  //! from the body's, an ownCloud chunk whose numbers or offsets are
  //! illegal, a modification time that does not fit (see ParseMtime).
  //! Made before the replica is opened, so a refused upload writes
  //! nothing and leaves an existing replica as it was. True when refused:
  //! mErrCode/mErrText hold the refusal and mHttpResponse its reply.
  //! Checked once per request; later calls return false.
  bool RefuseUpload(kiv::common::HttpRequest* request);

  //! Chunk size of an ownCloud upload that declares no total length (an
  //! "OC-Total-Length" that is missing, empty or 0): every chunk but the
  //! last has it, and the last one goes to its number times it.
  static constexpr long long kOcChunkSize =
    kiv::common::OwnCloud::kFixedChunkSize;

  using ChunkPlacement = OcChunkPlacement;
  static ChunkPlacement PlaceOcChunk(kiv::common::HttpRequest* request);

  std::string Print();

  //! "Sun, 06 Nov 1994 08:49:37 GMT"; the epoch when t cannot be converted.
  static std::string HttpDate(time_t t);
  //! Checksum label for the "OC-Checksum" header ("adler" -> "Adler32").
  static std::string ChecksumLabel(const std::string& name);
  //! Index of the open-lock mutex for a path (Adler-32 of the path).
  static size_t OpenLockSlot(const std::string& path);
  //! The open-lock mutex of a path. An open that may create or change the
  //! replica (any write flag) holds it exclusively, so concurrent opens and
  //! creations of one path never race; read-only opens share it, so readers
  //! of one path do not wait for each other.
  static std::shared_mutex& OpenLock(const std::string& path);
  //! True when a request path or query may be handed to the open: valid
  //! UTF-8 without control characters (C0, DEL, C1).
  static bool PlainRequestText(std::string_view text);
  //! Open file with the given flags under the open lock of path. A path or
  //! opaque text that is not PlainRequestText is refused (EINVAL) without
  //! an open.
  static int LockedOpen(XrdSfsFile* file, const std::string& path,
                        XrdSfsFileOpenMode flags, mode_t mode,
                        const XrdSecEntity* client, const char* opaque);
  //! Why a request asks for something the gateway does not carry out, ""
  //! when it does not; one table (see HttpHandler.cc) names them all: a
  //! query key naming an S3 sub-resource, a bucket listing or a rename
  //! ("acl", "tagging", "uploadId", "partNumber", "versionId",
  //! "renameObject", ...; compared decoded, without surrounding white
  //! space and without regard to case), a copy or rename source header, and
  //! on a writing method (PUT, CREATE) a header of an S3 PUT feature the
  //! node does not carry out (an append at an offset, server-side
  //! encryption, object lock, tagging, grants, a canned ACL that grants
  //! more than the object's owner has: all but "private",
  //! "bucket-owner-full-control" and "bucket-owner-read", which change
  //! nothing; header names without regard to case). The feature headers
  //! count in the query too, where presigned URLs may carry them. Looked at
  //! on every road before anything is opened, whatever the request's
  //! authorization: taken as a plain GET or PUT such a request would read
  //! or replace the whole object, and be answered with success.
  static std::string NotCarriedOut(const std::string& method,
                                   const std::string& query,
                                   const kiv::common::HeaderMap& headers);
  //! The entity tags a conditional header lists ("*" stays "*"), without
  //! quotes and weak marks.
  static std::vector<std::string> EntityTags(const std::string& value);
  //! An error text for a log line: the file layer's texts name the
  //! request's path, which is masked as on every line (http_redact::Path)
  static std::string ErrText(const std::string& text)
  {
    return kiv::common::http_redact::Path(text);
  }
  //! True when a query holds both parts of a capability ("cap.sym" and
  //! "cap.msg") with a value.
  static bool HasCapability(const std::string& query);
  //! What one call of a PUT does with the bytes it offers (see PutCallFor).
  enum class PutCall {
    kStore, // the upload step: store them, or end the upload without any
    kWait,  // leave them for a bigger piece, offered again with the next
    kNone   // store nothing and end nothing: a bridge call without bytes
  };
  //! The step of a PUT call offering `offered` bytes while `left` of the
  //! announced length are to come (0 or less when none are, or no length
  //! was announced). A refused open (opened false) is answered at once.
  //! The libmicrohttpd road offers bytes again until they are taken: below
  //! `piece` they wait for more while more than `piece` are to come. The
  //! bridge hands each piece over once: every one is stored, and a call
  //! without bytes ends the upload only once the announced length is in
  //! (otherwise the close decides).
  static PutCall PutCallFor(bool bridge, bool opened, long long left,
                            long long offered, long long piece);

  //! Why a PUT's headers ask for a partial write the handler does not
  //! carry out, "" when they do not: "Range" on a PUT, or "Content-Range"
  //! outside a ranged ("x-upload-range") or chunked ("oc-chunked") upload,
  //! whose own headers place the bytes.
  static std::string PartialPutRefusal(const kiv::common::HeaderMap& headers);

  int mRc = 0;
  XrdSecEntity mClient;
  XrdSfsFile* mFile = nullptr;
  std::map<long long, long long> mOffsetMap;
  std::map<int, std::string> mMultipartHeaderMap;
  long long mRangeRequestSize = 0;
  long long mFileSize = 0;
  long long mRequestSize = 0;
  long long mContentLength = 0;
  //! the request announced its body's length ("content-length")
  bool mLengthAnnounced = false;
  //! the request is an upload (PUT) whose file is open for writing
  bool mIsUpload = false;
  long long mLastUploadSize = 0;
  long long mUploadLeftSize = 0;
  bool mRangeDecodingError = false;
  bool mRangeRequest = false;
  // the same for every request: made once, not per handler
  static inline const std::string mBoundary = "--KIVMULTIPARTBOUNDARY\n";
  static inline const std::string mBoundaryEnd =
      "\n--KIVMULTIPARTBOUNDARY--\n";
  static inline const std::string mMultipartHeader =
      "multipart/byteranges; boundary=KIVMULTIPARTBOUNDARY";
  std::string mSinglepartHeader;
  unsigned long long mCurrentCallbackOffsetIndex = 0;
  long long mCurrentCallbackOffset = 0;
  bool mLastChunk = false;
  bool mBoundaryEndSent = false;
  std::string mPrint;
  int mCloseCode = 0;
  unsigned long long mFileId = 0;
  std::string mLogId;
  int mErrCode = 0;
  std::string mErrText;

  static const kiv::common::MimeTypes gMime;

  //! Upload bytes offered by earlier calls that the handler left for a
  //! bigger piece; kept by the server, which offers them again in front of
  //! the next bytes.
  std::string mPendingUpload;

  //! The body has ended: true when it is refused (see mBodyRefusal; the
  //! file is dropped with nothing committed): an upload whose body bytes
  //! differ from its announced Content-Length, a malformed or incomplete
  //! aws-chunked body, digests that differ. Also a body refused while it
  //! came.
  bool BodyRefusedAtEnd();

  //! The head of an upload that came through the XRootD HTTP bridge (the
  //! last one the bridge handed over): the bridge's close ends the upload
  //! with it when the bridge made no call that ended it (see
  //! EndBridgeUpload)
  struct BridgeHead {
    std::string method, uri, query;
    kiv::common::HeaderMap headers, cookies;
  };
  std::unique_ptr<BridgeHead> mBridgeHead;
  //! The upload's final step ran (its checksum, close and reply)
  bool mFinalStepRun = false;
  //! The bridge's close of an upload whose final step did not run yet: it
  //! runs now, with the head the bridge handed over last, as the final
  //! call of the libmicrohttpd road runs it (the pieces of an upload in
  //! chunks record their chunk, the chunk that completes the upload cuts
  //! the file to its length, the client's checksum is compared). True when
  //! it answered with a 2xx code.
  bool EndBridgeUpload();
  //! True when the bridge's close is to run the upload's final step
  bool EndsOnBridgeClose() const
  {
    return mBridgeHead && mIsUpload && mFile && !mFinalStepRun &&
           !mBodyRefusal;
  }

  //! The body of this PUT: aws-chunked decoding and requested digests
  UploadBody mBody;
  //! The body's end was checked and not refused (checked once: its digests
  //! are final then)
  bool mBodyEndChecked = false;
  //! Set once the body was refused (malformed framing, digest mismatch):
  //! the file is dropped, the rest of the body is read and not stored, and
  //! the final call answers with it.
  UploadBody::Refusal mBodyRefusal;

  //! The range with index i of mOffsetMap (i below its size). Streaming
  //! walks the ranges in order, so each step costs O(1) instead of a walk
  //! from the first range.
  std::map<long long, long long>::const_iterator RangeAt(size_t i);

protected:
  //! Without a file object: initialise the request and open the replica
  //! (flags by method, open-lock table), then decode the ranges. False when
  //! no file object could be made (the reply says why).
  virtual bool OpenReplica(kiv::common::HttpRequest* request);
  //! The step of the request's method on the opened replica.
  void DispatchMethod(kiv::common::HttpRequest* request);
  //! Destroy the file object (an open one is closed as aborted: its upload
  //! is not committed).
  void DropFile();
  //! The close of this ownCloud chunk failed: its record in the upload
  //! mark is taken back
  void ChunkFailed();
  HttpFileDetails* Details() const;
  //! The reply of a PUT call that stored nothing and ended nothing
  //! (PutCall::kNone), with the code of a stored piece.
  static kiv::common::HttpResponse* NothingStoredReply(int code);
  //! Reply for a failed open (mRc not 0); destroys the file object first.
  //! The file layer's errno-style code becomes an HTTP status; a stall
  //! becomes 503 with "Retry-After".
  virtual kiv::common::HttpResponse* OpenFailureReply();
  //! Part headers (mMultipartHeaderMap, mSinglepartHeader) and the reply
  //! length (mRequestSize) of a range reply whose parts have the content
  //! type type. False, with nothing set, when the length would not fit a
  //! signed 64-bit number.
  bool MultipartLayout(const std::string& type);
  //! 416 for a range reply whose length would not fit (stored as the
  //! request's error).
  kiv::common::HttpResponse* RangeTooLargeReply();
  //! Decode "x-upload-range" against "x-upload-totalsize" into mOffsetMap;
  //! a missing or illegal total is stored as a 400 error.
  void DecodeUploadRange(const kiv::common::HeaderMap& headers);
  //! Store the 416 errors of the decoded ranges of an upload.
  void CheckUploadRanges(const kiv::common::HeaderMap& headers);
  //! Reply refusing a read of a replica whose chunked upload is not
  //! complete (409), or whose upload state could not be read (500); null
  //! when it may be served. A refusal closes and drops the file.
  //! The refusal of a read of a file whose chunked upload is not complete,
  //! or nullptr. `opened`: the open succeeded (else only a known pending
  //! upload replaces the open's own refusal).
  virtual kiv::common::HttpResponse* PendingUploadReply(bool opened = true);
  //! Whether a read must be refused for a chunked upload that is not
  //! complete (known) or whose state cannot be read (!known, only once the
  //! open succeeded); the file is then closed and dropped
  bool ReadRefusedForUpload(bool opened, bool& known, std::string& what);
  //! A read open refused as "not found" of a file whose chunked upload is
  //! still under way is answered as such an upload, with its progress
  kiv::common::HttpResponse* RefusedOpenReply();
  //! The last piece of an upload in pieces cuts a file that is longer
  //! than the upload to the upload's length, before the checksum and the
  //! commit: its declared length (ownCloud "OC-Total-Length", ranged
  //! "x-upload-totalsize"), or for ownCloud chunks without one the end of
  //! the last-numbered chunk (chunksEnd, -1 when not known). True also
  //! where nothing is cut (a whole upload, a ranged one without a total).
  //! False when the length of chunks is not known, the file's size cannot
  //! be read or the cut fails.
  bool CutToUploadLength(kiv::common::HttpRequest* request,
                         long long chunksEnd);
  //! Store the body bytes of one upload call at mCurrentCallbackOffset
  //! (the decoded data of an aws-chunked body). A malformed body, or a
  //! write that fails, refuses the body: the file is dropped with nothing
  //! committed (a chunk taken out of its upload's mark), mBodyRefusal says
  //! why, the rest of the body is read and not stored, and the final call
  //! answers with the refusal.
  void StorePiece(kiv::common::HttpRequest* request, long long offered);
  //! The refusal of a body whose write failed with the file layer's
  //! errno-style code: 413 where the file system cannot hold a file that
  //! long (EFBIG), else 500.
  static UploadBody::Refusal WriteRefusal(int code);

  //! The reply of a refused body, and of a precondition that failed.
  virtual kiv::common::HttpResponse* BodyRefusalReply();
  virtual kiv::common::HttpResponse* PreconditionFailedReply();
  //! For a writing request (PUT, CREATE) with If-None-Match or If-Match,
  //! run under the open lock before the write open: true when the target
  //! meets them. Whether a committed replica exists, and its file id, come
  //! from a read-only open of it (it fails as not found when none is
  //! committed); "If-None-Match: *" also fails where a read open finds
  //! nothing committed but pieces of an unfinished upload are stored: a
  //! chunked upload's mark, or a replica on the disk (an overwrite that did
  //! not finish, a chunk), or where the disk cannot tell.
  //! etag: the file's current ETag when the road knows it ("" when not);
  //! byFileId: the ETag is the decimal file id (S3 road).
  bool PreconditionsMet(const std::string& path, const std::string& opaque,
                        const kiv::common::HeaderMap& headers,
                        const std::string& etag, bool byFileId);
  //! Open the file for writing under the open lock, evaluating the
  //! request's conditional headers (PreconditionsMet) first (the open's
  //! result in mRc). False when they are not met: nothing was opened, the
  //! file object is dropped and mHttpResponse refuses the request (412).
  bool OpenForWrite(const std::string& path, XrdSfsFileOpenMode flags,
                    mode_t mode, const std::string& opaque,
                    const kiv::common::HeaderMap& headers,
                    const std::string& etag, bool byFileId);
  //! A call of an upload whose body was refused: a data call is taken
  //! without storing its bytes (a reply with status more), the final call
  //! answers with the refusal.
  kiv::common::HttpResponse* RefusedBodyStep(long long offered, int more);
  //! Refuse an upload's piece before any byte of it is stored (what: the
  //! kind of piece, for the log): its file is dropped, the body is read
  //! and not stored, and its end answered with refusal.
  kiv::common::HttpResponse* RefuseBeforeBytes(
    kiv::common::HttpRequest* request, long long offered,
    UploadBody::Refusal refusal, const char* what);

  //! The open's errno-style code as the client should see it: a request
  //! without a capability is refused (EACCES), not called invalid.
  int ClientOpenCode(int code) const;

  FileFactory mFactory;
  static std::array<std::shared_mutex, kOpenLockSlots> sOpenLocks;
  std::map<long long, long long>::const_iterator mRangeCursor;
  size_t mRangeCursorIndex = static_cast<size_t>(-1);
  std::string mClientName;
  std::string mClientHost;
  std::string mClientTid;
  bool mUploadChecked = false;
  //! the request's query (or cookie) holds no usable capability
  bool mCapabilityMissing = false;
  //! this request is chunk mChunk of an ownCloud chunked upload
  bool mIsChunk = false;
  ChunkPlacement mChunk;
};

} // namespace kiv::fst
