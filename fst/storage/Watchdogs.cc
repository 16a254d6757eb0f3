/*
 * Decides whether the node must stop, by counting down file systems in two snapshots taken 60
 * seconds apart; the caller does the stopping.
 */
#include "fst/storage/Watchdogs.hh"

namespace kiv::fst {

int CountDownFileSystems(const std::vector<SupervisedFs>& fs)
{
  int down = 0;

  for (const auto& e : fs) {
    if (!e.has_object) {
      kiv_static_warning("msg=\"skip file system id without object in map\" "
                         "fsid=%lu", e.fsid);
      continue;
    }

    if (e.down && e.serving) {
      ++down;
    }
  }

  return down;
}

bool SupervisorRound(const std::function<std::vector<SupervisedFs>()>& snapshot,
                     const std::function<void(std::chrono::seconds)>& sleep)
{
  const std::vector<SupervisedFs> first = snapshot();

  if (first.empty() || CountDownFileSystems(first) == 0) {
    return false;
  }

  sleep(std::chrono::seconds(60));
  const std::vector<SupervisedFs> second = snapshot();
  const int entries = static_cast<int>(second.size());

  // A map emptied meanwhile is no reason to stop the node
  if (entries == 0 || CountDownFileSystems(second) != entries) {
    return false;
  }

  kiv_static_alert("found %d/%d filesystems in <down> status - committing "
                   "suicide !", entries, entries);
  sleep(std::chrono::seconds(10));
  return true;
}

} // namespace kiv::fst
