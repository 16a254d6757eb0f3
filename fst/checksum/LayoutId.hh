#pragma once
// Checksum helpers of the layout id: the checksum type is bits 0 to 3 of a
// layout id, the layout type bits 4 to 7, the block-size code bits 16 to 19
// and the block-checksum type bits 20 to 23.

#include <string>

namespace kiv::common {

class LayoutId {
public:
  enum eChecksum {
    kNone = 1,
    kAdler = 2,
    kCRC32 = 3,
    kMD5 = 4,
    kSHA1 = 5,
    kCRC32C = 6,
    kCRC64 = 7,
    kSHA256 = 8,
    kXXHASH64 = 9,
    kBLAKE3 = 10,
    kHWH64 = 11,
    kXSmax = 11
  };

  static unsigned long GetChecksum(unsigned long layoutid)
  {
    return layoutid & 0xF;
  }
  static unsigned long GetBlockChecksum(unsigned long layoutid)
  {
    return (layoutid >> 20) & 0xF;
  }
  static unsigned long GetLayoutType(unsigned long layoutid)
  {
    return (layoutid >> 4) & 0xF;
  }
  static unsigned long GetBlocksizeType(unsigned long layoutid)
  {
    return (layoutid >> 16) & 0xF;
  }
  //! RAIN layouts: layout type 2 or more.
  static bool IsRain(unsigned long layoutid)
  {
    return GetLayoutType(layoutid) >= 2;
  }

  //! Type id of a checksum name (exact, case-sensitive): "adler"/"adler32",
  //! "crc32", "md5", "sha"/"sha1", "crc32c", "crc64", "sha256",
  //! "xxhash64", "blake3", "hwh64", "none"; -1 for anything else.
  static int GetChecksumFromString(const std::string& name);
  //! Byte length of the layout's checksum (4, 16, 20, 8 or 32; 0 else).
  static int GetChecksumLen(unsigned long layoutid);
  //! Binary checksum of an empty file for the layout's checksum type.
  static std::string GetEmptyFileChecksum(unsigned long layoutid);
};

} // namespace kiv::common
