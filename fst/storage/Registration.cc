// File-system registration and file-system configuration keys. The node's
// file-system object is not part of this build yet: queue paths and keys of
// file systems are logged and otherwise ignored.
#include "fst/storage/StorageService.hh"

#include "common/Logging.hh"

namespace kiv::fst {

void Storage::RegisterFileSystem(const std::string& queuepath)
{
  kiv_warning("msg=\"file-system registration not available in this "
              "build\" qpath=%s", queuepath.c_str());
}

void Storage::UnregisterFileSystem(const std::string& queuepath)
{
  kiv_warning("msg=\"file system is already removed\" qpath=%s",
              queuepath.c_str());
}

void Storage::ProcessFsConfigChange(const std::string& queue,
                                    const std::string& key)
{
  kiv_err("msg=\"no file system for modification\" qpath=\"%s\" key=\"%s\"",
          queue.c_str(), key.c_str());
}

void Storage::ProcessFsConfigChange(FileSystem*, const std::string&,
                                    const std::string&, const std::string&)
{
}

} // namespace kiv::fst
