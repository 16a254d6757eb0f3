/*
 * Lets one thread make a descriptor readable for another through a pipe. notify() writes one byte,
 * and clear() drains whatever has gathered, so several notifications may merge into one.
 * Construction either yields two non-blocking descriptors or aborts the process.
 */
#include "tclient/EventFD.hh"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace tclient {

namespace {
bool setNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags == -1) {
    return false;
  }
  return fcntl(fd, F_SETFL, flags | O_NONBLOCK) != -1;
}
}  // namespace

EventFD::EventFD() {
  if (pipe(fildes) != 0) {
    std::cerr << "EventFD: CRITICAL: Could not obtain file descriptors for EventFD class, errno = "
              << errno << std::endl;
    std::abort();
  }
  if (!setNonBlocking(fildes[0]) || !setNonBlocking(fildes[1])) {
    std::cerr << "EventFD: CRITICAL: Could not set file descriptor as non-blocking" << std::endl;
    std::abort();
  }
}

EventFD::~EventFD() { close(); }

void EventFD::notify() {
  char val = 1;
  ssize_t rc = ::write(fildes[1], &val, 1);
  if (rc != 1) {
    int err = errno;
    std::cerr << "tclient: CRITICAL: could not write to EventFD pipe, return code " << rc << ": "
              << std::strerror(err) << std::endl;
  }
}

void EventFD::close() {
  for (int& fd : fildes) {
    if (fd >= 0) {
      ::close(fd);
      // Marks the end as closed, so that the destructor does not close the same number again after
      // an explicit close().
      fd = -1;
    }
  }
}

void EventFD::clear() {
  char buf[64];
  // Reads until the pipe is empty; as the descriptor is non-blocking, the last read fails instead
  // of waiting.
  while (fildes[0] >= 0 && ::read(fildes[0], buf, sizeof(buf)) > 0) {
  }
}

}  // namespace tclient
