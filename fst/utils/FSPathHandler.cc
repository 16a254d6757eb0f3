#include "fst/utils/FSPathHandler.hh"
#include "common/Logging.hh"
#include "fst/node/XrdFstOfs.hh"
#include "fst/storage/StorageService.hh"
#include "fst/utils/StringToNumeric.hh"
#include "standin/libKivCommon/StringConversion.hh"

#include <cstdio>
#include <cstring>

namespace kiv::fst {

namespace {

//! Append v in lower-case hex, at least 8 digits ("%08llx")
void AppendHex8(std::string& out, uint64_t v)
{
  char buf[16];
  int n = 0;

  do {
    buf[n++] = "0123456789abcdef"[v & 0xf];
    v >>= 4;
  } while (v != 0);

  while (n < 8) {
    buf[n++] = '0';
  }

  while (n > 0) {
    out += buf[--n];
  }
}

} // namespace

std::string FSPathHandler::GetPath(uint64_t fid, uint32_t fsid)
{
  // The text FileId::FidPrefix2FullPath makes of the 8-digit hex id:
  // prefix, '/' unless it ends with one, "%08llx/" of fid / 10000 and
  // "%08llx" of fid, or an empty text when that exceeds its path limit.
  // Composed here in the mount path's own string, as the conversion asks
  // for a path per file.
  std::string path = GetFSPath(fsid);
  path.resize(strlen(path.c_str()));   // the prefix ends at a NUL as a C text

  if (path.empty() || path.back() != '/') {
    path += '/';
  }

  AppendHex8(path, fid / 10000);
  path += '/';
  AppendHex8(path, fid);

  if (path.size() > kiv::common::FileId::kMaxFullPath) {
    return std::string();
  }

  return path;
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
