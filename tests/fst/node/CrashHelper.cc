// Test helper carrying the node library: with KIV_FST_ENABLE_STACKTRACE set
// in its environment the node object installs the crash handler; the
// helper then crashes with the signal named by its first argument.
#include "fst/node/XrdFstOfs.hh"

#include <csignal>
#include <cstdlib>

int main(int argc, char** argv)
{
  (void) kiv::fst::gOFS.sShutdown.load();
  raise(argc > 1 ? atoi(argv[1]) : SIGSEGV);
  return 0;
}
