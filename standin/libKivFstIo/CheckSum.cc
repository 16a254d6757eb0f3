// Storage I/O library part of the checksum base: comparison, whole-file scans
// and the block-checksum side file "<data file>.xsmap".
//
// Side file layout (little-endian), see docs/formats.md:
//   0  8 bytes  magic "KIVXSMAP"
//   8  u32      version (1)
//  12  u32      entry length = GetCheckSumLen() of the block checksum
//  16  16 bytes block checksum name, zero padded
//  32  u64      block size
//  40  u64      data size: bytes of the data file the entries describe
//  48  16 bytes zero
//  64  entries: block i at 64 + i * entry length; all-zero = not recorded.
// The last block may be shorter than the block size: its checksum covers the
// bytes up to the data size.

#include "fst/checksum/CheckSum.hh"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

namespace kiv::fst {

namespace {

constexpr char kMapMagic[8] = {'K', 'I', 'V', 'X', 'S', 'M', 'A', 'P'};
constexpr uint32_t kMapVersion = 1;
constexpr size_t kMapHeaderSize = 64;
constexpr size_t kMapNameSize = 16;
// Bits of MapFlags: kFlagRW lasts from OpenMap to CloseMap, while kFlagPending is set only while
// the checksum object holds the bytes of an unfinished block that began at PendingStart.
constexpr uint64_t kFlagRW = 1;
constexpr uint64_t kFlagPending = 2;
constexpr size_t kScanBufferSize = 256 * 1024;

// Shifts the value out byte by byte, lowest first, so the side file reads the same on any host
// byte order: 0x01020304 is stored as 04 03 02 01.
void PutU32(unsigned char* p, uint32_t v)
{
  for (int i = 0; i < 4; ++i) {
    p[i] = static_cast<unsigned char>(v >> (8 * i));
  }
}

void PutU64(unsigned char* p, uint64_t v)
{
  for (int i = 0; i < 8; ++i) {
    p[i] = static_cast<unsigned char>(v >> (8 * i));
  }
}

// Starts at the highest byte and shifts it up, which undoes PutU32 without needing p to be
// aligned.
uint32_t GetU32(const unsigned char* p)
{
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) {
    v = (v << 8) | p[i];
  }
  return v;
}

uint64_t GetU64(const unsigned char* p)
{
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) {
    v = (v << 8) | p[i];
  }
  return v;
}

// True only when all len bytes were written. Partial writes are continued, and a write of 0 bytes
// counts as failure, since retrying it could loop forever.
bool FullPwrite(int fd, const void* buf, size_t len, off_t off)
{
  const char* p = static_cast<const char*>(buf);
  while (len > 0) {
    ssize_t n = ::pwrite(fd, p, len, off);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    p += n;
    len -= n;
    off += n;
  }
  return true;
}

// Returns fewer than len bytes only at end of file, which lets callers detect a truncated header
// or entry. A read error gives -1 even if earlier rounds brought bytes.
ssize_t FullPread(int fd, void* buf, size_t len, off_t off)
{
  char* p = static_cast<char*>(buf);
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(fd, p + done, len - done, off + done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return -1;
    }
    if (n == 0) {
      break;
    }
    done += n;
  }
  return static_cast<ssize_t>(done);
}

} // namespace

// Only releases the descriptor. The header and the pending block need virtual methods of the
// derived class, which is already destroyed here, so a writable map has to go through CloseMap
// beforehand to have them written.
CheckSum::~CheckSum()
{
  if (BlockXSFd >= 0) {
    ::close(BlockXSFd);
    BlockXSFd = -1;
  }
}

// Compares as many bytes as the object's own binary form has; the caller's buffer must hold at
// least that many.
bool CheckSum::Compare(const char* binary)
{
  if (!binary) {
    return false;
  }
  int len = 0;
  const char* own = GetBinChecksum(len);
  return memcmp(own, binary, len) == 0;
}

//------------------------------------------------------------------------------
// Whole-file scans
//------------------------------------------------------------------------------
bool CheckSum::ScanLoop(const std::function<int64_t(off_t, char*, size_t)>& rd,
                        off_t start, unsigned long long& scansize,
                        float& scantime, int rate)
{
  using clock = std::chrono::steady_clock;
  auto t0 = clock::now();
  std::vector<char> buf(kScanBufferSize);
  off_t offset = start;
  bool ok = true;

  while (true) {
    int64_t nread = rd(offset, buf.data(), buf.size());
    if (nread < 0) {
      ok = false;
      break;
    }
    if (nread == 0) {
      break;
    }
    Add(buf.data(), static_cast<size_t>(nread), offset);
    offset += nread;

    if (rate > 0) {
      // Sleep when the read runs ahead of the requested rate.
      double expected_ms = static_cast<double>(offset - start) /
                           (static_cast<double>(rate) * 1048576.0) * 1000.0;
      double elapsed_ms = std::chrono::duration<double, std::milli>(
                              clock::now() - t0).count();
      if (elapsed_ms < expected_ms) {
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(
                                      expected_ms - elapsed_ms));
      }
    }
  }

  scansize = static_cast<unsigned long long>(offset - start);
  scantime = std::chrono::duration<float, std::milli>(clock::now() - t0).count();
  if (ok) {
    Finalize();
  }
  return ok;
}

bool CheckSum::ScanFile(const char* path, unsigned long long& scansize,
                        float& scantime, int rate)
{
  scansize = 0;
  scantime = 0;
  if (!path) {
    return false;
  }
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  bool ok = ScanFile(fd, scansize, scantime, rate, false);
  ::close(fd);
  return ok;
}

bool CheckSum::ScanFile(ReadCallBack rcb, unsigned long long& scansize,
                        float& scantime, int rate)
{
  scansize = 0;
  scantime = 0;
  if (!rcb.call) {
    return false;
  }
  Reset();
  return ScanLoop(rcb.call, 0, scansize, scantime, rate);
}

// Reads with pread from offset 0, so the caller's file position neither matters nor moves. With
// setxs a failure to store the attributes also returns false, though scansize and scantime then
// already describe a complete scan.
bool CheckSum::ScanFile(int fd, unsigned long long& scansize, float& scantime,
                        int rate, bool setxs)
{
  scansize = 0;
  scantime = 0;
  if (fd < 0) {
    return false;
  }
  Reset();
  auto rd = [fd](off_t off, char* b, size_t n) -> int64_t {
    return FullPread(fd, b, n, off);
  };
  if (!ScanLoop(rd, 0, scansize, scantime, rate)) {
    return false;
  }
  if (setxs) {
    int len = 0;
    const char* bin = GetBinChecksum(len);
    // Store a name the type parser accepts: every object name parses except
    // HighwayHash's "hwh", whose parsed name is "hwh64".
    const std::string type = (Name == "hwh") ? std::string("hwh64") : Name;
    if (fsetxattr(fd, "user.kiv.checksumtype", type.c_str(), type.size(), 0) ||
        fsetxattr(fd, "user.kiv.checksum", bin, len, 0)) {
      return false;
    }
  }
  return true;
}

// Continues a checksum whose first part is already known. Reading starts at GetLastOffset(), the
// position the object reports after ResetInit, not at offsetInit directly; scansize counts only
// the bytes read from there on.
bool CheckSum::ScanFile(const char* path, off_t offsetInit, size_t lengthInit,
                        const char* checksumInit, unsigned long long& scansize,
                        float& scantime, int rate)
{
  scansize = 0;
  scantime = 0;
  if (!path) {
    return false;
  }
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  Reset();
  ResetInit(offsetInit, lengthInit, checksumInit);
  auto rd = [fd](off_t off, char* b, size_t n) -> int64_t {
    return FullPread(fd, b, n, off);
  };
  bool ok = ScanLoop(rd, GetLastOffset(), scansize, scantime, rate);
  ::close(fd);
  return ok;
}

//------------------------------------------------------------------------------
// Block-checksum side file
//------------------------------------------------------------------------------
bool CheckSum::WriteMapHeader()
{
  // Zeroing the whole header first provides both the name padding and the reserved bytes at the
  // end.
  unsigned char hdr[kMapHeaderSize] = {};
  memcpy(hdr, kMapMagic, sizeof(kMapMagic));
  PutU32(hdr + 8, kMapVersion);
  PutU32(hdr + 12, static_cast<uint32_t>(GetCheckSumLen()));
  memcpy(hdr + 16, Name.data(), std::min(Name.size(), kMapNameSize));
  PutU64(hdr + 32, BlockSize);
  PutU64(hdr + 40, MapDataSize);
  return FullPwrite(BlockXSFd, hdr, sizeof(hdr), 0);
}

// Opens or creates the side file and checks that it belongs to this checksum type and block size.
// On failure no map is open and MapError holds the reason. A map still open from before is closed
// first.
bool CheckSum::OpenMap(const char* mapfilepath, size_t maxfilesize,
                       size_t blocksize, bool isRW)
{
  if (BlockXSFd >= 0) {
    CloseMap();
  }
  MapError.clear();
  if (!mapfilepath || blocksize == 0) {
    MapError = "invalid map path or block size";
    return false;
  }

  int fd = isRW ? ::open(mapfilepath, O_RDWR | O_CREAT | O_CLOEXEC, 0644)
                : ::open(mapfilepath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    MapError = "cannot open map file";
    return false;
  }
  struct stat st;
  if (fstat(fd, &st)) {
    ::close(fd);
    MapError = "cannot stat map file";
    return false;
  }

  const size_t elen = static_cast<size_t>(GetCheckSumLen());
  BlockXSFd = fd;
  BlockSize = blocksize;
  MapFlags = isRW ? kFlagRW : 0;

  // Only a writable open may initialise an empty file; a read-only open of one falls through to
  // the header check and fails there for lack of 64 bytes.
  if (st.st_size == 0 && isRW) {
    MapDataSize = 0;
    nBlocks = 0;
    if (!WriteMapHeader()) {
      MapError = "cannot write map header";
      CloseMap();
      return false;
    }
  } else {
    unsigned char hdr[kMapHeaderSize];
    // The extra byte keeps the name terminated even when it fills all 16 bytes of the field.
    char name[kMapNameSize + 1] = {};
    bool valid = FullPread(fd, hdr, sizeof(hdr), 0) ==
                 static_cast<ssize_t>(sizeof(hdr));
    if (valid) {
      memcpy(name, hdr + 16, kMapNameSize);
      valid = memcmp(hdr, kMapMagic, sizeof(kMapMagic)) == 0 &&
              GetU32(hdr + 8) == kMapVersion && GetU32(hdr + 12) == elen &&
              Name == name && GetU64(hdr + 32) == blocksize;
    }
    if (!valid) {
      MapError = "map header does not match checksum type or block size";
      // Closed by hand instead of through CloseMap, which for a writable map would write this
      // object's header over a file that was just found not to match.
      MapFlags = 0;
      ::close(BlockXSFd);
      BlockXSFd = -1;
      return false;
    }
    MapDataSize = GetU64(hdr + 40);
    // Cannot wrap below zero, because a full header was read and the file therefore has at least
    // 64 bytes. A partial entry at the end is not counted.
    nBlocks = (static_cast<uint64_t>(st.st_size) - kMapHeaderSize) / elen;
  }

  if (isRW) {
    // Room for every block of a file of maxfilesize bytes.
    uint64_t want = (maxfilesize + blocksize - 1) / blocksize;
    // The map only grows here, and ftruncate fills the new room with zeros, which read as "not
    // recorded". For maxfilesize 10000, block size 4096 and 4-byte entries, 3 blocks are wanted
    // and the file becomes 64 + 3 * 4 = 76 bytes.
    if (want > nBlocks) {
      if (ftruncate(fd, kMapHeaderSize + want * elen)) {
        MapError = "cannot size map file";
        CloseMap();
        return false;
      }
      nBlocks = want;
    }
    std::string bs = std::to_string(blocksize);
    if (fsetxattr(fd, "user.kiv.blockchecksum", Name.c_str(), Name.size(), 0) ||
        fsetxattr(fd, "user.kiv.blocksize", bs.c_str(), bs.size(), 0)) {
      MapError = "cannot set map attributes";
      CloseMap();
      return false;
    }
  }
  return true;
}

// Closing when no map is open succeeds. The state is cleared even when writing or closing fails,
// so the call cannot be repeated to retry.
bool CheckSum::CloseMap()
{
  if (BlockXSFd < 0) {
    return true;
  }
  bool ok = true;
  if (MapFlags & kFlagRW) {
    // Has to come before the header is written and while BlockXSFd and BlockSize are still set,
    // since it may write an entry to the map.
    DropPending(true);
    ok = WriteMapHeader() && fsync(BlockXSFd) == 0;
  } else {
    DropPending(false);
  }
  if (::close(BlockXSFd)) {
    ok = false;
  }
  BlockXSFd = -1;
  MapFlags = 0;
  BlockSize = 0;
  nBlocks = 0;
  MapDataSize = 0;
  return ok;
}

// Forces the header and the entries written so far to disk. A pending block stays pending, so its
// checksum is not part of what is synced. On a read-only map there is nothing to do.
bool CheckSum::SyncMap()
{
  if (BlockXSFd < 0) {
    return false;
  }
  if (!(MapFlags & kFlagRW)) {
    return true;
  }
  return WriteMapHeader() && fsync(BlockXSFd) == 0;
}

bool CheckSum::ReadEntry(uint64_t block, std::string& entry)
{
  const size_t elen = static_cast<size_t>(GetCheckSumLen());
  // The zero fill makes a short read at the end of the map look like an unrecorded entry rather
  // than leftover data; only a read error returns false.
  entry.assign(elen, '\0');
  if (block >= nBlocks) {
    return true; // beyond the map: nothing recorded
  }
  return FullPread(BlockXSFd, entry.data(), elen,
                   kMapHeaderSize + block * elen) >= 0;
}

bool CheckSum::WriteEntry(uint64_t block, const char* entry)
{
  const size_t elen = static_cast<size_t>(GetCheckSumLen());
  if (!FullPwrite(BlockXSFd, entry, elen, kMapHeaderSize + block * elen)) {
    return false;
  }
  nBlocks = std::max(nBlocks, block + 1);
  return true;
}

// Marks a block as not recorded. Blocks past the map already read that way, so they are left alone
// and the map does not grow.
bool CheckSum::ZeroEntry(uint64_t block)
{
  if (block >= nBlocks) {
    return true;
  }
  std::string zero(static_cast<size_t>(GetCheckSumLen()), '\0');
  return WriteEntry(block, zero.data());
}

// Number of bytes the checksum of the block at start covers. With block size 4096 and data size
// 10000, the block at 8192 gives 1808 and the earlier ones 4096.
uint64_t CheckSum::BlockLength(uint64_t start) const
{
  if (MapDataSize > start && MapDataSize - start < BlockSize) {
    return MapDataSize - start;
  }
  return BlockSize;
}

// Completes the pending block: stores its checksum (store) or compares it with
// the recorded one. Entries that are all zero are "not recorded" and pass.
bool CheckSum::FinishBlock(bool store)
{
  // The block number comes from PendingStart and the value is copied into a string before Reset,
  // because Reset prepares the same object for the next block.
  const uint64_t block = PendingStart / BlockSize;
  MapFlags &= ~kFlagPending;
  Finalize();
  int len = 0;
  std::string value(GetBinChecksum(len), GetCheckSumLen());
  Reset();

  if (store) {
    if (!WriteEntry(block, value.data())) {
      return false;
    }
    ++nXSBlocksWritten;
    return true;
  }

  std::string recorded;
  if (!ReadEntry(block, recorded)) {
    return false;
  }
  if (recorded.find_first_not_of('\0') == std::string::npos) {
    return true;
  }
  ++nXSBlocksChecked;
  return recorded == value;
}

// Abandons the pending block. For a writable map a block that was only
// partly rewritten has a stale entry, unless the pending bytes reach the end
// of the data, in which case it is the complete last block and is stored.
void CheckSum::DropPending(bool store)
{
  if (!(MapFlags & kFlagPending)) {
    return;
  }
  if (store) {
    // GetLastOffset() is the count of bytes fed into the pending block, so this must be read
    // before Reset. With block size 4096 and data size 10000, a block pending from 8192 is stored
    // if it holds 1808 bytes; with 1000 bytes its entry is zeroed.
    uint64_t end = PendingStart + static_cast<uint64_t>(GetLastOffset());
    if (end == MapDataSize && end > PendingStart) {
      FinishBlock(true);
      return;
    }
    ZeroEntry(PendingStart / BlockSize);
  }
  MapFlags &= ~kFlagPending;
  Reset();
}

// Cuts the bytes into blocks and stores or compares each completed one. A block may be spread over
// several calls as long as they are contiguous; the object itself carries the partial checksum
// between them, so it cannot serve another checksum meanwhile.
bool CheckSum::FeedBlocks(off_t offset, const char* buffer, size_t len,
                          bool store)
{
  if (BlockXSFd < 0 || BlockSize == 0 || offset < 0) {
    return false;
  }
  if (store && !(MapFlags & kFlagRW)) {
    return false;
  }

  if ((MapFlags & kFlagPending) &&
      static_cast<uint64_t>(offset) !=
        PendingStart + static_cast<uint64_t>(GetLastOffset())) {
    // Runs before MapDataSize is raised below, because DropPending compares the end of the pending
    // bytes with the data size as it was before this call.
    DropPending(store);
  }

  if (store) {
    MapDataSize = std::max<uint64_t>(MapDataSize, offset + len);
  }

  bool ok = true;
  size_t pos = 0;
  while (pos < len) {
    const uint64_t cur = static_cast<uint64_t>(offset) + pos;
    if (!(MapFlags & kFlagPending)) {
      const uint64_t into = cur % BlockSize;
      if (into != 0 || (!store && cur >= MapDataSize)) {
        // A block entered in its middle (or lying beyond the recorded data)
        // cannot be checksummed from these bytes alone.
        const uint64_t skip = std::min<uint64_t>(len - pos, BlockSize - into);
        if (store) {
          ZeroEntry(cur / BlockSize);
        }
        pos += skip;
        continue;
      }
      Reset();
      PendingStart = cur;
      MapFlags |= kFlagPending;
    }

    const uint64_t have = static_cast<uint64_t>(GetLastOffset());
    // When storing, a block completes only at full size, as more data may follow; a short last
    // block is left to DropPending. When checking, the recorded data size tells where the last
    // block ends.
    const uint64_t blen = store ? BlockSize : BlockLength(PendingStart);
    const uint64_t want = blen > have ? blen - have : 0;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(want, len - pos));
    // The offset passed is relative to the block, so each block's checksum starts from 0 wherever
    // it lies in the file.
    Add(buffer + pos, n, static_cast<off_t>(have));
    pos += n;
    if (n == want) {
      if (!FinishBlock(store)) {
        // A mismatch does not end the loop: the remaining blocks are still processed and counted,
        // and the result is false if any failed.
        ok = false;
      }
    }
  }
  return ok;
}

bool CheckSum::AddBlockSum(off_t offset, const char* buffer, size_t len)
{
  return FeedBlocks(offset, buffer, len, true);
}

bool CheckSum::CheckBlockSum(off_t offset, const char* buffer, size_t len)
{
  return FeedBlocks(offset, buffer, len, false);
}

// Records the checksum of zeros for unrecorded blocks that lie wholly in a hole of the data file.
// Existing entries are kept, and unrecorded blocks containing data stay unrecorded. The lseek
// calls move the file position of fd.
bool CheckSum::AddBlockSumHoles(int fd)
{
  if (BlockXSFd < 0 || !(MapFlags & kFlagRW) || fd < 0) {
    return false;
  }
  struct stat st;
  if (fstat(fd, &st)) {
    return false;
  }
  // The checksum object is reused for the zero blocks below, so a pending block must be settled
  // first.
  DropPending(true);
  MapDataSize = std::max<uint64_t>(MapDataSize, st.st_size);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  std::vector<char> zeros;
  std::string entry;

  for (uint64_t start = 0; start < size; start += BlockSize) {
    const uint64_t blen = std::min<uint64_t>(BlockSize, size - start);
    if (!ReadEntry(start / BlockSize, entry)) {
      return false;
    }
    if (entry.find_first_not_of('\0') != std::string::npos) {
      continue;
    }
    off_t data = lseek(fd, static_cast<off_t>(start), SEEK_DATA);
    // SEEK_DATA gives the next data at or after start, or ENXIO when none follows. For the block
    // 4096 to 8191, a result of 8192 means a hole, 6000 does not. Any other error leaves the block
    // unrecorded.
    bool hole = (data < 0 && errno == ENXIO) ||
                (data >= 0 && static_cast<uint64_t>(data) >= start + blen);
    if (!hole) {
      continue;
    }
    // Only the last block can be shorter, so the buffer is filled once and reused.
    if (zeros.size() < blen) {
      zeros.assign(blen, 0);
    }
    Reset();
    Add(zeros.data(), blen, 0);
    Finalize();
    int len = 0;
    std::string value(GetBinChecksum(len), GetCheckSumLen());
    Reset();
    if (!WriteEntry(start / BlockSize, value.data())) {
      return false;
    }
    ++nXSBlocksWrittenHoles;
  }
  return true;
}

// Adapts the number of entries to a new file size. Growing reserves zeroed entries but leaves
// MapDataSize as it is; shrinking lowers it when newsize is smaller.
bool CheckSum::ChangeMap(size_t newsize, bool shrink)
{
  if (BlockXSFd < 0 || !(MapFlags & kFlagRW)) {
    return false;
  }
  DropPending(true);
  const size_t elen = static_cast<size_t>(GetCheckSumLen());
  // Rounded up so that a partial last block keeps an entry: newsize 10000 with block size 4096
  // gives 3. When shrinking to that size, entry 2 is kept but zeroed, since its block now ends
  // after 1808 bytes.
  const uint64_t want = (newsize + BlockSize - 1) / BlockSize;

  if (shrink) {
    if (newsize < MapDataSize) {
      MapDataSize = newsize;
      if (newsize % BlockSize) {
        ZeroEntry(newsize / BlockSize); // the cut block's entry is stale
      }
    }
    if (want < nBlocks) {
      if (ftruncate(BlockXSFd, kMapHeaderSize + want * elen)) {
        return false;
      }
      nBlocks = want;
    }
  } else {
    if (MapDataSize % BlockSize && newsize > MapDataSize) {
      ZeroEntry(MapDataSize / BlockSize); // the old last block grows
    }
    if (want > nBlocks) {
      if (ftruncate(BlockXSFd, kMapHeaderSize + want * elen)) {
        return false;
      }
      nBlocks = want;
    }
  }
  return WriteMapHeader();
}

// Sets the recorded data size, up or down, and writes the header without touching any entry.
bool CheckSum::SetXSMap(off_t size)
{
  if (BlockXSFd < 0 || !(MapFlags & kFlagRW) || size < 0) {
    return false;
  }
  MapDataSize = static_cast<uint64_t>(size);
  return WriteMapHeader();
}

// Tells whether every block starting before offset has an entry; it computes and compares no
// checksum. Offset 5000 with block size 4096 needs entries 0 and 1, and offset 0 is true for any
// open map.
bool CheckSum::VerifyXSMap(off_t offset)
{
  if (BlockXSFd < 0 || offset < 0) {
    return false;
  }
  std::string entry;
  for (uint64_t start = 0; start < static_cast<uint64_t>(offset);
       start += BlockSize) {
    if (!ReadEntry(start / BlockSize, entry) ||
        entry.find_first_not_of('\0') == std::string::npos) {
      return false;
    }
  }
  return true;
}

// Widens the range to whole blocks: with block size 4096, offset 5000 and length 100 become 4096
// and 4096. With no map open the block size counts as 1 and the range stays unchanged.
void CheckSum::AlignBlockExpand(off_t offset, size_t len, off_t& aligned_offset,
                                size_t& aligned_len)
{
  const uint64_t bs = BlockSize ? BlockSize : 1;
  const uint64_t start = static_cast<uint64_t>(offset) / bs * bs;
  const uint64_t end = (static_cast<uint64_t>(offset) + len + bs - 1) / bs * bs;
  aligned_offset = static_cast<off_t>(start);
  aligned_len = static_cast<size_t>(end - start);
}

// Narrows the range to the blocks it covers completely: with block size 4096, offset 5000 and
// length 10000 become 8192 and 4096.
void CheckSum::AlignBlockShrink(off_t offset, size_t len, off_t& aligned_offset,
                                size_t& aligned_len)
{
  const uint64_t bs = BlockSize ? BlockSize : 1;
  const uint64_t start = (static_cast<uint64_t>(offset) + bs - 1) / bs * bs;
  const uint64_t end = (static_cast<uint64_t>(offset) + len) / bs * bs;
  aligned_offset = static_cast<off_t>(start);
  // A range inside one block puts end before start, as with offset 5000 and length 100 (start
  // 8192, end 4096); the test keeps the unsigned difference from wrapping.
  aligned_len = end > start ? static_cast<size_t>(end - start) : 0;
}

} // namespace kiv::fst
