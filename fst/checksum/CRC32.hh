#pragma once
// CRC-32 (zlib) checksum object, type id 3, name "crc32". Hexadecimal "%08x";
// binary form the 32-bit value in little-endian byte order.

#include "fst/checksum/CheckSum.hh"

namespace kiv::fst {

class CRC32 : public CheckSum {
public:
  CRC32() : CheckSum("crc32") { Reset(); }
  ~CRC32() override = default;

  bool Add(const char* buffer, size_t length, off_t offset) override;
  bool AddZeros(size_t length) override;
  bool ResumeFromHex(off_t length, const std::string& hex) override;
  void Reset() override;
  const char* GetHexChecksum() override;
  const char* GetBinChecksum(int& len) override;
  off_t GetLastOffset() override { return crc32offset; }
  int GetCheckSumLen() override { return 4; }

private:
  off_t crc32offset = 0;
  uint32_t crcsum = 0;
};

} // namespace kiv::fst
