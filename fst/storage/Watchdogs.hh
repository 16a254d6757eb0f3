#pragma once
//------------------------------------------------------------------------------
// Watchdog decisions of the storage service:
//  - the supervisor stops the node when every registered file system is down
//    while configured for service, at two counts one minute apart;
//  - the metadata trim compacts the LevelDB record stores every 30 days;
//  - the "/var/" partition monitor switches every file system to read-only
//    while the partition holding "/var/" has less than 5 % free blocks.
// Sleeps, clocks, statvfs and the file-system walks are handed in, so the
// long timers are driven by tests; the storage service's threads supply the
// real ones.
//------------------------------------------------------------------------------
#include "common/LogId.hh"
#include "common/Logging.hh"

#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace kiv::fst {

//------------------------------------------------------------------------------
// Supervisor
//------------------------------------------------------------------------------

//! One entry of the node's file-system map as the supervisor sees it
struct SupervisedFs {
  unsigned long fsid = 0;
  bool has_object = true;  //!< the map entry has a file-system object
  bool down = false;       //!< local boot status is down
  bool serving = false;    //!< configured above drain (ro, wo or rw)
};

//! Down file systems of a snapshot: down and configured for service; an
//! entry without object is skipped (and logged)
int CountDownFileSystems(const std::vector<SupervisedFs>& fs);

//! One supervisor round. snapshot reads the file-system map (under its read
//! lock), sleep waits. Answers true when the node must stop: a first count
//! found down file systems and, 60 s later, every entry of a non-empty map
//! was a down file system; the ALERT line is logged and 10 s waited before
//! answering. The storage service's supervisor thread (after logging
//! "Supervisor activated ...") repeats: round, SIGQUIT to its own process when
//! it answers true, sleep 60 s.
bool SupervisorRound(const std::function<std::vector<SupervisedFs>()>& snapshot,
                     const std::function<void(std::chrono::seconds)>& sleep);

//------------------------------------------------------------------------------
// Metadata trim
//------------------------------------------------------------------------------

//! Period of the metadata trim
constexpr std::chrono::seconds kTrimPeriod {2592000};

//! Schedule of the monthly trim: the first trim is due one period after the
//! start, each next one a period after the previous trim. The storage
//! service's trim thread (only with the LevelDB record store) waits until
//! Due, calls TrimDB on the node's metadata handler and then Done.
class TrimSchedule {
public:
  explicit TrimSchedule(std::chrono::system_clock::time_point start)
    : mNext(start + kTrimPeriod) {}

  bool Due(std::chrono::system_clock::time_point now) const { return now >= mNext; }
  std::chrono::system_clock::time_point Next() const { return mNext; }

  //! Record a trim made at now
  void Done(std::chrono::system_clock::time_point now) { mNext = now + kTrimPeriod; }

private:
  std::chrono::system_clock::time_point mNext;
};

//------------------------------------------------------------------------------
// "/var/" partition monitor
//------------------------------------------------------------------------------

//! Free percentage of a statvfs record (free blocks over total blocks); none
//! for a record without blocks
inline bool FreePercent(const struct statvfs& sv, double& percent)
{
  if (sv.f_blocks == 0) {
    return false;
  }

  percent = static_cast<double>(sv.f_bfree) / static_cast<double>(sv.f_blocks) * 100.0;
  return true;
}

//! Watches the partition holding mPath. Container holds file-system
//! pointers, Lock has LockRead/UnLockRead. The switch to read-only is handed
//! to Monitor/CheckOnce: for each file system not configured read-only it
//! sets "configstatus" to "ro" with broadcast. The storage service's entry
//! (StartVarPartitionMonitor) builds it with 5.0, 30 000 000 and "/var/" and
//! runs Monitor on its file-system vector and lock.
template <typename Container>
class MonitorVarPartition : public kiv::common::LogId {
public:
  using Element = typename Container::value_type;
  using SwitchFn = std::function<void(Element&)>;
  using StatvfsFn = std::function<int(const char*, struct statvfs*)>;
  using WaitFn = std::function<void(std::chrono::microseconds)>;

  MonitorVarPartition(double threshold, int interval_us, std::string path)
    : mSpaceThreshold(threshold), mIntervalMicroSec(interval_us),
      mPath(std::move(path)), mRunning(true),
      mStatvfs([](const char* p, struct statvfs* sv) { return ::statvfs(p, sv); }),
      mWait([](std::chrono::microseconds d) { ::usleep(d.count()); }) {}

  virtual ~MonitorVarPartition() = default;

  //! Replace statvfs and the wait between checks (tests; the node waits
  //! where its stop may end the thread)
  void SetStatvfs(StatvfsFn fn) { mStatvfs = std::move(fn); }
  void SetWait(WaitFn fn) { mWait = std::move(fn); }

  //! One check: true when the partition was almost full and the walk ran
  template <typename Lock>
  bool CheckOnce(Container& fsv, Lock& lock, const SwitchFn& switch_ro)
  {
    struct statvfs sv;

    if (mStatvfs(mPath.c_str(), &sv)) {
      char buf[256];
      const char* text = strerror_r(errno, buf, sizeof(buf));
      kiv_err("msg=\"statvfs failed\" error=\"%s\" ", text);
      return false;
    }

    double free_percent = 0;

    if (!FreePercent(sv, free_percent)) {
      kiv_err("msg=\"statvfs reports no blocks\" path=\"%s\"", mPath.c_str());
      return false;
    }

    if (!(mSpaceThreshold > free_percent)) {
      return false;
    }

    kiv_crit("msg=\"partition holding %s is almost full, FSTs set to read-only "
             "mode - please take action\"", mPath.c_str());
    lock.LockRead();

    for (auto& fs : fsv) {
      switch_ro(fs);
    }

    lock.UnLockRead();
    return true;
  }

  //! Check every interval while running
  template <typename Lock>
  void Monitor(Container& fsv, Lock& lock, const SwitchFn& switch_ro)
  {
    kiv_info("%s", "msg=\"fst partition monitor activated\"");

    while (mRunning) {
      CheckOnce(fsv, lock, switch_ro);

      if (!mRunning) {
        break;
      }

      mWait(std::chrono::microseconds(mIntervalMicroSec));
    }
  }

  //! End the check loop after the current check
  void StopMonitoring() { mRunning = false; }

  double mSpaceThreshold;
  int mIntervalMicroSec;
  std::string mPath;

private:
  std::atomic<bool> mRunning;
  StatvfsFn mStatvfs;
  WaitFn mWait;
};

} // namespace kiv::fst
