#pragma once
//------------------------------------------------------------------------------
// Monotonic clock with a fake mode: a fake clock answers a time point that
// only moves when it is set or advanced, so time-dependent code can be tested
// without sleeping.
//------------------------------------------------------------------------------
#include <chrono>
#include <mutex>

namespace kiv::common {

class SteadyClock {
public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  explicit SteadyClock(bool fake = false) : mFake(fake) {}

  bool IsFake() const { return mFake; }

  //! Current time: the real monotonic clock, or the set time point when fake
  time_point getTime() const
  {
    if (!mFake) {
      return std::chrono::steady_clock::now();
    }

    std::lock_guard<std::mutex> lock(mMutex);
    return fakeTimepoint;
  }

  //! Move a fake clock forward (no effect on a real clock)
  template <typename Duration>
  void advance(Duration d)
  {
    std::lock_guard<std::mutex> lock(mMutex);
    fakeTimepoint += std::chrono::duration_cast<duration>(d);
  }

  //! Set the time point of a fake clock (no effect on a real clock)
  void setTime(time_point tp)
  {
    std::lock_guard<std::mutex> lock(mMutex);
    fakeTimepoint = tp;
  }

  //! Time of the given clock, or of the real clock when none is given
  static time_point now(const SteadyClock* clock)
  {
    return clock ? clock->getTime() : std::chrono::steady_clock::now();
  }

  //! Elapsed time between two points as a count of the given unit
  template <typename Unit>
  static typename Unit::rep elapsed(time_point from, time_point to)
  {
    return std::chrono::duration_cast<Unit>(to - from).count();
  }

private:
  bool mFake;
  mutable std::mutex mMutex;
  time_point fakeTimepoint {};
};

} // namespace kiv::common
