// Resynchronisation slots of FmdHandler (disk, manager, key-value store) and
// the orphan quarantine. These need the checksum objects, the manager query
// and the key-value namespace fetch; until those are wired in, the slots
// refuse the work with an error line and a failure result, so that callers
// never take a skipped resynchronisation for a successful one.
#include "fst/filemd/FmdHandler.hh"

#include <cerrno>

namespace kiv::fst {

void FmdHandler::UpdateWithScanInfo(fileid_t fid, fsid_t fsid,
                                    const std::string&, uint64_t,
                                    const std::string&,
                                    std::shared_ptr<tclient::TClient>)
{
  kiv_err("msg=\"scan update not available in this build\" fxid=%08llx "
          "fsid=%lu", (unsigned long long) fid, (unsigned long) fsid);
}

int FmdHandler::ResyncDisk(const char* path, fsid_t fsid, bool, uint64_t,
                           const std::string&)
{
  kiv_err("msg=\"disk resync not available in this build\" path=%s fsid=%lu",
          path ? path : "", (unsigned long) fsid);
  return EINVAL;
}

bool FmdHandler::ResyncAllDisk(const char* path, fsid_t fsid, bool)
{
  kiv_err("msg=\"disk resync not available in this build\" path=%s fsid=%lu",
          path ? path : "", (unsigned long) fsid);
  return false;
}

bool FmdHandler::ResyncMgm(fsid_t fsid, fileid_t fid, const char*)
{
  kiv_err("msg=\"mgm resync not available in this build\" fxid=%08llx "
          "fsid=%lu", (unsigned long long) fid, (unsigned long) fsid);
  return false;
}

bool FmdHandler::ResyncAllMgm(fsid_t fsid, const char*)
{
  kiv_err("msg=\"mgm resync not available in this build\" fsid=%lu",
          (unsigned long) fsid);
  return false;
}

int FmdHandler::ResyncFileFromTdr(fileid_t fid, fsid_t fsid,
                                  const std::string&,
                                  std::shared_ptr<tclient::TClient>)
{
  kiv_err("msg=\"tdr resync not available in this build\" fxid=%08llx "
          "fsid=%lu", (unsigned long long) fid, (unsigned long) fsid);
  return EINVAL;
}

bool FmdHandler::ResyncAllFromTdr(const kiv::TdrContactDetails&, fsid_t fsid)
{
  kiv_err("msg=\"tdr resync not available in this build\" fsid=%lu",
          (unsigned long) fsid);
  return false;
}

void FmdHandler::MoveToOrphans(const std::string& fpath)
{
  kiv_static_err("msg=\"orphan quarantine not available in this build\" "
                 "fst-path=%s", fpath.c_str());
}

} // namespace kiv::fst
