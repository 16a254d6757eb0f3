#pragma once
//------------------------------------------------------------------------------
// File ids and data-file paths: <prefix>/<fid/10000 as %08llx>/<hex fid>.
//------------------------------------------------------------------------------
#include <cstdint>
#include <string>

namespace kiv::common {

class FileId {
public:
  //! Data-file path of the hexadecimal file id under localprefix; empty when
  //! an argument is null or the path would not fit the 16384-byte limit.
  static std::string FidPrefix2FullPath(const char* hexstring,
                                        const char* localprefix);
  //! Longest path FidPrefix2FullPath hands back
  static constexpr size_t kMaxFullPath = 16383;

  //! File id from the last path component read as hexadecimal (the whole
  //! path when its only "/" is the first character); 0 when empty.
  static uint64_t PathToFid(const char* path);

  //! Hexadecimal text of a file id ("%08llx")
  static std::string Fid2Hex(uint64_t fid);
};

} // namespace kiv::common
