//------------------------------------------------------------------------------
// Console progress of the change-log compaction tool (standard error)
//------------------------------------------------------------------------------
#pragma once

#include "namespace/ns_in_memory/LogManager.hh"
#include "namespace/utils/DisplayHelper.hh"

#include <ctime>
#include <iostream>
#include <sstream>
#include <string>

namespace kiv {

//! Console progress of the compaction
class CompactorFeedback : public ILogCompactingFeedback {
public:
  // Redraws one console line in place, at most once per value of timeElapsed in the scan and copy
  // stages. The copy's last record, where kept equals written, gets through regardless, so the
  // final count is shown. As pLastUpdated starts at 0, scan calls with timeElapsed 0 print
  // nothing.
  void reportProgress(LogCompactingStats& stats, Stage stage) override
  {
    // Called once per record: return before building any text
    if ((stage == InitialScan && stats.timeElapsed == pLastUpdated) ||
        (stage == RecordCopying && stats.timeElapsed == pLastUpdated &&
         stats.recordsKept != stats.recordsWritten)) {
      return;
    }

    std::ostringstream o;

    if (stage == InitialScan) {
      pLastUpdated = stats.timeElapsed;
      o << "\r" << "Elapsed time: "
        << DisplayHelper::getReadableTime(stats.timeElapsed) << " "
        << "Records processed: " << stats.recordsTotal << " (u:"
        << stats.recordsUpdated << "/d:" << stats.recordsDeleted << ")";
    } else if (stage == CopyPreparation) {
      // The leading line end closes the scan's progress line, which has none of its own.
      std::cerr << std::endl << "Records kept: " << stats.recordsKept
                << " out of " << stats.recordsTotal << std::endl;
      return;
    } else {
      pLastUpdated = stats.timeElapsed;
      o << "\r" << "Elapsed time: "
        << DisplayHelper::getReadableTime(stats.timeElapsed) << " "
        << "Records written: " << stats.recordsWritten << " out of "
        << stats.recordsKept;
    }

    std::string text = o.str();
    int n = static_cast<int>(text.size());

    // Blanks cover what is left of a longer previous line, as "\r" erases nothing. With 60
    // characters before and 55 now, 6 blanks are added.
    if (pPrevSize >= n) {
      text.append(pPrevSize - n + 1, ' ');
    }

    pPrevSize = n;
    std::cerr << text << std::flush;

    // Ends the redrawn line once the copy is complete, so later output starts on a fresh one.
    if (stage == RecordCopying && stats.recordsKept == stats.recordsWritten) {
      std::cerr << std::endl;
    }
  }

private:
  int pPrevSize = 0;
  time_t pLastUpdated = 0;
};

} // namespace kiv
