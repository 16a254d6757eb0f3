#pragma once
//------------------------------------------------------------------------------
// Key names of the namespace in the key-value store (the part the storage
// node reads: the per-file-system sets of file ids and the file records).
//------------------------------------------------------------------------------
#include <cstdint>
#include <string>

namespace kiv {

class RequestBuilder {
public:
  //! Locality hash of all file records, field = decimal file id
  static constexpr const char* sFileKey = "kiv-file-md";

  //! Set of the ids (decimal texts) of the files stored on file system fsid:
  //! "fsview:<fsid>:files"
  static std::string keyFilesystemFiles(uint32_t fsid);

  //! Set of the ids (decimal texts) of the replicas unlinked from file
  //! system fsid: "fsview:<fsid>:unlinked"
  static std::string keyFilesystemUnlinked(uint32_t fsid);
};

} // namespace kiv
