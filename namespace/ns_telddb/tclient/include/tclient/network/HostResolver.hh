// Resolves a host and port into service endpoints through the system
// resolver, or, once any fake entry has been fed, through the fake map only.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tclient/Logger.hh"
#include "tclient/Status.hh"
#include "tclient/network/ServiceEndpoint.hh"

namespace tclient {

class HostResolver {
public:
  explicit HostResolver(Logger* logger);
  HostResolver(const HostResolver&) = delete;
  HostResolver& operator=(const HostResolver&) = delete;

  // Interception first (GlobalInterceptor), then resolveNoIntercept.
  std::vector<ServiceEndpoint> resolve(const std::string& host, int port, Status& st);
  std::vector<ServiceEndpoint> resolveNoIntercept(const std::string& host, int port, Status& st);

  // Test facility: from now on only fake entries are used.
  void feedFake(const std::string& host, int port, const std::vector<ServiceEndpoint>& out);

private:
  std::vector<ServiceEndpoint> resolveFake(const std::string& host, int port, Status& st);

  Logger* logger;
  std::mutex mtx;
  std::map<std::pair<std::string, int>, std::vector<ServiceEndpoint>> fakeMap;
};

}  // namespace tclient
