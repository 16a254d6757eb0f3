#pragma once
// CRC-64/ECMA-182 checksum object (polynomial 0x42F0E1EBA9EA3693, MSB first,
// initial value 0, no final XOR), type id 7, name "crc64". Hexadecimal
// "%016lx" of all 64 bits; binary form the low four bytes, little-endian.

#include "fst/checksum/CheckSum.hh"

namespace kiv::fst {

class CRC64 : public CheckSum {
public:
  CRC64() : CheckSum("crc64") { Reset(); }
  ~CRC64() override = default;

  bool Add(const char* buffer, size_t length, off_t offset) override;
  bool AddZeros(size_t length) override;
  bool ResumeFromHex(off_t length, const std::string& hex) override;
  void Finalize() override { finalized = true; }
  void Reset() override;
  const char* GetHexChecksum() override;
  const char* GetBinChecksum(int& len) override;
  off_t GetLastOffset() override { return crc64offset; }
  int GetCheckSumLen() override { return 4; }

  //! Continue a CRC-64/ECMA-182 register over length bytes.
  static uint64_t Update(uint64_t crc, const unsigned char* data, size_t length);

private:
  off_t crc64offset = 0;
  uint64_t crcsum = 0;
  bool finalized = false;
};

} // namespace kiv::fst
