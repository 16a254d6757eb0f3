// One resolved socket address of a store member, with the host name it was
// resolved from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tclient {

enum class ProtocolType : int32_t { kIPv4 = 0, kIPv6 = 1 };
enum class SocketType : int32_t { kStream = 0, kDatagram = 1 };

std::string protocolTypeToString(ProtocolType prot);
std::string socketTypeToString(SocketType sock);

class ServiceEndpoint {
public:
  ServiceEndpoint() = default;
  // `address` is the image of a sockaddr_in / sockaddr_in6 as given to connect().
  ServiceEndpoint(ProtocolType protocol, SocketType socket, std::vector<char> address,
                  const std::string& hostname);
  // Builds the address image from numeric text; unparsable text leaves the
  // address bytes zero.
  ServiceEndpoint(ProtocolType protocol, SocketType socket, const std::string& addressText,
                  int port, const std::string& hostname);

  ProtocolType getProtocolType() const { return protocolType; }
  SocketType getSocketType() const { return socketType; }
  const std::vector<char>& getAddressBytes() const { return address; }
  uint16_t getPort() const;
  int getAiFamily() const;
  int getAiSocktype() const;
  int getAiProtocol() const;
  std::string getPrintableAddress() const;
  std::string getOriginalHostname() const { return originalHostname; }
  // "[addr]:port (IPv4,stream resolved from host)"
  std::string getString() const;

  bool operator==(const ServiceEndpoint& other) const;
  bool operator!=(const ServiceEndpoint& other) const { return !(*this == other); }

private:
  ProtocolType protocolType = ProtocolType::kIPv4;
  SocketType socketType = SocketType::kStream;
  std::vector<char> address;
  std::string originalHostname;
};

}  // namespace tclient
