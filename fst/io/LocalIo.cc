/*
 * Carries out file operations by passing them to the owning open file, mLogicalFile, and works on
 * that file's descriptor when space is reserved or released. A successful fileOpen sets mIsOpen
 * and fileClose clears it; the flag decides whether fileStat asks the owner or the path, and
 * whether the destructor still has to close. The asynchronous variants do their work before they
 * return. Without an owner the data calls fail with -1, while stat and removal fall back to the
 * path.
 */
#include "fst/io/LocalIo.hh"

#include "common/Logging.hh"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace kiv::fst {

namespace {

//! Range of an XFS space (un)reservation request.
struct XfsFlock64 {
  int16_t l_type;
  int16_t l_whence;
  int64_t l_start;
  int64_t l_len;
  int32_t l_sysid;
  uint32_t l_pid;
  int32_t l_pad[4];
};
// The kernel reads this struct by its layout, and its size is also part of the request number.
// Four bytes of padding follow l_whence so that l_start is aligned: 2+2+4+8+8+4+4+16 = 48.
static_assert(sizeof(XfsFlock64) == 48, "XFS request layout");

constexpr unsigned long kXfsIocResvsp64 = 1076910122;   // reserve space
constexpr unsigned long kXfsIocUnresvsp64 = 1076910123; // release it
// _IOW packs the direction, the argument size, the letter and the number into one value. The first
// constant is 0x4030582a: 0x30 is the 48 byte size, 0x58 is 'X' and 0x2a is 42. A change of the
// struct's size would therefore break this check too.
static_assert(kXfsIocResvsp64 == _IOW('X', 42, XfsFlock64) &&
                kXfsIocUnresvsp64 == _IOW('X', 43, XfsFlock64),
              "XFS reservation request numbers");

} // namespace

LocalIo::LocalIo(const std::string& path, LocalIoOwner* file,
                 const XrdSecEntity* client)
  : FsIo(path, "LocalIo"), mLogicalFile(file), mSecEntity(client)
{
  // The flag is inherited, so it cannot stand in the initializer list.
  mIsOpen = false;
}

LocalIo::~LocalIo()
{
  // After an explicit fileClose the flag is false, so the owner is not asked to close a second
  // time.
  if (mIsOpen) {
    fileClose(0);
  }
}

int LocalIo::fileOpen(int flags, mode_t mode, const std::string& opaque,
                      uint16_t timeout)
{
  (void)timeout;
  if (!mLogicalFile) {
    kiv_err("msg=\"logical file must exist already\"");
    errno = EINVAL;
    return -1;
  }
  // Cleared so that the error logged below cannot be a leftover from an earlier call.
  errno = 0;
  kiv_info("flags=%x path=%s", flags, mFilePath.c_str());
  int retc = mLogicalFile->openofs(mFilePath.c_str(), flags, mode, mSecEntity,
                                   opaque.c_str());
  if (retc == 0) {
    // Set on success only; from here on fileStat goes to the owner and the destructor will close.
    mIsOpen = true;
  } else {
    kiv_err("msg=\"openofs failed\" errno=%d retc=%d", errno, retc);
  }
  return retc;
}

std::future<XrdCl::XRootDStatus>
LocalIo::fileOpenAsync(int flags, mode_t mode, const std::string& opaque,
                       uint16_t timeout)
{
  // The open has already finished when the future is built, so a caller gains no parallelism from
  // this variant.
  return ReadyStatus(fileOpen(flags, mode, opaque, timeout) == 0,
                     "failed open");
}

int64_t LocalIo::fileRead(off_t offset, char* buffer, size_t length,
                          uint16_t timeout)
{
  (void)timeout;
  kiv_debug("offset = %lld, length = %lld", static_cast<long long>(offset),
            static_cast<long long>(length));
  if (!mLogicalFile) {
    errno = EBADF;
    return -1;
  }
  return mLogicalFile->readofs(offset, buffer, static_cast<int64_t>(length));
}

int64_t LocalIo::fileReadPrefetch(off_t offset, char* buffer, size_t length,
                                  uint16_t timeout)
{
  // There is no prefetching here: this is the same blocking read, with the same result.
  return fileRead(offset, buffer, length, timeout);
}

int64_t LocalIo::fileReadAsync(off_t offset, char* buffer, size_t length,
                               uint16_t timeout)
{
  return fileRead(offset, buffer, length, timeout);
}

int64_t LocalIo::fileReadV(XrdCl::ChunkList& chunkList, uint16_t timeout)
{
  (void)timeout;
  kiv_debug("read count=%i", static_cast<int>(chunkList.size()));
  if (!mLogicalFile) {
    errno = EBADF;
    return -1;
  }
  // Each chunk becomes one entry in the same order. Only the descriptions are copied: the data
  // pointers are the caller's buffers, which must stay valid during the read.
  std::vector<XrdOucIOVec> vec(chunkList.size());
  for (size_t i = 0; i < chunkList.size(); ++i) {
    vec[i].offset = static_cast<long long>(chunkList[i].offset);
    vec[i].size = static_cast<int>(chunkList[i].length);
    vec[i].info = 0;
    vec[i].data = static_cast<char*>(chunkList[i].buffer);
  }
  int64_t nread = mLogicalFile->readvofs(vec.data(),
                                         static_cast<uint32_t>(vec.size()));
  // A failed vector read is a failure, never "0 bytes"
  return nread < 0 ? -1 : nread;
}

int64_t LocalIo::fileReadVAsync(XrdCl::ChunkList& chunkList, uint16_t timeout)
{
  return fileReadV(chunkList, timeout);
}

int64_t LocalIo::fileWrite(off_t offset, const char* buffer, size_t length,
                           uint16_t timeout)
{
  (void)timeout;
  kiv_debug("offset = %lld, length = %lld", static_cast<long long>(offset),
            static_cast<long long>(length));
  if (!mLogicalFile) {
    errno = EBADF;
    return -1;
  }
  return mLogicalFile->writeofs(offset, buffer, static_cast<int64_t>(length));
}

int64_t LocalIo::fileWriteAsync(off_t offset, const char* buffer,
                                size_t length, uint16_t timeout)
{
  return fileWrite(offset, buffer, length, timeout);
}

std::future<XrdCl::XRootDStatus>
LocalIo::fileWriteAsync(const char* buffer, off_t offset, size_t length)
{
  // A short write counts as a failure: with length 4096 and 1000 bytes written the comparison
  // fails. The parameter order also differs from the other fileWriteAsync, with the buffer before
  // the offset.
  return ReadyStatus(fileWrite(offset, buffer, length, 0) ==
                       static_cast<int64_t>(length),
                     "failed write");
}

int LocalIo::fileTruncate(off_t offset, uint16_t timeout)
{
  (void)timeout;
  if (!mLogicalFile) {
    errno = EBADF;
    return -1;
  }
  return mLogicalFile->truncateofs(offset);
}

std::future<XrdCl::XRootDStatus>
LocalIo::fileTruncateAsync(off_t offset, uint16_t timeout)
{
  return ReadyStatus(fileTruncate(offset, timeout) == 0, "failed truncate");
}

int LocalIo::OwnerFd(bool& xfs)
{
  // Set before the first return, so the caller's flag is defined even when no descriptor is found.
  xfs = false;
  if (!mLogicalFile) {
    return -1;
  }
  int fd = mLogicalFile->fdofs();
  if (fd < 0) {
    return -1;
  }
  struct statfs sfs;
  struct stat st;
  // If either query fails, xfs stays false and the descriptor is still returned, so the callers
  // take their generic branch instead of failing.
  if (!fstatfs(fd, &sfs) && !fstat(fd, &st) &&
      (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) &&
      static_cast<long>(sfs.f_type) == kXfsMagic) {
    xfs = true;
  }
  return fd;
}

int LocalIo::fileFallocate(size_t length)
{
  kiv_debug("msg=\"fallocate\" length=%lli", static_cast<long long>(length));
  bool xfs = false;
  int fd = OwnerFd(xfs);
  if (fd < 0) {
    return -1;
  }
  if (xfs) {
    // The empty braces zero the fields not set below, including the padding words.
    XfsFlock64 fl {};
    // SEEK_SET makes l_start an absolute offset, so the request covers bytes 0 up to length.
    // Unlike posix_fallocate, this reservation leaves the visible file size unchanged.
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = static_cast<int64_t>(length);
    return ioctl(fd, kXfsIocResvsp64, &fl);
  }
  // posix_fallocate returns the error number itself and does not set errno, whereas the ioctl
  // gives -1 with errno. Callers should test for nonzero, not for a negative value.
  return posix_fallocate(fd, 0, static_cast<off_t>(length));
}

int LocalIo::fileFdeallocate(off_t fromOffset, off_t toOffset)
{
  kiv_debug("msg=\"fdeallocate\" from=%lli to=%lli",
            static_cast<long long>(fromOffset),
            static_cast<long long>(toOffset));
  bool xfs = false;
  int fd = OwnerFd(xfs);
  if (fd < 1) {
    return -1;
  }
  if (xfs) {
    XfsFlock64 fl {};
    fl.l_whence = SEEK_SET;
    fl.l_start = fromOffset;
    // The end offset is exclusive: from 4096 to 12288 releases 8192 bytes.
    fl.l_len = toOffset - fromOffset;
    return ioctl(fd, kXfsIocUnresvsp64, &fl);
  }
  // toOffset plays no part in this branch; everything from fromOffset to the end of the file goes.
  return ftruncate(fd, fromOffset);
}

int LocalIo::fileRemove(uint16_t timeout)
{
  (void)timeout;
  struct stat buf;
  if (fileStat(&buf, 0)) {
    // A missing file is nothing to remove; any other stat failure is a
    // failure of the removal, never a success.
    return (errno == ENOENT || errno == ENOTDIR) ? 0 : -1;
  }
  // The owner's physical path takes precedence, since that is where the replica lies on disk.
  const std::string path = mLogicalFile ? mLogicalFile->GetFstPath()
                                        : mFilePath;
  return unlink(path.c_str());
}

int LocalIo::fileSync(uint16_t timeout)
{
  (void)timeout;
  if (!mLogicalFile) {
    errno = EBADF;
    return -1;
  }
  return mLogicalFile->syncofs();
}

int LocalIo::fileExists()
{
  struct stat buf;
  // Follows the stat convention: 0 means the file exists, nonzero that it could not be examined.
  return fileStat(&buf, 0);
}

int LocalIo::fileClose(uint16_t timeout)
{
  (void)timeout;
  // Cleared before the outcome is known, so a failed close is not repeated by the destructor.
  mIsOpen = false;
  if (!mLogicalFile) {
    errno = EBADF;
    return -1;
  }
  return mLogicalFile->closeofs();
}

int LocalIo::fileStat(struct stat* buf, uint16_t timeout)
{
  (void)timeout;
  if (!buf) {
    errno = EINVAL;
    return -1;
  }
  // Before the open and after the close the owner has no open replica to ask, so the path is
  // examined instead.
  if (mLogicalFile && mIsOpen) {
    return mLogicalFile->statofs(buf);
  }
  return ::stat(mFilePath.c_str(), buf);
}

} // namespace kiv::fst
