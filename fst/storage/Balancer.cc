// Balancer thread: asks the manager for balance transfers onto the local
// file systems that take part in balancing, one request per free slot.
#include "fst/storage/StorageService.hh"
#include "fst/utils/ServiceThread.hh"

#include "common/Logging.hh"
#include "fst/Config.hh"
#include "fst/storage/BalancerCycle.hh"
#include "fst/storage/FileSystem.hh"
#include "fst/txqueue/TransferQueue.hh"

#include <cmath>
#include <unistd.h>

namespace kiv::fst {

void* Storage::StartFsBalancer(void* storage)
{
  static_cast<Storage*>(storage)->Balancer();
  return nullptr;
}

void Storage::ReadBalanceSetting(const char* key, unsigned long long& value)
{
  std::string text;

  if (!GetFstConfigValue(key, text)) {
    return; // absent: the value stays
  }

  if (const auto v = BalanceSettingValue(text)) {
    value = *v;
    return;
  }

  // A negative count would read as 2^64-1 parallel transfers: refused, the
  // setting counts as 0 (no balancing, default rate) until it is mended
  kiv_err("msg=\"refusing negative balance setting, using 0\" key=%s "
          "value=\"%s\"",
          key, text.c_str());
  value = 0;
}

void Storage::GetBalanceSlotVariables(unsigned long long& nparalleltx,
                                      unsigned long long& ratetx)
{
  ReadBalanceSetting("stat.balance.ntx", nparalleltx);
  ReadBalanceSetting("stat.balance.rate", ratetx);
  ratetx = BalanceRate(ratetx);
  kiv_debug("nparalleltransfers=%llu transferrate=%llu", nparalleltx, ratetx);
}

unsigned long long
Storage::GetScheduledBalanceJobs(unsigned long long totalscheduled,
                                 unsigned long long& totalexecuted)
{
  unsigned long long executed = 0;
  {
    kiv::common::RWMutexReadLock rd(mFsMutex, __FUNCTION__, __FILE__, __LINE__);
    for (FileSystem* fs : mFsVect) {
      if (fs && fs->GetBalanceQueue()) {
        executed += fs->GetBalanceQueue()->GetDone();
      }
    }
  }
  totalexecuted = executed;
  return UnfinishedBalanceJobs(totalscheduled, totalexecuted);
}

unsigned long long
Storage::WaitFreeBalanceSlot(unsigned long long& nparalleltx,
                             unsigned long long& totalscheduled,
                             unsigned long long& totalexecuted)
{
  uint64_t scheduled = totalscheduled;
  uint64_t executed = totalexecuted;
  const uint64_t n = kiv::fst::WaitFreeBalanceSlot(
    nparalleltx, scheduled, executed,
    [this](uint64_t s, uint64_t& e) {
      unsigned long long done = 0;
      const unsigned long long open = GetScheduledBalanceJobs(s, done);
      e = done;
      return static_cast<uint64_t>(open);
    },
    [] { CancellableSleep(std::chrono::seconds(1)); },
    [this](uint64_t oldvalue, uint64_t newvalue) {
      kiv_warning("msg=\"reset the total scheduled counter\" oldvalue=%llu "
                  "newvalue=%llu", (unsigned long long) oldvalue,
                  (unsigned long long) newvalue);
    });
  totalscheduled = scheduled;
  totalexecuted = executed;
  return n;
}

bool Storage::GetFileSystemInBalanceMode(std::vector<size_t>& balancefsvector,
                                         uint32_t& cycler,
                                         unsigned long long nparalleltx,
                                         unsigned long long ratetx)
{
  size_t nfs = 0;
  {
    kiv::common::RWMutexReadLock rd(mFsMutex, __FUNCTION__, __FILE__, __LINE__);
    nfs = mFsVect.size();
  }
  ++cycler;
  for (size_t i = 0; i < nfs; ++i) {
    size_t index = (cycler + i) % nfs;
    kiv::common::RWMutexReadLock rd(mFsMutex, __FUNCTION__, __FILE__, __LINE__);
    if (index >= mFsVect.size() || !mFsVect[index]) {
      continue;
    }
    FileSystem* fs = mFsVect[index];
    const unsigned long id = fs->GetLocalId();
    kiv_debug("FileSystem %lu ", id);
    const double nominal = fs->GetDouble("stat.nominal.filled");
    const double filled = fs->GetDouble("stat.statfs.filled");
    const double threshold = fs->GetDouble("stat.balance.threshold");
    if (!BalanceFillTest(nominal, filled, threshold)) {
      continue;
    }
    TransferQueue* q = fs->GetBalanceQueue();
    if (q) {
      q->SetJobEndCallback(&mBalanceJobEnd);
      if (q->GetBandwidth() != ratetx) {
        q->SetBandwidth(ratetx);
      }
      if (q->GetSlots() != nparalleltx) {
        q->SetSlots(nparalleltx);
      }
    }
    bool nearly_full;
    {
      std::lock_guard<std::mutex> g(mFsFullMapMutex);
      nearly_full = mFsFullWarnMap[fs->GetLocalId()];
    }
    const bool booted = fs->GetStatus() == kiv::common::BootStatus::kBooted;
    const auto config = fs->GetConfigStatus(false);
    const bool active = IsNodeActive();
    if (booted && config > kiv::common::ConfigStatus::kRO && active && !nearly_full) {
      balancefsvector.push_back(index);
      kiv_info("id=%u nparalleltx=%llu", fs->GetLocalId(), nparalleltx);
    } else {
      kiv_debug("balance skip fsid=%lu, status=%u, configstatus=%u, activestatus=%u",
                id, static_cast<unsigned>(fs->GetStatus()),
                static_cast<unsigned>(config), static_cast<unsigned>(active));
    }
  }
  return !balancefsvector.empty();
}

bool Storage::GetBalanceJob(uint32_t fsid)
{
  unsigned long long freebytes = 0;
  {
    kiv::common::RWMutexReadLock rd(mFsMutex, __FUNCTION__, __FILE__, __LINE__);
    FileSystem* fs = GetFileSystemById(fsid);

    // removed since the candidates were chosen: nothing is asked for it
    if (!fs) {
      kiv_debug("msg=\"file system gone, no balance request\" fsid=%u", fsid);
      return false;
    }

    freebytes = fs->GetLongLong("stat.statfs.freebytes");
  }
  // The manager call retries for as long as the manager is away: it runs
  // without the file-system lock, so that registration and removal of file
  // systems go on meanwhile
  std::string response;
  const int rc = CallManagerQuery("/", BalanceQuery(fsid, freebytes, logId),
                                  &response);

  if (rc) {
    kiv_err("manager returned errno=%d for schedule2balance on fsid=%u", rc,
            fsid);
    return false;
  }

  if (BalanceJobScheduled(rc, response)) {
    kiv_info("msg=\"new transfer job\" fsid=%u", fsid);
    return true;
  }

  kiv_debug("manager returned no file to schedule [ENODATA]");
  return false;
}

std::optional<uint64_t> Storage::BalanceCycle(
  const std::function<bool(std::vector<size_t>&)>& select, uint64_t slots,
  const std::function<bool(uint32_t)>& request)
{
  std::vector<size_t> fsids;
  {
    // The choice of the candidates reads the file systems at their
    // positions: held for the whole choice, and the positions are turned
    // into file-system ids before it is given up. The selection takes the
    // lock again for reading, which a reader may do also while a writer
    // waits.
    kiv::common::RWMutexReadLock rd(mFsMutex, "Balancer", __FILE__, __LINE__);
    std::vector<size_t> candidates;

    if (!select(candidates)) {
      return std::nullopt;
    }

    for (size_t pos : candidates) {
      if (pos < mFsVect.size() && mFsVect[pos]) {
        fsids.push_back(mFsVect[pos]->GetLocalId());
      }
    }
  }
  // The requests go to the manager without the lock: each one finds its
  // file system again by id, so one removed meanwhile is not asked for
  return RunBalanceCycle(fsids, slots, [&request](size_t fsid) {
    return request(static_cast<uint32_t>(fsid));
  });
}

void Storage::Balancer()
{
  kiv_info("Start Balancer ...");
  gConfig.getFstNodeConfigQueue("Balancer", true);
  unsigned long long nparalleltx = 0, ratetx = 0;
  unsigned long long totalscheduled = 0, totalexecuted = 0;
  uint32_t cycler = 0;
  time_t last_config = 0;
  time_t now = time(nullptr);

  while (true) {
    while (nparalleltx == 0) {
      GetBalanceSlotVariables(nparalleltx, ratetx);
      last_config = time(nullptr);
      if (nparalleltx == 0) {
        CancellableSleep(std::chrono::seconds(10));
      }
    }
    if (!last_config || now > last_config + 60) {
      GetBalanceSlotVariables(nparalleltx, ratetx);
      last_config = now;
    }
    if (nparalleltx == 0) {
      continue;
    }
    const unsigned long long nscheduled =
      WaitFreeBalanceSlot(nparalleltx, totalscheduled, totalexecuted);
    const unsigned long long slots =
      nparalleltx > nscheduled ? nparalleltx - nscheduled : 0;
    const auto scheduled = BalanceCycle(
      [&](std::vector<size_t>& candidates) {
        return GetFileSystemInBalanceMode(candidates, cycler, nparalleltx,
                                          ratetx);
      },
      slots, [this](uint32_t fsid) { return GetBalanceJob(fsid); });
    if (!scheduled) {
      now = time(nullptr);
      CancellableSleep(std::chrono::seconds(60));
      continue;
    }
    totalscheduled += *scheduled;
    // A cancellation inside the wait would leave the job-end lock taken
    // for good (the queues signal under it): the stop is honoured right
    // after it
    mBalanceJobEnd.Lock();
    mBalanceJobEnd.Wait(1);
    mBalanceJobEnd.UnLock();
    CancellationPoint();
    now = time(nullptr);
  }
}

} // namespace kiv::fst
