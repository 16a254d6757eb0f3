#pragma once
//------------------------------------------------------------------------------
// Minimal storage-node plug-in object: the members the file-metadata code
// reads. Stand-in (no XRootD dependency) until the access layer's plug-in
// object replaces this header.
//------------------------------------------------------------------------------
#include "fst/filemd/FmdHandler.hh"
#include "fst/utils/OpenFileTracker.hh"

#include <memory>

namespace tclient {
class TClient;
}

namespace kiv::fst {

class Storage;

class XrdFstOfs {
public:
  //! True when the node keeps its records in LevelDB
  bool FmdOnDb() const
  {
    return mFmdHandler && mFmdHandler->get_type() == fmd_handler_t::DB;
  }

  kiv::fst::Storage* Storage {nullptr};          //!< storage service, not owned
  FmdHandler* mFmdHandler {nullptr};             //!< record store, not owned
  std::shared_ptr<tclient::TClient> mFsckTcli;   //!< consistency client
  OpenFileTracker openedForWriting;              //!< files open for writing
};

extern XrdFstOfs gOFS;

} // namespace kiv::fst
