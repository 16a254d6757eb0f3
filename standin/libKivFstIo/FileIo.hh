#pragma once
// Interface of every replica I/O object (local or remote), namespace kiv::fst.
//
// Conventions: integer results are 0 on success and -1 on failure with errno
// set (also kept in mLastErrNo); byte counts are signed 64-bit, negative on
// failure. Timeouts are seconds, 0 meaning none; local implementations ignore
// them. Open flags and modes are the POSIX ones (e.g. O_RDWR|O_CREAT|O_APPEND).

#include "common/LogId.hh"
#include "standin/libKivFstIo/Statfs.hh"

#include "XrdCl/XrdClXRootDResponses.hh"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace kiv::fst {

//! Handle of a tree walk started by ftsOpen; released by ftsClose.
class FtsHandle {
public:
  virtual ~FtsHandle() = default;
};

class FileIo : public kiv::common::LogId {
public:
  FileIo(const std::string& path, const std::string& type)
    : mFilePath(path), mType(type)
  {
  }
  ~FileIo() override = default;

  virtual int fileOpen(int flags, mode_t mode = 0,
                       const std::string& opaque = "", uint16_t timeout = 0) = 0;
  //! Asynchronous open with an I/O handler: not supported here (-1).
  virtual int fileOpenAsync(void* io_handler, int flags, mode_t mode,
                            const std::string& opaque, uint16_t timeout)
  {
    (void)io_handler;
    (void)flags;
    (void)mode;
    (void)opaque;
    (void)timeout;
    return -1;
  }
  //! Open, answered through a future: success, or stError/errUnknown/EIO
  //! with the message "failed open".
  virtual std::future<XrdCl::XRootDStatus>
  fileOpenAsync(int flags, mode_t mode = 0, const std::string& opaque = "",
                uint16_t timeout = 0);
  virtual int64_t fileRead(off_t offset, char* buffer, size_t length,
                           uint16_t timeout = 0) = 0;
  virtual int64_t fileReadPrefetch(off_t offset, char* buffer, size_t length,
                                   uint16_t timeout = 0)
  {
    return fileRead(offset, buffer, length, timeout);
  }
  virtual int64_t fileReadAsync(off_t offset, char* buffer, size_t length,
                                uint16_t timeout = 0)
  {
    return fileRead(offset, buffer, length, timeout);
  }
  //! Vector read: every chunk (offset, length, buffer); total bytes read.
  virtual int64_t fileReadV(XrdCl::ChunkList& chunkList,
                            uint16_t timeout = 0) = 0;
  virtual int64_t fileReadVAsync(XrdCl::ChunkList& chunkList,
                                 uint16_t timeout = 0)
  {
    return fileReadV(chunkList, timeout);
  }
  virtual int64_t fileWrite(off_t offset, const char* buffer, size_t length,
                            uint16_t timeout = 0) = 0;
  virtual int64_t fileWriteAsync(off_t offset, const char* buffer,
                                 size_t length, uint16_t timeout = 0)
  {
    return fileWrite(offset, buffer, length, timeout);
  }
  //! Write answered through a future: success when all length bytes were
  //! written, else stError/errUnknown/EIO "failed write".
  virtual std::future<XrdCl::XRootDStatus>
  fileWriteAsync(const char* buffer, off_t offset, size_t length);
  virtual void CleanReadCache() {}
  virtual int fileWaitAsyncIO() { return 0; }
  virtual int fileTruncate(off_t offset, uint16_t timeout = 0) = 0;
  //! Truncate answered through a future ("failed truncate" on failure).
  virtual std::future<XrdCl::XRootDStatus>
  fileTruncateAsync(off_t offset, uint16_t timeout = 0);
  virtual int fileFallocate(size_t length) = 0;
  virtual int fileFdeallocate(off_t fromOffset, off_t toOffset) = 0;
  //! 0 when removed; -1 with errno ENOENT when the file was already absent.
  virtual int fileRemove(uint16_t timeout = 0) = 0;
  virtual int fileSync(uint16_t timeout = 0) = 0;
  //! Handler of asynchronous requests: none for synchronous objects.
  virtual void* fileGetAsyncHandler() { return nullptr; }
  //! 0 when the file exists, else -1 with errno (ENOENT when missing).
  virtual int fileExists() = 0;
  virtual int fileClose(uint16_t timeout = 0) = 0;
  virtual int fileStat(struct stat* buf, uint16_t timeout = 0) = 0;
  virtual int fileFctl(const std::string& cmd, uint16_t timeout = 0)
  {
    (void)cmd;
    (void)timeout;
    return 0;
  }

  // Extended attributes of the file (names with their namespace prefix,
  // e.g. "user.kiv.checksum").
  virtual int attrSet(const char* name, const char* value, size_t len) = 0;
  virtual int attrSet(const std::string& key, const std::string& value) = 0;
  //! size: capacity of value on entry, length of the value on success.
  virtual int attrGet(const char* name, char* value, size_t& size) = 0;
  virtual int attrGet(const std::string& key, std::string& value) = 0;
  //! 0 when deleted; -1 with errno ENODATA (no such attribute) or ENOENT
  //! (no such file) when there was nothing to delete.
  virtual int attrDelete(const char* name) = 0;
  virtual int attrList(std::vector<std::string>& list) = 0;

  // Walk over the regular files under the object's path: ftsRead gives one
  // full path per call and the empty text at the end.
  virtual FtsHandle* ftsOpen() = 0;
  virtual std::string ftsRead(FtsHandle* handle) = 0;
  //! Releases the handle; 0 on success.
  virtual int ftsClose(FtsHandle* handle) = 0;

  virtual int Statfs(struct statfs* buf) = 0;

  //! Status of a synchronous operation as XRootD client status.
  static std::future<XrdCl::XRootDStatus> ReadyStatus(bool ok,
                                                      const char* failure)
  {
    std::promise<XrdCl::XRootDStatus> p;
    p.set_value(ok ? XrdCl::XRootDStatus()
                   : XrdCl::XRootDStatus(XrdCl::stError, XrdCl::errUnknown,
                                         5 /* EIO */, failure));
    return p.get_future();
  }

  //! A fresh statfs sample of the file system holding the path (slot
  //! Statfs), or nothing when that fails.
  std::unique_ptr<kiv::common::Statfs> GetStatfs()
  {
    struct statfs buf {};
    if (Statfs(&buf)) {
      return nullptr;
    }
    return std::make_unique<kiv::common::Statfs>(buf);
  }

  const std::string& GetIoType() const { return mType; }
  const std::string& GetPath() const { return mFilePath; }
  const std::string& GetLastUrl() const { return mLastUrl; }
  const std::string& GetLastTriedUrl() const { return mLastTriedUrl; }
  const std::string& GetLastErrMsg() const { return mLastErrMsg; }
  int GetLastErrCode() const { return mLastErrCode; }
  int GetLastErrNo() const { return mLastErrNo; }

protected:
  std::string mFilePath;
  const std::string mType;
  std::string mLastUrl;
  std::string mLastTriedUrl;
  std::string mLastErrMsg;
  int mLastErrCode = 0;
  int mLastErrNo = 0;
  bool mIsOpen = false;
};

inline std::future<XrdCl::XRootDStatus>
FileIo::fileOpenAsync(int flags, mode_t mode, const std::string& opaque,
                      uint16_t timeout)
{
  return ReadyStatus(fileOpen(flags, mode, opaque, timeout) == 0,
                     "failed open");
}

inline std::future<XrdCl::XRootDStatus>
FileIo::fileWriteAsync(const char* buffer, off_t offset, size_t length)
{
  return ReadyStatus(fileWrite(offset, buffer, length, 0) ==
                       static_cast<int64_t>(length),
                     "failed write");
}

inline std::future<XrdCl::XRootDStatus>
FileIo::fileTruncateAsync(off_t offset, uint16_t timeout)
{
  return ReadyStatus(fileTruncate(offset, timeout) == 0, "failed truncate");
}

} // namespace kiv::fst
