//------------------------------------------------------------------------------
// Change-log compaction: keep the last update record of every live id
//------------------------------------------------------------------------------
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace kiv {

//! Counters of a compaction
struct LogCompactingStats {
  uint64_t recordsUpdated = 0;
  uint64_t recordsDeleted = 0;
  uint64_t recordsTotal = 0;
  uint64_t recordsKept = 0;
  uint64_t recordsWritten = 0;
  time_t timeElapsed = 0;
};

//! Progress callback of a compaction
class ILogCompactingFeedback {
public:
  enum Stage { InitialScan = 1, CopyPreparation = 2, RecordCopying = 3 };
  virtual void reportProgress(LogCompactingStats& stats, Stage stage) = 0;

protected:
  ~ILogCompactingFeedback() = default;
};

class LogManager {
public:
  //! Number of ids the id map is sized for before the scan
  static constexpr size_t kExpectedIds = 10000000;

  //! Compacts oldLogName into the new log newLogName, which must not exist.
  //! Throws MDException on every error, std::length_error when the id map
  //! cannot grow. The id map is sized up front for expectedIds ids, or for
  //! the most ids the old log can hold when that is fewer.
  static void compactLog(const std::string& oldLogName,
                         const std::string& newLogName,
                         LogCompactingStats& stats,
                         ILogCompactingFeedback* feedback,
                         size_t expectedIds = kExpectedIds);
};

} // namespace kiv
