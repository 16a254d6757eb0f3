#pragma once
//------------------------------------------------------------------------------
// One scheduled deletion: the ids of the files to remove from one file system
// of the node and that file system's local path prefix. Built from a
// manager's drop request (a decoded capability) or from the manager's answer
// to "query2delete", queued on the storage service and carried out by the
// deletion thread.
//------------------------------------------------------------------------------
#include <XrdOuc/XrdOucString.hh>

#include <cstdint>
#include <memory>
#include <vector>

class XrdOucEnv;

namespace kiv::fst {

class Deletion {
public:
  Deletion(std::vector<uint64_t> id_vect, unsigned long fsid,
           const XrdOucString& local_prefix)
    : mFidVect(std::move(id_vect)), mFsid(fsid), mLocalPrefix(local_prefix) {}

  //! Deletion of a decoded capability: "mgm.access" exactly "delete", a
  //! local prefix "mgm.localprefix", hexadecimal file ids "mgm.fids"
  //! separated by "," or blanks, and a decimal non-zero "mgm.fsid".
  //! @return null when the request is not a valid deletion (a missing key,
  //!         an empty id list, an id that is not hexadecimal, a file-system
  //!         id that is not a number)
  static std::unique_ptr<Deletion> Create(XrdOucEnv* capOpaque);

  std::vector<uint64_t> mFidVect; //!< file ids, in request order
  unsigned long mFsid;            //!< file-system id
  XrdOucString mLocalPrefix;      //!< local path prefix as the manager gave it
};

} // namespace kiv::fst
