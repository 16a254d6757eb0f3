#pragma once
//------------------------------------------------------------------------------
// Load monitor of the storage node: the traffic counters of the block devices
// ("/proc/diskstats") and of the network interfaces ("/proc/net/dev") read at
// a fixed interval on a thread of its own and turned into rates per second,
// plus the process-wide map from a local path to the block device holding it
// (from the mount table).
//
// Readers query rates at any time (GetDiskRate, GetNetRate); before the second
// completed pass every rate is 0. The counter files, the mount table and the
// clock can be replaced, so that passes can be driven over fixture files.
//
// Rates can also be fixed by hand for a (path, tag) pair with SetDiskRate;
// a fixed answer wins over measurement, so callers (the scanner) can be driven
// in tests.
//------------------------------------------------------------------------------
#include <time.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kiv::fst {

//! Wall-clock source of the counter sets (CLOCK_REALTIME by default)
using LoadClock = std::function<struct timespec()>;

//! Counter set common to block devices and network interfaces: the texts of
//! the latest and the previous pass, the rates, and the pass times.
class CounterSet {
public:
  explicit CounterSet(std::vector<std::string> tags);
  virtual ~CounterSet() = default;

  //! Rate of tag on device (per second); 0 when the device or the tag is
  //! unknown. Never adds entries.
  double GetRate(const char* dev, const char* tag) const;

  //! Replace the wall clock (tests); not thread-safe against a running pass
  void SetClock(LoadClock clock) { mClock = std::move(clock); }

  const std::vector<std::string>& Tags() const { return mTags; }

protected:
  //! Store the fields of one line of device dev; first is the index of the
  //! first counter field. Caller holds mMutexRW for writing.
  void StoreLine(const std::string& dev, const std::vector<std::string>& fields,
                 size_t first);

  std::map<std::string, std::map<std::string, std::string>> values_t2;
  std::map<std::string, std::map<std::string, std::string>> values_t1;
  std::map<std::string, std::map<std::string, double>> mRates;
  struct timespec t1 {0, 0};
  struct timespec t2 {0, 0};
  std::vector<std::string> mTags;
  mutable std::shared_mutex mMutexRW;
  LoadClock mClock;
};

//! Block-device counters of "/proc/diskstats"
class DiskStat : public CounterSet {
public:
  DiskStat();
  //! One pass over the file; true when at least one line was parsed and no
  //! line was short (fewer than 14 fields).
  bool Measure(const char* path = "/proc/diskstats");
};

//! Network-interface counters of "/proc/net/dev"
class NetStat : public CounterSet {
public:
  NetStat();
  //! One pass over the file; true when the file could be opened.
  bool Measure(const char* path = "/proc/net/dev");
};

class Load {
public:
  //! interval: seconds between two passes (0 is taken as 1). Starts nothing.
  explicit Load(unsigned int interval = 15);
  virtual ~Load();

  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;

  //! Start the measuring thread (named "Scrubber"); false when it runs
  //! already or could not be started.
  bool Monitor();

  //! Stop and join the measuring thread; returns at once when none runs.
  //! Waits at most for the pass in progress.
  void Stop();

  //! Body of the measuring thread: passes every interval until Stop.
  void Measure();

  //! One pass over both counter files; errors go to standard error as the
  //! thread reports them. Answers (disk pass ok, network pass ok).
  std::pair<bool, bool> MeasureOnce();

  //! Rate of tag on the block device that holds path (a fixed answer of
  //! SetDiskRate wins); 0 when unknown.
  virtual double GetDiskRate(const char* dev_path, const char* tag);

  //! Rate of tag on network interface dev (such as eth0); 0 when unknown.
  double GetNetRate(const char* dev, const char* tag);

  //! Fix the answer of GetDiskRate for (dev_path, tag) regardless of
  //! measurement
  void SetDiskRate(const std::string& dev_path, const std::string& tag,
                   double value);

  //! Forget every fixed answer
  void ClearDiskRates();

  //! Replace the counter files and the mount table (tests)
  void SetSources(const std::string& diskstats, const std::string& netdev,
                  const std::string& mtab);

  //! Replace the wall clock of both counter sets (tests)
  void SetClock(const LoadClock& clock);

  //! Device name (such as sdb1, dm-3, md0) of the file system holding path,
  //! from the mount table; empty when path is empty, relative or unmatched.
  static std::string DevMap(const std::string& path,
                            const std::string& mtab = "/etc/mtab");

  unsigned int Interval() const { return mInterval; }

  DiskStat fDiskStat;
  NetStat fNetStat;

private:
  unsigned int mInterval;
  std::string mDiskStatsPath = "/proc/diskstats";
  std::string mNetDevPath = "/proc/net/dev";
  std::string mMtabPath = "/etc/mtab";

  std::thread mThread;
  std::mutex mStopMutex;
  std::condition_variable mStopCv;
  bool mStop = false;

  std::mutex mFixedMutex;
  std::map<std::pair<std::string, std::string>, double> mFixed;
};

} // namespace kiv::fst
