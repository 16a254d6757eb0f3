/*
 * Keeps a process-wide table that redirects one endpoint to another. One mutex guards it, so
 * threads can add, clear and look up entries at the same time. A target without an entry comes
 * back unchanged.
 */
#include "tclient/network/GlobalInterceptor.hh"

#include <map>
#include <mutex>

namespace tclient {

namespace {
// Created on first use, destroyed at process exit.
struct InterceptTable {
  std::mutex interceptsMutex;
  std::map<Endpoint, Endpoint> intercepts;
};

InterceptTable& table() {
  static InterceptTable t;
  return t;
}
}  // namespace

void GlobalInterceptor::addIntercept(const Endpoint& from, const Endpoint& to) {
  InterceptTable& t = table();
  std::lock_guard<std::mutex> lock(t.interceptsMutex);
  t.intercepts[from] = to;
}

void GlobalInterceptor::clearIntercepts() {
  InterceptTable& t = table();
  std::lock_guard<std::mutex> lock(t.interceptsMutex);
  t.intercepts.clear();
}

// A single lookup without chaining: with A to B and B to C registered, A gives B.
Endpoint GlobalInterceptor::translate(const Endpoint& target) {
  InterceptTable& t = table();
  std::lock_guard<std::mutex> lock(t.interceptsMutex);
  auto it = t.intercepts.find(target);
  if (it == t.intercepts.end()) {
    return target;
  }
  return it->second;
}

}  // namespace tclient
