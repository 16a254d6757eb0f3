// Close and commit of an open replica: checksum verification, the local
// record, the manager commit, deletion and drop of failed uploads, repair
// requests, close events and the per-file report line.
#include "fst/XrdFstOfsFile.hh"
#include "fst/RequestOrder.hh"

#include "common/Logging.hh"
#include "fst/ReportLine.hh"
#include "fst/checksum/CheckSum.hh"
#include "fst/checksum/ExtentChecksum.hh"
#include "fst/filemd/FmdHandler.hh"
#include "fst/filemd/FmdHelper.hh"
#include "fst/http/OwnCloud.hh"
#include "fst/io/FileIoPlugin.hh"
#include "fst/layout/Layout.hh"
#include "fst/storage/StorageService.hh"
#include "fst/utils/FileId.hh"
#include "standin/libKivCommon/Etag.hh"

#include <XrdOuc/XrdOucCallBack.hh>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

namespace kiv::fst {

namespace {

std::string CloseEnvText(const OpaqueEnv* env)
{
  return env ? env->Text() : std::string();
}

//! Keys a chunked upload's commit ends with: the "oc-" pairs of the client's
//! open opaque, so the manager sees which chunk was committed
std::string ChunkedUploadCommitKeys(bool is_oc_chunk,
                                    const OpaqueEnv* open_opaque)
{
  if (!is_oc_chunk) {
    return std::string();
  }

  return kiv::common::OwnCloud::FilterOcQuery(
    CloseEnvText(open_opaque).c_str());
}

} // namespace

//------------------------------------------------------------------------------
// Checksum verification
//------------------------------------------------------------------------------
bool XrdFstOfsFile::VerifyChecksum()
{
  std::unique_lock<std::mutex> lock(mChecksumMutex);

  if (mChecksumFailed) {
    return true;
  }

  if (!mCheckSum) {
    return false;
  }

  mCheckSum->Finalize();
  const off_t maxoff = mCheckSum->GetMaxOffset();

  if (!mCheckSum->NeedsRecalculation()) {
    kiv_debug("isrw=%d max-offset=%lld opensize=%lld", mIsRW, (long long) maxoff,
              (long long) openSize);

    if (!mIsRW && (maxoff != openSize || maxoff == 0)) {
      kiv_debug("%s", "info=\"skipping checksum (re-scan) for access without any "
                "IO or partial sequential read IO from the beginning...\"");
      mCheckSum.reset();
      return false;
    }
  } else if (!mIsRW && ((sFwdBytes + sBwdBytes) != 0 || maxoff != openSize)) {
    kiv_debug("%s", "info=\"skipping checksum (re-scan) for non-sequential "
              "reading ...\"");
    mCheckSum.reset();
    return false;
  }

  // The running value covers the bytes fed in order up to maxoff; the
  // replica ends where the furthest write or the last truncation ended
  // (a write elsewhere than where the value ends made it dirty already).
  // Bytes it does not cover are computed again from the disk.
  if (mIsRW && maxoff != 0 && static_cast<uint64_t>(maxoff) != mMaxOffsetWritten) {
    mCheckSum->SetDirty();
  }

  if (gOFS.openedForWriting.hadMultiOpen(mFsId, mFileId)) {
    mCheckSum->SetDirty();
  }

  // The piece of a chunked or ranged upload that keeps its checksum is the
  // one that completes the file: its checksum covers every piece's bytes
  if (mIsRW && mIsOCchunk) {
    mCheckSum->SetDirty();
  }

  if (mCheckSum->NeedsRecalculation()) {
    if (!RescanChecksum()) {
      return RescanFailed();
    }
  } else if (!mIsRW && ((sFwdBytes + sBwdBytes) != 0 || maxoff != openSize)) {
    kiv_info("info=\"skipping checksum (re-scan) since file was not read "
             "completely %llu %llu...\"", (unsigned long long) maxoff,
             (unsigned long long) openSize);
    mCheckSum.reset();
    return false;
  }

  if (!mIsRW) {
    if (gOFS.openedForWriting.isOpen(mFsId, mFileId)) {
      kiv_info("%s", "msg=\"read disable checksum check, file being written");
      return false;
    }

    const std::string local = mFmd ? mFmd->mProtoFmd.checksum() : "";
    kiv_info("msg=\"read checksum info\" xs_type=%s xs_computed=%s xs_local=%s "
             "fxid=%08llx fsid=%lu", mCheckSum->GetName(),
             mCheckSum->GetHexChecksum(), local.c_str(),
             (unsigned long long) mFileId, (unsigned long) mFsId);

    // A record without a checksum gives no verdict
    if (local == "none" || local.empty()) {
      return false;
    }

    const bool mismatch = local != mCheckSum->GetHexChecksum();
    mReadMismatch = mReadMismatch || mismatch;
    return mismatch;
  }

  const std::string requested = OpenValue("mgm.checksum");
  const bool has_requested = OpenHas("mgm.checksum");
  kiv_info("(write) checksum type: %s checksum hex: %s requested-checksum hex: "
           "%s", mCheckSum->GetName(), mCheckSum->GetHexChecksum(),
           has_requested ? requested.c_str() : "-none-");

  if (has_requested && requested != "disable" &&
      requested != mCheckSum->GetHexChecksum()) {
    kiv_err("requested checksum %s does not match checksum %s of uploaded file",
            requested.c_str(), mCheckSum->GetHexChecksum());
    mCheckSum.reset();
    mChecksumFailed = true;
    return true;
  }

  if (mFmd) {
    mFmd->mProtoFmd.set_checksum(mCheckSum->GetHexChecksum());
  }

  if (mHasWrite) {
    std::unique_ptr<FileIo> io(FileIoPlugin::GetIoObject(mFstPath));

    if (io) {
      if (LayoutPlugin::GetLayoutType(mLid) < kArchive &&
          !StoreChecksumAttributes(*io)) {
        // Nothing is committed for bytes whose checksum the replica does
        // not carry
        mCheckSum.reset();
        mChecksumFailed = true;
        return true;
      }

      // An existing replica keeps its mark until the manager took the
      // commit (ClearMarkAfterCommit), and so does a new one that another
      // piece of its upload marked while this one wrote
      if (isCreation && !mWriterHold.Shared() &&
          io->attrSet("user.kiv.filecxerror", "0")) {
        kiv_err("unable to set extended attribute <kiv.filecxerror> errno=%d",
                errno);
      }

      if (io->attrSet("user.kiv.blockcxerror", "0")) {
        kiv_err("unable to set extended attribute <kiv.blockcxerror> errno=%d",
                errno);
      }
    }
  }

  return false;
}

bool XrdFstOfsFile::ChecksumOverReplicaExtents(int fd, off_t& size,
                                               ExtentChecksumStats& stats,
                                               std::string& why)
{
  struct stat st {};

  if (!mLayout || mLayout->Stat(&st)) {
    why = "cannot stat the replica";
    return false;
  }

  // The value covers the bytes the replica holds now, the size the commit
  // takes; the walk fails when the file is cut shorter meanwhile
  size = st.st_size;
  Layout* layout = mLayout.get();
  const ExtentReader read = [layout](off_t offset, char* buffer,
                                     size_t length) -> int64_t {
    return layout->Read(offset, buffer, length, false);
  };
  return ChecksumOverExtents(*mCheckSum, fd, static_cast<uint64_t>(size), read,
                             why, &stats);
}

bool XrdFstOfsFile::RescanChecksum()
{
  const int fd = fdofs();

  if (fd < 0) {
    kiv_err("%s", "Couldn't get file descriptor");
    return false;
  }

  // Only the data extents are read: the holes (a write past the end, a
  // truncation that grew the file) are added as zeros, arithmetically for
  // the types that can, else fed from memory
  const auto t0 = std::chrono::steady_clock::now();
  off_t size = 0;
  ExtentChecksumStats stats;
  std::string why;

  if (!ChecksumOverReplicaExtents(fd, size, stats, why)) {
    kiv_err("msg=\"Rescanning of checksum failed\" fxid=%08llx size=%lld "
            "reason=\"%s\"",
            (unsigned long long) mFileId, (long long) size, why.c_str());
    return false;
  }

  mCheckSum->Finalize();
  const double ms = std::chrono::duration<double, std::milli>(
                      std::chrono::steady_clock::now() - t0)
                      .count();
  kiv_info(
    "msg=\"rescanned checksum over the data extents\" fxid=%08llx "
    "size=%lld data=%llu holes=%llu zeros=%s time=%.02f ms %s",
    (unsigned long long) mFileId, (long long) size,
    (unsigned long long) stats.dataBytes, (unsigned long long) stats.holeBytes,
    stats.zerosFed ? "hashed" : "arithmetic", ms, mCheckSum->GetHexChecksum());
  return true;
}

bool XrdFstOfsFile::StoreChecksumAttributes(FileIo& io)
{
  // The value first: a type is never left without its value. A value that
  // cannot be stored leaves the attributes as they were; a type that cannot
  // be stored after it is removed, so no stale type names the new value.
  int len = 0;
  const char* bin = mCheckSum->GetBinChecksum(len);

  if (io.attrSet("user.kiv.checksum", bin, len)) {
    kiv_err("unable to set extended attribute <kiv.checksum> errno=%d", errno);
    return false;
  }

  if (io.attrSet("user.kiv.checksumtype", mCheckSum->GetName())) {
    kiv_err("unable to set extended attribute <kiv.checksumtype> errno=%d",
            errno);

    if (io.attrDelete("user.kiv.checksumtype") && errno != ENODATA) {
      kiv_crit("msg=\"unable to remove the checksum type of a replica "
               "whose checksum changed\" fxid=%08llx errno=%d",
               (unsigned long long) mFileId, errno);
    }

    return false;
  }

  return true;
}

bool XrdFstOfsFile::RescanFailed()
{
  mCheckSum.reset();

  // A read gives no verdict; a write open whose bytes cannot be read back
  // has no checksum to commit: it fails as on a checksum error (a new file
  // is removed, an existing replica flagged), never committed without one
  if (!mIsRW) {
    return false;
  }

  kiv_err("msg=\"checksum of the written replica could not be computed\" "
          "fxid=%08llx", (unsigned long long) mFileId);
  mChecksumFailed = true;
  return true;
}

//------------------------------------------------------------------------------
// Manager queries of the close
//------------------------------------------------------------------------------
int XrdFstOfsFile::DropAllFromMgm(unsigned long long fileid, const char* path,
                                  const char* manager)
{
  char q[256];
  snprintf(q, sizeof(q), "/?mgm.pcmd=drop&mgm.fid=%08llx&mgm.fsid=anyway"
           "&mgm.dropall=1", fileid);
  XrdOucErrInfo lerror;
  int rc = Services().callManager(&lerror, path, manager, q, nullptr, 0, false,
                                  true);

  if (rc && error.getErrInfo() != EIDRM) {
    kiv_warning("(unpersist): unable to drop file id %s fsid %u at manager %s",
                kiv::common::FileId::Fid2Hex(fileid).c_str(), (unsigned) mFsId,
                manager ? manager : "");
  }

  kiv_info("info=\"removing on manager\" manager=%s fid=%llu fsid= "
           "drop-allrc=%d", manager ? manager : "", fileid, rc);
  return rc;
}

int XrdFstOfsFile::SendDrop(bool dropall, XrdOucErrInfo* err)
{
  char q[256];
  snprintf(q, sizeof(q), "/?mgm.pcmd=drop&mgm.fsid=%lu&mgm.fid=%08llx%s",
           (unsigned long) mFmd->mProtoFmd.fsid(),
           (unsigned long long) mFmd->mProtoFmd.fid(),
           dropall ? "&mgm.dropall=1" : "");
  const std::string path = CapValue("mgm.path");
  const std::string manager = CapValue("mgm.manager");
  int rc = Services().callManager(err, path.c_str(), manager.c_str(), q,
                                  nullptr, 0, false, true);

  if (rc) {
    kiv_warning("(unpersist): unable to drop file id %s fsid %u at manager %s",
                kiv::common::FileId::Fid2Hex(mFmd->mProtoFmd.fid()).c_str(),
                (unsigned) mFmd->mProtoFmd.fsid(), manager.c_str());
  }

  return rc;
}

int XrdFstOfsFile::SendCommit(const struct stat&)
{
  std::string q = "/?" + CloseEnvText(mCapOpaque.get());
  char buf[512];
  q += "&mgm.pcmd=commit";
  snprintf(buf, sizeof(buf), "&mgm.size=%li", (long) mFmd->mProtoFmd.size());
  q += buf;
  {
    std::lock_guard<std::mutex> lock(mChecksumMutex);

    if (mCheckSum) {
      q += "&mgm.checksum=";
      q += mCheckSum->GetHexChecksum();
    }
  }

  if (mForcedMtime != 1) {
    q += "&mgm.mtime=" + std::to_string(mForcedMtime);
    q += "&mgm.mtime_ns=" + std::to_string(mForcedMtime_ms);
  } else {
    q += "&mgm.mtime=" + std::to_string(mFmd->mProtoFmd.mtime());
    q += "&mgm.mtime_ns=" + std::to_string(mFmd->mProtoFmd.mtime_ns());
  }

  if (mTarvex) {
    q += "&mgm.tarvex=1";
  }

  if (mHasWrite) {
    q += "&mgm.modified=1";
  }

  if (noAtomicVersioning) {
    q += "&mgm.commit.verify=1";
  }

  q += "&mgm.add.fsid=" + std::to_string(mFmd->mProtoFmd.fsid());

  if (CapHas("mgm.drainfsid")) {
    q += "&mgm.drop.fsid=" + CapValue("mgm.drainfsid");
  }

  const bool have_xs = [this] {
    std::lock_guard<std::mutex> lock(mChecksumMutex);
    return mCheckSum != nullptr;
  }();

  if (!mRainReconstruct) {
    if (!mLayout->IsEntryServer() || isReplication || mIsInjection) {
      if (gOFS.openedForWriting.getUseCount(mFmd->mProtoFmd.fsid(),
                                            mFmd->mProtoFmd.fid()) < 2) {
        q += have_xs ? "&mgm.replication=1&mgm.verify.checksum=1" :
             "&mgm.replication=1&mgm.verify.checksum=0";
      }
    } else {
      q += "&mgm.commit.size=1";

      if (have_xs) {
        q += "&mgm.commit.checksum=1";
      }
    }
  } else if (mLayout->IsEntryServer()) {
    q += "&mgm.reconstruction=1";

    if (!hasReadError && OpenHas("kiv.pio.recfs")) {
      q += "&mgm.drop.fsid=" + OpenValue("kiv.pio.recfs");
    }
  }

  q += std::string("&mgm.logid=") + logId;
  q += ChunkedUploadCommitKeys(mIsOCchunk, mOpenOpaque.get());
  const std::string path = CapValue("mgm.path");
  const std::string manager = CapValue("mgm.manager");
  return Services().callManager(&error, path.c_str(), manager.c_str(), q,
                                nullptr, 0, true, true);
}

//------------------------------------------------------------------------------
// Close
//------------------------------------------------------------------------------
int XrdFstOfsFile::close()
{
  RequestOrder::Last(this);
  gettimeofday(&closeStart, &tz);

  if (gOFS.mSimUnresponsive) {
    kiv_warning("%s", "simulating unresponsiveness in close delaying by 120s");
    struct timespec ts {120, 0};

    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
  }

  error.setErrCode(0);

  if (BackgroundCloseAllowed(GetBackgroundCloseFacts())) {
    return CloseInBackground();
  }

  const int rc = _close();
  // Another writer may come once this one's close (and any removal it
  // made) is over
  ReleaseWriter();
  // The server frees this file's handle with this answer
  mConnectionSlot.Release();
  return rc;
}

bool BackgroundCloseAllowed(const BackgroundCloseFacts& f)
{
  // Only large uploads may answer later: the installed XRootD server (5.5.3)
  // keeps a handle of a close that answers later reserved until the reply;
  // for handles past the first 16 of a connection it then hands that
  // connection's next open a wrong handle number, so that client's next
  // writes and reads reach another file. A file opened while its
  // connection had fewer than 16 files holding a handle got one of the
  // first 16 (the server gives the lowest free one).
  const bool on = f.setting && f.setting[0] == '1';
  return on && !f.viaDelete && !f.wrDelete && !f.incomplete && !f.devNull &&
         f.rw && f.maxOffsetWritten > XrdFstOfsFile::msMinSizeAsyncClose &&
         f.amongFirstHandles && f.callbackAllowed;
}

BackgroundCloseFacts XrdFstOfsFile::GetBackgroundCloseFacts()
{
  BackgroundCloseFacts f;
  f.setting = getenv("KIV_FST_ASYNC_CLOSE");
  f.maxOffsetWritten = mMaxOffsetWritten;
  f.viaDelete = viaDelete;
  f.wrDelete = mWrDelete;
  f.incomplete = mUploadIncomplete;
  f.devNull = mIsDevNull;
  f.rw = mIsRW;
  // A file whose open was not counted holds no handle of a connection
  f.amongFirstHandles = mAmongFirstHandles && mConnectionSlot.Held();
  f.callbackAllowed = XrdOucCallBack::Allowed(&error);
  return f;
}

int XrdFstOfsFile::CloseInBackground()
{
  kiv_info("msg=\"close delegated to async thread \" fxid=%08llx ns_path=\"%s\""
           " fs_path=\"%s\"", (unsigned long long) mFileId, mShownPath.c_str(),
           mFstPath.c_str());
  mCloseCb = std::make_shared<XrdOucCallBack>();
  mCloseCb->Init(&error);
  error.setErrInfo(1800, "delay client up to 30 minutes");
  // The server keeps the file's handle until the reply: the task counts it
  // at the connection until then
  gOFS.mCloseThreadPool.PushTask(
    [this, cb = mCloseCb, slot = std::move(mConnectionSlot)]() mutable {
      const unsigned long long fid = mFileId;
      kiv_info("msg=\"doing close in the async thread\" fxid=%08llx", fid);
      int rc = _close();
      ReleaseWriter();
      const std::string text = rc ? error.getErrText() : "";
      const int code = rc ? error.getErrInfo() : 0;
      // Once the reply is out the client may go and XRootD may destroy this
      // object: nothing of it is touched after the reply.
      int ok = cb->Reply(rc ? SFS_ERROR : SFS_OK, code, text.c_str());
      slot.Release();

      if (!ok) {
        kiv_static_err("msg=\"callback reply failed\" fid=%llu", fid);
      }
    });
  return SFS_STARTED;
}

CloseRoad DecideCloseRoad(const CloseFacts& f)
{
  // Reads verify and report only: they never delete
  if (!f.rw) {
    return CloseRoad::kCommit;
  }

  // An existing replica removed under the write (a client's removal with
  // the manager's capability): there is nothing left to commit or flag,
  // and no record may make it exist again
  if (f.removed && !f.creation && !f.injection) {
    return CloseRoad::kRemoved;
  }

  if (!f.viaDelete && !f.wrDelete && !f.incomplete) {
    return CloseRoad::kCommit;
  }

  // From here on the upload did not end as its client meant it: never a
  // commit. The FUSE client's replicas are never removed on its behalf.
  if (f.tarvex) {
    return CloseRoad::kKeepUncommitted;
  }

  // Only what this open created goes, and is dropped at the manager;
  // unless other pieces of its upload shared the replica: their bytes stay,
  // flagged to the upload, which completes when this piece is sent again
  if ((f.creation || f.injection) && !f.shared) {
    return CloseRoad::kDeleteNow;
  }

  if (f.shared) {
    return CloseRoad::kKeepFlagged;
  }

  // An existing replica written in place, whatever the road (a piece of a
  // chunked upload, a repair, an update): it now holds a prefix or a mix of
  // old and new bytes, never to be served as the file, and its other
  // replicas at the manager stay
  return f.modified ? CloseRoad::kKeepFlagged : CloseRoad::kKeepUncommitted;
}

CloseRoad DecideVerifiedRoad(const CloseFacts& f)
{
  if (!f.rw || !f.verifyFailed) {
    return CloseRoad::kCommit;
  }

  // Only a new file is removed: one bad upload over an existing file must
  // not cost the file its other, sound replicas at the manager; nor does a
  // piece remove what other pieces of its upload wrote beside it
  if (f.creation && !f.shared) {
    return CloseRoad::kDeleteNow;
  }

  return CloseRoad::kKeepFlagged;
}

CloseFacts XrdFstOfsFile::GetCloseFacts() const
{
  CloseFacts f;
  f.rw = mIsRW;
  f.viaDelete = viaDelete;
  f.wrDelete = mWrDelete;
  f.incomplete = mUploadIncomplete;
  f.creation = isCreation;
  f.injection = mIsInjection;
  f.ocChunk = mIsOCchunk;
  f.tarvex = mTarvex;
  // A replica marked before a change may have changed
  f.modified = mHasWrite || mMarked;
  f.shared = mWriterHold.Shared();
  f.removed = mIsRW && ReplicaFileRemoved();
  return f;
}

bool XrdFstOfsFile::ReplicaFileRemoved() const
{
  // Only a replica file of this node's own disk is looked at; only a file
  // that is certainly not there counts
  if (!ReplicaIo()) {
    return false;
  }

  struct stat st {};
  return ::lstat(mFstPath.c_str(), &st) != 0 && errno == ENOENT;
}

void XrdFstOfsFile::ForgetRemovedReplica()
{
  mCommitFailed = true;

  if (mRemovedReplica) {
    return;
  }

  mRemovedReplica = true;
  kiv_warning("msg=\"replica removed while it was written, nothing "
              "committed and no record kept\" fsid=%lu fxid=%08llx",
              (unsigned long) mFsId, (unsigned long long) mFileId);
  // This file system's replica only: the file's other replicas are not
  // this removal's business
  XrdOucErrInfo derr;
  SendDrop(false, &derr);
}

int XrdFstOfsFile::CloseRemovedReplica()
{
  ForgetRemovedReplica();
  closeSize = openSize;
  return Fail("_close", EIO, "close - the replica was removed while it was "
              "written, nothing has been committed fn=", mShownPath.c_str());
}

int XrdFstOfsFile::RemoveReplica()
{
  XrdOucErrInfo rerr;
  // the removal reads the capability from the server's environment object
  std::unique_ptr<XrdOucEnv> cap;

  if (mCapOpaque) {
    cap = std::make_unique<XrdOucEnv>(mCapOpaque->Text().c_str(),
                                      static_cast<int>(mCapOpaque->Text().size()));
  }

  const int rc = gOFS._rem(mNsPath.c_str(), rerr, nullptr, cap.get(),
                           mFstPath.c_str(), mFileId,
                           static_cast<unsigned long>(mFsId), true, nullptr);
  kiv_debug("<rem> returned retc=%d", rc);

  if (rc) {
    kiv_err("msg=\"unable to remove replica\" fxid=%08llx fstpath=%s "
            "errc=%d",
            (unsigned long long) mFileId, mFstPath.c_str(), rerr.getErrInfo());
  }

  return rc;
}

int XrdFstOfsFile::_close()
{
  TpcCloseCleanup();

  if (mIsDevNull) {
    kiv_debug("%s", "msg=\"closing sink file i.e. /dev/null\"");
    closed = true;
    return SFS_OK;
  }

  if (mEventWorkflow.empty()) {
    mEventWorkflow = "default";
  }

  int rc = SFS_OK;

  if (!mOpened || closed || !mFmd) {
    // A layout built for an open that failed still holds the replica file
    if (mLayout && !closed) {
      mLayout->Close();
    }

    closed = true;
    kiv_info("msg=\"done close\" rc=%i errc=%d", rc, error.getErrInfo());
    return rc;
  }

  const bool dropall = mLayout->IsEntryServer() && !isReplication &&
                       !mIsInjection && !mRainReconstruct;
  kiv_info("viaDelete=%d writeDelete=%d", viaDelete, mWrDelete);
  CloseVerdicts v;
  const CloseRoad road = DecideCloseRoad(GetCloseFacts());

  // Pieces that share the replica with this one learn that the upload lost
  // a piece: none of their commits completes it
  if (road != CloseRoad::kCommit) {
    mWriterHold.Abandon();
  }

  switch (road) {
    case CloseRoad::kDeleteNow:
      CloseAbandonedCreation(dropall);
      break;

    case CloseRoad::kKeepUncommitted:
      rc = CloseAbandonedWrite(false);
      break;

    case CloseRoad::kKeepFlagged:
      rc = CloseAbandonedWrite(true);
      break;

    case CloseRoad::kCommit:
      rc = CloseVerifyAndCommit(dropall, v);
      break;

    case CloseRoad::kRemoved:
      rc = CloseRemovedReplica();
      break;
  }

  rc = CloseLayout(rc);
  CloseTrackers(rc);
  gettimeofday(&closeTime, &tz);

  if (!deleteOnClose && mIsRW && !mRemovedReplica) {
    QueueWrittenRecord();
  }

  CloseNodeState();

  if (mTpcFlag != kTpcSrcCanDo) {
    gettimeofday(&closeStop, &tz);
    CloseTime();
    std::string report;
    MakeReportEnv(report);
    XrdSysMutexHelper lock(gOFS.ReportQueueMutex);
    gOFS.ReportQueue.push(std::move(report));
  }

  // Outcome: a read open never deletes
  if (deleteOnClose && mIsRW && !mTarvex &&
      (isCreation || mIsInjection || mIsOCchunk)) {
    rc = CloseDeleteReplica(dropall, v);

    if (repairOnClose && !mIsOCchunk) {
      rc = CloseRepair(rc);
    }
  } else {
    if (v.checksumError) {
      rc = Fail("_close", EIO,
                "verify checksum - checksum error fn=", mShownPath.c_str());
      kiv_crit("msg=\"file checksum error detected\" info=\"%s\"",
               MaskedCapability().c_str());
    }

    if (repairOnClose && !mIsOCchunk) {
      rc = CloseRepair(rc);
    }

    // A repaired close still sends the event its open asked for
    if (rc == SFS_OK) {
      rc = CloseEvent(v);
    }
  }

  if (mTarvex && mTarvexIsUnlinked) {
    error.setErrCode(0);
    rc = SFS_OK;
  }

  // The failed layout close is or-ed into the result as a positive number,
  // which XRootD takes as a request to stall the client: the client would
  // ask again, find the file closed and report success. A failed close is
  // a failure with its text.
  if (rc > 0) {
    if (!error.getErrInfo()) {
      Fail("_close", EIO, "close - unable to close the replica fn=",
           mShownPath.c_str());
    }

    rc = SFS_ERROR;
  }

  kiv_info("msg=\"done close\" rc=%i errc=%d", rc, error.getErrInfo());
  return rc;
}

void XrdFstOfsFile::CloseAbandonedCreation(bool dropall)
{
  if (viaDelete) {
    kiv_info("msg=\"(unpersist): deleting file\" reason=\"client disconnect\""
             " fsid=%lu fxid=%08llx",
             (unsigned long) mFsId, (unsigned long long) mFileId);
  }

  if (mWrDelete) {
    kiv_info("msg=\"(unpersist): deleting file\" reason=\"write/policy error\""
             " fsid=%lu fxid=%08llx",
             (unsigned long) mFsId, (unsigned long long) mFileId);
  }

  if (mUploadIncomplete) {
    kiv_info("msg=\"(unpersist): deleting file\" reason=\"upload incomplete\""
             " fsid=%lu fxid=%08llx",
             (unsigned long) mFsId, (unsigned long long) mFileId);
  }

  deleteOnClose = true;
  RemoveReplica();
  XrdOucErrInfo derr;
  SendDrop(dropall, &derr);
}

int XrdFstOfsFile::CloseAbandonedWrite(bool flag)
{
  // The replica existed before: its record keeps the values the manager
  // knows, so that a scan reports the difference and the manager repairs
  kiv_warning("msg=\"upload did not complete - nothing committed\" "
              "fsid=%lu fxid=%08llx viaDelete=%d writeDelete=%d "
              "incomplete=%d",
              (unsigned long) mFsId, (unsigned long long) mFileId, viaDelete,
              mWrDelete, mUploadIncomplete);
  closeSize = openSize;
  mCommitFailed = true;

  if (flag) {
    // Under the replica's mark lock: a piece of the same upload that opens
    // meanwhile sees the flag together with the upload's name
    const auto lock = mWriterHold.MarkLock();
    FlagDamagedReplica("upload did not complete");

    // A piece: the upload may send it again and go on
    if (mIsOCchunk) {
      FlagForUpload();
    }
  }

  return Fail("_close", EIO,
              "store file - upload did not complete, nothing "
              "has been committed",
              mShownPath.c_str());
}

void XrdFstOfsFile::FlagDamagedReplica(const char* reason)
{
  // A replica removed meanwhile is no damaged replica: a flagged record
  // would make it exist again in the store and in the counters
  if (mIsRW && !isCreation && ReplicaFileRemoved()) {
    ForgetRemovedReplica();
    return;
  }

  kiv_err("msg=\"replica flagged, its bytes are not those of its record\" "
          "fsid=%lu fxid=%08llx reason=\"%s\"", (unsigned long) mFsId,
          (unsigned long long) mFileId, reason);
  // The stored record holds what the manager was last told: only its error
  // fields and the size on disk change
  std::unique_ptr<kiv::common::FmdHelper> stored;

  if (gOFS.mFmdHandler) {
    stored = gOFS.mFmdHandler->LocalGetFmd(mFileId, mFsId, true, false, 0, 0,
                                           0);
  }

  kiv::common::FmdHelper* rec = stored ? stored.get() : mFmd.get();
  struct stat st {};

  if (mLayout && mLayout->Stat(&st) == 0) {
    rec->mProtoFmd.set_disksize(st.st_size);
  }

  rec->mProtoFmd.set_diskchecksum("");
  rec->mProtoFmd.set_filecxerror(1);
  bool kept = false;
  // A record kept on the replica file itself is never stored where that
  // file is gone: the store would make a new empty file that claims the
  // record's bytes
  struct stat disk {};
  const bool gone = !gOFS.FmdOnDb() && ::lstat(mFstPath.c_str(), &disk) != 0 &&
                    errno == ENOENT;

  try {
    kept = !gone && gOFS.mFmdHandler && gOFS.mFmdHandler->Commit(rec);
  } catch (...) {
    kept = false;
  }

  // The replica's own mark is read by the open as well: it holds also when
  // the record store failed
  std::unique_ptr<FileIo> io(FileIoPlugin::GetIoObject(mFstPath));

  if (!io || io->attrSet("user.kiv.filecxerror", "1")) {
    kiv_err("unable to set extended attribute <kiv.filecxerror> errno=%d",
            errno);
  }

  if (!kept) {
    kiv_crit("msg=\"unable to flag the record of a damaged replica\" "
             "fsid=%lu fxid=%08llx", (unsigned long) mFsId,
             (unsigned long long) mFileId);
  }

  if (rec != mFmd.get()) {
    mFmd->mProtoFmd.set_filecxerror(1);
  }

  if (gOFS.Storage) {
    gOFS.Storage->ReportDamagedReplica(mFileId, mFsId);
  }
}

void XrdFstOfsFile::TruncateUnusedBooking()
{
  if (!isCreation || LayoutPlugin::GetLayoutType(mLid) >= kArchive ||
      mBookingSize == 0 ||
      mMaxOffsetWritten >= static_cast<uint64_t>(mBookingSize)) {
    return;
  }

  // What was booked and not written (all of it for an empty upload) is
  // given back: the replica holds what the client wrote, no booked zeros
  kiv_info("deallocationg %llu bytes",
           (unsigned long long) (mBookingSize - mMaxOffsetWritten));
  mLayout->Truncate(mMaxOffsetWritten);
  mLayout->Fdeallocate(mMaxOffsetWritten, mBookingSize);
  mWriterHold.Changed();
}

void XrdFstOfsFile::CloseSizeVerdicts(CloseVerdicts& v)
{
  if (!mIsRW) {
    return;
  }

  // A new file is as long as what was written; an overwrite as long as the
  // replica is now (a piece of a chunked or ranged upload is not checked)
  uint64_t size = mMaxOffsetWritten;

  if (!isCreation) {
    struct stat st {};

    if (mIsOCchunk || !mLayout || mLayout->Stat(&st)) {
      return;
    }

    size = static_cast<uint64_t>(st.st_size);
  }

  v.targetSizeError =
    mTargetSize != 0 && size != static_cast<uint64_t>(mTargetSize);

  // The minimum size holds for what this open made whole: a new file, or
  // one its open truncated. An update in place of a file that was below the
  // minimum before changes nothing of that.
  if (mMinSize && static_cast<uint64_t>(mMinSize) > size &&
      (isCreation || mOpenTruncated)) {
    kiv_warning("written file %s is smaller than required minimum file "
                "size=%llu written=%llu",
                mShownPath.c_str(), (unsigned long long) mMinSize,
                (unsigned long long) size);
    v.minSizeError = true;
  }
}

int XrdFstOfsFile::CloseVerifyAndCommit(bool dropall, CloseVerdicts& v)
{
  TruncateUnusedBooking();
  // Noted before the bytes are read for the checksum: a change that another
  // piece of the upload makes after this is seen by the commit
  mChangesBeforeScan = mWriterHold.Changes();
  v.checksumError = !ChecksumTruncatedReplica() || VerifyChecksum();
  CloseSizeVerdicts(v);

  kiv_debug("checksumerror=%i targetsizerror=%i mMaxOffsetWritten=%zu "
            "targetsize=%lli",
            v.checksumError, v.targetSizeError, (size_t) mMaxOffsetWritten,
            (long long) mTargetSize);
  closeSize = openSize;

  if (!mIsRW) {
    if (gOFS.mSimXsReadErr) {
      kiv_warning("%s", "msg=\"simulating checksum errors on read\"");
      v.checksumError = true;
    }

    // Only a complete read's own verdict flags the replica, never a
    // simulated one
    FlagAfterReadMismatch();

    if (v.checksumError || v.minSizeError) {
      return SFS_OK;
    }

    if (v.targetSizeError) {
      v.checksumError = v.minSizeError = false;
      return SFS_OK;
    }
  } else {
    if (gOFS.mSimXsWriteErr) {
      kiv_warning("%s", "msg=\"simulating checksum errors on write\"");
      v.checksumError = true;
    }

    CloseFacts f = GetCloseFacts();
    f.verifyFailed = v.checksumError || v.targetSizeError || v.minSizeError;

    const CloseRoad verified = DecideVerifiedRoad(f);

    if (verified != CloseRoad::kCommit) {
      mWriterHold.Abandon();
    }

    switch (verified) {
      case CloseRoad::kDeleteNow: {
        deleteOnClose = true;
        RemoveReplica();
        XrdOucErrInfo derr;
        SendDrop(dropall, &derr);
        return SFS_OK;
      }

      case CloseRoad::kKeepFlagged:
        mCommitFailed = true;
        FlagDamagedReplica(v.checksumError ? "checksum error" :
                           v.targetSizeError ? "target size mismatch" :
                           "minimum file size criteria");
        return Fail("_close", EIO,
                    "store file - the replica failed its verification and "
                    "is flagged, nothing has been committed fn=",
                    mShownPath.c_str());

      default:
        break;
    }
  }

  if (!(mHasWrite || isCreation) || (mRainReconstruct && hasReadError)) {
    return SFS_OK;
  }

  struct stat st {};

  if (mLayout->Stat(&st)) {
    mCommitFailed = true;
    return Fail("_close", EIO,
                "close - cannot stat closed layout to "
                "determine file size",
                mShownPath.c_str());
  }

  if (mTapeEnabled && isCreation && mSyncEventOnClose &&
      mLayout->IsEntryServer() && mEventWorkflow != "retrieve_written" &&
      !QueueForArchiving(st, v.archiveErrmsg, v.archiveReqId)) {
    // Not handed to tape: the upload must not count as stored
    deleteOnClose = true;
    RemoveReplica();
    XrdOucErrInfo derr;
    SendDrop(mLayout->IsEntryServer(), &derr);
    v.archiveFailed = true;
    return SFS_OK;
  }

  if (st.st_size != 0 && !mHasWrite) {
    return SFS_OK;
  }

  return StoreAndCommit(st, v);
}

bool XrdFstOfsFile::SameReplicaFile(const char* path,
                                   const struct stat& opened,
                                   struct stat& disk)
{
  // What a file that grows keeps: its device and inode, and its name
  // (lstat finds a regular file there, not a link). Never its size: the
  // pieces of one upload write the replica at once, and another piece may
  // grow it between this open's look and this one.
  disk = {};
  return ::lstat(path, &disk) == 0 && S_ISREG(disk.st_mode) &&
         disk.st_dev == opened.st_dev && disk.st_ino == opened.st_ino;
}

bool XrdFstOfsFile::SameReplicaOnDisk(const struct stat& st) const
{
  // Only a replica file of this node's own disk is checked
  if (!ReplicaIo()) {
    return true;
  }

  struct stat disk {};

  if (!SameReplicaFile(mFstPath.c_str(), st, disk)) {
    kiv_crit("msg=\"replica file gone or changed on the disk, nothing "
             "committed\" fsid=%lu fxid=%08llx path=%s open_size=%lld "
             "disk_size=%lld errno=%d", (unsigned long) mFsId,
             (unsigned long long) mFileId, mFstPath.c_str(),
             (long long) st.st_size, (long long) disk.st_size, errno);
    return false;
  }

  return true;
}

void XrdFstOfsFile::RecordCommittedStat(const struct stat& st)
{
  closeSize = st.st_size;
  auto& f = mFmd->mProtoFmd;
  f.set_size(st.st_size);
  f.set_disksize(st.st_size);
  f.set_mtime(st.st_mtim.tv_sec);
  f.set_mtime_ns(st.st_mtim.tv_nsec);
}

bool XrdFstOfsFile::ReadChangedReplicaAgain()
{
  struct stat st {};

  if (mLayout->Stat(&st) || !SameReplicaOnDisk(st)) {
    return false;
  }

  RecordCommittedStat(st);
  std::lock_guard<std::mutex> lock(mChecksumMutex);

  // A layout without a checksum commits the size alone
  if (!mCheckSum) {
    return true;
  }

  const std::string before = mCheckSum->GetHexChecksum();

  if (!RescanChecksum()) {
    return false;
  }

  kiv_info("msg=\"checksum read again, another piece of the upload changed "
           "the bytes\" fxid=%08llx size=%lld before=%s now=%s",
           (unsigned long long) mFileId, (long long) st.st_size,
           before.c_str(), mCheckSum->GetHexChecksum());
  mFmd->mProtoFmd.set_checksum(mCheckSum->GetHexChecksum());

  if (mHasWrite && LayoutPlugin::GetLayoutType(mLid) < kArchive) {
    std::unique_ptr<FileIo> io(FileIoPlugin::GetIoObject(mFstPath));
    return io && StoreChecksumAttributes(*io);
  }

  return true;
}

int XrdFstOfsFile::StoreAndCommit(const struct stat& st, CloseVerdicts& v)
{
  // A record is only ever committed for the bytes its replica file holds:
  // the written file may have been removed (or replaced) under this open
  if (!SameReplicaOnDisk(st)) {
    mCommitFailed = true;
    mWriterHold.Abandon();

    if (!isCreation && ReplicaFileRemoved()) {
      ForgetRemovedReplica();
    }

    return Fail("_close", EIO, "close - the replica file is gone or changed "
                "on the disk, nothing has been committed fn=",
                mShownPath.c_str());
  }

  RecordCommittedStat(st);
  auto& f = mFmd->mProtoFmd;
  f.set_diskchecksum("");
  f.set_mgmsize(kiv::common::FmdHelper::UNDEF);
  f.set_mgmchecksum("");
  f.set_layouterror(0);
  // A marked replica stays marked in its record until the manager took the
  // commit (set below)
  f.set_blockcxerror(0);
  f.set_locations("");
  f.set_cid(mCid);
  // A new replica's record tells that its commit is pending until the
  // manager took it: a node that dies before that (or a manager that never
  // answers) leaves a replica that is served only once the manager lists
  // it with these bytes
  f.set_commitpending(isCreation || f.commitpending());

  // A write that is no ownCloud chunk (a whole write, a ranged upload's
  // piece) replaced whatever an unfinished upload in chunks left: that
  // upload's mark goes (a ranged upload flags the replica itself until its
  // last piece), and so does the memory of a completed one, whose chunks
  // sent again would now be a new upload. Chunks keep the mark the gateway
  // keeps.
  if (!OpenHas("oc-chunk-n")) {
    if (std::unique_ptr<FileIo> io(FileIoPlugin::GetIoObject(mFstPath)); io) {
      for (const char* attr : {kiv::common::OwnCloud::kChunkMarkAttr,
                               kiv::common::OwnCloud::kChunkDoneAttr}) {
        if (io->attrDelete(attr) != 0 && errno != ENODATA) {
          kiv_err("unable to remove extended attribute <%s> errno=%d", attr,
                  errno);
        }
      }
    }
  }

  if (CapHas("mgm.source.lid")) {
    f.set_lid(strtoul(CapValue("mgm.source.lid").c_str(), nullptr, 10));
  }

  if (CapHas("mgm.source.ruid")) {
    f.set_uid(strtoul(CapValue("mgm.source.ruid").c_str(), nullptr, 10));
  }

  if (CapHas("mgm.source.rgid")) {
    f.set_gid(strtoul(CapValue("mgm.source.rgid").c_str(), nullptr, 10));
  }

  bool stored = false;
  // Under the replica's mark lock until the manager answered: whether this
  // commit completes the upload is decided together with the record's flag,
  // before a piece that joins later marks the replica, and the commits of
  // the upload's pieces reach the manager in the order they were decided
  // (a piece's part never after the commit that completed the file)
  auto lock = mWriterHold.MarkLock();
  {
    // A piece before the last whose upload another piece completed while
    // this one closed: its record (of a part) is not stored over the
    // completed one, nor its size sent
    if (mPieceNotLast && mWriterHold.Completed()) {
      kiv_info("msg=\"piece of a completed upload, nothing more to commit\" "
               "fxid=%08llx", (unsigned long long) mFileId);
      closeSize = st.st_size;
      return SFS_OK;
    }

    // Another piece of the upload changed the bytes after this one read
    // them for its checksum (a chunk sent again while the upload completes,
    // whose commit went first): this commit, which comes after that one's,
    // describes the bytes the replica holds now
    if (mWriterHold.Shared() &&
        mWriterHold.Changes() != mChangesBeforeScan) {
      if (!ReadChangedReplicaAgain()) {
        mCommitFailed = true;
        mWriterHold.Abandon();
        FlagDamagedReplica("checksum of bytes another piece changed");
        return Fail("_close", EIO, "close - the checksum of the bytes "
                    "another piece of the upload changed could not be "
                    "computed, nothing has been committed fn=",
                    mShownPath.c_str());
      }
    }

    mKeepForUpload = mPieceNotLast || CommitLeavesUploadIncomplete();

    if (!mKeepForUpload) {
      mWriterHold.Complete();
    }

    // A piece that shared the replica with this write may have marked it
    // after this one opened: the record stays flagged with the file until
    // the manager took the commit (ClearMarkAfterCommit), so that a node
    // that dies before that leaves it refused and counted
    const bool marked_by_a_piece =
      mWriterHold.Shared() && FmdHandler::ReplicaAttrHasXsError(mFstPath);
    f.set_filecxerror((mMarked || mWasFlagged || mKeepForUpload ||
                       marked_by_a_piece) ? 1 : 0);

    // The replica's own flag first: the record of a new file describes no
    // commit until this one
    if (mKeepForUpload) {
      FlagForUpload();
    }

    try {
      stored = gOFS.mFmdHandler && gOFS.mFmdHandler->Commit(mFmd.get());
    } catch (...) {
      stored = false;
    }
  }

  if (!stored) {
    // The manager holds the truth and a resync repairs the record: the
    // close result stays that of the manager commit.
    kiv_err("msg=\"unable to commit meta data to local database\" "
            "fxid=%08llx",
            (unsigned long long) mFileId);
    Fail("_close", EIO, "close - unable to commit meta data", mShownPath.c_str());
  }

  const int rc = SendCommit(st);

  if (rc == 0) {
    v.committed = true;
    // The manager took the commit: the record says so, and the replica now
    // holds what is committed: its mark goes
    ClearCommitPending();
    ClearMarkAfterCommit();
    return rc;
  }

  if (lock.owns_lock()) {
    lock.unlock();
  }

  mCommitFailed = true;

  // The manager did not take the new bytes of an existing replica: they
  // stay flagged, and counted for a repair
  if (mMarked && !mKeepForUpload && !mRemovedReplica && gOFS.Storage) {
    gOFS.Storage->ReportDamagedReplica(mFileId, mFsId);
  }

  const std::string fx = kiv::common::FileId::Fid2Hex(mFileId);

  switch (error.getErrInfo()) {
    case EIDRM:
      kiv_info("info=\"unlinking fxid=%s path=%s - file has been already "
               "unlinked from the namespace\"",
               fx.c_str(), mShownPath.c_str());
      mTarvexIsUnlinked = true;
      deleteOnClose = true;
      break;

    case EBADE:
      kiv_err("info=\"unlinking fxid=%s path=%s - file size of replica "
              "does not match reference\"",
              fx.c_str(), mShownPath.c_str());
      v.commitMismatch = true;
      deleteOnClose = true;
      break;

    case EBADR:
      kiv_err("info=\"unlinking fxid=%s path=%s - checksum of replica "
              "does not match reference\"",
              fx.c_str(), mShownPath.c_str());
      v.commitMismatch = true;
      deleteOnClose = true;
      break;

    case EREMCHG:
      kiv_err("info=\"unlinking fxid=%s path=%s - overlapping atomic "
              "upload - discarding this one\"",
              fx.c_str(), mShownPath.c_str());
      v.overlapping = true;
      deleteOnClose = true;
      break;

    default:
      kiv_crit("commit returned an uncatched error msg=%s [probably "
               "timeout] - closing transaction to keep the file save - "
               "rc=%d",
               error.getErrText(), rc);
  }

  return rc;
}

int XrdFstOfsFile::CloseLayout(int rc)
{
  {
    std::lock_guard<std::mutex> lock(mChecksumMutex);
    kiv::common::calculateEtag(mCheckSum != nullptr, mFmd->mProtoFmd, mEtag);
  }

  if (mSyncOnClose) {
    kiv_info("%s", "syncing layout for iotype=csync");
    rc |= mLayout->Sync();
  }

  rc |= ModifiedWhileInUse();
  int crc = mLayout->Close();
  closed = true;

  if (gOFS.mSimCloseErr) {
    crc = 1;
  }

  rc |= crc;

  if (crc || (mRainReconstruct && hasReadError)) {
    if (LayoutPlugin::GetLayoutType(mLid) < kArchive) {
      if (!deleteOnClose) {
        repairOnClose = true;
      }
    } else {
      deleteOnClose = true;
    }
  }

  return rc;
}

void XrdFstOfsFile::CloseTrackers(int rc)
{
  XrdSysMutexHelper lock(gOFS.OpenFidMutex);
  const uint32_t fsid = mFmd->mProtoFmd.fsid();
  const uint64_t fid = mFmd->mProtoFmd.fid();

  if (!mIsRW) {
    gOFS.openedForReading.down(fsid, fid);
  } else {
    if ((mIsInjection || isCreation || mIsOCchunk) && rc == 0 &&
        gOFS.openedForWriting.getUseCount(fsid, fid) > 1) {
      gOFS.WNoDeleteOnCloseFid[fsid][fid] = true;
    }

    gOFS.openedForWriting.down(fsid, fid);
  }

  auto it = gOFS.WNoDeleteOnCloseFid.find(fsid);
  // Seen before the last writer lets go of the protection: that writer's
  // failure must not remove the replica the committed upload left
  mProtectedByUpload =
    it != gOFS.WNoDeleteOnCloseFid.end() && it->second.count(fid) != 0;

  if (!gOFS.openedForWriting.isOpen(fsid, fid) &&
      it != gOFS.WNoDeleteOnCloseFid.end()) {
    it->second.erase(fid);
  }
}

void XrdFstOfsFile::CloseNodeState()
{
  if (auto fs = Services().fileSystem ? Services().fileSystem(mFsId) :
                std::nullopt) {
    if (fs->nonOperational) {
      kiv_notice("msg=\"failing transfer because filesystem has "
                 "non-operational state\" path=%s state=%s", mShownPath.c_str(),
                 fs->configStatus.c_str());
      deleteOnClose = true;
    }
  }

  XrdSysMutexHelper lock(gOFS.OpenFidMutex);
  auto it = gOFS.WNoDeleteOnCloseFid.find(mFsId);

  if (mProtectedByUpload ||
      (it != gOFS.WNoDeleteOnCloseFid.end() && it->second.count(mFileId))) {
    kiv_notice("msg=\"prohibiting delete on close since we had a sussessfull "
               "put but still an unacknowledged open\" path=%s",
               mShownPath.c_str());
    deleteOnClose = false;
  }
}

int XrdFstOfsFile::CloseDeleteReplica(bool dropall, const CloseVerdicts& v)
{
  const std::string cap_path = CapValue("mgm.path");
  kiv_info("info=\"deleting on close\" fn=%s fstpath=%s", cap_path.c_str(),
           mFstPath.c_str());
  // The replica goes with its record, and its deletion is reported
  RemoveReplica();

  // The manager knows the replica once it accepted the commit or answered
  // it with a verdict: it must drop it again
  if (v.committed || v.commitMismatch || v.overlapping || mTarvexIsUnlinked) {
    XrdOucErrInfo derr;
    int drc = SendDrop(dropall, &derr);
    kiv_info("info=\"removing on manager\" manager=%s fxid=%08llx fsid=%d "
             "fn=%s fstpath=%s rc=%d",
             CapValue("mgm.manager").c_str(), (unsigned long long) mFileId,
             (int) mFsId, cap_path.c_str(), mFstPath.c_str(), drc);
  }

  struct Verdict {
    bool on;
    const char* text;
    const char* reason;
    bool error;
  };
  const Verdict verdicts[] = {
    {v.minSizeError,
     "store file - file has been cleaned because it is smaller "
     "than the required minimum file size in that directory",
     "minimum file size criteria", false},
    {v.checksumError,
     "store file - file has been cleaned because of a checksum "
     "error ",
     "checksum error", false},
    {writeErrorFlag == kOfsSimulatedIoError,
     "store file - file has been "
     "cleaned because of a simulated IO error ",
     "simulated IO error", false},
    {writeErrorFlag == kOfsMaxSizeError,
     "store file - file has been cleaned "
     "because you exceeded the maximum file size settings for this namespace "
     "branch",
     "maximum file size criteria", false},
    {writeErrorFlag == kOfsDiskFullError,
     "store file - file has been cleaned "
     "because the target disk filesystem got full and you didn't use "
     "reservation",
     "filesystem full", false},
    {writeErrorFlag == kOfsIoError,
     "store file - file has been cleaned "
     "because of an IO error during a write operation",
     "write IO error", true},
    {writeErrorFlag == kOfsFsRemovedError,
     "store file - file has been cleaned "
     "because the target filesystem has been unregistered",
     "FS removed", true},
    {v.targetSizeError,
     "store file - file has been cleaned because the stored "
     "file does not match the provided targetsize",
     "target size mismatch", false},
    {v.commitMismatch,
     "store file - file has been cleaned because the stored "
     "file does not match the reference meta-data size/checksum",
     "meta-data size/checksum mismatch", true},
    {v.overlapping,
     "store file - file has been cleaned because of an "
     "overlapping atomic upload and we are not the last uploader",
     "suppressed atomic uploadh", true},
    {v.archiveFailed, nullptr, nullptr, false},
    {true, "store file - file has been cleaned because of a client disconnect",
     "client disconnect", false},
  };

  for (const auto& d : verdicts) {
    if (!d.on) {
      continue;
    }

    if (!d.text) {
      // archive queueing failure: the reason is the queueing error
      kiv_warning("info=\"deleting on close\" fn=%s fstpath=%s reason=\"%s\"",
                  cap_path.c_str(), mFstPath.c_str(), v.archiveErrmsg.c_str());
      const std::string text = "store file - file has been cleaned because "
                               "of a queueing to archive error; reason=\"" +
                               v.archiveErrmsg + "\"";
      Fail("_close", EIO, text.c_str(), mShownPath.c_str());
      break;
    }

    if (d.error) {
      kiv_err("info=\"deleting on close\" fn=%s fstpath=%s reason=\"%s\"",
              cap_path.c_str(), mFstPath.c_str(), d.reason);
    } else {
      kiv_warning("info=\"deleting on close\" fn=%s fstpath=%s reason=\"%s\"",
                  cap_path.c_str(), mFstPath.c_str(), d.reason);
    }

    Fail("_close", EIO, d.text, mShownPath.c_str());
    break;
  }

  return SFS_ERROR;
}

int XrdFstOfsFile::CloseRepair(int rc)
{
  kiv_info("msg=\"repair on close\" path=%s", mShownPath.c_str());
  std::string q = "/?mgm.pcmd=adjustreplica&mgm.path=" + CapValue("mgm.path");
  int arc = Services().callManager(&error, CapValue("mgm.path").c_str(),
                                   CapValue("mgm.manager").c_str(), q, nullptr,
                                   0, false, true);

  if (arc == 0) {
    if (!mCommitFailed) {
      error.setErrInfo(0, "");
      rc = SFS_OK;
    }
  } else {
    kiv_err("msg=\"failed adjustreplica\" path=%s", mShownPath.c_str());
    Fail("_close", EIO,
         "create all replicas - uploaded file is at risk - "
         "only one replica has been successfully stored for fn=",
         mShownPath.c_str());
  }

  kiv_warning("msg=\"executed adjustreplica, file is at low risk due to "
              "missing replicas\" path=%s",
              mShownPath.c_str());
  return rc;
}

int XrdFstOfsFile::CloseEvent(const CloseVerdicts& v)
{
  if (!(mEventOnClose || mSyncEventOnClose) || !mLayout->IsEntryServer()) {
    return SFS_OK;
  }

  const char* ev =
    !mIsRW ? "closer" : (mSyncEventOnClose ? "sync::closew" : "closew");
  kiv_info("msg=\"notify\" event=\"%s\" workflow=\"%s\"", ev,
           mEventWorkflow.c_str());
  std::string q = "/?" + CloseEnvText(mCapOpaque.get());
  q += "&mgm.pcmd=event&mgm.event=";
  q += ev;
  q += std::string("&mgm.logid=") + logId;
  q += "&mgm.ruid=" + CapValue("mgm.ruid");
  q += "&mgm.rgid=" + CapValue("mgm.rgid");
  q += "&mgm.sec=" + CapValue("mgm.sec");

  if (!mEventWorkflow.empty()) {
    q += "&mgm.workflow=" + mEventWorkflow;
  }

  if (!v.archiveReqId.empty()) {
    q += "&mgm.archive_req_id=" + v.archiveReqId;
  }

  return Services().callManager(&error, CapValue("mgm.path").c_str(),
                                CapValue("mgm.manager").c_str(), q, nullptr, 30,
                                mSyncEventOnClose, false);
}

void XrdFstOfsFile::QueueWrittenRecord()
{
  XrdSysMutexHelper lock(gOFS.WrittenFilesQueueMutex);
  gOFS.WrittenFilesQueue.push(*mFmd);
}

int XrdFstOfsFile::ModifiedWhileInUse()
{
  struct stat st {};

  if (!mLayout || mLayout->Stat(&st)) {
    return 0;
  }

  int rc = 0;

  if (isReplication && !mIsRW) {
    if (gOFS.openedForWriting.isOpen(mFsId, mFileId)) {
      kiv_err("file is now open for writing - discarding replication "
              "[wopen=%d]", gOFS.openedForWriting.getUseCount(mFsId, mFileId));
      Fail("closeofs", EIO, "guarantee correctness - file has been opened for "
           "writing during replication", mShownPath.c_str());
      rc = SFS_ERROR;
    }

    if (st.st_mtime != updateStat.st_mtime) {
      kiv_err("%s", "file has been modified during replication");
      Fail("closeofs", EIO, "guarantee correctness -file has been modified "
           "during replication", mShownPath.c_str());
      rc = SFS_ERROR;
    }
  }

  return rc;
}

//------------------------------------------------------------------------------
// Report line
//------------------------------------------------------------------------------
void XrdFstOfsFile::ComputeStatistics(const std::vector<uint64_t>& vect,
                                      uint64_t& min, uint64_t& max,
                                      uint64_t& sum, double& sigma)
{
  kiv::fst::ComputeStatistics(vect, min, max, sum, sigma);
}

void XrdFstOfsFile::MakeReportEnv(std::string& report)
{
  ReportInput in;
  {
    std::lock_guard<std::mutex> lock(vecMutex);
    // moved: the close makes its one report line from them, and the file
    // is closed
    in.rvec = std::move(rvec);
    in.wvec = std::move(wvec);
    in.monReadvBytes = std::move(monReadvBytes);
    in.monReadSingleBytes = std::move(monReadSingleBytes);
    in.monReadvCount = std::move(monReadvCount);
  }
  in.logId = logId;
  in.hasCapPath = CapHas("mgm.path");
  in.capPath = CapValue("mgm.path");
  in.nsPath = mNsPath.c_str();
  in.fstPath = mFstPath.c_str();
  in.ruid = vid.uid;
  in.rgid = vid.gid;
  in.tident = mTident.c_str();
  in.hostName = gOFS.mHostName ? gOFS.mHostName : "";
  in.lid = mLid;
  in.fileId = mFileId;
  in.fsId = mFsId;
  in.openTime = openTime;
  in.closeTime = closeTime;
  in.rCalls = rCalls;
  in.wCalls = wCalls;
  in.sFwdBytes = sFwdBytes;
  in.sBwdBytes = sBwdBytes;
  in.sXlFwdBytes = sXlFwdBytes;
  in.sXlBwdBytes = sXlBwdBytes;
  in.nFwdSeeks = nFwdSeeks;
  in.nBwdSeeks = nBwdSeeks;
  in.nXlFwdSeeks = nXlFwdSeeks;
  in.nXlBwdSeeks = nXlBwdSeeks;
  in.timeToRead = timeToRead;
  in.timeToReadV = timeToReadV;
  in.timeToWrite = timeToWrite;
  in.timeToOpen = timeToOpen;
  in.timeToClose = timeToClose;
  in.rTime = rTime;
  in.rvTime = rvTime;
  in.wTime = wTime;
  in.openSize = openSize;
  in.closeSize = closeSize;
  in.deleteOnClose = deleteOnClose;
  in.ioPriorityClass = mIoPriorityClass;
  in.ioPriorityValue = mIoPriorityValue;
  in.ioPriorityErrorReported = mIoPriorityErrorReported;
  in.bandwidth = mBandwidth;
  in.msSleep = msSleep;
  in.secString = mSecString.c_str();
  in.tpc = ReportTpc::kNone;

  // the copy description of a copy open, read under the key maps' mutex
  if (mTpcFlag != kTpcNone && mTpcFlag != kTpcSrcCanDo) {
    XrdSysMutexHelper lock(gOFS.TpcMapMutex);
    in.tpc = mTpcFlag == kTpcDstSetup ? ReportTpc::kDstSetup :
             mTpcFlag == kTpcSrcSetup ? ReportTpc::kSrcSetup :
             ReportTpc::kSrcRead;
    in.tpcSrc = mFstTpcInfo.src;
    in.tpcDst = mFstTpcInfo.dst;
    in.tpcLfn = mFstTpcInfo.lfn;
    in.tpcPath = mFstTpcInfo.path;
  }

  if (ApplyDefaultIoPriority(mIoPriorityClass, mIoPriorityValue,
                             mIoPriorityErrorReported)) {
    // the members keep the default that was reported
  }

  report = MakeReportLine(in);
}

} // namespace kiv::fst
