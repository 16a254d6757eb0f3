/*
 * Spells raw bytes as lower-case hex, high half first: 0x0A becomes "0a", and empty input stays
 * empty.
 */
#include "fst/filemd/FmdLayout.hh"

namespace kiv::fst::fmdlayout {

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
