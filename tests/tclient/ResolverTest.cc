/*
 * Checks how endpoints are built and printed, how a host and port become a list of them, and how
 * an intercept can change the target beforehand. The resolver returns endpoints by vector and
 * reports the outcome through a Status argument. It asks the system until a fake entry is fed;
 * from then on, only the fake table answers. Intercepts live in static state shared by all
 * resolvers in the process, so the test that fills that table clears it at its start and end.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "RecordingLogger.hh"
#include "tclient/network/GlobalInterceptor.hh"
#include "tclient/network/HostResolver.hh"

using namespace tclient;

TEST(ServiceEndpoint, AddressImagesAndAccessors) {
  ServiceEndpoint v4(ProtocolType::kIPv4, SocketType::kStream, "192.0.2.10", 700, "x");
  // The bytes are a raw socket address, 16 long for sockaddr_in and 28 for sockaddr_in6. Copying
  // them into a struct avoids reading through a misaligned pointer, and the port inside is in
  // network byte order.
  ASSERT_EQ(v4.getAddressBytes().size(), 16u);
  sockaddr_in sa;
  std::memcpy(&sa, v4.getAddressBytes().data(), sizeof(sa));
  EXPECT_EQ(sa.sin_family, AF_INET);
  EXPECT_EQ(ntohs(sa.sin_port), 700);
  EXPECT_EQ(v4.getPort(), 700);
  EXPECT_EQ(v4.getPrintableAddress(), "192.0.2.10");
  EXPECT_EQ(v4.getString(), "[192.0.2.10]:700 (IPv4,stream resolved from x)");
  EXPECT_EQ(v4.getAiFamily(), AF_INET);
  EXPECT_EQ(v4.getAiSocktype(), SOCK_STREAM);
  EXPECT_EQ(v4.getAiProtocol(), IPPROTO_TCP);

  ServiceEndpoint v6(ProtocolType::kIPv6, SocketType::kDatagram, "::1", 700, "x");
  EXPECT_EQ(v6.getAddressBytes().size(), 28u);
  EXPECT_EQ(v6.getPort(), 700);
  EXPECT_EQ(v6.getString(), "[::1]:700 (IPv6,datagram resolved from x)");
  EXPECT_EQ(v6.getAiFamily(), AF_INET6);
  EXPECT_EQ(v6.getAiSocktype(), SOCK_DGRAM);
  EXPECT_EQ(v6.getAiProtocol(), IPPROTO_UDP);
  ServiceEndpoint v6s(ProtocolType::kIPv6, SocketType::kStream, "::1", 700, "x");
  EXPECT_EQ(v6s.getString(), "[::1]:700 (IPv6,stream resolved from x)");

  // Text that does not parse leaves the address zero.
  ServiceEndpoint bad(ProtocolType::kIPv4, SocketType::kStream, "not-an-ip", 1, "h");
  EXPECT_EQ(bad.getPrintableAddress(), "0.0.0.0");

  // Equality includes the host name.
  ServiceEndpoint other(ProtocolType::kIPv4, SocketType::kStream, "192.0.2.10", 700, "y");
  EXPECT_NE(v4, other);
  EXPECT_EQ(v4, ServiceEndpoint(ProtocolType::kIPv4, SocketType::kStream, "192.0.2.10", 700, "x"));

  // Values outside the enumerations must give neutral answers. With an unknown protocol no address
  // image is built, so getPort reports 0 although 5 was passed in.
  auto oddProto = static_cast<ProtocolType>(7);
  auto oddSock = static_cast<SocketType>(7);
  ServiceEndpoint odd(oddProto, oddSock, "1.2.3.4", 5, "h");
  EXPECT_TRUE(odd.getAddressBytes().empty());
  EXPECT_EQ(odd.getPort(), 0);
  EXPECT_EQ(odd.getAiFamily(), 0);
  EXPECT_EQ(odd.getAiSocktype(), 0);
  EXPECT_EQ(odd.getAiProtocol(), 0);
  EXPECT_EQ(protocolTypeToString(oddProto), "unknown protocol");
  EXPECT_EQ(socketTypeToString(oddSock), "unknown socket");
  EXPECT_TRUE(ServiceEndpoint().getAddressBytes().empty());
}

TEST(HostResolver, SystemResolverLocalhost) {
  RecordingLogger logger;
  HostResolver resolver(&logger);
  // Starts with a stale error to show that a successful resolve overwrites the status.
  Status st(99, "stale");
  auto eps = resolver.resolve("localhost", 6379, st);
  ASSERT_TRUE(st.ok()) << st.toString();
  ASSERT_FALSE(eps.empty());
  for (const auto& ep : eps) {
    EXPECT_EQ(ep.getOriginalHostname(), "localhost");
    EXPECT_EQ(ep.getPort(), 6379);
    EXPECT_EQ(ep.getSocketType(), SocketType::kStream);
  }
  EXPECT_TRUE(logger.take().empty());
}

TEST(HostResolver, SystemResolverFailure) {
  HostResolver resolver(nullptr);
  Status st;
  // An empty label cannot be put into a query: fails locally.
  auto eps = resolver.resolve("bad..name", 1, st);
  EXPECT_TRUE(eps.empty());
  // getaddrinfo reports its errors as negative codes on Linux. Only the start of the message is
  // compared, because the text after it comes from the system.
  EXPECT_LT(st.getErrc(), 0);
  EXPECT_EQ(st.getMsg().rfind("error when resolving 'bad..name': ", 0), 0u) << st.getMsg();
}

TEST(HostResolver, FakeModeNeverConsultsTheSystem) {
  HostResolver resolver(nullptr);
  std::vector<ServiceEndpoint> fed = {
      ServiceEndpoint(ProtocolType::kIPv4, SocketType::kStream, "10.0.0.1", 1, "a"),
      ServiceEndpoint(ProtocolType::kIPv6, SocketType::kStream, "::2", 1, "a")};
  resolver.feedFake("a", 1, fed);
  // An entry with no endpoints differs from a missing one: ("empty", 5) succeeds with an empty
  // list, while ("b", 2) fails with code 2. The port is part of the key, so ("a", 2) is missing
  // too.
  resolver.feedFake("empty", 5, {});

  struct Case {
    std::string host;
    int port;
    int errc;
    std::string msg;
    size_t count;
  };
  const Case cases[] = {
      {"a", 1, 0, "", 2},
      {"b", 2, 2, "Unable to resolve", 0},
      {"a", 2, 2, "Unable to resolve", 0},
      {"localhost", 1, 2, "Unable to resolve", 0},  // no fallback to the system
      {"empty", 5, 0, "", 0},
  };
  for (const auto& c : cases) {
    Status st;
    auto eps = resolver.resolve(c.host, c.port, st);
    EXPECT_EQ(st.getErrc(), c.errc) << c.host;
    EXPECT_EQ(st.getMsg(), c.msg) << c.host;
    ASSERT_EQ(eps.size(), c.count) << c.host;
  }
  Status st;
  EXPECT_EQ(resolver.resolve("a", 1, st), fed);

  // Feeding again replaces the entry.
  resolver.feedFake("a", 1, {fed[1]});
  // The first feed held two endpoints; getting just one back shows that the second feed replaced
  // them and did not append.
  EXPECT_EQ(resolver.resolveNoIntercept("a", 1, st), std::vector<ServiceEndpoint>{fed[1]});
}

TEST(GlobalInterceptor, RewritesOnceBeforeResolution) {
  GlobalInterceptor::clearIntercepts();
  HostResolver resolver(nullptr);
  ServiceEndpoint bEp(ProtocolType::kIPv4, SocketType::kStream, "10.0.0.2", 2, "b");
  ServiceEndpoint cEp(ProtocolType::kIPv4, SocketType::kStream, "10.0.0.3", 3, "c");
  resolver.feedFake("b", 2, {bEp});
  resolver.feedFake("c", 3, {cEp});
  // Port 3 has no intercept, so ("a", 3) must find this empty entry and succeed, which shows that
  // an intercept matches on host and port together.
  resolver.feedFake("a", 3, {});

  GlobalInterceptor::addIntercept(Endpoint("a", 1), Endpoint("b", 2));
  // One lookup applies one rewrite: ("a", 1) becomes ("b", 2) and resolves to the endpoint of b. A
  // second rewrite would give c.
  GlobalInterceptor::addIntercept(Endpoint("b", 2), Endpoint("c", 3));  // does not chain

  Status st;
  auto eps = resolver.resolve("a", 1, st);
  ASSERT_EQ(eps.size(), 1u);
  EXPECT_EQ(eps[0].getOriginalHostname(), "b");
  EXPECT_TRUE(resolver.resolve("a", 3, st).empty());
  EXPECT_TRUE(st.ok());
  // Without interception, (a, 1) has no fake entry.
  EXPECT_TRUE(resolver.resolveNoIntercept("a", 1, st).empty());
  EXPECT_EQ(st.getErrc(), 2);

  // Asked for directly, the second intercept does apply, so its absence above is not due to a
  // missing entry.
  EXPECT_EQ(GlobalInterceptor::translate(Endpoint("b", 2)), Endpoint("c", 3));
  GlobalInterceptor::addIntercept(Endpoint("a", 1), Endpoint("c", 3));  // replaces
  EXPECT_EQ(GlobalInterceptor::translate(Endpoint("a", 1)), Endpoint("c", 3));
  // An entry left behind would redirect later lookups in the same process. With the table empty,
  // translate returns its argument unchanged.
  GlobalInterceptor::clearIntercepts();
  EXPECT_EQ(GlobalInterceptor::translate(Endpoint("a", 1)), Endpoint("a", 1));
}
