#pragma once
//------------------------------------------------------------------------------
// Minimal disk load source of the storage node: the rate of a disk counter
// for the device that holds a path. Stand-in until the storage service's load
// monitor (with its sampling thread and network counters) replaces it.
//
// GetDiskRate("millisIO") answers the milliseconds per second the device
// spent doing I/O, measured between two calls for the same device (the first
// call for a device answers 0). Rates can also be set by hand, which wins
// over measurement (SetDiskRate), so that callers can be driven in tests.
//------------------------------------------------------------------------------
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace kiv::fst {

class Load {
public:
  Load() = default;
  virtual ~Load() = default;

  //! Rate of counter tag of the device that holds dev_path; 0 when unknown.
  //! Tags: "millisIO" (ms of I/O per second), "readSectors",
  //! "writeSectors" (sectors per second).
  virtual double GetDiskRate(const char* dev_path, const char* tag);

  //! Fix the answer for (dev_path, tag) regardless of measurement
  void SetDiskRate(const std::string& dev_path, const std::string& tag,
                   double value);

  //! Forget every fixed answer
  void ClearDiskRates();

private:
  struct Sample {
    std::chrono::steady_clock::time_point when;
    std::map<std::string, uint64_t> counters;
  };

  //! Counters of the device dev from its sysfs "stat" file; false when none
  static bool ReadDeviceCounters(dev_t dev, std::map<std::string, uint64_t>& out);

  std::mutex mMutex;
  std::map<std::pair<std::string, std::string>, double> mFixed;
  std::map<dev_t, Sample> mLast;
  std::map<dev_t, std::map<std::string, double>> mRates;
};

} // namespace kiv::fst
