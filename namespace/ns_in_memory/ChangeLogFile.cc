//------------------------------------------------------------------------------
// Change-log file: open flavours, record I/O, mapping, scanning, following,
// repair and compaction stamp
//------------------------------------------------------------------------------
#include "namespace/ns_in_memory/ChangeLogFile.hh"
#include "namespace/utils/Crc32Batch.hh"
#include "namespace/utils/DataHelper.hh"
#include "namespace/utils/Descriptor.hh"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kiv {

namespace {

//! Size of a record head: magic, size, checksum, sequence, type
constexpr size_t kHeadSize = 20;
//! Frame overhead: head + checksum copy
constexpr uint64_t kFrameSize = 24;

//! Fields of a record head
struct RecordHead {
  uint16_t magic;
  uint16_t size;
  uint32_t checksum;
  uint64_t seq;
  uint32_t type;
};

RecordHead
decodeHead(const char* p)
{
  RecordHead h;
  std::memcpy(&h.magic, p, 2);
  std::memcpy(&h.size, p + 2, 2);
  std::memcpy(&h.checksum, p + 4, 4);
  std::memcpy(&h.seq, p + 8, 8);
  std::memcpy(&h.type, p + 16, 4);
  return h;
}

//! CRC-32 over sequence, type and payload, as stored in the frame
uint32_t
recordCrc(const char* head, const char* payload, uint32_t size)
{
  uint32_t crc = DataHelper::computeCRC32(head + 8, 12);
  return DataHelper::updateCRC32(crc, payload, size);
}

[[noreturn]] void
throwMD(int code, const std::string& text)
{
  MDException e(code);
  e.getMessage() << text;
  throw e;
}

//! errno of a failed call, or EIO when the call only came up short
int
errOr(int err)
{
  return err ? err : EIO;
}

std::string
hexStr(uint64_t v)
{
  char buf[32];
  snprintf(buf, sizeof(buf), "%llx", static_cast<unsigned long long>(v));
  return buf;
}

//! Formats a warning into a 4096-byte buffer (longer texts are cut)
std::string
formatWarning(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

std::string
formatWarning(const char* fmt, ...)
{
  char buf[4096];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  return buf;
}

//! Positioned read of count bytes, repeated until complete or end of file
ssize_t
preadFull(int fd, void* dst, size_t count, off_t pos)
{
  size_t done = 0;

  while (done < count) {
    ssize_t r = ::pread(fd, static_cast<char*>(dst) + done, count - done,
                        pos + done);

    if (r < 0) {
      if (errno == EINTR) {
        continue;
      }

      return -1;
    }

    if (r == 0) {
      break;
    }

    done += r;
  }

  return done;
}

//! Blocks at least this large have their pages prepared before the write
constexpr size_t kPrepareMin = 256u << 10;

//! Writes n bytes at offset at of a log this object appends to, repeating
//! the write until all are written; returns how many were written (errno
//! tells why when fewer). Where the bytes extend the file, the range is
//! first made part of the file (a hole) and read ahead, which fills the
//! page cache with zeroed pages in large pieces, so that the write lands in
//! pages already there: taking fresh pages one at a time in the write path
//! costs about ten times as much on a virtual machine whose host takes back
//! free memory, and little anywhere else. A write that comes up short cuts
//! the file back behind the bytes written, so nothing but written bytes
//! lies in the file. The file never grows beyond the process's size limit.
size_t
writeAppending(int fd, const char* data, size_t n, off_t at)
{
  off_t end = at + static_cast<off_t>(n);
  off_t before = -1;
  struct stat st;
  struct rlimit lim;

  if (n >= kPrepareMin && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      st.st_size <= at && ::getrlimit(RLIMIT_FSIZE, &lim) == 0 &&
      (lim.rlim_cur == RLIM_INFINITY ||
       static_cast<rlim_t>(end) <= lim.rlim_cur) &&
      ::ftruncate(fd, end) == 0) {
    before = st.st_size;
    // A failure here costs only speed
    ::readahead(fd, at, n);
  }

  size_t done = 0;
  int err = 0;

  while (done < n) {
    errno = 0;
    ssize_t r = ::pwrite(fd, data + done, n - done, at + done);

    if (r < 0 && errno == EINTR) {
      continue;
    }

    if (r <= 0) {
      err = errOr(errno);
      break;
    }

    done += r;
  }

  if (before >= 0 && done < n) {
    if (::ftruncate(fd, std::max<off_t>(before, at + done)) != 0) {
      // The short write is reported either way
    }
  }

  errno = err;
  return done;
}

//! Reads the 8-byte header from the descriptor's position; returns the word
//! at offset 4 (version | contentFlag << 8 | userFlags << 24)
uint32_t
checkHeader(int fd, const std::string& path)
{
  uint32_t magic = 0;
  errno = 0;

  if (::read(fd, &magic, 4) != 4) {
    throwMD(errOr(errno), "Unable to read the magic number from: " + path);
  }

  if (magic != CHANGELOG_MAGIC) {
    throwMD(EFAULT, "Unrecognized file type: " + path);
  }

  uint32_t word = 0;
  errno = 0;

  if (::read(fd, &word, 4) != 4) {
    throwMD(errOr(errno), "Unable to read the version number from: " + path);
  }

  return word;
}

//! The last path component
std::string
baseName(const std::string& path)
{
  size_t pos = path.rfind('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

} // namespace

//------------------------------------------------------------------------------
// Lifecycle
//------------------------------------------------------------------------------
ChangeLogFile::ChangeLogFile() = default;

ChangeLogFile::~ChangeLogFile()
{
  if (pData) {
    ::munmap(pData, pDataLen);
    pData = nullptr;
  }

  try {
    close();
  } catch (MDException&) {
    // A failed write of gathered records: nobody is left to tell
  }
}

void
ChangeLogFile::decodeHeaderFlags(uint32_t word, uint8_t& version,
                                 uint16_t& contentFlag, uint8_t& userFlags)
{
  version = word & 0xff;
  contentFlag = (word >> 8) & 0xffff;
  userFlags = (word >> 24) & 0xff;
}

void
ChangeLogFile::releaseInotify()
{
  if (pInotifyFd >= 0 && pWatchFd >= 0) {
    inotify_rm_watch(pInotifyFd, pWatchFd);
  }

  pWatchFd = -1;

  if (pInotifyFd >= 0) {
    ::close(pInotifyFd);
    pInotifyFd = -1;
  }
}

void
ChangeLogFile::open(const std::string& name, int flags, uint16_t contentFlag)
{
  if (pIsOpen) {
    throwMD(EFAULT, "Changelog file is already open");
  }

  if ((flags & ReadOnly) && (flags & (Truncate | Create | Append))) {
    throwMD(EFAULT, "Conflicting open flags");
  }

  int mode = (flags & ReadOnly) ? O_RDONLY : O_RDWR;
  int fd = ::open(name.c_str(), mode | O_CLOEXEC);

  if (fd < 0) {
    if (!(flags & Create)) {
      throwMD(EFAULT, "File does not exist and Create flag is absent: " + name);
    }

    fd = ::open(name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644);

    if (fd < 0) {
      int err = errno;
      throwMD(EFAULT, "Unable to create changelog file " + name + ": " +
              strerror(err));
    }

    uint32_t magic = CHANGELOG_MAGIC;
    errno = 0;

    if (::write(fd, &magic, 4) != 4) {
      int err = errOr(errno);
      ::close(fd);
      throwMD(err, "Unable to write magic number: " + name);
    }

    uint32_t word = (static_cast<uint32_t>(contentFlag) << 8) | 1;
    errno = 0;

    if (::write(fd, &word, 4) != 4) {
      int err = errOr(errno);
      ::close(fd);
      throwMD(err, "Unable to write the flags: " + name);
    }

    pFd = fd;
    pIsOpen = true;
    pWriteOffset = 8;
    pVersion = 1;
    pContentFlag = contentFlag;
    pUserFlags = 0;
    pFileName = name;
    emptyCache();
    return;
  }

  try {
    uint32_t word = checkHeader(fd, name);
    emptyCache();
    uint8_t version;
    uint16_t fileContent;
    uint8_t userFlags;
    decodeHeaderFlags(word, version, fileContent, userFlags);

    if (version != 1) {
      throwMD(EFAULT, "Unsupported version: " + name);
    }

    if (contentFlag != 0 && contentFlag != fileContent) {
      char buf[256];
      snprintf(buf, sizeof(buf),
               " and the requested content flag (0x%x) does not match the "
               "one read from file (0x%x)", contentFlag, fileContent);
      throwMD(EFAULT, "Log file exists: " + name + buf);
    }

    if (!(flags & (ReadOnly | Append))) {
      throwMD(EFAULT, "The log file exists: " + name +
              ": but neither Append nor ReadOnly flag is specified");
    }

    if (flags & Truncate) {
      if (::ftruncate(fd, 8) != 0) {
        int err = errno;
        throwMD(EFAULT, "Unable to truncate: " + name + ": " + strerror(err));
      }
    }

    if (flags & ReadOnly) {
      pInotifyFd = inotify_init1(IN_CLOEXEC);

      if (pInotifyFd < 0) {
        int err = errno;
        pInotifyFd = -1;
        throwMD(err, "Unable to initialize inotify: " + name + ": " +
                strerror(err));
      }

      pWatchFd = inotify_add_watch(pInotifyFd, name.c_str(), IN_MODIFY);

      if (pWatchFd < 0) {
        int err = errno;
        releaseInotify();
        throwMD(err, "Unable to add watch event IN_MODIFY for inotify: " +
                name + ": " + strerror(err));
      }

      int fl = fcntl(pInotifyFd, F_GETFL);

      if (fl < 0) {
        int err = errno;
        releaseInotify();
        throwMD(err, std::string("Unable to get the flags of inotify "
                                 "descriptor: ") + strerror(err));
      }

      if (fcntl(pInotifyFd, F_SETFL, fl | O_NONBLOCK) != 0) {
        int err = errno;
        releaseInotify();
        throwMD(err, std::string("Unable to make the inotify descriptor "
                                 "non-blocking: ") + strerror(err));
      }
    }

    off_t end = ::lseek(fd, 0, SEEK_END);
    pWriteOffset = (flags & ReadOnly) ? -1 : end;
    pFd = fd;
    pIsOpen = true;
    pVersion = 1;
    pContentFlag = fileContent;
    pUserFlags = userFlags;
    pFileName = name;
  } catch (...) {
    ::close(fd);
    throw;
  }
}

void
ChangeLogFile::close()
{
  // Gathered records are written before the descriptor goes; a failure is
  // reported after the descriptors are released
  std::exception_ptr failure;

  if ((pPendingLen || pBlockWriter) && pFd >= 0) {
    try {
      flushRecords();
    } catch (MDException&) {
      failure = std::current_exception();
    }
  }

  stopBlockWriter();
  pPending.reset();
  pPendingLen = 0;
  pWriteBehind = 0;

  if (pFd >= 0) {
    ::close(pFd);
    pFd = -1;
    pIsOpen = false;
  }

  pWriteOffset = -1;

  releaseInotify();

  if (failure) {
    std::rethrow_exception(failure);
  }
}

//------------------------------------------------------------------------------
// Header and housekeeping
//------------------------------------------------------------------------------
void
ChangeLogFile::setUserFlags(uint8_t flags)
{
  if (!pIsOpen) {
    throwMD(EFAULT, "setUserFlags: Changelog file is not open");
  }

  flushPending();
  uint32_t word = (static_cast<uint32_t>(flags) << 24) |
                  (static_cast<uint32_t>(pContentFlag) << 8) | pVersion;
  errno = 0;

  if (::pwrite(pFd, &word, 4, 4) != 4) {
    int err = errOr(errno);
    throwMD(err, std::string("Unable to write user flags: ") + strerror(err));
  }

  pUserFlags = flags;
}

uint64_t
ChangeLogFile::getNextOffset()
{
  if (pIsOpen) {
    flushPending();
  }

  off_t end = ::lseek(pFd, 0, SEEK_END);
  return end < 0 ? 0 : static_cast<uint64_t>(end);
}

void
ChangeLogFile::sync()
{
  if (!pIsOpen) {
    return;
  }

  flushPending();

  if (::fsync(pFd) != 0) {
    int err = errno;
    throwMD(err, std::string("Unable to sync the changelog file: ") +
            strerror(err));
  }
}

void
ChangeLogFile::addWarningMessage(const std::string& msg)
{
  std::lock_guard<std::mutex> lock(pWarningMessagesMutex);
  pWarningMessages.push_back(msg);
}

std::list<std::string>
ChangeLogFile::getWarningMessages()
{
  std::lock_guard<std::mutex> lock(pWarningMessagesMutex);
  return pWarningMessages;
}

void
ChangeLogFile::clearWarningMessages()
{
  std::lock_guard<std::mutex> lock(pWarningMessagesMutex);
  pWarningMessages.clear();
}

//------------------------------------------------------------------------------
// Record I/O
//------------------------------------------------------------------------------
uint64_t
ChangeLogFile::storeRecord(char type, Buffer& buffer)
{
  if (!pIsOpen) {
    throwMD(EFAULT, "Changelog file is not open");
  }

  if (buffer.isView()) {
    // Records are padded in place: work on an owned copy of a view
    Buffer copy(buffer);
    buffer = copy;
  }

  uint32_t size = static_cast<uint32_t>(buffer.getSize());
  size = (size + 3) & ~3u;

  if (buffer.getSize() > 0xFFFF || size > 0xFFFF) {
    throwMD(EFAULT, "Record too big");
  }

  buffer.setSize(size);
  // This object is the only writer of its log: it keeps the end offset
  // itself, so that a record costs one positioned vectored write
  off_t offset = pWriteOffset >= 0 ? pWriteOffset + pPendingLen
                : ::lseek(pFd, 0, SEEK_END);

  if (offset < 0) {
    int err = errno;
    throwMD(err, "Unable to write the record data at offset 0x; " +
            std::string(strerror(err)));
  }

  uint16_t magic = RECORD_MAGIC;
  uint16_t size16 = static_cast<uint16_t>(size);
  uint64_t seq = 0;
  uint32_t type32 = static_cast<uint32_t>(static_cast<int32_t>(type));
  char seqType[12];
  std::memcpy(seqType, &seq, 8);
  std::memcpy(seqType + 8, &type32, 4);

  if (pWriteBehind) {
    // Gathered: the record lands behind the bytes gathered before it, and
    // its sequence, type and payload lie together for one CRC call
    pWriteOffset = offset - pPendingLen;
    char* out = pPending.get() + pPendingLen;
    std::memcpy(out + 8, seqType, 12);
    std::memcpy(out + 20, buffer.getDataPtr(), size);
    uint32_t checksum = DataHelper::computeCRC32(out + 8, 12 + size);
    std::memcpy(out, &magic, 2);
    std::memcpy(out + 2, &size16, 2);
    std::memcpy(out + 4, &checksum, 4);
    std::memcpy(out + 20 + size, &checksum, 4);
    pPendingLen += size + kFrameSize;

    if (pPendingLen >= pWriteBehind) {
      handOffBlock();
    }

    return offset;
  }

  uint32_t checksum = DataHelper::computeCRC32(seqType, 12);
  checksum = DataHelper::updateCRC32(checksum, buffer.getDataPtr(), size);
  iovec vec[7];
  vec[0] = {&magic, 2};
  vec[1] = {&size16, 2};
  vec[2] = {&checksum, 4};
  vec[3] = {&seq, 8};
  vec[4] = {&type32, 4};
  vec[5] = {buffer.getDataPtr(), size};
  vec[6] = {&checksum, 4};
  errno = 0;
  ssize_t written = ::pwritev(pFd, vec, 7, offset);

  if (written != static_cast<ssize_t>(size + kFrameSize)) {
    int err = errOr(errno);
    pWriteOffset = -1;
    throwMD(err, "Unable to write the record data at offset 0x" +
            hexStr(offset) + "; " + strerror(err));
  }

  pWriteOffset = offset + written;
  return offset;
}

//! Writes the blocks handed to it, one at a time, in the order given
struct ChangeLogFile::BlockWriter {
  explicit BlockWriter(int fd, size_t bufferBytes)
    : fd(fd), spare(new char[bufferBytes])
  {
    thread = std::thread([this] { run(); });
  }

  ~BlockWriter()
  {
    {
      std::lock_guard<std::mutex> lock(mutex);
      quit = true;
      cv.notify_all();
    }

    thread.join();
  }

  void run()
  {
    std::unique_lock<std::mutex> lock(mutex);

    while (true) {
      cv.wait(lock, [this] { return quit || busy; });

      if (!busy) {
        return;
      }

      const char* d = data;
      size_t n = len;
      int64_t a = at;
      lock.unlock();
      size_t done = writeAppending(fd, d, n, a);
      int e = done < n ? errOr(errno) : 0;
      lock.lock();

      if (e) {
        failed = true;
        err = e;
        errAt = a + done;
      }

      busy = false;
      cv.notify_all();
    }
  }

  int fd;
  std::unique_ptr<char[]> spare;   //!< the buffer that is not gathering
  std::thread thread;
  std::mutex mutex;
  std::condition_variable cv;
  // Under the mutex
  const char* data = nullptr;
  size_t len = 0;
  int64_t at = 0;
  bool busy = false;
  bool quit = false;
  bool failed = false;
  int err = 0;
  uint64_t errAt = 0;
};

void
ChangeLogFile::awaitBlock()
{
  if (!pBlockWriter) {
    return;
  }

  BlockWriter& w = *pBlockWriter;
  std::unique_lock<std::mutex> lock(w.mutex);
  w.cv.wait(lock, [&w] { return !w.busy; });

  if (w.failed) {
    // The gathered records are dropped as after a failed write of them
    w.failed = false;
    int err = w.err;
    uint64_t at = w.errAt;
    lock.unlock();
    pPendingLen = 0;
    pWriteOffset = -1;
    throwMD(err, "Unable to write the record data at offset 0x" + hexStr(at) +
            "; " + strerror(err));
  }
}

void
ChangeLogFile::handOffBlock()
{
  if (!pBlockWriter) {
    flushRecords();
    return;
  }

  awaitBlock();
  BlockWriter& w = *pBlockWriter;
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    std::swap(pPending, w.spare);
    w.data = w.spare.get();
    w.len = pPendingLen;
    w.at = pWriteOffset;
    w.busy = true;
    w.cv.notify_all();
  }
  pWriteOffset += pPendingLen;
  pPendingLen = 0;
}

void
ChangeLogFile::stopBlockWriter()
{
  pBlockWriter.reset();
}

void
ChangeLogFile::setWriteBehind(size_t bytes)
{
  flushPending();
  stopBlockWriter();

  if (bytes == 0) {
    pPending.reset();
  } else {
    pPending.reset(new char[bytes + 0xFFFF + kFrameSize]);

    if (pIsOpen) {
      try {
        pBlockWriter = std::make_unique<BlockWriter>(pFd, bytes + 0xFFFF + kFrameSize);
      } catch (std::exception&) {
        // No thread for it: full blocks are written at once
        pBlockWriter.reset();
      }
    }
  }

  if (bytes && pWriteOffset < 0 && pIsOpen) {
    off_t end = ::lseek(pFd, 0, SEEK_END);

    if (end < 0) {
      int err = errno;
      throwMD(err, std::string("Unable to find the end of the log file: ") +
              strerror(err));
    }

    pWriteOffset = end;
  }

  pWriteBehind = bytes;
}

void
ChangeLogFile::flushRecords()
{
  awaitBlock();
  size_t done = writeAppending(pFd, pPending.get(), pPendingLen, pWriteOffset);

  if (done < pPendingLen) {
    // The gathered records are dropped: the log ends in a partial copy, as
    // after a failed single write
    int err = errOr(errno);
    uint64_t at = pWriteOffset + done;
    pPendingLen = 0;
    pWriteOffset = -1;
    throwMD(err, "Unable to write the record data at offset 0x" + hexStr(at) +
            "; " + strerror(err));
  }

  if (done) {
    pWriteOffset += done;
    pPendingLen = 0;
  }
}

uint64_t
ChangeLogFile::copyRecord(uint64_t offset, ChangeLogFile& target, bool verify,
                          Buffer& buffer)
{
  if (pIsOpen && !pPendingLen && target.pIsOpen && target.pWriteBehind &&
      target.pWriteOffset >= 0 && &target != this) {
    size_t avail = 0;
    int64_t pos = static_cast<int64_t>(offset);
    int64_t windowEnd = pReadCache.offset + static_cast<int64_t>(pReadCache.len);
    const char* rec = nullptr;

    if (pos >= pReadCache.offset && pos + static_cast<int64_t>(kHeadSize) <= windowEnd) {
      rec = pReadCache.buffer.get() + (pos - pReadCache.offset);
    } else {
      rec = windowSpan(offset, kHeadSize, avail);

      if (rec && avail != kHeadSize) {
        rec = nullptr;
      }
    }

    if (rec) {
      RecordHead h = decodeHead(rec);
      size_t total = kHeadSize + static_cast<size_t>(h.size) + 4;

      if (h.magic == RECORD_MAGIC && pos + static_cast<int64_t>(total) >
          pReadCache.offset + static_cast<int64_t>(pReadCache.len)) {
        rec = windowSpan(offset, total, avail);

        if (rec && avail != total) {
          rec = nullptr;
        }
      }

      // storeRecord writes sequence 0, the type byte widened with its sign
      // and a size padded to 4 bytes: a record framed so is its own copy
      uint32_t wideType = static_cast<uint32_t>(static_cast<int32_t>(
                            static_cast<char>(h.type & 0xff)));

      if (rec && h.magic == RECORD_MAGIC && h.seq == 0 && h.type == wideType &&
          (h.size & 3) == 0) {
        uint32_t copy;
        std::memcpy(&copy, rec + kHeadSize + h.size, 4);

        // Checked even when the caller does not ask for it: only a record
        // whose stored checksums are right is its own copy (storeRecord
        // computes them afresh)
        if (copy == h.checksum &&
            DataHelper::computeCRC32(rec + 8, 12 + h.size) == h.checksum) {
          uint64_t at = target.pWriteOffset + target.pPendingLen;
          std::memcpy(target.pPending.get() + target.pPendingLen, rec, total);
          target.pPendingLen += total;

          if (target.pPendingLen >= target.pWriteBehind) {
            target.handOffBlock();
          }

          return at;
        }
      }
    }
  }

  // Anything else as before: the read raises the errors of a damaged log
  char type = static_cast<char>(readRecordChecked(offset, buffer, true, verify));
  return target.storeRecord(type, buffer);
}

ssize_t
ChangeLogFile::readBytes(uint64_t offset, char* dst, size_t count)
{
  if (!pIsOpen) {
    throwMD(EFAULT, "Read: Changelog file is not open");
  }

  flushPending();
  return preadFull(pFd, dst, count, static_cast<off_t>(offset));
}

uint64_t
ChangeLogFile::appendFramedRecords(const char* data, size_t len)
{
  if (!pIsOpen) {
    throwMD(EFAULT, "Changelog file is not open");
  }

  off_t offset = pWriteOffset >= 0 ? pWriteOffset + pPendingLen
                : ::lseek(pFd, 0, SEEK_END);

  if (offset < 0) {
    int err = errno;
    throwMD(err, "Unable to write the record data at offset 0x; " +
            std::string(strerror(err)));
  }

  if (!pWriteBehind) {
    size_t done = 0;

    while (done < len) {
      errno = 0;
      ssize_t r = ::pwrite(pFd, data + done, len - done, offset + done);

      if (r < 0 && errno == EINTR) {
        continue;
      }

      if (r <= 0) {
        int err = errOr(errno);
        pWriteOffset = -1;
        throwMD(err, "Unable to write the record data at offset 0x" +
                hexStr(offset + done) + "; " + strerror(err));
      }

      done += r;
    }

    pWriteOffset = offset + len;
    return offset;
  }

  // Gathered into the block, handed over whenever it is full; a block may
  // end inside a record, which changes nothing in the bytes written
  pWriteOffset = offset - pPendingLen;

  while (len) {
    size_t n = std::min(len, pWriteBehind - std::min(pPendingLen, pWriteBehind));

    if (n == 0) {
      handOffBlock();
      continue;
    }

    std::memcpy(pPending.get() + pPendingLen, data, n);
    pPendingLen += n;
    data += n;
    len -= n;

    if (pPendingLen >= pWriteBehind) {
      handOffBlock();
    }
  }

  return offset;
}

const char*
ChangeLogFile::windowSpan(uint64_t pos, size_t count, size_t& avail)
{
  int64_t p = static_cast<int64_t>(pos);
  bool inside = p >= pReadCache.offset &&
                p + static_cast<int64_t>(count) <=
                pReadCache.offset + static_cast<int64_t>(pReadCache.len);

  if (!inside || count == 0) {
    ssize_t r = preadFull(pFd, pReadCache.buffer.get(), kReadCacheSize, pos);

    if (r < 0) {
      emptyCache();
      avail = 0;
      return nullptr;
    }

    pReadCache.offset = p;
    pReadCache.len = r;
  }

  int64_t left = pReadCache.offset + static_cast<int64_t>(pReadCache.len) - p;
  avail = std::min<int64_t>(count, std::max<int64_t>(left, 0));
  return pReadCache.buffer.get() + (p - pReadCache.offset);
}

uint8_t
ChangeLogFile::readRecord(uint64_t offset, Buffer& buffer, bool cache)
{
  return readRecordChecked(offset, buffer, cache,
                        getenv("KIV_NS_CONVERT_NOCRC32") == nullptr);
}

uint8_t
ChangeLogFile::readRecordChecked(uint64_t offset, Buffer& buffer, bool cache,
                              bool verify)
{
  if (!pIsOpen) {
    throwMD(EFAULT, "Read: Changelog file is not open");
  }

  flushPending();
  buffer.dropView();

  if (cache) {
    return readWindowRecord(offset, buffer, verify);
  }

  char head[kHeadSize];
  errno = 0;
  ssize_t r = preadFull(pFd, head, kHeadSize, offset);

  if (r != static_cast<ssize_t>(kHeadSize)) {
    throwMD(errOr(errno), "Read: Error reading at offset: " +
            std::to_string(offset));
  }

  RecordHead h = decodeHead(head);

  if (h.magic != RECORD_MAGIC) {
    throwMD(EFAULT, "Read: Record's magic number is wrong at offset: " +
            std::to_string(offset));
  }

  size_t want = static_cast<size_t>(h.size) + 4;
  buffer.clear();
  buffer.setSize(want);
  errno = 0;
  r = preadFull(pFd, buffer.getDataPtr(), want, offset + kHeadSize);

  if (r != static_cast<ssize_t>(want)) {
    throwMD(errOr(errno), "Read: Error reading at offset: " +
            std::to_string(offset + 9));
  }

  uint32_t copy;
  std::memcpy(&copy, buffer.getDataPtr() + h.size, 4);
  buffer.setSize(h.size);

  if (verify) {
    uint32_t crc = recordCrc(head, buffer.getDataPtr(), h.size);

    if (crc != h.checksum || copy != h.checksum) {
      throwMD(EFAULT, "Read: Record's checksums do not match.");
    }
  }

  return static_cast<uint8_t>(h.type & 0xff);
}

uint8_t
ChangeLogFile::readWindowRecord(uint64_t offset, Buffer& buffer, bool verify)
{
  // The record is checked in place in the read window (head, payload and
  // checksum copy lie there together) and only its payload is copied out.
  // The common case, a record wholly inside the window, takes no call.
  int64_t pos = static_cast<int64_t>(offset);
  size_t avail = 0;
  const char* rec = nullptr;

  if (pos >= pReadCache.offset && pos + static_cast<int64_t>(kHeadSize) <=
      pReadCache.offset + static_cast<int64_t>(pReadCache.len)) {
    rec = pReadCache.buffer.get() + (pos - pReadCache.offset);
  } else {
    errno = 0;
    rec = windowSpan(offset, kHeadSize, avail);

    if (rec == nullptr || avail != kHeadSize) {
      throwMD(errOr(errno), "Read: Error reading at offset: " +
              std::to_string(offset));
    }
  }

  RecordHead h = decodeHead(rec);

  if (h.magic != RECORD_MAGIC) {
    throwMD(EFAULT, "Read: Record's magic number is wrong at offset: " +
            std::to_string(offset));
  }

  // A record that does not lie wholly in the window refills it from the
  // record's start; the window is larger than any record
  size_t total = kHeadSize + static_cast<size_t>(h.size) + 4;

  if (pos + static_cast<int64_t>(total) >
      pReadCache.offset + static_cast<int64_t>(pReadCache.len)) {
    errno = 0;
    rec = windowSpan(offset, total, avail);

    if (rec == nullptr || avail != total) {
      throwMD(errOr(errno), "Read: Error reading at offset: " +
              std::to_string(offset + 9));
    }
  }

  const char* payload = rec + kHeadSize;
  // resize only zero-fills growth, which the copy then overwrites
  buffer.resize(h.size);
  std::memcpy(buffer.data(), payload, h.size);

  if (verify) {
    uint32_t copy;
    std::memcpy(&copy, payload + h.size, 4);
    // Sequence, type and payload are contiguous: one CRC call covers them
    uint32_t crc = DataHelper::computeCRC32(rec + 8, 12 + h.size);

    if (crc != h.checksum || copy != h.checksum) {
      throwMD(EFAULT, "Read: Record's checksums do not match.");
    }
  }

  return static_cast<uint8_t>(h.type & 0xff);
}

uint8_t
ChangeLogFile::readMappedRecord(uint64_t offset, Buffer& buffer, bool checksum)
{
  if (!pIsOpen) {
    throwMD(EFAULT, "Read: Changelog file is not open");
  }

  flushPending();

  if (pData == nullptr) {
    // No map (refused by the system or switched off): read from the file
    return readRecord(offset, buffer, true);
  }

  uint64_t mapLen = static_cast<uint64_t>(pDataLen);

  if (offset + kHeadSize > mapLen) {
    throwMD(EIO, "Read: Error reading at offset: " + std::to_string(offset));
  }

  const char* head = pData + offset;
  RecordHead h = decodeHead(head);

  if (h.magic != RECORD_MAGIC) {
    throwMD(EFAULT, "Read: Record's magic number is wrong at offset: " +
            std::to_string(offset));
  }

  // Never read outside the map: a record reaching past it is damaged
  if (offset + kHeadSize + h.size + 4 > mapLen) {
    throwMD(EIO, "Read: Error reading at offset: " +
            std::to_string(offset + 9));
  }

  uint32_t copy;
  std::memcpy(&copy, head + kHeadSize + h.size, 4);
  buffer.setDataPtr(pData + offset + kHeadSize, h.size);

  if (checksum) {
    uint32_t crc = DataHelper::computeCRC32(head + 8, 12 + h.size);

    if (crc != h.checksum || copy != h.checksum) {
      throwMD(EFAULT, "Read: Record's checksums do not match.");
    }
  }

  return static_cast<uint8_t>(h.type & 0xff);
}

void
ChangeLogFile::mmap()
{
  if (getenv("KIV_NS_BOOT_NOMMAP")) {
    return;
  }

  flushPending();
  off_t end = ::lseek(pFd, 0, SEEK_END);

  if (end < 0) {
    int err = errno;
    throwMD(EFAULT, std::string("Scan: Unable to find the end of the log "
                                "file: ") + strerror(err));
  }

  if (pData) {
    ::munmap(pData, pDataLen);
    pData = nullptr;
    pDataLen = 0;
  }

  fprintf(stderr, "# mmapped changelogfile\n");
  void* p = ::mmap(nullptr, end, PROT_READ, MAP_SHARED, pFd, 0);

  if (p == MAP_FAILED) {
    // The map is not used: reads go through the file instead
    pData = nullptr;
    pDataLen = 0;
    return;
  }

  pData = static_cast<char*>(p);
  pDataLen = end;
}

void
ChangeLogFile::munmap()
{
  if (getenv("KIV_NS_BOOT_NOMMAP")) {
    return;
  }

  if (pData) {
    fprintf(stderr, "# munmapped changelogfile\n");
    ::munmap(pData, pDataLen);
    pData = nullptr;
    pDataLen = 0;
  }
}

int64_t
ChangeLogFile::findRecordMagic(int fd, int64_t offset, int64_t offsetLimit)
{
  // Reads ahead in blocks (small first: the magic is usually close); the
  // result is that of 4-byte positioned reads advancing by 4
  size_t block = 4096;
  std::vector<char> buf(65536);

  while (true) {
    size_t want = block;

    if (offsetLimit) {
      // The magic may still be found at the last position before the limit
      int64_t room = offsetLimit - offset + 4;

      if (room < 4) {
        room = 4;
      }

      want = std::min<size_t>(want, (room + 3) & ~int64_t(3));
    }

    ssize_t r = preadFull(fd, buf.data(), want, offset);

    if (r < 4) {
      return -1;
    }

    for (ssize_t i = 0; i + 4 <= r; i += 4) {
      uint16_t magic;
      std::memcpy(&magic, buf.data() + i, 2);

      if (magic == RECORD_MAGIC) {
        return offset + i;
      }

      if (offsetLimit && offset + i + 4 >= offsetLimit) {
        return -1;
      }
    }

    offset += (r / 4) * 4;

    if (r < static_cast<ssize_t>(want)) {
      return -1;
    }

    block = buf.size();
  }
}

//------------------------------------------------------------------------------
// Scan ahead: windows read, framed and checked on helper threads
//------------------------------------------------------------------------------
namespace {

std::atomic<unsigned> sAheadHelpers{
  std::min(3u, std::max(1u, std::thread::hardware_concurrency()) - 1)};
//! Helpers only for cores the load leaves idle (the default), or always the
//! number set
std::atomic<bool> sAheadByLoad{true};

//! Helpers for a scan starting now: with the default setting no more than
//! the machine's cores left idle by its load (the scanning thread counts)
unsigned
aheadHelpers()
{
  unsigned helpers = sAheadHelpers;
  double load[1];

  if (sAheadByLoad && getloadavg(load, 1) == 1) {
    double idle = std::max(1u, std::thread::hardware_concurrency()) - load[0] - 1;
    helpers = std::min<unsigned>(helpers, idle > 0 ? static_cast<unsigned>(idle) : 0);
  }

  return helpers;
}
std::atomic<uint64_t> sAheadMinBytes{4u << 20};
std::atomic<size_t> sAheadWindow{1u << 20};

//! Reads the log in windows ahead of a scan, frames the records lying whole
//! in each window and checks them, on helper threads, while the scanning
//! thread hands the checked records of earlier windows over in log order.
//! Without helpers the scanning thread prepares one window at a time
//! itself, which still spares it the per-record work of framing and
//! checking records one by one.
//!
//! Framing goes on from window to window as long as every record head
//! carries the record magic and the records lie within the scanned range;
//! it stops for good at the first record that does not (a wrong magic, a
//! record reaching past the range or larger than a window, a failed read).
//! The checksums are verified per window; the scanning thread takes the
//! records of a window up to the first one that is not sound. Whatever the
//! pipeline does not hand over as sound is left to the scan's own reads,
//! which raise the errors of a damaged log as before.
class ScanPipeline {
public:
  ScanPipeline(int fd, uint64_t start, uint64_t end, bool verify,
               unsigned helpers, size_t windowBytes)
    : mFd(fd), mEnd(end), mVerify(verify), mWindowBytes(windowBytes),
      mNextOffset(start)
  {
    // Every window holds at most one record per 24 bytes
    mMaxRecords = windowBytes / kFrameSize + 1;
    mSlotCount = helpers ? 2 * helpers + 2 : 1;
    size_t slotBytes = ((windowBytes + 63) & ~size_t(63)) +
                       ((mMaxRecords * sizeof(uint32_t) + 63) & ~size_t(63));
    mMapBytes = slotBytes * mSlotCount;
    // One mapping on large pages where the system allows them: freshly
    // touched small pages cost a fault each
    void* mem = ::mmap(nullptr, mMapBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);

    if (mem == MAP_FAILED) {
      throw std::bad_alloc();
    }

    ::madvise(mem, mMapBytes, MADV_HUGEPAGE);
    mMem = static_cast<char*>(mem);
    mSlots.resize(mSlotCount);

    for (size_t i = 0; i < mSlotCount; ++i) {
      Window& w = mSlots[i];
      w.data = mMem + i * slotBytes;
      w.pos = reinterpret_cast<uint32_t*>(w.data + ((windowBytes + 63) &
                                                    ~size_t(63)));
    }

    try {
      for (unsigned i = 0; i < helpers; ++i) {
        mThreads.emplace_back([this] { work(); });
      }
    } catch (...) {
      stop();
      ::munmap(mMem, mMapBytes);
      throw;
    }
  }

  ~ScanPipeline()
  {
    stop();
    ::munmap(mMem, mMapBytes);
  }

  ScanPipeline(const ScanPipeline&) = delete;
  ScanPipeline& operator=(const ScanPipeline&) = delete;

  //! The record at offset, when it is the next one the pipeline holds and
  //! it is sound: buffer becomes a view of its payload (valid until the
  //! next call) and type its type. False when the pipeline cannot serve it.
  bool next(uint64_t offset, Buffer& buffer, char& type)
  {
    while (true) {
      if (mCur == nullptr && !take()) {
        return false;
      }

      if (mIndex < mCur->sound) {
        uint32_t at = mCur->pos[mIndex];

        if (mCur->from + at != offset) {
          return false;
        }

        ++mIndex;
        char* rec = mCur->data + at;
        uint16_t size;
        uint32_t type32;
        std::memcpy(&size, rec + 2, 2);
        std::memcpy(&type32, rec + 16, 4);
        buffer.setDataPtr(rec + kHeadSize, size);
        type = static_cast<char>(type32 & 0xff);
        return true;
      }

      if (mIndex < mCur->count || mCur->last) {
        // A record that is not sound, or the end of the framing
        return false;
      }

      release();
    }
  }

private:
  struct Window {
    char* data = nullptr;
    uint32_t* pos = nullptr;     //!< offsets of the framed records in data
    uint64_t from = 0;           //!< file offset of data[0]
    uint64_t seq = 0;            //!< which window of the scan this is
    uint32_t count = 0;          //!< records framed
    uint32_t sound = 0;          //!< leading records found sound
    bool last = false;           //!< framing ends with this window
    bool ready = false;          //!< checked, to be handed over
  };

  //! Waits for the next window in order; false when there is none
  bool take()
  {
    if (mThreads.empty()) {
      // No helpers: the scanning thread prepares each window itself
      if (mFramingDone) {
        return false;
      }

      Window& w = mSlots[0];
      w.seq = mProduceSeq++;
      frame(w);
      mFramingDone = w.last;
      check(w);
      mCur = &w;
      mIndex = 0;
      return true;
    }

    std::unique_lock<std::mutex> lock(mMutex);
    Window& w = mSlots[mConsumeSeq % mSlotCount];

    while (!(w.ready && w.seq == mConsumeSeq)) {
      if (mFramingDone && mConsumeSeq >= mProduceSeq) {
        return false;
      }

      if (!mFramingDone && mProduceSeq == mConsumeSeq) {
        // No helper has taken the window needed next (they may not get a
        // core): the scanning thread prepares it itself instead of waiting
        w.seq = mProduceSeq++;
        w.ready = false;
        frame(w);

        if (w.last) {
          mFramingDone = true;
          mCv.notify_all();
        }

        lock.unlock();
        check(w);
        lock.lock();
        w.ready = true;
        continue;
      }

      mCv.wait(lock);
    }

    mCur = &w;
    mIndex = 0;
    return true;
  }

  //! Gives the current window's slot back to the helpers
  void release()
  {
    if (mThreads.empty()) {
      mCur = nullptr;
      ++mConsumeSeq;
      return;
    }

    std::lock_guard<std::mutex> lock(mMutex);
    mCur->ready = false;
    mCur = nullptr;
    ++mConsumeSeq;
    mCv.notify_all();
  }

  void stop()
  {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mQuit = true;
      mCv.notify_all();
    }

    for (auto& t : mThreads) {
      t.join();
    }

    mThreads.clear();
  }

  //! Helper thread: claims the next window, reads and frames it under the
  //! lock (framing is sequential), checks its records outside
  void work()
  {
    std::unique_lock<std::mutex> lock(mMutex);

    while (true) {
      mCv.wait(lock, [&] {
        return mQuit || mFramingDone || mProduceSeq < mConsumeSeq + mSlotCount;
      });

      if (mQuit || mFramingDone) {
        return;
      }

      Window& w = mSlots[mProduceSeq % mSlotCount];
      w.seq = mProduceSeq++;
      w.ready = false;
      frame(w);

      if (w.last) {
        mFramingDone = true;
        mCv.notify_all();
      }

      lock.unlock();
      check(w);
      lock.lock();
      w.ready = true;
      mCv.notify_all();
    }
  }

  //! Reads the window from the next offset and frames its records
  void frame(Window& w)
  {
    uint64_t from = mNextOffset;
    w.from = from;
    w.count = 0;
    w.sound = 0;
    w.last = false;
    size_t want = static_cast<size_t>(std::min<uint64_t>(mWindowBytes,
                                      mEnd - from));
    ssize_t got = want ? preadFull(mFd, w.data, want, from) : 0;

    if (got <= 0) {
      // Nothing left, or a failed read that the scan's own read repeats
      w.last = true;
      return;
    }

    size_t len = static_cast<size_t>(got);
    size_t p = 0;

    while (len - p >= kHeadSize) {
      uint16_t magic, size;
      std::memcpy(&magic, w.data + p, 2);
      std::memcpy(&size, w.data + p + 2, 2);

      if (magic != RECORD_MAGIC) {
        w.last = true;
        break;
      }

      size_t total = kHeadSize + size + 4;

      if (len - p < total) {
        break;
      }

      w.pos[w.count++] = static_cast<uint32_t>(p);
      p += total;
    }

    mNextOffset = from + p;

    // Stop at the range's end, at a short read, and where no record was
    // framed (a record larger than the window or reaching past the range)
    if (mNextOffset >= mEnd || len < want || w.count == 0) {
      w.last = true;
    }
  }

  //! Finds how many leading records of the window are sound
  void check(Window& w)
  {
    if (!mVerify) {
      w.sound = w.count;
      return;
    }

    uint32_t n = w.count;
    uint32_t i = 0;

    for (; i < n; i += crc32batch::kLanes) {
      const char* data[crc32batch::kLanes];
      uint32_t len[crc32batch::kLanes];
      uint32_t stored[crc32batch::kLanes];
      uint32_t copy[crc32batch::kLanes];
      uint32_t crc[crc32batch::kLanes];
      int lanes = static_cast<int>(std::min<uint32_t>(crc32batch::kLanes, n - i));

      for (int l = 0; l < crc32batch::kLanes; ++l) {
        const char* rec = w.data + w.pos[i + (l < lanes ? l : 0)];
        uint16_t size;
        std::memcpy(&size, rec + 2, 2);
        std::memcpy(&stored[l], rec + 4, 4);
        std::memcpy(&copy[l], rec + kHeadSize + size, 4);
        data[l] = rec + 8;
        len[l] = l < lanes ? 12u + size : 0u;
      }

      // Sequence, type and payload of a record are contiguous: one CRC each
      crc32batch::compute(data, len, crc);

      for (int l = 0; l < lanes; ++l) {
        if (crc[l] != stored[l] || copy[l] != stored[l]) {
          w.sound = i + l;
          return;
        }
      }
    }

    w.sound = n;
  }

  int mFd;
  uint64_t mEnd;
  bool mVerify;
  size_t mWindowBytes;
  size_t mMaxRecords = 0;
  size_t mSlotCount = 0;
  size_t mMapBytes = 0;
  char* mMem = nullptr;
  std::vector<Window> mSlots;
  std::vector<std::thread> mThreads;
  std::mutex mMutex;
  std::condition_variable mCv;
  // Under the mutex
  uint64_t mNextOffset;          //!< where the next window starts
  uint64_t mProduceSeq = 0;      //!< next window to frame
  uint64_t mConsumeSeq = 0;      //!< window handed over now
  bool mFramingDone = false;
  bool mQuit = false;
  // The scanning thread's own
  Window* mCur = nullptr;
  uint32_t mIndex = 0;
};

} // namespace

void
ChangeLogFile::resetScanAhead()
{
  setScanAhead(std::min(3u, std::max(1u, std::thread::hardware_concurrency()) - 1),
               4u << 20, 1u << 20);
  sAheadByLoad = true;
}

void
ChangeLogFile::setScanAhead(unsigned helpers, uint64_t minBytes,
                            size_t windowBytes)
{
  sAheadHelpers = helpers;
  sAheadByLoad = false;
  sAheadMinBytes = minBytes;
  sAheadWindow = std::max<size_t>(windowBytes, 64);
}

//------------------------------------------------------------------------------
// Scanning
//------------------------------------------------------------------------------
uint64_t
ChangeLogFile::scanAllRecords(ILogRecordScanner* scanner, bool autorepair)
{
  return scanAllRecordsAtOffset(scanner, 8, autorepair);
}

namespace {

//! An offset below which 100.0 * offset / end <= progress holds for sure:
//! 100 * offset stays at least 100 below progress * end in exact arithmetic,
//! far more than the rounding of the floating-point test can bridge
uint64_t
progressBound(uint64_t end, unsigned progress)
{
  unsigned __int128 exact = static_cast<unsigned __int128>(progress) * end / 100;
  return exact > 1 ? static_cast<uint64_t>(exact - 1) : 0;
}

} // namespace

void
ChangeLogFile::scanProgress(uint64_t offset, uint64_t end, time_t start,
                            const std::string& label, unsigned& progress)
{
  if (100.0 * offset / end <= progress) {
    return;
  }

  if (progress == 0) {
    fprintf(stderr, "PROGRESS [ scan %-64s ] %02u%% estimate none \n",
            label.c_str(), 0u);
  } else {
    time_t now = time(nullptr);
    double rate = static_cast<double>(offset) / (now - start + 1);
    double estimate = (end - offset + 1) / rate;
    unsigned long elapsed = now - start;
    fprintf(stderr, "PROGRESS [ scan %-64s ] %02u%% estimate %3.01fs "
            "[ %lus/%.0fs ]\n", label.c_str(), progress, estimate, elapsed,
            elapsed + estimate);
  }

  progress += 2;
}

bool
ChangeLogFile::inPlaceRecord(uint64_t offset, bool verify, ScanAhead& ahead,
                             Buffer& buffer, char& type)
{
  static_assert(ScanAhead::kMax == crc32batch::kLanes,
                "a scan checks as many records together as the CRC has lanes");

  if (pPendingLen) {
    return false;
  }

  // Where the records lie now: the map or the read window, holding the
  // file's bytes [from, to) from mem on
  const char* mem;
  uint64_t from, to;

  if (pData) {
    mem = pData;
    from = 0;
    to = static_cast<uint64_t>(pDataLen);
  } else {
    mem = pReadCache.buffer.get();
    from = static_cast<uint64_t>(pReadCache.offset);
    to = from + pReadCache.len;
  }

  bool framed = ahead.next < ahead.count && ahead.offset[ahead.next] == offset &&
                ahead.mem == mem && ahead.from == from && ahead.to == to;

  if (!framed) {
    // Frame the records from offset on that lie wholly here, and check
    // them together
    ahead.count = 0;
    ahead.next = 0;
    ahead.mem = mem;
    ahead.from = from;
    ahead.to = to;
    uint64_t pos = offset;

    if (pos < from) {
      return false;
    }

    const char* data[crc32batch::kLanes];
    uint32_t len[crc32batch::kLanes];
    uint32_t crc[crc32batch::kLanes];

    while (ahead.count < ScanAhead::kMax && pos < to && to - pos >= kHeadSize) {
      const char* rec = mem + (pos - from);
      RecordHead h = decodeHead(rec);

      if (h.magic != RECORD_MAGIC || to - pos < kHeadSize + h.size + 4) {
        break;
      }

      int i = ahead.count++;
      ahead.offset[i] = pos;
      data[i] = rec + 8;
      len[i] = 12 + h.size;
      pos += kHeadSize + h.size + 4;
    }

    if (ahead.count == 0) {
      return false;
    }

    if (verify) {
      for (int i = ahead.count; i < crc32batch::kLanes; ++i) {
        data[i] = data[0];
        len[i] = 0;
      }

      // Sequence, type and payload of a record are contiguous: one CRC each
      crc32batch::compute(data, len, crc);
    }

    for (int i = 0; i < ahead.count; ++i) {
      const char* rec = mem + (ahead.offset[i] - from);
      RecordHead h = decodeHead(rec);
      uint32_t copy;
      std::memcpy(&copy, rec + kHeadSize + h.size, 4);
      ahead.sound[i] = !verify || (copy == h.checksum && crc[i] == h.checksum);
    }
  }

  int i = ahead.next++;

  if (!ahead.sound[i]) {
    return false;
  }

  char* rec = const_cast<char*>(mem) + (offset - from);
  RecordHead h = decodeHead(rec);
  buffer.setDataPtr(rec + kHeadSize, h.size);
  type = static_cast<char>(h.type & 0xff);
  return true;
}

uint64_t
ChangeLogFile::scanAllRecordsAtOffset(ILogRecordScanner* scanner,
                                      uint64_t startOffset, bool autorepair)
{
  if (!pIsOpen) {
    throwMD(EFAULT, "Scan: Changelog file is not open");
  }

  flushPending();

  off_t endPos = ::lseek(pFd, 0, SEEK_END);

  if (endPos < 0) {
    int err = errno;
    throwMD(EFAULT, std::string("Scan: Unable to find the end of the log "
                                "file: ") + strerror(err));
  }

  if (::lseek(pFd, startOffset, SEEK_SET) < 0) {
    int err = errno;
    throwMD(EFAULT, "Scan: Unable to find the record data at offset 0x" +
            hexStr(startOffset) + "; " + strerror(err));
  }

  uint64_t end = endPos;
  Buffer buffer(512);
  time_t start = time(nullptr);
  std::string label = baseName(pFileName);
  bool verify = getenv("KIV_NS_BOOT_NOCRC32") == nullptr;
  // The switch of unmapped reads, taken once for the whole scan
  bool verifyRead = getenv("KIV_NS_CONVERT_NOCRC32") == nullptr;
  unsigned progress = 0;
  // Below this offset the next progress line is surely not due yet, which
  // spares the floating-point test for nearly every record
  uint64_t progressCheck = 0;
  uint64_t offset = startOffset;
  ScanAhead ahead;
  // Records read, framed and checked ahead on helper threads (read window
  // scans of a large stretch). After it could not serve a record, the
  // pipeline starts again only some windows further on.
  std::unique_ptr<ScanPipeline> pipeline;
  unsigned helpers = aheadHelpers();
  uint64_t aheadMin = sAheadMinBytes;
  size_t aheadWindow = sAheadWindow;
  uint64_t aheadFrom = offset;

  while (offset < end) {
    bool goOn = true;
    uint64_t size = 0;

    try {
      char type;

      if (!pipeline && !pData && offset >= aheadFrom &&
          end - offset >= aheadMin) {
        try {
          pipeline = std::make_unique<ScanPipeline>(pFd, offset, end,
                     verifyRead, helpers, aheadWindow);
        } catch (std::exception&) {
          // No memory or threads for it: the scan goes on record by record
          aheadFrom = end;
        }
      }

      bool served = false;

      if (pipeline) {
        served = pipeline->next(offset, buffer, type);

        if (!served) {
          pipeline.reset();
          ahead.count = 0;
          // At least 1 MiB further: a log damaged all over must not cost
          // a set-up of the pipeline every few records
          aheadFrom = offset + std::max<uint64_t>(8 * static_cast<uint64_t>(
                                                    aheadWindow), 1u << 20);
        }
      }

      // A sound record that lies wholly in the map or the read window is
      // checked in place and handed over as a view of its payload there: no
      // copy and no call but the checksum's. Anything else (a record across
      // the window's end, a wrong magic or checksum, a record reaching past
      // the map) takes the reads below, which refill the window and raise
      // the errors of a damaged log.
      if (!served && !inPlaceRecord(offset, pData ? verify : verifyRead, ahead,
                                    buffer, type)) {
        // The reads below may move the window: frame afresh afterwards
        ahead.count = 0;

        if (pData) {
          type = static_cast<char>(readMappedRecord(offset, buffer, verify));
        } else {
          type = static_cast<char>(readRecordChecked(offset, buffer, true,
                                                  verifyRead));
        }
      }

      size = buffer.getSize();
      goOn = scanner->processRecord(offset, type, buffer);
    } catch (MDException& e) {
      if (!autorepair) {
        addWarningMessage(formatWarning(
                            "error: corruption in file changelog at offset %llx\n",
                            static_cast<unsigned long long>(offset)));
        throwMD(EIO, "error: Changelog file has corruption - autorepair is "
                "disabled");
      }

      int64_t n = findRecordMagic(pFd, offset + 4, 0);

      if (n < 0) {
        addWarningMessage(formatWarning(
                            "error: definite corruption in file changelog after "
                            "offset %llx\n",
                            static_cast<unsigned long long>(offset)));
        throwMD(EIO, "error: Changelog file has a corruption at end of file - "
                "check synchronization or repair the file manually");
      }

      uint64_t gap = n - offset;

      if (gap > kMaxSkip) {
        addWarningMessage(formatWarning(
                            "error: large block corruption at offset [ %llx <=> %llx ] "
                            "[ len=%lu ] \n",
                            static_cast<unsigned long long>(offset),
                            static_cast<unsigned long long>(n),
                            static_cast<unsigned long>(gap)));
        throwMD(EIO, "error: Changelog file has a >1kb corruption - too risky "
                "- repair the file manually");
      }

      addWarningMessage(formatWarning(
                          "error: discarded block from offset [ %llx <=> %llx ] "
                          "[ len=%lu ] \n",
                          static_cast<unsigned long long>(offset),
                          static_cast<unsigned long long>(n),
                          static_cast<unsigned long>(gap)));
      offset = n;
      continue;
    }

    offset += size + kFrameSize;

    if (!goOn) {
      break;
    }

    if (offset >= progressCheck) {
      scanProgress(offset, end, start, label, progress);
      progressCheck = progressBound(end, progress);
    }
  }

  fprintf(stderr, "ALERT    [ %-64s ] finished in %ds\n", label.c_str(),
          static_cast<int>(time(nullptr) - start));
  return offset;
}

//------------------------------------------------------------------------------
// Following
//------------------------------------------------------------------------------
uint64_t
ChangeLogFile::follow(ILogRecordScanner* scanner, uint64_t startOffset)
{
  if (!pIsOpen) {
    throwMD(EFAULT, "Follow: Changelog file is not open");
  }

  flushPending();

  Descriptor fd(pFd);
  Buffer buffer(512);
  uint64_t offset = startOffset;

  while (true) {
    char head[kHeadSize];
    unsigned got;

    try {
      got = fd.tryRead(head, kHeadSize, offset);
    } catch (DescriptorException& e) {
      int err = errno;
      throwMD(err, "Follow: Error reading at offset: " + std::to_string(offset) +
              ": " + e.getMessage().str());
    }

    if (got < kHeadSize) {
      return offset;
    }

    RecordHead h = decodeHead(head);

    if (h.magic != RECORD_MAGIC) {
      throwMD(EFAULT, "Follow: Record's magic number is wrong at offset: " +
              std::to_string(offset));
    }

    unsigned want = h.size + 4;
    buffer.clear();
    buffer.setSize(want);

    try {
      got = fd.tryRead(buffer.getDataPtr(), want, offset + kHeadSize);
    } catch (DescriptorException& e) {
      int err = errno;
      throwMD(err, "Follow: Error reading at offset: " +
              std::to_string(offset + 9) + ": " + e.getMessage().str());
    }

    if (got < want) {
      return offset;
    }

    uint32_t copy;
    std::memcpy(&copy, buffer.getDataPtr() + h.size, 4);
    buffer.setSize(h.size);

    if (h.checksum == copy) {
      scanner->processRecord(offset, static_cast<char>(h.type & 0xff), buffer);
      offset += h.size + kFrameSize;
      scanner->publishOffset(offset);
      buffer.clear();
      continue;
    }

    int64_t n = findRecordMagic(pFd, offset + 4, 0);

    if (n < 0) {
      throwMD(EFAULT, "Follow: Record's checksums do not match - unable to "
              "skip record");
    }

    uint64_t gap = n - offset;

    if (gap > kMaxSkip) {
      throwMD(EFAULT, "Follow: Record's checksums do not match - need to skip "
              "more than 1k");
    }

    addWarningMessage(formatWarning(
                        "error: discarded block from offset [ %llx <=> %llx ] "
                        "[ len=%lu ] \n",
                        static_cast<unsigned long long>(offset),
                        static_cast<unsigned long long>(n),
                        static_cast<unsigned long>(gap)));
    offset = n;
  }
}

void
ChangeLogFile::wait(uint32_t /*polltime*/)
{
  if (pInotifyFd < 0 || pWatchFd < 0) {
    return;
  }

  pollfd pfd;
  pfd.fd = pInotifyFd;
  pfd.events = POLLIN | POLLPRI;
  pfd.revents = 0;
  int rc;

  while ((rc = ::poll(&pfd, 1, 500)) < 0 && errno == EINTR) {
  }

  if (rc < 0) {
    int err = errno;
    throwMD(EFAULT, std::string("Wait: inotify poll failed: ") + strerror(err));
  }

  if (rc == 0) {
    return;
  }

  char buf[16];

  while (true) {
    ssize_t r = ::read(pInotifyFd, buf, sizeof(buf));

    if (r > 0) {
      continue;
    }

    if (r < 0 && errno == EINTR) {
      continue;
    }

    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    }

    if (r < 0 && errno == EINVAL) {
      // An event larger than the 16-byte read: drain with a big buffer
      char big[4096];
      ssize_t b = ::read(pInotifyFd, big, sizeof(big));

      if (b >= 0 || errno == EINTR) {
        continue;
      }

      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return;
      }
    }

    if (r == 0) {
      return;
    }

    int err = errno;
    throwMD(err, std::string("Wait: inotify read failed: ") + strerror(err));
  }
}

//------------------------------------------------------------------------------
// Compaction stamp
//------------------------------------------------------------------------------
void
ChangeLogFile::addCompactionMark()
{
  if (!pIsOpen) {
    throwMD(EFAULT, "setUserFlags: Changelog file is not open");
  }

  Buffer buffer;
  buffer.putData("DUMMY", 5);
  storeRecord(COMPACT_STAMP_RECORD_MAGIC, buffer);
  setUserFlags(pUserFlags | LOG_FLAG_COMPACTED);
}

//------------------------------------------------------------------------------
// Repair
//------------------------------------------------------------------------------
namespace {

//! Furthest byte behind a record's offset that rebuilding it may read: the
//! magic search for a guessed size stops at offset + 70000 and reads one
//! word there
constexpr uint64_t kRepairReach = 70016;
//! Distance between two CRC checkpoints of the repair window
constexpr uint64_t kCrcStep = 64;
//! Record ends tried per record start when neither stored checksum fits the
//! record's size field. Every record magic inside the payload of a record
//! whose size field is damaged costs one try, so real records need few;
//! the bound keeps a stretch made of nothing but magics from costing a
//! search across the whole reach at every one of them.
constexpr unsigned kMaxSizeGuesses = 256;

//! The bytes of the old log around the record being rebuilt, read once per
//! stretch, with the CRC-32 of every 64-byte prefix of the window, so that
//! the checksum of any stretch inside it costs at most two partial steps and
//! one combination instead of the whole stretch. Rebuilding then does
//! bounded work per start offset, whatever the size fields claim.
class RepairWindow {
public:
  RepairWindow(int fd, uint64_t fileSize, const std::string& name)
    : mFd(fd), mFileSize(fileSize), mName(name) {}

  //! Makes [pos, pos + kRepairReach) available, as far as the file goes
  void moveTo(uint64_t pos)
  {
    if (mLoaded && pos >= mBase &&
        std::min(pos + kRepairReach, mFileSize) <= mEnd) {
      return;
    }

    uint64_t len = std::min<uint64_t>(2 * kRepairReach,
                                      mFileSize > pos ? mFileSize - pos : 0);
    mData.resize(len);
    ssize_t r = len ? preadFull(mFd, mData.data(), len, pos) : 0;

    if (r < 0) {
      int err = errno;
      throwMD(err, "Unable to read " + mName + " at offset 0x" + hexStr(pos) +
              "; " + strerror(err));
    }

    // A file that shrank under the repair ends where the read ended
    mBase = pos;
    mEnd = pos + static_cast<uint64_t>(r);
    mLoaded = true;
    mCheckpoints.assign(1, 0);

    for (uint64_t at = 0; at + kCrcStep <= static_cast<uint64_t>(r);
         at += kCrcStep) {
      mCheckpoints.push_back(DataHelper::updateCRC32(mCheckpoints.back(),
                             mData.data() + at, kCrcStep));
    }
  }

  //! True when the count bytes at pos are in the file
  bool has(uint64_t pos, uint64_t count) const
  {
    return pos >= mBase && pos + count <= mEnd;
  }

  const char* at(uint64_t pos) const { return mData.data() + (pos - mBase); }

  uint32_t word(uint64_t pos) const
  {
    uint32_t v;
    std::memcpy(&v, at(pos), 4);
    return v;
  }

  //! CRC-32 crc continued over the bytes [from, to) of the window; short
  //! stretches (the steps between two tried record ends) by table, without
  //! the set-up cost of the library call
  uint32_t extend(uint32_t crc, uint64_t from, uint64_t to) const
  {
    if (to - from > kCrcStep) {
      return DataHelper::updateCRC32(crc, at(from),
                                     static_cast<uint32_t>(to - from));
    }

    static const std::vector<uint32_t> table = [] {
      std::vector<uint32_t> t(256);

      for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;

        for (int k = 0; k < 8; ++k) {
          c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }

        t[n] = c;
      }

      return t;
    }();
    crc = ~crc;

    for (const char* p = at(from), *e = at(to); p != e; ++p) {
      crc = table[(crc ^ static_cast<unsigned char>(*p)) & 0xff] ^ (crc >> 8);
    }

    return ~crc;
  }

  //! CRC-32 of the bytes [from, to) of the window
  uint32_t crc(uint64_t from, uint64_t to) const
  {
    return DataHelper::combineCRC32(prefix(from), prefix(to), to - from);
  }

  //! As findRecordMagic with a limit: the first record magic at from + 4k
  //! whose word lies in the file, checking no position at or behind limit
  //! but the first
  int64_t findMagic(uint64_t from, uint64_t limit) const
  {
    for (uint64_t p = from; has(p, 4); p += 4) {
      uint16_t magic;
      std::memcpy(&magic, at(p), 2);

      if (magic == RECORD_MAGIC) {
        return static_cast<int64_t>(p);
      }

      if (p + 4 >= limit) {
        break;
      }
    }

    return -1;
  }

  //! As findRecordMagic without a limit: the window first, then the file
  //! behind it
  int64_t findMagicAnywhere(uint64_t from) const
  {
    uint64_t p = from;

    for (; has(p, 4); p += 4) {
      uint16_t magic;
      std::memcpy(&magic, at(p), 2);

      if (magic == RECORD_MAGIC) {
        return static_cast<int64_t>(p);
      }
    }

    if (p < mBase || mEnd >= mFileSize) {
      return -1;
    }

    return ChangeLogFile::findRecordMagic(mFd, static_cast<int64_t>(p), 0);
  }

private:
  //! CRC-32 of the window's bytes [base, pos)
  uint32_t prefix(uint64_t pos) const
  {
    uint64_t rel = pos - mBase;
    uint64_t step = rel / kCrcStep;
    return DataHelper::updateCRC32(mCheckpoints[step],
                                   mData.data() + step * kCrcStep,
                                   static_cast<uint32_t>(rel % kCrcStep));
  }

  int mFd;
  uint64_t mFileSize;
  const std::string& mName;
  bool mLoaded = false;
  uint64_t mBase = 0;
  uint64_t mEnd = 0;
  std::vector<char> mData;
  std::vector<uint32_t> mCheckpoints;
};

//! Guesses the size of the record at offset as the distance to the next
//! record magic found from hint (0: offset + 24), within 70000 bytes.
//! Returns -1 when there is no guess.
int64_t
guessSize(const RepairWindow& w, uint64_t offset, uint64_t hint)
{
  if (hint == 0) {
    hint = offset + kFrameSize;
  }

  if (hint - offset > 69999) {
    return -1;
  }

  int64_t m = w.findMagic(hint, offset + 70000);

  if (m < 0) {
    return -1;
  }

  int64_t size = m - static_cast<int64_t>(offset + kFrameSize);

  if (size > 65535 || size < 0) {
    return -1;
  }

  return size;
}

//! Outcome of rebuilding one record
enum class Rebuilt {
  No,         //!< nothing fits: skip to the next record magic
  Yes,        //!< type, payload and record end are set
  Unstorable  //!< checksums fit, but the size cannot be framed again; the
              //!< record end is set
};

//! Rebuilds the record at offset of the old log
Rebuilt
rebuildRecord(RepairWindow& w, uint64_t offset, LogRepairStats& stats,
              Buffer& buffer, char& type, uint64_t& recordEnd)
{
  w.moveTo(offset);

  if (!w.has(offset, kHeadSize)) {
    stats.scanned++;
    return Rebuilt::No;
  }

  RecordHead h = decodeHead(w.at(offset));
  type = static_cast<char>(h.type & 0xff);
  int64_t size = h.size;

  if (!w.has(offset + kHeadSize, size)) {
    stats.fixedWrongSize++;
    size = guessSize(w, offset, 0);

    if (size < 0) {
      stats.scanned++;
      return Rebuilt::No;
    }
  }

  if (!w.has(offset + kHeadSize + size, 4)) {
    stats.scanned++;
    return Rebuilt::No;
  }

  // The checksum covers sequence, type and payload: the stretch from
  // offset + 8 to the checksum copy
  uint32_t c1 = h.checksum;
  uint32_t c2 = w.word(offset + kHeadSize + size);
  uint32_t crc = w.crc(offset + 8, offset + kHeadSize + size);
  bool fixedChecksum = false;
  bool fixedSize = false;

  if (crc == c2) {
    fixedChecksum = crc != c1;
  } else if (crc == c1) {
    fixedChecksum = true;
  } else {
    // Neither stored checksum fits: the size is wrong; try the record
    // magics in reach as the end of this record. The ends only grow, so
    // the checksum is carried forward from one try to the next.
    uint64_t hint = offset + kFrameSize;
    uint64_t crcEnd = offset + 8;
    uint32_t running = 0;

    for (unsigned guesses = 0;; ++guesses) {
      size = guesses < kMaxSizeGuesses ? guessSize(w, offset, hint) : -1;

      if (size < 0) {
        stats.scanned++;
        return Rebuilt::No;
      }

      uint64_t end = offset + kHeadSize + size;

      if (!w.has(end, 4)) {
        stats.scanned++;
        return Rebuilt::No;
      }

      running = w.extend(running, crcEnd, end);
      crcEnd = end;
      c2 = w.word(end);

      if (running == c2 || running == c1) {
        fixedChecksum = !(running == c2 && running == c1);
        fixedSize = true;
        break;
      }

      hint = end + 8;
    }
  }

  stats.scanned++;
  recordEnd = offset + size + kFrameSize;

  // A record is stored again padded to 4 bytes: a size just below the
  // limit does not fit a frame any more
  if (((static_cast<uint64_t>(size) + 3) & ~uint64_t(3)) > 0xFFFF) {
    return Rebuilt::Unstorable;
  }

  if (fixedChecksum) {
    stats.fixedWrongChecksum++;
  }

  if (fixedSize) {
    stats.fixedWrongSize++;
  }

  if (h.magic != RECORD_MAGIC) {
    stats.fixedWrongMagic++;
  }

  buffer.clear();
  buffer.setSize(size);
  std::memcpy(buffer.getDataPtr(), w.at(offset + kHeadSize), size);
  return Rebuilt::Yes;
}

} // namespace

void
ChangeLogFile::repair(const std::string& filename,
                      const std::string& newFilename, LogRepairStats& stats,
                      ILogRepairFeedback* feedback)
{
  time_t start = time(nullptr);
  int fd = ::open(filename.c_str(), O_RDONLY | O_CLOEXEC);

  if (fd < 0) {
    throwMD(errno, "Unrecognized file type: " + filename);
  }

  struct FdGuard {
    int fd;
    ~FdGuard() { ::close(fd); }
  } guard{fd};

  uint16_t contentFlag = 0;

  try {
    uint32_t word = checkHeader(fd, filename);
    uint8_t version, userFlags;
    decodeHeaderFlags(word, version, contentFlag, userFlags);

    if (feedback) {
      feedback->reportHeaderStatus(true, "", version, contentFlag);
    }
  } catch (MDException& e) {
    contentFlag = 0;

    if (feedback) {
      feedback->reportHeaderStatus(false, e.what(), 0, 0);
    }
  }

  ChangeLogFile newLog;
  newLog.open(newFilename, Create, contentFlag);
  struct stat st;

  if (::fstat(fd, &st) != 0) {
    int err = errno;
    throwMD(err, "Unable to stat: " + filename);
  }

  stats.bytesTotal = st.st_size;
  stats.bytesAccepted = 8;
  Buffer buffer(512);
  uint64_t offset = 8;
  RepairWindow window(fd, stats.bytesTotal, filename);

  while (offset < stats.bytesTotal) {
    char type = 0;
    uint64_t recordEnd = 0;
    Rebuilt rebuilt = rebuildRecord(window, offset, stats, buffer, type,
                                    recordEnd);

    if (rebuilt == Rebuilt::Yes) {
      stats.healthy++;
      stats.bytesAccepted += recordEnd - offset;
      newLog.storeRecord(type, buffer);
    } else {
      stats.notFixed++;
      int64_t n = static_cast<int64_t>(recordEnd);

      if (rebuilt == Rebuilt::No) {
        n = window.findMagicAnywhere(offset + 4);

        if (n < 0) {
          stats.bytesDiscarded += stats.bytesTotal - offset;
          break;
        }
      }

      fprintf(stderr, "%s", formatWarning(
                "error: discarded block from offset [ %llx <=> %llx ] "
                "[ len=%lu ] \n", static_cast<unsigned long long>(offset),
                static_cast<unsigned long long>(n),
                static_cast<unsigned long>(n - offset)).c_str());
      fflush(stderr);
      stats.bytesDiscarded += n - offset;
      recordEnd = n;
    }

    stats.timeElapsed = time(nullptr) - start;

    if (feedback) {
      feedback->reportProgress(stats);
    }

    offset = recordEnd;
  }

  newLog.sync();
  newLog.close();
}

} // namespace kiv
