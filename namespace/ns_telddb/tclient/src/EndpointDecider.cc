/*
 * Chooses the next address to connect to. getNextEndpoint() first uses up the addresses left from
 * the current target, then has getNext() pick another, a pending redirection before the members in
 * turn, and resolves it. fullCircle is raised when a single address is left while nextMember
 * stands at 0, or when the attempts run out. No lock is taken here, so calls must not overlap.
 */
#include "tclient/EndpointDecider.hh"

#include <algorithm>

namespace tclient {

EndpointDecider::EndpointDecider(Logger* log, HostResolver* res, const Members& mem)
    : logger(log), resolver(res), members(mem) {}

void EndpointDecider::registerRedirection(const Endpoint& target) {
  // Addresses left from the previous target are dropped, so that the redirection is taken up at
  // the very next call.
  resolvedEndpoints.clear();
  redirection = target;
}

bool EndpointDecider::redirectPending() const {
  return !redirection.getHost().empty() && redirection.getPort() > 0;
}

Endpoint EndpointDecider::getNext() {
  resolvedEndpoints.clear();
  if (redirectPending()) {
    Endpoint target = redirection;
    // A redirection is used once; after it the member rotation goes on where it stopped.
    redirection = Endpoint();
    TCLIENT_LOG(logger, LogLevel::kInfo,
                "Received redirection to " + target.getHost() + ":" +
                    std::to_string(target.getPort()));
    return target;
  }
  const Endpoint& member = members.getEndpoints()[nextMember];
  nextMember = (nextMember + 1) % members.size();
  return member;
}

bool EndpointDecider::fetchServiceEndpoint(ServiceEndpoint& out) {
  out = std::move(resolvedEndpoints.back());
  resolvedEndpoints.pop_back();
  return true;
}

bool EndpointDecider::getNextEndpoint(ServiceEndpoint& out) {
  if (resolvedEndpoints.size() == 1 && nextMember == 0) {
    fullCircle = true;
  }
  if (!resolvedEndpoints.empty()) {
    return fetchServiceEndpoint(out);
  }

  size_t attempts = 0;
  while (true) {
    size_t limit = members.size() + (redirectPending() ? 1 : 0);
    // With neither members nor a redirection the limit is 0, so this returns before getNext()
    // could index an empty list or take a remainder by zero.
    if (attempts >= limit) {
      fullCircle = true;
      TCLIENT_LOG(logger, LogLevel::kError,
                  "Unable to resolve any endpoints, possible trouble with DNS");
      return false;
    }

    Endpoint target = getNext();
    currentTarget = target;
    Status st;
    resolvedEndpoints = resolver->resolve(target.getHost(), target.getPort(), st);
    // fetchServiceEndpoint() takes from the back, so reversing hands the addresses out in the
    // resolver's order.
    std::reverse(resolvedEndpoints.begin(), resolvedEndpoints.end());

    if (!st.ok() || resolvedEndpoints.empty()) {
      TCLIENT_LOG(logger, LogLevel::kWarn,
                  "DNS resolution of " + target.getHost() + ":" +
                      std::to_string(target.getPort()) + " failed: " + "(" +
                      std::to_string(st.getErrc()) + "): " + st.getMsg());
    }
    if (resolvedEndpoints.size() == 1 && nextMember == 0) {
      fullCircle = true;
    }
    if (!resolvedEndpoints.empty()) {
      return fetchServiceEndpoint(out);
    }
    attempts++;
  }
}

}  // namespace tclient
