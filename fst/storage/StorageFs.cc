// The storage service's file-system lookups and the publication of
// consistency findings into the key-value store's "fsck:<type>" sets.
#include "fst/storage/StorageService.hh"

#include "common/Logging.hh"
#include "fst/node/XrdFstOfs.hh"
#include "fst/storage/FileSystem.hh"
#include "fst/txqueue/TransferQueue.hh"
#include "tclient/AsyncHandler.hh"
#include "tclient/TClient.hh"
#include "tclient/TSet.hh"

#include <list>

namespace kiv::fst {

// Answers questions about registered file systems and carries consistency findings from a file
// system's own sets to the key-value store. Lookups hold a read lock on mFsMutex and hand back
// values, so no FileSystem pointer leaves the locked section. Methods that touch both sides finish
// with the FileSystem first, release the lock and only then talk to the store.
Storage::Storage(const char* meta_dir, NoThreads)
{
  SetLogId("FstOfsStorage");
  mFsMutex.SetBlocking(true);
  // Building a std::string from a null pointer is undefined, so null becomes an empty directory
  // name.
  mMetaDir = meta_dir ? meta_dir : "";
  mConverterExecutor = std::make_shared<kiv::common::ExecutorMgr>(
                         gOFS.mFmdConverterExecutorType,
                         gOFS.mFmdConverterThreads);
}

std::string Storage::GetStoragePath(uint32_t fsid) const
{
  kiv::common::RWMutexReadLock rd(mFsMutex, __FUNCTION__, __FILE__, __LINE__);
  // GetFileSystemById takes no lock itself. The pointer is used only while rd is held, and the
  // returned string is built before rd lets go.
  FileSystem* fs = GetFileSystemById(fsid);
  return fs ? fs->getStoragePath() : std::string();
}

bool Storage::IsBelowStoragePath(const std::string& path) const
{
  if (path.empty()) {
    return false;
  }

  // A ".." component could climb out of the storage path
  for (size_t pos = 0; (pos = path.find("..", pos)) != std::string::npos;
       pos += 2) {
    // Only a whole component counts: in "/d/a..b" the dots follow an "a", so the path stays
    // eligible, while "/d/../x" is refused.
    const bool starts = (pos == 0 || path[pos - 1] == '/');
    const bool ends = (pos + 2 == path.size() || path[pos + 2] == '/');

    if (starts && ends) {
      return false;
    }
  }

  kiv::common::RWMutexReadLock rd(mFsMutex, __FUNCTION__, __FILE__, __LINE__);

  for (FileSystem* fs : mFsVect) {
    std::string prefix = fs->getStoragePath();

    // With trailing slashes dropped, a storage path "/data01/" also matches "/data01" itself. A
    // lone "/" is kept, since popping it would leave an empty prefix, which is skipped below.
    while (prefix.size() > 1 && prefix.back() == '/') {
      prefix.pop_back();
    }

    if (prefix.empty() || path.compare(0, prefix.size(), prefix) != 0) {
      continue;
    }

    // "/data01x/f" begins with "/data01" but fails here because the next character is "x". The
    // index is in range: a path that matched the prefix and differs in length must be longer.
    if (path.size() == prefix.size() || prefix.back() == '/' ||
        path[prefix.size()] == '/') {
      return true;
    }
  }

  return false;
}

bool Storage::IsNodeActive() const
{
  std::string value;
  // An unreadable key counts as not active, the same as a value other than "online".
  return GetFstConfigValue("stat.active", value) && value == "online";
}

std::string Storage::GetFileSystemConfig(uint32_t fsid,
                                         const std::string& key) const
{
  kiv::common::RWMutexReadLock rd(mFsMutex, __FUNCTION__, __FILE__, __LINE__);
  FileSystem* fs = GetFileSystemById(fsid);
  return fs ? fs->GetString(key) : std::string();
}

bool Storage::UpdateInconsistencyInfo(uint32_t fsid)
{
  // This comes before the lookup, so without the record store even an unregistered id gives true.
  if (!gOFS.FmdOnDb()) {
    return true;
  }

  std::map<std::string, std::set<uint64_t>> sets;
  {
    kiv::common::RWMutexReadLock rd(mFsMutex, __FUNCTION__, __FILE__, __LINE__);
    FileSystem* fs = GetFileSystemById(fsid);

    if (!fs) {
      return false;
    }

    fs->UpdateInconsistencyInfo();
    // The sets are kept in a local variable because fs may be unregistered and deleted once the
    // read lock is gone.
    sets = fs->GetInconsistencySets();
  }
  // The recount's findings reach the key-value sets as the attribute
  // store's scans push theirs (outside the lock: the store may be slow)
  PushRecountedSets(fsid, sets);
  return true;
}

void Storage::PushRecountedSets(
  uint32_t fsid, const std::map<std::string, std::set<uint64_t>>& sets)
{
  // The client is tested here as well because PushToTdr returns true for an empty map before it
  // looks for one. The outcome ends in this notice, so UpdateInconsistencyInfo still returns true
  // when the push fails.
  if (!gOFS.mFsckTcli || !PushToTdr(fsid, sets)) {
    kiv_notice("msg=\"findings of the record store not pushed to the "
               "key-value sets\" fsid=%lu",
               (unsigned long) fsid);
  }
}

bool Storage::PushToTdr(uint32_t fsid,
                        const std::map<std::string, std::set<uint64_t>>& fidset)
{
  if (fidset.empty()) {
    return true;
  }

  std::shared_ptr<tclient::TClient> client = gOFS.mFsckTcli;

  if (!client) {
    kiv_notice("%s", "msg=\"no tclient present, push to TDR failed\"");
    return false;
  }

  // One handler collects the replies for all sets, so a single failed addition makes the whole
  // push return false.
  tclient::AsyncHandler handler;
  tclient::TSet fsck_set(*client, "");
  bool any = false;

  for (const auto& [name, fids] : fidset) {
    if (fids.empty()) {
      continue; // an SADD without members is refused by the store
    }

    std::list<std::string> members;

    for (uint64_t fid : fids) {
      members.push_back(std::to_string(fid) + ":" + std::to_string(fsid));
    }

    fsck_set.setKey("fsck:" + name);
    fsck_set.sadd_async(members, &handler);
    any = true;
  }

  // When every set was empty no request was sent, and the push counts as successful without
  // waiting.
  if (any && !handler.Wait()) {
    kiv_err("msg=\"some tset async requests failed\" fsid=%lu",
            (unsigned long) fsid);
    return false;
  }

  return true;
}

void Storage::PublishFsckError(uint64_t fid, uint32_t fsid,
                               kiv::common::FsckErr type)
{
  const std::string name = kiv::common::FsckErrToString(type);
  std::map<std::string, std::set<uint64_t>> fidset{{name, {fid}}};

  if (!PushToTdr(fsid, fidset)) {
    kiv_err("msg=\"failed to push fsck error to TDR\" fid=%08llx fsid=%lu "
            "err=%s", (unsigned long long) fid, (unsigned long) fsid,
            name.c_str());
  }
}

void Storage::ReportDamagedReplica(uint64_t fid, uint32_t fsid)
{
  const kiv::common::FsckErr type = kiv::common::FsckErr::FstXsDiff;
  {
    kiv::common::RWMutexReadLock rd(mFsMutex, __FUNCTION__, __FILE__,
                                    __LINE__);

    // An unregistered id skips the local mark, but the finding is still published below.
    if (FileSystem* fs = GetFileSystemById(fsid)) {
      fs->MarkInconsistent(kiv::common::FsckErrToString(type), fid);
    }
  }
  PublishFsckError(fid, fsid, type);
}

void Storage::ForgetDamagedReplica(uint64_t fid, uint32_t fsid)
{
  // The name must be the one ReportDamagedReplica uses, or neither the local mark nor the stored
  // member would be found.
  const std::string name =
    kiv::common::FsckErrToString(kiv::common::FsckErr::FstXsDiff);
  {
    kiv::common::RWMutexReadLock rd(mFsMutex, __FUNCTION__, __FILE__,
                                    __LINE__);

    if (FileSystem* fs = GetFileSystemById(fsid)) {
      fs->ForgetInconsistent(name, fid);
    }
  }

  std::shared_ptr<tclient::TClient> client = gOFS.mFsckTcli;

  if (!client) {
    return;
  }

  try {
    tclient::TSet set(*client, "fsck:" + name);
    // The member text has to match what PushToTdr wrote, for example "255:3" for fid 255 on fsid
    // 3. Unlike the additions, this removal reports failure by an exception, which is caught so
    // that the caller carries on.
    set.srem({std::to_string(fid) + ":" + std::to_string(fsid)});
  } catch (const std::exception& e) {
    // A stale member only asks the manager to look at a sound replica
    kiv_err("msg=\"failed to remove a repaired replica from the consistency "
            "set\" fid=%08llx fsid=%lu err=\"%s\"", (unsigned long long) fid,
            (unsigned long) fsid, e.what());
  }
}

} // namespace kiv::fst
