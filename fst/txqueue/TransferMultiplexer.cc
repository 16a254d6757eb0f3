/*
 * One thread walks the registered queues under the read lock and turns descriptions into jobs
 * while a queue has more slots than running copies. IncRunning() here and DecRunning() at the end
 * of a job form the count that limits parallel copies. Add() and the setters take the write lock,
 * so they wait for a pass to finish. Run() starts the thread; Stop(), which the destructor also
 * calls, joins it.
 */
#include "fst/txqueue/TransferMultiplexer.hh"

#include "common/Logging.hh"
#include "fst/node/XrdFstOfs.hh"
#include "fst/txqueue/TransferJob.hh"
#include "fst/txqueue/TransferQueue.hh"

#include <Xrd/XrdScheduler.hh>

#include <thread>

namespace kiv::fst {

TransferMultiplexer::TransferMultiplexer()
{
  mMutex.SetBlocking(true);
}

TransferMultiplexer::~TransferMultiplexer()
{
  Stop();
}

void TransferMultiplexer::Add(TransferQueue* queue)
{
  kiv::common::RWMutexWriteLock wr(mMutex, __FUNCTION__, __FILE__, __LINE__);
  mQueues.push_back(queue);
}

void TransferMultiplexer::SetSlots(uint64_t n)
{
  kiv::common::RWMutexWriteLock wr(mMutex, __FUNCTION__, __FILE__, __LINE__);

  for (auto* q : mQueues) {
    // Lowering the slots stops no running copy; the loop just starts nothing new until enough have
    // ended.
    q->SetSlots(n);
  }
}

void TransferMultiplexer::SetBandwidth(uint64_t n)
{
  kiv::common::RWMutexWriteLock wr(mMutex, __FUNCTION__, __FILE__, __LINE__);

  for (auto* q : mQueues) {
    q->SetBandwidth(n);
  }
}

void TransferMultiplexer::Run()
{
  mThread.reset(&TransferMultiplexer::ThreadLoop, this);
}

void TransferMultiplexer::Stop()
{
  mThread.join();
}

void TransferMultiplexer::ThreadLoop(ThreadAssistant& assistant)
{
  {
    kiv::common::RWMutexReadLock rd(mMutex, "ThreadLoop", __FILE__, __LINE__);
    kiv_info("msg=\"starting transfer multiplexer with %d queues\"",
             (int) mQueues.size());
  }

  while (!assistant.terminationRequested()) {
    {
      kiv::common::RWMutexReadLock rd(mMutex, "ThreadLoop", __FILE__,
                                      __LINE__);

      for (TransferQueue* queue : mQueues) {
        while (true) {
          kiv::common::TransferQueue* shared = queue->GetQueue();

          if (!shared || shared->Size() == 0 ||
              assistant.terminationRequested()) {
            break;
          }

          // The difference is signed: with slots lowered to 2 while 3 copies run it is -1 and the
          // queue is skipped, where unsigned arithmetic would wrap to a huge number.
          const int32_t free_slots = (int32_t) queue->GetSlots() -
                                     (int32_t) queue->GetRunning();

          if (free_slots <= 0) {
            break;
          }

          kiv_info("Found %u transfers in queue %s",
                   (unsigned) shared->Size(), shared->getQueuePath().c_str());
          std::unique_ptr<kiv::common::TransferJob> desc = shared->Get();

          if (!desc) {
            kiv_err("%s", "msg=\"no transfer job created\"");
            break;
          }

          std::string text;
          desc->PrintOut(text);
          kiv_info("msg=\"new transfer %s\"", text.c_str());
          auto* job = new TransferJob(queue, std::move(desc),
                                      queue->GetBandwidth(), 7200);
          // Counted before it is handed over: a short job could otherwise
          // end first and let one job too many in
          queue->IncRunning();
          XrdSysMutexHelper lock(gOFS.TransferSchedulerMutex);

          if (gOFS.TransferScheduler) {
            gOFS.TransferScheduler->Schedule(job);
          } else {
            // no scheduler (node not configured): the job ends at once
            lock.UnLock();
            // The job runs on this thread, so the scheduler mutex is released first; otherwise it
            // would stay locked for the whole copy.
            job->DoIt();
          }
        }
      }
    }
    assistant.wait_for(mPassWait);
  }

  kiv_notice("%s", "msg=\"wait for all scheduled jobs to finish\"");

  while (true) {
    int active = 0;
    {
      // Locked per poll and released before the sleep, so others can use the scheduler meanwhile.
      // Without a scheduler the jobs already ran inline and the count is 0.
      XrdSysMutexHelper lock(gOFS.TransferSchedulerMutex);
      active = gOFS.TransferScheduler ? gOFS.TransferScheduler->Active() : 0;
    }

    if (active == 0) {
      break;
    }

    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  kiv_notice("%s", "msg=\"stopped transfer multiplexer\"");
}

} // namespace kiv::fst
