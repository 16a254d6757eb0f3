#pragma once
//------------------------------------------------------------------------------
// Kinds of consistency findings ("fsck" errors) of replica records. The text
// of a kind is also the name of its counter and of its file-id set in the
// consistency statistics.
//------------------------------------------------------------------------------
#include <string>

namespace kiv::common {

enum class FsckErr {
  None = 0,
  MgmXsDiff = 1,
  FstXsDiff = 2,
  MgmSzDiff = 3,
  FstSzDiff = 4,
  UnregRepl = 5,
  DiffRepl = 6,
  MissRepl = 7,
  BlockxsErr = 8,
  Orphans = 9
};

//! Counter/set name of a kind; "none" for None and unknown values
inline std::string FsckErrToString(FsckErr err)
{
  switch (err) {
  case FsckErr::MgmXsDiff:
    return "m_cx_diff";

  case FsckErr::FstXsDiff:
    return "d_cx_diff";

  case FsckErr::MgmSzDiff:
    return "m_mem_sz_diff";

  case FsckErr::FstSzDiff:
    return "d_mem_sz_diff";

  case FsckErr::UnregRepl:
    return "unreg_n";

  case FsckErr::DiffRepl:
    return "rep_diff_n";

  case FsckErr::MissRepl:
    return "rep_missing_n";

  case FsckErr::BlockxsErr:
    return "blockxs_err";

  case FsckErr::Orphans:
    return "orphans_n";

  default:
    return "none";
  }
}

//! Kind of a counter/set name; None for names that are no kind
inline FsckErr ConvertToFsckErr(const std::string& name)
{
  for (int i = 1; i <= 9; ++i) {
    if (FsckErrToString(static_cast<FsckErr>(i)) == name) {
      return static_cast<FsckErr>(i);
    }
  }

  return FsckErr::None;
}

} // namespace kiv::common
