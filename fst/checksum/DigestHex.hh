#pragma once
// Lower-case hexadecimal text of a byte string ("%02x" per byte).

#include <string>

namespace kiv::fst {

inline void DigestToHex(const unsigned char* bytes, size_t n, std::string& out)
{
  static const char kDigits[] = "0123456789abcdef";
  out.resize(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
}

} // namespace kiv::fst
