// File-system statistics of the publisher: one task per registered file
// system collects its statistics into its shared hash and refreshes the
// node's full and nearly-full verdicts of it.
#include "common/Logging.hh"
#include "fst/Config.hh"
#include "fst/filemd/FmdDbMapHandler.hh"
#include "fst/node/XrdFstOfs.hh"
#include "fst/storage/FileSystem.hh"
#include "fst/storage/FsStatistics.hh"
#include "fst/storage/StorageService.hh"
#include "fst/txqueue/TransferQueue.hh"
#include "standin/libKivFstIo/FileIo.hh"
#include "standin/libXrdMqClient/XrdMqMessaging.hh"

#include <chrono>
#include <cstdlib>
#include <future>
#include <system_error>
#include <utility>
#include <vector>

namespace kiv::fst {

namespace {

// Copies the tracker's entries into the plain HotFile type, so that BuildFsStatistics needs to
// know nothing of the tracker.
std::vector<HotFile> HotFilesOf(const OpenFileTracker& tracker, uint32_t fsid)
{
  std::vector<HotFile> out;

  for (const auto& e : tracker.getHotFiles(fsid, 10)) {
    HotFile h;
    h.uses = e.uses;
    h.fid = e.fid;
    out.push_back(h);
  }

  return out;
}

//! Key-value list of an attribute of the file system's I/O object; none
//! when the object keeps no such attribute or it does not parse
std::optional<StatMap> AttributeList(FileSystem* fs, const char* name)
{
  if (!fs->mFileIO || !IoTypeHasAttributeStats(fs->mFileIO->GetIoType())) {
    return std::nullopt;
  }

  std::string text;

  // A non-zero return of attrGet means the attribute could not be read.
  if (fs->mFileIO->attrGet(std::string(name), text)) {
    return std::nullopt;
  }

  StatMap map;

  if (!ParseKeyValueList(text, map)) {
    return std::nullopt;
  }

  return map;
}

} // namespace

std::map<std::string, std::string> Storage::GetFsStatistics(FileSystem* fs)
{
  if (!fs) {
    kiv_crit("%s", "asked to publish statistics for a null filesystem");
    return {};
  }

  const uint32_t fsid = fs->GetLocalId();

  // An id of 0 is the value a file system has before one is assigned; statistics under it would
  // belong to nobody.
  if (!fsid) {
    kiv_warning("%s", "asked to publish statistics for filesystem with fsid=0");
    return {};
  }

  const std::string path = fs->getStoragePath();
  FsStatInputs in;
  // Sampled before GetStatfs below, which may change the status. A file system that recovers in
  // this cycle therefore gets its consistency counters from the next cycle on.
  in.booted = fs->GetStatus() == BootStatus::kBooted;

  if (in.booted) {
    in.fsck = fs->CollectInconsistencyStats("");
  }

  // A failed sample leaves in.statfs empty, and BuildFsStatistics then omits the "stat.statfs.*"
  // keys instead of publishing zeros. The failure itself has already moved the file system to
  // kOpsError.
  if (auto sfs = fs->GetStatfs()) {
    in.statfs = *sfs->GetStatfs();
  }

  // Rates kept by the storage itself are preferred; the node's own disk measurement is the
  // fallback. A key absent from the attribute counts as 0 and does not trigger the fallback.
  if (auto io = AttributeList(fs, "sys.iostats")) {
    auto get = [&io](const char* key) {
      auto it = io->find(key);
      return it == io->end() ? 0.0 : strtod(it->second.c_str(), nullptr);
    };
    in.rates.readMb = get("read-mb-second");
    in.rates.writeMb = get("write-mb-second");
    in.rates.load = get("load");
  } else {
    in.rates = DiskRatesFromLoad(mFstLoad, path);
  }

  // Same choice as for the rates: the attribute first, then the health the node found for the disk
  // behind the path.
  if (auto health = AttributeList(fs, "sys.health")) {
    in.health = *health;
  } else {
    in.health = mFstHealth.getDiskHealth(path);
  }

  in.ropen = gOFS.openedForReading.getOpenOnFilesystem(fsid);
  in.wopen = gOFS.openedForWriting.getOpenOnFilesystem(fsid);

  // db_files stays empty without a database handler, and the file count is then derived from the
  // statfs inodes.
  if (gOFS.FmdOnDb()) {
    if (auto* db = dynamic_cast<FmdDbMapHandler*>(gOFS.mFmdHandler.get())) {
      in.db_files = db->GetNumFiles(fsid);
    }
  }

  // Read again after GetStatfs, so that an error or a recovery found in this cycle is published
  // with it.
  in.boot_status = kiv::common::FileSystem::GetStatusAsString(fs->GetStatus());
  in.geotag = gOFS.mGeoTag;
  in.publish_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  in.balancer_running = fs->mTxBalanceQueue ?
                        fs->mTxBalanceQueue->GetRunningAndQueued() : 0;
  in.iops = fs->getIOPS();
  in.seq_bandwidth = fs->getSeqBandwidth();
  in.http_port = gOFS.mHttpdPort;
  in.hot_read = HotFilesOf(gOFS.openedForReading, fsid);
  in.hot_write = HotFilesOf(gOFS.openedForWriting, fsid);
  return BuildFsStatistics(in);
}

void Storage::CheckFilesystemFullness(FileSystem* fs, uint32_t fsid)
{
  // A free value of 0 can mean a full disk or a key not published so far. The string form of the
  // same key tells the two apart.
  JudgeFilesystemFullness(fsid, fs->GetLongLong("stat.statfs.freebytes"),
                          !fs->GetString("stat.statfs.freebytes").empty(),
                          fs->GetLongLong("headroom"));
}

void Storage::JudgeFilesystemFullness(uint32_t fsid, int64_t free_bytes,
                                      bool free_defined, int64_t headroom)
{
  const auto verdict = JudgeFullness(free_bytes, free_defined, headroom);

  // No verdict leaves the earlier entries of both maps untouched.
  if (!verdict) {
    return;
  }

  bool was_full = false;
  bool was_nearly_full = false;
  {
    std::lock_guard<std::mutex> lock(mFsFullMapMutex);
    auto full = mFsFullMap.find(fsid);
    auto warn = mFsFullWarnMap.find(fsid);
    // A file system without an entry counts as neither full nor nearly full, so its first verdict
    // is logged just when it is bad.
    was_full = full != mFsFullMap.end() && full->second;
    was_nearly_full = warn != mFsFullWarnMap.end() && warn->second;
    // Old values are read and new ones stored under one lock, so two concurrent verdicts cannot
    // both see the same earlier state. Logging waits until the lock is released.
    mFsFullMap[fsid] = verdict->full;
    mFsFullWarnMap[fsid] = verdict->nearly_full;
  }

  // One line per change: writes are refused (full) or balancing stops
  // (nearly full) from now on, or again accepted
  if (verdict->full != was_full || verdict->nearly_full != was_nearly_full) {
    kiv_notice("msg=\"file system fill status changed\" fsid=%u full=%d "
               "nearly_full=%d freebytes=%lld headroom=%lld",
               fsid, (int) verdict->full, (int) verdict->nearly_full,
               (long long) free_bytes, (long long) headroom);
  }
}

bool Storage::PublishFsStatistics(FileSystem* fs)
{
  if (!fs) {
    kiv_crit("%s", "msg=\"asked to publish statistics for a null fs\"");
    return false;
  }

  const uint32_t fsid = fs->GetLocalId();

  // GetFsStatistics has the same guards but answers with an empty map. Testing here as well lets
  // the caller see a failure instead of an empty batch being applied.
  if (!fsid) {
    kiv_warning("%s", "msg=\"asked to publish statistics for fsid=0\"");
    return false;
  }

  const auto stats = GetFsStatistics(fs);
  kiv::common::FileSystemUpdateBatch batch;

  for (const auto& [key, value] : stats) {
    batch.setStringTransient(key, value);
  }

  // Judged on what the previous cycle published, before this batch
  CheckFilesystemFullness(fs, fsid);
  return fs->applyBatch(batch);
}

void Storage::PublishFileSystems()
{
  // Tasks run in parallel, so one slow disk does not delay the collection of the others. They work
  // on raw pointers: the map and its file systems must stay in place until this function returns.
  std::vector<std::pair<FileSystem*, std::future<bool>>> tasks;

  for (const auto& [fsid, entry] : mFsMap) {
    // a copy of the pointer: a structured binding is not captured by every
    // compiler
    FileSystem* fs = entry;

    if (!fs) {
      continue;
    }

    try {
      tasks.emplace_back(fs, std::async(std::launch::async, [this, fs]() {
        return PublishFsStatistics(fs);
      }));
    } catch (const std::system_error& e) {
      kiv_err("msg=\"exception while collecting fs statistics\" fsid=%lu "
              "msg=\"%s\"", (unsigned long) fsid, e.what());
    }
  }

  // Waits for the tasks in the order they were started. The total time is thus about that of the
  // slowest one, not the sum.
  for (auto& [fs, task] : tasks) {
    if (!task.get()) {
      kiv_err("msg=\"failed to publish fs stats\" fspath=%s",
              fs->getStoragePath().c_str());
    }
  }
}

} // namespace kiv::fst
