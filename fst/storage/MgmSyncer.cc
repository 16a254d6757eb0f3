// The manager syncer: refreshes the records queued by the resync commands
// and the verification thread from the manager, once their file has not
// been modified for a minute and is not open for writing. It also stops the
// node when the manager's name never becomes known.
#include "fst/storage/StorageService.hh"
#include "fst/utils/ServiceThread.hh"

#include "common/Logging.hh"
#include "fst/Config.hh"
#include "fst/filemd/FmdHandler.hh"
#include "fst/node/XrdFstOfs.hh"

#include <unistd.h>

namespace kiv::fst {

int Storage::MgmSyncerStep(time_t now)
{
  kiv::common::FmdHelper fmd;
  {
    XrdSysMutexHelper lock(gOFS.WrittenFilesQueueMutex);

    if (gOFS.WrittenFilesQueue.empty()) {
      return 1;
    }

    fmd = gOFS.WrittenFilesQueue.front();
    gOFS.WrittenFilesQueue.pop();
  }
  const auto& rec = fmd.mProtoFmd;
  const int delay = static_cast<int32_t>(rec.mtime()) + 60 -
                    static_cast<int>(now);

  if (delay > 0 && delay <= 60) {
    kiv_debug("msg=\"postpone mgm sync\" delay=%d", delay);
    // the caller sleeps the delay; the record goes to the end of the queue
    XrdSysMutexHelper lock(gOFS.WrittenFilesQueueMutex);
    gOFS.WrittenFilesQueue.push(fmd);
    return -delay;
  }

  kiv_info("fxid=%08llx mtime=%llu", (unsigned long long) rec.fid(),
           (unsigned long long) rec.mtime());

  if (gOFS.openedForWriting.isOpen(rec.fsid(), rec.fid())) {
    return 0;
  }

  if (gOFS.mFmdHandler &&
      gOFS.mFmdHandler->ResyncMgm(rec.fsid(), rec.fid(), nullptr)) {
    kiv_debug("msg=\"resync ok\" fsid=%lu fxid=%08llx",
              (unsigned long) rec.fsid(), (unsigned long long) rec.fid());
    return 0;
  }

  kiv_err("msg=\"resync failed\" fsid=%lu fxid=%08llx",
          (unsigned long) rec.fsid(), (unsigned long long) rec.fid());
  XrdSysMutexHelper lock(gOFS.WrittenFilesQueueMutex);
  gOFS.WrittenFilesQueue.push(fmd);
  return 10;
}

void Storage::MgmSyncer()
{
  bool known = false;

  while (true) {
    for (int tries = 1; ; ++tries) {
      const std::string manager = gConfig.GetManager();

      if (!manager.empty()) {
        if (!known) {
          kiv_info("msg=\"manager known\" manager=\"%s\"", manager.c_str());
          known = true;
        }

        break;
      }

      CancellableSleep(std::chrono::seconds(5));
      kiv_info("%s", "msg=\"waiting to know manager\"");

      if (tries > 20) {
        kiv_alert("%s", "didn't receive manager name, aborting");
        CancellableSleep(std::chrono::seconds(10));
        XrdFstOfs::xrdfstofs_shutdown(1);
      }
    }

    // walk the queue until it is empty or a resync failed
    while (true) {
      const int rc = MgmSyncerStep(time(nullptr));

      if (rc < 0) {
        // postponed: wait for the record's minute to pass
        CancellableSleep(std::chrono::seconds(-rc));
        continue;
      }

      if (rc > 0) {
        CancellableSleep(std::chrono::seconds(rc));
        break;
      }
    }
  }
}

} // namespace kiv::fst

namespace kiv::fst {

void* Storage::StartMgmSyncer(void* storage)
{
  static_cast<Storage*>(storage)->MgmSyncer();
  return nullptr;
}

} // namespace kiv::fst
