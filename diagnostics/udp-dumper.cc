// udp-dumper [port]: UDP echo server that prints every datagram it receives.
//
// Each datagram is sent back to its sender and printed on standard output
// between two lines of 55 dashes (the text ends at its length or at its
// first NUL byte; no newline is added after it).
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr long kDefaultPort = 32000;
constexpr size_t kMaxMessage = 65536;

int usage() {
  fprintf(stderr, "usage: udp-dumper [port]\n");
  return -1;
}

[[noreturn]] void fail(const char* call) {
  fprintf(stderr, "error: failed while calling %s\n", call);
  exit(1);
}

void dashes() {
  static const char line[] = "-------------------------------------------------------\n";
  static_assert(sizeof(line) == 57, "55 dashes and a newline");
  fputs(line, stdout);
}

} // namespace

int main(int argc, char* argv[]) {
  long port = kDefaultPort;

  if (argc > 2) {
    return usage();
  }

  if (argc == 2) {
    port = strtol(argv[1], nullptr, 10);

    // 0 is no port; values outside 1..65535 would silently bind another
    // port than the one printed, so they are refused as well.
    if (port <= 0 || port > 65535) {
      return usage();
    }
  }

  printf("[udp-dumper]: listening on port %ld (max_message_size=64k)\n", port);
  fflush(stdout);

  int sock = socket(AF_INET, SOCK_DGRAM, 0);

  if (sock < 0) {
    fail("socket");
  }

  struct sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons((uint16_t)port);

  if (bind(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
    fail("bind");
  }

  static char buffer[kMaxMessage + 1];

  while (true) {
    struct sockaddr_in from;
    socklen_t fromlen = sizeof(from);
    ssize_t n = recvfrom(sock, buffer, kMaxMessage, 0, reinterpret_cast<struct sockaddr*>(&from),
                         &fromlen);

    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }

      fail("recvfrom");
    }

    buffer[n] = 0;

    if (sendto(sock, buffer, (size_t)n, 0, reinterpret_cast<struct sockaddr*>(&from), fromlen) <
        0) {
      fail("sendto");
    }

    dashes();
    fputs(buffer, stdout);
    dashes();
    fflush(stdout);
  }
}
