//------------------------------------------------------------------------------
// changelog-repairer: writes a repaired copy of a damaged change log
//------------------------------------------------------------------------------
#include "namespace/interface/MDException.hh"
#include "namespace/ns_in_memory/ChangeLogFile.hh"
#include "namespace/utils/DataHelper.hh"
#include "namespace/utils/DisplayHelper.hh"
#include "namespace/ns_in_memory/progs/RepairerFeedback.hh"

#include <iostream>
#include <sstream>


// Runs a repair from the command line: the damaged log is read, a repaired copy goes to a second
// path, ownership is copied between the two, and the repair counters are printed. Progress, errors
// and the summary share standard error, so standard output stays empty. The exit status is 0 for
// success, 1 for a wrong argument count and 2 for an MDException, in which case no counters are
// printed.
int
main(int argc, char** argv)
{
  if (argc != 3) {
    std::cerr << "Usage:" << std::endl;
    std::cerr << "  " << argv[0] << " broken_log_file new_log_file"
              << std::endl;
    return 1;
  }

  kiv::RepairerFeedback feedback;
  kiv::LogRepairStats stats;

  try {
    kiv::ChangeLogFile::repair(argv[1], argv[2], stats, &feedback);
    // Comes after the repair because the new log has to exist before its ownership can be dealt
    // with.
    kiv::DataHelper::copyOwnership(argv[2], argv[1], true);
  } catch (kiv::MDException& e) {
    std::cerr << std::endl << "Error: " << e.what() << std::endl;
    return 2;
  }

  // These counters print in decimal because reportHeaderStatus sets the stream back to std::dec
  // after its hex fields.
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
