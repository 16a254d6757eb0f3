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
  //! Compacts oldLogName into the new log newLogName, which must not exist.
  //! Throws MDException on every error, std::bad_alloc or std::length_error
  //! when the id map cannot grow. The id map grows with the ids alive in
  //! the log and holds only ids and record numbers.
  static void compactLog(const std::string& oldLogName,
                         const std::string& newLogName,
                         LogCompactingStats& stats,
                         ILogCompactingFeedback* feedback);

  //! Helper threads that read and check the old log's windows ahead of the
  //! copy of later compactions: -1 (the default) as many as the machine's
  //! load leaves cores idle for (at most three), else that many. With two
  //! or more (and no number of map threads set), the scan's changes to the
  //! id map are applied on map threads (one more than the helpers).
  static void setCopyHelpers(int helpers);

  //! Threads that apply the scan's changes to the id map of later
  //! compactions, each for a share of the ids: -1 (the default) as the
  //! machine's load allows (see setCopyHelpers), 0 on the scanning thread,
  //! else that many (at most 16).
  static void setMapThreads(int threads);
};

} // namespace kiv
