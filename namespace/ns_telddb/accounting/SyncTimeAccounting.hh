#pragma once
//------------------------------------------------------------------------------
// Sync-time accounting: carries the modification time of a changed
// directory up its ancestors as their tree modification time, for the
// directories that carry "sys.mtime.propagation". Changed ids are queued
// (each once, most recent last) and applied in one pass, by a background
// thread every few seconds or, with an interval of 0, when the owner calls
// PropagateUpdates.
//------------------------------------------------------------------------------
#include "common/AssistedThread.hh"
#include "common/LogId.hh"
#include "namespace/interface/IContainerMDSvc.hh"

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

namespace kiv::common {
class RWMutex;
}

namespace kiv {

//! Statistics sink of the namespace
class INamespaceStats {
public:
  virtual ~INamespaceStats() = default;
  //! Adds val under tag for a user and group
  virtual void Add(const std::string& tag, uid_t uid, gid_t gid,
                   unsigned long long val) = 0;
  //! Adds an execution time in milliseconds under tag
  virtual void AddExec(const std::string& tag, float exec_time) = 0;
};

class TeldSyncTimeAccounting : public IContainerMDChangeListener,
  public common::LogId {
public:
  //! One batch: ids in the order of their latest queuing, and their places
  struct UpdateT {
    std::list<uint64_t> mLstUpd;
    std::unordered_map<uint64_t, std::list<uint64_t>::iterator> mMap;

    void Clean()
    {
      mLstUpd.clear();
      mMap.clear();
    }
  };

  TeldSyncTimeAccounting(IContainerMDSvc* svc, common::RWMutex* ns_mutex,
                         uint32_t update_interval);
  //! Stops and joins the background thread; unapplied updates are dropped
  virtual ~TeldSyncTimeAccounting();

  //! MTimeChange queues the directory; other actions are ignored
  void containerMDChanged(IContainerMD* obj, Action type) override;

  //! Queues id (moved to the most recent end when already queued)
  void QueueForUpdate(uint64_t id);
  void PropagateUpdates(ThreadAssistant* assistant = nullptr);
  void AssistedPropagateUpdates(ThreadAssistant& assistant);

  void setNamespaceStats(INamespaceStats* stats) { mNamespaceStats = stats; }

  //! The accumulating batch's ids, least recent first (for inspection)
  std::vector<uint64_t> getQueued();

private:
  std::vector<UpdateT> mBatch;
  std::mutex mMutexBatch;
  uint8_t mAccumulateIndx = 0;
  uint8_t mCommitIndx = 1;
  AssistedThread mThread;
  std::atomic<bool> mShutdown{false};
  uint32_t mUpdateIntervalSec;
  IContainerMDSvc* mContainerMDSvc;
  common::RWMutex* gNsRwMutex;
  INamespaceStats* mNamespaceStats = nullptr;
};

} // namespace kiv
