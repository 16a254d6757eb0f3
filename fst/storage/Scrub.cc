// The scrubber thread of the storage service: every 300 s the booted,
// writable, local file systems are probed with test files, and a failed
// probe is broadcast as error 5 of that file system.
#include "common/Logging.hh"
#include "fst/storage/FileSystem.hh"
#include "fst/storage/Scrubber.hh"
#include "fst/storage/StorageService.hh"

#include <chrono>
#include <ctime>
#include <set>
#include <thread>

namespace kiv::fst {

// Only the ids are copied under this first read lock; the two lambdas take mFsMutex again for each
// file system, so the slow probe I/O in RunCycle runs without the lock.
std::vector<unsigned long> Storage::ScrubCycle(Scrubber& scrubber)
{
  std::set<unsigned long> ids;
  {
    kiv::common::RWMutexReadLock rd(mFsMutex, __FUNCTION__, __FILE__,
                                    __LINE__);

    for (const auto& [fsid, fs] : mFsMap) {
      ids.insert(fsid);
    }
  }
  auto lookup = [this](unsigned long fsid) -> std::optional<ScrubTarget> {
    kiv::common::RWMutexReadLock rd(mFsMutex, __FUNCTION__, __FILE__,
                                    __LINE__);
    auto it = mFsMap.find(fsid);

    if (it == mFsMap.end() || !it->second) {
      return std::nullopt;
    }

    // fs is used only while rd is held; the target carries copied values, so the probe itself
    // never touches the FileSystem object.
    FileSystem* fs = it->second;
    ScrubTarget t;
    t.path = fs->getStoragePath();
    auto sfs = fs->GetStatfs();

    // Without a sample has_statfs stays false and RunCycle skips the file system, so the zero
    // block counts are not used.
    if (sfs) {
      t.has_statfs = true;
      t.free_blocks = sfs->GetStatfs()->f_bfree;
      t.total_blocks = sfs->GetStatfs()->f_blocks;
      t.f_type = sfs->GetStatfs()->f_type;
    }

    t.booted = fs->GetStatus() == BootStatus::kBooted;
    const ConfigStatus cs = fs->GetConfigStatus(false);
    t.config_writable = cs == ConfigStatus::kWO || cs == ConfigStatus::kRW;
    return t;
  };
  auto broadcast = [this](unsigned long fsid) {
    kiv::common::RWMutexReadLock rd(mFsMutex, __FUNCTION__, __FILE__,
                                    __LINE__);
    // Searched anew because the file system may have been removed during its probe; false makes
    // RunCycle log that.
    auto it = mFsMap.find(fsid);

    if (it == mFsMap.end() || !it->second) {
      return false;
    }

    it->second->BroadcastError(5, "filesystem probe error detected");
    return true;
  };
  return scrubber.RunCycle(ids, lookup, broadcast);
}

void Storage::Scrub()
{
  kiv_info("%s", "msg=\"create scrubbing pattern ...\"");
  Scrubber scrubber;
  kiv_info("%s", "msg=\"start scrubbing\"");

  while (true) {
    const time_t start = time(nullptr);
    ScrubCycle(scrubber);
    // A cycle of 40 s leaves a pause of 260 s, so cycles start about 300 s apart; one of 300 s or
    // more is followed by the next at once.
    const unsigned int pause = ScrubPauseSeconds(time(nullptr) - start);

    if (pause) {
      kiv_debug("msg=\"scrubber will pause for %u seconds\"", pause);
      mWatchdogSleep(std::chrono::seconds(pause));
    }
  }
}

void* Storage::StartFsScrub(void* storage)
{
  static_cast<Storage*>(storage)->Scrub();
  return nullptr;
}

} // namespace kiv::fst
