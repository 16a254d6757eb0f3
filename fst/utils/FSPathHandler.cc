#include "fst/utils/FSPathHandler.hh"
#include "common/Logging.hh"
#include "fst/node/XrdFstOfs.hh"
#include "fst/storage/StorageService.hh"
#include "fst/utils/StringToNumeric.hh"
#include "standin/libKivCommon/StringConversion.hh"

#include <cstdio>

namespace kiv::fst {

std::string FSPathHandler::GetPath(uint64_t fid, uint32_t fsid)
{
  char hexfid[32];
  snprintf(hexfid, sizeof(hexfid), "%08llx", (unsigned long long) fid);
  return kiv::common::FileId::FidPrefix2FullPath(hexfid,
         GetFSPath(fsid).c_str());
}

uint32_t FSPathHandler::GetFsid(std::string_view path, bool at_root)
{
  std::string dir(path);

  if (at_root) {
    // First path component, without the leading slashes
    size_t start = dir.find_first_not_of('/');

    if (start == std::string::npos) {
      dir.clear();
    } else {
      size_t end = dir.find('/', start);
      dir = dir.substr(start, end == std::string::npos ? std::string::npos :
                       end - start);
    }
  }

  std::string fsid_file = dir + "/.kivfsid";
  std::string content;
  kiv::common::StringConversion::LoadFileIntoString(fsid_file.c_str(), content);
  uint32_t fsid = 0;

  if (!kiv::common::StringToNumeric(content, fsid, 0u)) {
    kiv_static_crit("msg=\"Unable to obtain FSID from path=\"%s",
                    std::string(path).c_str());
    return 0;
  }

  return fsid;
}

std::string XrdOfsPathHandler::GetFSPath(uint32_t fsid)
{
  if (mOFS == nullptr || mOFS->Storage == nullptr) {
    return std::string();
  }

  return mOFS->Storage->GetStoragePath(fsid);
}

} // namespace kiv::fst
