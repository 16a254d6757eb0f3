#include "fst/checksum/CRC32.hh"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace kiv::fst {

bool CRC32::Add(const char* buffer, size_t length, off_t offset)
{
  if (offset != crc32offset) {
    needsRecalculation = true;
    return false;
  }
  const Bytef* p = reinterpret_cast<const Bytef*>(buffer);
  size_t left = length;
  while (left > 0) {
    uInt n = static_cast<uInt>(std::min<size_t>(left, UINT_MAX));
    crcsum = static_cast<uint32_t>(crc32(crcsum, p, n));
    p += n;
    left -= n;
  }
  crc32offset += length;
  return true;
}

void CRC32::Reset()
{
  crc32offset = 0;
  crcsum = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
  needsRecalculation = false;
  finalized = false;
}

const char* CRC32::GetHexChecksum()
{
  char buf[16];
  snprintf(buf, sizeof(buf), "%08x", crcsum);
  Checksum = buf;
  return Checksum.c_str();
}

const char* CRC32::GetBinChecksum(int& len)
{
  len = sizeof(crcsum);
  return reinterpret_cast<const char*>(&crcsum);
}

} // namespace kiv::fst
