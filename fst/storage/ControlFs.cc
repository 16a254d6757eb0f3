// Storage-service lookups of the control area that read the node's
// file-system objects: storage paths, consistency sets of booted file
// systems and the choice of file systems for the orphan clean-up.
#include "fst/storage/StorageService.hh"

#include "common/Logging.hh"

namespace kiv::fst {

// The node's file-system objects are not part of this build yet, so no file
// system is ever registered (mFsMap stays empty): every lookup finds none.

std::string Storage::GetStoragePath(uint32_t fsid) const
{
  kiv::common::RWMutexReadLock rd(mFsMutex, __FUNCTION__, __FILE__, __LINE__);
  (void) fsid;
  return "";
}

std::vector<std::string> Storage::GetStoragePaths() const
{
  kiv::common::RWMutexReadLock rd(mFsMutex, __FUNCTION__, __FILE__, __LINE__);
  return {};
}

std::vector<Storage::FsckSets> Storage::CollectFsckSets() const
{
  kiv::common::RWMutexReadLock rd(mFsMutex, __FUNCTION__, __FILE__, __LINE__);
  return {};
}

bool Storage::SelectOrphanCleanup(uint32_t fsid, std::ostream& err,
                                  std::map<uint32_t, std::string>& chosen)
{
  kiv::common::RWMutexReadLock rd(mFsMutex, __FUNCTION__, __FILE__, __LINE__);
  (void) fsid;
  (void) err;
  chosen.clear();
  return true;
}

bool Storage::CollectOrphansOf(uint32_t fsid, std::set<uint64_t>& ids)
{
  kiv::common::RWMutexReadLock rd(mFsMutex, __FUNCTION__, __FILE__, __LINE__);
  (void) fsid;
  ids.clear();
  return false;
}

} // namespace kiv::fst

namespace kiv::fst {

Storage::Storage(const char* meta_dir, NoThreads)
{
  SetLogId("FstOfsStorage");
  mFsMutex.SetBlocking(true);
  mMetaDir = meta_dir ? meta_dir : "";
}

} // namespace kiv::fst
