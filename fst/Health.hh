#pragma once
//------------------------------------------------------------------------------
// Disk-health monitor of the storage node. For a path it answers how healthy
// the disk under it is: a software RAID array ("md...") is read from the
// kernel's array status file at query time; any other block device gets the
// verdict of "smartctl", which the monitor's thread re-runs for every device
// that queries have made known, at a fixed interval.
//
// smartctl is run without a shell (argument vector, found on PATH) and is
// killed after a time-out; a killed or timed-out run answers "N/A".
//------------------------------------------------------------------------------
#include "common/AssistedThread.hh"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kiv::fst {

using HealthMap = std::map<std::string, std::string>;

//! How one run of an outside program ended
struct ProgramStatus {
  bool started = false;   // the program could be started
  bool not_found = false; // no such program on PATH
  bool exited = false;    // ended by exit
  int exit_code = 0;      // its exit status
  bool killed = false;    // ended by a signal, or killed at the time-out
};

//! Run argv (argv[0] looked up on PATH, no shell) in a process group of its
//! own, killing the group after timeout.
ProgramStatus RunProgram(const std::vector<std::string>& argv,
                         std::chrono::milliseconds timeout);

class DiskHealth {
public:
  DiskHealth() = default;
  virtual ~DiskHealth() = default;

  //! Health of the device holding path (see the table of keys in Health)
  HealthMap getHealth(const std::string& path);

  //! One measurement pass: smartctl for every known device
  void Measure();

  //! Verdict of smartctl for a device name ("sdb", "dm-3", ...)
  std::string smartctl(const std::string& device);

  //! State of RAID array device from the array status file
  static HealthMap parse_mdstat(const std::string& device,
                                const std::string& mdstat_path = "/proc/mdstat");

  //! Verdict text for how a smartctl run ended
  static std::string SmartctlVerdict(const ProgramStatus& st);

  //! Argument vector of smartctl for device
  static std::vector<std::string> SmartctlArgs(const std::string& device);

  //! Whole disk of a partition name: trailing digits removed ("sdb1" ->
  //! "sdb"), NVMe and MMC partitions reduced to their disk ("nvme0n1p1" ->
  //! "nvme0n1", "mmcblk0p2" -> "mmcblk0"), "dm-" names kept whole.
  static std::string DiskOf(const std::string& name);

  //! Replace the mount table and the array status file (tests)
  void SetSources(const std::string& mtab, const std::string& mdstat);

  //! Replace the time-out of one smartctl run (5 s by default)
  void SetTimeout(std::chrono::milliseconds timeout) { mTimeout = timeout; }

private:
  std::map<std::string, HealthMap> smartctl_results;
  std::mutex mMutex;
  std::string mMtab = "/etc/mtab";
  std::string mMdstat = "/proc/mdstat";
  std::chrono::milliseconds mTimeout {5000};
};

class Health {
public:
  //! interval: minutes between two passes (0 is taken as 1). Starts nothing.
  explicit Health(unsigned int interval_min = 15);
  virtual ~Health();

  Health(const Health&) = delete;
  Health& operator=(const Health&) = delete;

  //! (Re)start the thread "Health-Monitor"
  void Monitor();

  //! Stop and join the thread
  void Stop();

  //! Thread body: a pass, then waits of one tick (60 s) up to the interval;
  //! a query that found nothing shortens the wait to the current tick.
  void Measure(ThreadAssistant& assistant);

  //! Health of the device holding path; an empty answer asks the thread for
  //! a new pass at its next tick.
  HealthMap getDiskHealth(const std::string& path);

  //! Replace the length of one wait (60 s; tests)
  void SetTick(std::chrono::milliseconds tick) { mTick = tick; }

  unsigned int IntervalMinutes() const { return mIntervalMin; }
  bool SkipRequested() const { return mSkip.load(); }

  DiskHealth mDiskHealth;

private:
  std::atomic<bool> mSkip {false};
  unsigned int mIntervalMin;
  std::chrono::milliseconds mTick {60000};
  AssistedThread monitoringThread;
};

} // namespace kiv::fst
