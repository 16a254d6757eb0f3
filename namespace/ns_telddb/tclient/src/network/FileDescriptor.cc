/*
 * Closes the held descriptor when another replaces it; a move leaves -1 behind, so the source no
 * longer owns it.
 */
#include "tclient/network/FileDescriptor.hh"

#include <unistd.h>

namespace tclient {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    reset(other.fd);
    other.fd = -1;
  }
  return *this;
}

void FileDescriptor::reset(int newfd) {
  if (fd >= 0) {
    ::close(fd);
  }
  fd = newfd;
}

}  // namespace tclient
