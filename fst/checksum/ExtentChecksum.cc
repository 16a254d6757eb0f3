/*
 * Computes a file's checksum without reading its holes: the walk asks the file system where data
 * and holes lie, reads the data through the caller's reader, and extends the checksum over holes
 * as zeros. Both kinds of range reach the checksum object in ascending offset order, as its Add
 * demands. A failed step ends the walk with a reason text, leaving the object partly fed.
 */
#include "fst/checksum/ExtentChecksum.hh"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace kiv::fst {

namespace {

constexpr size_t kExtentPiece = 1u << 20;

std::string ExtentError(const char* what, uint64_t offset, int err = 0)
{
  std::string text = std::string(what) + " at offset " + std::to_string(offset);

  if (err) {
    text += std::string(": ") + strerror(err);
  }

  return text;
}

class ExtentWalk {
public:
  ExtentWalk(CheckSum& xs, int fd, uint64_t size, const ExtentReader& read,
             ExtentChecksumStats& stats)
    : mXs(xs), mFd(fd), mSize(size), mRead(read), mStats(stats),
      mBuffer(kExtentPiece)
  {
  }

  // For a 12288-byte file with data only in 4096-8191, this feeds 4096 zeros, reads 4096 bytes,
  // then feeds 4096 zeros for the trailing hole. Size 0 leaves the start value.
  bool Run(std::string& why)
  {
    mXs.Reset();
    uint64_t pos = 0;

    while (pos < mSize) {
      uint64_t data = pos;

      if (!NextData(pos, data, why)) {
        return false;
      }

      if (data > pos) {
        if (!FeedZeros(pos, data - pos, why)) {
          return false;
        }

        pos = data;
        continue;
      }

      uint64_t hole = mSize;

      if (!NextHole(pos, hole, why) || !ReadData(pos, hole, why)) {
        return false;
      }

      pos = hole;
    }

    return StillLongEnough(why);
  }

private:
  //! Start of the data at or after pos (the size when only a hole follows)
  bool NextData(uint64_t pos, uint64_t& data, std::string& why)
  {
    if (mFd < 0) {
      data = pos;
      return true;
    }

    const off_t r = ::lseek(mFd, static_cast<off_t>(pos), SEEK_DATA);

    if (r < 0) {
      // ENXIO means no data lies at or after pos, so the rest up to the size is a hole.
      if (errno == ENXIO) {
        data = mSize;
        return true;
      }

      if (errno == EINVAL) {
        // no extent information from this file system: read everything
        mFd = -1;
        data = pos;
        return true;
      }

      why = ExtentError("cannot find data", pos, errno);
      return false;
    }

    // Data found past the requested size is cut back to it, so the walk never covers more than
    // mSize bytes.
    data = std::min<uint64_t>(static_cast<uint64_t>(r), mSize);
    return true;
  }

  //! End of the data that starts at pos
  bool NextHole(uint64_t pos, uint64_t& hole, std::string& why)
  {
    if (mFd < 0) {
      hole = mSize;
      return true;
    }

    const off_t r = ::lseek(mFd, static_cast<off_t>(pos), SEEK_HOLE);

    if (r < 0) {
      why = ExtentError("cannot find the end of data", pos, errno);
      return false;
    }

    hole = std::min<uint64_t>(static_cast<uint64_t>(r), mSize);

    // The file may change between the two seeks; without this check pos would not advance and the
    // walk could loop forever.
    if (hole <= pos) {
      why = ExtentError("no data where data was found", pos);
      return false;
    }

    return true;
  }

  bool ReadData(uint64_t from, uint64_t to, std::string& why)
  {
    while (from < to) {
      const size_t want =
        static_cast<size_t>(std::min<uint64_t>(to - from, mBuffer.size()));
      const int64_t n = mRead(static_cast<off_t>(from), mBuffer.data(), want);

      if (n < 0) {
        why = ExtentError("read failed", from);
        return false;
      }

      // An early end would leave bytes unsummed, and a count above want would make Add read beyond
      // what was requested.
      if (n == 0 || static_cast<uint64_t>(n) > want) {
        why = ExtentError("file ended", from);
        return false;
      }

      if (!mXs.Add(mBuffer.data(), static_cast<size_t>(n),
                   static_cast<off_t>(from))) {
        why = ExtentError("checksum out of order", from);
        return false;
      }

      from += static_cast<uint64_t>(n);
      mStats.dataBytes += static_cast<uint64_t>(n);
    }

    return true;
  }

  bool FeedZeros(uint64_t from, uint64_t n, std::string& why)
  {
    mStats.holeBytes += n;

    if (mXs.AddZeros(static_cast<size_t>(n))) {
      return true;
    }

    mStats.zerosFed = true;
    // The buffer may still hold file bytes from ReadData, so it is cleared before serving as
    // zeros.
    std::fill(mBuffer.begin(), mBuffer.end(), 0);

    while (n) {
      const size_t k =
        static_cast<size_t>(std::min<uint64_t>(n, mBuffer.size()));

      if (!mXs.Add(mBuffer.data(), k, static_cast<off_t>(from))) {
        why = ExtentError("checksum out of order", from);
        return false;
      }

      from += k;
      n -= k;
    }

    return true;
  }

  //! A file cut shorter during the walk would have given zeros it no
  //! longer holds
  bool StillLongEnough(std::string& why)
  {
    struct stat st {};

    if (mFd >= 0 &&
        (::fstat(mFd, &st) != 0 || static_cast<uint64_t>(st.st_size) < mSize)) {
      why = ExtentError("file shorter than its size", mSize);
      return false;
    }

    return true;
  }

  CheckSum& mXs;
  int mFd;
  const uint64_t mSize;
  const ExtentReader& mRead;
  ExtentChecksumStats& mStats;
  std::vector<char> mBuffer;
};

} // namespace

// The value is not finalised here, and stats are added to, not reset, so a caller reusing them
// gets running totals. A negative fd turns extent lookup off and reads everything through the
// reader.
bool ChecksumOverExtents(CheckSum& xs, int fd, uint64_t size,
                         const ExtentReader& read, std::string& why,
                         ExtentChecksumStats* stats)
{
  ExtentChecksumStats local;
  ExtentWalk walk(xs, fd, size, read, stats ? *stats : local);
  return walk.Run(why);
}

} // namespace kiv::fst
