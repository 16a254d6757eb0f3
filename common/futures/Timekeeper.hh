#pragma once
// One thread that runs callbacks after a delay: the clock behind within()
// and sleep(). Callbacks run on the timekeeper's thread and must be short
// (they normally just fulfil a promise).
#include "common/futures/Function.hh"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace kiv::futures {

class Timekeeper {
public:
  using Clock = std::chrono::steady_clock;
  using TimerId = std::uint64_t;

  Timekeeper();
  //! Ends the thread; callbacks still pending are dropped without running.
  ~Timekeeper();
  Timekeeper(const Timekeeper&) = delete;
  Timekeeper& operator=(const Timekeeper&) = delete;

  //! Run cb once after d (at once when d is zero or negative). Returns an
  //! id for cancel().
  TimerId after(Clock::duration d, Func cb);

  //! Drop a pending callback. False when it already ran or never existed.
  bool cancel(TimerId id);

  //! Callbacks not yet run.
  std::size_t pending() const;

  //! The process-wide timekeeper, started on first use.
  static Timekeeper& global();

private:
  void run();

  mutable std::mutex mMutex;
  std::condition_variable mCv;
  std::map<std::pair<Clock::time_point, TimerId>, Func> mTimers;
  std::unordered_map<TimerId, Clock::time_point> mDeadlines;
  TimerId mNextId = 1;
  bool mStop = false;
  std::thread mThread;
};

} // namespace kiv::futures
