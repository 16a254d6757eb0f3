// The node object gOFS: construction, the plug-in entry point, and the
// file-system operations the node answers itself.
#include "fst/node/XrdFstOfs.hh"

#include "common/Logging.hh"
#include "fst/Config.hh"
#include "fst/checksum/LayoutId.hh"
#include "fst/filemd/FmdHandler.hh"
#include "fst/http/HttpServer.hh"
#include "fst/io/FileIoPluginHelper.hh"
#include "fst/node/DirUtils.hh"
#include "fst/node/Version.hh"
#include "fst/storage/StorageService.hh"
#include "standin/libKivCommon/StringConversion.hh"
#include "standin/libKivCommon/SymKey.hh"
#include "standin/libKivCommon/http/HttpRequest.hh"
#include "common/SecretMask.hh"

#include <Xrd/XrdScheduler.hh>
#include <XrdOss/XrdOss.hh>
#include <XrdSys/XrdSysError.hh>
#include <XrdSys/XrdSysLogger.hh>
#include <XrdVersion.hh>

#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

// Globals of XRootD's own file-system layer; no installed header declares them
extern XrdOfs* XrdOfsFS;
extern XrdSysError OfsEroute;
extern XrdOss* XrdOfsOss;

namespace kiv::fst {

static kiv::common::LoggingInitializer sLoggingInit;
XrdFstOfs gOFS;

namespace {

//! Leading decimal number of text; false when there is none or it does not
//! fit a signed 64-bit integer
bool LeadingLong(const char* text, long long& out)
{
  if (text == nullptr || *text == '\0') {
    return false;
  }

  errno = 0;
  char* end = nullptr;
  long long v = strtoll(text, &end, 10);

  if (end == text || errno == ERANGE) {
    return false;
  }

  out = v;
  return true;
}

} // namespace

XrdFstOfs::XrdFstOfs()
  : mXrdBuffPool(1024, 33554432, 1, 16, 1),
    mCloseThreadPool(8, 64, 5, 6, 5, "async_close")
{
  TpcMap.resize(2);
  // before the handlers: they hand the stop to these threads
  StartStopThreads();

  if (getenv("KIV_NO_SHUTDOWN") == nullptr) {
    signal(SIGINT, xrdfstofs_shutdown);
    signal(SIGTERM, xrdfstofs_shutdown);
    signal(SIGQUIT, xrdfstofs_shutdown);
    signal(SIGUSR1, xrdfstofs_graceful_shutdown);
  }

  if (getenv("KIV_COVERAGE_REPORT")) {
    signal(SIGPROF, xrdfstofs_coverage);
  }

  if (getenv("KIV_FST_ENABLE_STACKTRACE")) {
    signal(SIGSEGV, xrdfstofs_stacktrace);
    signal(SIGABRT, xrdfstofs_stacktrace);
    signal(SIGBUS, xrdfstofs_stacktrace);
  }

  if (const char* alias = getenv("KIV_MGM_ALIAS")) {
    mMgmAlias = alias;
  }

  char addr[32];
  snprintf(addr, sizeof(addr), "%llu",
           (unsigned long long)(uintptr_t) this);
  setenv("KIVFSTOFS", addr, 1);

  if (getenv("KIV_FST_CALL_MANAGER_XRD_POOL")) {
    int size = 10;
    long long v;

    if (LeadingLong(getenv("KIV_FST_CALL_MANAGER_XRD_POOL_SIZE"), v)) {
      size = (int) std::min<long long>(32, std::max<long long>(1, v));
    }

    mMgmXrdPool = std::make_unique<kiv::common::XrdConnPool>(true, size);
    fprintf(stderr, "Config Enabled CallManager xrootd connection pool with "
            "size=%i\n", size);
  }

  UpdateTpcKeyValidity();
}

XrdFstOfs::~XrdFstOfs()
{
  WaitIfStopping();

  // The storage service's threads use this object and the node's globals:
  // they end (and are waited for) before any of it goes away
  if (Storage) {
    Storage->Shutdown();
    delete Storage;
    Storage = nullptr;
  }

  free(mHostName);
  mHostName = nullptr;
}

XrdSfsDirectory* XrdFstOfs::newDir(char*, int)
{
  return nullptr;
}

XrdSfsDirectory* XrdFstOfs::newDir(XrdOucErrInfo&)
{
  return nullptr;
}

int XrdFstOfs::chksum(csFunc func, const char* csname, const char*,
                      XrdOucErrInfo& error, const XrdSecEntity*, const char*)
{
  // The protocol layer asks once, while it configures itself, for the digest
  // length of each checksum named by "xrootd.chksum" and refuses to start
  // when that question fails: answer it, so that the checksum queries of
  // clients reach this node and are redirected below.
  if (func == csSize) {
    const int type =
      csname ? kiv::common::LayoutId::GetChecksumFromString(csname) : -1;
    const int len = type < 0 ? 0 : kiv::common::LayoutId::GetChecksumLen(type);

    if (len <= 0) {
      return XrdOfs::Emsg("chksum", error, ENOTSUP, "serve checksum",
                          csname ? csname : "");
    }

    error.setErrCode(len);
    return SFS_OK;
  }

  std::string host;
  {
    XrdSysMutexHelper lock(gConfig.Mutex);
    host = gConfig.Manager;
  }
  host = host.substr(0, host.find(':'));
  int port = 1094;
  return Redirect(error, host.c_str(), port);
}

int XrdFstOfs::Redirect(XrdOucErrInfo& error, const char* host, int& port)
{
  error.setErrInfo(port, host);
  return SFS_REDIRECT;
}

int XrdFstOfs::Stall(XrdOucErrInfo& error, int stime, const char* msg)
{
  std::string smessage = msg ? msg : "";
  smessage += "; come back in ";
  smessage += std::to_string(stime);
  smessage += " seconds!";
  error.setErrInfo(0, smessage.c_str());
  return stime;
}

namespace {

//! Status of a local path below one of the node's storage paths, through a
//! descriptor opened without following any symbolic link: 0, or an errno
//! (EPERM for a path outside every storage path, ELOOP for a link)
int StatBelowStoragePath(Storage* storage, const std::string& path,
                         struct stat* buf)
{
  if (storage == nullptr) {
    return EPERM;
  }

  const int fd = OpenBeneathAny(storage->GetStoragePaths(), path);

  if (fd < 0) {
    return errno ? errno : EIO;
  }

  const int rc = ::fstat(fd, buf) ? (errno ? errno : EIO) : 0;
  ::close(fd);
  return rc;
}

} // namespace

bool XrdFstOfs::HasControlBytes(const char* text)
{
  for (const char* c = text; c && *c; ++c) {
    if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f) {
      return true;
    }
  }

  return false;
}

std::string XrdFstOfs::LogSafe(const char* text)
{
  return kiv::common::http_redact::Escape(kiv::common::secrets::Masked(
    text ? text : "", kiv::common::secrets::MaskForm::kMasked));
}

int XrdFstOfs::stat(const char* path, struct stat* buf, XrdOucErrInfo& error,
                    const XrdSecEntity*, const char*)
{
  memset(buf, 0, sizeof(struct stat));
  const std::string spath = path ? path : "";

  if (HasControlBytes(path)) {
    return XrdOfs::Emsg("stat", error, EINVAL,
                        "stat file - control characters in the path",
                        LogSafe(path).c_str());
  }

  if (spath.rfind("/#/", 0) != 0) {
    // A plain stat carries no capability: only replicas of this node's file
    // systems are answered, never any other file the node's account can see.
    // Anything outside them is answered as absent, whether it exists or not:
    // a client about to write a file stats its name first (xrdcp does) and
    // goes on only when it is not found.
    int rc = StatBelowStoragePath(Storage, spath, buf);

    if (rc == EPERM) {
      memset(buf, 0, sizeof(struct stat));
      rc = ENOENT;
    }

    if (rc) {
      return XrdOfs::Emsg("stat", error, rc, "stat file",
                          LogSafe(path).c_str());
    }

    buf->st_dev = (buf->st_mtim.tv_nsec & 0x7fffffff) | 0x80000000;
    return SFS_OK;
  }

  // Every "/#/" goes, also one that a removal forms: one pass over the
  // client's path
  std::string encoded;
  encoded.reserve(spath.size());

  for (const char c : spath) {
    encoded.push_back(c);

    if (encoded.size() >= 3 &&
        encoded.compare(encoded.size() - 3, 3, "/#/") == 0) {
      encoded.resize(encoded.size() - 3);
    }
  }

  std::string decoded;

  if (!kiv::common::SymKey::Base64Decode(encoded, decoded)) {
    decoded.clear();
  }

  if (HasControlBytes(decoded.c_str())) {
    return XrdOfs::Emsg("stat", error, EINVAL,
                        "stat file - control characters in the path",
                        LogSafe(decoded.c_str()).c_str());
  }

  fprintf(stderr, "doing stat for %s\n", LogSafe(decoded.c_str()).c_str());
  std::unique_ptr<FileIo> io(FileIoPluginHelper::GetIoObject(decoded));

  if (!io) {
    return XrdOfs::Emsg("stat", error, EINVAL,
                        "stat file - IO object not supported",
                        LogSafe(decoded.c_str()).c_str());
  }

  // Only files of this node's file systems are answered: any other path
  // would let a client look at the node's whole disk, or make the node open
  // a URL of the client's choice under its own identity
  if (!Storage || !Storage->IsBelowStoragePath(decoded)) {
    return XrdOfs::Emsg("stat", error, EPERM, "stat file",
                        LogSafe(decoded.c_str()).c_str());
  }

  // A local replica is looked at without following a symbolic link, so a
  // link below the storage path cannot show a file elsewhere
  if (!decoded.empty() && decoded[0] == '/') {
    const int rc = StatBelowStoragePath(Storage, decoded, buf);
    return rc ? XrdOfs::Emsg("stat", error, rc, "stat file",
                             LogSafe(decoded.c_str()).c_str())
              : SFS_OK;
  }

  if (io->fileStat(buf, 0)) {
    const int err = errno ? errno : EIO;
    return XrdOfs::Emsg("stat", error, err, "stat file",
                        LogSafe(decoded.c_str()).c_str());
  }

  return SFS_OK;
}

int XrdFstOfs::chmod(const char* path, XrdSfsMode, XrdOucErrInfo& error,
                     const XrdSecEntity*, const char*)
{
  return XrdOfs::Emsg("chmod", error, ENOSYS, "chmod", LogSafe(path).c_str());
}

int XrdFstOfs::exists(const char* path, XrdSfsFileExistence&,
                      XrdOucErrInfo& error, const XrdSecEntity*, const char*)
{
  return XrdOfs::Emsg("exists", error, ENOSYS, "exists", path);
}

int XrdFstOfs::mkdir(const char* path, XrdSfsMode, XrdOucErrInfo& error,
                     const XrdSecEntity*, const char*)
{
  return XrdOfs::Emsg("mkdir", error, ENOSYS, "mkdir", path);
}

int XrdFstOfs::prepare(XrdSfsPrep&, XrdOucErrInfo& error, const XrdSecEntity*)
{
  return XrdOfs::Emsg("prepare", error, ENOSYS, "prepare", "");
}

int XrdFstOfs::remdir(const char* path, XrdOucErrInfo& error,
                      const XrdSecEntity*, const char*)
{
  return XrdOfs::Emsg("remdir", error, ENOSYS, "remdir", path);
}

int XrdFstOfs::rename(const char* oldname, const char*, XrdOucErrInfo& error,
                      const XrdSecEntity*, const char*, const char*)
{
  return XrdOfs::Emsg("rename", error, ENOSYS, "rename", oldname);
}

bool XrdFstOfs::FmdOnDb() const
{
  return mFmdHandler && mFmdHandler->get_type() == fmd_handler_t::DB;
}

void XrdFstOfs::UpdateTpcKeyValidity()
{
  long long v;

  if (LeadingLong(getenv("KIV_FST_TPC_KEY_VALIDITY_SEC"), v)) {
    mTpcKeyValidity = std::chrono::seconds(std::max<long long>(60, v));
    fprintf(stderr, "=====> Update TPC key validity to %li seconds\n",
            (long) mTpcKeyValidity.count());
  }
}

bool XrdFstOfs::WaitForOngoingIO(std::chrono::seconds timeout)
{
  return WaitForOngoingIO(timeout, std::chrono::seconds(5));
}

bool XrdFstOfs::WaitForOngoingIO(std::chrono::seconds timeout,
                                 std::chrono::milliseconds poll)
{
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool looped = false;

  while (std::chrono::steady_clock::now() <= deadline && timeout.count() > 0) {
    looped = true;
    {
      XrdSysMutexHelper lock(OpenFidMutex);

      if (!openedForWriting.isAnyOpen() && !openedForReading.isAnyOpen()) {
        return true;
      }
    }
    // sleep_for resumes after a signal for the rest of its time
    std::this_thread::sleep_for(poll);
  }

  return !looped;
}

void XrdFstOfs::SetSimulationError(const std::string& input)
{
  mSimIoReadErr = mSimIoWriteErr = mSimXsReadErr = mSimXsWriteErr = false;
  mSimFmdOpenErr = mSimCloseErr = mSimUnresponsive = false;
  mSimErrIoReadOff = mSimErrIoWriteOff = mSimDiskWriting = 0;
  auto starts = [&](const char* tag) {
    return input.rfind(tag, 0) == 0;
  };

  if (starts("io_read")) {
    mSimIoReadErr = true;
    mSimErrIoReadOff = GetSimulationErrorOffset(input);
  } else if (starts("io_write")) {
    mSimIoWriteErr = true;
    mSimErrIoWriteOff = GetSimulationErrorOffset(input);
  } else if (starts("xs_read")) {
    mSimXsReadErr = true;
  } else if (starts("xs_write")) {
    mSimXsWriteErr = true;
  } else if (starts("fmd_open")) {
    mSimFmdOpenErr = true;
  } else if (starts("fake_write")) {
    mSimDiskWriting = 1;
  } else if (starts("close")) {
    mSimCloseErr = true;
  } else if (starts("unresponsive")) {
    mSimUnresponsive = true;
  }
}

uint64_t XrdFstOfs::GetSimulationErrorOffset(const std::string& input)
{
  if (input.empty()) {
    return 0;
  }

  size_t underscores = std::count(input.begin(), input.end(), '_');

  if (underscores >= 2 && input.back() != '_') {
    return kiv::common::StringConversion::GetDataSizeFromString(
             input.substr(input.rfind('_') + 1));
  }

  return 0;
}

} // namespace kiv::fst

//------------------------------------------------------------------------------
// Plug-in entry: the XRootD server obtains the node object here
//------------------------------------------------------------------------------
extern "C" XrdSfsFileSystem*
XrdSfsGetFileSystem2(XrdSfsFileSystem*, XrdSysLogger* logger,
                     const char* configFile, XrdOucEnv* env)
{
  using kiv::fst::gOFS;

  if (XrdOfsFS) {
    return XrdOfsFS;
  }

  OfsEroute.SetPrefix("FstOfs_");

  if (logger) {
    OfsEroute.logger(logger);
    logger->setRotate(0);
  }

  OfsEroute.Say("++++++ KIV storage node ",
                "FstOfs (Object Storage File System) ", KIV_VERSION);
  free(gOFS.ConfigFN);
  gOFS.ConfigFN = (configFile && *configFile) ? strdup(configFile) : nullptr;
  fprintf(stderr, "pcrctl= %d\n", prctl(PR_SET_KEEPCAPS, 1));
  // XRootD's own configuration reads XrdOfsFS while it runs
  XrdOfsFS = &gOFS;

  if (gOFS.Configure(OfsEroute, env)) {
    XrdOfsFS = nullptr;
    // xrootd ends the process without running exit handlers when it refuses
    // the plug-in: print the queued log lines (the failure reasons) now
    kiv::fst::XrdFstOfs::FlushLogBeforeExit();
    return nullptr;
  }

  XrdOfsFS = &gOFS;
  return &gOFS;
}

XrdVERSIONINFO(XrdSfsGetFileSystem2, kivfst);
