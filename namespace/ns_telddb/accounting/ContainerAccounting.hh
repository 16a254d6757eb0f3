#pragma once
//------------------------------------------------------------------------------
// Tree-size accounting: carries size changes of files to the tree size of
// every ancestor directory (the root, id 1, excluded). Changes are merged
// per directory in an accumulating batch and applied in one pass, either by
// a background thread every few seconds or, with an interval of 0, only
// when the owner calls PropagateUpdates.
//------------------------------------------------------------------------------
#include "common/AssistedThread.hh"
#include "namespace/interface/IContainerMDSvc.hh"
#include "namespace/interface/IFileMDSvc.hh"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace kiv::common {
class RWMutex;
}

namespace kiv {

class TeldContainerAccounting : public IFileMDChangeListener {
public:
  //! One batch: directory id -> summed size delta
  struct UpdateT {
    std::unordered_map<uint64_t, int64_t> mMap;
    void Clean() { mMap.clear(); }
  };

  //! @param svc where directories are looked up and stored
  //! @param ns_mutex namespace lock, taken for writing by a pass (may be null)
  //! @param update_interval seconds between passes; 0: no thread
  TeldContainerAccounting(IContainerMDSvc* svc, common::RWMutex* ns_mutex,
                          int32_t update_interval);
  //! Stops and joins the background thread; unapplied updates are dropped
  virtual ~TeldContainerAccounting();

  //! SizeChange events queue their delta for the file's directory (or the
  //! event's location field when the file has no container)
  void fileMDChanged(Event* event) override;
  void fileMDRead(IFileMD*) override {}
  bool fileMDCheck(IFileMD*) override { return true; }
  void AddTree(IContainerMD* container, int64_t dsize) override;
  void RemoveTree(IContainerMD* container, int64_t dsize) override;

  //! Queues dsize for directory id and its ancestors (at most 255
  //! directories; nothing for ids 0 and 1)
  void QueueForUpdate(uint64_t id, int64_t dsize);
  //! Applies the queued changes: one pass when the interval is 0, else a
  //! loop until termination (of the assistant) or shutdown
  void PropagateUpdates(ThreadAssistant* assistant = nullptr);
  void AssistedPropagateUpdates(ThreadAssistant& assistant);

  //! Copy of the accumulating batch (for inspection)
  std::unordered_map<uint64_t, int64_t> getQueued();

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
};

} // namespace kiv
