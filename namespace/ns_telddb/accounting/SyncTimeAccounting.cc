/*
 * Stamps the modification time of changed directories on their ancestors as tree modification
 * time. Queuing keeps one entry per directory, ordered by latest change; a pass swaps the two
 * batches and walks from each queued id towards the root, newest change first. That order lets a
 * walk stop at a directory an earlier walk has updated. mMutexBatch guards queuing and the swap,
 * not the walks.
 */
#include "namespace/ns_telddb/accounting/SyncTimeAccounting.hh"

#include "common/Logging.hh"
#include "namespace/interface/IContainerMD.hh"
#include "namespace/interface/MDException.hh"

#include <chrono>
#include <set>
#include <sys/time.h>
#include <thread>

namespace kiv {

TeldSyncTimeAccounting::TeldSyncTimeAccounting(IContainerMDSvc* svc,
    common::RWMutex* ns_mutex, uint32_t update_interval)
  : mUpdateIntervalSec(update_interval), mContainerMDSvc(svc),
    gNsRwMutex(ns_mutex)
{
  mBatch.resize(2);

  if (mUpdateIntervalSec) {
    mThread.reset(&TeldSyncTimeAccounting::AssistedPropagateUpdates, this);
  }
}

TeldSyncTimeAccounting::~TeldSyncTimeAccounting()
{
  mShutdown = true;
  mThread.join();
}

void
TeldSyncTimeAccounting::containerMDChanged(IContainerMD* obj, Action type)
{
  if (type == MTimeChange) {
    QueueForUpdate(obj->getId());
  }
}

void
TeldSyncTimeAccounting::QueueForUpdate(uint64_t id)
{
  std::lock_guard<std::mutex> lock(mMutexBatch);
  auto& batch = mBatch[mAccumulateIndx];
  auto it = batch.mMap.find(id);

  if (it != batch.mMap.end()) {
    // splice relinks the node without copying it, so the iterator held in mMap stays valid.
    // Queuing 5, 9, 5 gives the list 9, 5.
    batch.mLstUpd.splice(batch.mLstUpd.end(), batch.mLstUpd, it->second);
  } else {
    batch.mLstUpd.push_back(id);
    batch.mMap.emplace(id, std::prev(batch.mLstUpd.end()));
  }
}

void
TeldSyncTimeAccounting::PropagateUpdates(ThreadAssistant* assistant)
{
  while (!(assistant && assistant->terminationRequested()) && !mShutdown) {
    {
      std::lock_guard<std::mutex> lock(mMutexBatch);
      std::swap(mAccumulateIndx, mCommitIndx);
    }

    auto& batch = mBatch[mCommitIndx];
    std::set<uint64_t> updated;
    struct timeval start, end;
    gettimeofday(&start, nullptr);

    // Runs from the most recent change back, so a shared ancestor receives the newest queued time
    // first and older walks end there.
    for (auto rit = batch.mLstUpd.rbegin(); rit != batch.mLstUpd.rend();
         ++rit) {
      uint64_t id = *rit;

      if (id == 0) {
        continue;
      }

      kiv_debug("Container_id=%lu sync time", (unsigned long) id);
      IContainerMD::tmtime_t mtime{0, 0};
      int level = 0;

      while (level != 255 && id > 1) {
        if (updated.count(id)) {
          break; // a more recent change already passed through here
        }

        IContainerMDPtr cont;

        try {
          cont = mContainerMDSvc->getContainerMD(id);

          // A directory without the attribute ends the walk, so ancestors above it are not reached
          // even if they carry it.
          if (!cont || !cont->hasAttribute("sys.mtime.propagation")) {
            break;
          }

          if (cont->hasAttribute("sys.tmp.etag")) {
            cont->removeAttribute("sys.tmp.etag");
          }

          // Only the queued directory supplies the time; the levels above receive this same value.
          if (level == 0) {
            cont->getMTime(mtime);
          }

          // A refused time ends the walk at an ancestor, but not at the queued directory itself,
          // whose parents are still tried.
          if (!cont->setTMTime(mtime) && level > 0) {
            break;
          }

          updated.insert(id);
          mContainerMDSvc->updateStore(cont.get());
        } catch (const MDException&) {
          // Gives up this walk only; the pass goes on with the next queued id.
          break;
        }

        id = cont->getParentId();
        ++level;
      }
    }

    gettimeofday(&end, nullptr);

    if (mNamespaceStats) {
      // The microsecond part may be negative: from 10 s 900000 us to 11 s 100000 us gives 1000 -
      // 800 = 200 ms.
      double ms = (end.tv_sec - start.tv_sec) * 1000.0 +
                  (end.tv_usec - start.tv_usec) / 1000.0;
      // Counts the queued ids, including those whose walk stopped early, so it has to run before
      // Clean.
      mNamespaceStats->Add("TeldSyncTimeAccounting", 0, 0,
                           batch.mLstUpd.size());
      mNamespaceStats->AddExec("TeldSyncTimeAccounting",
                               static_cast<float>(ms));
    }

    batch.Clean();

    if (mUpdateIntervalSec == 0) {
      return;
    }

    if (assistant) {
      assistant->wait_for(std::chrono::seconds(mUpdateIntervalSec));
    } else {
      std::this_thread::sleep_for(std::chrono::seconds(mUpdateIntervalSec));
    }
  }
}

void
TeldSyncTimeAccounting::AssistedPropagateUpdates(ThreadAssistant& assistant)
{
  PropagateUpdates(&assistant);
}

std::vector<uint64_t>
TeldSyncTimeAccounting::getQueued()
{
  std::lock_guard<std::mutex> lock(mMutexBatch);
  const auto& lst = mBatch[mAccumulateIndx].mLstUpd;
  return std::vector<uint64_t>(lst.begin(), lst.end());
}

} // namespace kiv
