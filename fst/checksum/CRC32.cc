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

bool CRC32::AddZeros(size_t length)
{
  // The value of length zero bytes is built by doubling runs of zeros
  // (each combination costs the same whatever the run's length), then
  // appended to the value so far
  const unsigned char zero = 0;
  uLong run = crc32(0L, &zero, 1); // value of the current run of zeros
  z_off64_t run_len = 1;
  uLong zeros = 0;                 // value of the zeros gathered so far
  z_off64_t zeros_len = 0;

  for (size_t left = length; left; left >>= 1) {
    if (left & 1) {
      zeros = zeros_len ? crc32_combine64(zeros, run, run_len) : run;
      zeros_len += run_len;
    }

    if (left >> 1) {
      run = crc32_combine64(run, run, run_len);
      run_len *= 2;
    }
  }

  if (length) {
    crcsum = static_cast<uint32_t>(crc32_combine64(crcsum, zeros,
                                   static_cast<z_off64_t>(length)));
  }

  crc32offset += static_cast<off_t>(length);
  return true;
}

bool CRC32::ResumeFromHex(off_t length, const std::string& hex)
{
  uint64_t value = 0;

  if (length < 0 || !ParseHexValue(hex, 8, value)) {
    return false;
  }

  // zlib continues from the finished value itself
  crcsum = static_cast<uint32_t>(value);
  crc32offset = length;
  needsRecalculation = false;
  finalized = false;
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
