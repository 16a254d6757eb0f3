/*
 * Holds one file metadata record that combines the local, disk and manager views of a replica, and
 * judges how well they agree. Sizes start as UNDEF, so "not yet reported" stays distinct from an
 * empty file, and the later checks depend on that difference. The location list is kept as
 * comma-separated text and parsed whenever the layout verdict is needed. That verdict is returned,
 * not stored; the caller puts it into the record, where the statistics at the end read it as
 * flags.
 */
#include "fst/filemd/FmdHelper.hh"
#include "fst/filemd/FmdLayout.hh"
#include "standin/libKivCommon/FsckErr.hh"

#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace kiv::common {

FmdHelper::FmdHelper(uint64_t fid, int32_t fsid)
{
  // The reset must come first, since it sets both ids to 0.
  Reset();
  mProtoFmd.set_fid(fid);
  mProtoFmd.set_fsid(static_cast<uint32_t>(fsid));
}

FmdHelper::FmdHelper(const kiv::fst::FmdBase& base) : mProtoFmd(base) {}

FmdHelper::FmdHelper(kiv::fst::FmdBase&& base) : mProtoFmd(std::move(base)) {}

FmdHelper::FmdHelper(const FmdHelper& other) : LogId(other),
  mProtoFmd(other.mProtoFmd) {}

FmdHelper& FmdHelper::operator=(const FmdHelper& other)
{
  if (this != &other) {
    LogId::operator=(other);
    mProtoFmd = other.mProtoFmd;
  }

  return *this;
}

// The log identity is copied, while the record is swapped with the new empty one. The source
// therefore ends up with an empty record that has not been through Reset, so call Reset before
// using it again.
FmdHelper::FmdHelper(FmdHelper&& other) noexcept : LogId(other)
{
  mProtoFmd.Swap(&other.mProtoFmd);
}

FmdHelper& FmdHelper::operator=(FmdHelper&& other) noexcept
{
  if (this != &other) {
    LogId::operator=(other);
    // Clearing first means that the swap hands the source an empty record instead of the old
    // content of this object.
    mProtoFmd.Clear();
    mProtoFmd.Swap(&other.mProtoFmd);
  }

  return *this;
}

FmdHelper::~FmdHelper() = default;

void FmdHelper::Reset()
{
  mProtoFmd.Clear();
  mProtoFmd.set_fid(0);
  mProtoFmd.set_cid(0);
  mProtoFmd.set_fsid(0);
  mProtoFmd.set_ctime(0);
  mProtoFmd.set_ctime_ns(0);
  mProtoFmd.set_mtime(0);
  mProtoFmd.set_mtime_ns(0);
  mProtoFmd.set_atime(0);
  mProtoFmd.set_atime_ns(0);
  mProtoFmd.set_checktime(0);
  mProtoFmd.set_size(UNDEF);
  mProtoFmd.set_disksize(UNDEF);
  mProtoFmd.set_mgmsize(UNDEF);
  mProtoFmd.set_checksum("");
  mProtoFmd.set_diskchecksum("");
  mProtoFmd.set_mgmchecksum("");
  mProtoFmd.set_lid(0);
  mProtoFmd.set_uid(0);
  mProtoFmd.set_gid(0);
  mProtoFmd.set_filecxerror(0);
  mProtoFmd.set_blockcxerror(0);
  mProtoFmd.set_layouterror(0);
  mProtoFmd.set_locations("");
}

// Judges the record against one file system. An orphan is reported alone, without looking at
// locations. Otherwise, with locations "3,7", file system 7 gives 0 and file system 9 gives
// kUnregistered.
int FmdHelper::LayoutError(uint32_t fsid) const
{
  // A record filled from a namespace entry always carries a layout id (its
  // checksum type is at least kNone) and a parent container.
  if (mProtoFmd.lid() == 0 && mProtoFmd.cid() == 0) {
    return kOrphan;
  }

  int err = 0;
  const auto locations = GetLocations();

  if (locations.find(fsid) == locations.end()) {
    err |= kUnregistered;
  }

  return err;
}

// Parses the location text leniently: "3,,x7,12" gives 3 and 12, because empty and non-numeric
// pieces are skipped. Duplicates collapse in the set.
std::set<uint32_t> FmdHelper::GetLocations() const
{
  std::set<uint32_t> result;
  const std::string& text = mProtoFmd.locations();
  size_t start = 0;

  // The comparison includes the end so that the last piece is handled too. After it, start is one
  // past the size and the loop stops; empty text takes one pass with an empty piece.
  while (start <= text.size()) {
    size_t end = text.find(',', start);

    if (end == std::string::npos) {
      end = text.size();
    }

    std::string piece = text.substr(start, end - start);

    // Ten digits cannot overflow strtoull. They can still exceed 32 bits, as 4294967296 does, and
    // the range check below drops such a value instead of truncating it.
    if (!piece.empty() && piece.size() <= 10 &&
        piece.find_first_not_of("0123456789") == std::string::npos) {
      unsigned long long v = std::strtoull(piece.c_str(), nullptr, 10);

      if (v <= 0xFFFFFFFFULL) {
        result.insert(static_cast<uint32_t>(v));
      }
    }

    start = end + 1;
  }

  return result;
}

namespace {
bool IsPrintable(const std::string& s)
{
  for (unsigned char c : s) {
    // Spaces, control bytes and bytes above ASCII are refused, and so are the two characters that
    // separate fields and values in the output of FmdToEnv.
    if (c < 0x21 || c > 0x7E || c == '&' || c == '=') {
      return false;
    }
  }

  return true;
}

// Converts the whole value as soon as one character is unsuitable: "a b" becomes "612062". An
// empty value stays empty.
std::string EnvText(const std::string& s)
{
  return IsPrintable(s) ? s : kiv::fst::fmdlayout::BytesToHex(s);
}
}

std::string FmdHelper::FmdToEnv() const
{
  const auto& f = mProtoFmd;
  std::ostringstream o;
  o << "&fid=" << f.fid() << "&cid=" << f.cid() << "&fsid=" << f.fsid()
    << "&ctime=" << f.ctime() << "&ctime_ns=" << f.ctime_ns()
    << "&mtime=" << f.mtime() << "&mtime_ns=" << f.mtime_ns()
    << "&atime=" << f.atime() << "&atime_ns=" << f.atime_ns()
    << "&checktime=" << f.checktime() << "&size=" << f.size()
    << "&disksize=" << f.disksize() << "&mgmsize=" << f.mgmsize()
    << "&checksum=" << EnvText(f.checksum())
    << "&diskchecksum=" << EnvText(f.diskchecksum())
    << "&mgmchecksum=" << EnvText(f.mgmchecksum())
    << "&lid=" << f.lid() << "&uid=" << f.uid() << "&gid=" << f.gid()
    << "&filecxerror=" << f.filecxerror()
    << "&blockcxerror=" << f.blockcxerror()
    << "&layouterror=" << f.layouterror()
    << "&locations=" << EnvText(f.locations());
  return o.str();
}

// Takes over the content of another record but keeps this record's own file id and file system id,
// which are saved before the assignment overwrites them.
void FmdHelper::Replicate(const FmdHelper& other)
{
  const uint64_t fid = mProtoFmd.fid();
  const uint32_t fsid = mProtoFmd.fsid();
  mProtoFmd = other.mProtoFmd;
  mProtoFmd.set_fid(fid);
  mProtoFmd.set_fsid(fsid);
}

// Adds one record to running totals. Neither map is cleared, so a caller can pass the same maps
// for many records. Apart from orphans, the checks are independent and one record can be counted
// under several kinds.
void CollectInconsistencies(const kiv::fst::FmdBase& fmd,
                            std::map<std::string, uint64_t>& statistics,
                            std::map<std::string, std::set<uint64_t>>& fidset)
{
  const uint64_t fid = fmd.fid();
  auto mark = [&](FsckErr kind) {
    const std::string name = FsckErrToString(kind);
    ++statistics[name];
    fidset[name].insert(fid);
  };
  ++statistics["mem_n"];
  const bool on_disk = (fmd.disksize() != FmdHelper::UNDEF);
  const bool mgm_known = (fmd.mgmsize() != FmdHelper::UNDEF);

  if (on_disk) {
    ++statistics["d_sync_n"];
  }

  if (mgm_known) {
    ++statistics["m_sync_n"];
  }

  if (fmd.layouterror() & FmdHelper::kOrphan) {
    // An orphan is only an orphan: the manager's view of it is meaningless.
    // A file checksum error is the node's own finding about the bytes: the
    // open refuses such a replica, so it counts as damaged as well.
    mark(FsckErr::Orphans);

    if (fmd.filecxerror() != 0) {
      mark(FsckErr::FstXsDiff);
    }

    return;
  }

  if (fmd.layouterror() & FmdHelper::kUnregistered) {
    mark(FsckErr::UnregRepl);
  }

  if (fmd.layouterror() & FmdHelper::kReplicaWrong) {
    mark(FsckErr::DiffRepl);
  }

  if (fmd.layouterror() & FmdHelper::kMissing) {
    mark(FsckErr::MissRepl);
  }

  // The recorded size is the reference for both comparisons. With size 100, disk size 100 and
  // manager size 120, only the manager difference is marked. A side that is UNDEF is not compared.
  if (on_disk && fmd.disksize() != fmd.size()) {
    mark(FsckErr::FstSzDiff);
  }

  if (mgm_known && fmd.mgmsize() != fmd.size()) {
    mark(FsckErr::MgmSzDiff);
  }

  // A stored checksum error is enough by itself. The texts are compared only without one, and only
  // if both are present, so a checksum not yet computed is no difference.
  bool disk_xs_diff = (fmd.filecxerror() != 0);

  if (!disk_xs_diff && on_disk && !fmd.diskchecksum().empty() &&
      !fmd.checksum().empty()) {
    // The disk checksum may hold raw bytes (empty-file checksum): compare
    // in hexadecimal then.
    std::string disk_xs = fmd.diskchecksum();

    if (disk_xs.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      disk_xs = kiv::fst::fmdlayout::BytesToHex(disk_xs);
    }

    disk_xs_diff = (disk_xs != fmd.checksum());
  }

  if (disk_xs_diff) {
    mark(FsckErr::FstXsDiff);
  }

  if (mgm_known && !fmd.mgmchecksum().empty() && !fmd.checksum().empty() &&
      fmd.mgmchecksum() != fmd.checksum()) {
    mark(FsckErr::MgmXsDiff);
  }

  if (fmd.blockcxerror() != 0) {
    mark(FsckErr::BlockxsErr);
  }
}

} // namespace kiv::common
