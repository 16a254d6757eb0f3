/*
 * Holds one resolved address as raw sockaddr bytes, with its protocol, socket type and the host
 * name it came from. The bytes are handed in ready-made or are built from address text and a port.
 * Port and printable address are read back out of the bytes at fixed offsets, and the getAi
 * methods give the matching constants for socket().
 */
#include "tclient/network/ServiceEndpoint.hh"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace tclient {

std::string protocolTypeToString(ProtocolType prot) {
  switch (prot) {
    case ProtocolType::kIPv4: return "IPv4";
    case ProtocolType::kIPv6: return "IPv6";
  }
  return "unknown protocol";
}

std::string socketTypeToString(SocketType sock) {
  switch (sock) {
    case SocketType::kStream: return "stream";
    case SocketType::kDatagram: return "datagram";
  }
  return "unknown socket";
}

ServiceEndpoint::ServiceEndpoint(ProtocolType protocol, SocketType socket,
                                 std::vector<char> addr, const std::string& hostname)
    : protocolType(protocol), socketType(socket), address(std::move(addr)),
      originalHostname(hostname) {}

ServiceEndpoint::ServiceEndpoint(ProtocolType protocol, SocketType socket,
                                 const std::string& addressText, int port,
                                 const std::string& hostname)
    : protocolType(protocol), socketType(socket), originalHostname(hostname) {
  if (protocol == ProtocolType::kIPv4) {
    sockaddr_in sa;
    // Clears the padding too, so that operator== can compare the raw bytes.
    std::memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    (void) inet_pton(AF_INET, addressText.c_str(), &sa.sin_addr);
    address.resize(sizeof(sa));
    std::memcpy(address.data(), &sa, sizeof(sa));
  } else if (protocol == ProtocolType::kIPv6) {
    sockaddr_in6 sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(static_cast<uint16_t>(port));
    (void) inet_pton(AF_INET6, addressText.c_str(), &sa.sin6_addr);
    address.resize(sizeof(sa));
    std::memcpy(address.data(), &sa, sizeof(sa));
  }
}

// Both sockaddr layouts keep the port in bytes 2 and 3, in network order: bytes 0x18 0xEB give
// 6379. Shorter addresses give 0.
uint16_t ServiceEndpoint::getPort() const {
  if ((protocolType != ProtocolType::kIPv4 && protocolType != ProtocolType::kIPv6) ||
      address.size() < 4) {
    return 0;
  }
  uint16_t netPort;
  // memcpy, because the char buffer need not be aligned for uint16_t.
  std::memcpy(&netPort, address.data() + 2, sizeof(netPort));
  return ntohs(netPort);
}

int ServiceEndpoint::getAiFamily() const {
  switch (protocolType) {
    case ProtocolType::kIPv4: return AF_INET;
    case ProtocolType::kIPv6: return AF_INET6;
  }
  return 0;
}

int ServiceEndpoint::getAiSocktype() const {
  switch (socketType) {
    case SocketType::kStream: return SOCK_STREAM;
    case SocketType::kDatagram: return SOCK_DGRAM;
  }
  return 0;
}

int ServiceEndpoint::getAiProtocol() const {
  switch (socketType) {
    case SocketType::kStream: return IPPROTO_TCP;
    case SocketType::kDatagram: return IPPROTO_UDP;
  }
  return 0;
}

// The IPv4 address follows 2 bytes of family and 2 of port: offset 4, 4 bytes long, so 8 in all.
// For IPv6, 4 bytes of flow information come in between: offset 8, 16 bytes long, so 24. Shorter
// data gives an empty string.
std::string ServiceEndpoint::getPrintableAddress() const {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (protocolType == ProtocolType::kIPv4 && address.size() >= 8) {
    inet_ntop(AF_INET, address.data() + 4, buf, sizeof(buf));
  } else if (protocolType == ProtocolType::kIPv6 && address.size() >= 24) {
    inet_ntop(AF_INET6, address.data() + 8, buf, sizeof(buf));
  }
  return std::string(buf);
}

std::string ServiceEndpoint::getString() const {
  return "[" + getPrintableAddress() + "]" + ":" + std::to_string(getPort()) + " (" +
         protocolTypeToString(protocolType) + "," + socketTypeToString(socketType) +
         " resolved from " + originalHostname + ")";
}

// The host name counts: one address resolved from two names gives unequal endpoints.
bool ServiceEndpoint::operator==(const ServiceEndpoint& other) const {
  return protocolType == other.protocolType && socketType == other.socketType &&
         address == other.address && originalHostname == other.originalHostname;
}

}  // namespace tclient
