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
#include <future>
#include <system_error>
#include <utility>
#include <vector>

namespace kiv::fst {

namespace {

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

  if (!fsid) {
    kiv_warning("%s", "asked to publish statistics for filesystem with fsid=0");
    return {};
  }

  const std::string path = fs->getStoragePath();
  FsStatInputs in;
  in.booted = fs->GetStatus() == BootStatus::kBooted;

  if (in.booted) {
    in.fsck = fs->CollectInconsistencyStats("");
  }

  if (auto sfs = fs->GetStatfs()) {
    in.statfs = *sfs->GetStatfs();
  }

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

  if (auto health = AttributeList(fs, "sys.health")) {
    in.health = *health;
  } else {
    in.health = mFstHealth.getDiskHealth(path);
  }

  in.ropen = gOFS.openedForReading.getOpenOnFilesystem(fsid);
  in.wopen = gOFS.openedForWriting.getOpenOnFilesystem(fsid);

  if (gOFS.FmdOnDb()) {
    if (auto* db = dynamic_cast<FmdDbMapHandler*>(gOFS.mFmdHandler.get())) {
      in.db_files = db->GetNumFiles(fsid);
    }
  }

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
  const long long free = fs->GetLongLong("stat.statfs.freebytes");
  const bool defined = !fs->GetString("stat.statfs.freebytes").empty();
  const auto verdict = JudgeFullness(free, defined,
                                     fs->GetLongLong("headroom"));

  if (!verdict) {
    return;
  }

  std::lock_guard<std::mutex> lock(mFsFullMapMutex);
  mFsFullMap[fsid] = verdict->full;
  mFsFullWarnMap[fsid] = verdict->nearly_full;
}

bool Storage::PublishFsStatistics(FileSystem* fs)
{
  if (!fs) {
    kiv_crit("%s", "msg=\"asked to publish statistics for a null fs\"");
    return false;
  }

  const uint32_t fsid = fs->GetLocalId();

  if (!fsid) {
    kiv_warning("%s", "msg=\"asked to publish statistics for fsid=0\"");
    return false;
  }

  kiv::mq::MessagingRealm* realm = gOFS.mMessagingRealm.get();

  if (realm && realm->haveTDR()) {
    // The statistics are transient keys, which the key-value store does not
    // keep: stored there, they would bring back the hash of a file system
    // the manager removed, and the node would never let it go
    CheckFilesystemFullness(fs, fsid);
    return true;
  }

  const auto stats = GetFsStatistics(fs);
  // Judged on what the previous cycle published, before this batch
  CheckFilesystemFullness(fs, fsid);
  bool ok = true;

  for (const auto& [key, value] : stats) {
    ok = fs->SetString(key, value, true) && ok;
  }

  return ok;
}

void Storage::PublishFileSystems()
{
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

  for (auto& [fs, task] : tasks) {
    if (!task.get()) {
      kiv_err("msg=\"failed to publish fs stats\" fspath=%s",
              fs->getStoragePath().c_str());
    }
  }
}

} // namespace kiv::fst
