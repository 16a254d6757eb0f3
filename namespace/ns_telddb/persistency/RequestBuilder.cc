#include "namespace/ns_telddb/persistency/RequestBuilder.hh"

namespace kiv {

std::string RequestBuilder::keyFilesystemFiles(uint32_t fsid)
{
  return "fsview:" + std::to_string(fsid) + ":files";
}

std::string RequestBuilder::keyFilesystemUnlinked(uint32_t fsid)
{
  return "fsview:" + std::to_string(fsid) + ":unlinked";
}

} // namespace kiv
