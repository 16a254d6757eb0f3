// The node settings object of the storage node.
#include "fst/Config.hh"

namespace kiv::fst {
Config gConfig;
}
