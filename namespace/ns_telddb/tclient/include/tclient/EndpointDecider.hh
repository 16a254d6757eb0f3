// Chooses the address of every connection attempt: walks the members in a
// fixed rotation, resolves one member at a time, gives redirects priority,
// and latches once the rotation has come full circle.
#pragma once

#include <vector>

#include "tclient/Logger.hh"
#include "tclient/Members.hh"
#include "tclient/network/HostResolver.hh"
#include "tclient/network/ServiceEndpoint.hh"

namespace tclient {

class EndpointDecider {
public:
  EndpointDecider(Logger* logger, HostResolver* resolver, const Members& members);
  EndpointDecider(const EndpointDecider&) = delete;
  EndpointDecider& operator=(const EndpointDecider&) = delete;

  // Drops the remaining addresses of the current member; `target` is
  // resolved and handed out next.
  void registerRedirection(const Endpoint& target);

  // Next address to connect to; false when none could be obtained.
  bool getNextEndpoint(ServiceEndpoint& out);

  bool madeFullCircle() const { return fullCircle; }

  // The member (or redirect target) whose addresses are being handed out,
  // as configured or as redirected, before any interception.
  const Endpoint& getCurrentTarget() const { return currentTarget; }

private:
  Endpoint getNext();
  bool fetchServiceEndpoint(ServiceEndpoint& out);
  bool redirectPending() const;

  Logger* logger;
  HostResolver* resolver;
  size_t nextMember = 0;
  bool fullCircle = false;
  Members members;
  Endpoint redirection;
  Endpoint currentTarget;
  // Reverse resolver order: the next address is taken from the back.
  std::vector<ServiceEndpoint> resolvedEndpoints;
};

}  // namespace tclient
