#include "sync/ForwardFile.hh"

#include "common/Logging.hh"
#include "sync/FollowerCommon.hh"

#include <XrdCl/XrdClFile.hh>
#include <XrdCl/XrdClFileSystem.hh>
#include <XrdCl/XrdClURL.hh>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace kiv::sync {

namespace {

//! Closes the local descriptor on every way out.
struct LocalFd {
  int fd = -1;
  ~LocalFd()
  {
    if (fd >= 0) {
      close(fd);
    }
  }
};

//! Remote file objects of earlier calls. A client worker can still hold an
//! object's state for a moment after the call that used it returned (it
//! finishes its callback after waking the caller), so an object is kept
//! until a later call's first remote request has completed, long after.
std::vector<std::unique_ptr<XrdCl::File>> sRetired;

//! Closes the remote file (if open) when the call ends, so the server has
//! seen the close when the next pass opens the file again, then keeps the
//! object in sRetired.
struct RemoteFile {
  std::unique_ptr<XrdCl::File> file = std::make_unique<XrdCl::File>(true);
  ~RemoteFile()
  {
    if (file->IsOpen()) {
      XrdCl::XRootDStatus st = file->Close();
      (void) st;
    }

    sRetired.push_back(std::move(file));
  }
};

} // namespace

bool forwardFile(XrdOucString filename, XrdOucString destfilename)
{
  const std::string dest = destfilename.c_str() ? destfilename.c_str() : "";
  const char* local = filename.c_str() ? filename.c_str() : "";
  std::string path;

  if (!RemotePathOfDestination(dest, path)) {
    kiv_static_crit("illegal destination specified %s", MaskedUrl(dest).c_str());
    exit(-1);
  }

  XrdCl::URL url(dest);

  // The client would read a port such as 70000 as another one (4464).
  const bool portOk = DestinationPortValid(dest);

  if (!portOk) {
    kiv_static_err("invalid port in destination %s - a port must lie in 1..65535",
                   MaskedUrl(dest).c_str());
  }

  if (!portOk || !url.IsValid()) {
    kiv_static_err("error=URL is not valid: %s", MaskedUrl(dest).c_str());
    exit(-1);
  }

  // The local file first: a name that is no longer a regular file (a link
  // or a special file put in its place after the directory walk) is neither
  // followed nor read, and no remote file is created for it.
  LocalFd src;
  src.fd = open(local, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);

  if (src.fd < 0) {
    kiv_static_err("cannot open source file %s - errno=%d ", local, errno);
    return false;
  }

  struct stat buf;

  if (fstat(src.fd, &buf)) {
    kiv_static_err("cannot stat source file %s - errno=%d ", local, errno);
    return false;
  }

  if (!S_ISREG(buf.st_mode)) {
    kiv_static_err("cannot open source file %s - errno=%d ", local, EINVAL);
    return false;
  }

  // Update an existing remote file, create a missing one.
  XrdCl::OpenFlags::Flags flags = XrdCl::OpenFlags::New | XrdCl::OpenFlags::MakePath;
  {
    XrdCl::FileSystem fs(url);
    XrdCl::StatInfo* info = nullptr;
    XrdCl::XRootDStatus st = fs.Stat(path, info);
    delete info;
    // A request completed: the file objects of earlier calls are done with.
    sRetired.clear();

    if (st.IsOK()) {
      flags = XrdCl::OpenFlags::Update | XrdCl::OpenFlags::MakePath;
    }
  }

  const XrdCl::Access::Mode mode = XrdCl::Access::UR | XrdCl::Access::UW |
                                   XrdCl::Access::GR | XrdCl::Access::GW |
                                   XrdCl::Access::OR;
  auto remote = std::make_unique<RemoteFile>();

  if (!remote->file->Open(dest, flags, mode).IsOK()) {
    kiv_static_err("cannot open remote file %s\n", MaskedUrl(dest).c_str());
    return false;
  }

  XrdCl::StatInfo* info = nullptr;
  XrdCl::XRootDStatus st = remote->file->Stat(true, info);
  std::unique_ptr<XrdCl::StatInfo> rinfo(info);

  if (!st.IsOK() || !rinfo) {
    kiv_static_err("cannot stat destination file %s", MaskedUrl(dest).c_str());
    return false;
  }

  const int64_t size = buf.st_size;

  if (static_cast<int64_t>(rinfo->GetSize()) == size) {
    return true;
  }

  if (!remote->file->Truncate(0).IsOK()) {
    kiv_static_err("cannot truncate remote file");
    return false;
  }

  if (size == 0) {
    return true;
  }

  // Blocks are read with pread, never through a mapping: a source that
  // shrinks while it is sent gives a short read, and then nothing more is
  // written (never zeros in place of data); the file is tried again at the
  // next check.
  std::unique_ptr<char[]> block(new char[static_cast<size_t>(std::min(size, kCopyWindow))]);

  for (int64_t offset = 0; offset < size; offset += kCopyWindow) {
    const int64_t length = std::min(size - offset, kCopyWindow);
    const int64_t got = ReadSource(src.fd, block.get(), length, offset);

    if (got < 0) {
      kiv_static_err("cannot read source file %s at %llu - errno=%d ", local,
                     static_cast<unsigned long long>(offset), errno);
      return false;
    }

    if (got < length) {
      kiv_static_err("source file %s shrank while being sent (%lld bytes at %llu, "
                     "%lld expected) - nothing more written",
                     local, static_cast<long long>(got),
                     static_cast<unsigned long long>(offset), static_cast<long long>(length));
      return false;
    }

    if (!remote->file->Write(static_cast<uint64_t>(offset),
                            static_cast<uint32_t>(length),
                            block.get()).IsOK()) {
      kiv_static_err("cannot write remote block at %llu/%lu\n",
                     static_cast<unsigned long long>(offset),
                     static_cast<unsigned long>(length));
      return false;
    }
  }

  // A failed close means the server may not hold the data: report it.
  XrdCl::XRootDStatus cst = remote->file->Close();

  if (!cst.IsOK()) {
    kiv_static_err("cannot close remote file %s", MaskedUrl(dest).c_str());
    return false;
  }

  return true;
}

} // namespace kiv::sync
