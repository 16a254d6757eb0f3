#include "fst/http/NodeHttpFile.hh"

#include "fst/OpenOpaque.hh"
#include "fst/XrdFstOfsFile.hh"
#include "fst/checksum/CheckSum.hh"
#include "common/Logging.hh"
#include "fst/http/OwnCloud.hh"
#include "fst/io/FileIoPlugin.hh"

#include <XrdOuc/XrdOucEnv.hh>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

namespace kiv::fst {

std::string NodeHttpFile::WithoutCapability(const std::string& text,
                                            const std::string& capability)
{
  if (capability.empty()) {
    return text;
  }
  // The message may hold the capability cut short (the file layer's
  // message buffer is bounded): its beginning marks where it starts.
  const std::string head = capability.substr(0, 24);
  const size_t at = text.find(head);
  if (at == std::string::npos) {
    return text;
  }
  size_t end;
  if (text.compare(at, capability.size(), capability) == 0) {
    end = at + capability.size();
  } else {
    // up to the reason the layer appends after "; "
    end = text.rfind("; ");
    end = (end == std::string::npos || end < at) ? text.size() : end;
  }
  return text.substr(0, at) + "<capability>" + text.substr(end);
}

NodeHttpFile::NodeHttpFile(XrdSfsFile* file)
    : XrdSfsFile("nobody", 0), mInner(file),
      mNode(dynamic_cast<XrdFstOfsFile*>(file))
{
}

NodeHttpFile::~NodeHttpFile() = default;

int NodeHttpFile::Err(int rc)
{
  if (rc != SFS_OK && mInner) {
    // The node's messages may name the decoded capability (manager keys the
    // client cannot read from the sealed form): an HTTP client gets the
    // message without it.
    std::string text = mInner->error.getErrText();
    if (mNode && mNode->mCapOpaque) {
      const std::string& raw = mNode->mCapOpaque->Text();
      text = WithoutCapability(WithoutCapability(text, MaskOpaque(raw)), raw);
    }
    error.setErrInfo(mInner->error.getErrInfo(), text.c_str());
  }
  return rc;
}

int NodeHttpFile::open(const char* path, XrdSfsFileOpenMode mode, mode_t perm,
                       const XrdSecEntity* client, const char* opaque)
{
  return Err(mInner->open(path, mode, perm, client, opaque));
}
int NodeHttpFile::close() { return Err(mInner->close()); }
int NodeHttpFile::fctl(const int cmd, const char* args, XrdOucErrInfo& e)
{
  return mInner->fctl(cmd, args, e);
}
int NodeHttpFile::fctl(const int cmd, int alen, const char* args,
                       const XrdSecEntity* client)
{
  return Err(mInner->fctl(cmd, alen, args, client));
}
const char* NodeHttpFile::FName() { return mInner->FName(); }
int NodeHttpFile::getMmap(void** addr, off_t& size)
{
  return mInner->getMmap(addr, size);
}
XrdSfsXferSize NodeHttpFile::read(XrdSfsFileOffset off, XrdSfsXferSize n)
{
  return mInner->read(off, n);
}
XrdSfsXferSize NodeHttpFile::read(XrdSfsFileOffset off, char* buf,
                                  XrdSfsXferSize n)
{
  return mInner->read(off, buf, n);
}
XrdSfsXferSize NodeHttpFile::read(XrdSfsAio* aio) { return mInner->read(aio); }
XrdSfsXferSize NodeHttpFile::write(XrdSfsFileOffset off, const char* buf,
                                   XrdSfsXferSize n)
{
  // a failed write's code tells the gateway what to answer
  const XrdSfsXferSize rc = mInner->write(off, buf, n);

  if (rc < 0) {
    Err(SFS_ERROR);
  }

  return rc;
}
int NodeHttpFile::write(XrdSfsAio* aio) { return mInner->write(aio); }
int NodeHttpFile::stat(struct stat* buf) { return mInner->stat(buf); }
int NodeHttpFile::sync() { return mInner->sync(); }
int NodeHttpFile::sync(XrdSfsAio* aio) { return mInner->sync(aio); }
int NodeHttpFile::truncate(XrdSfsFileOffset size)
{
  return mInner->truncate(size);
}
int NodeHttpFile::getCXinfo(char cxtype[4], int& cxrsz)
{
  return mInner->getCXinfo(cxtype, cxrsz);
}

long long NodeHttpFile::HttpOpenSize()
{
  if (mNode) {
    return static_cast<long long>(mNode->openSize);
  }
  struct stat st {};
  return mInner->stat(&st) == SFS_OK ? st.st_size : 0;
}

time_t NodeHttpFile::HttpMtime()
{
  if (mNode) {
    // A read open that asked for a modification time gets it. Otherwise
    // the replica's own time: the record's field follows the manager's
    // view once the manager syncer refreshed it (0 for a file the manager
    // does not report a time for), while the replica stays as it was.
    if (mNode->mIsRW || mNode->mForcedMtime == 1) {
      // a read open stat'ed the replica for its size just before: that
      // stat's time (a read leaves the replica as it is)
      if (!mNode->mIsRW && mNode->mOpenStatMtimeSet) {
        return mNode->mOpenStatMtime;
      }

      struct stat st {};
      if (mNode->statofs(&st) == 0) {
        return st.st_mtime;
      }
    }
    return mNode->GetMtime();
  }
  struct stat st {};
  return mInner->stat(&st) == SFS_OK ? st.st_mtime : 0;
}

bool NodeHttpFile::HttpChecksum(std::string& name, std::string& hex)
{
  if (!mNode || !mNode->mCheckSum) {
    return false;
  }
  name = mNode->mCheckSum->GetName();
  hex = mNode->GetFmdChecksum();
  return true;
}

unsigned long long NodeHttpFile::HttpFileId()
{
  return mNode ? mNode->mFileId : 0;
}

bool NodeHttpFile::HttpVerifyChecksum(std::string& name, std::string& hex)
{
  if (!mNode || !mNode->mCheckSum) {
    return false;
  }
  mNode->VerifyChecksum();
  if (!mNode->mCheckSum) {
    return false;
  }
  name = mNode->mCheckSum->GetName();
  const char* h = mNode->mCheckSum->GetHexChecksum();
  hex = h ? h : "";
  return true;
}

std::string NodeHttpFile::HttpEtag() { return mNode ? mNode->mEtag : ""; }

void NodeHttpFile::HttpForceMtime(unsigned long long seconds)
{
  if (mNode) {
    mNode->mForcedMtime = seconds;
    mNode->mForcedMtime_ms = 0;
  }
}

bool NodeHttpFile::HttpIsOcChunk() { return mNode && mNode->mIsOCchunk; }

void NodeHttpFile::HttpUploadIncomplete()
{
  if (mNode) {
    mNode->MarkUploadIncomplete();
  }
}

namespace {

using kiv::common::OwnCloud;

//! Serialises the read-modify-write of chunk marks: the chunks of one
//! upload may arrive in parallel.
std::mutex sChunkMarkMutex;

//! Reads a chunk mark attribute of a replica (the mark of the upload under
//! way, or the record of the completed one): 1 when there is one (in
//! mark), 0 when there is none, -1 when it could not be read, -2 when its
//! text is not a mark.
int ReadChunkMark(FileIo& io, OwnCloud::ChunkMark& mark,
                  const char* attr = OwnCloud::kChunkMarkAttr)
{
  // the names are made once: one made per call is a heap text
  static const std::string kMark = OwnCloud::kChunkMarkAttr;
  static const std::string kDone = OwnCloud::kChunkDoneAttr;
  const std::string& name =
    attr == OwnCloud::kChunkMarkAttr ? kMark : kDone;
  std::string text;

  if (io.attrGet(name, text) != 0) {
    return errno == ENODATA ? 0 : -1;
  }

  return OwnCloud::ChunkMark::Parse(text, mark) ? 1 : -2;
}

//! Whether the completed upload the replica remembers is the upload of m
//! chunks named uuid (in done when it is); -1 when that could not be read
int CompletedUpload(FileIo& io, int m, const std::string& uuid,
                    OwnCloud::ChunkMark& done)
{
  const int rc = ReadChunkMark(io, done, OwnCloud::kChunkDoneAttr);

  if (rc == -1) {
    return -1;
  }

  return rc == 1 && done.Same(m, uuid) && done.Complete() ? 1 : 0;
}

} // namespace

bool NodeHttpFile::RecordCompletedChunkUpload(FileIo& io,
                                              const OwnCloud::ChunkMark& mark)
{
  // The record of the completed upload first: a node that dies between the
  // two leaves the complete mark, which the next chunk of it joins
  if (io.attrSet(OwnCloud::kChunkDoneAttr, mark.Text()) != 0) {
    return false;
  }

  return io.attrDelete(OwnCloud::kChunkMarkAttr) == 0 || errno == ENODATA;
}

bool NodeHttpFile::HttpChunkedUploadPending(bool& pending, std::string& what)
{
  pending = false;
  what.clear();

  if (!mNode) {
    return true;
  }

  // the open replica's own I/O object, else one for the path
  std::unique_ptr<FileIo> own;
  FileIo* io = mNode->ReplicaIo();

  if (!io) {
    own.reset(FileIoPlugin::GetIoObject(mNode->GetFstPath()));
    io = own.get();
  }

  if (!io) {
    return false;
  }

  OwnCloud::ChunkMark mark;
  const int rc = ReadChunkMark(*io, mark);

  if (rc == -1) {
    return false;
  }

  if (rc == -2) {
    // a mark whose text cannot be read is still a mark
    pending = true;
    what = "upload state unreadable";
    return true;
  }

  if (rc == 1) {
    pending = true;
    what = std::to_string(mark.Stored()) + " of " + std::to_string(mark.count) +
           " chunks stored";
  }

  return true;
}

bool NodeHttpFile::HttpReplicaPresent(bool& present)
{
  present = false;

  if (!mNode) {
    return true;
  }

  std::unique_ptr<FileIo> io(FileIoPlugin::GetIoObject(mNode->GetFstPath()));

  if (!io) {
    return false;
  }

  struct stat st {};

  if (io->fileStat(&st) == 0) {
    present = true;
    return true;
  }

  return errno == ENOENT;
}

std::string NodeHttpFile::ChunkMisfitOnReplica(const std::string& path,
                                               const OcChunkPlacement& chunk)
{
  std::unique_ptr<FileIo> io(FileIoPlugin::GetIoObject(path));

  if (!io) {
    return "";
  }

  OwnCloud::ChunkMark mark;
  const int rc = ReadChunkMark(*io, mark);

  if (rc == 1 && mark.Same(chunk.m, chunk.uuid)) {
    return mark.Misfit(chunk.size, chunk.total);
  }

  // Only an upload with an id is known again once it completed: without
  // one, a chunk after it starts a new upload
  if (rc == 0 && !chunk.uuid.empty()) {
    OwnCloud::ChunkMark done;

    if (CompletedUpload(*io, chunk.m, chunk.uuid, done) == 1) {
      return done.Misfit(chunk.size, chunk.total);
    }
  }

  return "";
}

void NodeHttpFile::HttpExpectChunk(const OcChunkPlacement& chunk)
{
  if (mNode) {
    mNode->ExpectChunk([chunk](const std::string& path) {
      return ChunkMisfitOnReplica(path, chunk);
    });
  }
}

bool NodeHttpFile::HttpChunkRefused(std::string& why)
{
  why = mNode ? mNode->ChunkMisfit() : std::string();
  return !why.empty();
}

bool NodeHttpFile::HttpEndsBeyondLargestFile(long long end)
{
  return mNode && mNode->EndsBeyondLargestFile(end);
}

HttpFileDetails::ChunkBegin
NodeHttpFile::HttpChunkBegin(const OcChunkPlacement& chunk, std::string& why)
{
  why.clear();

  if (!mNode) {
    return ChunkBegin::kBegun;
  }

  const int n = chunk.n;
  const int m = chunk.m;
  const std::string& uuid = chunk.uuid;

  // Counted as writing before it marks the replica: a piece whose commit
  // completes the upload meanwhile leaves the mark to this one
  mNode->PieceWriting(true);
  const auto refuse = [this](ChunkBegin result) {
    mNode->PieceWriting(false);
    return result;
  };

  // An existing replica is marked before the upload's mark refuses it to
  // readers, as before any change of its bytes (each chunk's writes would
  // mark it next)
  if (!mNode->MarkBeforeChunkedUpload()) {
    return refuse(ChunkBegin::kFailed);
  }

  std::unique_ptr<FileIo> io(FileIoPlugin::GetIoObject(mNode->GetFstPath()));

  if (!io) {
    return refuse(ChunkBegin::kFailed);
  }

  std::lock_guard<std::mutex> lock(sChunkMarkMutex);
  OwnCloud::ChunkMark mark;
  const int rc = ReadChunkMark(*io, mark);

  if (rc == -1) {
    return refuse(ChunkBegin::kFailed);
  }

  if (rc == 1 && mark.Same(m, uuid)) {
    // The open checked the chunk against the upload's shape; another chunk
    // of the upload may have fixed it since
    why = mark.Misfit(chunk.size, chunk.total);

    if (!why.empty()) {
      return refuse(ChunkBegin::kMisfit);
    }

    if (!mark.shaped) {
      mark.shaped = true;
      mark.size = chunk.size;
      mark.total = chunk.total;

      if (io->attrSet(OwnCloud::kChunkMarkAttr, mark.Text()) != 0) {
        return refuse(ChunkBegin::kFailed);
      }
    }

    return ChunkBegin::kBegun;
  }

  if (rc == 0 && !uuid.empty()) {
    // A chunk of the upload that completed, sent again (a client that did
    // not see its reply): the same upload, whose set stays complete; its
    // close commits the whole file again. Only an upload id tells it: a
    // chunk without one after a completed upload starts a new upload.
    OwnCloud::ChunkMark done;
    const int same = CompletedUpload(*io, m, uuid, done);

    if (same == -1) {
      return refuse(ChunkBegin::kFailed);
    }

    if (same == 1) {
      why = done.Misfit(chunk.size, chunk.total);

      if (!why.empty()) {
        return refuse(ChunkBegin::kMisfit);
      }

      kiv_static_info("msg=\"chunk of a completed upload sent again\" "
                      "chunk=%d chunks=%d", n, m);
      return ChunkBegin::kBegun;
    }
  }

  // a new upload (or the first chunk of one): nothing of it stored yet, its
  // shape this chunk's; the completed upload before it is forgotten
  mark = OwnCloud::ChunkMark();
  mark.count = m;
  mark.uuid = uuid;
  mark.shaped = true;
  mark.size = chunk.size;
  mark.total = chunk.total;

  if (io->attrSet(OwnCloud::kChunkMarkAttr, mark.Text()) != 0 ||
      (io->attrDelete(OwnCloud::kChunkDoneAttr) != 0 && errno != ENODATA)) {
    return refuse(ChunkBegin::kFailed);
  }

  return ChunkBegin::kBegun;
}

bool NodeHttpFile::HttpChunkClosing(int n, int m, const std::string& uuid,
                                    long long end, bool& complete,
                                    long long& length)
{
  complete = false;
  length = -1;

  if (!mNode) {
    complete = n + 1 == m;
    length = complete ? end : -1;
    return true;
  }

  // every byte of this piece is written
  mNode->PieceWriting(false);
  std::unique_ptr<FileIo> io(FileIoPlugin::GetIoObject(mNode->GetFstPath()));

  if (!io) {
    return false;
  }

  // Recorded before the close, under the lock: of chunks closing at once,
  // exactly the one whose record completes the set commits the file
  std::lock_guard<std::mutex> lock(sChunkMarkMutex);
  OwnCloud::ChunkMark mark;
  const int rc = ReadChunkMark(*io, mark);

  if (rc == 0) {
    // The upload completed (a chunk sent again after it, or at once with
    // the chunk that completed it): the set stays complete, and this close
    // commits the whole file again, cut where the upload ends
    if (CompletedUpload(*io, m, uuid, mark) != 1) {
      return false;
    }

    if (n + 1 == m && mark.end != end) {
      // the last chunk sent again ends where the upload now ends
      mark.end = end;

      if (io->attrSet(OwnCloud::kChunkDoneAttr, mark.Text()) != 0) {
        return false;
      }
    }

    complete = true;
    length = mark.end;
    mNode->CompletesUpload();
    return true;
  }

  if (rc != 1 || !mark.Same(m, uuid)) {
    // another upload took the file over meanwhile: its mark stays
    return false;
  }

  mark.Add(n);

  if (n + 1 == m) {
    // where the upload ends when it declares no length: whichever chunk
    // completes it cuts the file there
    mark.end = end;
  }

  complete = mark.Complete();
  length = mark.end;

  if (complete) {
    mNode->CompletesUpload();
  }

  // A complete mark stays until its commit is through (HttpChunkDone): a
  // failed commit leaves the file refused to readers
  return io->attrSet(OwnCloud::kChunkMarkAttr, mark.Text()) == 0;
}

void NodeHttpFile::HttpChunkFailed(int n, int m, const std::string& uuid)
{
  if (!mNode) {
    return;
  }

  std::unique_ptr<FileIo> io(FileIoPlugin::GetIoObject(mNode->GetFstPath()));

  if (!io) {
    return;
  }

  std::lock_guard<std::mutex> lock(sChunkMarkMutex);
  OwnCloud::ChunkMark mark;

  if (ReadChunkMark(*io, mark) != 1 || !mark.Same(m, uuid)) {
    return;
  }

  mark.Remove(n);

  if (io->attrSet(OwnCloud::kChunkMarkAttr, mark.Text()) != 0) {
    kiv_static_err("msg=\"unable to take a failed chunk out of the upload mark\" "
                   "chunk=%d chunks=%d errno=%d", n, m, errno);
  }
}

bool NodeHttpFile::HttpChunkDone(int n, int m, const std::string& uuid)
{
  (void)n;

  if (!mNode) {
    return true;
  }

  std::unique_ptr<FileIo> io(FileIoPlugin::GetIoObject(mNode->GetFstPath()));

  if (!io) {
    return false;
  }

  std::lock_guard<std::mutex> lock(sChunkMarkMutex);
  OwnCloud::ChunkMark mark;
  const int rc = ReadChunkMark(*io, mark);

  // the node's commit that completed the upload recorded it already, or
  // this was a chunk of the completed upload sent again
  if (rc == 0) {
    OwnCloud::ChunkMark done;
    return CompletedUpload(*io, m, uuid, done) == 1;
  }

  if (rc != 1 || !mark.Same(m, uuid) || !mark.Complete()) {
    // another upload took the file over meanwhile: its mark stays
    return false;
  }

  return RecordCompletedChunkUpload(*io, mark);
}

} // namespace kiv::fst
