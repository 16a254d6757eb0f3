/*
 * Turns a rate into an interval between requests, books each request a time slot and sleeps until
 * that slot comes.
 */
#include "standin/libKivCommon/RequestRateLimit.hh"
#include "standin/libKivCommon/RateLimitDelay.hh"

#include <cerrno>
#include <ctime>

namespace kiv::common {

// The interval starts at one second, so requests are spaced even before a rate is set.
RequestRateLimit::RequestRateLimit(bool fake_clock)
  : IRateLimit(fake_clock), mRateIntervalUs(1000000), mLastTimestampUs(0)
{
}

void RequestRateLimit::SetRatePerSecond(unsigned long long rate)
{
  // The limit keeps the interval at 1 microsecond or more; a higher rate would divide down to 0.
  if (rate > 1000000ull) {
    kiv_static_err("msg=\"attempt to set very high rate discarded\" "
                   "current_rate=%llu failed_rate=%llu",
                   (unsigned long long) mRate.load(), rate);
    return;
  }

  if (rate == 0) {
    rate = 1;
  }

  // The interval first: a request racing with the change never sees the new
  // rate with an interval of the old one that is shorter.
  mRateIntervalUs.store(1000000ull / rate, std::memory_order_seq_cst);
  mRate.store(rate, std::memory_order_seq_cst);
}

// Each call books a slot. At rate 1000, three calls at the same instant on a new limiter answer 0,
// 1000 and 2000.
int64_t RequestRateLimit::GetDelay()
{
  return RateLimitGetDelay(mMutex, mSetReqTimestamps, mRateIntervalUs.load(),
                           mLastTimestampUs, mClock);
}

int64_t RequestRateLimit::Allow(unsigned long permits)
{
  (void) permits;
  const int64_t delay = GetDelay();

  if (mClock.IsFake() || delay <= 0) {
    return delay;
  }

  struct timespec req;
  req.tv_sec = delay / 1000000;
  req.tv_nsec = (delay % 1000000) * 1000;
  struct timespec rem {};

  // A signal can end the sleep early, so it resumes with the remaining time.
  while (nanosleep(&req, &rem) == -1 && errno == EINTR) {
    req = rem;
  }

  return delay;
}

} // namespace kiv::common
