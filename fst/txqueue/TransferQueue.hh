#pragma once
//------------------------------------------------------------------------------
// Node-side wrapper of one shared transfer queue: how many of its copies may
// run at once (slots), the rate limit handed to each new copy (bandwidth),
// and counters of running and finished copies. The wrapper reads the shared
// queue through its owner's pointer and never owns it.
//------------------------------------------------------------------------------
#include "standin/libKivCommon/TransferQueue.hh"

#include <XrdSys/XrdSysPthread.hh>

#include <cstdint>
#include <mutex>

namespace kiv::fst {

class TransferQueue {
public:
  TransferQueue(kiv::common::TransferQueue** queue, int slots, int band)
    : mQueue(queue), nslots(slots), bandwidth(band) {}

  kiv::common::TransferQueue* GetQueue() const { return *mQueue; }

  uint64_t GetSlots()
  {
    std::lock_guard<std::mutex> lock(mSlotsMutex);
    return nslots;
  }
  void SetSlots(uint64_t n)
  {
    std::lock_guard<std::mutex> lock(mSlotsMutex);
    nslots = n;
  }
  uint64_t GetBandwidth()
  {
    std::lock_guard<std::mutex> lock(mBandwidthMutex);
    return bandwidth;
  }
  void SetBandwidth(uint64_t n)
  {
    std::lock_guard<std::mutex> lock(mBandwidthMutex);
    bandwidth = n;
  }

  //! Signal to raise each time a job of this queue ends (not owned)
  void SetJobEndCallback(XrdSysCondVar* cond)
  {
    std::lock_guard<std::mutex> lock(mCallbackMutex);
    mJobEndCallback = cond;
  }

  void IncRunning()
  {
    std::lock_guard<std::mutex> lock(mJobsRunningMutex);
    ++mJobsRunning;
  }

  //! Called by every job as its last act: one running less, one done more,
  //! then the job-end signal
  void DecRunning()
  {
    std::lock_guard<std::mutex> lock(mJobsRunningMutex);

    if (mJobsRunning > 0) {
      --mJobsRunning;
    }

    ++mJobsDone;
    std::lock_guard<std::mutex> cb(mCallbackMutex);

    if (mJobEndCallback) {
      mJobEndCallback->Signal();
    }
  }

  uint64_t GetRunning()
  {
    std::lock_guard<std::mutex> lock(mJobsRunningMutex);
    return mJobsRunning;
  }
  uint64_t GetDone()
  {
    std::lock_guard<std::mutex> lock(mJobsRunningMutex);
    return mJobsDone;
  }
  uint64_t GetRunningAndQueued()
  {
    uint64_t running = GetRunning();
    kiv::common::TransferQueue* q = GetQueue();
    return running + (q ? q->Size() : 0);
  }

private:
  kiv::common::TransferQueue** mQueue;
  uint64_t nslots;
  uint64_t bandwidth;
  uint64_t mJobsRunning {0};
  uint64_t mJobsDone {0};
  std::mutex mJobsRunningMutex;
  std::mutex mBandwidthMutex;
  std::mutex mSlotsMutex;
  std::mutex mCallbackMutex;
  XrdSysCondVar* mJobEndCallback {nullptr};
};

} // namespace kiv::fst
