/*
 * Runs queued tasks on worker threads and adapts their number to the queue length. Workers loop on
 * the shared queue, where a pair whose first is false tells the worker that takes it to end. With
 * a maximum above the minimum, Maintain() runs on its own thread, feeds queue lengths to a Sampler
 * and turns the decision into new workers or stop pairs. mThreadPool has no lock: the constructor
 * fills it, then the maintainer alone changes it until Stop() has joined that thread.
 */
#include "common/ThreadPool.hh"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <stdexcept>

namespace kiv::common {

namespace {

std::future<void> StartThread(std::function<void()> loop)
{
  return std::async(std::launch::async, std::move(loop));
}

} // namespace

ThreadPool::Resize ThreadPool::ComputeResize(double avg, std::uint32_t count,
                                             std::uint32_t min, std::uint32_t max,
                                             std::uint32_t perThread)
{
  Resize r;
  if (perThread == 0) {
    perThread = 1;
  }
  // Grow by one worker for perThread waiting tasks, capped by the room left. With avg 25, count 4,
  // max 10 and perThread 5, wanted is 5 and room 6, so grow is 5; at count 10, room is 0 and
  // nothing grows.
  if (avg > count && count <= max) {
    const double wanted = std::trunc(avg / perThread);
    const std::uint32_t room = max - count;
    // Compared as doubles first, since converting a value too large for uint32_t would be
    // undefined.
    r.grow = wanted >= room ? room : static_cast<std::uint32_t>(wanted);
    return r;
  }
  // Shrink, never below one worker: a pool without workers would leave its
  // queued tasks waiting forever.
  std::uint32_t target;
  if (count > max) {
    target = max;
  } else {
    const double avgFloor = std::trunc(avg);
    const std::uint32_t byAvg =
        avgFloor >= count ? count : static_cast<std::uint32_t>(avgFloor);
    // With avg 2.7, count 8 and min 4, byAvg is 2, target 4 and shrink 4. A min above count gives
    // no shrink, as the check below skips the unsigned subtraction.
    target = std::max(min, byAvg);
  }
  target = std::max<std::uint32_t>(target, 1);
  if (count > target) {
    r.shrink = count - target;
  }
  return r;
}

std::optional<ThreadPool::Resize> ThreadPool::Sampler::Add(
  std::size_t queueLength, std::uint32_t count, std::uint32_t min,
  std::uint32_t max)
{
  ++mSamples;
  mSum += queueLength;

  if (mSamples != mNumber) {
    return std::nullopt;
  }

  const double avg = static_cast<double>(mSum) / mSamples;
  mSamples = 0;
  mSum = 0;
  return ComputeResize(avg, count, min, max, mPerThread);
}

ThreadPool::ThreadPool(std::uint32_t threadsMin, std::uint32_t threadsMax,
                       std::uint32_t samplingInterval, std::uint32_t samplingNumber,
                       std::uint32_t averageWaitingJobsPerNewThread,
                       const std::string& identifier)
    : ThreadPool(threadsMin, threadsMax, std::chrono::seconds(samplingInterval),
                 samplingNumber, averageWaitingJobsPerNewThread, identifier)
{
}

ThreadPool::ThreadPool(std::uint32_t threadsMin, std::uint32_t threadsMax,
                       std::chrono::milliseconds samplingInterval,
                       std::uint32_t samplingNumber,
                       std::uint32_t averageWaitingJobsPerNewThread,
                       const std::string& identifier, WorkerStarter starter)
    : mId(identifier), mStarter(starter ? std::move(starter) : WorkerStarter(StartThread))
{
  mThreadsMin = threadsMin;
  mThreadsMax = std::max(threadsMin, threadsMax);
  const std::uint32_t initial = std::max<std::uint32_t>(threadsMin, 1);

  for (std::uint32_t i = 0; i < initial; ++i) {
    StartWorker();
  }

  if (mThreadPool.empty()) {
    throw std::runtime_error("ThreadPool " + mId +
                             ": no worker thread could be started");
  }

  mPoolSize = static_cast<std::uint32_t>(mThreadPool.size());

  if (mThreadsMin < mThreadsMax) {
    std::shared_future<void> signal = mMaintainerSignal.get_future().share();
    try {
      mMaintainerThread = std::make_unique<std::thread>(
          &ThreadPool::Maintain, this, samplingInterval, samplingNumber,
          averageWaitingJobsPerNewThread, signal);
    } catch (...) {
      // The destructor does not run when a constructor throws, and the std::async futures would
      // block on destruction for workers still waiting in wait_pop; Stop() ends them first.
      Stop();
      throw;
    }
  }
}

ThreadPool::~ThreadPool() { Stop(); }

bool ThreadPool::StartWorker()
{
  for (unsigned attempt = 1; attempt <= kStartAttempts; ++attempt) {
    try {
      mThreadPool.push_back(mStarter([this] { WorkerLoop(); }));
      ++mThreadCount;
      return true;
    } catch (const std::exception& e) {
      std::fprintf(stderr,
                   "ThreadPool %s: failed to start a new worker thread "
                   "(attempt %u of %u): %s\n",
                   mId.c_str(), attempt, kStartAttempts, e.what());
    } catch (...) {
      std::fprintf(stderr,
                   "ThreadPool %s: failed to start a new worker thread "
                   "(attempt %u of %u): unknown error\n",
                   mId.c_str(), attempt, kStartAttempts);
    }
  }
  return false;
}

void ThreadPool::WorkerLoop()
{
  while (true) {
    Task task;
    mTasks.wait_pop(task);
    if (!task.first) {
      return;
    }
    if (task.second) {
      try {
        (*task.second)();
      } catch (...) {
        // Packaged tasks store their exceptions; anything else that gets
        // here must not end the worker.
      }
    }
  }
}

void ThreadPool::Maintain(std::chrono::milliseconds interval,
                          std::uint32_t samplingNumber, std::uint32_t perThread,
                          std::shared_future<void> signal)
{
  Sampler sampler(samplingNumber, perThread);

  while (true) {
    // Serves as both the pause between samples and the stop signal, so Stop() need not wait out
    // the interval.
    if (signal.wait_for(interval) == std::future_status::ready) {
      return;
    }

    // Forget workers that have ended (stopped by an earlier shrink).
    for (auto it = mThreadPool.begin(); it != mThreadPool.end();) {
      if (it->wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        it = mThreadPool.erase(it);
      } else {
        ++it;
      }
    }

    const std::optional<Resize> r =
      sampler.Add(mTasks.size(), mThreadCount.load(), mThreadsMin.load(),
                  mThreadsMax.load());

    if (r) {
      for (std::uint32_t i = 0; i < r->grow; ++i) {
        if (!StartWorker()) {
          break; // try again at the next full sample
        }
      }
      if (r->shrink > 0) {
        for (std::uint32_t i = 0; i < r->shrink; ++i) {
          mTasks.push(Task(false, nullptr));
        }
        // Lowered when the stop pairs are queued, not when workers end, so the next decision does
        // not ask the same workers to leave again. mPoolSize can stay higher until their futures
        // are ready and erased.
        mThreadCount -= r->shrink;
      }
    }

    mPoolSize = static_cast<std::uint32_t>(mThreadPool.size());
    ++mMaintainerRounds;
  }
}

void ThreadPool::Stop()
{
  mStopped = true;

  // joinable() is false after the first join, which keeps a second call from setting the promise
  // again; that would throw.
  if (mMaintainerThread && mMaintainerThread->joinable()) {
    mMaintainerSignal.set_value();
    mMaintainerThread->join();
  }

  if (!mThreadPool.empty()) {
    // One stop pair per stored future, including workers that an earlier shrink has already told
    // to end; surplus pairs are dropped by clear() below.
    for (std::size_t i = 0; i < mThreadPool.size(); ++i) {
      mTasks.push(Task(false, nullptr));
    }
    for (auto& fut : mThreadPool) {
      fut.wait();
    }
  }

  mTasks.clear();
  mThreadPool.clear();
  mPoolSize = 0;
}

} // namespace kiv::common
