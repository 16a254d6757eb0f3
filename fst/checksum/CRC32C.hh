#pragma once
// CRC-32C (Castagnoli) checksum object through ISA-L, type id 6, name
// "crc32c". Hexadecimal "%08x"; binary form the 32-bit value little-endian.

#include "fst/checksum/CheckSum.hh"

namespace kiv::fst {

class CRC32C : public CheckSum {
public:
  CRC32C() : CheckSum("crc32c") { Reset(); }
  ~CRC32C() override = default;

  bool Add(const char* buffer, size_t length, off_t offset) override;
  bool AddZeros(size_t length) override;
  bool ResumeFromHex(off_t length, const std::string& hex) override;
  void Finalize() override;
  void Reset() override;
  const char* GetHexChecksum() override;
  const char* GetBinChecksum(int& len) override;
  off_t GetLastOffset() override { return crc32coffset; }
  int GetCheckSumLen() override { return 4; }

private:
  off_t crc32coffset = 0;
  uint32_t crcsum = 0xFFFFFFFFu;
  bool finalized = false;
};

} // namespace kiv::fst
