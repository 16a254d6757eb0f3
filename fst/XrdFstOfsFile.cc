// The per-open file object: construction, small helpers, the node services
// it calls, the local operations on the replica file and the I/O accounting.
#include "fst/XrdFstOfsFile.hh"

#include "common/Logging.hh"
#include "fst/Config.hh"
#include "fst/checksum/CheckSum.hh"
#include "fst/filemd/FmdHelper.hh"
#include "fst/layout/Layout.hh"
#include "fst/storage/FileSystem.hh"
#include "fst/storage/StorageService.hh"
#include "standin/libKivCommon/SymKey.hh"
#include "fst/utils/StringTokenizer.hh"

#include <XrdOss/XrdOss.hh>
#include <XrdOuc/XrdOucCallBack.hh>
#include <XrdOuc/XrdOucString.hh>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

// Null in a process where XRootD's storage layer was not set up, which is what UseOfsBase tests.
extern XrdOss* XrdOfsOss;

namespace kiv::fst {

namespace {

//! Thread's current disk I/O priority value ((class << 13) | level)
thread_local int tIoPriority = 0;

// Together with the id 0 this addresses the calling thread alone, which is why the current value
// is remembered per thread.
constexpr int kIoprioWhoProcess = 1;

struct CapHeader {
  uint32_t version;
  int pid;
};
struct CapData {
  uint32_t effective;
  uint32_t permitted;
  uint32_t inheritable;
};

// Switches the calling thread's effective capabilities fully on or off. The permitted set stays
// full in both cases, since a capability dropped from it could not be raised again by a later
// call.
int SetCaps(bool raise)
{
  CapHeader hdr {0x19980330, 0};
  CapData data {raise ? 0xffffffffu : 0u, 0xffffffffu, 0u};
  return static_cast<int>(syscall(SYS_capset, &hdr, &data));
}

} // namespace

//------------------------------------------------------------------------------
// Node services
//------------------------------------------------------------------------------
DataRoadServices& XrdFstOfsFile::Services()
{
  // Built once, on the first call, and handed out by reference, so replacing an entry changes it
  // for every file object of the process. No ofsOpen is set here, which is why openofs tests for
  // it before use.
  static DataRoadServices sServices = [] {
    DataRoadServices s;
    s.extractCapability = [](const OpaqueEnv & opaque,
    std::unique_ptr<OpaqueEnv>& out) {
      // Cleared first, so that a failed or empty extraction leaves the caller with null and not an
      // earlier capability.
      out.reset();
      std::string first;
      const int rc = kiv::common::SymKey::ExtractCapability(
                       opaque.LastValue("cap.sym").value_or(""),
                       opaque.LastValue("cap.msg").value_or(""), first,
                       kiv::common::gSymKeyStore, time(nullptr));

      if (rc == 0 && !first.empty()) {
        // the opened text's buffer becomes the parsed one's (no copy of it
        // is left behind)
        out = std::make_unique<OpaqueEnv>(OpaqueEnv::EnvFormIn(std::move(first)));
      }

      // On a failed extraction the string may still hold opened text, so it is wiped before its
      // memory is given back. The return code is already saved and does not depend on it.
      OPENSSL_cleanse(first.data(), first.size());
      return rc;
    };
    s.callManager = [](XrdOucErrInfo * error, const char* path,
                       const char* manager, const std::string & opaque,
                       std::string * result, uint16_t timeout, bool pool,
    bool retry) {
      // CallManager works on XrdOucString, so the query and the reply are converted on the way in
      // and out. The reply is only requested when the caller passed a result, and result stays
      // untouched when the call fails.
      XrdOucString query(opaque.c_str());
      XrdOucString reply;
      int rc = gOFS.CallManager(error, path, manager, query,
                                result ? &reply : nullptr, timeout, pool,
                                retry);

      if (rc == 0 && result) {
        *result = reply.c_str() ? reply.c_str() : "";
      }

      // The check for an error number of 0 keeps a message that is already there: only an EINVAL
      // that nobody explained gets this text.
      if (rc == EINVAL && error && error->getErrInfo() == 0) {
        // an unusable manager address leaves the error object untouched
        XrdFstOfs::Emsg("CallManager", *error, EINVAL,
                        "reach manager - invalid manager address",
                        path ? path : "");
      }

      return rc;
    };
    s.obfuscate = [](char* buf, size_t length, uint64_t offset,
    const HmacKeys & key, bool obfuscate) {
      kiv::common::hmac_t h{key.key, key.hmac};

      if (obfuscate) {
        kiv::common::SymKey::ObfuscateBuffer(buf, buf, length, offset, h);
      } else {
        kiv::common::SymKey::UnobfuscateBuffer(buf, length, offset, h);
      }
    };
    s.fileSystem = [](uint32_t fsid) -> std::optional<NodeFsView> {
      if (!gOFS.Storage || fsid == 0) {
        return std::nullopt;
      }

      // The lock is held until the view is filled, because fs is a plain pointer into the storage
      // service and must not be used once the lock is released.
      kiv::common::RWMutexReadLock rd(gOFS.Storage->mFsMutex, __FUNCTION__,
                                      __FILE__, __LINE__);
      FileSystem* fs = gOFS.Storage->GetFileSystemById(fsid);

      if (!fs) {
        return std::nullopt;
      }

      NodeFsView view;
      view.storagePath = fs->getStoragePath();
      const auto status = fs->GetConfigStatus(false);
      // Relies on the order of the ConfigStatus values: every status below kDrain counts as not
      // operational, kDrain itself does not.
      view.nonOperational = status < kiv::common::ConfigStatus::kDrain;
      view.configStatus = kiv::common::FileSystem::GetConfigStatusAsString(
                            status);
      return view;
    };
    // Answers only whether the id is known, without building a view, since readofs and writeofs
    // ask this on each call for a file with a file system id.
    s.fsRegistered = [](uint32_t fsid) {
      if (!gOFS.Storage || fsid == 0) {
        return false;
      }

      kiv::common::RWMutexReadLock rd(gOFS.Storage->mFsMutex, __FUNCTION__,
                                      __FILE__, __LINE__);
      return gOFS.Storage->GetFileSystemById(fsid) != nullptr;
    };
    return s;
  }();
  return sServices;
}

std::string XrdFstOfsFile::KeyFingerprint(const std::string& key)
{
  if (key.empty()) {
    return "<none>";
  }

  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;

  if (EVP_Digest(key.data(), key.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    return "<unknown>";
  }

  // Eight digest bytes make 16 hex digits, plus the terminating null. Each snprintf writes two
  // digits and a null that the next round overwrites.
  char out[17];

  for (int i = 0; i < 8; ++i) {
    snprintf(out + 2 * i, 3, "%02x", md[i]);
  }

  return std::string("sha256:") + out;
}

//------------------------------------------------------------------------------
// Construction and destruction
//------------------------------------------------------------------------------
XrdFstOfsFile::XrdFstOfsFile(const char* user, int monid)
  : XrdOfsFile(mErrInfo, user), mErrInfo(user, monid)
{
}

// Tears down in a fixed order: the regular close if none happened, then the callback, the layout,
// the plain descriptor and last the base's handle. The layout is destroyed while the replica file
// may still be open beneath it.
XrdFstOfsFile::~XrdFstOfsFile()
{
  // Set before close() is called, so that the close can tell it comes from the destructor.
  viaDelete = true;

  if (!closed) {
    close();
  }

  if (mCloseCb) {
    mCloseCb->Cancel();
  }

  mLayout.reset();

  if (mPosixFd >= 0) {
    ::close(mPosixFd);
    mPosixFd = -1;
  }

  if (!UseOfsBase()) {
    // No XRootD storage layer: the base never opened anything and must not
    // try to close at its destruction
    oh = nullptr;
  } else if (mOfsOpen) {
    // The base closes its own handle; do it while the error object lives
    XrdOfsFile::close();
    // This is the flag closeofs clears as well, so the base handle is closed here only if closeofs
    // has not done it already.
    mOfsOpen = false;
  }
}

//------------------------------------------------------------------------------
// Helpers
//------------------------------------------------------------------------------
std::string XrdFstOfsFile::ExtractLogId(const char* opaque) const
{
  if (!opaque) {
    return "unknown";
  }

  // Only a key of its own: split at every separator the opaque's decoding
  // splits at, never read from inside another key's value (an "authz"
  // value holding "mgm.logid=" would make a credential every line's prefix)
  static constexpr char kKey[] = "mgm.logid=";
  // Walks the text piece by piece and takes the first match: "a=1&mgm.logid=x?b=2" gives "x". A
  // key with nothing after the "=" gives an empty id, not "unknown".
  const char* item = opaque;

  while (true) {
    const size_t len = strcspn(item, "&?");

    // The length is tested first because a piece is not null-terminated: the comparison must not
    // run on into the next one.
    if (len >= sizeof(kKey) - 1 && strncmp(item, kKey, sizeof(kKey) - 1) == 0) {
      return std::string(item + sizeof(kKey) - 1, len - (sizeof(kKey) - 1));
    }

    // A null here means the last piece was checked. Otherwise the step goes over the separator,
    // and after a trailing one the next piece is empty and ends the loop.
    if (!item[len]) {
      return "unknown";
    }

    item += len + 1;
  }
}

bool XrdFstOfsFile::GetHostFromTident(const std::string& tident,
                                      std::string& hostname)
{
  hostname.clear();
  const size_t at = tident.find('@');

  // An "@" at the very end counts as no host, and hostname has been cleared by then, so the caller
  // never sees an old value.
  if (at == std::string::npos || at + 1 == tident.size()) {
    return false;
  }

  const size_t dot = tident.find('.', at + 1);
  hostname = tident.substr(at + 1, dot == std::string::npos ? std::string::npos
                           : dot - at - 1);
  return true;
}

// Drops each piece that starts with one of the tags, and empty pieces too. With the tag "authz=",
// "a=1&&authz=x&b=2" becomes "a=1&b=2". A tag is a plain prefix, so without its "=" it would also
// drop longer keys that begin the same way.
void XrdFstOfsFile::FilterTagsInPlace(std::string& opaque,
                                      std::initializer_list<std::string_view> tags)
{
  // The kept pieces move forward within the text: every open filters its
  // opaque, and this costs no copy of it
  const size_t size = opaque.size();
  size_t out = 0;
  size_t start = 0;

  // The bound includes size itself: a text ending in "&" has one last empty piece there, and an
  // empty text passes once and stays empty.
  while (start <= size) {
    size_t end = opaque.find('&', start);

    if (end == std::string::npos) {
      end = size;
    }

    const std::string_view piece(opaque.data() + start, end - start);
    bool drop = piece.empty();

    for (const std::string_view tag : tags) {
      if (!drop && piece.starts_with(tag)) {
        drop = true;
      }
    }

    if (!drop) {
      if (out) {
        // Writing the separator cannot damage unread text, since out is always at least one behind
        // start once a piece has been passed.
        opaque[out++] = '&';
      }

      // Source and target can overlap when only a little was dropped before, which memmove allows
      // and memcpy does not.
      memmove(opaque.data() + out, piece.data(), piece.size());
      out += piece.size();
    }

    start = end + 1;
  }

  opaque.resize(out);
}

// The base's name is used only while it has a handle, the replica path only while the plain
// descriptor is open; a file that is not open shows as "?".
const char* XrdFstOfsFile::FileName()
{
  return (UseOfsBase() && oh) ? FName() : (mPosixFd >= 0 ? mFstPath.c_str()
         : "?");
}

// Records the failure in this object's error, where the client's answer comes from, and returns
// Emsg's result for the caller to pass on as its own.
int XrdFstOfsFile::Fail(const char* prefix, int ecode, const char* text,
                        const char* target)
{
  return XrdFstOfs::Emsg(prefix, error, ecode, text, target ? target : "");
}

// No capability, a missing key and an empty value all give ""; CapHas tells a missing key from an
// empty one. When a key occurs more than once, the last one counts.
std::string XrdFstOfsFile::CapValue(const char* key) const
{
  if (!mCapOpaque) {
    return std::string();
  }

  return std::string(mCapOpaque->LastValue(key).value_or(""));
}

bool XrdFstOfsFile::CapHas(const char* key) const
{
  return mCapOpaque && mCapOpaque->LastValue(key);
}

std::string XrdFstOfsFile::OpenValue(const char* key) const
{
  if (!mOpenOpaque) {
    return std::string();
  }

  return std::string(mOpenOpaque->LastValue(key).value_or(""));
}

bool XrdFstOfsFile::OpenHas(const char* key) const
{
  return mOpenOpaque && mOpenOpaque->LastValue(key);
}

std::string XrdFstOfsFile::MaskedCapability() const
{
  if (!mCapOpaque) {
    return std::string();
  }

  // A masked text stored earlier is preferred. Otherwise it is made anew on each call, as this
  // const method does not store it.
  if (!mMaskedCap.empty()) {
    return mMaskedCap;
  }

  return MaskOpaque(mCapOpaque->Text());
}

bool XrdFstOfsFile::FsRegistered(uint32_t fsid)
{
  // Falls back to the heavier fileSystem lookup when no fsRegistered service is set. With neither,
  // every id counts as unregistered.
  if (Services().fsRegistered) {
    return Services().fsRegistered(fsid);
  }

  return Services().fileSystem && Services().fileSystem(fsid).has_value();
}

bool XrdFstOfsFile::FsFull(uint32_t fsid)
{
  if (!gOFS.Storage) {
    return false;
  }

  // The mutex is needed even for this query, because operator[] inserts a "not full" entry for an
  // id the map does not hold yet.
  std::lock_guard<std::mutex> lock(gOFS.Storage->mFsFullMapMutex);
  return gOFS.Storage->mFsFullMap[fsid];
}

time_t XrdFstOfsFile::GetMtime()
{
  // A forced time applies to read-only opens alone, and the value 1 stands for none. In the other
  // cases the record's time is used, or 0 without a record.
  if (!mIsRW && mForcedMtime != 1) {
    return static_cast<time_t>(mForcedMtime);
  }

  return mFmd ? static_cast<time_t>(mFmd->mProtoFmd.mtime()) : 0;
}

std::string XrdFstOfsFile::GetFmdChecksum()
{
  return mFmd ? mFmd->mProtoFmd.checksum() : std::string();
}

//------------------------------------------------------------------------------
// Local operations on the replica file
//------------------------------------------------------------------------------
bool XrdFstOfsFile::UseOfsBase() const
{
  // Inside a data server XRootD's storage layer is configured; a file object
  // used in process without one keeps the replica on a plain descriptor.
  return XrdOfsOss != nullptr;
}

int XrdFstOfsFile::openofs(const char* path, int open_mode, mode_t create_mode,
                           const XrdSecEntity* client, const char* opaque)
{
  // A scripted open takes the same path as the base's, so its "busy" results are retried in the
  // same way.
  if (UseOfsBase() || Services().ofsOpen) {
    return OpenOfsRetrying(path, open_mode, create_mode, client, opaque);
  }

  return OpenPosix(path, open_mode, create_mode);
}

int XrdFstOfsFile::OpenOfsRetrying(const char* path, int open_mode,
                                   mode_t create_mode,
                                   const XrdSecEntity* client,
                                   const char* opaque)
{
  const auto& scripted = Services().ofsOpen;
  auto openOnce = [&]() {
    return scripted
             ? scripted(path, open_mode, create_mode, client, opaque)
             : XrdOfsFile::open(path, open_mode, create_mode, client, opaque);
  };
  int rc = 0;

  // A positive result is a number of seconds to wait before asking again; only zero or a negative
  // one ends the loop. The number of tries has no limit, so the calling thread stays here as long
  // as the answer is "busy".
  while ((rc = openOnce()) > 0) {
    kiv_static_notice("msg\"xrootd-lock-table busy - snoozing & retry\" "
                      "delay=%d errno=%d", rc, errno);
    struct timespec ts {rc, 0};

    // The time left is written back into ts, so a signal does not shorten the pause: interrupted
    // after 1 of 3 seconds, it sleeps the other 2.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
  }

  // a scripted open leaves the base without a file
  mOfsOpen = (rc == SFS_OK) && !scripted;
  return rc;
}

int XrdFstOfsFile::OpenPosix(const char* path, int open_mode,
                             mode_t create_mode)
{
  // With O_NOFOLLOW the open fails if the last part of the path is a symbolic link.
  int flags = O_NOFOLLOW | O_CLOEXEC;
  // Any writing mode opens for reading too, so a write-only open can still read the replica
  // through the same descriptor.
  flags |= ((open_mode & 0x3) != 0) ? O_RDWR : O_RDONLY;

  if (open_mode & SFS_O_CREAT) {
    flags |= O_CREAT;
  }

  if (open_mode & SFS_O_TRUNC) {
    // O_RDWR is added because truncating needs write access even if the mode bits asked for
    // reading only.
    flags |= O_TRUNC | O_RDWR;
  }

  // The request for missing directories travels in create_mode, not in open_mode. A failure to
  // create them is not reported here, since the open below then fails and gives the error.
  if ((open_mode & SFS_O_CREAT) && (create_mode & SFS_O_MKPTH)) {
    std::error_code ec;
    std::filesystem::create_directories(
      std::filesystem::path(path).parent_path(), ec);
  }

  // Cuts off flags such as SFS_O_MKPTH that share the argument with the permission bits. If no
  // permission is left, 0644 is used.
  mode_t perm = create_mode & 0777;
  mPosixFd = ::open(path, flags, perm ? perm : 0644);

  if (mPosixFd < 0) {
    return Fail("openofs", errno, "open replica file", path);
  }

  return 0;
}

namespace {
//! The priority a thread is given back after each local call: best effort,
//! level 4 (what a thread without a chosen priority runs at as well)
constexpr int kIoPriorityDefault = (2 << 13) | 4;
} // namespace

void XrdFstOfsFile::IoPriorityBegin()
{
  if (getenv("KIV_FST_NO_IOPRIORITY")) {
    return;
  }

  // An open without a chosen priority (class 0) runs at the default that
  // every thread is given back after a call: a thread that holds it already
  // makes no call, so a plain read makes none at all
  const int value = mIoPriorityClass == 0
                    ? kIoPriorityDefault
                    : (mIoPriorityClass << 13) | mIoPriorityValue;

  // A new thread's value is 0, so its first call without a chosen priority sets the default, (2 <<
  // 13) | 4 = 16388, and later ones return here.
  if (value == tIoPriority) {
    return;
  }

  int rc = 0;

  // These two classes need extra rights for the switch. IoPriorityEnd tests the same classes to
  // take them away again, so both conditions must change together.
  if (mIoPriorityClass == 1 || mIoPriorityClass == 3) {
    rc |= SetCaps(true);
  }

  const int set = static_cast<int>(syscall(SYS_ioprio_set, kIoprioWhoProcess,
                                           0, value));
  rc |= set;

  // Remembered only on success; after a failure the thread still runs at its former value, and
  // tIoPriority has to keep saying so.
  if (set == 0) {
    tIoPriority = value;
  }

  // Warns once per file object, as a failing switch would otherwise log a line on every read and
  // write.
  if (rc && !mIoPriorityErrorReported) {
    kiv_warning("failed to set IO priority to %d:%d - errno=%d\n",
                mIoPriorityClass, mIoPriorityValue, errno);
    mIoPriorityErrorReported = true;
  }
}

// Must run on the thread that called IoPriorityBegin, since priority and capabilities both belong
// to the thread. The capabilities are lowered before the early return, which would otherwise leave
// them raised.
void XrdFstOfsFile::IoPriorityEnd()
{
  if (getenv("KIV_FST_NO_IOPRIORITY")) {
    return;
  }

  if (mIoPriorityClass == 1 || mIoPriorityClass == 3) {
    SetCaps(false);
  }

  // A thread that holds the default already (nothing was set for this call,
  // or the set failed) keeps it without a call
  if (tIoPriority == kIoPriorityDefault) {
    return;
  }

  // The thread's priority is what the kernel holds: the value just set when
  // the call succeeded, otherwise whatever it reports
  if (syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, kIoPriorityDefault) == 0) {
    tIoPriority = kIoPriorityDefault;
  } else {
    tIoPriority = static_cast<int>(syscall(SYS_ioprio_get, kIoprioWhoProcess, 0));
  }
}

// Compares the start of an access with the end of the previous one; equal offsets mean sequential
// access and count nothing. Long jumps are counted on top of the plain ones: from 0 to 200000 adds
// one forward seek and one large forward seek, each with 200000 bytes.
void XrdFstOfsFile::SeekStatistics(uint64_t off, uint64_t last)
{
  if (off == last) {
    return;
  }

  if (off > last) {
    nFwdSeeks++;
    sFwdBytes += off - last;
  } else {
    nBwdSeeks++;
    sBwdBytes += last - off;
  }

  if (off > last + 131072) {
    nXlFwdSeeks++;
    sXlFwdBytes += off - last;
  }

  // The first test keeps the unsigned subtraction from wrapping: with last at 1000 the difference
  // would become huge and any small offset would pass as a long jump back.
  if (last > 131072 && off < last - 131072) {
    nXlBwdSeeks++;
    sXlBwdBytes += last - off;
  }
}

// Does the read first and judges it afterwards: a simulated error or an unregistered file system
// turns even a finished read into a failure. Such a read is counted in rCalls but adds nothing to
// seeks, offset or read time.
int64_t XrdFstOfsFile::readofs(int64_t offset, char* buffer, int64_t length)
{
  gettimeofday(&cTime, &tz);
  rCalls++;
  IoPriorityBegin();
  int64_t rc = 0;

  if (UseOfsBase()) {
    rc = XrdOfsFile::read(offset, buffer, static_cast<XrdSfsXferSize>(length));
  } else {
    rc = ::pread(mPosixFd, buffer, length, offset);

    if (rc < 0) {
      rc = Fail("readofs", errno, "read replica file", mFstPath.c_str());
    }
  }

  kiv_debug("read %llu %llu %i rc=%d", (unsigned long long) this,
            (unsigned long long) offset, (int) length, (int) rc);
  // Placed ahead of the early returns below, so the thread gets its default priority back on each
  // path.
  IoPriorityEnd();

  // A simulated offset of 0 makes every read fail; any other value spares the reads that start
  // before it.
  if (gOFS.mSimIoReadErr && (gOFS.mSimErrIoReadOff == 0 ||
                             gOFS.mSimErrIoReadOff <= (uint64_t) offset)) {
    return Fail("readofs", EIO, "read file - simulated IO error fn=",
                mShownPath.c_str());
  }

  if (mFsId && !FsRegistered(mFsId)) {
    return Fail("readeofs", EBADF, "read file - filesystem has been unregistered",
                "");
  }

  SeekStatistics(offset, rOffset);

  if (rc > 0) {
    // Sizes are gathered for the entry server, and for any node when the layout type is kArchive
    // or a later value.
    if ((mLayout && mLayout->IsEntryServer()) ||
        LayoutPlugin::GetLayoutType(mLid) >= kArchive) {
      std::lock_guard<std::mutex> lock(vecMutex);
      rvec.push_back(rc);
    }

    // Moves on only after bytes were read, so a failed read or one at the end of the file leaves
    // the reference point for the next seek count.
    rOffset = offset + rc;
  }

  gettimeofday(&lrTime, &tz);
  AddReadTime();
  return rc;
}

int64_t XrdFstOfsFile::readvofs(XrdOucIOVec* readV, uint32_t readCount)
{
  kiv_debug("read count=%i", readCount);
  gettimeofday(&cTime, &tz);
  int64_t sz = 0;

  if (UseOfsBase()) {
    sz = XrdOfsFile::readv(readV, static_cast<int>(readCount));
  } else {
    for (uint32_t i = 0; i < readCount; ++i) {
      ssize_t n = ::pread(mPosixFd, readV[i].data, readV[i].size,
                          readV[i].offset);

      // A segment must arrive whole. A short read, for example past the end of the file, has no
      // errno of its own and is reported as EIO.
      if (n != readV[i].size) {
        sz = Fail("readvofs", n < 0 ? errno : EIO, "read replica file",
                  mFstPath.c_str());
        break;
      }

      sz += n;
    }
  }

  gettimeofday(&lrvTime, &tz);
  AddReadVTime();

  if (sz > 0) {
    std::lock_guard<std::mutex> lock(vecMutex);

    // Recorded for successful calls only: one entry per segment with the size asked for, then one
    // entry per call with the total and the segment count.
    for (uint32_t i = 0; i < readCount; ++i) {
      monReadSingleBytes.push_back(readV[i].size);
    }

    monReadvBytes.push_back(sz);
    monReadvCount.push_back(readCount);
  }

  return sz;
}

// All refusals come before the clock and the call counter, so a refused write is not counted. Each
// one leaves its reason in writeErrorFlag, besides the error text for the client.
int64_t XrdFstOfsFile::writeofs(int64_t offset, const char* buffer,
                                int64_t length)
{
  if (gOFS.mSimIoWriteErr && (gOFS.mSimErrIoWriteOff == 0 ||
                              gOFS.mSimErrIoWriteOff <= (uint64_t) offset)) {
    writeErrorFlag = kOfsSimulatedIoError;
    return Fail("writeofs", EIO, "write file - simulated IO error fn=",
                mShownPath.c_str());
  }

  if (mFsId) {
    // Free space is looked at only when the write ends beyond the booked size: with 100 booked, 20
    // bytes at offset 90 end at 110 and are checked. An announced target size equal to the booking
    // switches the check off.
    if (mBookingSize < offset + length &&
        !(mTargetSize != 0 && mTargetSize == mBookingSize)) {
      if (FsFull(mFsId)) {
        writeErrorFlag = kOfsDiskFullError;
        const std::string target = CapHas("mgm.path") ? CapValue("mgm.path")
                                   : std::string(FileName());
        return Fail("writeofs", ENOSPC,
                    "write file - disk space (headroom) exceeded fn=",
                    target.c_str());
      }
    }

    if (!FsRegistered(mFsId)) {
      writeErrorFlag = kOfsFsRemovedError;
      return Fail("writeofs", EBADF,
                  "write file - filesystem has been unregistered", "");
    }
  }

  // A limit of 0 means none, and a write ending exactly at the limit is allowed.
  if (mMaxSize != 0 && mMaxSize < offset + length) {
    writeErrorFlag = kOfsMaxSizeError;
    const std::string target = !mCapOpaque ? "undef" :
                               (CapHas("mgm.maxsize") ? CapValue("mgm.maxsize") : "<undef>");
    return Fail("writeofs", ENOSPC,
                "write file - your file exceeds the maximum file size setting "
                "of bytes<=", target.c_str());
  }

  gettimeofday(&cTime, &tz);
  wCalls++;
  IoPriorityBegin();
  int64_t rc = 0;

  // In this simulation nothing from the buffer is stored: the file is set to end at offset and the
  // write is reported as complete.
  if (gOFS.mSimDiskWriting) {
    truncateofs(offset);
    rc = length;
  } else {
    rc = WriteAllofs(offset, buffer, length);
  }

  IoPriorityEnd();

  // WriteAllofs gives the full length or a failure, so any difference marks the file as having a
  // write error.
  if (rc != length) {
    writeErrorFlag = kOfsIoError;
  }

  SeekStatistics(offset, wOffset);

  if (rc > 0) {
    wOffset = offset + rc;
  }

  gettimeofday(&lwTime, &tz);
  AddWriteTime();
  return rc;
}

int64_t XrdFstOfsFile::WriteAllofs(int64_t offset, const char* buffer,
                                   int64_t length)
{
  // A local write may store fewer bytes than asked (the disk filling up):
  // the rest is written on, and the call that stores nothing gives the
  // error the client's write fails with. The result is the whole length or
  // a failure, never a shorter count that reads as success.
  int64_t done = 0;

  // If 6 of 10 bytes are stored, the next round writes the other 4 at offset + 6. A length of 0
  // never enters the loop and returns 0.
  while (done < length) {
    int64_t n = 0;

    if (UseOfsBase()) {
      n = XrdOfsFile::write(offset + done, buffer + done,
                            static_cast<XrdSfsXferSize>(length - done));

      if (n < 0) {
        // An error number set by the base is kept as the more exact one; EIO is filled in only if
        // the base failed without giving any.
        if (error.getErrInfo() == 0) {
          return Fail("writeofs", EIO, "write replica file", mFstPath.c_str());
        }

        return SFS_ERROR;
      }
    } else {
      n = ::pwrite(mPosixFd, buffer + done, length - done, offset + done);

      // An interrupted call stored nothing, so the same range is tried again.
      if (n < 0 && errno == EINTR) {
        continue;
      }

      if (n < 0) {
        return Fail("writeofs", errno, "write replica file", mFstPath.c_str());
      }
    }

    // Without this test a write that stores nothing would repeat forever, as done would no longer
    // grow.
    if (n == 0) {
      return Fail("writeofs", ENOSPC, "write replica file - no byte stored",
                  mFstPath.c_str());
    }

    done += n;
  }

  return done;
}

int XrdFstOfsFile::truncateofs(int64_t size)
{
  kiv_debug("value=%llu", (unsigned long long) size);
  // Set even if the file already has this size and the truncation below is skipped.
  mMaxOffsetWritten = size;
  struct stat st;

  // Saves the truncate call when the size on disk matches; if the path cannot be examined, the
  // truncation is tried anyway.
  if (::lstat(mFstPath.c_str(), &st) == 0 && st.st_size == size) {
    return 0;
  }

  if (UseOfsBase()) {
    return XrdOfsFile::truncate(size);
  }

  if (::ftruncate(mPosixFd, size)) {
    return Fail("truncateofs", errno, "truncate replica file",
                mFstPath.c_str());
  }

  return 0;
}

int XrdFstOfsFile::syncofs()
{
  if (UseOfsBase()) {
    return XrdOfsFile::sync();
  }

  return ::fsync(mPosixFd) ? Fail("syncofs", errno, "sync replica file",
                                  mFstPath.c_str()) : 0;
}

// Can be called again: once the flag or the descriptor is cleared, a further call returns 0
// without closing anything, and the destructor relies on the same marks.
int XrdFstOfsFile::closeofs()
{
  if (UseOfsBase()) {
    if (!mOfsOpen) {
      return 0;
    }

    mOfsOpen = false;
    return XrdOfsFile::close();
  }

  if (mPosixFd < 0) {
    return 0;
  }

  int rc = ::close(mPosixFd);
  // Reset even if the close failed, because the number may by then belong to another file and must
  // not be closed twice.
  mPosixFd = -1;
  return rc ? Fail("closeofs", errno, "close replica file", mFstPath.c_str())
         : 0;
}

int XrdFstOfsFile::statofs(struct stat* buf)
{
  if (UseOfsBase()) {
    return XrdOfsFile::stat(buf);
  }

  // A failure here gives -1 and errno only; unlike the other local operations it puts no text in
  // the error object.
  return ::fstat(mPosixFd, buf);
}

int XrdFstOfsFile::fdofs()
{
  if (UseOfsBase()) {
    // The base returns the descriptor as the code of an error object. A separate one is used so
    // that the number does not end up in this file's own error.
    XrdOucErrInfo einfo;

    if (XrdOfsFile::fctl(SFS_FCTL_GETFD, nullptr, einfo) != SFS_OK) {
      return -1;
    }

    return einfo.getErrInfo();
  }

  return mPosixFd;
}

//------------------------------------------------------------------------------
// Time accumulators
//------------------------------------------------------------------------------
namespace {

void AddSpan(const struct timeval& from, const struct timeval& to,
             struct timeval& acc)
{
  // Computed in microseconds first, so a borrow between the fields needs no special case: from 1.9
  // s to 3.1 s is 2000000 - 800000 = 1200000, which adds 1 s and 200000 us.
  const long long us = (to.tv_sec - from.tv_sec) * 1000000LL +
                       (to.tv_usec - from.tv_usec);
  acc.tv_sec += us / 1000000;
  acc.tv_usec += us % 1000000;
}

double MsSince(const struct timeval& start)
{
  struct timeval now;
  gettimeofday(&now, nullptr);
  return (now.tv_sec - start.tv_sec) * 1000.0 +
         (now.tv_usec - start.tv_usec) / 1000.0;
}

} // namespace

void XrdFstOfsFile::AddReadTime()
{
  // The three local operations share cTime as their start stamp, so it has to be set at the start
  // of the same call that ends here.
  AddSpan(cTime, lrTime, rTime);
}

void XrdFstOfsFile::AddReadVTime()
{
  AddSpan(cTime, lrvTime, rvTime);
}

void XrdFstOfsFile::AddWriteTime()
{
  AddSpan(cTime, lwTime, wTime);
}

void XrdFstOfsFile::AddLayoutReadTime()
{
  // Layout times are summed as milliseconds up to the moment of this call, so it belongs directly
  // after the layout's read, with rStart set before it.
  timeToRead += MsSince(rStart);
}

void XrdFstOfsFile::AddLayoutReadVTime()
{
  timeToReadV += MsSince(rvStart);
}

void XrdFstOfsFile::AddLayoutWriteTime()
{
  timeToWrite += MsSince(wStart);
}

void XrdFstOfsFile::CloseTime()
{
  // Assigned, not summed, and both stamps must be set before. A close from 5.0 s to 5.25 s gives
  // 250.0 ms.
  timeToClose = ((closeStop.tv_sec - closeStart.tv_sec) * 1000000.0 +
                 (closeStop.tv_usec - closeStart.tv_usec)) / 1000.0;
}

} // namespace kiv::fst
