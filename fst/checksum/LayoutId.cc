/*
 * Maps checksum names to type ids, and the type in a layout id to its digest length and empty-file
 * digest. The layout look-ups keep only the low four bits: 0x100012 gives type 2, so length 4.
 */
#include "fst/checksum/LayoutId.hh"

#include <array>
#include <utility>

namespace kiv::common {

namespace {

struct NameId {
  const char* name;
  int id;
};

// The size must match the rows: a larger one would leave rows with a null name, which the
// comparison in GetChecksumFromString cannot take.
constexpr std::array<NameId, 13> kNames = {{
  {"none", LayoutId::kNone},
  {"adler", LayoutId::kAdler},
  {"adler32", LayoutId::kAdler},
  {"crc32", LayoutId::kCRC32},
  {"md5", LayoutId::kMD5},
  {"sha", LayoutId::kSHA1},
  {"sha1", LayoutId::kSHA1},
  {"crc32c", LayoutId::kCRC32C},
  {"crc64", LayoutId::kCRC64},
  {"sha256", LayoutId::kSHA256},
  {"xxhash64", LayoutId::kXXHASH64},
  {"blake3", LayoutId::kBLAKE3},
  {"hwh64", LayoutId::kHWH64},
}};

// Expects 0-9 or lowercase a-f and checks nothing else; 'd' gives 13.
int HexNibble(char c)
{
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  return c - 'a' + 10;
}

} // namespace

int LayoutId::GetChecksumFromString(const std::string& name)
{
  for (const auto& e : kNames) {
    if (name == e.name) {
      return e.id;
    }
  }
  return -1;
}

int LayoutId::GetChecksumLen(unsigned long layoutid)
{
  switch (GetChecksum(layoutid)) {
  case kAdler:
  case kCRC32:
  case kCRC32C:
    return 4;
  case kMD5:
    return 16;
  case kSHA1:
    return 20;
  case kCRC64:
  case kXXHASH64:
  case kHWH64:
    return 8;
  case kSHA256:
  case kBLAKE3:
    return 32;
  default:
    return 0;
  }
}

std::string LayoutId::GetEmptyFileChecksum(unsigned long layoutid)
{
  const char* hex = "";
  switch (GetChecksum(layoutid)) {
  case kAdler:
    // Adler-32 starts its low sum at 1, so no input leaves 1.
    hex = "00000001";
    break;
  case kCRC32:
  case kCRC32C:
    hex = "00000000";
    break;
  case kMD5:
    hex = "d41d8cd98f00b204e9800998ecf8427e";
    break;
  case kSHA1:
    hex = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
    break;
  case kCRC64:
  case kXXHASH64:
  case kHWH64:
    hex = "0000000000000000";
    break;
  case kBLAKE3:
    hex = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";
    break;
  default:
    break;
  }
  std::string out;
  // Two digits make a byte, high nibble first: "d4" gives 13 << 4 | 4, or 0xd4. The result can
  // hold zero bytes, so go by its size.
  for (const char* p = hex; p[0] && p[1]; p += 2) {
    out.push_back(static_cast<char>((HexNibble(p[0]) << 4) | HexNibble(p[1])));
  }
  return out;
}

} // namespace kiv::common
