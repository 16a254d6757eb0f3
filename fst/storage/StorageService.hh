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
#include "fst/Deletion.hh"
#include "fst/txqueue/TransferMultiplexer.hh"
#include "fst/utils/ServiceThread.hh"
#include "standin/libKivCommon/FsckErr.hh"
#include "standin/libKivCommon/RWMutex.hh"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <pthread.h>
#include <queue>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kiv::common {
class TransferQueue;
}

namespace kiv::fst {

class FileSystem;
class TransferQueue;
class Deletion;
class Verify;
class Scrubber;
struct SupervisedFs;

class Storage : public kiv::common::LogId {
public:
  //! Build the service; nullptr when a thread could not be started
  static Storage* Create(const char* meta_dir);

  explicit Storage(const char* meta_dir);
  ~Storage() override;

  //! Cancel the remembered threads, wait for their end and delete every
  //! file system
  void Shutdown();
  //! Cancel the remembered threads and wait for their end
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

  //---------------------------------------------------------------------------
  // File systems, consistency publication, boot and labels
  //---------------------------------------------------------------------------
  //! Argument of one boot thread
  struct BootThreadInfo {
    Storage* storage;
    FileSystem* filesystem;
  };

  //! Tag of the test constructor
  struct NoThreads {};
  //! Test seam: the object with its containers, metadata directory and
  //! conversion executor, but no thread, no scrub buffers, no gateway queue
  Storage(const char* meta_dir, NoThreads);

  //! Storage path of a registered file system; "" when the id is unknown
  std::string GetStoragePath(uint32_t fsid) const;
  //! True when path is a registered file system's storage path or lies below
  //! it (text prefix ending at a "/" boundary); paths with a ".." component
  //! never qualify
  bool IsBelowStoragePath(const std::string& path) const;
  //! True only when the node key "stat.active" reads "online"
  bool IsNodeActive() const;
  //! One key of a registered file system's record; "" when unknown/unset
  std::string GetFileSystemConfig(uint32_t fsid, const std::string& key) const;
  //! Recount the consistency counters of one file system from its records
  //! (LevelDB store) and push the findings to the key-value sets; false
  //! when the id is not registered
  bool UpdateInconsistencyInfo(uint32_t fsid);
  //! Push the findings of a recount of the records to the key-value sets
  //! (nothing but a notice without a key-value client or when it fails)
  void PushRecountedSets(uint32_t fsid,
                         const std::map<std::string, std::set<uint64_t>>& sets);
  //! Add the findings to the key-value sets "fsck:<type>" as "<fid>:<fsid>";
  //! true at once with an empty map
  bool PushToTdr(uint32_t fsid,
                 const std::map<std::string, std::set<uint64_t>>& fidset);
  //! Publish one finding of file fid on file system fsid
  void PublishFsckError(uint64_t fid, uint32_t fsid,
                        kiv::common::FsckErr type);
  //! A replica whose bytes are not what its record says (an overwrite that
  //! did not finish): counted at once in the file system's consistency
  //! counters, which the publisher sends, and added to the key-value
  //! consistency set
  void ReportDamagedReplica(uint64_t fid, uint32_t fsid);
  //! The flag of a replica was cleared (a committed complete overwrite, a
  //! repair, a scan that found it sound): the file system's count of
  //! damaged replicas falls and the key-value set "fsck:d_cx_diff" loses it
  void ForgetDamagedReplica(uint64_t fid, uint32_t fsid);

  //! Start a "Booter" thread for fs; false when fs is null, already booting
  //! or the thread cannot start
  bool RunBootThread(FileSystem* fs);
  static void* StartBoot(void* info);
  //! The boot sequence; its outcome is the file system's status
  void Boot(FileSystem* fs);
  //! Write missing label files ".kivfsid"/".kivfsuuid"; true for remote paths
  static bool FsLabel(const std::string& path, uint32_t fsid,
                      const std::string& uuid);
  //! Compare the label files with id and uuid; true for remote paths
  static bool CheckLabel(const std::string& path, uint32_t fsid,
                         const std::string& uuid, bool fail_noid = false,
                         bool fail_nouuid = false);
  //! Test seams of the boot: the sleep of one manager-wait pass, and the
  //! stop called when no manager became known (null: the node's stop
  //! handler, which ends the process)
  std::chrono::milliseconds mBootManagerWait {std::chrono::seconds(5)};
  std::function<void(int)> mBootStopHandler;

  void Communicator(ThreadAssistant& assistant);
  void TdrCommunicator(ThreadAssistant& assistant);
  void Publish(ThreadAssistant& assistant);

  // Configuration keys, communicators and file-system registration
  //! Node key from the node's shared hash; false when it was not given
  bool GetFstConfigValue(const std::string& key, std::string& value) const;
  //! Same, the text read as a decimal 32-bit signed number and widened
  bool GetFstConfigValue(const std::string& key,
                         unsigned long long& value) const;
  //! Read one node key from the node hash and apply it when it was read
  void ProcessFstConfigChange(const std::string& key);
  //! Apply one node key
  void ProcessFstConfigChange(const std::string& key,
                              const std::string& value);
  //! Apply one key of the file system of a queue path
  void ProcessFsConfigChange(const std::string& queue,
                             const std::string& key);
  //! Apply one key to one file system
  void ProcessFsConfigChange(FileSystem* fs, const std::string& queue,
                             const std::string& key, const std::string& value);
  //! One key-value scan of the node's file-system hashes
  void updateFilesystemDefinitions();
  void RegisterFileSystem(const std::string& queuepath);
  void UnregisterFileSystem(const std::string& queuepath);
  //! True while a boot thread of the file system's id runs
  bool IsBooting(const FileSystem* fs);
  //! Take out of mRetiredFs the unregistered file systems whose boot ended
  //! (caller holds the write lock of mFsMutex); the caller deletes them
  //! once it let go of the lock
  std::vector<FileSystem*> TakeRetiredFileSystems();
  //! Delete file systems that left the node's maps. Never called with
  //! mFsMutex held: each waits for its scanner, whose threads take it.
  static void DeleteFileSystems(const std::vector<FileSystem*>& gone);
  //! Enter a file system (caller holds the write lock of mFsMutex)
  void AddFileSystem(const std::string& queuepath);
  //! Take the file system of a queue path out of mFsVect and mFsMap
  //! (caller holds the write lock); nullptr when there is none
  FileSystem* RemoveFileSystem(const std::string& queuepath);
  //! Unregistered file systems still used by their boot thread (guarded by
  //! mFsMutex)
  std::vector<FileSystem*> mRetiredFs;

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
  // Thread lifetimes: the service threads of the constructor are joinable
  // (joined by ShutdownThreads); a boot thread leaves mThreadSet when it
  // ends, also when cancelled, and signals mThreadsEnded (guarded by
  // mThreadsMutex)
  std::set<pthread_t> mJoinableThreads;
  std::condition_variable mThreadsEnded;
  //! Set by ShutdownThreads: boot threads started later are cancelled at once
  bool mThreadsStopping {false};
  std::mutex mFsFullMapMutex;
  std::map<uint32_t, bool> mFsFullMap;
  std::map<uint32_t, bool> mFsFullWarnMap;
  std::mutex balanceJobNotificationMutex;
  std::condition_variable balanceJobNotification;
  AssistedThread mCommunicatorThread;
  //! The communicator takes change notifications: the start of the node's
  //! messaging waits for it, so that no change of a shared object (the
  //! broker hands the existing ones over at once) is dispatched before
  std::mutex mCommunicatorMtx;
  std::condition_variable mCommunicatorCv;
  bool mCommunicatorListening {false};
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
  //! Statistics of one file system (empty for none or id 0)
  std::map<std::string, std::string> GetFsStatistics(FileSystem* fs);
  //! Collect one file system's statistics into its shared hash and refresh
  //! its fullness verdicts; true when every key was stored
  bool PublishFsStatistics(FileSystem* fs);
  //! Full and nearly-full verdicts of fs from its published free bytes
  void CheckFilesystemFullness(FileSystem* fs, uint32_t fsid);
  //! Full and nearly-full verdicts of fsid from its free bytes (none judged
  //! while free_defined is false and free_bytes 0) and its headroom; a
  //! change of either verdict is logged
  void JudgeFilesystemFullness(uint32_t fsid, int64_t free_bytes,
                               bool free_defined, int64_t headroom);
  //! Scrubber thread body
  void Scrub();
  //! One scrub cycle over the registered file systems; ids whose probe failed
  std::vector<unsigned long> ScrubCycle(Scrubber& scrubber);
  //! Supervisor thread body
  void Supervisor();
  //! The file-system map as the supervisor counts it
  std::vector<SupervisedFs> SupervisedSnapshot();
  //! One supervisor round (two counts a minute apart); true when the node
  //! must stop
  bool SuperviseOnce(const std::function<void(std::chrono::seconds)>& sleep);
  //! Metadata trim thread body
  void Trim();
  //! Trim loop: trim every 30 days on mWatchdogClock while running
  void TrimLoop(const std::function<void()>& trim,
                const std::function<bool()>& running);
  //! "configstatus" "ro" (broadcast) unless fs is configured read-only
  static void SwitchToReadOnly(FileSystem* fs);
  //! Sleep of the scrubber, supervisor and trim threads (where the node's
  //! stop ends them; tests make it return at once)
  std::function<void(std::chrono::seconds)> mWatchdogSleep {
    [](std::chrono::seconds s) { CancellableSleep(s); }};
  //! Wall clock of the trim schedule (tests replace it)
  std::function<std::chrono::system_clock::time_point()> mWatchdogClock {
    [] { return std::chrono::system_clock::now(); }};
  //! Load monitor (disk and network rates), measuring every 15 s
  Load mFstLoad {15};
  //! Disk-health monitor, measuring every 15 minutes
  Health mFstHealth {15};
  //! Read positions of the error-report thread in the logging rings, taken
  //! before any thread of the service starts
  ErrorLogCollector mErrorLogCollector;

  //---------------------------------------------------------------------------
  // Deletions area: the queue of scheduled replica deletions
  //---------------------------------------------------------------------------
  //! Queue one deletion; the queue owns it. A deletion whose local prefix is
  //! not the storage path of its registered file system is refused: logged,
  //! dropped, false.
  bool AddDeletion(std::unique_ptr<Deletion> deletion);
  //! The oldest queued deletion, empty when none
  std::unique_ptr<Deletion> GetDeletion();
  //! Number of file ids over all queued deletions
  size_t GetNumDeletions();
  std::mutex mDeletionsMutex;
  std::list<std::unique_ptr<Deletion>> mListDeletions;

  //---------------------------------------------------------------------------
  // Control area: verification queue and thread, manager syncer, storage
  // path lookups, consistency sets and orphan clean-up
  //---------------------------------------------------------------------------
  //! Queue one verification (the queue owns it; refused above 1000000)
  void PushVerification(kiv::fst::Verify* entry);
  //! Storage paths of every registered local file system
  std::vector<std::string> GetStoragePaths() const;
  //! Consistency sets of every booted file system, in id order
  struct FsckSets {
    uint32_t fsid {0};
    std::map<std::string, std::set<uint64_t>> sets;
  };
  std::vector<FsckSets> CollectFsckSets() const;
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
  //! Thread bodies: verification, manager syncer, deletions
  void Verify();
  void MgmSyncer();
  void Remover();
  //! Seconds between two requests for deletions from the text of
  //! "KIV_FST_DELETE_QUERY_INTERVAL" (300 when unset, not a number or not
  //! positive; a refused value is logged)
  static int DeletionQueryInterval(const char* value);
  //! Remove the replicas of every queued deletion and drop them at the
  //! manager; the number of replicas removed
  size_t RemoveQueuedDeletions();
  //! One cycle of the deletion thread at time now; the seconds to sleep
  int RemoverCycle(bool query_mode, int interval, time_t now,
                   time_t& last_request);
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

  // Balancer thread
  void Balancer();
  //! Read one balance setting of the node's hash into value (unchanged when
  //! absent; a negative value is refused with an error line and gives 0)
  void ReadBalanceSetting(const char* key, unsigned long long& value);
  void GetBalanceSlotVariables(unsigned long long& nparalleltx,
                               unsigned long long& ratetx);
  unsigned long long GetScheduledBalanceJobs(unsigned long long totalscheduled,
                                             unsigned long long& totalexecuted);
  unsigned long long WaitFreeBalanceSlot(unsigned long long& nparalleltx,
                                         unsigned long long& totalscheduled,
                                         unsigned long long& totalexecuted);
  bool GetFileSystemInBalanceMode(std::vector<size_t>& balancefsvector,
                                  uint32_t& cycler, unsigned long long nparalleltx,
                                  unsigned long long ratetx);
  //! Ask the manager for one balance transfer onto the file system fsid
  //! (false when it is no longer registered, or nothing was scheduled)
  bool GetBalanceJob(uint32_t fsid);
  //! One balancer cycle: the candidate selection (select fills positions of
  //! mFsVect, false: none) runs under the read lock of mFsMutex, which turns
  //! them into file-system ids; the requests for transfers (request by id,
  //! at most slots successes) run after the lock is given up, so that a
  //! manager that does not answer never holds up registration or removal
  //! of file systems.
  //! @return the transfers scheduled; none when there was no candidate
  std::optional<uint64_t> BalanceCycle(
    const std::function<bool(std::vector<size_t>&)>& select, uint64_t slots,
    const std::function<bool(uint32_t)>& request);
  //! Job-end signal the balance queues raise (the balancer waits on it)
  XrdSysCondVar mBalanceJobEnd {0};

private:
  //! Start one detached XRootD thread; false (CRIT line, zombie) on failure
  bool StartXrdThread(void* (*entry)(void*), const char* name,
                      const char* info, const char* failure);

  std::vector<std::string> mStarted;
};

} // namespace kiv::fst
