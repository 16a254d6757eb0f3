#pragma once
//------------------------------------------------------------------------------
// I/O object factory of the storage node: "root:" paths get a remote XrdIo,
// plain paths a LocalIo bound to the owning open file.
//------------------------------------------------------------------------------
#include "standin/libKivFstIo/FileIo.hh"

class XrdSecEntity;

namespace kiv::fst {

class LocalIoOwner;

class FileIoPlugin {
public:
  //! Owned I/O object for path, or nullptr (after a warning) for the
  //! schemes this build cannot serve ("http:", "https:", "s3:", "s3s:").
  //! Only the beginning of the path is tested.
  static FileIo* GetIoObject(const std::string& path,
                             LocalIoOwner* file = nullptr,
                             const XrdSecEntity* client = nullptr);
};

} // namespace kiv::fst
