// Process-wide objects of the minimal plug-in and configuration stand-ins.
#include "fst/Config.hh"
#include "fst/XrdFstOfs.hh"

namespace kiv::fst {
Config gConfig;
XrdFstOfs gOFS;
}
