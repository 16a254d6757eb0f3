#pragma once
//------------------------------------------------------------------------------
// Serves a list of node-side transfer queues with one thread: in cycles of at
// most 100 ms it takes queued descriptions while the queue has free slots,
// makes each a TransferJob and hands it to the node's transfer scheduler.
// Stop() returns only when the node's transfer scheduler is idle.
//------------------------------------------------------------------------------
#include "common/AssistedThread.hh"
#include "common/LogId.hh"
#include "standin/libKivCommon/RWMutex.hh"

#include <chrono>
#include <cstdint>
#include <vector>

namespace kiv::fst {

class TransferQueue;

class TransferMultiplexer : public kiv::common::LogId {
public:
  TransferMultiplexer();
  ~TransferMultiplexer() override;

  //! Serve queue too (not owned; no duplicate test)
  void Add(TransferQueue* queue);
  //! Slots / bandwidth of every served queue
  void SetSlots(uint64_t n);
  void SetBandwidth(uint64_t n);
  //! (Re)start the serving thread
  void Run();
  //! Stop the serving thread; returns when the transfer scheduler is idle
  void Stop();

  void ThreadLoop(ThreadAssistant& assistant);

  //! Longest wait between two passes (tests may shorten it)
  std::chrono::milliseconds mPassWait {100};

private:
  kiv::common::RWMutex mMutex;
  std::vector<TransferQueue*> mQueues;
  AssistedThread mThread;
};

} // namespace kiv::fst
