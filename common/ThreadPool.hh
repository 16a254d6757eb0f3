#pragma once
// Pool of worker threads fed through one blocking queue. With a maximum
// above the minimum, a maintainer thread samples the queue length and grows
// or shrinks the pool between the two bounds. The pool never has fewer than
// one worker.
#include "common/ConcurrentQueue.hh"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace kiv::common {

class ThreadPool {
public:
  //! Starts a worker thread running loop; the returned future becomes ready
  //! when the thread has ended. Raises when no thread could be started.
  using WorkerStarter = std::function<std::future<void>(std::function<void()> loop)>;

  //! How often a worker start is tried before it is given up.
  static constexpr unsigned kStartAttempts = 3;

  //! What one full sample asks of the pool: workers to add and stop tasks
  //! to queue (at most one of them is non-zero).
  struct Resize {
    std::uint32_t grow = 0;
    std::uint32_t shrink = 0;
    bool operator==(const Resize&) const = default;
  };

  //! The maintainer's decision for an average queue length avg over a full
  //! sample, with count workers, bounds min/max and perThread waiting jobs
  //! per new worker (0 counts as 1). Shrinking stops at one worker.
  static Resize ComputeResize(double avg, std::uint32_t count, std::uint32_t min,
                              std::uint32_t max, std::uint32_t perThread);

  //! The maintainer's sampling: every samplingNumber sampled queue lengths
  //! make one decision on their average, then a new round of samples starts.
  class Sampler {
  public:
    Sampler(std::uint32_t samplingNumber, std::uint32_t perThread)
      : mNumber(samplingNumber), mPerThread(perThread)
    {
    }

    //! Adds one sampled queue length. The sample that completes a round
    //! gets the decision for count workers between min and max
    //! (ComputeResize); every other sample gets none.
    std::optional<Resize> Add(std::size_t queueLength, std::uint32_t count,
                              std::uint32_t min, std::uint32_t max);

  private:
    std::uint32_t mNumber;
    std::uint32_t mPerThread;
    std::uint32_t mSamples = 0;
    std::uint64_t mSum = 0;
  };

  //! samplingInterval in seconds.
  ThreadPool(std::uint32_t threadsMin, std::uint32_t threadsMax,
             std::uint32_t samplingInterval, std::uint32_t samplingNumber,
             std::uint32_t averageWaitingJobsPerNewThread,
             const std::string& identifier);

  //! Same, with any sampling interval and an optional worker starter
  //! (default: a new thread per worker).
  ThreadPool(std::uint32_t threadsMin, std::uint32_t threadsMax,
             std::chrono::milliseconds samplingInterval,
             std::uint32_t samplingNumber,
             std::uint32_t averageWaitingJobsPerNewThread,
             const std::string& identifier, WorkerStarter starter = {});

  //! Stop().
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  //! Queue func; its result (or exception) arrives in the returned future.
  template <typename F>
  auto PushTask(F&& func) -> std::future<std::invoke_result_t<std::decay_t<F>&>>
  {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    return PushTask(std::make_shared<std::packaged_task<R()>>(std::forward<F>(func)));
  }

  //! Queue an already built packaged task.
  template <typename R>
  std::future<R> PushTask(std::shared_ptr<std::packaged_task<R()>> task)
  {
    std::future<R> fut = task->get_future();
    if (mStopped.load()) {
      return fut; // task dropped here: the future reports a broken promise
    }
    mTasks.push(std::make_pair(
        true, std::make_shared<std::function<void()>>([task] { (*task)(); })));
    return fut;
  }

  //! End the maintainer, run every task queued so far, end the workers.
  //! A second call does nothing. Must not be called from a task of this
  //! pool (it would wait for its own worker).
  void Stop();

  //! Number of worker futures as last published.
  std::uint32_t GetSize() const { return mPoolSize.load(); }
  //! Workers started minus stop tasks queued.
  std::uint32_t GetThreadCount() const { return mThreadCount.load(); }
  std::uint32_t GetMinThreads() const { return mThreadsMin.load(); }
  std::uint32_t GetMaxThreads() const { return mThreadsMax.load(); }
  std::size_t GetQueueSize() { return mTasks.size(); }
  bool HasMaintainer() const { return static_cast<bool>(mMaintainerThread); }
  //! Sampling rounds the maintainer has completed.
  std::uint64_t GetMaintainerRounds() const { return mMaintainerRounds.load(); }
  const std::string& GetId() const { return mId; }

private:
  using Task = std::pair<bool, std::shared_ptr<std::function<void()>>>;

  void WorkerLoop();
  //! Start one worker with up to kStartAttempts tries; true on success.
  bool StartWorker();
  void Maintain(std::chrono::milliseconds interval, std::uint32_t samplingNumber,
                std::uint32_t perThread, std::shared_future<void> signal);

  std::list<std::future<void>> mThreadPool;
  ConcurrentQueue<Task> mTasks;
  std::unique_ptr<std::thread> mMaintainerThread;
  std::promise<void> mMaintainerSignal;
  std::atomic<std::uint32_t> mThreadCount{0};
  std::atomic<std::uint32_t> mThreadsMin{0};
  std::atomic<std::uint32_t> mThreadsMax{0};
  std::atomic<std::uint32_t> mPoolSize{0};
  std::string mId;
  WorkerStarter mStarter;
  std::atomic<bool> mStopped{false};
  std::atomic<std::uint64_t> mMaintainerRounds{0};
};

} // namespace kiv::common
