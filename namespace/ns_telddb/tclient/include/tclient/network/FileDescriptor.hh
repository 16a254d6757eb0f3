// Owning wrapper of one descriptor (-1: holds nothing).
#pragma once

namespace tclient {

class FileDescriptor {
public:
  FileDescriptor() = default;
  explicit FileDescriptor(int newfd) : fd(newfd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd(other.fd) { other.fd = -1; }
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(-1); }

  // Closes what is held (when 0 or more), then holds newfd.
  void reset(int newfd = -1);
  int get() const { return fd; }
  // Gives the descriptor away without closing it.
  int release() {
    int out = fd;
    fd = -1;
    return out;
  }
  explicit operator bool() const { return fd >= 0; }

private:
  int fd = -1;
};

}  // namespace tclient
