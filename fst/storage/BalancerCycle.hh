#pragma once
//------------------------------------------------------------------------------
// Decisions of the node's balancer thread, kept free of the node objects so
// they can be checked on their own: which file system takes part, how many
// transfers are still open, how one cycle spreads its free slots over the
// candidates and how the manager's answer to a request reads.
//------------------------------------------------------------------------------
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kiv::fst {

//! Value of a balance setting of the node's hash ("stat.balance.ntx",
//! "stat.balance.rate"): a decimal number read like every node setting
//! (leading blanks and a sign accepted, parsing stops at the first
//! non-digit, no digits give 0, taken as a 32-bit number). A negative value
//! is refused (none), never turned into a huge unsigned count.
std::optional<uint64_t> BalanceSettingValue(const std::string& text);

//! Balance-queue bandwidth: 0 (or absent) gives 25.
uint64_t BalanceRate(uint64_t configured);

//! A file system takes part only when its nominal fill is set and its fill
//! lies closer than the nominal fill to its balance threshold.
bool BalanceFillTest(double nominal, double filled, double threshold);

//! Scheduled but unfinished transfers (0 when more finished than scheduled).
uint64_t UnfinishedBalanceJobs(uint64_t totalscheduled, uint64_t totalexecuted);

//! Manager query asking for one balance transfer onto a file system.
std::string BalanceQuery(uint32_t fsid, unsigned long long freebytes,
                         const std::string& logid);

//! True only when the call succeeded and the manager answered "submitted".
bool BalanceJobScheduled(int rc, const std::string& response);

//! One cycle over the candidates (in list order): passes repeat while a
//! pass scheduled something and slots remain; a candidate whose request
//! fails is left out for the rest of the cycle.
//! @return the number of transfers scheduled
uint64_t RunBalanceCycle(const std::vector<size_t>& candidates, uint64_t slots,
                         const std::function<bool(size_t)>& request);

//! Wait until fewer than nparalleltx balance transfers are unfinished and
//! return their number. unfinished(totalscheduled, totalexecuted) counts
//! them (and refreshes totalexecuted); between two looks sleep_second() is
//! called. When 3601 sleeps did not free a slot (transfers that never
//! finish), on_reset(old, new) is told, totalscheduled is set back to
//! totalexecuted and the wait starts over.
uint64_t WaitFreeBalanceSlot(
  uint64_t nparalleltx, uint64_t& totalscheduled, uint64_t& totalexecuted,
  const std::function<uint64_t(uint64_t, uint64_t&)>& unfinished,
  const std::function<void()>& sleep_second,
  const std::function<void(uint64_t, uint64_t)>& on_reset);

} // namespace kiv::fst
