/*
 * Turns a host and port into a list of endpoints, reporting success or failure through the Status
 * argument. resolve first applies the process-wide redirects and then does the lookup;
 * resolveNoIntercept skips the redirects. The lookup uses getaddrinfo until a fake entry has been
 * fed in, after which it uses the fake map alone. That map is shared under a mutex.
 */
#include "tclient/network/HostResolver.hh"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstring>

#include "tclient/network/GlobalInterceptor.hh"

namespace tclient {

HostResolver::HostResolver(Logger* log) : logger(log) {}

std::vector<ServiceEndpoint> HostResolver::resolve(const std::string& host, int port,
                                                   Status& st) {
  Endpoint translated = GlobalInterceptor::translate(Endpoint(host, port));
  return resolveNoIntercept(translated.getHost(), translated.getPort(), st);
}

std::vector<ServiceEndpoint> HostResolver::resolveNoIntercept(const std::string& host, int port,
                                                              Status& st) {
  bool fakeMode;
  {
    // Held just for this test: resolveFake locks the same mutex, which would deadlock if it were
    // still held.
    std::lock_guard<std::mutex> lock(mtx);
    fakeMode = !fakeMap.empty();
  }
  if (fakeMode) {
    // Fake mode: the system resolver is never consulted, not even for hosts
    // without a fake entry. The fake map only grows, so the test stays true.
    return resolveFake(host, port, st);
  }

  std::vector<ServiceEndpoint> output;
  addrinfo hints;
  std::memset(&hints, 0, sizeof(hints));
  hints.ai_flags = AI_CANONNAME;
  // Without this hint getaddrinfo may list an address once per socket type. The family stays 0
  // (AF_UNSPEC), so IPv4 and IPv6 can both be returned.
  hints.ai_socktype = SOCK_STREAM;

  addrinfo* servinfo = nullptr;
  const std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &servinfo);
  if (rc != 0) {
    st = Status(rc, "error when resolving '" + host + "': " + gai_strerror(rc));
    return output;
  }

  for (addrinfo* p = servinfo; p != nullptr; p = p->ai_next) {
    // Copied, as freeaddrinfo releases the list below.
    std::vector<char> addr(p->ai_addrlen);
    if (p->ai_addrlen > 0) {
      std::memcpy(addr.data(), p->ai_addr, p->ai_addrlen);
    }
    ProtocolType protocol;
    if (p->ai_family == AF_INET) {
      protocol = ProtocolType::kIPv4;
    } else if (p->ai_family == AF_INET6) {
      protocol = ProtocolType::kIPv6;
    } else {
      TCLIENT_LOG(logger, LogLevel::kWarn,
                  "Encountered unknown network family during resolution of " + host + ":" +
                      std::to_string(port) + " - neither IPv4, nor IPv6!");
      continue;
    }
    SocketType socket;
    if (p->ai_socktype == SOCK_STREAM) {
      socket = SocketType::kStream;
    } else if (p->ai_socktype == SOCK_DGRAM) {
      socket = SocketType::kDatagram;
    } else {
      TCLIENT_LOG(logger, LogLevel::kWarn,
                  "Encountered unknown socket type during resolution of " + host + ":" +
                      std::to_string(port) + " - neither stream, nor datagram!");
      continue;
    }
    // host is the name looked up, so after a redirect it is the translated name.
    output.emplace_back(protocol, socket, std::move(addr), host);
  }
  freeaddrinfo(servinfo);
  // st is reset even when the loop skipped the entries it got, so an empty list can come without
  // an error.
  st = Status();
  return output;
}

std::vector<ServiceEndpoint> HostResolver::resolveFake(const std::string& host, int port,
                                                       Status& st) {
  std::lock_guard<std::mutex> lock(mtx);
  // Host and port must both match: an entry for port 7000 does not answer for 7001.
  auto it = fakeMap.find(std::make_pair(host, port));
  if (it == fakeMap.end()) {
    st = Status(2, "Unable to resolve");
    return {};
  }
  st = Status();
  return it->second;
}

void HostResolver::feedFake(const std::string& host, int port,
                            const std::vector<ServiceEndpoint>& out) {
  std::lock_guard<std::mutex> lock(mtx);
  fakeMap[std::make_pair(host, port)] = out;
}

}  // namespace tclient
