//------------------------------------------------------------------------------
// Change-log file: open flavours, record I/O, mapping, scanning, following,
// repair and compaction stamp
//------------------------------------------------------------------------------
#include "namespace/ns_in_memory/ChangeLogFile.hh"
#include "namespace/utils/Crc32Batch.hh"
#include "namespace/utils/Crc32Chain.hh"
#include "namespace/utils/DataHelper.hh"
#include "namespace/utils/Descriptor.hh"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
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

//! Reads ahead the pages of n bytes at offset at of a file, in steps no
//! larger than a usual read-ahead window (larger requests are cut to it);
//! a failure costs only speed. Over a hole this fills the page cache with
//! zeroed pages.
void
prepareRange(int fd, off_t at, size_t n)
{
  constexpr size_t kStep = 128u << 10;

  for (size_t done = 0; done < n; done += kStep) {
    if (::readahead(fd, at + done, std::min(kStep, n - done)) != 0) {
      return;
    }
  }
}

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
    prepareRange(fd, at, n);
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
bool
ILogRecordScanner::processRecords(uint64_t& offset, const char* data,
                                  const ScannedRecord* recs, size_t count)
{
  Buffer buffer(0);

  for (size_t i = 0; i < count; ++i) {
    buffer.setDataPtr(const_cast<char*>(data) + kHeadSize, recs[i].size);
    bool goOn = processRecord(offset, recs[i].type, buffer);
    offset += recs[i].size + kFrameSize;
    data += recs[i].size + kFrameSize;

    if (!goOn) {
      return false;
    }
  }

  return true;
}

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
  endPrepared(pWriteOffset);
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
    endPrepared(static_cast<int64_t>(at));
    throwMD(err, "Unable to write the record data at offset 0x" + hexStr(at) +
            "; " + strerror(err));
  }
}

void
ChangeLogFile::handOffBlock()
{
  if (!pBlockWriter) {
    writeGathered();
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

//! Reads ahead a range of the file, in chunks claimed front to back, on
//! helper threads; the range may grow while they work
struct ChangeLogFile::Preparer {
  static constexpr uint64_t kChunk = 2u << 20;

  Preparer(int fd, uint64_t from, uint64_t to, unsigned threads)
    : fd(fd), next(from), to(to)
  {
    try {
      for (unsigned i = 0; i < threads; ++i) {
        helpers.emplace_back([this] { run(); });
      }
    } catch (std::exception&) {
      // Fewer helpers
    }
  }

  ~Preparer()
  {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop = true;
      cv.notify_all();
    }

    for (auto& t : helpers) {
      t.join();
    }
  }

  void grow(uint64_t end)
  {
    std::lock_guard<std::mutex> lock(mutex);
    to = std::max(to, end);
    cv.notify_all();
  }

  void run()
  {
    std::unique_lock<std::mutex> lock(mutex);

    while (!stop) {
      if (next < to) {
        uint64_t at = next;
        uint64_t end = std::min(at + kChunk, to);
        next = end;
        lock.unlock();
        prepareRange(fd, static_cast<off_t>(at), static_cast<size_t>(end - at));
        lock.lock();
        continue;
      }

      cv.wait(lock);
    }
  }

  int fd;
  std::vector<std::thread> helpers;
  std::mutex mutex;
  std::condition_variable cv;
  // Under the mutex
  uint64_t next;
  uint64_t to;
  bool stop = false;
};

void
ChangeLogFile::prepareAppend(uint64_t bytes, unsigned threads)
{
  if (!pIsOpen || !pWriteBehind || pWriteOffset < 0 || bytes == 0) {
    return;
  }

  // No write in flight: the size is changed by this thread alone, and only
  // ever grown until the preparation ends
  awaitBlock();
  struct stat st;
  struct rlimit lim;
  uint64_t from = static_cast<uint64_t>(pWriteOffset) + pPendingLen;
  uint64_t end = from + bytes;

  if (::fstat(pFd, &st) != 0 || !S_ISREG(st.st_mode) ||
      end <= static_cast<uint64_t>(st.st_size) ||
      (pPreparedEnd < 0 && static_cast<uint64_t>(st.st_size) > from) ||
      ::getrlimit(RLIMIT_FSIZE, &lim) != 0 ||
      (lim.rlim_cur != RLIM_INFINITY && end > lim.rlim_cur) ||
      ::ftruncate(pFd, static_cast<off_t>(end)) != 0) {
    return;
  }

  if (pPreparedEnd >= 0) {
    pPreparedEnd = static_cast<int64_t>(end);
    pPreparer->grow(end);
    return;
  }

  pPreparedEnd = static_cast<int64_t>(end);
  pPreparer = std::make_unique<Preparer>(pFd, from & ~uint64_t(4095), end,
                                         std::max(1u, threads));

  if (pPreparer->helpers.empty()) {
    // Nobody to read ahead: back to the size written
    endPrepared(st.st_size);
  }
}

void
ChangeLogFile::endPrepared(int64_t end)
{
  pPreparer.reset();

  if (pPreparedEnd >= 0 && end >= 0 && pPreparedEnd > end && pFd >= 0) {
    if (::ftruncate(pFd, end) != 0) {
      // Not cut back: reported by the caller's own error, if any
    }
  }

  pPreparedEnd = -1;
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
  writeGathered();
  endPrepared(pWriteOffset);
}

void
ChangeLogFile::writeGathered()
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
    endPrepared(static_cast<int64_t>(at));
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

//! Helpers of a scan, whatever the machine's load: a helper that gets no
//! core costs the scanning thread at most the wait before it prepares the
//! window itself, while one that gets a core takes a window's work off it
//! (the load average, a minute's mean that the scan's own threads raise,
//! kept scans on busy machines to one thread at half the speed)
std::atomic<unsigned> sAheadHelpers{
  std::min(3u, std::max(1u, std::thread::hardware_concurrency()) - 1)};
std::atomic<uint64_t> sAheadMinBytes{4u << 20};
std::atomic<size_t> sAheadWindow{1u << 20};

//! Reads the log in windows ahead of a scan, frames the records that start
//! in each window and checks them, on helper threads, while the scanning
//! thread hands the checked records of earlier windows over in log order.
//! Without helpers the scanning thread prepares one window at a time
//! itself, which still spares it the per-record work of framing and
//! checking records one by one.
//!
//! Window k covers the file bytes [start + k * W, start + (k + 1) * W) and
//! holds the records that start in it; the bytes of its last record that
//! lie beyond it are read into its tail. Each window is read, framed and
//! checked on its own, so helpers work on several windows at once: a
//! window's framing starts at the first place in it (in the 4-byte steps
//! of record starts) that carries the record magic and two equal stored
//! checksums, and follows the sizes from there. Framing is only a guess
//! until the scanning thread arrives at the window with the offset where
//! the previous window's records ended: the guess holds when a framed
//! record starts there (the framing from there on is then the one that
//! starting there gives); otherwise the scanning thread reads and frames
//! the window again from that offset. Framing goes on as long as every
//! record head carries the record magic, its two stored checksums are
//! equal and the records lie within the scanned range and the file; it
//! stops at the first record that does not (or at a failed read).
//!
//! The checksums are verified per window in runs of up to 8 KiB with one
//! CRC pass each (see Crc32Chain.hh; the window's own copy of the record
//! heads carries the link values); a run that fails is checked record by
//! record to find its first damaged record. The scanning thread takes the
//! records of a window up to the first one that is not sound. Whatever the
//! pipeline does not hand over as sound is left to the scan's own reads,
//! which raise the errors of a damaged log as before.
class ScanPipeline {
public:
  //! A framed record: its size and type byte (it lies right behind the
  //! record before it)
  using Entry = ScannedRecord;

  //! Sound records lying one after the other in a window's bytes
  struct Run {
    const Entry* recs = nullptr;
    uint32_t count = 0;
    char* first = nullptr;       //!< the first record's bytes
  };

  //! Windows of [start, end) of the log at fd, or of its memory map when
  //! map is given (then the windows are copied from the map, and handed
  //! over records are views into the map; end must lie within the map)
  ScanPipeline(int fd, const char* map, uint64_t start, uint64_t end,
               bool verify, unsigned helpers, size_t windowBytes)
    : mFd(fd), mMap(map), mStart(start), mEnd(end), mVerify(verify),
      mWindowBytes(windowBytes)
  {
    mWindows = (end - start + windowBytes - 1) / windowBytes;
    // Every record starting in a window takes at least 24 bytes of it
    size_t maxRecords = windowBytes / kFrameSize + 2;
    mSlotCount = helpers ? 2 * helpers + 2 : 1;
    // A window not ready this long after the scanning thread needs it
    // (about four times what preparing it takes) is prepared there again
    mTakeOver = std::chrono::microseconds(std::max<size_t>(200, windowBytes / 1000));
    size_t dataBytes = (windowBytes + kTailRoom + 63) & ~size_t(63);
    size_t slotBytes = dataBytes + ((maxRecords * sizeof(Entry) + 63) & ~size_t(63));
    // The slots, and a spare one for the scanning thread
    mMapBytes = slotBytes * (mSlotCount + 1);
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

    for (size_t i = 0; i <= mSlotCount; ++i) {
      Window& w = i < mSlotCount ? mSlots[i] : mSpare;
      w.data = mMem + i * slotBytes;
      w.recs = reinterpret_cast<Entry*>(w.data + dataBytes);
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

  //! The sound records from offset on that the pipeline holds in its
  //! current window, when the record at offset is the next one it holds:
  //! they count as handed over (views valid until the next call). False
  //! when the pipeline cannot serve the record at offset.
  bool next(uint64_t offset, Run& run)
  {
    if (mCur) {
      // The current window's sound records are handed over: the next
      // window goes on behind them, unless a record that is not sound or
      // the end of the framing comes first
      if (mCur->sound < mCur->count || mCur->last || offset != mCur->soundEnd) {
        return false;
      }

      release();
    }

    while (true) {
      if (!take(offset)) {
        return false;
      }

      if (offset < mCur->from) {
        return false;
      }

      if (offset >= mCur->from + mWindowBytes) {
        // A record from an earlier window covers this one
        release();
        continue;
      }

      uint32_t i;

      if (!locate(offset, i)) {
        return false;
      }

      run.recs = mCur->recs + i;
      run.count = mCur->sound - i;
      run.first = mMap ? const_cast<char*>(mMap) + offset
                  : mCur->data + (offset - mCur->from);
      return true;
    }
  }

private:
  //! Room behind a window for the rest of its last record
  static constexpr size_t kTailRoom = kFrameSize + 65536;

  struct Window {
    char* data = nullptr;        //!< the window's bytes, then its tail
    Entry* recs = nullptr;       //!< the records framed
    uint64_t from = 0;           //!< file offset of data[0]
    uint64_t seq = 0;            //!< which window of the scan this is
    uint64_t framedFrom = 0;     //!< file offset where framing started
    uint64_t soundEnd = 0;       //!< file offset behind the sound records
    size_t len = 0;              //!< bytes read into data
    bool whole = false;          //!< the window's bytes were all read
    uint32_t count = 0;          //!< records framed
    uint32_t sound = 0;          //!< leading records found sound
    bool last = false;           //!< framing stopped in this window
    bool ready = false;          //!< checked, to be handed over
    bool busy = false;           //!< a thread prepares it
  };

  //! Waits for the next window in order, which the scanning thread
  //! prepares itself when no helper has taken it; false when there is none
  bool take(uint64_t offset)
  {
    std::unique_lock<std::mutex> lock(mMutex);

    if (mConsumeSeq >= mWindows) {
      return false;
    }

    const uint64_t k = mConsumeSeq;
    Window& w = mSlots[k % mSlotCount];
    bool waited = false;
    std::chrono::steady_clock::time_point deadline;

    while (!(w.ready && w.seq == k)) {
      Window* own = nullptr;

      if (mProduceSeq == k) {
        // No helper has taken the window needed next (they may not get a
        // core, or there are none): the scanning thread prepares it itself
        // instead of waiting, framing from the offset it knows; in the
        // spare slot when a helper still works in the window's slot
        ++mProduceSeq;
        own = w.busy ? &mSpare : &w;
      } else if (waited && std::chrono::steady_clock::now() >= deadline) {
        // The helper that took it gets no core: the scanning thread
        // prepares the window in the spare slot, the helper's work is
        // dropped when it ends
        own = &mSpare;
      }

      if (own) {
        own->seq = k;
        own->ready = false;
        own->busy = true;
        lock.unlock();
        prepare(*own, k, &offset);
        lock.lock();
        own->busy = false;
        mCur = own;
        return true;
      }

      if (!waited) {
        waited = true;
        deadline = std::chrono::steady_clock::now() + mTakeOver;
      }

      mCv.wait_until(lock, deadline);
    }

    mCur = &w;
    return true;
  }

  //! Finds the record at offset among the current window's sound records
  //! (index i); when the window's framing was a guess that does not lead
  //! there through sound records, frames it afresh from offset. False when
  //! the record at offset cannot be served.
  bool locate(uint64_t offset, uint32_t& i)
  {
    for (int pass = 0; pass < 2; ++pass) {
      Window& w = *mCur;

      if (w.framedFrom <= offset) {
        // Nearly always framed from offset itself: no step
        uint64_t pos = w.framedFrom;
        i = 0;

        while (i < w.sound && pos < offset) {
          pos += kFrameSize + w.recs[i++].size;
        }

        if (pos == offset && i < w.sound) {
          return true;
        }
      }

      if (w.framedFrom == offset) {
        // Framed from here: the record is not sound or the framing ends
        return false;
      }

      prepare(w, w.seq, &offset);
    }

    return false;
  }

  //! Reads, frames and checks window k: from *from when given, else (a
  //! helper's guess) at the first place that looks like a record start
  void prepare(Window& w, uint64_t k, const uint64_t* from)
  {
    read(w, k);
    uint64_t start = from ? *from : k == 0 ? mStart : guessStart(w);
    frame(w, start);
  }

  //! Gives the current window's slot back to the helpers
  void release()
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mCur->ready = false;
    mCur = nullptr;
    ++mConsumeSeq;

    if (!mThreads.empty()) {
      mCv.notify_all();
    }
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

  //! Helper thread: claims the next window whose slot is free, and reads,
  //! frames and checks it
  void work()
  {
    std::unique_lock<std::mutex> lock(mMutex);

    while (true) {
      mCv.wait(lock, [&] {
        return mQuit ||
               (mProduceSeq < mConsumeSeq + mSlotCount && mProduceSeq < mWindows &&
                !mSlots[mProduceSeq % mSlotCount].busy);
      });

      if (mQuit) {
        return;
      }

      uint64_t k = mProduceSeq++;
      Window& w = mSlots[k % mSlotCount];
      w.seq = k;
      w.ready = false;
      w.busy = true;
      lock.unlock();
      prepare(w, k, nullptr);
      lock.lock();
      w.ready = true;
      w.busy = false;
      mCv.notify_all();
    }
  }

  //! Reads window k's bytes
  void read(Window& w, uint64_t k)
  {
    w.from = mStart + k * mWindowBytes;
    w.len = 0;
    size_t want = static_cast<size_t>(std::min<uint64_t>(mWindowBytes, mEnd - w.from));
    ssize_t got = fetch(w.data, want, w.from);
    w.len = got > 0 ? static_cast<size_t>(got) : 0;
    w.whole = got == static_cast<ssize_t>(want);
  }

  //! The first offset in the window, in steps of 4 from the scan's start,
  //! that carries the record magic and, when the record lies in the bytes
  //! read, two equal stored checksums; the window's end when none does
  uint64_t guessStart(const Window& w)
  {
    uint64_t limit = std::min<uint64_t>(w.from + mWindowBytes, mEnd);
    uint64_t p = w.from + ((mStart - w.from) & 3);

    for (; p < limit; p += 4) {
      size_t at = static_cast<size_t>(p - w.from);

      if (at + kHeadSize > w.len) {
        break;
      }

      const char* rec = w.data + at;
      uint16_t magic, size;
      std::memcpy(&magic, rec, 2);
      std::memcpy(&size, rec + 2, 2);

      if (magic != RECORD_MAGIC) {
        continue;
      }

      if (at + kFrameSize + size > w.len) {
        return p;
      }

      if (std::memcmp(rec + 4, rec + kHeadSize + size, 4) == 0) {
        return p;
      }
    }

    return limit;
  }

  //! count bytes of the log at pos into dst, from the map or the file
  ssize_t fetch(char* dst, size_t count, uint64_t pos)
  {
    if (mMap) {
      std::memcpy(dst, mMap + pos, count);
      return static_cast<ssize_t>(count);
    }

    return preadFull(mFd, dst, count, pos);
  }

  //! Makes the first `need` bytes of the window (up to its tail) present;
  //! false when they reach past the range or cannot be read
  bool extend(Window& w, size_t need)
  {
    if (w.from + need > mEnd) {
      return false;
    }

    ssize_t got = fetch(w.data + w.len, need - w.len, w.from + w.len);

    if (got != static_cast<ssize_t>(need - w.len)) {
      return false;
    }

    w.len = need;
    return true;
  }

  //! Frames the records starting in the window from offset `from` on and
  //! finds how many leading ones are sound. With verification, each
  //! record's head checksum field in the window takes its link value, and
  //! each run of up to 8 KiB of records is checked with one CRC pass as
  //! soon as it is framed, while its bytes are in the nearest cache; a run
  //! that fails is checked record by record and framing stops there.
  void frame(Window& w, uint64_t from)
  {
    w.framedFrom = from;
    w.count = 0;
    w.sound = 0;
    w.last = false;
    uint64_t limit = std::min<uint64_t>(w.from + mWindowBytes, mEnd);

    if (!w.whole) {
      // A failed or short read: the scan's own reads take over here
      w.last = true;
      return;
    }

    uint64_t p = from;
    char* data = w.data;
    Entry* recs = w.recs;
    uint32_t count = 0;
    size_t len = w.len;
    const bool verify = mVerify;
    // The run framed but not checked yet: its first record and where it
    // starts in the window
    uint32_t runFirst = 0;
    size_t runAt = static_cast<size_t>(from - w.from);

    while (p < limit) {
      size_t at = static_cast<size_t>(p - w.from);

      if (at + kHeadSize > len) {
        if (!extend(w, at + kHeadSize)) {
          w.last = true;
          break;
        }

        len = w.len;
      }

      char* rec = data + at;
      uint32_t word;
      std::memcpy(&word, rec, 4);
      uint16_t size = static_cast<uint16_t>(word >> 16);
      size_t total = kHeadSize + size + 4;

      if ((word & 0xffff) != RECORD_MAGIC) {
        w.last = true;
        break;
      }

      if (at + total > len) {
        if (!extend(w, at + total)) {
          w.last = true;
          break;
        }

        len = w.len;
      }

      if (verify) {
        uint32_t stored, copy;
        std::memcpy(&stored, rec + 4, 4);
        std::memcpy(&copy, rec + kHeadSize + size, 4);

        if (stored != copy) {
          w.last = true;
          break;
        }

        if (at + total - runAt > crc32chain::kMaxRun && count > runFirst) {
          if (!checkRun(w, runFirst, count, runAt, at)) {
            w.count = count;
            w.last = true;
            return;
          }

          runFirst = count;
          runAt = at;
        }

        uint32_t link = crc32chain::link(size);
        std::memcpy(rec + 4, &link, 4);
      }

      recs[count].size = size;
      recs[count].type = rec[16];
      ++count;
      p += total;
    }

    w.count = count;
    w.sound = count;
    w.soundEnd = p;

    if (verify && count > runFirst && !checkRun(w, runFirst, count, runAt, p - w.from)) {
      w.last = true;
      return;
    }

    if (p >= mEnd) {
      w.last = true;
    }
  }

  //! Checks the framed records [first, end) of the window, lying at [at,
  //! to) in the window, with one CRC pass; when that fails, each on its own
  //! against its checksum copy (equal to the head's, framing compared
  //! them), and the window's sound records end at the first that does not
  //! match. False then.
  bool checkRun(Window& w, uint32_t first, uint32_t end, size_t at, size_t to)
  {
    const Entry* recs = w.recs;

    if (crc32chain::sound(w.data + at, to - at)) {
      return true;
    }

    for (uint32_t r = first; r < end; ++r) {
      const char* rec = w.data + at;
      uint32_t copy;
      std::memcpy(&copy, rec + kHeadSize + recs[r].size, 4);

      if (DataHelper::computeCRC32(rec + 8, 12 + recs[r].size) != copy) {
        w.sound = r;
        w.soundEnd = w.from + at;
        return false;
      }

      at += kFrameSize + recs[r].size;
    }

    // The one pass fails only when some record does not match: not reached
    return true;
  }

  int mFd;
  const char* mMap;
  uint64_t mStart;
  uint64_t mEnd;
  bool mVerify;
  size_t mWindowBytes;
  uint64_t mWindows = 0;
  size_t mSlotCount = 0;
  size_t mMapBytes = 0;
  char* mMem = nullptr;
  std::vector<Window> mSlots;
  Window mSpare;
  std::chrono::steady_clock::duration mTakeOver;
  std::vector<std::thread> mThreads;
  std::mutex mMutex;
  std::condition_variable mCv;
  // Under the mutex
  uint64_t mProduceSeq = 0;      //!< next window to take
  uint64_t mConsumeSeq = 0;      //!< window handed over now
  bool mQuit = false;
  // The scanning thread's own
  Window* mCur = nullptr;
};

} // namespace

void
ChangeLogFile::resetScanAhead()
{
  setScanAhead(std::min(3u, std::max(1u, std::thread::hardware_concurrency()) - 1),
               4u << 20, 1u << 20);
}

void
ChangeLogFile::setScanAhead(unsigned helpers, uint64_t minBytes,
                            size_t windowBytes)
{
  sAheadHelpers = helpers;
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
  unsigned helpers = sAheadHelpers;
  uint64_t aheadMin = sAheadMinBytes;
  size_t aheadWindow = sAheadWindow;
  uint64_t aheadFrom = offset;

  while (offset < end) {
    bool goOn = true;
    uint64_t size = 0;

    try {
      char type;

      // Records within the map when mapped: the scan's own reads refuse
      // one that reaches beyond it
      uint64_t aheadEnd = pData ? std::min<uint64_t>(end, pDataLen) : end;

      if (!pipeline && offset >= aheadFrom && offset < aheadEnd &&
          aheadEnd - offset >= aheadMin) {
        try {
          pipeline = std::make_unique<ScanPipeline>(pFd, pData, offset, aheadEnd,
                     pData ? verify : verifyRead, helpers, aheadWindow);
        } catch (std::exception&) {
          // No memory or threads for it: the scan goes on record by record
          aheadFrom = end;
        }
      }

      if (pipeline) {
        ScanPipeline::Run run;

        if (pipeline->next(offset, run)) {
          // The sound records the pipeline holds from offset on, handed
          // over in pieces that end with the record reaching the next
          // progress check; a scanner's exception leaves offset at its
          // record
          const char* rec = run.first;
          uint32_t i = 0;

          while (i < run.count) {
            uint64_t from = offset;
            uint64_t to = offset;
            uint32_t n = 0;

            do {
              to += run.recs[i + n].size + kFrameSize;
              ++n;
            } while (i + n < run.count && to < progressCheck);

            goOn = scanner->processRecords(offset, rec, run.recs + i, n);

            if (!goOn) {
              break;
            }

            offset = to;
            rec += to - from;
            i += n;

            if (offset >= progressCheck) {
              scanProgress(offset, end, start, label, progress);
              progressCheck = progressBound(end, progress);
            }
          }

          if (!goOn) {
            break;
          }

          continue;
        }

        pipeline.reset();
        ahead.count = 0;
        // At least 1 MiB further: a log damaged all over must not cost
        // a set-up of the pipeline every few records
        aheadFrom = offset + std::max<uint64_t>(8 * static_cast<uint64_t>(
                                                  aheadWindow), 1u << 20);
      }

      // A sound record that lies wholly in the map or the read window is
      // checked in place and handed over as a view of its payload there: no
      // copy and no call but the checksum's. Anything else (a record across
      // the window's end, a wrong magic or checksum, a record reaching past
      // the map) takes the reads below, which refill the window and raise
      // the errors of a damaged log.
      if (!inPlaceRecord(offset, pData ? verify : verifyRead, ahead, buffer,
                         type)) {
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
