/*
 * Performs the I/O of one open file through a single FileIo object, chosen from the path at
 * construction and owned until destruction. For a local path the calls travel through LocalIo back
 * to the open file's own operations. The object may be absent, which is why the operations check
 * for it before forwarding. LayoutPlugin picks the layout class from the type bits of the layout
 * id.
 */
#include "fst/layout/Layout.hh"

#include "common/Logging.hh"
#include "fst/XrdFstOfsFile.hh"
#include "fst/io/FileIoPlugin.hh"

#include <cerrno>

namespace kiv::fst {

Layout::Layout(XrdFstOfsFile* file, unsigned long lid,
               const XrdSecEntity* client, XrdOucErrInfo* outError,
               const std::string& path, uint16_t timeout)
  : mName("plain"), mLayoutId(lid), mLocalPath(path), mError(outError),
    mTimeout(timeout)
{
  // The result is null for schemes the factory does not serve. A constructor cannot return that,
  // so it surfaces as EINVAL in Open.
  mFileIo.reset(FileIoPlugin::GetIoObject(path, file, client));
}

Layout::~Layout() = default;

int Layout::Open(int flags, mode_t mode, const char* opaque)
{
  // A null opaque becomes an empty text. The explicit std::string also selects the other overload;
  // passing the pointer on would call this method again.
  return Open(flags, mode, std::string(opaque ? opaque : ""));
}

int Layout::Open(int flags, mode_t mode, const std::string& opaque)
{
  if (!mFileIo) {
    mLastErrCode = EINVAL;
    errno = EINVAL;
    return -1;
  }

  // With errno cleared, a failure that sets no code is recorded as EIO below and not as some older
  // error.
  errno = 0;
  int rc = mFileIo->fileOpen(flags, mode, opaque, mTimeout);

  if (rc) {
    // Written on failure only. A success leaves the previous code in place, so read it only after
    // a failed call.
    mLastErrCode = errno ? errno : EIO;
  }

  return rc;
}

int64_t Layout::Read(off_t offset, char* buffer, size_t length, bool)
{
  int64_t rc = mFileIo ? mFileIo->fileRead(offset, buffer, length, mTimeout)
                       : -1;

  if (rc < 0) {
    mLastErrCode = errno ? errno : EIO;
  }

  return rc;
}

int64_t Layout::ReadV(XrdCl::ChunkList& chunkList, uint32_t)
{
  if (!mFileIo) {
    return -1;
  }

  return mFileIo->fileReadV(chunkList, mTimeout);
}

int64_t Layout::Write(off_t offset, const char* buffer, size_t length)
{
  if (!mFileIo) {
    mLastErrCode = EBADF;
    return -1;
  }

  errno = 0;
  int64_t rc = mFileIo->fileWrite(offset, buffer, length, mTimeout);

  // A count smaller than length is no error here; it goes to the caller unchanged, who must
  // compare it.
  if (rc < 0) {
    mLastErrCode = errno ? errno : EIO;
  }

  return rc;
}

int Layout::Truncate(off_t offset)
{
  return mFileIo ? mFileIo->fileTruncate(offset, mTimeout) : -1;
}

int Layout::Fallocate(size_t length)
{
  return mFileIo ? mFileIo->fileFallocate(length) : -1;
}

int Layout::Fdeallocate(off_t fromOffset, off_t toOffset)
{
  return mFileIo ? mFileIo->fileFdeallocate(fromOffset, toOffset) : -1;
}

int Layout::Remove()
{
  return mFileIo ? mFileIo->fileRemove(mTimeout) : -1;
}

int Layout::Sync()
{
  return mFileIo ? mFileIo->fileSync(mTimeout) : -1;
}

int Layout::Close()
{
  return mFileIo ? mFileIo->fileClose(mTimeout) : -1;
}

int Layout::Stat(struct stat* buf)
{
  return mFileIo ? mFileIo->fileStat(buf, mTimeout) : -1;
}

int Layout::Fctl(const std::string& cmd, const XrdSecEntity*)
{
  return mFileIo ? mFileIo->fileFctl(cmd, mTimeout) : -1;
}

int Layout::Redirect(const char*)
{
  return 0;
}

ReplicaLayout::ReplicaLayout(XrdFstOfsFile* file, unsigned long lid,
                             const XrdSecEntity* client,
                             XrdOucErrInfo* outError, const std::string& path,
                             uint16_t timeout)
  : Layout(file, lid, client, outError, path, timeout)
{
  // The base constructor has already set "plain". The name is the only difference; the I/O is
  // inherited as it is.
  mName = "replica";
}

Layout* LayoutPlugin::GetLayoutObject(XrdFstOfsFile* file, unsigned long lid,
                                      const XrdSecEntity* client,
                                      XrdOucErrInfo* outError,
                                      const char* path, uint16_t timeout,
                                      bool storeRecovery)
{
  // A null path is turned into an empty one before the other overload is called.
  return GetLayoutObject(file, lid, client, outError,
                         std::string(path ? path : ""), timeout,
                         storeRecovery);
}

Layout* LayoutPlugin::GetLayoutObject(XrdFstOfsFile* file, unsigned long lid,
                                      const XrdSecEntity* client,
                                      XrdOucErrInfo* outError,
                                      const std::string& lpath,
                                      uint16_t timeout, bool storeRecovery)
{
  (void) storeRecovery;

  // The type sits in bits 4 to 7: lid 0x12 gives (0x12 >> 4) & 0xf = 1, a replica layout, and 0x20
  // gives 2, which ends in the default branch. The caller owns the returned object and must handle
  // nullptr.
  switch (GetLayoutType(lid)) {
  case kPlain:
    return new PlainLayout(file, lid, client, outError, lpath, timeout);

  case kReplica:
    return new ReplicaLayout(file, lid, client, outError, lpath, timeout);

  default:
    // Striped layouts need the striping algorithms of the I/O library,
    // which this build does not have.
    return nullptr;
  }
}

} // namespace kiv::fst
