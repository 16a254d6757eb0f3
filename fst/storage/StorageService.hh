#pragma once
//------------------------------------------------------------------------------
// The storage node's service object: one per process, built by the node
// configuration with Storage::Create. It owns the node's file systems, the
// deletion and verification queues, the gateway transfer queue with its
// multiplexer and the shared conversion executor, and starts the node's
// background threads in a fixed order.
//
// The bodies of the background threads belong to later parts of the node
// (scrubber, trim, remover, reports, verification, communicator, supervisor,
// publisher, balancer, manager syncer, /var monitor, load and health
// monitors). In this build each body only waits until it is stopped: the
// XRootD threads until they are cancelled, the assisted threads until their
// stop flag is raised.
//------------------------------------------------------------------------------
#include "common/AssistedThread.hh"
#include "common/ExecutorMgr.hh"
#include "common/LogId.hh"
#include "fst/txqueue/TransferMultiplexer.hh"
#include "standin/libKivCommon/FsckErr.hh"
#include "standin/libKivCommon/RWMutex.hh"

#include <condition_variable>
#include <ctime>
#include <functional>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <pthread.h>
#include <queue>
#include <set>
#include <string>
#include <vector>

namespace kiv::common {
class TransferQueue;
}

namespace kiv::fst {

class FileSystem;
class TransferQueue;
class Deletion;
class Verify;

class Storage : public kiv::common::LogId {
public:
  //! Build the service; nullptr when a thread could not be started
  static Storage* Create(const char* meta_dir);

  explicit Storage(const char* meta_dir);
  ~Storage() override;

  //! Cancel the remembered threads and delete every file system
  void Shutdown();
  //! Cancel the remembered threads
  void ShutdownThreads();

  //! Number of fully registered file systems
  size_t GetFSCount() const;
  //! Fully registered file system of an id (caller holds mFsMutex)
  FileSystem* GetFileSystemById(uint32_t fsid) const;

  bool IsZombie() const { return mZombie; }
  const std::string& GetMetaDir() const { return mMetaDir; }

  //! Names of the threads started by the constructor, in start order
  std::vector<std::string> StartedThreads() const;

  // Thread entries (argument: the Storage object)
  static void* StartFsScrub(void* storage);
  static void* StartFsTrim(void* storage);
  static void* StartFsRemover(void* storage);
  static void* StartFsReport(void* storage);
  static void* StartFsErrorReport(void* storage);
  static void* StartFsVerify(void* storage);
  static void* StartDaemonSupervisor(void* storage);
  static void* StartFsBalancer(void* storage);
  static void* StartMgmSyncer(void* storage);
  static void* StartVarPartitionMonitor(void* storage);

  void Communicator(ThreadAssistant& assistant);
  void TdrCommunicator(ThreadAssistant& assistant);
  void Publish(ThreadAssistant& assistant);

  mutable kiv::common::RWMutex mFsMutex;
  std::vector<FileSystem*> mFsVect;
  std::map<uint32_t, FileSystem*> mFsMap;
  bool mZombie {false};
  std::string mMetaDir;
  uint64_t* mScrubPattern[2] {nullptr, nullptr};
  uint64_t* mScrubPatternVerify {nullptr};
  kiv::fst::TransferQueue* mTxGwQueue {nullptr};
  kiv::common::TransferQueue* mGwQueue {nullptr};
  TransferMultiplexer mGwMultiplexer;
  std::mutex mBootingMutex;
  std::set<uint32_t> mBootingSet;
  std::mutex mThreadsMutex;
  std::set<pthread_t> mThreadSet;
  std::mutex mFsFullMapMutex;
  std::map<uint32_t, bool> mFsFullMap;
  std::map<uint32_t, bool> mFsFullWarnMap;
  std::mutex balanceJobNotificationMutex;
  std::condition_variable balanceJobNotification;
  AssistedThread mCommunicatorThread;
  AssistedThread mTdrCommunicatorThread;
  std::set<std::string> mLastRoundFilesystems;
  AssistedThread mPublisherThread;
  std::shared_ptr<kiv::common::ExecutorMgr> mConverterExecutor;

  //---------------------------------------------------------------------------
  // Control area: verification queue and thread, manager syncer, storage
  // path lookups, consistency sets and orphan clean-up
  //---------------------------------------------------------------------------
  //! Service object without threads or scrub buffers, for tests of the
  //! control area
  struct NoThreads {};
  Storage(const char* meta_dir, NoThreads);
  //! Queue one verification (the queue owns it; refused above 1000000)
  void PushVerification(kiv::fst::Verify* entry);
  //! Storage path of a registered file system ("" when not registered)
  std::string GetStoragePath(uint32_t fsid) const;
  //! Storage paths of every registered local file system
  std::vector<std::string> GetStoragePaths() const;
  //! Consistency sets of every booted file system, in id order
  struct FsckSets {
    uint32_t fsid {0};
    std::map<std::string, std::set<uint64_t>> sets;
  };
  std::vector<FsckSets> CollectFsckSets() const;
  //! Push one file system's findings to the consistency sets "fsck:<type>"
  bool PushToTdr(uint32_t fsid,
                 const std::map<std::string, std::set<uint64_t>>& fidset);
  void PublishFsckError(uint64_t fid, uint32_t fsid,
                        kiv::common::FsckErr type);
  //! Delete orphans on disk and forget them in the stores (fsid 0: every
  //! booted file system); messages for the caller go to err
  bool CleanupOrphans(uint32_t fsid, std::ostream& err);
  bool CleanupOrphansDisk(const std::string& path, std::set<uint64_t>& ids);
  bool CleanupOrphansDb(uint32_t fsid);
  bool CleanupOrphansTdr(uint32_t fsid, const std::set<uint64_t>& ids);
  //! File systems the clean-up of fsid works on (id to storage path);
  //! false when the chosen one is not booted (text written to err)
  bool SelectOrphanCleanup(uint32_t fsid, std::ostream& err,
                           std::map<uint32_t, std::string>& chosen);
  //! Orphan ids of a registered file system's last statistics; false when
  //! the id is not registered
  bool CollectOrphansOf(uint32_t fsid, std::set<uint64_t>& ids);
  //! Thread bodies: verification, manager syncer
  void Verify();
  void MgmSyncer();
  //! One pass of the verification thread at time now: take the first item,
  //! put it back when its file is open for writing, else verify it
  enum class VerifyPass { kEmpty, kRequeued, kVerified };
  VerifyPass VerifyStep(time_t now);
  //! Check and correct one replica's record, commit to the manager
  void VerifyItem(kiv::fst::Verify& item);
  //! One pass of the manager syncer's queue walk at time now; the seconds
  //! to sleep before the next pass (0: go on at once)
  int MgmSyncerStep(time_t now);
  //! Manager query (path for messages, the query text, optional response):
  //! 0 on success. Replaceable so tests can record the queries.
  std::function<int(const std::string&, const std::string&, std::string*)>
  mManagerCall;
  int CallManagerQuery(const std::string& path, const std::string& query,
                       std::string* response);

  std::mutex mVerifyMutex;
  std::queue<kiv::fst::Verify*> mVerifications;
  kiv::fst::Verify* mRunningVerify {nullptr};
  //! Next "opened for writing" warning time per file (verification thread)
  std::map<uint64_t, time_t> mVerifyWarnTime;

private:
  //! Start one detached XRootD thread; false (CRIT line, zombie) on failure
  bool StartXrdThread(void* (*entry)(void*), const char* name,
                      const char* info, const char* failure);

  std::vector<std::string> mStarted;
};

} // namespace kiv::fst
