#include "standin/libKivCommon/RateLimitDelay.hh"

namespace kiv::common {

int64_t RateLimitGetDelay(std::mutex& mtx, std::set<uint64_t>& timestamps,
                          uint64_t interval_us,
                          std::atomic<uint64_t>& last_ts_us,
                          const SteadyClock& clock)
{
  // Microseconds since the clock's epoch; +1 so that 0 keeps meaning "no
  // request granted yet" even for a fake clock starting at its epoch.
  const uint64_t now_us = static_cast<uint64_t>(
                            std::chrono::duration_cast<std::chrono::microseconds>
                            (clock.getTime().time_since_epoch()).count()) + 1;
  std::lock_guard<std::mutex> lock(mtx);
  const uint64_t last = last_ts_us.load();
  uint64_t slot = now_us;

  if (last != 0 && last + interval_us > now_us) {
    slot = last + interval_us;
  }

  last_ts_us.store(slot);
  timestamps.insert(slot);

  // Keep only the slots of the last second (and the future ones).
  if (now_us > 1000000) {
    timestamps.erase(timestamps.begin(), timestamps.lower_bound(now_us - 1000000));
  }

  return static_cast<int64_t>(slot - now_us);
}

} // namespace kiv::common
