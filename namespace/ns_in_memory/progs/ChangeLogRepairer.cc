//------------------------------------------------------------------------------
// changelog-repairer: writes a repaired copy of a damaged change log
//------------------------------------------------------------------------------
#include "namespace/interface/MDException.hh"
#include "namespace/ns_in_memory/ChangeLogFile.hh"
#include "namespace/utils/DataHelper.hh"
#include "namespace/utils/DisplayHelper.hh"

#include <iostream>
#include <sstream>

namespace {

//! Console feedback of the repair
class Feedback : public kiv::ILogRepairFeedback {
public:
  void reportProgress(kiv::LogRepairStats& stats) override
  {
    uint64_t processed = stats.bytesDiscarded + stats.bytesAccepted;

    if (stats.timeElapsed == pLastUpdated && processed != stats.bytesTotal) {
      return;
    }

    pLastUpdated = stats.timeElapsed;
    std::ostringstream o;
    o << "\r" << "Elapsed time: "
      << kiv::DisplayHelper::getReadableTime(stats.timeElapsed) << " "
      << "Progress: " << kiv::DisplayHelper::getReadableSize(processed)
      << " / " << kiv::DisplayHelper::getReadableSize(stats.bytesTotal);
    std::string text = o.str();
    int n = static_cast<int>(text.size());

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

} // namespace

int
main(int argc, char** argv)
{
  if (argc != 3) {
    std::cerr << "Usage:" << std::endl;
    std::cerr << "  " << argv[0] << " broken_log_file new_log_file"
              << std::endl;
    return 1;
  }

  Feedback feedback;
  kiv::LogRepairStats stats;

  try {
    kiv::ChangeLogFile::repair(argv[1], argv[2], stats, &feedback);
    kiv::DataHelper::copyOwnership(argv[2], argv[1], true);
  } catch (kiv::MDException& e) {
    std::cerr << std::endl << "Error: " << e.what() << std::endl;
    return 2;
  }

  std::cerr << "Scanned:                " << stats.scanned << std::endl;
  std::cerr << "Healthy:                " << stats.healthy << std::endl;
  std::cerr << "Bytes total:            " << stats.bytesTotal << std::endl;
  std::cerr << "Bytes accepted:         " << stats.bytesAccepted << std::endl;
  std::cerr << "Bytes discarded:        " << stats.bytesDiscarded << std::endl;
  std::cerr << "Not fixed:              " << stats.notFixed << std::endl;
  std::cerr << "Fixed (wrong magic):    " << stats.fixedWrongMagic << std::endl;
  std::cerr << "Fixed (wrong checksum): " << stats.fixedWrongChecksum
            << std::endl;
  std::cerr << "Fixed (wrong size):     " << stats.fixedWrongSize << std::endl;
  std::cerr << "Elapsed time:           "
            << kiv::DisplayHelper::getReadableTime(stats.timeElapsed)
            << std::endl;
  return 0;
}
