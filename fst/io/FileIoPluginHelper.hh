#pragma once
//------------------------------------------------------------------------------
// Minimal I/O object factory: local paths get a local file-system I/O object.
// Stand-in until the access layer's factory (with remote I/O) replaces it.
//------------------------------------------------------------------------------
#include "standin/libKivFstIo/FileIo.hh"

namespace kiv::fst {

class XrdFstOfsFile;

class FileIoPluginHelper {
public:
  //! Owned I/O object for path: a local FsIo for local paths; nullptr (after a
  //! warning line) for "http:", "https:", "s3:", "s3s:" and, in this build
  //! without remote I/O, for "root:" paths.
  static FileIo* GetIoObject(const std::string& path,
                             XrdFstOfsFile* file = nullptr,
                             const void* client = nullptr);
};

} // namespace kiv::fst
