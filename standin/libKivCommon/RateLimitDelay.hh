#pragma once
//------------------------------------------------------------------------------
// Delay computation of the request rate limiter (common library part of
// RequestRateLimit::GetDelay). The limiter object keeps the bookkeeping
// fields and calls this function with them; it works on the limiter's clock
// so that a fake clock gives reproducible delays.
//------------------------------------------------------------------------------
#include "standin/libKivCommon/SteadyClock.hh"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>

namespace kiv::common {

//! Compute the wait of the current request in microseconds.
//!
//! Requests are granted slots at least interval_us apart: the slot of this
//! request is the later of "now" and the previous slot plus interval_us. The
//! returned delay is slot - now (0 when the request may go at once). The
//! granted slots of the last second are kept in timestamps (pruned here) and
//! the latest one in last_ts_us; both are changed under mtx only.
//!
//! @return delay in microseconds, 0 or less meaning "go ahead now"
int64_t RateLimitGetDelay(std::mutex& mtx, std::set<uint64_t>& timestamps,
                          uint64_t interval_us,
                          std::atomic<uint64_t>& last_ts_us,
                          const SteadyClock& clock);

} // namespace kiv::common
