#include "fst/filemd/FmdLayout.hh"

namespace kiv::fst::fmdlayout {

namespace {
int HexVal(char c)
{
  if (c >= '0' && c <= '9') {
    return c - '0';
  }

  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }

  return -1;
}
}

std::string GetEmptyFileChecksum(uint64_t lid)
{
  const char* hex = "";

  switch (GetChecksumType(lid)) {
  case kAdler:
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

  for (const char* p = hex; p[0] && p[1]; p += 2) {
    out.push_back(static_cast<char>((HexVal(p[0]) << 4) | HexVal(p[1])));
  }

  return out;
}

std::string BytesToHex(const std::string& bytes)
{
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);

  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xF]);
  }

  return out;
}

} // namespace kiv::fst::fmdlayout
