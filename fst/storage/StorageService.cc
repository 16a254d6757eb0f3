// The storage service object: construction with its ordered thread starts,
// stop, and lookups.
#include "fst/storage/StorageService.hh"

#include "common/Logging.hh"
#include "fst/Config.hh"
#include "fst/node/DirUtils.hh"
#include "fst/node/XrdFstOfs.hh"
#include "fst/storage/FileSystem.hh"
#include "fst/txqueue/TransferQueue.hh"
#include "fst/utils/ServiceThread.hh"
#include "standin/libKivCommon/SharedTransferQueue.hh"
#include "standin/libKivCommon/TransferQueue.hh"

#include <XrdSys/XrdSysPthread.hh>

#include <cstdlib>
#include <thread>
#include <unistd.h>

namespace kiv::fst {

Storage* Storage::Create(const char* meta_dir)
{
  auto* storage = new Storage(meta_dir);

  if (storage->IsZombie()) {
    // the destructor cancels the threads that did start and waits for
    // their end before the object goes away
    delete storage;
    return nullptr;
  }

  return storage;
}

bool Storage::StartXrdThread(void* (*entry)(void*), const char* name,
                             const char* info, const char* failure)
{
  kiv_info("%s", info);
  pthread_t tid;

  // Started joinable: the stop waits for the thread's end before anything
  // the thread uses goes away. The thread takes the stop's cancellation
  // only where it idles.
  auto* start = new ServiceThreadStart{entry, static_cast<void*>(this)};

  if (XrdSysThread::Run(&tid, RunServiceThread, static_cast<void*>(start),
                        XRDSYSTHREAD_HOLD, name)) {
    delete start;
    kiv_crit("%s", failure);
    mZombie = true;
    return false;
  }

  mThreadSet.insert(tid);
  mJoinableThreads.insert(tid);
  mStarted.push_back(name);
  return true;
}

Storage::Storage(const char* meta_dir)
{
  SetLogId("FstOfsStorage");
  mFsMutex.SetBlocking(true);
  // The metadata directory, prepared in-process (symbolic links not
  // followed); its results are not checked here, the access test below is
  {
    uid_t uid;
    gid_t gid;
    MakeDirs(meta_dir, 0755);

    if (LookupAccount("daemon", uid, gid)) {
      ChownTree(meta_dir, uid, gid);
    }
  }
  mMetaDir = meta_dir;

  if (access(meta_dir, R_OK | W_OK | X_OK)) {
    kiv_crit("cannot access meta data directory %s", meta_dir);
  }

  long pagesize = sysconf(_SC_PAGESIZE);

  if (pagesize <= 0) {
    kiv_crit("%s", "cannot get page size");
    std::exit(-1);
  }

  for (uint64_t** buf : {&mScrubPattern[0], &mScrubPattern[1],
                         &mScrubPatternVerify}) {
    void* p = nullptr;

    if (posix_memalign(&p, pagesize, 1024 * 1024)) {
      kiv_crit("%s", "cannot allocate memory aligned scrub buffer");
      std::exit(-1);
    }

    *buf = static_cast<uint64_t*>(p);
  }

  std::lock_guard<std::mutex> threads_lock(mThreadsMutex);
  StartXrdThread(StartFsScrub, "Scrubber", "starting scrubbing thread",
                 "cannot start scrubber thread");

  if (gOFS.FmdOnDb()) {
    StartXrdThread(StartFsTrim, "Meta Store Trim", "starting trim thread",
                   "cannot start trimming theread");
  } else {
    // The attribute store has nothing to trim: no thread, same start line
    kiv_info("%s", "starting trim thread");
  }

  StartXrdThread(StartFsRemover, "Data Store Remover",
                 "starting deletion thread", "cannot start deletion theread");
  StartXrdThread(StartFsReport, "Report Thread", "starting report thread",
                 "cannot start report thread");
  StartXrdThread(StartFsErrorReport, "Error Report Thread",
                 "starting error report thread",
                 "cannot start error report thread");
  StartXrdThread(StartFsVerify, "Verify Thread",
                 "starting verification thread",
                 "cannot start verify thread");
  kiv_info("%s", "starting filesystem communication thread");

  // The key-value messaging realm is chosen by the environment alone
  if (getenv("KIV_USE_MQ_ON_TDR")) {
    mTdrCommunicatorThread.reset(&Storage::TdrCommunicator, this);
    mTdrCommunicatorThread.setName("TDR Communicator Thread");
    mStarted.push_back("TDR Communicator Thread");
  } else {
    mCommunicatorThread.reset(&Storage::Communicator, this);
    mCommunicatorThread.setName("Communicator Thread");
    mStarted.push_back("Communicator Thread");
    // Messaging starts after this: the communicator must be listening then
    std::unique_lock<std::mutex> lock(mCommunicatorMtx);

    if (!mCommunicatorCv.wait_for(lock, std::chrono::seconds(30),
                                  [this] { return mCommunicatorListening; })) {
      kiv_err("%s", "msg=\"communicator not listening for changes after 30 "
              "seconds\"");
    }
  }

  StartXrdThread(StartDaemonSupervisor, "Supervisor Thread",
                 "starting daemon supervisor thread",
                 "cannot start supervisor thread");
  kiv_info("%s", "starting filesystem publishing thread");
  mPublisherThread.reset(&Storage::Publish, this);
  mPublisherThread.setName("Publisher Thread");
  mStarted.push_back("Publisher Thread");
  StartXrdThread(StartFsBalancer, "Balancer Thread",
                 "starting filesystem balancer thread",
                 "cannot start balancer thread");
  StartXrdThread(StartMgmSyncer, "MgmSyncer Thread",
                 "starting mgm synchronization thread",
                 "cannot start mgm syncer thread");
  StartXrdThread(StartVarPartitionMonitor, "Var Partition Monitor",
                 "starting /var/ partition monitor thread ...",
                 "Cannot start Var Partition Monitor thread");
  kiv_info("%s", "enabling net/io load monitor");
  mFstLoad.Monitor();
  kiv_info("%s", "enabling local disk S.M.A.R.T attribute monitor");
  mFstHealth.Monitor();
  XrdSysMutexHelper config_lock(gConfig.Mutex);
  // Gateway queue "txq" of the node, served by the gateway multiplexer (the
  // node key "txgw" starts it), kept as a shared object (manager and
  // node) on the node's messaging realm; its subject is what the node's
  // gateway broadcast request names
  mGwQueue = kiv::common::MakeSharedTransferQueue(gConfig.FstQueue +
             "/gw/txqueue/txq", gOFS.mMessagingRealm.get(), true).release();
  mTxGwQueue = new kiv::fst::TransferQueue(&mGwQueue, 2, 100);
  mGwMultiplexer.Add(mTxGwQueue);
  mConverterExecutor = std::make_shared<kiv::common::ExecutorMgr>(
                         gOFS.mFmdConverterExecutorType,
                         gOFS.mFmdConverterThreads);
}

Storage::~Storage()
{
  // No thread of the service may run on into the members destroyed below:
  // the assisted threads are asked to stop first (so they all stop at
  // once), the cancelled threads are waited for, then the assisted ones
  mCommunicatorThread.stop();
  mTdrCommunicatorThread.stop();
  mPublisherThread.stop();
  ShutdownThreads();
  mGwMultiplexer.Stop();
  delete mTxGwQueue;
  delete mGwQueue;
  mCommunicatorThread.join();
  mTdrCommunicatorThread.join();
  mPublisherThread.join();
  free(mScrubPattern[0]);
  free(mScrubPattern[1]);
  free(mScrubPatternVerify);
}

void Storage::ShutdownThreads()
{
  std::vector<pthread_t> joinable;
  {
    std::lock_guard<std::mutex> lock(mThreadsMutex);
    mThreadsStopping = true;

    for (pthread_t tid : mThreadSet) {
      kiv_warning("op=shutdown thread_id=%llx", (unsigned long long) tid);
      pthread_cancel(tid);
    }

    // A joined id is gone: it leaves the set so that it is never cancelled
    // again
    for (pthread_t tid : mJoinableThreads) {
      mThreadSet.erase(tid);
      joinable.push_back(tid);
    }

    mJoinableThreads.clear();
  }

  // Wait outside the lock: a boot thread takes it on its way out. The
  // thread running the stop (when it is one of the service's own) cannot
  // wait for itself; it is detached and ends at its next cancellation point.
  for (pthread_t tid : joinable) {
    if (pthread_equal(tid, pthread_self())) {
      pthread_detach(tid);
    } else {
      pthread_join(tid, nullptr);
    }
  }

  // The boot threads are detached; each leaves mThreadSet when it ends,
  // cancelled or not, and says so on mThreadsEnded
  std::unique_lock<std::mutex> lock(mThreadsMutex);
  mThreadsEnded.wait(lock, [this] {
    return mThreadSet.empty() ||
           (mThreadSet.size() == 1 && mThreadSet.count(pthread_self()));
  });
}

void Storage::Shutdown()
{
  ShutdownThreads();
  std::set<FileSystem*> gathered;
  {
    kiv::common::RWMutexWriteLock wr(mFsMutex, __FUNCTION__, __FILE__,
                                     __LINE__);
    gathered.insert(mFsVect.begin(), mFsVect.end());

    for (auto& [id, fs] : mFsMap) {
      gathered.insert(fs);
    }

    // the boot threads ended above: the retired ones go as well
    gathered.insert(mRetiredFs.begin(), mRetiredFs.end());
    mFsVect.clear();
    mFsMap.clear();
    mRetiredFs.clear();

    // every scanner is asked at once; each is waited for below, outside the
    // lock its threads take
    for (FileSystem* fs : gathered) {
      fs->StopScanner();
    }
  }

  for (FileSystem* fs : gathered) {
    kiv_warning("msg=\"deleting file system\" fsid=%lu",
                (unsigned long) fs->GetLocalId());
    delete fs;
  }
}

size_t Storage::GetFSCount() const
{
  kiv::common::RWMutexReadLock rd(mFsMutex, __FUNCTION__, __FILE__, __LINE__);
  return mFsMap.size();
}

FileSystem* Storage::GetFileSystemById(uint32_t fsid) const
{
  auto it = mFsMap.find(fsid);
  return (it == mFsMap.end()) ? nullptr : it->second;
}

std::vector<std::string> Storage::StartedThreads() const
{
  return mStarted;
}

} // namespace kiv::fst
