#pragma once
//------------------------------------------------------------------------------
// Request rate limiter: spaces out requests so that no more than a set number
// per second go ahead. Allow() blocks the caller until its request may go and
// answers the delay it waited. With a fake clock the limiter never sleeps:
// time moves only when the clock is set, and Allow() only reports the delay.
//------------------------------------------------------------------------------
#include "common/Logging.hh"
#include "standin/libKivCommon/SteadyClock.hh"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>

namespace kiv::common {

class IRateLimit {
public:
  explicit IRateLimit(bool fake_clock = false) : mRate(0), mClock(fake_clock) {}
  virtual ~IRateLimit() = default;

  //! Permitted requests per second
  virtual uint64_t GetRatePerSecond() const { return mRate.load(); }

  //! Store a new rate
  virtual void SetRatePerSecond(unsigned long long rate)
  {
    mRate.store(rate, std::memory_order_seq_cst);
  }

  //! Block until the next request may go ahead.
  //! @return delay waited in microseconds, 0 or less when none
  virtual int64_t Allow(unsigned long permits = 1) = 0;

  //! The limiter's clock (tests move a fake one)
  SteadyClock& GetClock() { return mClock; }

protected:
  std::atomic<uint64_t> mRate;
  SteadyClock mClock;
};

class RequestRateLimit : public IRateLimit, public LogId {
public:
  //! Rate 0 until the owner sets one; fake_clock selects a fake clock
  explicit RequestRateLimit(bool fake_clock = false);
  ~RequestRateLimit() override = default;

  //! Rates above 1000000 per second are refused (error line, no change);
  //! 0 becomes 1.
  void SetRatePerSecond(unsigned long long rate) override;

  //! One request per call (permits is not used): sleeps for the delay unless
  //! the clock is fake; answers the delay in microseconds.
  int64_t Allow(unsigned long permits = 1) override;

  //! Microseconds the current request must wait; 0 or less means none
  int64_t GetDelay();

  //! Microseconds between two permitted requests
  uint64_t GetRateIntervalUs() const { return mRateIntervalUs.load(); }

private:
  std::mutex mMutex;
  std::set<uint64_t> mSetReqTimestamps;
  std::atomic<uint64_t> mRateIntervalUs;
  std::atomic<uint64_t> mLastTimestampUs;
};

} // namespace kiv::common
