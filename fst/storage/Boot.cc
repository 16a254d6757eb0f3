// Boot of a node file system: the boot thread management, the boot sequence
// (manager wait, mount checks, record store attach or conversion, resync,
// labels, transaction and orphans directories, disk measurement) and the
// label files ".kivfsid" and ".kivfsuuid".
#include "fst/storage/StorageService.hh"

#include "common/Logging.hh"
#include "fst/Config.hh"
#include "fst/filemd/FmdConverter.hh"
#include "fst/filemd/FmdDbMapHandler.hh"
#include "fst/node/XrdFstOfs.hh"
#include "fst/storage/FileSystem.hh"
#include "fst/utils/Path.hh"
#include "fst/utils/ServiceThread.hh"

#include <XrdSys/XrdSysPthread.hh>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

namespace kiv::fst {

namespace {

//! Owner the node demands of its storage paths and gives its directories
constexpr uid_t kDaemonUid = 2;
constexpr gid_t kDaemonGid = 2;

//! Current error number as a failure code: 5 (EIO) when it is 0
int ErrnoCode()
{
  return errno ? errno : EIO;
}

//! Read up to max bytes of a label file without following a symbolic link;
//! false when it cannot be opened or read
bool ReadLabelFile(const std::string& path, size_t max, std::string& out)
{
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);

  if (fd < 0) {
    return false;
  }

  std::string buf(max, '\0');
  size_t got = 0;

  while (got < max) {
    ssize_t n = read(fd, buf.data() + got, max - got);

    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }

      close(fd);
      return false;
    }

    if (n == 0) {
      break;
    }

    got += n;
  }

  close(fd);
  buf.resize(got);
  out = buf;
  return true;
}

//! Create a missing label file with content; false when it cannot be
//! created or fewer bytes were written
bool WriteLabelFile(const std::string& path, const char* data, size_t len)
{
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_TRUNC |
                O_NOFOLLOW | O_CLOEXEC, 0777);

  if (fd < 0) {
    return false;
  }

  size_t done = 0;

  while (done < len) {
    ssize_t n = write(fd, data + done, len - done);

    if (n < 0 && errno == EINTR) {
      continue;
    }

    if (n <= 0) {
      break;
    }

    done += n;
  }

  close(fd);
  return done == len;
}

//! True when something (also a dangling symbolic link) exists at path
bool Exists(const std::string& path)
{
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

//! Create a node directory with mode 0755 (an existing one is kept) and
//! give it to the node's account; the owner change never follows a
//! symbolic link. 0 or the failing step: 1 create, 2 owner change.
int MakeNodeDir(const std::string& dir)
{
  if (mkdir(dir.c_str(), 0755) && errno != EEXIST) {
    return 1;
  }

  if (lchown(dir.c_str(), kDaemonUid, kDaemonGid)) {
    return 2;
  }

  return 0;
}

} // namespace

bool Storage::RunBootThread(FileSystem* fs)
{
  if (!fs) {
    return false;
  }

  std::lock_guard<std::mutex> booting_lock(mBootingMutex);
  const uint32_t fsid = fs->GetLocalId();

  if (mBootingSet.count(fsid)) {
    kiv_warning("discard boot request: filesytem fsid=%lu is currently booting",
                (unsigned long) fsid);
    return false;
  }

  mBootingSet.insert(fsid);
  auto* info = new BootThreadInfo{this, fs};
  pthread_t tid;

  // The new thread takes mBootingMutex when it ends, so it cannot finish
  // before its id is entered below
  // The boot takes the stop's cancellation only between its steps and the
  // entries of its walks (see ServiceThread.hh)
  auto* start = new ServiceThreadStart{Storage::StartBoot,
                                       static_cast<void*>(info)};

  if (XrdSysThread::Run(&tid, RunServiceThread, static_cast<void*>(start),
                        0, "Booter")) {
    delete start;
    kiv_crit("%s", "cannot start boot thread");
    mBootingSet.erase(fsid);
    delete info;
    return false;
  }

  std::lock_guard<std::mutex> threads_lock(mThreadsMutex);
  mThreadSet.insert(tid);

  // A boot started while the service stops is cancelled at once: the stop
  // waits for every boot thread to end
  if (mThreadsStopping) {
    pthread_cancel(tid);
  }

  kiv_notice("msg=\"started boot thread\" fsid=%lu", (unsigned long) fsid);
  return true;
}

void* Storage::StartBoot(void* arg)
{
  auto* info = static_cast<BootThreadInfo*>(arg);

  if (!info) {
    return nullptr;
  }

  // The thread's end is recorded also when the stop cancels it: the stop
  // waits for that before it deletes the file system
  struct BootEnd {
    BootThreadInfo* info;
    ~BootEnd()
    {
      Storage* storage = info->storage;
      std::lock_guard<std::mutex> booting_lock(storage->mBootingMutex);
      std::lock_guard<std::mutex> threads_lock(storage->mThreadsMutex);
      storage->mBootingSet.erase(info->filesystem->GetLocalId());
      storage->mThreadSet.erase(pthread_self());
      storage->mThreadsEnded.notify_all();
      delete info;
    }
  } end{info};
  info->storage->Boot(info->filesystem);
  return nullptr;
}

void Storage::Boot(FileSystem* fs)
{
  if (!fs) {
    return;
  }

  auto fail = [fs](int code, const std::string& text) {
    fs->SetStatus(BootStatus::kBootFailure);
    fs->SetError(code, text.c_str());
  };
  fs->SetStatus(BootStatus::kBooting);
  // Wait until the manager is known
  std::string manager;
  int passes = 0;

  while (true) {
    manager = gConfig.GetManager();

    if (!manager.empty()) {
      break;
    }

    CancellableSleep(mBootManagerWait);
    kiv_info("%s", "msg=\"waiting to know manager\"");

    if (++passes == 21) {
      kiv_alert("%s", "msg=\"didn't receive manager name, aborting\"");
      CancellableSleep(2 * mBootManagerWait);

      if (mBootStopHandler) {
        mBootStopHandler(1);
      } else {
        XrdFstOfs::xrdfstofs_shutdown(1);
      }
    }
  }

  kiv_info("msg=\"manager known\" manager=\"%s\"", manager.c_str());
  const uint32_t fsid = fs->GetLocalId();
  const std::string uuid = fs->GetLocalUuid();
  const std::string path = fs->getStoragePath();
  const bool local = fs->getLocator().isLocal();
  kiv_info("booting filesystem %s id=%u uuid=%s", fs->getQueuePath().c_str(),
           fsid, uuid.c_str());

  if (fsid == 0) {
    return;
  }

  errno = 0;

  if (!fs->GetStatfs()) {
    fail(ErrnoCode(), "cannot statfs filesystem");
    return;
  }

  if (local) {
    struct stat st;
    errno = 0;

    if (::stat(path.c_str(), &st) == 0) {
      bool bad = false;

      if (st.st_uid != kDaemonUid) {
        errno = ENOTCONN;
        bad = true;
      }

      if ((st.st_mode & S_IRWXU) != S_IRWXU) {
        errno = EPERM;
        bad = true;
      }

      if (bad) {
        fail(ErrnoCode(), "cannot have <rw> access");
        return;
      }
    } else {
      fail(ErrnoCode(), "cannot have <rw> access");
      return;
    }

    struct stat root_st;
    errno = 0;

    if (::stat("/", &root_st)) {
      fail(ErrnoCode(), "cannot stat root / filesystems");
      return;
    }

    if (root_st.st_dev == st.st_dev &&
        !CheckLabel(path, fsid, uuid, false, true)) {
      fail(EIO, "filesystem is on the root partition without or wrong <uuid> "
           "label file .kivfsuuid");
      return;
    }
  }

  {
    XrdSysMutexHelper lock(gOFS.OpenFidMutex);
    gOFS.WNoDeleteOnCloseFid[fsid];
  }

  std::string metadir = mMetaDir;
  const char* on_disk = getenv("KIV_FST_FMD_ON_DATA_DISK");

  if (on_disk && std::string(on_disk) == "1") {
    metadir = path;

    if (metadir.empty() || metadir.back() != '/') {
      metadir += "/";
    }

    metadir += ".kivmd/";
    kiv::common::Path dummy(metadir + "dummy");
    dummy.MakeParentPath(0750);
  }

  std::shared_ptr<FmdHandler> handler = gOFS.mFmdHandler;

  if (gOFS.FmdOnDb()) {
    auto* db = dynamic_cast<FmdDbMapHandler*>(handler.get());

    if (!db || !db->SetDBFile(metadir.c_str(), fsid)) {
      fail(EFAULT, "cannot set DB filename - see the fst logfile for details");
      return;
    }
  } else {
    FmdDbMapHandler source;

    if (!source.SetDBFile(metadir.c_str(), fsid)) {
      fail(EFAULT, "cannot set DB filename - see the fst logfile for details");
      return;
    }

    if (handler) {
      FmdConverter converter(&source, handler.get(), mConverterExecutor);
      converter.ConvertFS(path, fsid);
    }
  }

  // the node's stop ends a boot between its steps and between the files of
  // its resynchronisations (not inside a conversion: its tasks use the
  // converter on this stack)
  CancellationPoint();
  const long long bootcheck = fs->GetLongLong("bootcheck");
  fs->SetLongLong("bootcheck", 0, true);
  kiv_info("msg=\"start disk synchronisation\" fsid=%u", fsid);

  if (bootcheck > 0 && local) {
    if (bootcheck == 2 && gOFS.FmdOnDb()) {
      auto* db = dynamic_cast<FmdDbMapHandler*>(handler.get());

      if (!db || !db->ResetDB(fsid)) {
        fail(EFAULT, "cannot clean DB on local disk");
        return;
      }
    }

    if (!handler || !handler->ResyncAllDisk(path.c_str(), fsid,
                                            bootcheck == 2)) {
      fail(EFAULT, "cannot resync the DB from local disk");
      return;
    }

    kiv_info("msg=\"finished disk synchronisation\" fsid=%u", fsid);
  } else {
    kiv_info("msg=\"skipped disk synchronisization\" fsid=%u", fsid);
  }

  if (bootcheck == 2) {
    CancellationPoint();
    kiv_info("msg=\"start mgm synchronisation\" fsid=%u", fsid);

    if (gOFS.mTdrContactDetails.members.empty()) {
      if (!handler || !handler->ResyncAllMgm(fsid, manager.c_str())) {
        fail(EFAULT, "cannot resync the mgm meta data");
        return;
      }
    } else {
      kiv_info("%s", "msg=\"synchronizing from TeldDB backend\"");

      if (!handler || !handler->ResyncAllFromTdr(gOFS.mTdrContactDetails,
                                                 fsid)) {
        fail(EFAULT, "cannot resync meta data from TeldDB");
        return;
      }
    }

    kiv_info("msg=\"finished mgm synchronization\" fsid=%u", fsid);
  } else {
    kiv_info("msg=\"skip mgm resynchronization\" fsid=%u", fsid);
  }

  if (!CheckLabel(path, fsid, uuid, false, false)) {
    fail(EFAULT, "filesystem has a different label (fsid=" +
         std::to_string(fsid) + ", uuid=" + uuid + ") than the configuration");
    return;
  }

  if (!FsLabel(path, fsid, uuid)) {
    fail(EFAULT, "cannot write the filesystem label (fsid+uuid) - please "
         "check filesystem state/permissions");
    return;
  }

  const std::string suffix = local ? "" : "-" + std::to_string(fsid);
  const std::string base = local ? path : mMetaDir;
  errno = 0;

  switch (MakeNodeDir(base + "/.kivtransaction" + suffix)) {
  case 1:
    fail(ErrnoCode(), "cannot create transaction directory");
    return;

  case 2:
    fail(ErrnoCode(), "cannot change ownership of transaction directory");
    return;
  }

  switch (MakeNodeDir(base + "/.kivorphans" + suffix)) {
  case 1:
    fail(ErrnoCode(), "cannot create orphan directory");
    return;

  case 2:
    fail(ErrnoCode(), "cannot change ownership of orphan directory");
    return;
  }

  // The findings of the records count from the boot on: a replica flagged
  // before the node stopped (an overwrite cut off by a crash among them) is
  // in the published counters before its file system serves anything
  if (gOFS.FmdOnDb()) {
    fs->UpdateInconsistencyInfo();
  }

  fs->SetLongLong("stat.bootdonetime", (long long) time(nullptr), true);
  fs->IoPing();
  fs->SetError(0, "");
  // Everything a read of the file system needs is in place: its status
  // comes last, so that whoever sees "booted" can be served
  fs->SetStatus(BootStatus::kBooted);

  // The recount's findings reach the key-value sets as well; the store may
  // be slow, so this comes after the status
  if (gOFS.FmdOnDb() && gOFS.mFsckTcli) {
    PushRecountedSets(fsid, fs->GetInconsistencySets());
  }

  kiv_info("msg=\"finished boot procedure\" fsid=%lu", (unsigned long) fsid);
}

bool Storage::FsLabel(const std::string& path, uint32_t fsid,
                      const std::string& uuid)
{
  if (path.empty() || path[0] != '/') {
    return true;
  }

  const std::string idfile = path + "/.kivfsid";

  if (!Exists(idfile)) {
    const std::string text = std::to_string(fsid);

    if (!WriteLabelFile(idfile, text.c_str(), text.length())) {
      return false;
    }
  }

  const std::string uuidfile = path + "/.kivfsuuid";

  if (!Exists(uuidfile)) {
    // The uuid and its terminating NUL byte
    if (!WriteLabelFile(uuidfile, uuid.c_str(), uuid.length() + 1)) {
      return false;
    }
  }

  return true;
}

bool Storage::CheckLabel(const std::string& path, uint32_t fsid,
                         const std::string& uuid, bool fail_noid,
                         bool fail_nouuid)
{
  if (path.empty() || path[0] != '/') {
    return true;
  }

  uint32_t ckid = fsid;
  std::string ckuuid = uuid;
  const std::string idfile = path + "/.kivfsid";

  if (Exists(idfile)) {
    std::string text;

    if (!ReadLabelFile(idfile, 31, text)) {
      return false;
    }

    if (!text.empty() && text.back() == '\n') {
      text.pop_back();
    }

    ckid = (uint32_t) strtoul(text.c_str(), nullptr, 10);
  } else if (fail_noid) {
    return false;
  }

  const std::string uuidfile = path + "/.kivfsuuid";

  if (Exists(uuidfile)) {
    std::string text;

    if (!ReadLabelFile(uuidfile, 4095, text)) {
      return false;
    }

    text = text.substr(0, text.find('\0'));

    if (!text.empty() && text.back() == '\n') {
      text.pop_back();
    }

    ckuuid = text;
  } else if (fail_nouuid) {
    return false;
  }

  return ckid == fsid && ckuuid == uuid;
}

} // namespace kiv::fst
