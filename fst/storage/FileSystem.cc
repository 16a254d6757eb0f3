// The node's file-system object: construction and destruction, status and
// error publication, statfs with recovery, the disk measurement, the scanner
// configuration and the consistency bookkeeping.
#include "fst/storage/FileSystem.hh"

#include "common/Logging.hh"
#include "common/SpawnEnvironment.hh"
#include "fst/Load.hh"
#include "fst/ScanDir.hh"
#include "fst/filemd/FmdDbMapHandler.hh"
#include "fst/filemd/FmdHandler.hh"
#include "fst/io/FileIoPlugin.hh"
#include "fst/node/XrdFstOfs.hh"
#include "fst/txqueue/TransferMultiplexer.hh"
#include "fst/txqueue/TransferQueue.hh"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kiv::fst {

namespace {

// Guards gIoPingDir, which SetIoPingToolDir may change while IoPing reads it on another thread.
std::mutex gIoPingDirMutex;
std::string gIoPingDir;

//! Standard output of a program run with an argument vector (no shell);
//! empty when it cannot be started
std::string OutputOfProgram(const std::vector<std::string>& args)
{
  // O_CLOEXEC keeps both pipe ends out of the child, apart from the copy that adddup2 places on
  // its standard output; a copy made by dup2 does not inherit the flag.
  int fds[2];

  if (pipe2(fds, O_CLOEXEC)) {
    return "";
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null",
                                   O_RDONLY, 0);
  // The array borrows the characters of args, which outlive the call; exec wants a null pointer
  // after the last argument.
  std::vector<char*> argv;

  for (const auto& a : args) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }

  argv.push_back(nullptr);
  pid_t pid = -1;
  // never the live environment: XRootD's main thread may still add to it
  const auto env = kiv::common::SpawnEnvironment::Current();
  int rc = env->Spawn(&pid, argv[0], &actions, nullptr, argv.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end before reading. While it stays open the pipe has a writer
  // left, so read() would not report the end of the output and the loop below would hang.
  close(fds[1]);
  std::string out;

  if (rc == 0) {
    char buf[4096];
    ssize_t n;

    // Reads until the child's side of the pipe is closed. A signal restarts the read; another
    // error ends it and keeps what has arrived so far.
    while ((n = read(fds[0], buf, sizeof(buf))) != 0) {
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }

        break;
      }

      out.append(buf, n);
    }

    int status = 0;

    // Reaps the child so that no zombie stays behind. The exit status is not looked at: output of
    // a program that failed is returned like that of one that succeeded.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }

  close(fds[0]);
  return out;
}

//! The file system's I/O object
FileIo* NewFileSystemIo(const std::string& path)
{
  return FileIoPlugin::GetIoObject(path);
}

} // namespace

void FileSystem::SetIoPingToolDir(const std::string& dir)
{
  std::lock_guard<std::mutex> lock(gIoPingDirMutex);
  gIoPingDir = dir;
}

FileSystem::FileSystem(const kiv::common::FileSystemLocator& locator,
                       kiv::mq::MessagingRealm* realm)
  : kiv::common::FileSystem(locator, realm, true)
{
  // Both queues must exist and be registered before Run(), because the multiplexer is handed the
  // raw pointers. Ownership of the queues stays with this object, which deletes them in the
  // destructor.
  mTxBalanceQueue = new kiv::fst::TransferQueue(&mBalanceQueue, 2, 100);
  mTxExternQueue = new kiv::fst::TransferQueue(&mExternQueue, 2, 100);
  mTxMultiplexer = std::make_unique<TransferMultiplexer>();
  mTxMultiplexer->Add(mTxBalanceQueue);
  mTxMultiplexer->Add(mTxExternQueue);
  mTxMultiplexer->Run();
  mRecoverable = false;
  mFileIO.reset(NewFileSystemIo(mLocator.getStoragePath()));
}

FileSystem::~FileSystem()
{
  // The scanner ends with its file system: its threads are stopped and
  // waited for before anything they may use goes
  mScanDir.reset();
  mFileIO.reset();
  // The multiplexer holds raw pointers to the two queues, so it has to go before they are deleted
  // further down.
  mTxMultiplexer.reset();

  if (gOFS.FmdOnDb()) {
    // The handler may be of another type; the cast then yields null and no database is shut down.
    auto* db = dynamic_cast<FmdDbMapHandler*>(gOFS.mFmdHandler.get());

    if (db) {
      db->ShutdownDB(mLocalId, true);
    }
  }

  delete mTxBalanceQueue;
  mTxBalanceQueue = nullptr;
  delete mTxExternQueue;
  mTxExternQueue = nullptr;
}

std::map<std::string, std::set<uint64_t>>
FileSystem::GetInconsistencySets() const
{
  // The read lock is held while the return value is copied, so the caller gets a consistent
  // snapshot it can walk without a lock.
  kiv::common::RWMutexReadLock rd(mInconsistencyMutex, __FUNCTION__, __FILE__,
                                  __LINE__);
  return mInconsistencySets;
}

void FileSystem::SetStatus(BootStatus status)
{
  // The node's own status first: whoever sees the published one finds the
  // node in it already
  BootStatus before = mLocalBootStatus.load();

  if (before != status) {
    kiv_debug("before=%d after=%d", (int) before, (int) status);
    // Set before the new status is stored, so that GetStatfs, which tests the status first, finds
    // the matching flag once it sees kOpsError. A repeated kOpsError does not come here, so a
    // second failing statfs leaves the flag from the first one intact.
    mRecoverable =
      (before == BootStatus::kBooted && status == BootStatus::kOpsError);
    mLocalBootStatus.store(status);
  }

  // Published even when the local status did not change.
  kiv::common::FileSystem::SetStatus(status, true);
}

void FileSystem::SetError(int errc, const char* errmsg)
{
  if (errc) {
    kiv_err("setting errc=%d errmsg=%s", errc, errmsg ? errmsg : "");
  }

  if (!SetLongLong("stat.errc", errc, true)) {
    kiv_err("cannot set errcode for filesystem %s", getQueuePath().c_str());
  }

  // A null or empty message leaves the earlier "stat.errmsg" as it was; clearing the code does not
  // clear the text.
  if (errmsg && strlen(errmsg) &&
      !SetString("stat.errmsg", errmsg, true)) {
    kiv_err("cannot set errmsg for filesystem %s", getQueuePath().c_str());
  }
}

void FileSystem::BroadcastError(const char* msg)
{
  // An errno of 0 would publish an error status with a success code, hence EIO as the substitute.
  int code = errno ? errno : EIO;
  BroadcastError(code, msg);
}

void FileSystem::BroadcastError(int errc, const char* msg)
{
  if (gOFS.sShutdown) {
    return;
  }

  SetStatus(BootStatus::kOpsError);
  SetError(errc, msg);
}

std::unique_ptr<kiv::common::Statfs> FileSystem::GetStatfs()
{
  // Without a storage path there is nothing to sample, and the status is left alone.
  if (getStoragePath().empty()) {
    return nullptr;
  }

  std::unique_ptr<kiv::common::Statfs> statfs;

  if (mFileIO) {
    statfs = mFileIO->GetStatfs();
  }

  // Covers a missing I/O object as well as a failing call. The message text matters: the recovery
  // below compares against exactly this string.
  if (!statfs) {
    kiv_err("%s", "cannot statfs");
    BroadcastError("cannot statfs");
    return nullptr;
  }

  const std::string errmsg = GetString("stat.errmsg");
  kiv_debug("ec=%d error=%s recover=%d", (int) GetStatus(), errmsg.c_str(),
            (int) mRecoverable.load());

  // Three conditions keep the recovery narrow. If a booted file system fails one statfs, it goes
  // to kOpsError with mRecoverable set, and the next good sample brings it back to kBooted. One
  // that was still booting when it failed has the flag unset and stays in error, as does one whose
  // last message names another problem.
  if (GetStatus() == BootStatus::kOpsError && mRecoverable &&
      errmsg == "cannot statfs") {
    SetStatus(BootStatus::kBooted);
    SetString("stat.errc", "0", true);
  }

  return statfs;
}

void FileSystem::IoPing()
{
  const std::string path = getStoragePath();
  std::string dir;
  {
    // Copied under the lock, which is then released, so that the slow measurements do not block
    // SetIoPingToolDir.
    std::lock_guard<std::mutex> lock(gIoPingDirMutex);
    dir = gIoPingDir;
  }
  const std::string iobw = (dir.empty() ? "" : dir + "/") + "kiv-iobw";
  const std::string iops = (dir.empty() ? "" : dir + "/") + "kiv-iops";
  const std::string cmdbw = "kiv-iobw " + path;
  const std::string cmdiops = "kiv-iops " + path;
  kiv_info("\"%s\" \"%s\"", cmdbw.c_str(), cmdiops.c_str());
  // Reset first: a remote file system or a failed measurement ends with 0 and not with figures
  // from an earlier run.
  seqBandwidth = 0;
  IOPS = 0;

  if (mLocator.isLocal()) {
    // The path is defined by the manager: it travels as one argument, never
    // through a shell
    std::string bw_out = OutputOfProgram({iobw, path});
    std::string iops_out = OutputOfProgram({iops, path});

    // Both programs must have printed something, otherwise neither figure is taken. strtoll reads
    // the leading number and stops at the first other character, so "512\n" gives 512.
    if (bw_out.length() && iops_out.length()) {
      seqBandwidth = strtoll(bw_out.c_str(), nullptr, 10);
      IOPS = (int) strtoll(iops_out.c_str(), nullptr, 10);
    }
  }

  kiv_info("bw=%lld iops=%d", seqBandwidth.load(), IOPS.load());
}

void FileSystem::StopScanner()
{
  if (mScanDir) {
    mScanDir->Stop();
  }
}

void FileSystem::ConfigScanner(Load* load, const std::string& key,
                               long long value)
{
  if (!mLocator.isLocal()) {
    return;
  }

  // A stopped scanner still exists, so this test keeps late settings from reaching it after
  // StopScanner.
  if (mScanDir && mScanDir->StopRequested()) {
    return; // the file system is being removed
  }

  // The first setting creates the scanner with defaults; the setting itself is applied right
  // after, like later ones.
  if (!mScanDir) {
    mScanDir = std::make_unique<ScanDir>(getStoragePath().c_str(), mLocalId,
                                         load, true, 60, 50, false);
    kiv_info("msg=\"started ScanDir thread with default parameters\" fsid=%d",
             (int) mLocalId);
  }

  mScanDir->SetConfig(key, value);
}

std::map<std::string, std::string>
FileSystem::CollectInconsistencyStats(const std::string& prefix) const
{
  std::map<std::string, std::string> out;
  kiv::common::RWMutexReadLock rd(mInconsistencyMutex, __FUNCTION__, __FILE__,
                                  __LINE__);

  // With prefix "x." a count of 3 under "orphans_n" becomes "x.orphans_n" -> "3". GetFsStatistics
  // passes an empty prefix because BuildFsStatistics adds its own.
  for (const auto& [name, count] : mInconsistencyStats) {
    out[prefix + name] = std::to_string(count);
  }

  return out;
}

std::set<uint64_t> FileSystem::CollectOrphans() const
{
  kiv::common::RWMutexReadLock rd(mInconsistencyMutex, __FUNCTION__, __FILE__,
                                  __LINE__);
  // find() is used because operator[] would insert a missing name, which a read lock and a const
  // method do not permit.
  auto it = mInconsistencySets.find("orphans_n");
  return (it == mInconsistencySets.end()) ? std::set<uint64_t>() : it->second;
}

void FileSystem::MarkInconsistent(const std::string& name, uint64_t fid)
{
  kiv::common::RWMutexWriteLock wr(mInconsistencyMutex, __FUNCTION__, __FILE__,
                                   __LINE__);

  // insert() reports whether the id is new, and the count rises just then, which keeps it in step
  // with the set. An unknown name starts with an empty set and a count of 0.
  if (mInconsistencySets[name].insert(fid).second) {
    ++mInconsistencyStats[name];
  }
}

void FileSystem::ForgetInconsistent(const std::string& name, uint64_t fid)
{
  kiv::common::RWMutexWriteLock wr(mInconsistencyMutex, __FUNCTION__, __FILE__,
                                   __LINE__);
  auto set = mInconsistencySets.find(name);

  if (set != mInconsistencySets.end() && set->second.erase(fid)) {
    auto count = mInconsistencyStats.find(name);

    // The count is unsigned, so lowering it at 0 would wrap to a huge number.
    if (count != mInconsistencyStats.end() && count->second > 0) {
      --count->second;
    }
  }
}

void FileSystem::UpdateInconsistencyInfo()
{
  FmdHandler::StatMap stats;
  FmdHandler::FidSetMap sets;
  // The copied shared pointer keeps the handler alive during the query, even if the node's own
  // pointer is replaced meanwhile.
  std::shared_ptr<FmdHandler> handler = gOFS.mFmdHandler;

  if (!handler || !handler->GetInconsistencyStatistics(mLocalId, stats, sets)) {
    kiv_err("msg=\"failed to get inconsistency statistics\" fsid=%lu",
            (unsigned long) mLocalId);
    return;
  }

  // Taken after the query, so readers wait just for two swaps. The old contents land in stats and
  // sets, which were declared before the lock and are therefore freed after it is released.
  kiv::common::RWMutexWriteLock wr(mInconsistencyMutex, __FUNCTION__, __FILE__,
                                   __LINE__);
  mInconsistencyStats.swap(stats);
  mInconsistencySets.swap(sets);
}

} // namespace kiv::fst
