// Records simulated network faults (partitions, total blackout) of a client
// and answers queries about them; it does not change traffic by itself.
#pragma once

#include <mutex>
#include <set>

#include "tclient/Members.hh"

namespace tclient {

// What the fault injector notifies after a change; the client implements it.
class FaultInjectionObserver {
public:
  virtual ~FaultInjectionObserver() = default;
  // Called with the injector's mutex held: must not call back into it.
  virtual void notifyFaultInjectionsUpdated() = 0;
};

class FaultInjector {
public:
  explicit FaultInjector(FaultInjectionObserver& client);
  FaultInjector(const FaultInjector&) = delete;
  FaultInjector& operator=(const FaultInjector&) = delete;

  void enforceTotalBlackout();
  void liftTotalBlackout();
  void addPartition(const Endpoint& endpoint);
  void healPartition(const Endpoint& endpoint);
  void healAllPartitions();
  bool hasPartition(const Endpoint& endpoint);

private:
  FaultInjectionObserver& tcli;
  std::mutex mtx;
  std::set<Endpoint> partitions;
  bool totalBlackout = false;
};

}  // namespace tclient
