// The mark of a replica whose bytes an open changes. An existing replica is
// overwritten in place: before the first byte changes, its
// "user.kiv.filecxerror" attribute and its record's file checksum error are
// set and made durable, so that whatever stops the open (a failed close, a
// client that goes, a node that dies) leaves a replica that no read serves.
// Only a commit the manager took clears the mark again.
#include "fst/XrdFstOfsFile.hh"

#include "common/Logging.hh"
#include "fst/filemd/FmdHandler.hh"
#include "fst/filemd/FmdHelper.hh"
#include "fst/http/NodeHttpFile.hh"
#include "fst/http/OwnCloud.hh"
#include "fst/io/FileIoPlugin.hh"
#include "fst/layout/Layout.hh"
#include "fst/storage/StorageService.hh"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kiv::fst {

namespace {

//! The attribute that names the chunked or ranged upload whose pieces may
//! go on writing a replica they flagged
constexpr const char* kUploadIdAttr = "user.kiv.uploadid";

//! The replica's inode, with its attributes, on the disk: 0 or errno
int SyncReplica(const std::string& path)
{
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);

  if (fd < 0) {
    return errno;
  }

  const int rc = ::fsync(fd) ? errno : 0;
  ::close(fd);
  return rc;
}

//! Store the record of the replica with the file checksum error set or
//! cleared; the other fields stay as stored (as the manager knows them).
//! Only a stored record is changed: one that is gone (the replica was
//! removed meanwhile, or the store cannot read it) is never made again from
//! the open's copy, which would make a removed replica exist in the store.
bool CommitRecordFlag(uint64_t fid, uint32_t fsid,
                      kiv::common::FmdHelper* open_record, bool flagged)
{
  if (!gOFS.mFmdHandler) {
    return false;
  }

  std::unique_ptr<kiv::common::FmdHelper> stored =
    gOFS.mFmdHandler->LocalGetFmd(fid, fsid, true, false, 0, 0, 0);

  if (!stored) {
    kiv_static_err("msg=\"no stored record to %s the flag of\" fsid=%lu "
                   "fxid=%08llx", flagged ? "set" : "clear",
                   (unsigned long) fsid, (unsigned long long) fid);
    return false;
  }

  kiv::common::FmdHelper* rec = stored.get();
  rec->mProtoFmd.set_filecxerror(flagged ? 1 : 0);

  if (open_record) {
    open_record->mProtoFmd.set_filecxerror(flagged ? 1 : 0);
  }

  try {
    // A mark must outlive a power cut: the record store syncs it
    return gOFS.mFmdHandler->Commit(rec) &&
           (!flagged || gOFS.mFmdHandler->SyncRecords(fsid));
  } catch (...) {
    return false;
  }
}

} // namespace

FileIo* XrdFstOfsFile::ReplicaIo() const
{
  return mLayout && mLayout->GetLocalReplicaPath() == mFstPath
         ? mLayout->GetFileIo() : nullptr;
}

bool XrdFstOfsFile::ReplicaFlagged() const
{
  if (mFmd && mFmd->mProtoFmd.filecxerror() != 0) {
    return true;
  }

  FileIo* io = ReplicaIo();
  return io ? FmdHandler::ReplicaAttrHasXsError(*io)
         : FmdHandler::ReplicaAttrHasXsError(mFstPath);
}

std::string XrdFstOfsFile::UploadPieceId() const
{
  // The same identity that lets the pieces of one upload write at once:
  // the pieces of the upload that flagged a replica may go on writing it
  return UploadIdentity(0);
}

bool XrdFstOfsFile::FlaggedToThisUpload() const
{
  const std::string piece = UploadPieceId();

  if (piece.empty()) {
    return false;
  }

  // Under the replica's mark lock: a piece of the same upload that flags
  // the replica meanwhile sets the flag and the upload's name together
  const auto lock = mWriterHold.MarkLock();
  std::unique_ptr<FileIo> io(FileIoPlugin::GetIoObject(mFstPath));
  std::string held;
  std::string flag;
  return io && io->attrGet(kUploadIdAttr, held) == 0 && held == piece &&
         io->attrGet("user.kiv.filecxerror", flag) == 0 && flag == "1";
}

bool XrdFstOfsFile::StillFlagged() const
{
  const auto lock = mWriterHold.MarkLock();
  std::unique_ptr<kiv::common::FmdHelper> stored;

  if (gOFS.mFmdHandler) {
    stored = gOFS.mFmdHandler->LocalGetFmd(mFileId, mFsId, true, false, 0, 0,
                                           0);
  }

  return !stored || stored->mProtoFmd.filecxerror() != 0 ||
         FmdHandler::ReplicaAttrHasXsError(mFstPath);
}

bool XrdFstOfsFile::CommitLeavesUploadIncomplete() const
{
  // The gateway's last piece knows its upload complete (the chunk mark or
  // the range says so)
  const bool known_last = mIsOCchunk && mTident == "http" && !mPieceNotLast;
  return mWriterHold.Held() && !mWriterHold.Completes(!known_last);
}

bool XrdFstOfsFile::FlagForUpload()
{
  const std::string piece = UploadPieceId();
  std::unique_ptr<FileIo> io(FileIoPlugin::GetIoObject(mFstPath));
  const bool ok = io && io->attrSet("user.kiv.filecxerror", "1") == 0 &&
                  (piece.empty() || io->attrSet(kUploadIdAttr, piece) == 0);

  if (!ok) {
    kiv_crit("msg=\"unable to flag the replica to its unfinished upload\" "
             "fsid=%lu fxid=%08llx errno=%d", (unsigned long) mFsId,
             (unsigned long long) mFileId, errno);
  } else {
    kiv_info("msg=\"replica left flagged to its unfinished upload\" "
             "fsid=%lu fxid=%08llx upload=%s", (unsigned long) mFsId,
             (unsigned long long) mFileId, piece.c_str());
  }

  return ok;
}

int XrdFstOfsFile::MarkBeforeChange(const char* op)
{
  if (mMarked || !mIsRW || isCreation || mIsDevNull) {
    return SFS_OK;
  }

  // Under the replica's mark lock: a piece of the same upload that commits
  // meanwhile decides whether to clear the mark after this one is set
  const auto lock = mWriterHold.MarkLock();
  std::unique_ptr<FileIo> io(FileIoPlugin::GetIoObject(mFstPath));
  const std::string piece = UploadPieceId();
  // The record first, synced: it is what the node counts. A node that dies
  // between the two leaves a flagged record (the replica refused and
  // counted), never a replica refused by its attribute alone that no
  // counter shows. The attribute then keeps readers out also when the
  // record store fails later.
  const bool recorded = CommitRecordFlag(mFileId, mFsId, mFmd.get(), true);
  bool ok = recorded && io && io->attrSet("user.kiv.filecxerror", "1") == 0;

  if (ok && !piece.empty()) {
    ok = io->attrSet(kUploadIdAttr, piece) == 0;
  }

  const int attr_errno = ok || !recorded ? 0 : errno;
  const int sync_errno = ok ? SyncReplica(mFstPath) : 0;

  if (!ok || sync_errno) {
    kiv_crit("msg=\"unable to mark the replica before changing it\" "
             "fsid=%lu fxid=%08llx attr_errno=%d record=%d sync_errno=%d",
             (unsigned long) mFsId, (unsigned long long) mFileId, attr_errno,
             recorded, sync_errno);
    hasWriteError = true;
    mWrDelete = true;
    const std::string text = std::string(op) +
                             " - unable to mark the replica before changing "
                             "it fn=";
    return Fail(op, EIO, text.c_str(), mShownPath.c_str());
  }

  mMarked = true;
  kiv_info("msg=\"replica marked before its bytes change\" fsid=%lu "
           "fxid=%08llx op=%s", (unsigned long) mFsId,
           (unsigned long long) mFileId, op);
  return SFS_OK;
}

bool XrdFstOfsFile::MarkBeforeChunkedUpload()
{
  return MarkBeforeChange("write") == SFS_OK;
}

void XrdFstOfsFile::ClearMarkAfterCommit()
{
  // A piece of a chunked or ranged upload that is not complete (a piece
  // before the last, pieces still writing, one abandoned): the replica
  // holds a part of the new bytes until the piece that completes it commits
  if (mKeepForUpload) {
    return;
  }

  // A piece that shared the replica may have marked it
  if (!(mMarked || mWasFlagged || mWriterHold.Shared())) {
    return;
  }

  // A piece that joined since the commit was stored marks the replica (or
  // has marked it): its mark stays. The caller holds the mark lock.
  if (CommitLeavesUploadIncomplete()) {
    kiv_info("msg=\"mark kept for the pieces still writing\" fsid=%lu "
             "fxid=%08llx", (unsigned long) mFsId,
             (unsigned long long) mFileId);
    return;
  }

  // The attribute first, the record last: a node that dies between the two
  // leaves the record flagged (refused and counted), never a replica
  // refused by its attribute alone
  std::unique_ptr<FileIo> io(FileIoPlugin::GetIoObject(mFstPath));

  // The gateway's mark of the chunked upload this commit completed goes
  // before the flag: a replica refused for its mark alone would be neither
  // served nor counted
  if (mIsOCchunk && io) {
    std::string text;
    kiv::common::OwnCloud::ChunkMark mark;

    // (the completed upload is remembered: a chunk of it sent again
    // repeats it)
    if (io->attrGet(kiv::common::OwnCloud::kChunkMarkAttr, text) == 0 &&
        kiv::common::OwnCloud::ChunkMark::Parse(text, mark) &&
        mark.Complete() &&
        !NodeHttpFile::RecordCompletedChunkUpload(*io, mark)) {
      kiv_err("msg=\"unable to remove the mark of a completed chunked "
              "upload\" fxid=%08llx errno=%d", (unsigned long long) mFileId,
              errno);
      return;
    }
  }

  if (!io || io->attrSet("user.kiv.filecxerror", "0")) {
    kiv_err("unable to set extended attribute <kiv.filecxerror> errno=%d",
            errno);
    return;
  }

  if (!CommitRecordFlag(mFileId, mFsId, mFmd.get(), false)) {
    // The replica stays refused and counted: a repair is asked for a sound
    // replica, nothing is lost
    kiv_crit("msg=\"unable to clear the flag of a committed replica\" "
             "fsid=%lu fxid=%08llx", (unsigned long) mFsId,
             (unsigned long long) mFileId);
    return;
  }

  {
    std::string held;

    if (io->attrGet(kUploadIdAttr, held) == 0) {
      io->attrDelete(kUploadIdAttr);
    }
  }

  if (mWasFlagged) {
    kiv_info("msg=\"flag of the replica cleared by a committed upload\" "
             "fsid=%lu fxid=%08llx", (unsigned long) mFsId,
             (unsigned long long) mFileId);
  }

  if (gOFS.Storage) {
    gOFS.Storage->ForgetDamagedReplica(mFileId, mFsId);
  }
}

void XrdFstOfsFile::ClearCommitPending()
{
  if (!mFmd || !mFmd->mProtoFmd.commitpending() || !gOFS.mFmdHandler) {
    return;
  }

  mFmd->mProtoFmd.set_commitpending(false);
  // The stored record as it is now: only its pending commit changes
  std::unique_ptr<kiv::common::FmdHelper> stored =
    gOFS.mFmdHandler->LocalGetFmd(mFileId, mFsId, true, false, 0, 0, 0);

  if (!stored || !stored->mProtoFmd.commitpending()) {
    return;
  }

  stored->mProtoFmd.set_commitpending(false);
  bool kept = false;

  try {
    kept = gOFS.mFmdHandler->Commit(stored.get());
  } catch (...) {
    kept = false;
  }

  if (!kept) {
    // Nothing is lost: its next read asks the manager, which lists it
    kiv_err("msg=\"unable to record that the manager took the commit\" "
            "fsid=%lu fxid=%08llx", (unsigned long) mFsId,
            (unsigned long long) mFileId);
  }
}

void XrdFstOfsFile::FlagAfterReadMismatch()
{
  if (!mReadMismatch || mFlaggedByRead || hasReadError || mIsRW) {
    return;
  }

  mFlaggedByRead = true;
  // The stored record must still be the one this open read against: a
  // writer that committed meanwhile changed the bytes the read saw
  std::unique_ptr<kiv::common::FmdHelper> stored;

  if (gOFS.mFmdHandler) {
    stored = gOFS.mFmdHandler->LocalGetFmd(mFileId, mFsId, true, false, 0, 0,
                                           0);
  }

  if (!stored || !mFmd ||
      stored->mProtoFmd.checksum() != mFmd->mProtoFmd.checksum() ||
      stored->mProtoFmd.size() != mFmd->mProtoFmd.size() ||
      gOFS.openedForWriting.isOpen(mFsId, mFileId)) {
    kiv_warning("msg=\"checksum mismatch of a read not flagged, the replica "
                "changed meanwhile\" fsid=%lu fxid=%08llx",
                (unsigned long) mFsId, (unsigned long long) mFileId);
    return;
  }

  FlagDamagedReplica("checksum mismatch found by a complete read");
}

void XrdFstOfsFile::FlagMisSizedReplica(const struct stat& seen)
{
  using kiv::common::FmdHelper;
  // Under the replica's mark lock: readers that find the replica's size
  // wrong at once flag and report it once
  const auto lock = mWriterHold.MarkLock();
  // The open read the record before it looked at the disk: a writer that
  // committed in between makes a sound replica look wrong. The record as
  // stored now, and the replica file as it is now, must still tell so.
  std::unique_ptr<FmdHelper> stored;

  if (gOFS.mFmdHandler) {
    stored = gOFS.mFmdHandler->LocalGetFmd(mFileId, mFsId, true, false, 0, 0,
                                           0);
  }

  struct stat now {};
  struct stat at_path {};
  const auto same = [&seen](const struct stat& st) {
    return st.st_dev == seen.st_dev && st.st_ino == seen.st_ino &&
           st.st_size == seen.st_size &&
           st.st_ctim.tv_sec == seen.st_ctim.tv_sec &&
           st.st_ctim.tv_nsec == seen.st_ctim.tv_nsec;
  };
  const bool unchanged = mLayout && mLayout->Stat(&now) == 0 && same(now) &&
                         ::lstat(mFstPath.c_str(), &at_path) == 0 &&
                         same(at_path);
  const bool differs =
    stored && stored->mProtoFmd.size() != FmdHelper::UNDEF &&
    stored->mProtoFmd.size() != static_cast<uint64_t>(seen.st_size);
  const bool shorter =
    stored && stored->mProtoFmd.size() > static_cast<uint64_t>(seen.st_size);

  if (!unchanged || !differs ||
      gOFS.openedForWriting.isOpen(mFsId, mFileId)) {
    kiv_warning("msg=\"replica whose size differs from its record not "
                "flagged, the replica or its record changed meanwhile\" "
                "fsid=%lu fxid=%08llx unchanged=%d stored_size=%llu "
                "disk_size=%lld",
                (unsigned long) mFsId, (unsigned long long) mFileId,
                unchanged ? 1 : 0,
                stored ? (unsigned long long) stored->mProtoFmd.size() : 0ULL,
                (long long) seen.st_size);
    return;
  }

  if (stored->mProtoFmd.filecxerror() != 0) {
    kiv_info("msg=\"replica whose size differs from its record is flagged "
             "already\" fsid=%lu fxid=%08llx", (unsigned long) mFsId,
             (unsigned long long) mFileId);
    return;
  }

  FlagDamagedReplica(shorter ? "replica shorter than its record" :
                     "replica longer than its record");
}

} // namespace kiv::fst
