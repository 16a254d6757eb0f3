#pragma once
// Test helper: collects the log lines stored in the logging rings since the
// helper was made (rings are written synchronously by the log call).
#include "common/Logging.hh"

#include <array>
#include <mutex>
#include <string>
#include <vector>

namespace kiv::test {

class LogWatch {
public:
  LogWatch()
  {
    kiv::common::gLogging.SetLogPriority(LOG_DEBUG);
    std::lock_guard lock(kiv::common::gLogging.gMutex);
    mStart = kiv::common::gLogging.gLogCircularIndex;
  }

  //! Lines of priority prio logged since construction, oldest first
  std::vector<std::string> Lines(int prio) const
  {
    auto& lg = kiv::common::gLogging;
    std::lock_guard lock(lg.gMutex);
    std::vector<std::string> out;
    const uint64_t n = lg.gCircularIndexSize;

    for (uint64_t i = mStart[prio]; i < lg.gLogCircularIndex[prio]; ++i) {
      out.push_back(lg.gLogMemory[prio][i % n]);
    }

    return out;
  }

  //! Number of lines of priority prio containing text
  size_t Count(int prio, const std::string& text) const
  {
    size_t c = 0;

    for (const auto& l : Lines(prio)) {
      if (l.find(text) != std::string::npos) {
        ++c;
      }
    }

    return c;
  }

  bool Has(int prio, const std::string& text) const
  {
    return Count(prio, text) > 0;
  }

  //! All lines of every priority (for failure messages)
  std::string Dump() const
  {
    std::string s;

    for (int p = 0; p < 8; ++p) {
      for (const auto& l : Lines(p)) {
        s += l + "\n";
      }
    }

    return s;
  }

private:
  kiv::common::Logging::LogCircularIndex mStart;
};

} // namespace kiv::test
