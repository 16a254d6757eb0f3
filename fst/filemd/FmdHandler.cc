/*
 * Implements the record rules that concrete stores share, on top of the LocalRetrieveFmd,
 * LocalPutFmd and Commit each store supplies. The two update methods read a record, merge the
 * disk's or the manager's view into it and write it back; the disk update may start a record,
 * while the manager update needs one to exist. The conversion methods move a record between two
 * stores and check that it names the requested file before keeping or copying it. The static reset
 * helpers work on serialised records alone, so a store can apply them to values while walking its
 * database. The update methods take no lock between read and write, so callers or overriding
 * stores must serialise them.
 */
#include "fst/filemd/FmdHandler.hh"
#include "fst/filemd/FmdLayout.hh"
#include "fst/io/FileIoPluginHelper.hh"
#include "fst/utils/FSPathHandler.hh"

#include <sys/time.h>

#include <optional>

namespace kiv::fst {

using kiv::common::FmdHelper;

namespace {
//! Wall-clock seconds and nanoseconds (microseconds times 1000)
void WallClock(uint32_t& sec, uint32_t& nsec)
{
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  sec = static_cast<uint32_t>(tv.tv_sec);
  // The largest tv_usec, 999999, becomes 999999000, which still fits in 32 bits.
  nsec = static_cast<uint32_t>(tv.tv_usec) * 1000;
}
}

// The record exists in memory only until the caller commits it. Fields not set below keep what the
// FmdHelper constructor gave them, and layoutid is narrowed to 32 bits.
std::unique_ptr<FmdHelper>
FmdHandler::make_fmd_helper(fileid_t fid, fsid_t fsid, uid_t uid, gid_t gid,
                            layoutid_t layoutid)
{
  auto fmd = std::make_unique<FmdHelper>(0, 0);
  fmd->mProtoFmd.set_uid(uid);
  fmd->mProtoFmd.set_fid(fid);
  fmd->mProtoFmd.set_gid(gid);
  fmd->mProtoFmd.set_lid(static_cast<uint32_t>(layoutid));
  fmd->mProtoFmd.set_fsid(fsid);
  uint32_t sec, nsec;
  WallClock(sec, nsec);
  fmd->mProtoFmd.set_ctime(sec);
  fmd->mProtoFmd.set_ctime_ns(nsec);
  return fmd;
}

bool FmdHandler::UpdateWithDiskInfo(fsid_t fsid, fileid_t fid,
                                    unsigned long long disk_size,
                                    const std::string& disk_xs,
                                    unsigned long check_ts_sec,
                                    bool filexs_err, bool blockxs_err,
                                    bool layout_err)
{
  if (fid == 0) {
    kiv_err("msg=\"skipping insert of file with fid=0\"");
    return false;
  }

  kiv_debug("fsid=%lu fxid=%08llx disksize=%llu diskchecksum=%s checktime=%llu "
            "fcxerror=%d bcxerror=%d flaglayouterror=%d",
            (unsigned long) fsid, (unsigned long long) fid, disk_size,
            disk_xs.c_str(), (unsigned long long) check_ts_sec, filexs_err,
            blockxs_err, layout_err);
  // A record that does not exist yet starts from the empty record
  auto [found, valfmd] = LocalRetrieveFmd(fid, fsid);
  (void) found;
  // No layout id is passed in, so the RAIN test and the empty-file checksum below rely on the lid
  // already in the record.
  auto& f = valfmd.mProtoFmd;
  f.set_fid(fid);
  f.set_fsid(fsid);
  f.set_disksize(disk_size);
  f.set_checktime(static_cast<uint32_t>(check_ts_sec));
  f.set_filecxerror(filexs_err ? 1 : 0);
  f.set_blockcxerror(blockxs_err ? 1 : 0);

  // The reference size of a RAIN replica comes from the manager only: a
  // stripe's disk size is not the file's size.
  if (f.size() == FmdHelper::UNDEF && !fmdlayout::IsRain(f.lid())) {
    f.set_size(disk_size);
  }

  // Size 0 with no checksum gets the layout's checksum of an empty file. Size 10 with no checksum
  // stores an empty string, which records that the disk checksum is unknown.
  if (disk_size != 0 || !disk_xs.empty()) {
    f.set_diskchecksum(disk_xs);
  } else {
    f.set_diskchecksum(fmdlayout::GetEmptyFileChecksum(f.lid()));
  }

  // The reference checksum is filled once and then survives later disk scans. It takes disk_xs
  // itself, so for an empty file without a checksum it stays empty and a later manager update can
  // fill it.
  if (f.checksum().empty()) {
    f.set_checksum(disk_xs);
  }

  // The orphan mark replaces whatever layout error was stored. When layout_err is false the old
  // value stays; UpdateWithMgmInfo overwrites it with the manager's verdict.
  if (layout_err) {
    f.set_layouterror(FmdHelper::kOrphan);
  }

  return LocalPutFmd(fid, fsid, valfmd);
}

bool FmdHandler::UpdateWithMgmInfo(fsid_t fsid, fileid_t fid,
                                   unsigned long long cid, unsigned long lid,
                                   unsigned long long mgmsize,
                                   std::string mgmchecksum, uid_t uid,
                                   gid_t gid, unsigned long long ctime,
                                   unsigned long long ctime_ns,
                                   unsigned long long mtime,
                                   unsigned long long mtime_ns,
                                   int layouterror, std::string locations)
{
  if (fid == 0) {
    kiv_err("msg=\"skip inserting file with fid=0\"");
    return false;
  }

  kiv_debug("fxid=%08llx fsid=%lu cid=%llu lid=%lx mgmsize=%llu mgmchecksum=%s",
            (unsigned long long) fid, (unsigned long) fsid, cid, lid, mgmsize,
            mgmchecksum.c_str());
  auto [found, valfmd] = LocalRetrieveFmd(fid, fsid);

  // Unlike the disk update, this one never starts a record: a replica the store has no record of
  // is refused.
  if (!found) {
    kiv_err("msg=\"failed to retrieve filemd to update mgm info\" fxid=%08llx "
            "fsid=%lu", (unsigned long long) fid, (unsigned long) fsid);
    return false;
  }

  auto& f = valfmd.mProtoFmd;
  f.set_mgmsize(mgmsize);
  f.set_mgmchecksum(mgmchecksum);
  f.set_cid(cid);
  f.set_locations(locations);
  // The layout id must be set before the checksum cut and the RAIN test below, since both read it
  // back from the record.
  f.set_lid(static_cast<uint32_t>(lid));
  f.set_uid(uid);
  f.set_gid(gid);
  // The record's time fields are 32 bits wide, so only the low half is kept: 0x100000005 would be
  // stored as 5.
  f.set_ctime(static_cast<uint32_t>(ctime & 0xFFFFFFFFULL));
  f.set_ctime_ns(static_cast<uint32_t>(ctime_ns & 0xFFFFFFFFULL));
  f.set_mtime(static_cast<uint32_t>(mtime & 0xFFFFFFFFULL));
  f.set_mtime_ns(static_cast<uint32_t>(mtime_ns & 0xFFFFFFFFULL));
  f.set_layouterror(layouterror);
  // The cut value is also what becomes the reference checksum below, so this has to come before
  // that copy.
  f.set_mgmchecksum(fmdlayout::CutChecksum(f.mgmchecksum(), f.lid()));

  // A RAIN stripe's disk size is not the file size: the manager's size is
  // the reference for RAIN layouts.
  if (f.size() == FmdHelper::UNDEF || fmdlayout::IsRain(f.lid())) {
    f.set_size(mgmsize);
  }

  if (f.checksum().empty()) {
    f.set_checksum(f.mgmchecksum());
  }

  return LocalPutFmd(fid, fsid, valfmd);
}

// The file id is derived from the path. A flagged record answers at once; a missing or unflagged
// one leaves the decision to the replica's attribute.
bool FmdHandler::FileHasXsError(const std::string& lpath, fsid_t fsid)
{
  const fileid_t fid = kiv::common::FileId::PathToFid(lpath.c_str());
  auto fmd = LocalGetFmd(fid, fsid, true, false, 0, 0, 0);

  if (fmd && fmd->mProtoFmd.filecxerror() != 0) {
    return true;
  }

  return ReplicaAttrHasXsError(lpath);
}

bool FmdHandler::ReplicaAttrHasXsError(const std::string& lpath)
{
  std::unique_ptr<FileIo> io(FileIoPluginHelper::GetIoObject(lpath.c_str()));

  // A path for which no I/O object is made counts as having no error.
  return io && ReplicaAttrHasXsError(*io);
}

bool FmdHandler::ReplicaAttrHasXsError(FileIo& io)
{
  // the name is made once: one made per call is a heap text
  static const std::string kName = "user.kiv.filecxerror";
  std::string filecxerror = "0";

  // A failed attribute read, such as when the attribute was never set, also means no error.
  if (io.attrGet(kName, filecxerror) == 0) {
    return filecxerror == "1";
  }

  return false;
}

bool FmdHandler::Convert(fileid_t fid, fsid_t fsid,
                         FmdHandler* target_fmd_handler, bool lock_it)
{
  if (target_fmd_handler == nullptr) {
    return false;
  }

  auto [found, fmd] = LocalRetrieveFmd(fid, fsid);

  if (found) {
    // Commit stamps the times and takes the key from the record, so the copy is not identical to
    // the source. A record already in the target is not looked for here, unlike in ConvertFrom.
    return target_fmd_handler->Commit(&fmd, lock_it);
  }

  return false;
}

bool FmdHandler::ConvertFrom(fileid_t fid, fsid_t fsid,
                             FmdHandler* src_fmd_handler, bool lock_it)
{
  const CopyResult r = ConvertFromChecked(fid, fsid, src_fmd_handler, lock_it);
  // A record kept in this store counts as success, so repeating a conversion still returns true.
  return r == CopyResult::kCopied || r == CopyResult::kKept;
}

std::pair<FmdHandler::RecordState, FmdHelper>
FmdHandler::LocalRetrieveChecked(fileid_t fid, fsid_t fsid)
{
  auto [found, fmd] = LocalRetrieveFmd(fid, fsid);
  return {found ? RecordState::kRecord : RecordState::kAbsent, std::move(fmd)};
}

bool FmdHandler::CommitIfAbsent(FmdHelper*)
{
  return false;
}

FmdHandler::CopyResult
FmdHandler::ConvertFromChecked(fileid_t fid, fsid_t fsid,
                               FmdHandler* src_fmd_handler, bool lock_it)
{
  // A store that can store a record only where it has none does the look-up
  // and the store in one step: the usual case (nothing stored here yet, as
  // before any conversion) then costs no separate look-up. Any other case
  // (a record here, no usable source record, a failure) takes the steps
  // below, with the source's record read here.
  std::optional<std::pair<RecordState, FmdHelper>> source;

  if (src_fmd_handler != nullptr && HasCommitIfAbsent()) {
    // Read into a local first: the usual case ends here without moving the
    // record object anywhere
    auto read = src_fmd_handler->LocalRetrieveChecked(fid, fsid);
    const auto& s = read.second.mProtoFmd;

    // CommitIfAbsent receives no separate key, so the record's own ids must match the request
    // before it is called.
    if (read.first == RecordState::kRecord && s.fid() == fid &&
        s.fsid() == fsid && CommitIfAbsent(&read.second)) {
      return CopyResult::kCopied;
    }

    // Keeps the value already read so that the source is not read twice. A false from
    // CommitIfAbsent left this store unchanged, so the slower steps can start afresh.
    source.emplace(std::move(read));
  }

  {
    // The target is examined before the source is judged, so an existing record gives kKept even
    // when the source is null or its value is unusable.
    auto [target_found, target_fmd] = LocalRetrieveFmd(fid, fsid);

    if (target_found) {
      const auto& t = target_fmd.mProtoFmd;

      if (t.fid() == fid && t.fsid() == fsid) {
        kiv_info("msg=\"Skipping Conversion as target already has filemd\" "
                 "fid=%08llx fsid=%u", (unsigned long long) fid, fsid);
        return CopyResult::kKept;
      }

      kiv_warning("msg=\"target holds the record of another file, replacing "
                  "it\" fid=%08llx fsid=%u stored_fid=%08llx stored_fsid=%u",
                  (unsigned long long) fid, fsid,
                  (unsigned long long) t.fid(), t.fsid());
    }
  }

  if (src_fmd_handler == nullptr) {
    kiv_err("msg=\"Unable to retrieve filemd from Handler\" fid=%08llx fsid=%u",
            (unsigned long long) fid, fsid);
    return CopyResult::kFailed;
  }

  auto [state, fmd] = source ? std::move(*source) :
                      src_fmd_handler->LocalRetrieveChecked(fid, fsid);

  switch (state) {
  case RecordState::kAbsent:
    kiv_err("msg=\"Unable to retrieve filemd from Handler\" fid=%08llx fsid=%u",
            (unsigned long long) fid, fsid);
    return CopyResult::kNoSource;

  // Reported as a failure rather than kNoSource, so the caller does not conclude that the source
  // holds nothing for this file.
  case RecordState::kUndecodable:
  case RecordState::kUnreadable:
    kiv_err("msg=\"stored value is not a record, not converted\" fid=%08llx "
            "fsid=%u", (unsigned long long) fid, fsid);
    return CopyResult::kFailed;

  case RecordState::kRecord:
    break;
  }

  const auto& f = fmd.mProtoFmd;

  // Commit stores under the record's own ids: a request for file 7 whose record names file 9 would
  // otherwise write to the entry of file 9.
  if (f.fid() != fid || f.fsid() != fsid) {
    kiv_err("msg=\"stored record names another file, not converted\" "
            "fid=%08llx fsid=%u record_fid=%08llx record_fsid=%u",
            (unsigned long long) fid, fsid, (unsigned long long) f.fid(),
            f.fsid());
    return CopyResult::kFailed;
  }

  return Commit(&fmd, lock_it) ? CopyResult::kCopied : CopyResult::kFailed;
}

bool FmdHandler::ClearOrphanFlags(fsid_t fsid)
{
  kiv_err("msg=\"store cannot walk its records\" fsid=%u", fsid);
  return false;
}

std::string FmdHandler::ClearFmdOrphanFlag(const std::string& input)
{
  FmdBase fmd;

  if (!fmd.ParsePartialFromString(input)) {
    return "";
  }

  // The mask is widened before it is inverted so that the upper bits of the field survive; other
  // layout errors stay set.
  fmd.set_layouterror(fmd.layouterror() &
                      ~static_cast<int64_t>(FmdHelper::kOrphan));
  std::string out;
  fmd.SerializePartialToString(&out);
  return out;
}

// The reference size and checksum and the manager's fields are kept, so the next
// UpdateWithDiskInfo refills only the disk side.
std::string FmdHandler::ResetFmdDiskInfo(const std::string& input)
{
  FmdHelper fmd(0, 0);

  if (!fmd.mProtoFmd.ParsePartialFromString(input)) {
    return std::string();
  }

  auto& f = fmd.mProtoFmd;
  f.set_disksize(FmdHelper::UNDEF);
  f.set_diskchecksum("");
  f.set_checktime(0);
  f.set_filecxerror(0);
  f.set_blockcxerror(0);
  std::string out;
  f.SerializePartialToString(&out);
  return out;
}

// The layout id, owner, times and reference values stay, so a disk update made before the next
// manager update can still tell a RAIN replica.
std::string FmdHandler::ResetFmdMgmInfo(const std::string& input)
{
  FmdHelper fmd(0, 0);

  if (!fmd.mProtoFmd.ParsePartialFromString(input)) {
    return std::string();
  }

  auto& f = fmd.mProtoFmd;
  f.set_mgmsize(FmdHelper::UNDEF);
  f.set_mgmchecksum("");
  f.set_locations("");
  std::string out;
  f.SerializePartialToString(&out);
  return out;
}

} // namespace kiv::fst
