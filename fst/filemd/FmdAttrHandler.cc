#include "fst/filemd/FmdAttrHandler.hh"
#include "fst/filemd/FmdLayout.hh"
#include "fst/utils/WalkFSTree.hh"
#include "standin/libKivFstIo/FsIo.hh"

#include <fcntl.h>
#include <sys/time.h>
#include <sys/xattr.h>

#include <cerrno>

namespace kiv::fst {

using kiv::common::FmdHelper;

namespace {

//! Set by CommitIfAbsent around its Commit: the next attribute store of
//! this thread creates the attribute only where there is none, and tells
//! whether it got that far and created it.
struct CreateOnly {
  bool active = false;
  bool attempted = false;
  bool created = false;
};

thread_local CreateOnly tCreateOnly;
//! Path of the attribute CommitIfAbsent's store created last on this thread,
//! for its log line (the buffer is reused: no allocation per record)
thread_local std::string tCreatedPath;

} // namespace

FmdAttrHandler::FmdAttrHandler(std::unique_ptr<FSPathHandler>&& path_handler)
  : mFSPathHandler(std::move(path_handler))
{
}

FmdAttrHandler::~FmdAttrHandler() = default;

std::pair<bool, FmdHelper>
FmdAttrHandler::LocalRetrieveFmd(const std::string& path)
{
  FsIo io(path);
  std::string attrval;

  if (io.attrGet(gFmdAttrName, attrval) != 0) {
    kiv_err("Failed to Retrieve Fmd Attribute at path:%s, errno=%d",
            path.c_str(), errno);
    return {false, FmdHelper(0, 0)};
  }

  FmdHelper fmd(0, 0);
  fmd.Reset();
  fmd.mProtoFmd.set_fid(0);
  fmd.mProtoFmd.set_fsid(0);
  const bool ok = fmd.mProtoFmd.ParsePartialFromString(attrval);

  if (!ok) {
    kiv_err("msg=\"Failed Parsing attrval\" attrval_sz=%lu",
            (unsigned long) attrval.size());
  }

  return {ok, std::move(fmd)};
}

std::pair<bool, FmdHelper>
FmdAttrHandler::LocalRetrieveFmd(fileid_t fid, fsid_t fsid)
{
  return LocalRetrieveFmd(mFSPathHandler->GetPath(fid, fsid));
}

std::pair<FmdHandler::RecordState, FmdHelper>
FmdAttrHandler::LocalRetrieveChecked(fileid_t fid, fsid_t fsid)
{
  FsIo io(mFSPathHandler->GetPath(fid, fsid));
  std::string attrval;
  FmdHelper fmd(0, 0);
  fmd.Reset();
  fmd.mProtoFmd.set_fid(0);
  fmd.mProtoFmd.set_fsid(0);

  if (io.attrGet(gFmdAttrName, attrval) != 0) {
    const bool absent = errno == ENODATA || errno == ENOENT;
    return {absent ? RecordState::kAbsent : RecordState::kUnreadable,
            std::move(fmd)};
  }

  const bool ok = fmd.mProtoFmd.ParsePartialFromString(attrval);
  return {ok ? RecordState::kRecord : RecordState::kUndecodable,
          std::move(fmd)};
}

int FmdAttrHandler::CreateFile(FileIo* fio)
{
  if (fio->fileExists() == 0) {
    return 0;
  }

  FsIo io(fio->GetPath());
  int rc = io.fileOpen(O_RDWR | O_CREAT | O_APPEND, 0644, "", 0);

  if (rc != 0) {
    kiv_err("Failed to open file rc=%d", errno);
  }

  io.fileClose(0);
  return rc;
}

bool FmdAttrHandler::LocalPutFmd(const std::string& path, const FmdHelper& fmd)
{
  // The serialised record goes into a buffer of this thread, reused from
  // record to record (serialising replaces its whole content)
  thread_local std::string tAttrVal;
  std::string& attrval = tAttrVal;
  fmd.mProtoFmd.SerializePartialToString(&attrval);

  if (tCreateOnly.active) {
    // Inside CommitIfAbsent: only where the file has no record attribute;
    // any failure changes nothing and is left to the caller's look-up path.
    tCreateOnly.active = false;
    tCreateOnly.attempted = true;
    tCreateOnly.created = ::setxattr(path.c_str(), gFmdAttrName, attrval.data(),
                                     attrval.size(), XATTR_CREATE) == 0;

    if (tCreateOnly.created) {
      tCreatedPath.assign(path);
    }

    return tCreateOnly.created;
  }

  FsIo io(path);

  // The file nearly always exists already (it holds the replica): the
  // attribute is set straight away, which spares the look-up of the file
  // before it. Should that fail, the file is created when missing and the
  // attribute set again, with the errors of that order.
  if (io.attrSet(gFmdAttrName, attrval.c_str(), attrval.size()) == 0) {
    return true;
  }

  int rc = CreateFile(&io);

  if (rc != 0) {
    kiv_err("msg=\"failed to create file\" path=\"%s\" rc=%d", path.c_str(), rc);
    return false;
  }

  if (io.attrSet(gFmdAttrName, attrval.c_str(), attrval.size()) != 0) {
    kiv_err("msg=\"failed to set xattr\" path=\"%s\" errno=%d", path.c_str(),
            errno);
    return false;
  }

  return true;
}

bool FmdAttrHandler::LocalPutFmd(fileid_t fid, fsid_t fsid,
                                 const FmdHelper& fmd)
{
  return LocalPutFmd(mFSPathHandler->GetPath(fid, fsid), fmd);
}

void FmdAttrHandler::LocalDeleteFmd(const std::string& path, bool drop_file)
{
  FsIo io(path);

  if (drop_file) {
    if (io.fileRemove(0) != 0 && errno != ENOENT) {
      kiv_err("Failed to drop file at path=%s, errno=%d", path.c_str(), errno);
    }

    return;
  }

  if (io.attrDelete(gFmdAttrName) != 0 && errno != ENODATA && errno != ENOENT) {
    kiv_err("Failed to Delete Fmd Attribute at path:%s, rc=%d", path.c_str(),
            errno);
  }
}

void FmdAttrHandler::LocalDeleteFmd(fileid_t fid, fsid_t fsid, bool drop_file)
{
  LocalDeleteFmd(mFSPathHandler->GetPath(fid, fsid), drop_file);
}

namespace {

//! Modification and access times of a record committed now
void StampNow(FmdHelper* fmd)
{
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  fmd->mProtoFmd.set_mtime(static_cast<uint32_t>(tv.tv_sec));
  fmd->mProtoFmd.set_atime(static_cast<uint32_t>(tv.tv_sec));
  fmd->mProtoFmd.set_mtime_ns(static_cast<uint32_t>(tv.tv_usec) * 1000);
  fmd->mProtoFmd.set_atime_ns(static_cast<uint32_t>(tv.tv_usec) * 1000);
}

} // namespace

bool FmdAttrHandler::Commit(FmdHelper* fmd, bool)
{
  if (fmd == nullptr) {
    return false;
  }

  StampNow(fmd);
  return LocalPutFmd(fmd->mProtoFmd.fid(), fmd->mProtoFmd.fsid(), *fmd);
}

bool FmdAttrHandler::CommitIfAbsent(FmdHelper* fmd)
{
  if (fmd == nullptr) {
    return false;
  }

  // The record goes through Commit as any other (a store deriving from this
  // one sees it there); its attribute store is told to create only.
  tCreateOnly = CreateOnly{true, false, false};
  bool ok = false;

  try {
    ok = Commit(fmd);
  } catch (...) {
    tCreateOnly = CreateOnly{};
    throw;
  }

  const CreateOnly done = tCreateOnly;
  tCreateOnly = CreateOnly{};

  if (!ok) {
    return false;   // attribute present, file missing, store refused: unchanged
  }

  if (done.attempted && done.created) {
    // The line the look-up would have logged: same text, level and function
    // name as on the look-up road, so log readers see no difference.
    if (KIV_LOG_ENABLED_(LOG_ERR)) {
      kiv::common::gLogging.log("LocalRetrieveFmd", __FILE__, __LINE__,
                                this->logId, this->vid, this->cident, LOG_ERR,
                                "Failed to Retrieve Fmd Attribute at path:%s, errno=%d",
                                tCreatedPath.c_str(), ENODATA);
    }
  }

  return true;
}

std::unique_ptr<FmdHelper>
FmdAttrHandler::LocalGetFmd(fileid_t fid, fsid_t fsid, bool force_retrieve,
                            bool do_create, uid_t uid, gid_t gid,
                            layoutid_t layoutid)
{
  auto [found, retrieved] = LocalRetrieveFmd(fid, fsid);

  if (found) {
    auto fmd = std::make_unique<FmdHelper>(std::move(retrieved));
    const auto& f = fmd->mProtoFmd;

    if (f.fid() != fid || f.fsid() != fsid) {
      kiv_crit("msg=\"mismatch between requested fid/fsid and retrieved ones\" "
               "fid=%08llx retrieved_fid=%08llx fsid=%lu retrieved_fsid=%lu",
               (unsigned long long) fid, (unsigned long long) f.fid(),
               (unsigned long) fsid, (unsigned long) f.fsid());
      return nullptr;
    }

    if (force_retrieve) {
      return fmd;
    }

    if (fmdlayout::IsRain(f.lid())) {
      if (f.blockcxerror() == 1) {
        kiv_crit("msg=\"blockxs error detected\" fxid=%08llx fsid=%lu",
                 (unsigned long long) fid, (unsigned long) fsid);
        return nullptr;
      }

      return fmd;
    }

    if (do_create) {
      return fmd;
    }

    if ((f.disksize() != 0 && f.disksize() != FmdHelper::UNDEF &&
         f.disksize() != f.size()) ||
        (f.mgmsize() != 0 && f.mgmsize() != FmdHelper::UNDEF &&
         f.mgmsize() != f.size())) {
      kiv_crit("msg=\"size mismatch disk/mgm vs memory\" fxid=%08llx "
               "fsid=%lu size=%llu disksize=%llu mgmsize=%llu",
               (unsigned long long) fid, (unsigned long) fsid,
               (unsigned long long) f.size(), (unsigned long long) f.disksize(),
               (unsigned long long) f.mgmsize());
      return nullptr;
    }

    if (f.filecxerror() == 1 ||
        (!f.mgmchecksum().empty() && f.mgmchecksum() != f.checksum())) {
      kiv_crit("msg=\"checksum error flagged/detected\" fxid=%08llx fsid=%lu "
               "checksum=%s diskchecksum=%s mgmchecksum=%s filecxerror=%d "
               "blockcxerror=%d", (unsigned long long) fid,
               (unsigned long) fsid, f.checksum().c_str(),
               f.diskchecksum().c_str(), f.mgmchecksum().c_str(),
               (int) f.filecxerror(), (int) f.blockcxerror());
    }

    return fmd;
  }

  if (do_create) {
    auto fmd = make_fmd_helper(fid, fsid, uid, gid, layoutid);

    if (Commit(fmd.get())) {
      kiv_debug("msg=\"return fmd object\" fid=%08llx fsid=%lu",
                (unsigned long long) fid, (unsigned long) fsid);
      return fmd;
    }

    kiv_crit("msg=\"failed to commit fmd to storage\" fid=%08llx fsid=%lu",
             (unsigned long long) fid, (unsigned long) fsid);
    return nullptr;
  }

  kiv_warning("msg=\"no fmd record found\" fid=%08llx fsid=%lu",
              (unsigned long long) fid, (unsigned long) fsid);
  return nullptr;
}

bool FmdAttrHandler::ResetAll(fsid_t fsid,
                              std::string(*fn)(const std::string&))
{
  std::error_code ec;
  WalkFSTree(mFSPathHandler->GetFSPath(fsid), [fn](const char* path) {
    TransformAttr(path, gFmdAttrName, fn);
  }, ec);

  if (ec) {
    kiv_err("msg=\"Failed to walk FST Tree\" error=%s", ec.message().c_str());
    return false;
  }

  return true;
}

bool FmdAttrHandler::ResetDiskInformation(fsid_t fsid)
{
  return ResetAll(fsid, &FmdHandler::ResetFmdDiskInfo);
}

bool FmdAttrHandler::ResetMgmInformation(fsid_t fsid)
{
  return ResetAll(fsid, &FmdHandler::ResetFmdMgmInfo);
}

bool FmdAttrHandler::ClearOrphanFlags(fsid_t fsid)
{
  return ResetAll(fsid, &FmdHandler::ClearFmdOrphanFlag);
}

bool FmdAttrHandler::UpdateInconsistencyStat(const std::string& path,
    StatMap& statistics, FidSetMap& fidset)
{
  auto [found, fmd] = LocalRetrieveFmd(path);

  if (found) {
    kiv::common::CollectInconsistencies(fmd, statistics, fidset);
  }

  return found;
}

bool FmdAttrHandler::GetInconsistencyStatistics(fsid_t fsid,
    StatMap& statistics, FidSetMap& fidset)
{
  uint64_t count = 0;
  std::error_code ec;
  WalkFSTree(mFSPathHandler->GetFSPath(fsid), [&](const char* path) {
    kiv_debug("msg=\"Accessing file=\"%s", path);

    if (++count % 10000 == 0) {
      kiv_info("msg=\"synced files so far\" nfiles=%llu",
               (unsigned long long) count);
    }

    UpdateInconsistencyStat(path, statistics, fidset);
  }, ec);
  statistics["mem_n"] += count;

  if (ec) {
    kiv_err("msg=\"Failed to walk FST Tree\" error=%s", ec.message().c_str());
  }

  return true;
}

} // namespace kiv::fst
