// File-system registration and file-system configuration keys: the
// communicators enter the node's file systems in Storage (partially while
// their id or uuid is unknown, fully afterwards), remove them again, and
// hand their configuration keys to the boot and the scanner.
#include "fst/storage/StorageService.hh"

#include "common/Logging.hh"
#include "fst/Config.hh"
#include "fst/node/XrdFstOfs.hh"
#include "fst/storage/FileSystem.hh"
#include "standin/libXrdMqClient/XrdMqMessaging.hh"

#include <algorithm>

namespace kiv::fst {

namespace {

// Keys that ProcessFsConfigChange hands to the scanner. A key that is neither one of these nor
// handled before them has no effect there.
bool IsScannerKey(const std::string& key)
{
  return key == "scanrate" || key == "scaninterval" ||
         key == "scan_disk_interval" || key == "scan_ns_interval" ||
         key == "scan_ns_rate";
}

} // namespace

// Takes mBootingMutex while its callers in this file already hold mFsMutex. Code that needs both
// must keep that order, or two threads can block each other.
bool Storage::IsBooting(const FileSystem* fs)
{
  std::lock_guard<std::mutex> lock(mBootingMutex);
  return mBootingSet.count(fs->GetLocalId()) != 0;
}

// Moves every retired file system whose boot has ended out of mRetiredFs and hands it to the
// caller to delete. The caller must hold mFsMutex for writing, since the list is changed here.
std::vector<FileSystem*> Storage::TakeRetiredFileSystems()
{
  std::vector<FileSystem*> done;

  for (auto it = mRetiredFs.begin(); it != mRetiredFs.end();) {
    if (IsBooting(*it)) {
      ++it;
    } else {
      done.push_back(*it);
      it = mRetiredFs.erase(it);
    }
  }

  return done;
}

// Call this only after mFsMutex has been released: deleting waits for the scanner, whose threads
// take that lock, so deleting under it could hang.
void Storage::DeleteFileSystems(const std::vector<FileSystem*>& gone)
{
  for (FileSystem* fs : gone) {
    delete fs;
  }
}

void Storage::RegisterFileSystem(const std::string& queuepath)
{
  std::vector<FileSystem*> retired;
  {
    kiv::common::RWMutexWriteLock wr(mFsMutex, __FUNCTION__, __FILE__,
                                     __LINE__);
    // Retired objects have no timer of their own; each registration or removal collects those
    // whose boot has finished in the meantime.
    retired = TakeRetiredFileSystems();
    AddFileSystem(queuepath);
  }
  DeleteFileSystems(retired);
}

// Needs mFsMutex held for writing. The new object goes into mFsVect in any case, but into mFsMap
// only once it has both an id and a uuid and the id is free.
void Storage::AddFileSystem(const std::string& queuepath)
{
  // Compared by queue path, because an id may not be known yet, and done before anything is
  // allocated.
  for (FileSystem* fs : mFsVect) {
    if (fs->getQueuePath() == queuepath) {
      kiv_warning("msg=\"file system is already registered\" qpath=%s",
                  queuepath.c_str());
      return;
    }
  }

  kiv::common::FileSystemLocator locator;

  if (!kiv::common::FileSystemLocator::fromQueuePath(queuepath, locator)) {
    kiv_crit("msg=\"failed to parse queuepath\" qpath=%s", queuepath.c_str());
    return;
  }

  auto* fs = new FileSystem(locator, gOFS.mMessagingRealm.get());
  fs->SetStatus(BootStatus::kDown);
  fs->SetLocalId(static_cast<uint32_t>(fs->GetLongLong("id")));
  fs->SetLocalUuid(fs->GetString("uuid"));
  // Entered before the id and uuid are checked, so that ProcessFsConfigChange can find the object
  // here when the missing value arrives.
  mFsVect.push_back(fs);
  const uint32_t fsid = fs->GetLocalId();
  const std::string uuid = fs->GetLocalUuid();
  kiv_info("msg=\"attempt file system registration\" qpath=\"%s\" fsid=%u "
           "uuid=\"%s\"", queuepath.c_str(), fsid, uuid.c_str());

  // An id of 0 means not assigned yet. The file system stays in the vector alone and is not
  // booted.
  if (fsid == 0 || uuid.empty()) {
    kiv_info("msg=\"partially register file system\" qpath=\"%s\"",
             queuepath.c_str());
    return;
  }

  if (mFsMap.count(fsid)) {
    // the registered file system stays; the new object is only in the
    // vector until it is unregistered
    kiv_crit("msg=\"trying to register an already existing file system\" "
             "fsid=%u uuid=\"%s\"", fsid, uuid.c_str());
    return;
  }

  mFsMap[fsid] = fs;

  // A boot starts by itself only when the TDR is in use, automatic boot is on, no boot was sent
  // yet and the configured status is above off. Otherwise the file system stays down until a
  // configuration change starts the boot.
  if (gOFS.mMessagingRealm && gOFS.mMessagingRealm->haveTDR() &&
      gConfig.autoBoot && fs->GetStatus() < BootStatus::kBootSent &&
      fs->GetConfigStatus(false) > ConfigStatus::kOff) {
    RunBootThread(fs);
  }
}

// Detaches the file system under the write lock but deletes it after the lock is gone. One that is
// still booting is parked in mRetiredFs, to be deleted by a later registration or removal.
void Storage::UnregisterFileSystem(const std::string& queuepath)
{
  std::vector<FileSystem*> gone;
  {
    kiv::common::RWMutexWriteLock wr(mFsMutex, __FUNCTION__, __FILE__,
                                     __LINE__);
    gone = TakeRetiredFileSystems();

    if (FileSystem* fs = RemoveFileSystem(queuepath)) {
      // its scanner starts nothing more from here on; it is waited for
      // below, outside the lock its threads take
      fs->StopScanner();

      if (IsBooting(fs)) {
        // its boot thread still uses it: deleted once the boot ended
        mRetiredFs.push_back(fs);
      } else {
        gone.push_back(fs);
      }
    }
  }
  DeleteFileSystems(gone);
}

// Takes the file system out of both containers and passes ownership to the caller, or returns null
// for an unknown queue path. Needs mFsMutex held for writing.
FileSystem* Storage::RemoveFileSystem(const std::string& queuepath)
{
  auto it = std::find_if(mFsVect.begin(), mFsVect.end(), [&](FileSystem * fs) {
    return fs->getQueuePath() == queuepath;
  });

  if (it == mFsVect.end()) {
    kiv_warning("msg=\"file system is already removed\" qpath=%s",
                queuepath.c_str());
    return nullptr;
  }

  FileSystem* fs = *it;
  mFsVect.erase(it);
  // Searched by queue path and not by id: if a second file system was registered with the id 7 of
  // an existing one, erasing key 7 would drop the wrong entry.
  auto mit = std::find_if(mFsMap.begin(), mFsMap.end(), [&](const auto & e) {
    return e.second->getQueuePath() == queuepath;
  });

  if (mit != mFsMap.end()) {
    mFsMap.erase(mit);
  } else {
    // Also reached for a file system that was only partially registered, which never had a map
    // entry.
    kiv_warning("msg=\"file system missing from map\" qpath=%s",
                queuepath.c_str());
  }

  kiv_info("msg=\"deleting file system\" qpath=%s", queuepath.c_str());
  return fs;
}

// Works in two steps: a file system in mFsMap gets the change directly, while an "id" or "uuid"
// may first complete a partial registration and is applied afterwards. The new value is read from
// the shared hash, as the notification carries only the key.
void Storage::ProcessFsConfigChange(const std::string& queue,
                                    const std::string& key)
{
  // step 1: a fully registered file system of this queue path
  auto apply = [&](FileSystem * fs) {
    kiv_info("msg=\"process modification\" qpath=\"%s\" key=\"%s\"",
             queue.c_str(), key.c_str());
    kiv::mq::SharedHashWrapper hash(gOFS.mMessagingRealm.get(),
                                    fs->getHashLocator(), true, true);
    std::string value;

    if (hash.get(key, value)) {
      // The hash locks are given up before the handler runs, because it goes back to the file
      // system's record for further keys and may start a boot.
      hash.releaseLocks();
      ProcessFsConfigChange(fs, queue, key, value);
    } else {
      kiv_err("msg=\"no such key in hash\" qpath=\"%s\" key=\"%s\"",
              queue.c_str(), key.c_str());
    }
  };
  {
    kiv::common::RWMutexReadLock rd(mFsMutex, __FUNCTION__, __FILE__,
                                    __LINE__);

    for (const auto& [id, fs] : mFsMap) {
      if (fs->getQueuePath() == queue) {
        // Runs under the read lock, which keeps fs from being unregistered and deleted while the
        // change is applied.
        apply(fs);
        return;
      }
    }

    // Only these two keys can complete a registration; any other key for a file system that is not
    // in the map ends here.
    if (key != "id" && key != "uuid") {
      kiv_err("msg=\"no file system for modification\" qpath=\"%s\" "
              "key=\"%s\"", queue.c_str(), key.c_str());
      return;
    }
  }
  // "id" or "uuid" of a file system that is not fully registered yet
  uint32_t fsid = 0;
  {
    kiv::common::RWMutexWriteLock wr(mFsMutex, __FUNCTION__, __FILE__,
                                     __LINE__);
    // The read lock was released before the write lock was taken, so the vector has to be searched
    // afresh.
    auto it = std::find_if(mFsVect.begin(), mFsVect.end(),
    [&](FileSystem * fs) {
      return fs->getQueuePath() == queue;
    });

    if (it == mFsVect.end()) {
      kiv_err("msg=\"no file system for id modification\" qpath=\"%s\" "
              "key=\"%s\"", queue.c_str(), key.c_str());
      return;
    }

    FileSystem* fs = *it;
    // Both values are read again whichever key changed. If id 12 arrives while the uuid is still
    // empty, registration is deferred; the later "uuid" change then finds both and enters the file
    // system under 12.
    fs->SetLocalId(static_cast<uint32_t>(fs->GetLongLong("id")));
    fs->SetLocalUuid(fs->GetString("uuid"));
    fsid = fs->GetLocalId();
    const std::string uuid = fs->GetLocalUuid();
    kiv_info("msg=\"attempt file system registration\" qpath=\"%s\" fsid=%u "
             "uuid=\"%s\"", queue.c_str(), fsid, uuid.c_str());

    if (fsid == 0 || uuid.empty()) {
      kiv_info("msg=\"defer file system registration\" qpath=\"%s\"",
               queue.c_str());
      return;
    }

    // an entry that exists for the id stays as it is
    mFsMap.emplace(fsid, fs);
    kiv_info("msg=\"fully register file system\" qpath=%s fsid=%u "
             "uuid=\"%s\"", queue.c_str(), fsid, uuid.c_str());
  }
  kiv::common::RWMutexReadLock rd(mFsMutex, __FUNCTION__, __FILE__, __LINE__);
  // Looked up again by id instead of reusing the earlier pointer, which may have been deleted
  // between the two locks.
  auto it = mFsMap.find(fsid);

  // unregistered while the lock was given up: nothing left to apply
  if (it != mFsMap.end()) {
    apply(it->second);
  }
}

// Acts on one key of a registered file system; both calls come with mFsMutex held for reading.
void Storage::ProcessFsConfigChange(FileSystem* fs, const std::string& queue,
                                    const std::string& key,
                                    const std::string& value)
{
  (void) value; // numeric keys are read from the record

  if (key == "id" || key == "uuid") {
    // A file system that has just become complete is booted only if it is still down, so a
    // repeated "id" or "uuid" change does not restart a later boot state.
    if (gConfig.autoBoot && fs->GetStatus() <= BootStatus::kDown &&
        fs->GetConfigStatus(false) > ConfigStatus::kOff) {
      RunBootThread(fs);
    }

    return;
  }

  // A boot request. It runs a boot if the file system is not booted, or if "bootcheck" is not
  // zero; otherwise the status is simply set to booted again.
  if (key == "bootsenttime") {
    const long long bootcheck = fs->GetLongLong("bootcheck");

    // The decision rests on the internal boot status; the other status value appears only in the
    // log lines.
    if (fs->GetInternalBootStatus() != BootStatus::kBooted) {
      kiv_info("queue=%s status=%d check=%lld msg='booting - we are not "
               "booted yet'", queue.c_str(), (int) fs->GetStatus(), bootcheck);
      RunBootThread(fs);
    } else if (bootcheck) {
      kiv_info("queue=%s status=%d check=%lld msg='boot enforced'",
               queue.c_str(), (int) fs->GetStatus(), bootcheck);
      RunBootThread(fs);
    } else {
      kiv_info("queue=%s status=%d check=%lld msg='skip boot - we are already "
               "booted'", queue.c_str(), (int) fs->GetStatus(), bootcheck);
      fs->SetStatus(BootStatus::kBooted);
    }

    return;
  }

  if (IsScannerKey(key)) {
    const long long number = fs->GetLongLong(key);

    // A negative number is ignored and leaves the scanner's setting as it was, while 0 is passed
    // on like any other value.
    if (number >= 0) {
      fs->ConfigScanner(&mFstLoad, key, number);
    }
  }
}

} // namespace kiv::fst
