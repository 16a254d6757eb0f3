#pragma once
//------------------------------------------------------------------------------
// File-system scanner: one per local file system of a storage node.
//
// In background mode it runs two threads. The disk pass walks the file
// system's tree and, for every data file that is due, re-reads it at a
// controlled rate, verifies its file checksum and block checksums, stores the
// verdicts in the file's extended attributes and passes size and checksum on
// to the file's record. The namespace pass compares the file system with the
// namespace held in the key-value store: replicas the namespace expects but
// the disk lacks are marked missing (or removed when their file is being
// deleted), unlinked replicas of living files are queued for deletion again,
// and ids the namespace no longer knows are removed locally and dropped on
// the manager.
//
// In foreground mode (a tool) no thread starts; RunDiskScan runs one pass
// and diagnostics go to standard error.
//------------------------------------------------------------------------------
#include "common/AssistedThread.hh"
#include "common/Logging.hh"
#include "fst/ScanDirServices.hh"
#include "fst/checksum/CheckSum.hh"
#include "standin/libKivCommon/RequestRateLimit.hh"
#include "standin/libKivCommon/SteadyClock.hh"
#include "standin/libKivFstIo/FileIo.hh"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kiv::fst {

class Load;

class ScanDir : public kiv::common::LogId {
public:
  //! Requests per second of the namespace pass by default
  static constexpr uint64_t sDefaultNsScanRate = 50;

  //! Per-pass counters of the disk pass
  struct Counters {
    int64_t numScannedFiles = 0;
    int64_t numCorruptedFiles = 0;
    int64_t numHWCorruptedFiles = 0;
    int64_t totalScanSize = 0;
    int64_t numTotalFiles = 0;
    int64_t numSkippedFiles = 0;
  };

  //! @param dirpath root directory of the file system
  //! @param fsid file-system id
  //! @param fstload disk load source for rate control (none disables it)
  //! @param bgthread background mode: start both threads
  //! @param file_rescan_interval seconds after which a file is due again
  //! @param ratebandwidth read rate in MB/s, 0 = no limit
  //! @param fake_clock use a fake clock (time moves only when set)
  //! @param services the node's services; nullptr = the node's own
  ScanDir(const char* dirpath, fsid_t fsid, Load* fstload, bool bgthread,
          long file_rescan_interval, int ratebandwidth, bool fake_clock = false,
          std::shared_ptr<ScanDirServices> services = nullptr);

  virtual ~ScanDir();

  ScanDir(const ScanDir&) = delete;
  ScanDir& operator=(const ScanDir&) = delete;

  //! Ask both threads to end, without waiting: from here on no check,
  //! removal, record change or manager command is started, and no setting
  //! restarts a thread. The destructor waits for the threads.
  void Stop();

  //! True once Stop was called
  bool StopRequested() const { return mStopRequested.load(); }

  //! Scanners that exist in this process
  static size_t Instances() { return sInstances.load(); }

  //! Apply one setting: "scanrate", "scaninterval", "scan_disk_interval",
  //! "fsck_refresh_interval", "scan_ns_interval", "scan_ns_rate"
  void SetConfig(const std::string& key, long long value);

  //---------------------------------------------------------------------------
  // Disk pass
  //---------------------------------------------------------------------------
  void RunDiskScan(ThreadAssistant& assistant);
  void ScanSubtree(ThreadAssistant& assistant);

  //! Check one data file; true when it was read completely and its verdicts
  //! were stored
  bool CheckFile(const std::string& fpath);

  //! Whether a flagged replica whose bytes scan_xs_hex match its checksum
  //! attribute stays flagged: true unless they are the bytes the manager
  //! accepted (the record's manager checksum). Not flagged: false.
  bool KeepsFlag(uint64_t fid, const std::string& previous_xs_err,
                 const std::string& scan_xs_hex);

  //! Whether a file whose last check was at timestamp_sec (decimal seconds,
  //! "" = never) is due
  bool DoRescan(const std::string& timestamp_sec) const;

  //! Time to store as the last-check time: now ± up to 20% of the interval
  std::string GetTimestampSmearedSec() const;

  bool ScanFileLoadAware(const std::unique_ptr<FileIo>& io,
                         unsigned long long& scan_size,
                         std::string& scan_xs_hex, bool& filexs_err,
                         bool& blockxs_err);

  //! The opened block-checksum map of a data file; none without a map
  std::unique_ptr<CheckSum> GetBlockXS(const std::string& file_path);

  //! Keep the read of one file at scan_rate MB/s and lower the rate while
  //! the disk is busy
  void EnforceAndAdjustScanRate(off_t offset,
                                std::chrono::steady_clock::time_point open_ts,
                                int& scan_rate);

  //---------------------------------------------------------------------------
  // Namespace pass
  //---------------------------------------------------------------------------
  void RunNsScan(ThreadAssistant& assistant);

  //! Ids of the key-value set "fsview:<fsid>:<type>", type "files" or
  //! "unlinked"
  std::vector<uint64_t> CollectNsFids(const std::string& type) const;

  void AccountMissing();
  void CleanupUnlinked();

  //! True when the namespace record of fid has container id 0; raises
  //! MDException when there is no record (ENOENT) or it cannot be fetched
  bool IsBeingDeleted(uint64_t fid) const;

  //! Ask the manager to drop the ghost entry fid of fsid
  bool DropGhostFid(uint32_t fsid, uint64_t fid) const;

  //---------------------------------------------------------------------------
  // Diagnostics and state
  //---------------------------------------------------------------------------
  //! Background: a log line with the static identity; foreground: the text
  //! on standard error
  void LogMsg(int priority, const char* format, ...) const
  __attribute__((format(printf, 3, 4)));

  Counters GetCounters() const;
  int GetRateBandwidth() const { return mRateBandwidth.load(); }
  uint64_t GetEntryIntervalSec() const { return mEntryIntervalSec.load(); }
  uint64_t GetDiskIntervalSec() const { return mDiskIntervalSec.load(); }
  uint64_t GetNsIntervalSec() const { return mNsIntervalSec.load(); }
  uint64_t GetFsckRefreshIntervalSec() const { return mFsckRefreshIntervalSec.load(); }
  uint32_t GetBufferSize() const { return mBufferSize; }
  //! The namespace pass's limiter (background mode only)
  kiv::common::IRateLimit* GetRateLimit() const { return mRateLimit.get(); }
  //! The scanner's clock (tests move a fake one)
  kiv::common::SteadyClock& GetClock() { return mClock; }

private:
  //! Current time in whole seconds: the fake clock's, else the wall clock's
  uint64_t NowSec() const;
  //! Restart a thread body (background mode only)
  void RestartDiskThread();
  void RestartNsThread();

  Load* mFstLoad;
  fsid_t mFsId;
  std::string mDirPath;
  std::atomic<int> mRateBandwidth;
  std::atomic<uint64_t> mEntryIntervalSec;
  std::atomic<uint64_t> mDiskIntervalSec;
  std::atomic<uint64_t> mNsIntervalSec;
  std::atomic<uint64_t> mFsckRefreshIntervalSec;
  uint64_t mConfDiskIntervalSec;
  uint64_t mConfFsckIntervalSec;
  int64_t mNumScannedFiles;
  int64_t mNumCorruptedFiles;
  int64_t mNumHWCorruptedFiles;
  int64_t mTotalScanSize;
  int64_t mNumTotalFiles;
  int64_t mNumSkippedFiles;
  char* mBuffer;
  uint32_t mBufferSize;
  bool mBgThread;
  std::shared_ptr<ScanDirServices> mServices;
  AssistedThread mDiskThread;
  AssistedThread mNsThread;
  kiv::common::SteadyClock mClock;
  std::unique_ptr<kiv::common::IRateLimit> mRateLimit;
  std::atomic<bool> mStopRequested{false};
  static std::atomic<size_t> sInstances;
};

} // namespace kiv::fst
