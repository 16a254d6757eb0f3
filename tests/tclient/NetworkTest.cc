// Connector, descriptor and plain stream on loopback sockets.
#include <gtest/gtest.h>

#include <netinet/tcp.h>

#include "TestServers.hh"
#include "tclient/EventFD.hh"
#include "tclient/network/AsyncConnector.hh"
#include "tclient/network/FileDescriptor.hh"
#include "tclient/network/NetworkStream.hh"

using namespace tclient;

namespace {

// The address is numeric and "localhost" is passed separately; the refused-connection test expects
// that name in one of its error texts.
ServiceEndpoint loopback(int port) {
  return ServiceEndpoint(ProtocolType::kIPv4, SocketType::kStream, "127.0.0.1", port, "localhost");
}

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// A listening socket on a port chosen by the kernel, so tests can run side by side. Clients can
// connect before accept is called, because the kernel completes the handshake into the backlog.
struct Listener {
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    listen(fd, 16);
    socklen_t len = sizeof(sa);
    // sin_port was left at 0 for bind, so the real port is known only by asking the socket
    // afterwards.
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~Listener() { close(fd); }
  int accept() { return ::accept(fd, nullptr, nullptr); }
  int fd;
  int port;
};

}  // namespace

TEST(FileDescriptorTest, OwnsAndHandsOver) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    FileDescriptor a(fds[0]);
    FileDescriptor b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_TRUE(b);
    EXPECT_EQ(b.release(), fds[0]);
    EXPECT_FALSE(b);
    FileDescriptor c(fds[1]);
    // Assigning an empty descriptor over an owning one must close the old one at once, not at the
    // end of the scope.
    c = FileDescriptor();
    EXPECT_FALSE(isOpen(fds[1]));
  }
  EXPECT_TRUE(isOpen(fds[0]));  // released, not closed
  close(fds[0]);
}

TEST(AsyncConnectorTest, ConnectsSetsUserTimeoutAndReleases) {
  Listener l;
  EventFD shutdown;
  // Declared outside the block so that it can be examined after the connector is destroyed;
  // release must have taken it out of the destructor's reach.
  int fd;
  {
    AsyncConnector conn(loopback(l.port));
    ASSERT_TRUE(conn.blockUntilReady(shutdown.getFD(), std::chrono::seconds(5)));
    ASSERT_TRUE(conn.ok()) << conn.getError();
    fd = conn.release();
  }
  EXPECT_TRUE(isOpen(fd));
  int value = 0;
  socklen_t len = sizeof(value);
  ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &value, &len), 0);
  // TCP_USER_TIMEOUT is in milliseconds, so this is 30 seconds.
  EXPECT_EQ(value, 30000);
  // The socket is still non-blocking when handed over, so whoever takes it has to cope with
  // EAGAIN.
  EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
  close(fd);
}

TEST(AsyncConnectorTest, RefusedConnectionIsAnError) {
  EventFD shutdown;
  testpeers::PortReservation closed;  // bound, never listening
  AsyncConnector conn(loopback(closed.port()));
  // True means that the attempt is over, not that it succeeded; ok() tells the two apart.
  EXPECT_TRUE(conn.blockUntilReady(shutdown.getFD(), std::chrono::seconds(5)));
  EXPECT_FALSE(conn.ok());
  EXPECT_EQ(conn.getErrno(), ECONNREFUSED);
  // The failure text has two forms, depending on the stage at which the refusal is noticed, and
  // timing decides which one appears. 111 is ECONNREFUSED on Linux.
  bool immediate = conn.getError() == "Unable to connect to localhost:Connection refused";
  bool later = conn.getError() == "Unable to connect (111):Connection refused";
  EXPECT_TRUE(immediate || later) << conn.getError();
}

TEST(AsyncConnectorTest, ShutdownSignalInterruptsAPendingConnect) {
  testpeers::BlackHole hole;
  EventFD shutdown;
  AsyncConnector conn(loopback(hole.port));
  // Signalled before the wait starts, so the test needs no second thread. The long limit below
  // makes sure that a false result comes from the signal and not from the clock.
  shutdown.notify();
  EXPECT_FALSE(conn.blockUntilReady(shutdown.getFD(), std::chrono::seconds(60)));
  EXPECT_EQ(conn.getErrno(), 0);
  EXPECT_EQ(conn.getError(), "");
  EventFD quiet;
  EXPECT_FALSE(conn.blockUntilReady(quiet.getFD(), std::chrono::seconds(0)));  // time-out
}

TEST(NetworkStreamTest, PlainStreamSendsReceivesAndShutsDownOnce) {
  Listener l;
  EventFD shutdown;
  AsyncConnector conn(loopback(l.port));
  ASSERT_TRUE(conn.blockUntilReady(shutdown.getFD(), std::chrono::seconds(5)));
  NetworkStream stream(conn.release(), TlsConfig());
  int peer = l.accept();
  ASSERT_GE(peer, 0);
  EXPECT_TRUE(stream.ok());
  EXPECT_EQ(stream.send("ping", 4), 4);
  char buf[16];
  EXPECT_EQ(::recv(peer, buf, sizeof(buf), 0), 4);

  // A zero wait with nothing to read reports EAGAIN on a live connection. An orderly close,
  // checked further down, also gives 0 bytes but with connectionAlive false and errcode 0, so
  // bytesRead alone cannot tell them apart.
  RecvStatus idle = stream.recv(buf, sizeof(buf), 0);
  EXPECT_TRUE(idle.connectionAlive);
  EXPECT_EQ(idle.errcode, EAGAIN);
  EXPECT_EQ(idle.bytesRead, 0);

  ::send(peer, "pong", 4, 0);
  RecvStatus got{};
  // Each recv here returns without waiting, so the loop polls: 1000 rounds of 1 ms, about a second
  // at least before giving up.
  for (int i = 0; i < 1000 && got.bytesRead == 0; i++) {
    got = stream.recv(buf, sizeof(buf), 0);
    if (got.bytesRead == 0) usleep(1000);
  }
  EXPECT_EQ(std::string(buf, static_cast<size_t>(got.bytesRead)), "pong");

  close(peer);
  RecvStatus closed{};
  for (int i = 0; i < 1000; i++) {
    closed = stream.recv(buf, sizeof(buf), 0);
    if (!closed.connectionAlive) break;
    usleep(1000);
  }
  EXPECT_FALSE(closed.connectionAlive);
  EXPECT_EQ(closed.errcode, 0);
  EXPECT_EQ(closed.bytesRead, 0);

  stream.shutdown();
  EXPECT_FALSE(stream.ok());
  stream.shutdown();  // nothing the second time
  EXPECT_FALSE(stream.ok());

  // A stream built on an invalid descriptor can be constructed and destroyed; it merely reports
  // not ok.
  NetworkStream none(-1, TlsConfig());
  EXPECT_FALSE(none.ok());
}
