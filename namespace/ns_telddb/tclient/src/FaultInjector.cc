/*
 * Keeps a set of cut-off endpoints and a blackout switch that covers all of them, under one mutex.
 * The observer is told only when a fault is newly added; repeats and healing stay silent. It is
 * called with the mutex held, so its callback must not re-enter this object on the same thread.
 */
#include "tclient/FaultInjector.hh"

namespace tclient {

FaultInjector::FaultInjector(FaultInjectionObserver& client) : tcli(client) {}

void FaultInjector::enforceTotalBlackout() {
  std::lock_guard<std::mutex> lock(mtx);
  if (!totalBlackout) {
    totalBlackout = true;
    tcli.notifyFaultInjectionsUpdated();
  }
}

void FaultInjector::liftTotalBlackout() {
  std::lock_guard<std::mutex> lock(mtx);
  // The partition set is left alone, so single partitions still apply once the blackout ends.
  totalBlackout = false;
}

void FaultInjector::addPartition(const Endpoint& endpoint) {
  std::lock_guard<std::mutex> lock(mtx);
  if (partitions.insert(endpoint).second) {
    tcli.notifyFaultInjectionsUpdated();
  }
}

void FaultInjector::healPartition(const Endpoint& endpoint) {
  std::lock_guard<std::mutex> lock(mtx);
  partitions.erase(endpoint);
}

void FaultInjector::healAllPartitions() {
  std::lock_guard<std::mutex> lock(mtx);
  partitions.clear();
}

bool FaultInjector::hasPartition(const Endpoint& endpoint) {
  std::lock_guard<std::mutex> lock(mtx);
  return totalBlackout || partitions.count(endpoint) > 0;
}

}  // namespace tclient
