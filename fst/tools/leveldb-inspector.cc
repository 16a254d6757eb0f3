//------------------------------------------------------------------------------
// leveldb-inspector: print the file ids, one record or the consistency
// counters of a storage node's LevelDB file-metadata database, without
// touching the database or the lock of a node that has it open.
//------------------------------------------------------------------------------
#include "fst/tools/InspectorSupport.hh"

int main(int argc, char* argv[])
{
  return kiv::fst::inspector::RunInspector(argc, argv);
}
