// Watchdog threads of the storage service: the supervisor stops the node
// when every file system stays down, the trim compacts the LevelDB record
// stores every 30 days, the /var monitor switches file systems to read-only
// while the partition holding /var/ is almost full.
#include "common/Logging.hh"
#include "fst/filemd/FmdDbMapHandler.hh"
#include "fst/node/XrdFstOfs.hh"
#include "fst/storage/FileSystem.hh"
#include "fst/storage/StorageService.hh"
#include "fst/storage/Watchdogs.hh"
#include "fst/utils/ServiceThread.hh"

#include <signal.h>
#include <unistd.h>

#include <thread>

namespace kiv::fst {

std::vector<SupervisedFs> Storage::SupervisedSnapshot()
{
  std::vector<SupervisedFs> out;
  kiv::common::RWMutexReadLock rd(mFsMutex, __FUNCTION__, __FILE__, __LINE__);

  for (const auto& [fsid, fs] : mFsMap) {
    SupervisedFs e;
    e.fsid = fsid;
    e.has_object = fs != nullptr;

    if (fs) {
      e.down = fs->GetStatus() == BootStatus::kDown;
      e.serving = fs->GetConfigStatus(false) > ConfigStatus::kDrain;
    }

    out.push_back(e);
  }

  return out;
}

bool Storage::SuperviseOnce(const std::function<void(std::chrono::seconds)>&
                            sleep)
{
  return SupervisorRound([this] { return SupervisedSnapshot(); }, sleep);
}

void Storage::Supervisor()
{
  kiv_info("%s", "Supervisor activated ...");

  while (true) {
    if (SuperviseOnce(mWatchdogSleep)) {
      // the node's stop signal: its stop sequence ends the process
      kill(getpid(), SIGQUIT);
    }

    mWatchdogSleep(std::chrono::seconds(60));
  }
}

void* Storage::StartDaemonSupervisor(void* storage)
{
  static_cast<Storage*>(storage)->Supervisor();
  return nullptr;
}

void Storage::TrimLoop(const std::function<void()>& trim,
                       const std::function<bool()>& running)
{
  TrimSchedule schedule(mWatchdogClock());

  while (running()) {
    const auto now = mWatchdogClock();

    if (!schedule.Due(now)) {
      // whole seconds, rounded up: the wait never ends before the due time
      const auto wait = std::chrono::duration_cast<std::chrono::seconds>(
                          schedule.Next() - now + std::chrono::seconds(1) -
                          std::chrono::nanoseconds(1));
      mWatchdogSleep(wait);
      continue;
    }

    trim();
    schedule.Done(mWatchdogClock());
  }
}

void Storage::Trim()
{
  // the thread keeps the record store alive for its whole life
  std::shared_ptr<FmdHandler> handler = gOFS.mFmdHandler;
  TrimLoop([handler]() {
    if (auto* db = dynamic_cast<FmdDbMapHandler*>(handler.get())) {
      db->TrimDB();
    }
  }, [] { return true; });
}

void* Storage::StartFsTrim(void* storage)
{
  static_cast<Storage*>(storage)->Trim();
  return nullptr;
}

void Storage::SwitchToReadOnly(FileSystem* fs)
{
  if (fs && fs->GetConfigStatus(false) != ConfigStatus::kRO) {
    fs->SetString("configstatus", "ro", true);
  }
}

void* Storage::StartVarPartitionMonitor(void* storage)
{
  auto* self = static_cast<Storage*>(storage);
  MonitorVarPartition<std::vector<FileSystem*>> monitor(5.0, 30000000,
      "/var/");
  monitor.SetWait([](std::chrono::microseconds d) { CancellableSleep(d); });
  monitor.Monitor(self->mFsVect, self->mFsMutex, [](FileSystem * &fs) {
    SwitchToReadOnly(fs);
  });
  return nullptr;
}

} // namespace kiv::fst
