#pragma once
//------------------------------------------------------------------------------
// One transfer job as the node's transfer scheduler runs it. The copy itself
// (generated scripts, state reports to the manager) is not part of this
// build: DoIt() hands the description to the installed runner, when there is
// one, and otherwise logs that the copy was not run. Either way the job ends
// by telling its queue (DecRunning) and deleting itself.
//------------------------------------------------------------------------------
#include "standin/libKivCommon/TransferQueue.hh"

#include <Xrd/XrdJob.hh>

#include <functional>
#include <memory>

namespace kiv::fst {

class TransferQueue;

class TransferJob : public XrdJob {
public:
  //! Runs one description with its bandwidth; replaced by tests
  using Runner = std::function<void(const kiv::common::TransferJob&, uint64_t)>;

  TransferJob(TransferQueue* queue, std::unique_ptr<kiv::common::TransferJob>
              job, uint64_t bandwidth, int timeout);

  void DoIt() override;

  uint64_t GetBandwidth() const { return mBandwidth; }

  //! Install the process-wide runner (empty: copies are not run)
  static void SetRunner(Runner runner);

private:
  TransferQueue* mQueue;
  std::unique_ptr<kiv::common::TransferJob> mJob;
  uint64_t mBandwidth;
  int mTimeout;
};

} // namespace kiv::fst
