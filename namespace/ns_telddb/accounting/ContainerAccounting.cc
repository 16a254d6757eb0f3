/*
 * Sums file size deltas per directory and later adds them to the stored tree sizes. Queuing walks
 * up the parents at once and fills the batch at mAccumulateIndx; a pass swaps the two indices and
 * applies the other batch. mMutexBatch covers the walk and the swap but not the applying, so new
 * changes can be queued while a pass is storing.
 */
#include "namespace/ns_telddb/accounting/ContainerAccounting.hh"

#include "namespace/interface/IContainerMD.hh"
#include "namespace/interface/IFileMD.hh"
#include "namespace/interface/MDException.hh"
#include "standin/libKivCommon/RWMutex.hh"

#include <chrono>
#include <thread>

namespace kiv {

namespace {
constexpr int kMaxLevels = 255;
}

TeldContainerAccounting::TeldContainerAccounting(IContainerMDSvc* svc,
    common::RWMutex* ns_mutex, int32_t update_interval)
  : mUpdateIntervalSec(static_cast<uint32_t>(update_interval)),
    mContainerMDSvc(svc), gNsRwMutex(ns_mutex)
{
  // Both batches must exist before the thread starts, because its first pass indexes mBatch
  // straight away.
  mBatch.resize(2);

  if (mUpdateIntervalSec) {
    mThread.reset(&TeldContainerAccounting::AssistedPropagateUpdates, this);
  }
}

TeldContainerAccounting::~TeldContainerAccounting()
{
  mShutdown = true;
  mThread.join();
}

void
TeldContainerAccounting::fileMDChanged(Event* event)
{
  if (event->action != SizeChange) {
    return;
  }

  uint64_t cid = event->file ? event->file->getContainerId() : 0;

  if (cid == 0) {
    cid = event->location;
  }

  QueueForUpdate(cid, event->sizeChange);
}

void
TeldContainerAccounting::AddTree(IContainerMD* container, int64_t dsize)
{
  QueueForUpdate(container->getId(), dsize);
}

void
TeldContainerAccounting::RemoveTree(IContainerMD* container, int64_t dsize)
{
  // Negated so that the shared walk subtracts: a dsize of 500 queues -500 for the container itself
  // and for its ancestors.
  QueueForUpdate(container->getId(), -dsize);
}

void
TeldContainerAccounting::QueueForUpdate(uint64_t id, int64_t dsize)
{
  std::lock_guard<std::mutex> lock(mMutexBatch);

  if (id == 0 || id == 1) {
    return;
  }

  auto& batch = mBatch[mAccumulateIndx];
  int level = 0;

  while (true) {
    IContainerMDPtr cont;

    try {
      cont = mContainerMDSvc->getContainerMD(id);
    } catch (const MDException&) {
      break;
    }

    if (!cont) {
      break;
    }

    // A change of +100 in directory 7, whose parent is 4 under the root, adds 100 to entries 7 and
    // 4 and stops at id 1. Deltas that cancel out leave an entry of 0, which a pass still applies
    // and stores.
    batch.mMap[id] += dsize;
    id = cont->getParentId();
    ++level;

    // The level cap also ends the walk if the parent links form a cycle.
    if (id == 0 || id == 1 || level >= kMaxLevels) {
      break;
    }
  }
}

void
TeldContainerAccounting::PropagateUpdates(ThreadAssistant* assistant)
{
  while (true) {
    if ((assistant && assistant->terminationRequested()) || mShutdown) {
      return;
    }

    {
      std::lock_guard<std::mutex> lock(mMutexBatch);
      std::swap(mAccumulateIndx, mCommitIndx);
    }

    // Queuing touches only the accumulating batch, so this one is read without mMutexBatch. That
    // holds as long as passes do not overlap, since another pass would swap the indices again.
    auto& batch = mBatch[mCommitIndx];

    try {
      common::RWMutexWriteLock wlock;

      if (gNsRwMutex) {
        wlock.Grab(*gNsRwMutex, "PropagateUpdates", __FILE__, 161);
      }

      for (const auto& elem : batch.mMap) {
        try {
          IContainerMDPtr cont = mContainerMDSvc->getContainerMD(elem.first);

          if (!cont) {
            continue;
          }

          cont->updateTreeSize(elem.second);
          mContainerMDSvc->updateStore(cont.get());
        } catch (const MDException&) {
          // Unknown directory or failed store: this entry is dropped
        }
      }
    } catch (...) {
      // The pass is left, but the commit batch must not survive into a
      // later pass: its entries would be applied a second time
      batch.Clean();
      throw;
    }

    // Must be empty before the next swap makes it the accumulating batch, or the old deltas would
    // be counted again.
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
TeldContainerAccounting::AssistedPropagateUpdates(ThreadAssistant& assistant)
{
  PropagateUpdates(&assistant);
}

std::unordered_map<uint64_t, int64_t>
TeldContainerAccounting::getQueued()
{
  std::lock_guard<std::mutex> lock(mMutexBatch);
  // Changes that a running pass has already swapped out are not included.
  return mBatch[mAccumulateIndx].mMap;
}

} // namespace kiv
