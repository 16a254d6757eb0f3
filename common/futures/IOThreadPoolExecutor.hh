#pragma once
// Fixed-size pool of named threads that take tasks from one shared queue.
// Thread i is named "<prefix><i>" (cut to the 15 characters the system
// allows), "IOThreadPool0", "IOThreadPool1", ... by default.
#include "common/futures/Executor.hh"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kiv::futures {

class IOThreadPoolExecutor final : public Executor {
public:
  //! Starts max(numThreads, 1) threads: a pool without threads would
  //! never run what it is given.
  explicit IOThreadPoolExecutor(std::size_t numThreads,
                                std::string namePrefix = "IOThreadPool");
  //! join().
  ~IOThreadPoolExecutor() override;
  IOThreadPoolExecutor(const IOThreadPoolExecutor&) = delete;
  IOThreadPoolExecutor& operator=(const IOThreadPoolExecutor&) = delete;

  //! Queue f. Raises std::runtime_error once join() has begun. An exception
  //! escaping f is reported on standard error; the thread goes on.
  void add(Func f) override;

  //! Stop accepting tasks, run every task already queued, end the threads.
  //! Idempotent. Must not be called from one of the pool's own threads.
  void join();

  std::size_t numThreads() const { return mThreadCount; }
  std::size_t pendingTasks() const;

  //! The name thread i gets.
  static std::string threadName(const std::string& prefix, std::size_t i);

private:
  void run(std::size_t index);

  const std::string mPrefix;
  const std::size_t mThreadCount;
  mutable std::mutex mMutex;
  std::condition_variable mCv;
  std::deque<Func> mTasks;
  bool mJoining = false;
  std::vector<std::thread> mThreads;
  std::mutex mJoinMutex;
};

} // namespace kiv::futures
