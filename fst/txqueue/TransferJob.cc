#include "fst/txqueue/TransferJob.hh"

#include "common/Logging.hh"
#include "fst/txqueue/TransferQueue.hh"

#include <mutex>

namespace kiv::fst {

namespace {
std::mutex sRunnerMutex;
TransferJob::Runner sRunner;
}

TransferJob::TransferJob(TransferQueue* queue,
                         std::unique_ptr<kiv::common::TransferJob> job,
                         uint64_t bandwidth, int timeout)
  : XrdJob("TransferJob"), mQueue(queue), mJob(std::move(job)),
    mBandwidth(bandwidth), mTimeout(timeout) {}

void TransferJob::SetRunner(Runner runner)
{
  std::lock_guard<std::mutex> lock(sRunnerMutex);
  sRunner = std::move(runner);
}

void TransferJob::DoIt()
{
  Runner runner;
  {
    std::lock_guard<std::mutex> lock(sRunnerMutex);
    runner = sRunner;
  }

  if (runner) {
    runner(*mJob, mBandwidth);
  } else {
    std::string text;
    mJob->PrintOut(text);
    kiv_static_err("msg=\"transfer execution not available, job dropped\" "
                   "job=\"%s\" timeout=%d", text.c_str(), mTimeout);
  }

  TransferQueue* queue = mQueue;
  delete this;

  if (queue) {
    queue->DecRunning();
  }
}

} // namespace kiv::fst
