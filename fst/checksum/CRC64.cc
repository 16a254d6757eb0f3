#include "fst/checksum/CRC64.hh"

#include "fst/checksum/ZeroBytes.hh"

#include <isa-l/crc64.h>

namespace kiv::fst {

// ISA-L's ECMA-182 (most significant bit first) routine picks the fastest
// code for the CPU (carry-less multiplication where available). It inverts
// its seed on entry and its result on exit, so inverting both around the call
// continues a plain CRC-64/ECMA-182 register (initial value 0, no final
// XOR): the values are those of the one-byte-per-step table algorithm.
uint64_t CRC64::Update(uint64_t crc, const unsigned char* data, size_t length)
{
  if (length == 0) {
    return crc;
  }
  return ~crc64_ecma_norm(~crc, data, length);
}

bool CRC64::Add(const char* buffer, size_t length, off_t offset)
{
  if (offset != crc64offset) {
    needsRecalculation = true;
    return false;
  }
  crcsum = Update(crcsum, reinterpret_cast<const unsigned char*>(buffer),
                  length);
  crc64offset += length;
  return true;
}

bool CRC64::AddZeros(size_t length)
{
  crcsum = ZeroBytes<uint64_t>::Append(crcsum, length, [](uint64_t r) {
    const unsigned char zero = 0;
    return Update(r, &zero, 1);
  });
  crc64offset += static_cast<off_t>(length);
  return true;
}

bool CRC64::ResumeFromHex(off_t length, const std::string& hex)
{
  uint64_t value = 0;

  if (length < 0 || !ParseHexValue(hex, 16, value)) {
    return false;
  }

  // No final inversion: the value is the register
  crcsum = value;
  crc64offset = length;
  finalized = false;
  CheckSum::finalized = false;
  needsRecalculation = false;
  return true;
}

void CRC64::Reset()
{
  crc64offset = 0;
  crcsum = 0;
  finalized = false;
  CheckSum::finalized = false;
  needsRecalculation = false;
}

const char* CRC64::GetHexChecksum()
{
  Finalize();
  char buf[24];
  snprintf(buf, sizeof(buf), "%016lx", static_cast<unsigned long>(crcsum));
  Checksum = buf;
  return Checksum.c_str();
}

const char* CRC64::GetBinChecksum(int& len)
{
  Finalize();
  len = 4; // the low-order four bytes (little-endian host)
  return reinterpret_cast<const char*>(&crcsum);
}

} // namespace kiv::fst
