// Storage-service lookups of the control area that read the node's
// file-system objects: storage paths of the registered file systems, the
// consistency sets of the booted ones and the choice of file systems for
// the orphan clean-up.
#include "fst/storage/StorageService.hh"

#include "common/Logging.hh"
#include "fst/storage/FileSystem.hh"

namespace kiv::fst {

std::vector<std::string> Storage::GetStoragePaths() const
{
  kiv::common::RWMutexReadLock rd(mFsMutex, __FUNCTION__, __FILE__, __LINE__);
  std::vector<std::string> out;

  for (const auto& [id, fs] : mFsMap) {
    const std::string path = fs->getStoragePath();

    // Only absolute local paths are returned; file systems with an empty or a remote path are left
    // out.
    if (!path.empty() && path[0] == '/') {
      out.push_back(path);
    }
  }

  return out;
}

std::vector<Storage::FsckSets> Storage::CollectFsckSets() const
{
  kiv::common::RWMutexReadLock rd(mFsMutex, __FUNCTION__, __FILE__, __LINE__);
  std::vector<FsckSets> out;

  for (const auto& [id, fs] : mFsMap) {
    if (fs->GetStatus() != BootStatus::kBooted) {
      continue;
    }

    FsckSets one;
    one.fsid = fs->GetLocalId();
    {
      // Taken while mFsMutex is already held; code that needs both locks must keep this order. The
      // sets are copied under it, so the caller can use the result without any lock.
      kiv::common::RWMutexReadLock fs_rd(fs->mInconsistencyMutex, __FUNCTION__,
                                         __FILE__, __LINE__);
      one.sets = fs->mInconsistencySets;
    }
    out.push_back(std::move(one));
  }

  return out;
}

// Fills chosen with id and storage path; fsid 0 stands for all booted file systems. False is
// returned only for a known file system that is not booted. An unknown id gives true with an empty
// map, so callers must look at chosen as well.
bool Storage::SelectOrphanCleanup(uint32_t fsid, std::ostream& err,
                                  std::map<uint32_t, std::string>& chosen)
{
  kiv::common::RWMutexReadLock rd(mFsMutex, __FUNCTION__, __FILE__, __LINE__);
  chosen.clear();

  if (fsid == 0) {
    for (const auto& [id, fs] : mFsMap) {
      if (fs->GetStatus() == BootStatus::kBooted) {
        chosen[id] = fs->getStoragePath();
      } else {
        kiv_warning("msg=\"skip orphans clean up for not-booted file system, "
                    "best-effort\" fsid=%lu", (unsigned long) id);
      }
    }

    // Skipped file systems do not make the request fail, even when nothing was chosen.
    return true;
  }

  FileSystem* fs = GetFileSystemById(fsid);

  if (fs == nullptr) {
    return true;
  }

  if (fs->GetStatus() != BootStatus::kBooted) {
    err << "skip orphans clean up for not-booted file system fsid=" << fsid
        << "\n";
    kiv_warning("msg=\"skip orphans clean up for not-booted file system\" "
                "fsid=%lu", (unsigned long) fsid);
    return false;
  }

  chosen[fsid] = fs->getStoragePath();
  return true;
}

// False means that the id is unknown, while true with empty ids means that no orphans were found.
// The read lock is held during the whole collection, because fs is a plain pointer to a registered
// object.
bool Storage::CollectOrphansOf(uint32_t fsid, std::set<uint64_t>& ids)
{
  kiv::common::RWMutexReadLock rd(mFsMutex, __FUNCTION__, __FILE__, __LINE__);
  FileSystem* fs = GetFileSystemById(fsid);
  ids.clear();

  if (fs == nullptr) {
    return false;
  }

  ids = fs->CollectOrphans();
  return true;
}

} // namespace kiv::fst
