// Checksums of replicas whose size a truncation changed.
//
// A truncation that grows a file appends zeros. When the running checksum
// covers every byte before the old end (a new file written in order, or an
// existing replica this open has not read or changed, whose stored value is
// continued), a type that can do so takes the zeros arithmetically and the
// close commits that value without reading anything. In every other case
// (a shrinking truncation, a write into bytes before the old end, a type
// that cannot add zeros) the close computes the checksum over the replica's
// data extents: the data are read, the holes are added as zeros without
// reading them. A close never commits a changed size without its checksum:
// when that computation fails, the upload fails as on a checksum error.
#include "fst/XrdFstOfsFile.hh"

#include "common/Logging.hh"
#include "fst/checksum/CheckSum.hh"
#include "fst/checksum/ExtentChecksum.hh"
#include "fst/filemd/FmdHelper.hh"
#include "fst/io/FileIoPlugin.hh"
#include "fst/layout/Layout.hh"

#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>

namespace kiv::fst {

void XrdFstOfsFile::TruncateChecksum(XrdSfsFileOffset size)
{
  std::lock_guard<std::mutex> lock(mChecksumMutex);

  if (!mCheckSum) {
    return;
  }

  // The close checks the value against the replica's end from now on
  mTruncated = true;
  const uint64_t to = static_cast<uint64_t>(size);

  if (to == mWritePosition) {
    return;
  }

  // Grown past the bytes the checksum has seen: the new bytes are zeros,
  // which a checksum type that can do so takes without reading them
  if (to > mWritePosition && !mCheckSum->NeedsRecalculation() &&
      ResumeStoredChecksum() &&
      mCheckSum->AddZeros(static_cast<size_t>(to - mWritePosition))) {
    return;
  }

  mCheckSum->SetDirty();
}

bool XrdFstOfsFile::ResumeStoredChecksum()
{
  if (static_cast<uint64_t>(mCheckSum->GetLastOffset()) == mWritePosition) {
    return true;
  }

  // Only an existing replica that this open has neither read nor changed
  // holds the bytes its record describes
  if (isCreation || !mFmd || mCheckSum->GetLastOffset() != 0 || openSize <= 0 ||
      mWritePosition != static_cast<uint64_t>(openSize)) {
    return false;
  }

  const auto& rec = mFmd->mProtoFmd;

  // The flag this open set before its first change says nothing of the
  // bytes yet: only a flag the replica had before counts
  const bool flagged = mWasFlagged || (rec.filecxerror() != 0 && !mMarked);

  if (rec.size() != static_cast<uint64_t>(openSize) || flagged ||
      !mCheckSum->ResumeFromHex(openSize, rec.checksum())) {
    return false;
  }

  // The replica's own attributes must name the same type and value: a
  // record of another checksum type, or one the replica does not agree
  // with, is not continued
  std::unique_ptr<FileIo> io(FileIoPlugin::GetIoObject(mFstPath));
  std::string type;
  char stored[64] = {};
  size_t stored_len = sizeof(stored);
  int len = 0;
  const char* bin = mCheckSum->GetBinChecksum(len);

  if (io && io->attrGet("user.kiv.checksumtype", type) == 0 &&
      type == mCheckSum->GetName() &&
      io->attrGet("user.kiv.checksum", stored, stored_len) == 0 &&
      stored_len == static_cast<size_t>(len) &&
      memcmp(stored, bin, stored_len) == 0) {
    return true;
  }

  kiv_info("msg=\"stored checksum not continued\" fxid=%08llx",
           (unsigned long long) mFileId);
  mCheckSum->Reset();
  return false;
}

bool XrdFstOfsFile::ChecksumTruncatedReplica()
{
  std::lock_guard<std::mutex> lock(mChecksumMutex);

  if (!mTruncated || !mHasWrite || !mIsRW || !mCheckSum || !mLayout) {
    return true;
  }

  struct stat st {};

  if (mLayout->Stat(&st)) {
    kiv_err("msg=\"cannot stat the truncated replica for its checksum\" "
            "fxid=%08llx",
            (unsigned long long) mFileId);
    return false;
  }

  // The running value still covers exactly the bytes the replica holds
  if (!mCheckSum->NeedsRecalculation() &&
      mCheckSum->GetLastOffset() == st.st_size) {
    return true;
  }

  off_t size = st.st_size;
  ExtentChecksumStats stats;
  std::string why;

  if (!ChecksumOverReplicaExtents(fdofs(), size, stats, why)) {
    kiv_err("msg=\"checksum of the truncated replica failed\" fxid=%08llx "
            "size=%lld reason=\"%s\"",
            (unsigned long long) mFileId, (long long) size, why.c_str());
    return false;
  }

  kiv_info("msg=\"checksum computed over the data extents\" fxid=%08llx "
           "size=%lld data=%llu holes=%llu zeros=%s",
           (unsigned long long) mFileId, (long long) size,
           (unsigned long long) stats.dataBytes,
           (unsigned long long) stats.holeBytes,
           stats.zerosFed ? "hashed" : "arithmetic");
  return true;
}

} // namespace kiv::fst
