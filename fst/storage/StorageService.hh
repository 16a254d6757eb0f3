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
#include "fst/Health.hh"
#include "fst/Load.hh"
#include "fst/storage/ReportThreads.hh"
#include "fst/txqueue/TransferMultiplexer.hh"
#include "standin/libKivCommon/RWMutex.hh"

#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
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

  // Monitors and publishing: report threads, load and health monitors,
  // publisher, scrubber, supervisor, trim, /var monitor
  //! Report thread: report queue of the node to "report" messages
  void Report();
  //! Error-report thread: the node's error log lines to "errorreport"
  //! messages
  void ErrorReport();
  //! The node's own statistics of one publish cycle (tmpfile: the
  //! publisher's scratch file, netspeed: bits per second)
  std::map<std::string, std::string>
  GetFstStatistics(const std::string& tmpfile, unsigned long long netspeed);
  //! One publish cycle without the wait: file-system statistics and the node
  //! statistics into the shared hashes, in one broker transaction
  void PublishCycle(const std::string& tmpfile, unsigned long long netspeed);
  //! Statistics of every registered file system, one task per file system
  //! (caller holds mFsMutex for reading)
  void PublishFileSystems();
  //! Load monitor (disk and network rates), measuring every 15 s
  Load mFstLoad {15};
  //! Disk-health monitor, measuring every 15 minutes
  Health mFstHealth {15};
  //! Read positions of the error-report thread in the logging rings, taken
  //! before any thread of the service starts
  ErrorLogCollector mErrorLogCollector;

private:
  //! Start one detached XRootD thread; false (CRIT line, zombie) on failure
  bool StartXrdThread(void* (*entry)(void*), const char* name,
                      const char* info, const char* failure);

  std::vector<std::string> mStarted;
};

} // namespace kiv::fst
