// Client data operations of an open replica: read, vector read, write,
// stat, truncate, sync and file control, with round-robin scheduling,
// bandwidth limit, running checksum and obfuscation.
#include "fst/XrdFstOfsFile.hh"
#include "fst/RequestOrder.hh"

#include "common/Logging.hh"
#include "fst/checksum/CheckSum.hh"
#include "fst/filemd/FmdHelper.hh"
#include "fst/layout/Layout.hh"

#include <XrdCl/XrdClXRootDResponses.hh>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace kiv::fst {

namespace {

//! Holds a round-robin turn for the duration of one operation
struct RRTurn {
  std::mutex* mtx = nullptr;
  ~RRTurn()
  {
    if (mtx) {
      mtx->unlock();
    }
  }
};

//! A client's offset and length name bytes a file offset can hold: from 0
//! up to 2^63 - 1. Anything else is refused before a byte or a count
//! changes (an end beyond it would wrap to a negative offset).
bool WithinFileOffsets(long long offset, long long length)
{
  return offset >= 0 && length >= 0 && offset <= INT64_MAX - length;
}

uint64_t InodeOf(uint64_t fid)
{
  static const bool sNewInodes = [] {
    const char* v = getenv("KIV_USE_NEW_INODES");
    return v && v[0] == '1';
  }();
  return sNewInodes ? (fid | (1ULL << 63)) : (fid << 28);
}

} // namespace

void XrdFstOfsFile::BandwidthPause()
{
  if (!mBandwidth) {
    return;
  }

  gettimeofday(&currentTime, &tz);
  const float elapsed = static_cast<float>(
                          (currentTime.tv_sec - openTime.tv_sec) * 1000 +
                          (currentTime.tv_usec - openTime.tv_usec) / 1000);
  const float expected = static_cast<float>(
                           (totalBytes / static_cast<uint64_t>(mBandwidth)) / 1000.0);

  if (elapsed < expected) {
    // Sleep the current deficit only; the total of all pauses is reported.
    const uint64_t deficit = static_cast<uint64_t>(expected - elapsed);
    msSleep += deficit;
    std::this_thread::sleep_for(std::chrono::milliseconds(deficit));
  }
}

int XrdFstOfsFile::read(XrdSfsFileOffset fileOffset, XrdSfsXferSize amount)
{
  RequestOrder order(this);
  // Without XRootD's storage layer there is nothing to pre-read into
  int rc = UseOfsBase() ? XrdOfsFile::read(fileOffset, amount) : SFS_OK;
  kiv_debug("rc=%d offset=%lu size=%llu", rc, (unsigned long) fileOffset,
            (unsigned long long) amount);
  return rc;
}

XrdSfsXferSize XrdFstOfsFile::read(XrdSfsFileOffset offset, char* buffer,
                                   XrdSfsXferSize length)
{
  RequestOrder order(this);
  gettimeofday(&rStart, &tz);
  RRTurn turn;

  if (!mAppRR.empty()) {
    OpenFileTracker& tr = mIsRW ? gOFS.openedForWriting : gOFS.openedForReading;
    turn.mtx = tr.scheduleRR(static_cast<uint32_t>(mFsId), mAppRR);

    if (turn.mtx) {
      turn.mtx->lock();
    }
  }

  kiv_debug("fileOffset=%lli, buffer_size=%i", (long long) offset, length);

  if (!WithinFileOffsets(offset, length)) {
    return Fail("read", EINVAL, "read - offset or length out of range fn=",
                FileName());
  }

  if (TpcReadInterrupted()) {
    return Fail("read", EINTR, "read - tpc transfer interrupted by client "
                "disconnect", FileName());
  }

  if (!mLayout) {
    return Fail("read", EBADF, "read - file is not open", mShownPath.c_str());
  }

  if (!hmac.key.empty() && mLayout->IsEntryServer() &&
      !Services().obfuscate) {
    return Fail("read", ENOTSUP, "read - obfuscated file cannot be restored "
                "on this node fn=", FileName());
  }

  BandwidthPause();
  int rc = static_cast<int>(mLayout->Read(offset, buffer, length, false));
  kiv_debug("layout read %d checkSum %d", rc, mCheckSum ? 1 : 0);

  if (rc > 0) {
    {
      std::lock_guard<std::mutex> lock(mChecksumMutex);

      if (mCheckSum && !mHasWrite) {
        mCheckSum->Add(buffer, rc, offset);
      }
    }

    if (mLayout->IsEntryServer() && !hmac.key.empty()) {
      Services().obfuscate(buffer, rc, offset, hmac, false);
    }

    totalBytes += rc;
    rOffset = offset + rc;
  }

  if (rc < 0) {
    kiv_crit("block-read error=%d offset=%llu len=%llu file=%s",
             error.getErrInfo(), (unsigned long long) offset,
             (unsigned long long) length, FileName());
    hasReadError = true;
  }

  kiv_debug("rc=%d offset=%lu size=%llu", rc, (unsigned long) offset,
            (unsigned long long) length);
  bool dirty = false;
  {
    std::lock_guard<std::mutex> lock(mChecksumMutex);
    dirty = mCheckSum && mCheckSum->NeedsRecalculation();
  }

  if ((offset + length) >= openSize && mCheckSum && !mHasWrite && !dirty &&
      VerifyChecksum()) {
    // The whole file was read and its bytes are not those of its record
    FlagAfterReadMismatch();
    return Fail("read", EIO, "read file - wrong file checksum fn=", FileName());
  }

  AddLayoutReadTime();
  return rc;
}

int XrdFstOfsFile::read(XrdSfsAio*)
{
  return Fail("read_aio", EOPNOTSUPP, "read aio - operation not supported", "");
}

XrdSfsXferSize XrdFstOfsFile::readv(XrdOucIOVec* readV, int readCount)
{
  RequestOrder order(this);
  kiv_debug("read count=%i", readCount);
  gettimeofday(&rvStart, &tz);

  if (!mLayout) {
    return Fail("readv", EBADF, "readv - file is not open", mShownPath.c_str());
  }

  if (!hmac.key.empty()) {
    // The stored bytes of an obfuscated file are never handed out as they are
    return Fail("readv", ENOTSUP, "readv - vector read of an obfuscated file "
                "is not supported fn=", FileName());
  }

  XrdCl::ChunkList chunks;
  uint32_t total = 0;

  for (int i = 0; i < readCount; ++i) {
    if (!WithinFileOffsets(readV[i].offset, readV[i].size)) {
      return Fail("readv", EINVAL, "readv - offset or length out of range fn=",
                  FileName());
    }

    chunks.emplace_back(readV[i].offset, readV[i].size, readV[i].data);
    total += static_cast<uint32_t>(readV[i].size);
  }

  int64_t rc = mLayout->ReadV(chunks, total);

  if (rc > 0) {
    totalBytes += rc;
  }

  AddLayoutReadVTime();

  if (rc < 0) {
    // A failed vector read is a failure for the client, never 0 bytes
    if (error.getErrInfo() == 0) {
      return Fail("readv", EIO, "readv - vector read failed fn=", FileName());
    }

    return SFS_ERROR;
  }

  return static_cast<XrdSfsXferSize>(rc);
}

XrdSfsXferSize XrdFstOfsFile::write(XrdSfsFileOffset offset,
                                    const char* buffer, XrdSfsXferSize length)
{
  RequestOrder order(this);
  gettimeofday(&wStart, &tz);

  if (gOFS.mSimUnresponsive) {
    kiv_warning("%s", "simulating unresponsiveness in write delaying by 120s");
    struct timespec ts {120, 0};

    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
  }

  if (!WithinFileOffsets(offset, length)) {
    // a refused write fails the upload: it is not committed
    hasWriteError = true;
    mWrDelete = true;
    return Fail("write", EINVAL, "write - offset or length out of range fn=",
                FileName());
  }

  if (mIsDevNull) {
    kiv_debug("offset=%llu, length=%li discarded for sink file",
              (unsigned long long) offset, (long) length);
    mMaxOffsetWritten = offset + length;
    AddLayoutWriteTime();
    return length;
  }

  if (!mLayout) {
    return Fail("write", EBADF, "write - file is not open", mShownPath.c_str());
  }

  RRTurn turn;

  if (!mAppRR.empty()) {
    OpenFileTracker& tr = mIsRW ? gOFS.openedForWriting : gOFS.openedForReading;

    if (auto node = tr.scheduleRR(0, mAppRR)) {
      node->lock();
      node->unlock();
    }

    turn.mtx = tr.scheduleRR(static_cast<uint32_t>(mFsId), mAppRR);

    if (turn.mtx) {
      turn.mtx->lock();
    }
  }

  BandwidthPause();

  // A write the file system cannot hold fails whole (none of its bytes or
  // a part of them stored): refused before an existing replica is marked,
  // it leaves the replica as it was and served
  if (length > 0 && EndsBeyondLargestFile(offset + length)) {
    hasWriteError = true;
    mWrDelete = true;
    return Fail("write", EFBIG,
                "write - the file system holds no file that long fn=",
                FileName());
  }

  // An existing replica is marked before its first byte changes
  if (length > 0 && MarkBeforeChange("write")) {
    return SFS_ERROR;
  }

  {
    std::lock_guard<std::mutex> lock(mChecksumMutex);

    if (mCheckSum) {
      if (static_cast<uint64_t>(offset) != mWritePosition) {
        mCheckSum->SetDirty();
      }

      mWritePosition = offset + length;
    }
  }
  const bool obfuscate = mLayout->IsEntryServer() && !hmac.key.empty();
  // The caller's buffer is transformed in place (no copy of the data)
  char* data = const_cast<char*>(buffer);

  if (obfuscate) {
    if (!Services().obfuscate) {
      hasWriteError = true;
      mWrDelete = true;
      return Fail("write", ENOTSUP, "write - file obfuscation is not available "
                  "on this node fn=", FileName());
    }

    Services().obfuscate(data, length, offset, hmac, true);
  }

  int rc = static_cast<int>(mLayout->Write(offset, data, length));

  if (rc < 0 && isCreation && !mTarvex && mLayout->GetLastErrCode() == EREMOTEIO
      && LayoutPlugin::GetLayoutType(mLid) == kReplica) {
    repairOnClose = true;
    rc = length;
  }

  if (rc > 0) {
    // counted once the bytes are in the file: a piece of the upload whose
    // checksum was read before them reads it again before its commit
    mWriterHold.Changed();
    {
      std::lock_guard<std::mutex> lock(mChecksumMutex);

      if (mCheckSum) {
        mCheckSum->Add(data, rc, offset);
      }
    }
    totalBytes += rc;

    if (static_cast<uint64_t>(offset + length) > mMaxOffsetWritten) {
      mMaxOffsetWritten = offset + length;
    }
  }

  kiv_debug("rc=%d offset=%lu size=%lu", rc, (unsigned long) offset,
            (unsigned long) length);

  if (rc >= 0) {
    mHasWrite = true;

    if (mLayout->IsEntryServer() || isReplication) {
      std::lock_guard<std::mutex> lock(vecMutex);
      wvec.push_back(rc);
    }
  } else {
    const int lerr = mLayout->GetLastErrCode();

    if (!hasWriteError || KIV_LOG_ENABLED_(LOG_DEBUG)) {
      kiv_crit("block-write error=%d offset=%llu len=%llu file=%s", lerr,
               (unsigned long long) offset, (unsigned long long) length,
               FileName());
    }

    hasWriteError = true;
    mWrDelete = true;

    // A write the disk failed may have stored a part of its bytes: the
    // replica counts as changed (an existing one is flagged at the close)
    if (writeErrorFlag == kOfsIoError) {
      mHasWrite = true;
    }

    std::string reason;

    if (isCreation) {
      switch (writeErrorFlag) {
      case kOfsSimulatedIoError:
        reason = " => file has been removed because of a simulated IO error";
        break;

      case kOfsDiskFullError:
        reason = " => file has been removed because the target filesystem  was "
                 "full";
        break;

      case kOfsMaxSizeError:
        reason = " => file has been removed because the maximum target filesize "
                 "defined for that subtree was exceeded (maxsize=" +
                 std::to_string(mMaxSize) + " bytes)";
        break;

      case kOfsIoError:
        reason = " => file has been removed due to an IO error on the target "
                 "filesystem";
        break;

      default:
        reason = " => file has been removed due to an IO error (unspecified)";
        break;
      }

      const std::string text = std::string(error.getErrText()) + reason;
      error.setErrInfo(error.getErrInfo(), text.c_str());
    }

    kiv_err("block-write error=%d offset=%llu len=%llu file=%s error=\"%s\"",
            error.getErrInfo(), (unsigned long long) offset,
            (unsigned long long) length, FileName(), reason.c_str());
  }

  AddLayoutWriteTime();
  return rc;
}

bool XrdFstOfsFile::EndsBeyondLargestFile(long long end)
{
  // Only where a mark would come next: a new replica is removed whatever its
  // write stored, a marked one stays flagged
  if (mMarked || !mIsRW || isCreation || mIsDevNull || !ReplicaIo()) {
    return false;
  }

  const int fd = fdofs();

  if (fd < 0) {
    return false;
  }

  // The file system's seek refuses an offset beyond its largest file with
  // EINVAL, as its write refuses to store there (EFBIG); the writes here
  // name their offsets, the descriptor's own offset is put back
  const off_t at = ::lseek(fd, 0, SEEK_CUR);

  if (at < 0) {
    return false;
  }

  if (::lseek(fd, static_cast<off_t>(end), SEEK_SET) < 0) {
    return errno == EINVAL;
  }

  ::lseek(fd, at, SEEK_SET);
  return false;
}

int XrdFstOfsFile::write(XrdSfsAio*)
{
  return Fail("write_aio", EOPNOTSUPP, "write aio - operation not supported",
              "");
}

XrdSfsXferSize XrdFstOfsFile::pgRead(XrdSfsFileOffset offset, char* buffer,
                                     XrdSfsXferSize rdlen, uint32_t* csvec,
                                     uint64_t opts)
{
  RequestOrder order(this);
  return XrdSfsFile::pgRead(offset, buffer, rdlen, csvec, opts);
}

int XrdFstOfsFile::pgRead(XrdSfsAio*, uint64_t)
{
  return Fail("read_aio", EOPNOTSUPP, "read aio - operation not supported", "");
}

XrdSfsXferSize XrdFstOfsFile::pgWrite(XrdSfsFileOffset offset, char* buffer,
                                      XrdSfsXferSize wrlen, uint32_t* csvec,
                                      uint64_t opts)
{
  RequestOrder order(this);
  return XrdSfsFile::pgWrite(offset, buffer, wrlen, csvec, opts);
}

int XrdFstOfsFile::pgWrite(XrdSfsAio*, uint64_t)
{
  return Fail("write_aio", EOPNOTSUPP, "write aio - operation not supported",
              "");
}

int XrdFstOfsFile::sync()
{
  RequestOrder order(this);
  if (mTpcFlag == kTpcDstSetup) {
    return TpcSync();
  }

  if (!mLayout) {
    return mIsDevNull ? SFS_OK : Fail("sync", EBADF, "sync - file is not open",
                                      mShownPath.c_str());
  }

  return mLayout->Sync();
}

int XrdFstOfsFile::sync(XrdSfsAio*)
{
  return Fail("sync_aio", EOPNOTSUPP, "sync aio - operation not supported", "");
}

int XrdFstOfsFile::stat(struct stat* buf)
{
  RequestOrder order(this);
  if (mIsDevNull) {
    buf->st_size = mMaxOffsetWritten;
    return SFS_OK;
  }

  if (mRainReconstruct) {
    buf->st_size = mRainSize;
    return SFS_OK;
  }

  int rc = SFS_OK;

  if (!mLayout) {
    return Fail("stat", ENXIO, "stat - no layout to determine file size ",
                mShownPath.c_str());
  }

  if (mLayout->Stat(buf)) {
    rc = Fail("stat", EIO, "stat - cannot stat layout to determine file size ",
              mShownPath.c_str());
  } else {
    buf->st_ino = InodeOf(mFileId);
  }

  buf->st_dev = static_cast<dev_t>((buf->st_mtim.tv_nsec & 0x7fffffff) |
                                   0x80000000UL);
  kiv_info("path=%s fxid=%08llx size=%lu mtime=%lu.%lu", mShownPath.c_str(),
           (unsigned long long) mFileId, (unsigned long) buf->st_size,
           (unsigned long) buf->st_mtim.tv_sec,
           (unsigned long) buf->st_mtim.tv_nsec);
  return rc;
}

int XrdFstOfsFile::truncate(XrdSfsFileOffset size)
{
  RequestOrder order(this);
  kiv_info("openSize=%llu fsize=%llu ", (unsigned long long) openSize,
           (unsigned long long) size);

  if (size < 0) {
    return Fail("truncate", EINVAL, "truncate - size out of range fn=",
                FileName());
  }

  if (mIsDevNull) {
    return SFS_OK;
  }

  if (!mLayout) {
    return Fail("truncate", EBADF, "truncate - file is not open",
                mShownPath.c_str());
  }

  // A size beyond the limit is refused as a write beyond it is
  if (mMaxSize != 0 && size > mMaxSize) {
    writeErrorFlag = kOfsMaxSizeError;
    hasWriteError = true;
    mWrDelete = true;
    const std::string limit = CapHas("mgm.maxsize") ? CapValue("mgm.maxsize") :
                              std::to_string(mMaxSize);
    return Fail("truncate", ENOSPC, "truncate - your file exceeds the maximum "
                "file size setting of bytes<=", limit.c_str());
  }

  // A truncation to the size the replica has changes nothing: no mark
  if (!mMarked && !isCreation) {
    struct stat st {};

    if (mLayout->Stat(&st) == 0 && st.st_size == size) {
      mWritePosition = size;
      return SFS_OK;
    }
  }

  if (MarkBeforeChange("truncate")) {
    return SFS_ERROR;
  }

  errno = 0;
  error.setErrCode(0);

  if (mLayout->Truncate(size)) {
    mWriterHold.Changed();
    return TruncateFailed(size);
  }

  mWriterHold.Changed();
  TruncateChecksum(size);

  if (size != openSize) {
    mHasWrite = true;
  }

  mWritePosition = size;
  return SFS_OK;
}

int XrdFstOfsFile::TruncateFailed(XrdSfsFileOffset size)
{
  // A failed modifying call fails the upload as a failed write does: the
  // close commits nothing, a new file goes, an existing one stays flagged
  const int saved = errno;
  const int err = error.getErrInfo() > 0 ? error.getErrInfo() :
                  (saved > 0 ? saved : EIO);
  hasWriteError = true;
  mWrDelete = true;
  writeErrorFlag = kOfsIoError;
  kiv_err("msg=\"truncate failed\" fxid=%08llx size=%lld errno=%d",
          (unsigned long long) mFileId, (long long) size, err);
  return Fail("truncate", err, "truncate - unable to truncate the replica fn=",
              mShownPath.c_str());
}

int XrdFstOfsFile::fctl(const int cmd, int alen, const char* args,
                        const XrdSecEntity* client)
{
  RequestOrder order(this);
  kiv_debug("cmd=%i, args=%s", cmd, args ? args : "");

  if (cmd == SFS_FCTL_SPEC1 && args && alen > 0) {
    if (strncmp(args, "delete", alen) == 0) {
      kiv_warning("Setting deletion flag for file %s", mFstPath.c_str());
      viaDelete = true;
      return SFS_OK;
    }

    if (strncmp(args, "nochecksum", alen) == 0) {
      kiv_warning("Setting nochecksum flag for file %s", mFstPath.c_str());
      // Only the last piece of a chunked or ranged upload is checksummed:
      // the earlier ones leave a replica flagged by the upload flagged
      mPieceNotLast = mIsOCchunk;
      {
        std::lock_guard<std::mutex> lock(mChecksumMutex);
        mCheckSum.reset();
      }

      if (!mLayout) {
        return SFS_OK;
      }

      return mLayout->Fctl(std::string(args, alen), client);
    }
  }

  error.setErrInfo(ENOTSUP, "fctl command not supported");
  return SFS_ERROR;
}

int XrdFstOfsFile::fctl(const int cmd, const char* args,
                        XrdOucErrInfo& out_error)
{
  RequestOrder order(this);
  (void) args;

  if (cmd == SFS_FCTL_GETFD) {
    out_error.setErrCode(-1);
    return SFS_OK;
  }

  out_error.setErrInfo(ENOTSUP, "fctl command not supported");
  return SFS_ERROR;
}

} // namespace kiv::fst
