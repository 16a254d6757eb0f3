#pragma once
//------------------------------------------------------------------------------
// I/O object factory of the metadata and scanning code: "root:" paths get a
// remote XrdIo, plain paths a plain local FsIo (no owning open file).
//------------------------------------------------------------------------------
#include "standin/libKivFstIo/FileIo.hh"

namespace kiv::fst {

class XrdFstOfsFile;

class FileIoPluginHelper {
public:
  //! Owned I/O object for path, or nullptr (after a warning) for "http:",
  //! "https:", "s3:" and "s3s:" paths. file and client are not used.
  static FileIo* GetIoObject(const std::string& path,
                             XrdFstOfsFile* file = nullptr,
                             const void* client = nullptr);
};

} // namespace kiv::fst
