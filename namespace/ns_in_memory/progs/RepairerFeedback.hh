//------------------------------------------------------------------------------
// Console progress of the change-log repair tool (standard error)
//------------------------------------------------------------------------------
#pragma once

#include "namespace/ns_in_memory/ChangeLogFile.hh"
#include "namespace/utils/DisplayHelper.hh"

#include <ctime>
#include <iostream>
#include <sstream>
#include <string>

namespace kiv {

//! Console feedback of the repair
class RepairerFeedback : public ILogRepairFeedback {
public:
  // Redraws the progress line when timeElapsed has changed, or at once when all bytes are
  // accounted for.
  void reportProgress(LogRepairStats& stats) override
  {
    // Accepted and discarded bytes both count as done: 900 accepted and 100 discarded out of 1000
    // complete the repair.
    uint64_t processed = stats.bytesDiscarded + stats.bytesAccepted;

    if (stats.timeElapsed == pLastUpdated && processed != stats.bytesTotal) {
      return;
    }

    pLastUpdated = stats.timeElapsed;
    std::ostringstream o;
    o << "\r" << "Elapsed time: "
      << DisplayHelper::getReadableTime(stats.timeElapsed) << " "
      << "Progress: " << DisplayHelper::getReadableSize(processed)
      << " / " << DisplayHelper::getReadableSize(stats.bytesTotal);
    std::string text = o.str();
    int n = static_cast<int>(text.size());

    // The new text must overwrite the whole previous line; even at equal length one blank is
    // added.
    if (pPrevSize >= n) {
      text.append(pPrevSize - n + 1, ' ');
    }

    pPrevSize = n;
    std::cerr << text << std::flush;

    if (processed == stats.bytesTotal) {
      std::cerr << std::endl;
    }
  }

  void reportHeaderStatus(bool ok, const std::string& reason, uint8_t version,
                          uint16_t contentFlag) override
  {
    std::cerr << "Header status: ";

    if (ok) {
      // The cast makes the version print as a number, since a uint8_t would print as a character:
      // 16 shows as 0x10. std::hex stays set on the stream, hence the std::dec at the end.
      std::cerr << "OK (version: 0x" << std::hex << static_cast<int>(version)
                << ", content: 0x" << contentFlag << ")" << std::dec;
    } else {
      std::cerr << "broken (" << reason << ")";
    }

    std::cerr << std::endl;
  }

private:
  int pPrevSize = 0;
  time_t pLastUpdated = 0;
};

} // namespace kiv
