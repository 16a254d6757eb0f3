// Small helpers shared by the shell runner tests.
#pragma once

#include <cerrno>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace kiv::common::test {

// Reads a descriptor until end of file. Gives up after `limit_ms` without
// any data so that a broken runner fails the test instead of hanging it.
inline std::string read_all(int fd, int limit_ms = 10000) {
  std::string out;
  char buf[4096];

  while (fd >= 0) {
    struct pollfd p = {fd, POLLIN, 0};
    int r = ::poll(&p, 1, limit_ms);

    if (r < 0 && errno == EINTR) {
      continue;
    }

    if (r <= 0) {
      out += "<read timed out>";
      break;
    }

    ssize_t n = ::read(fd, buf, sizeof(buf));

    if (n < 0 && errno == EINTR) {
      continue;
    }

    if (n <= 0) {
      break;
    }

    out.append(buf, (size_t)n);
  }

  return out;
}

inline bool write_all(int fd, const std::string& data) {
  size_t done = 0;

  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);

    if (n < 0 && errno == EINTR) {
      continue;
    }

    if (n <= 0) {
      return false;
    }

    done += (size_t)n;
  }

  return true;
}

} // namespace kiv::common::test
