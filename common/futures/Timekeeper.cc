#include "common/futures/Timekeeper.hh"

#include <pthread.h>

namespace kiv::futures {

Timekeeper::Timekeeper() : mThread([this] { run(); }) {}

Timekeeper::~Timekeeper()
{
  {
    std::lock_guard lk(mMutex);
    mStop = true;
  }
  mCv.notify_all();
  if (mThread.joinable()) {
    mThread.join();
  }
  // Drop pending callbacks outside the lock: destroying one may break a
  // promise whose continuations call back into this object.
  decltype(mTimers) dropped;
  {
    std::lock_guard lk(mMutex);
    dropped.swap(mTimers);
    mDeadlines.clear();
  }
}

Timekeeper::TimerId Timekeeper::after(Clock::duration d, Func cb)
{
  const auto when = Clock::now() + (d.count() > 0 ? d : Clock::duration::zero());
  TimerId id;
  {
    std::lock_guard lk(mMutex);
    id = mNextId++;
    mTimers.emplace(std::make_pair(when, id), std::move(cb));
    mDeadlines.emplace(id, when);
  }
  mCv.notify_all();
  return id;
}

bool Timekeeper::cancel(TimerId id)
{
  Func victim;
  {
    std::lock_guard lk(mMutex);
    auto it = mDeadlines.find(id);
    if (it == mDeadlines.end()) {
      return false;
    }
    auto node = mTimers.find(std::make_pair(it->second, id));
    mDeadlines.erase(it);
    if (node == mTimers.end()) {
      return false;
    }
    victim = std::move(node->second);
    mTimers.erase(node);
  }
  return true; // victim destroyed here, outside the lock
}

std::size_t Timekeeper::pending() const
{
  std::lock_guard lk(mMutex);
  return mTimers.size();
}

void Timekeeper::run()
{
  pthread_setname_np(pthread_self(), "Timekeeper");
  std::unique_lock lk(mMutex);
  while (!mStop) {
    if (mTimers.empty()) {
      mCv.wait(lk);
      continue;
    }
    auto first = mTimers.begin();
    // A copy: while this thread waits, cancel() may erase the node that
    // holds the deadline, and wait_until reads its argument after waking.
    const Clock::time_point due = first->first.first;
    if (due > Clock::now()) {
      mCv.wait_until(lk, due);
      continue;
    }
    Func cb = std::move(first->second);
    mDeadlines.erase(first->first.second);
    mTimers.erase(first);
    lk.unlock();
    try {
      cb();
    } catch (...) {
      // A timer callback has nobody to report to; it must not end the
      // timekeeper.
    }
    cb = nullptr;
    lk.lock();
  }
}

Timekeeper& Timekeeper::global()
{
  static Timekeeper tk;
  return tk;
}

} // namespace kiv::futures
