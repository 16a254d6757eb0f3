#include "fst/utils/FileId.hh"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kiv::common {

std::string FileId::FidPrefix2FullPath(const char* hexstring,
                                       const char* localprefix)
{
  if (hexstring == nullptr || localprefix == nullptr) {
    return std::string();
  }

  // strtoll-style parsing (blanks, sign and "0x" accepted, stops at the
  // first non-hexadecimal character) but unsigned, so that ids above 2^63
  // keep their value instead of saturating at 0x7fffffffffffffff.
  const unsigned long long fid = strtoull(hexstring, nullptr, 16);
  const size_t prefixLen = strlen(localprefix);
  const bool slash = prefixLen > 0 && localprefix[prefixLen - 1] == '/';
  char bucket[32];
  snprintf(bucket, sizeof(bucket), "%08llx/", fid / 10000);
  // composed in one buffer of the whole length
  std::string path;
  path.reserve(prefixLen + 1 + strlen(bucket) + strlen(hexstring));
  path.append(localprefix, prefixLen);

  if (!slash) {
    path += '/';
  }

  path += bucket;
  path += hexstring;

  // Paths that do not fit the composition buffer are refused instead of
  // being silently cut into a different path.
  if (path.size() > kMaxFullPath) {
    return std::string();
  }

  return path;
}

uint64_t FileId::PathToFid(const char* path)
{
  if (path == nullptr) {
    return 0;
  }

  const char* slash = strrchr(path, '/');
  const char* name = (slash && slash != path) ? slash + 1 : path;

  if (*name == '\0') {
    return 0;
  }

  // Unsigned parse: ids above 2^63 must not saturate (see above).
  return static_cast<uint64_t>(strtoull(name, nullptr, 16));
}

std::string FileId::Fid2Hex(uint64_t fid)
{
  char buf[32];
  snprintf(buf, sizeof(buf), "%08llx", (unsigned long long) fid);
  return buf;
}

} // namespace kiv::common
