//------------------------------------------------------------------------------
// changelog-compactor: writes a compacted copy of a change log
//------------------------------------------------------------------------------
#include "namespace/interface/MDException.hh"
#include "namespace/ns_in_memory/LogManager.hh"
#include "namespace/utils/DataHelper.hh"
#include "namespace/utils/DisplayHelper.hh"
#include "namespace/ns_in_memory/progs/CompactorFeedback.hh"

#include <cstdio>
#include <iostream>
#include <new>
#include <sstream>
#include <stdexcept>


// Runs a compaction from the command line: the old log is compacted into a new one, then ownership
// is copied between the two paths and the counters are printed. The summary appears only when both
// steps return without an exception. The exit status tells the outcome: 0 for success, 1 for a
// wrong argument count, 2 for an MDException and 3 when the id map cannot grow.
int
main(int argc, char** argv)
{
  if (argc != 3) {
    std::cerr << "Usage:" << std::endl;
    std::cerr << "  " << argv[0] << " old_log_file new_log_file" << std::endl;
    return 1;
  }

  kiv::CompactorFeedback feedback;
  kiv::LogCompactingStats stats;

  try {
    kiv::LogManager::compactLog(argv[1], argv[2], stats, &feedback);
    // Must follow compactLog, which creates the file at argv[2]; an MDException from here also
    // ends in status 2.
    kiv::DataHelper::copyOwnership(argv[2], argv[1], true);
  } catch (kiv::MDException& e) {
    std::cerr << std::endl << "Error: " << e.what() << std::endl;
    return 2;
  } catch (std::length_error&) {
    // Neither std::length_error nor std::bad_alloc derives from the other, so each needs its own
    // handler for the same outcome.
    std::cerr << std::endl << "Error: failed to insert into google map"
              << std::endl;
    return 3;
  } catch (std::bad_alloc&) {
    std::cerr << std::endl << "Error: failed to insert into google map"
              << std::endl;
    return 3;
  }

  std::cerr << "Records updated         " << stats.recordsUpdated << std::endl;
  std::cerr << "Records deleted:        " << stats.recordsDeleted << std::endl;
  std::cerr << "Records total:          " << stats.recordsTotal << std::endl;
  std::cerr << "Records kept:           " << stats.recordsKept << std::endl;
  std::cerr << "Records written:        " << stats.recordsWritten << std::endl;
  std::cerr << "Elapsed time:           "
            << kiv::DisplayHelper::getReadableTime(stats.timeElapsed)
            << std::endl;
  return 0;
}
