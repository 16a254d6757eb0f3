/*
 * Serves one local path through POSIX calls, sharing a single descriptor, mFd, among the methods.
 * Reading, writing, resizing, syncing and closing need a successful fileOpen first and fail with
 * EBADF without it. The stat and attribute calls use the descriptor while it is open and the path
 * otherwise, so they also work on a file that was never opened. Removal, the existence test,
 * statfs and the tree walk go by path alone. Failures pass through Fail, which sets the error
 * fields and errno together.
 */
#include "standin/libKivFstIo/FsIo.hh"

#include <fcntl.h>
#include <fts.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kiv::fst {

namespace {

// Owns the fts stream of one walk. Deleting the handle closes a stream that is still set, so
// whoever closes it earlier must null tree first.
class PosixFtsHandle : public FtsHandle {
public:
  explicit PosixFtsHandle(FTS* t) : tree(t) {}
  ~PosixFtsHandle() override
  {
    if (tree) {
      fts_close(tree);
    }
  }
  FTS* tree = nullptr;
};

} // namespace

FsIo::~FsIo()
{
  if (mFd >= 0) {
    ::close(mFd);
    mFd = -1;
  }
}

// Records one error in the fields and in errno, then returns -1 so that callers can write "return
// Fail(errno)". The argument is a copy, taken before anything here can change errno.
int FsIo::Fail(int err)
{
  mLastErrNo = err;
  mLastErrCode = err;
  mLastErrMsg = strerror(err);
  // Set last, because strerror may itself modify errno.
  errno = err;
  return -1;
}

int FsIo::fileOpen(int flags, mode_t mode, const std::string& opaque,
                   uint16_t timeout)
{
  (void)opaque;
  (void)timeout;
  // Opening again replaces the earlier descriptor instead of leaking it. If the new open then
  // fails, the object is left closed and does not fall back to the old file.
  if (mFd >= 0) {
    ::close(mFd);
    mFd = -1;
    mIsOpen = false;
  }
  // A replica is a regular file: a symbolic link in its place is refused
  // (ELOOP) rather than followed to whatever it points at.
  int fd = ::open(mFilePath.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) {
    return Fail(errno);
  }
  mFd = fd;
  mIsOpen = true;
  return 0;
}

int64_t FsIo::fileRead(off_t offset, char* buffer, size_t length,
                       uint16_t timeout)
{
  (void)timeout;
  if (mFd < 0) {
    return Fail(EBADF);
  }
  // pread may return fewer bytes than asked, so the loop goes on until length is reached or the
  // file ends. For 100 bytes at offset 50 of a 120-byte file, the first call gives 70, the next
  // gives 0, and the result is 70.
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(mFd, buffer + done, length - done, offset + done);
    if (n < 0) {
      // A signal arrived before any byte was transferred; the same range is asked for again.
      if (errno == EINTR) {
        continue;
      }
      return Fail(errno);
    }
    if (n == 0) {
      break;
    }
    done += n;
  }
  return static_cast<int64_t>(done);
}

// Reads the chunks one after another with fileRead. A chunk that crosses the end of the file adds
// only what it got, so the total can be below the sum of the lengths. The first failing chunk ends
// the call with -1, though earlier buffers are already filled.
int64_t FsIo::fileReadV(XrdCl::ChunkList& chunkList, uint16_t timeout)
{
  int64_t total = 0;
  for (auto& chunk : chunkList) {
    int64_t n = fileRead(static_cast<off_t>(chunk.offset),
                         static_cast<char*>(chunk.buffer), chunk.length,
                         timeout);
    if (n < 0) {
      return -1;
    }
    total += n;
  }
  return total;
}

int64_t FsIo::fileWrite(off_t offset, const char* buffer, size_t length,
                        uint16_t timeout)
{
  (void)timeout;
  if (mFd < 0) {
    return Fail(EBADF);
  }
  // Repeats after short writes, so a non-negative result equals length. After a failure, part of
  // the data may already be in the file.
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::pwrite(mFd, buffer + done, length - done, offset + done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Fail(errno);
    }
    done += n;
  }
  return static_cast<int64_t>(done);
}

int FsIo::fileTruncate(off_t offset, uint16_t timeout)
{
  (void)timeout;
  if (mFd < 0) {
    return Fail(EBADF);
  }
  return ::ftruncate(mFd, offset) ? Fail(errno) : 0;
}

int FsIo::fileFallocate(size_t length)
{
  if (mFd < 0) {
    return Fail(EBADF);
  }
  // posix_fallocate returns the error number itself and does not set errno, hence Fail(rc).
  int rc = posix_fallocate(mFd, 0, static_cast<off_t>(length));
  return rc ? Fail(rc) : 0;
}

int FsIo::fileFdeallocate(off_t fromOffset, off_t toOffset)
{
  (void)toOffset;
  if (mFd < 0) {
    return Fail(EBADF);
  }
  return ::ftruncate(mFd, fromOffset) ? Fail(errno) : 0;
}

int FsIo::fileRemove(uint16_t timeout)
{
  (void)timeout;
  // Only the name goes away: a descriptor this object holds stays usable until it is closed.
  return ::unlink(mFilePath.c_str()) ? Fail(errno) : 0;
}

int FsIo::fileSync(uint16_t timeout)
{
  (void)timeout;
  if (mFd < 0) {
    return Fail(EBADF);
  }
  return ::fsync(mFd) ? Fail(errno) : 0;
}

int FsIo::fileExists()
{
  struct stat st;
  return ::stat(mFilePath.c_str(), &st) ? Fail(errno) : 0;
}

int FsIo::fileClose(uint16_t timeout)
{
  (void)timeout;
  mIsOpen = false;
  if (mFd < 0) {
    return Fail(EBADF);
  }
  int rc = ::close(mFd);
  // Forgotten even when close reports an error, since Linux has released the number by then and a
  // second close could hit another thread's file.
  mFd = -1;
  return rc ? Fail(errno) : 0;
}

int FsIo::fileStat(struct stat* buf, uint16_t timeout)
{
  (void)timeout;
  if (!buf) {
    return Fail(EINVAL);
  }
  int rc = (mFd >= 0) ? ::fstat(mFd, buf) : ::stat(mFilePath.c_str(), buf);
  return rc ? Fail(errno) : 0;
}

//------------------------------------------------------------------------------
// Extended attributes
//------------------------------------------------------------------------------
int FsIo::attrSet(const char* name, const char* value, size_t len)
{
  // A null value is accepted only together with length 0, which stores an empty attribute.
  if (!name || (!value && len)) {
    return Fail(EINVAL);
  }
  int rc = (mFd >= 0) ? fsetxattr(mFd, name, value, len, 0)
                      : setxattr(mFilePath.c_str(), name, value, len, 0);
  return rc ? Fail(errno) : 0;
}

int FsIo::attrSet(const std::string& key, const std::string& value)
{
  return attrSet(key.c_str(), value.data(), value.size());
}

int FsIo::attrGet(const char* name, char* value, size_t& size)
{
  if (!name || !value) {
    return Fail(EINVAL);
  }
  ssize_t n = (mFd >= 0) ? fgetxattr(mFd, name, value, size)
                         : getxattr(mFilePath.c_str(), name, value, size);
  if (n < 0) {
    return Fail(errno);
  }
  // The size turns from capacity into value length only on success. No terminating zero is added,
  // so callers must use the length.
  size = static_cast<size_t>(n);
  return 0;
}

int FsIo::attrGet(const std::string& key, std::string& value)
{
  value.clear();
  // Most attributes (flags, checksums, names) are short: one read into a
  // small buffer, and only a longer value asks for its size first
  {
    char small[256];
    ssize_t n = (mFd >= 0)
                  ? fgetxattr(mFd, key.c_str(), small, sizeof(small))
                  : getxattr(mFilePath.c_str(), key.c_str(), small,
                             sizeof(small));
    if (n >= 0) {
      value.assign(small, static_cast<size_t>(n));
      return 0;
    }
    // ERANGE means the value exists but exceeds 256 bytes. Any other error, such as ENODATA, is
    // final.
    if (errno != ERANGE) {
      return Fail(errno);
    }
  }
  // A 300-byte value is first measured (300), then read into a buffer of that size. Another
  // process may enlarge it in between, so the pair is repeated, at most eight times, before ERANGE
  // is reported.
  for (int attempt = 0; attempt < 8; ++attempt) {
    ssize_t need = (mFd >= 0)
                     ? fgetxattr(mFd, key.c_str(), nullptr, 0)
                     : getxattr(mFilePath.c_str(), key.c_str(), nullptr, 0);
    if (need < 0) {
      return Fail(errno);
    }
    std::string buf(static_cast<size_t>(need), '\0');
    ssize_t n = (mFd >= 0)
                  ? fgetxattr(mFd, key.c_str(), buf.data(), buf.size())
                  : getxattr(mFilePath.c_str(), key.c_str(), buf.data(),
                             buf.size());
    if (n < 0 && errno == ERANGE) {
      continue; // grew between the two calls
    }
    if (n < 0) {
      return Fail(errno);
    }
    buf.resize(static_cast<size_t>(n));
    value = std::move(buf);
    return 0;
  }
  return Fail(ERANGE);
}

int FsIo::attrDelete(const char* name)
{
  if (!name) {
    return Fail(EINVAL);
  }
  int rc = (mFd >= 0) ? fremovexattr(mFd, name)
                      : removexattr(mFilePath.c_str(), name);
  return rc ? Fail(errno) : 0;
}

int FsIo::attrList(std::vector<std::string>& list)
{
  list.clear();
  for (int attempt = 0; attempt < 8; ++attempt) {
    ssize_t need = (mFd >= 0) ? flistxattr(mFd, nullptr, 0)
                              : listxattr(mFilePath.c_str(), nullptr, 0);
    if (need < 0) {
      return Fail(errno);
    }
    std::string buf(static_cast<size_t>(need), '\0');
    ssize_t n = (mFd >= 0) ? flistxattr(mFd, buf.data(), buf.size())
                           : listxattr(mFilePath.c_str(), buf.data(), buf.size());
    if (n < 0 && errno == ERANGE) {
      continue;
    }
    if (n < 0) {
      return Fail(errno);
    }
    // The kernel returns names back to back, each ended by a zero byte. For "user.a" and "user.b",
    // n is 14: the first name spans 0 to 6, the second 7 to 13, and pos 14 ends the loop.
    for (size_t pos = 0; pos < static_cast<size_t>(n);) {
      size_t end = buf.find('\0', pos);
      if (end == std::string::npos || end > static_cast<size_t>(n)) {
        end = static_cast<size_t>(n);
      }
      if (end > pos) {
        list.emplace_back(buf, pos, end - pos);
      }
      pos = end + 1;
    }
    return 0;
  }
  return Fail(ERANGE);
}

//------------------------------------------------------------------------------
// Tree walk
//------------------------------------------------------------------------------
FtsHandle* FsIo::ftsOpen()
{
  struct stat st;
  // fts_open accepts a missing path and reports it only while reading, so this check makes the
  // open itself fail.
  if (::stat(mFilePath.c_str(), &st)) {
    Fail(errno);
    return nullptr;
  }
  char* paths[] = {const_cast<char*>(mFilePath.c_str()), nullptr};
  // FTS_PHYSICAL reports symbolic links as links instead of following them. FTS_NOCHDIR keeps the
  // working directory, which all threads of the process share, unchanged.
  FTS* tree = fts_open(paths, FTS_PHYSICAL | FTS_NOCHDIR, nullptr);
  if (!tree) {
    Fail(errno);
    return nullptr;
  }
  return new PosixFtsHandle(tree);
}

std::string FsIo::ftsRead(FtsHandle* handle)
{
  auto* h = dynamic_cast<PosixFtsHandle*>(handle);
  if (!h || !h->tree) {
    return "";
  }
  // Directories, links and other entries that are not regular files are skipped. The path is
  // copied into the result, because fts reuses its buffer on the next read.
  while (FTSENT* node = fts_read(h->tree)) {
    if (node->fts_info == FTS_F) {
      return node->fts_path;
    }
  }
  return "";
}

int FsIo::ftsClose(FtsHandle* handle)
{
  auto* h = dynamic_cast<PosixFtsHandle*>(handle);
  if (!h) {
    return Fail(EINVAL);
  }
  int rc = 0;
  if (h->tree) {
    rc = fts_close(h->tree);
    // Keeps the destructor from closing the stream a second time.
    h->tree = nullptr;
  }
  // Saved before the delete, which may change errno.
  int err = errno;
  delete h;
  return rc ? Fail(err) : 0;
}

int FsIo::Statfs(struct statfs* buf)
{
  if (!buf) {
    return Fail(EINVAL);
  }
  return ::statfs(mFilePath.c_str(), buf) ? Fail(errno) : 0;
}

} // namespace kiv::fst
