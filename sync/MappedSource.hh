#pragma once
// Read-only shared mapping of a range of a source file, guarded against the
// file shrinking while the mapping is read.
//
// A followed file can be truncated (log rotation by copy and truncate)
// between the moment its size was taken and the moment the XRootD client
// reads the mapped pages to send them. Touching a mapped page beyond the
// file's end raises SIGBUS, which would kill the follower. While a
// MappedSource exists, such a page reads as zeros instead: the follower then
// sends a block with a zero tail, and its next pass sees a source shorter
// than the remote copy and sends the file again from offset 0.
#include <cstddef>
#include <cstdint>

namespace kiv::sync {

class MappedSource {
public:
  //! Map `length` bytes of `fd` from `offset` (a multiple of the page size).
  MappedSource(int fd, int64_t offset, size_t length);
  ~MappedSource();
  MappedSource(const MappedSource&) = delete;
  MappedSource& operator=(const MappedSource&) = delete;

  bool ok() const { return mData != nullptr; }
  const char* data() const { return mData; }
  size_t size() const { return mSize; }

private:
  char* mData = nullptr;
  size_t mSize = 0;
  int mSlot = -1;
};

} // namespace kiv::sync
