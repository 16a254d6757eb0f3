/*
 * Runs queued tasks on a fixed set of threads. add() appends to a deque under mMutex and wakes one
 * worker; each worker loops in run(), taking the oldest task and executing it unlocked. join()
 * raises mJoining, after which add() refuses work and the workers leave once the deque is empty.
 */
#include "common/futures/IOThreadPoolExecutor.hh"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <stdexcept>

namespace kiv::futures {

std::string IOThreadPoolExecutor::threadName(const std::string& prefix,
                                             std::size_t i)
{
  // With the 12-character default prefix, index 1000 makes 16 characters and is cut to
  // "IOThreadPool100", the same name as index 100.
  std::string name = prefix + std::to_string(i);
  if (name.size() > 15) {
    name.resize(15); // system limit: 16 bytes including the terminator
  }
  return name;
}

IOThreadPoolExecutor::IOThreadPoolExecutor(std::size_t numThreads,
                                           std::string namePrefix)
    : mPrefix(std::move(namePrefix)), mThreadCount(numThreads ? numThreads : 1)
{
  mThreads.reserve(mThreadCount);
  try {
    for (std::size_t i = 0; i < mThreadCount; ++i) {
      mThreads.emplace_back([this, i] { run(i); });
    }
  } catch (...) {
    // The destructor does not run when a constructor throws, and destroying a joinable std::thread
    // terminates the process, so the threads already started are ended here.
    join();
    throw;
  }
}

IOThreadPoolExecutor::~IOThreadPoolExecutor() { join(); }

void IOThreadPoolExecutor::add(Func f)
{
  {
    std::lock_guard lk(mMutex);
    if (mJoining) {
      throw std::runtime_error("IOThreadPoolExecutor: task added after join");
    }
    mTasks.push_back(std::move(f));
  }
  mCv.notify_one();
}

void IOThreadPoolExecutor::join()
{
  std::lock_guard jl(mJoinMutex);
  {
    // Set under mMutex so that a worker between testing its predicate and sleeping cannot miss the
    // wake-up. The lock is released before t.join() because workers need it to drain the queue.
    std::lock_guard lk(mMutex);
    mJoining = true;
  }
  mCv.notify_all();
  for (auto& t : mThreads) {
    if (t.joinable()) {
      t.join();
    }
  }
}

std::size_t IOThreadPoolExecutor::pendingTasks() const
{
  std::lock_guard lk(mMutex);
  return mTasks.size();
}

void IOThreadPoolExecutor::run(std::size_t index)
{
  pthread_setname_np(pthread_self(), threadName(mPrefix, index).c_str());
  while (true) {
    Func task;
    {
      std::unique_lock lk(mMutex);
      mCv.wait(lk, [this] { return mJoining || !mTasks.empty(); });
      if (mTasks.empty()) {
        return; // joining and drained
      }
      task = std::move(mTasks.front());
      mTasks.pop_front();
    }
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "IOThreadPoolExecutor: task raised: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "IOThreadPoolExecutor: task raised an unknown exception\n");
    }
  }
}

} // namespace kiv::futures
