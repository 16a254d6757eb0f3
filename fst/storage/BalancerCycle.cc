/*
 * Arithmetic and loops behind the balancer thread, with manager calls, sleeping and logging passed
 * in as callbacks. WaitFreeBalanceSlot yields the open count, from which the caller derives the
 * slots that RunBalanceCycle spends. No state is kept between calls; the running totals belong to
 * the caller.
 */
#include "fst/storage/BalancerCycle.hh"

#include <cmath>
#include <cstdlib>
#include <map>

namespace kiv::fst {

std::optional<uint64_t> BalanceSettingValue(const std::string& text)
{
  const long long wide = std::strtoll(text.c_str(), nullptr, 10);
  // Keeps the low 32 bits, so "4294967297" gives 1 and "4294967295" gives -1, which is refused.
  const auto v = static_cast<int32_t>(
    static_cast<uint32_t>(static_cast<unsigned long long>(wide)));

  if (v < 0) {
    return std::nullopt;
  }

  return static_cast<uint64_t>(v);
}

uint64_t BalanceRate(uint64_t configured)
{
  return configured ? configured : 25;
}

bool BalanceFillTest(double nominal, double filled, double threshold)
{
  // The comparison is strict: with nominal 5 and threshold 70, a fill of 72 passes and 75 does
  // not.
  return nominal != 0 && std::fabs(filled - threshold) < nominal;
}

uint64_t UnfinishedBalanceJobs(uint64_t totalscheduled, uint64_t totalexecuted)
{
  // Compared first because the unsigned difference would wrap.
  return totalexecuted > totalscheduled ? 0 : totalscheduled - totalexecuted;
}

std::string BalanceQuery(uint32_t fsid, unsigned long long freebytes,
                         const std::string& logid)
{
  return "/?mgm.pcmd=schedule2balance&mgm.target.fsid=" + std::to_string(fsid) +
         "&mgm.target.freebytes=" + std::to_string(freebytes) + "&mgm.logid=" +
         logid;
}

bool BalanceJobScheduled(int rc, const std::string& response)
{
  return rc == 0 && response == "submitted";
}

uint64_t RunBalanceCycle(const std::vector<size_t>& candidates, uint64_t slots,
                         const std::function<bool(size_t)>& request)
{
  std::map<size_t, bool> failed;
  uint64_t scheduled = 0;
  bool progress = true;
  // With 5 slots and candidates A and B, B failing, A gets all 5 over five passes.
  while (progress && slots > 0) {
    progress = false;
    for (size_t pos : candidates) {
      if (slots == 0) {
        break;
      }
      if (failed[pos]) {
        continue;
      }
      if (request(pos)) {
        ++scheduled;
        --slots;
        progress = true;
      } else {
        failed[pos] = true;
      }
    }
  }
  return scheduled;
}

// nparalleltx must be above 0, otherwise no count is low enough to return.
uint64_t WaitFreeBalanceSlot(
  uint64_t nparalleltx, uint64_t& totalscheduled, uint64_t& totalexecuted,
  const std::function<uint64_t(uint64_t, uint64_t&)>& unfinished,
  const std::function<void()>& sleep_second,
  const std::function<void(uint64_t, uint64_t)>& on_reset)
{
  constexpr int kSleepsBeforeReset = 3601;

  while (true) {
    for (int sleeps = 0; sleeps <= kSleepsBeforeReset; ++sleeps) {
      const uint64_t n = unfinished(totalscheduled, totalexecuted);

      if (n < nparalleltx) {
        return n;
      }

      if (sleeps < kSleepsBeforeReset) {
        sleep_second();
      }
    }

    // Called before the assignment so that it still sees the old total.
    on_reset(totalscheduled, totalexecuted);
    totalscheduled = totalexecuted;
  }
}

} // namespace kiv::fst
