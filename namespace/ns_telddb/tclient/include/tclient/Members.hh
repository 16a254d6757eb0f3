// Members of a store cluster: an ordered list of host:port endpoints.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tclient {

class Endpoint {
public:
  Endpoint() = default;
  Endpoint(std::string h, int p) : host(std::move(h)), port(p) {}

  const std::string& getHost() const { return host; }
  int getPort() const { return port; }
  // True when the host is empty or the port is not positive.
  bool empty() const { return host.empty() || port <= 0; }

  bool operator==(const Endpoint& other) const {
    return host == other.host && port == other.port;
  }
  bool operator!=(const Endpoint& other) const { return !(*this == other); }
  // Host text byte by byte (a proper prefix first), then port.
  bool operator<(const Endpoint& other) const {
    if (host != other.host) {
      return host < other.host;
    }
    return port < other.port;
  }

  // "host:port"
  std::string toString() const { return host + ":" + std::to_string(port); }

private:
  std::string host;
  int32_t port = -1;
};

class Members {
public:
  Members() = default;
  Members(const std::string& host, int port) { members.emplace_back(host, port); }
  explicit Members(std::vector<Endpoint> eps) : members(std::move(eps)) {}

  void push_back(const std::string& host, int port) { members.emplace_back(host, port); }
  void push_back(const Endpoint& ep) { members.push_back(ep); }
  void clear() { members.clear(); }
  size_t size() const { return members.size(); }
  bool empty() const { return members.empty(); }
  const std::vector<Endpoint>& getEndpoints() const { return members; }

  // Appends every well-formed blank-separated "host:port" token; true when
  // at least one endpoint was appended by this call.
  bool parse(const std::string& text);
  // Blank-separated "host:port" tokens.
  std::string toString() const;
  // Members parsed from text in the form that parse() accepts.
  static Members fromString(const std::string& text);

  bool operator<(const Members& other) const { return members < other.members; }
  bool operator==(const Members& other) const { return members == other.members; }

private:
  std::vector<Endpoint> members;
};

}  // namespace tclient
