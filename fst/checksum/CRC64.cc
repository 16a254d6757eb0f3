#include "fst/checksum/CRC64.hh"

#include <array>

namespace kiv::fst {

namespace {

constexpr uint64_t kEcma182Poly = 0x42F0E1EBA9EA3693ULL;

// Table of the ECMA-182 polynomial, most significant bit first.
constexpr std::array<uint64_t, 256> MakeTable()
{
  std::array<uint64_t, 256> t{};
  for (uint64_t i = 0; i < 256; ++i) {
    uint64_t crc = i << 56;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000000000000000ULL) ? (crc << 1) ^ kEcma182Poly
                                           : (crc << 1);
    }
    t[i] = crc;
  }
  return t;
}

constexpr std::array<uint64_t, 256> kTable = MakeTable();

} // namespace

uint64_t CRC64::Update(uint64_t crc, const unsigned char* data, size_t length)
{
  for (size_t i = 0; i < length; ++i) {
    crc = (crc << 8) ^ kTable[(data[i] ^ (crc >> 56)) & 0xFF];
  }
  return crc;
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
