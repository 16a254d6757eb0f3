/*
 * Serves one remote file named by a URL through the synchronous XrdCl client calls. Reading,
 * writing, truncating and syncing go through mFile and need a successful fileOpen, while removal,
 * attributes and tree walks build a short-lived FileSystem client from the URL and work without an
 * open file. The stat call uses whichever of the two applies. Client statuses are turned into
 * errno values by the Fail overloads, so callers see the same 0 or -1 results as for a local file.
 */
#include "standin/libKivFstIo/XrdIo.hh"

#include "XProtocol/XProtocol.hh"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace kiv::fst {

namespace {

//! URL without its opaque part.
std::string WithoutOpaque(const std::string& url)
{
  // The opaque part, everything from the first '?', is cut off, so the URLs kept for reporting do
  // not carry the open parameters: "path?a=1" becomes "path".
  const size_t q = url.find('?');
  return q == std::string::npos ? url : url.substr(0, q);
}

// Holds the complete result of a walk; next is the index of the file to hand out, and next equal
// to files.size() means the end.
class XrdFtsHandle : public FtsHandle {
public:
  std::vector<std::string> files;
  size_t next = 0;
};

// Builds a stat record from the few facts the server gives. Fields not set here, such as owner and
// inode, stay zero, and the access and change times repeat the modification time.
void FillStat(const XrdCl::StatInfo& info, struct stat* buf)
{
  memset(buf, 0, sizeof(*buf));
  buf->st_size = static_cast<off_t>(info.GetSize());
  buf->st_mtime = static_cast<time_t>(info.GetModTime());
  buf->st_ctime = buf->st_mtime;
  buf->st_atime = buf->st_mtime;
  const bool dir = info.TestFlags(XrdCl::StatInfo::IsDir);
  // A plain file that is readable and writable ends up as 0644, a directory with the same flags as
  // 0755.
  mode_t mode = dir ? S_IFDIR : S_IFREG;
  if (info.TestFlags(XrdCl::StatInfo::IsReadable)) {
    mode |= S_IRUSR | S_IRGRP | S_IROTH;
  }
  if (info.TestFlags(XrdCl::StatInfo::IsWritable)) {
    mode |= S_IWUSR;
  }
  if (dir || info.TestFlags(XrdCl::StatInfo::XBitSet)) {
    mode |= S_IXUSR | S_IXGRP | S_IXOTH;
  }
  buf->st_mode = mode;
  buf->st_nlink = 1;
  buf->st_blksize = 4096;
  // Rounded up to 512-byte units: 1000 bytes give 1511 / 512 = 2 blocks. This is derived from the
  // size, not from real disk usage.
  buf->st_blocks = (buf->st_size + 511) / 512;
}

} // namespace

XrdIo::XrdIo(const std::string& url)
  : FileIo(url, "XrdIo"), mUrl(url)
{
}

// The status of this last close is dropped, so a caller who must know whether the close worked has
// to call fileClose.
XrdIo::~XrdIo()
{
  if (mFile && mFile->IsOpen()) {
    XrdCl::XRootDStatus st = mFile->Close();
    (void)st;
  }
}

int XrdIo::Fail(int err, const std::string& msg)
{
  mLastErrNo = err;
  mLastErrCode = err;
  mLastErrMsg = msg;
  errno = err;
  return -1;
}

// Maps a client status to errno. Only an error sent by the server carries a protocol number that
// toErrno can translate; timeouts and bad arguments are mapped by hand, and everything else
// becomes EIO.
int XrdIo::Fail(const XrdCl::XRootDStatus& st)
{
  int err = EIO;
  if (st.code == XrdCl::errErrorResponse) {
    err = XProtocol::toErrno(static_cast<int>(st.errNo));
  } else if (st.code == XrdCl::errOperationExpired ||
             st.code == XrdCl::errSocketTimeout) {
    err = ETIMEDOUT;
  } else if (st.code == XrdCl::errInvalidArgs) {
    err = EINVAL;
  }
  // Keeps a failure from being recorded with errno 0 or a negative number.
  if (err <= 0) {
    err = EIO;
  }
  Fail(err, st.ToStr());
  // The other overload has just stored the errno value here; it is replaced by the client's own
  // code, so mLastErrCode and mLastErrNo differ after such a failure.
  mLastErrCode = static_cast<int>(st.code);
  return -1;
}

// Gives the server part with a trailing slash, which FileSystem clients are built from and ftsOpen
// puts before paths.
std::string XrdIo::ServerUrl() const
{
  return mUrl.GetProtocol() + "://" + mUrl.GetHostId() + "/";
}

std::string XrdIo::RemotePath() const
{
  return mUrl.GetPath();
}

// Translates POSIX flags into XrdCl open modes. Each call starts with a new File object, and an
// object already open is closed first. On failure mFile is released, so later data calls report
// EBADF.
int XrdIo::fileOpen(int flags, mode_t mode, const std::string& opaque,
                    uint16_t timeout)
{
  if (!mUrl.IsValid()) {
    return Fail(EINVAL, "invalid URL");
  }
  if (mFile && mFile->IsOpen()) {
    XrdCl::XRootDStatus st = mFile->Close(timeout);
    (void)st;
  }
  mFile = std::make_unique<XrdCl::File>();
  mIsOpen = false;

  std::string url = mFilePath;
  if (!opaque.empty()) {
    // A URL that already has a query is extended: "path?a=1" with opaque "b=2" becomes
    // "path?a=1&b=2".
    url += (url.find('?') == std::string::npos ? "?" : "&");
    url += opaque;
  }
  mLastTriedUrl = WithoutOpaque(url);

  const int acc = flags & O_ACCMODE;
  // Only the nine permission bits are passed on; XrdCl uses the same bit values as POSIX for them.
  const auto access = static_cast<XrdCl::Access::Mode>(mode & 0777);
  XrdCl::XRootDStatus st;

  if (acc == O_RDONLY && !(flags & (O_CREAT | O_TRUNC))) {
    st = mFile->Open(url, XrdCl::OpenFlags::Read, XrdCl::Access::None,
                     timeout);
  } else if ((flags & O_CREAT) && (flags & O_EXCL)) {
    // New fails when the file exists, which is what O_EXCL demands. MakePath creates missing
    // parent directories.
    st = mFile->Open(url, XrdCl::OpenFlags::New | XrdCl::OpenFlags::MakePath,
                     access, timeout);
  } else if ((flags & O_CREAT) && (flags & O_TRUNC)) {
    // Delete replaces an existing file by an empty one, so no separate truncation is needed.
    st = mFile->Open(url,
                     XrdCl::OpenFlags::Delete | XrdCl::OpenFlags::MakePath,
                     access, timeout);
  } else {
    // All remaining combinations open the file for update first, so existing content is kept. Only
    // a "not found" answer together with O_CREAT leads to creation; other errors are returned as
    // they are.
    st = mFile->Open(url, XrdCl::OpenFlags::Update, XrdCl::Access::None,
                     timeout);
    if (!st.IsOK() && (flags & O_CREAT) &&
        st.code == XrdCl::errErrorResponse &&
        st.errNo == kXR_NotFound) {
      // Created when missing, kept when present (a racing creator wins).
      mFile = std::make_unique<XrdCl::File>();
      st = mFile->Open(url,
                       XrdCl::OpenFlags::New | XrdCl::OpenFlags::MakePath,
                       access, timeout);
      // Someone else created the file between the two attempts, so it is opened like any existing
      // file. A fresh File object is taken after each failed open.
      if (!st.IsOK() && st.code == XrdCl::errErrorResponse &&
          st.errNo == kXR_ItExists) {
        mFile = std::make_unique<XrdCl::File>();
        st = mFile->Open(url, XrdCl::OpenFlags::Update, XrdCl::Access::None,
                         timeout);
      }
    }
    // Reached for O_TRUNC without O_CREAT. If the truncation fails, the file is closed again and
    // the whole open counts as failed.
    if (st.IsOK() && (flags & O_TRUNC)) {
      st = mFile->Truncate(0, timeout);
      if (!st.IsOK()) {
        XrdCl::XRootDStatus cst = mFile->Close(timeout);
        (void)cst;
      }
    }
  }

  if (!st.IsOK()) {
    mFile.reset();
    return Fail(st);
  }

  std::string last;
  // After a redirection this names the server that finally answered; without the property, the URL
  // that was tried is used.
  if (mFile->GetProperty("LastURL", last)) {
    mLastUrl = WithoutOpaque(last);
  } else {
    mLastUrl = mLastTriedUrl;
  }
  mIsOpen = true;
  return 0;
}

int64_t XrdIo::fileRead(off_t offset, char* buffer, size_t length,
                        uint16_t timeout)
{
  if (!mFile || !mIsOpen) {
    return Fail(EBADF, "file not open");
  }
  if (offset < 0 || (length && !buffer)) {
    return Fail(EINVAL, "invalid read arguments");
  }
  size_t done = 0;
  while (done < length) {
    // A single request takes a 32-bit length, so large reads are split at 2147483647 bytes.
    // 5368709120 bytes are asked for as two full pieces and one of 1073741826.
    const uint32_t ask = static_cast<uint32_t>(
      std::min<size_t>(length - done, std::numeric_limits<int32_t>::max()));
    uint32_t got = 0;
    XrdCl::XRootDStatus st = mFile->Read(static_cast<uint64_t>(offset) + done,
                                         ask, buffer + done, got, timeout);
    if (!st.IsOK()) {
      return Fail(st);
    }
    done += got;
    if (got < ask) {
      break; // end of file
    }
  }
  return static_cast<int64_t>(done);
}

int64_t XrdIo::fileReadPrefetch(off_t offset, char* buffer, size_t length)
{
  return fileRead(offset, buffer, length, 0);
}

// Sends all chunks in one request, unlike a loop of single reads. The null buffer argument makes
// the client fill each chunk's own buffer.
int64_t XrdIo::fileReadV(XrdCl::ChunkList& chunkList, uint16_t timeout)
{
  if (!mFile || !mIsOpen) {
    return Fail(EBADF, "file not open");
  }
  if (chunkList.empty()) {
    return 0;
  }
  XrdCl::VectorReadInfo* info = nullptr;
  XrdCl::XRootDStatus st = mFile->VectorRead(chunkList, nullptr, info,
                                             timeout);
  // The client hands over the result object, so it is owned before the status is checked and freed
  // on every return.
  std::unique_ptr<XrdCl::VectorReadInfo> owned(info);
  if (!st.IsOK()) {
    return Fail(st);
  }
  return owned ? static_cast<int64_t>(owned->GetSize()) : 0;
}

int64_t XrdIo::fileWrite(off_t offset, const char* buffer, size_t length,
                         uint16_t timeout)
{
  if (!mFile || !mIsOpen) {
    return Fail(EBADF, "file not open");
  }
  if (offset < 0 || (length && !buffer)) {
    return Fail(EINVAL, "invalid write arguments");
  }
  size_t done = 0;
  while (done < length) {
    const uint32_t n = static_cast<uint32_t>(
      std::min<size_t>(length - done, std::numeric_limits<int32_t>::max()));
    XrdCl::XRootDStatus st = mFile->Write(static_cast<uint64_t>(offset) + done,
                                          n, buffer + done, timeout);
    if (!st.IsOK()) {
      return Fail(st);
    }
    // Write reports no byte count, so a good status stands for the full piece. A later failure
    // returns -1 even though earlier pieces were sent.
    done += n;
  }
  return static_cast<int64_t>(done);
}

int XrdIo::fileTruncate(off_t offset, uint16_t timeout)
{
  if (!mFile || !mIsOpen) {
    return Fail(EBADF, "file not open");
  }
  if (offset < 0) {
    return Fail(EINVAL, "negative size");
  }
  XrdCl::XRootDStatus st = mFile->Truncate(static_cast<uint64_t>(offset),
                                           timeout);
  return st.IsOK() ? 0 : Fail(st);
}

int XrdIo::fileFallocate(size_t length)
{
  (void)length;
  // No request is sent: 0 says only that the file is open, not that space was reserved on the
  // server.
  return (mFile && mIsOpen) ? 0 : Fail(EBADF, "file not open");
}

int XrdIo::fileFdeallocate(off_t fromOffset, off_t toOffset)
{
  (void)fromOffset;
  (void)toOffset;
  return (mFile && mIsOpen) ? 0 : Fail(EBADF, "file not open");
}

int XrdIo::fileRemove(uint16_t timeout)
{
  if (!mUrl.IsValid()) {
    return Fail(EINVAL, "invalid URL");
  }
  XrdCl::FileSystem fs{XrdCl::URL(ServerUrl())};
  XrdCl::XRootDStatus st = fs.Rm(RemotePath(), timeout);
  return st.IsOK() ? 0 : Fail(st);
}

int XrdIo::fileSync(uint16_t timeout)
{
  if (!mFile || !mIsOpen) {
    return Fail(EBADF, "file not open");
  }
  XrdCl::XRootDStatus st = mFile->Sync(timeout);
  return st.IsOK() ? 0 : Fail(st);
}

// Any stat failure gives -1, so a caller must look at errno to tell a missing file (ENOENT) from,
// say, a timeout.
int XrdIo::fileExists()
{
  struct stat buf;
  return fileStat(&buf, 0);
}

int XrdIo::fileClose(uint16_t timeout)
{
  if (!mFile || !mIsOpen) {
    mIsOpen = false;
    return Fail(EBADF, "file not open");
  }
  // Cleared before the request, so the object counts as closed whatever the server answers. A
  // second fileClose then gets EBADF.
  mIsOpen = false;
  XrdCl::XRootDStatus st = mFile->Close(timeout);
  mFile.reset();
  return st.IsOK() ? 0 : Fail(st);
}

int XrdIo::fileStat(struct stat* buf, uint16_t timeout)
{
  if (!buf) {
    return Fail(EINVAL, "no stat buffer");
  }
  XrdCl::StatInfo* info = nullptr;
  XrdCl::XRootDStatus st;
  if (mFile && mIsOpen) {
    // The true argument forces a new request, so that the size after own writes is seen and not
    // the one remembered from the open.
    st = mFile->Stat(true, info, timeout);
  } else {
    if (!mUrl.IsValid()) {
      return Fail(EINVAL, "invalid URL");
    }
    XrdCl::FileSystem fs{XrdCl::URL(ServerUrl())};
    st = fs.Stat(RemotePath(), info, timeout);
  }
  std::unique_ptr<XrdCl::StatInfo> owned(info);
  if (!st.IsOK()) {
    return Fail(st);
  }
  if (!owned) {
    return Fail(EIO, "no stat information");
  }
  FillStat(*owned, buf);
  return 0;
}

//------------------------------------------------------------------------------
// Extended attributes (kept by the remote server)
//------------------------------------------------------------------------------
int XrdIo::attrSet(const char* name, const char* value, size_t len)
{
  if (!name || (!value && len)) {
    return Fail(EINVAL, "invalid attribute arguments");
  }
  // Passing a null pointer to the std::string constructor is avoided by using an empty text, which
  // is valid because len is 0 in that case.
  return attrSet(std::string(name), std::string(value ? value : "", len));
}

int XrdIo::attrSet(const std::string& key, const std::string& value)
{
  if (!mUrl.IsValid()) {
    return Fail(EINVAL, "invalid URL");
  }
  XrdCl::FileSystem fs{XrdCl::URL(ServerUrl())};
  std::vector<XrdCl::xattr_t> attrs{XrdCl::xattr_t(key, value)};
  std::vector<XrdCl::XAttrStatus> result;
  XrdCl::XRootDStatus st = fs.SetXAttr(RemotePath(), attrs, result);
  if (!st.IsOK()) {
    return Fail(st);
  }
  // One attribute was sent, so exactly one status must come back. A good overall status only says
  // the request was served; whether the attribute was stored is in its own entry.
  if (result.size() != 1) {
    return Fail(EIO, "unexpected attribute reply");
  }
  return result[0].status.IsOK() ? 0 : Fail(result[0].status);
}

// Fetches the whole value first and copies it only if it fits. With a capacity of 32 and a 40-byte
// value the result is ERANGE, and both the buffer and size stay untouched.
int XrdIo::attrGet(const char* name, char* value, size_t& size)
{
  if (!name || !value) {
    return Fail(EINVAL, "invalid attribute arguments");
  }
  std::string v;
  if (attrGet(std::string(name), v)) {
    return -1;
  }
  if (v.size() > size) {
    return Fail(ERANGE, "attribute value too long");
  }
  memcpy(value, v.data(), v.size());
  size = v.size();
  return 0;
}

int XrdIo::attrGet(const std::string& key, std::string& value)
{
  // Emptied first, so no old text remains after a failure.
  value.clear();
  if (!mUrl.IsValid()) {
    return Fail(EINVAL, "invalid URL");
  }
  XrdCl::FileSystem fs{XrdCl::URL(ServerUrl())};
  std::vector<XrdCl::XAttr> result;
  XrdCl::XRootDStatus st = fs.GetXAttr(RemotePath(), {key}, result);
  if (!st.IsOK()) {
    return Fail(st);
  }
  if (result.size() != 1) {
    return Fail(EIO, "unexpected attribute reply");
  }
  if (!result[0].status.IsOK()) {
    return Fail(result[0].status);
  }
  value = result[0].value;
  return 0;
}

int XrdIo::attrDelete(const char* name)
{
  if (!name) {
    return Fail(EINVAL, "invalid attribute arguments");
  }
  if (!mUrl.IsValid()) {
    return Fail(EINVAL, "invalid URL");
  }
  XrdCl::FileSystem fs{XrdCl::URL(ServerUrl())};
  std::vector<XrdCl::XAttrStatus> result;
  XrdCl::XRootDStatus st = fs.DelXAttr(RemotePath(), {std::string(name)},
                                       result);
  if (!st.IsOK()) {
    return Fail(st);
  }
  if (result.size() != 1) {
    return Fail(EIO, "unexpected attribute reply");
  }
  return result[0].status.IsOK() ? 0 : Fail(result[0].status);
}

int XrdIo::attrList(std::vector<std::string>& list)
{
  list.clear();
  if (!mUrl.IsValid()) {
    return Fail(EINVAL, "invalid URL");
  }
  XrdCl::FileSystem fs{XrdCl::URL(ServerUrl())};
  std::vector<XrdCl::XAttr> result;
  XrdCl::XRootDStatus st = fs.ListXAttr(RemotePath(), result);
  if (!st.IsOK()) {
    return Fail(st);
  }
  for (const auto& a : result) {
    list.push_back(a.name);
  }
  return 0;
}

//------------------------------------------------------------------------------
// Tree walk
//------------------------------------------------------------------------------
FtsHandle* XrdIo::ftsOpen()
{
  if (!mUrl.IsValid()) {
    Fail(EINVAL, "invalid URL");
    return nullptr;
  }
  XrdCl::FileSystem fs{XrdCl::URL(ServerUrl())};
  XrdCl::DirectoryList* dl = nullptr;
  XrdCl::XRootDStatus st = fs.DirList(
    RemotePath(), XrdCl::DirListFlags::Stat | XrdCl::DirListFlags::Recursive,
    dl);
  std::unique_ptr<XrdCl::DirectoryList> owned(dl);
  if (!st.IsOK()) {
    Fail(st);
    return nullptr;
  }
  auto handle = std::make_unique<XrdFtsHandle>();
  if (owned) {
    for (auto it = owned->Begin(); it != owned->End(); ++it) {
      XrdCl::DirectoryList::ListEntry* e = *it;
      // Directories are left out; an entry without stat information cannot be tested and is kept
      // as a file.
      if (!e || (e->GetStatInfo() &&
                 e->GetStatInfo()->TestFlags(XrdCl::StatInfo::IsDir))) {
        continue;
      }
      // Names of a recursive listing are relative to the listed directory.
      std::string parent = RemotePath();
      if (!parent.empty() && parent.back() != '/') {
        parent += '/';
      }
      // With the slash added above, "data/x" becomes "/data/x/". As ServerUrl already ends in a
      // slash, the result has two slashes after the host, the XRootD form of an absolute path.
      if (!parent.empty() && parent.front() != '/') {
        parent.insert(parent.begin(), '/');
      }
      handle->files.push_back(ServerUrl() + parent + e->GetName());
    }
  }
  return handle.release();
}

std::string XrdIo::ftsRead(FtsHandle* handle)
{
  auto* h = dynamic_cast<XrdFtsHandle*>(handle);
  // A foreign or null handle gives the same empty text as the end of the walk.
  if (!h || h->next >= h->files.size()) {
    return "";
  }
  return h->files[h->next++];
}

int XrdIo::ftsClose(FtsHandle* handle)
{
  auto* h = dynamic_cast<XrdFtsHandle*>(handle);
  if (!h) {
    return Fail(EINVAL, "invalid walk handle");
  }
  delete h;
  return 0;
}

// Fails on every call, so the inherited GetStatfs returns null for remote files.
int XrdIo::Statfs(struct statfs* buf)
{
  (void)buf;
  return Fail(ENOTSUP, "statfs is not available on a remote file");
}

} // namespace kiv::fst
