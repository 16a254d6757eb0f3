#pragma once
//------------------------------------------------------------------------------
// One file system of the storage node: a directory (or a remote storage
// location) the manager defined for this node, with its local id and uuid,
// its boot status, scanner, I/O object, balance and external transfer queues
// and its consistency counters. The shared record underneath holds the keys
// of the file system's shared hash (id, uuid, configstatus, stat.*, ...).
//
// Storage owns every FileSystem (registration creates them, unregistration
// and Storage::Shutdown delete them). The destructor gives up the scanner
// and the I/O object without destroying them: a scanner thread that is still
// running must never see a deleted object.
//------------------------------------------------------------------------------
#include "common/LogId.hh"
#include "standin/libKivCommon/FileSystem.hh"
#include "standin/libKivCommon/RWMutex.hh"
#include "standin/libKivFstIo/Statfs.hh"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace kiv::mq {
class MessagingRealm;
}

namespace kiv::fst {

class FileIo;
class Load;
class ScanDir;
class TransferMultiplexer;
class TransferQueue;

using kiv::common::BootStatus;
using kiv::common::ConfigStatus;

class FileSystem : public kiv::common::FileSystem, public kiv::common::LogId {
public:
  //! File system at locator, in kDown; its two transfer queues are served
  //! by a multiplexer of its own, started here
  FileSystem(const kiv::common::FileSystemLocator& locator,
             kiv::mq::MessagingRealm* realm);
  ~FileSystem() override;

  FileSystem(const FileSystem&) = delete;
  FileSystem& operator=(const FileSystem&) = delete;

  //---------------------------------------------------------------------------
  // Accessors
  //---------------------------------------------------------------------------
  uint32_t GetLocalId() const { return mLocalId; }
  void SetLocalId(uint32_t id) { mLocalId = id; }
  std::string GetLocalUuid() const
  {
    std::lock_guard<std::mutex> lock(mUuidMutex);
    return mLocalUuid;
  }
  void SetLocalUuid(const std::string& uuid)
  {
    std::lock_guard<std::mutex> lock(mUuidMutex);
    mLocalUuid = uuid;
  }
  //! The node's own view of the boot status
  BootStatus GetStatus() const { return mLocalBootStatus.load(); }
  kiv::fst::TransferQueue* GetBalanceQueue() const { return mTxBalanceQueue; }
  kiv::fst::TransferQueue* GetExternQueue() const { return mTxExternQueue; }
  long long getSeqBandwidth() const { return seqBandwidth; }
  int getIOPS() const { return IOPS; }
  //! Copy of the file ids behind each consistency counter
  std::map<std::string, std::set<uint64_t>> GetInconsistencySets() const;

  //---------------------------------------------------------------------------
  // Status and errors
  //---------------------------------------------------------------------------
  //! Publish status ("stat.boot") and keep it as the local status;
  //! mRecoverable is set exactly on kBooted -> kOpsError
  void SetStatus(BootStatus status);
  //! Publish "stat.errc" (and "stat.errmsg" when errmsg is not empty)
  void SetError(int errc, const char* errmsg);
  //! kOpsError with the current errno (5 when 0) and msg; nothing while the
  //! node shuts down
  void BroadcastError(const char* msg);
  //! kOpsError with errc and msg; nothing while the node shuts down
  void BroadcastError(int errc, const char* msg);

  //---------------------------------------------------------------------------
  // Disk
  //---------------------------------------------------------------------------
  //! Fresh statfs sample of the storage path or nothing (then the file
  //! system goes to kOpsError "cannot statfs"); a recoverable statfs error
  //! returns the file system to kBooted
  std::unique_ptr<kiv::common::Statfs> GetStatfs();
  //! Measure sequential bandwidth and IOPS with "kiv-iobw" and "kiv-iops"
  //! (local file systems only; each given the storage path as one argument)
  void IoPing();
  //! Apply one scanner setting; the scanner is made on first use (local
  //! file systems only)
  void ConfigScanner(Load* load, const std::string& key, long long value);

  //! Ask the scanner's threads to end without waiting for them (the
  //! destructor waits): called when the file system leaves the node's maps,
  //! so that the scanner starts nothing more for it
  void StopScanner();

  //! True when the scanner exists (made by the first scanner key)
  bool HasScanner() const { return mScanDir != nullptr; }

  //---------------------------------------------------------------------------
  // Consistency bookkeeping
  //---------------------------------------------------------------------------
  //! prefix + counter name -> decimal count
  std::map<std::string, std::string>
  CollectInconsistencyStats(const std::string& prefix) const;
  //! File ids of the "orphans_n" counter
  std::set<uint64_t> CollectOrphans() const;
  //! Refresh the counters and sets from the node's record store; on failure
  //! the previous ones stay
  void UpdateInconsistencyInfo();
  //! Count file fid under the counter name at once (a finding made outside
  //! the scanner), without a walk over the record store; a file already
  //! counted there is not counted twice
  void MarkInconsistent(const std::string& name, uint64_t fid);
  //! A file of the named finding is sound again: it leaves the set and the
  //! count falls (a file not counted changes nothing)
  void ForgetInconsistent(const std::string& name, uint64_t fid);

  //---------------------------------------------------------------------------
  // Test seams
  //---------------------------------------------------------------------------
  //! Directory where IoPing finds "kiv-iobw"/"kiv-iops" (default: the
  //! executable search path)
  static void SetIoPingToolDir(const std::string& dir);

  mutable kiv::common::RWMutex mInconsistencyMutex;
  std::atomic<uint32_t> mLocalId {0};
  std::string mLocalUuid; //!< guarded by mUuidMutex (use the accessors)
  mutable std::mutex mUuidMutex;
  std::unique_ptr<ScanDir> mScanDir;
  std::unique_ptr<FileIo> mFileIO;
  std::unique_ptr<TransferMultiplexer> mTxMultiplexer;
  kiv::fst::TransferQueue* mTxBalanceQueue {nullptr};
  kiv::fst::TransferQueue* mTxExternQueue {nullptr};
  std::string mTxDirectory;
  unsigned long long last_blocks_free {0};
  time_t last_status_broadcast {0};
  std::atomic<BootStatus> mLocalBootStatus {BootStatus::kDown};
  std::map<std::string, uint64_t> mInconsistencyStats;
  std::map<std::string, std::set<uint64_t>> mInconsistencySets;
  std::atomic<long long> seqBandwidth {0};
  std::atomic<int> IOPS {0};
  std::atomic<bool> mRecoverable {false};
};

} // namespace kiv::fst
