#pragma once
// XXH64 (seed 0) checksum object, type id 9, name "xxhash64". Hexadecimal
// "%16lx" (blank padded); binary form the low four bytes, little-endian.

#include "fst/checksum/CheckSum.hh"

struct XXH64_state_s;

namespace kiv::fst {

class XXHASH64 : public CheckSum {
public:
  XXHASH64();
  ~XXHASH64() override;

  bool Add(const char* buffer, size_t length, off_t offset) override;
  void Finalize() override;
  void Reset() override;
  const char* GetHexChecksum() override;
  const char* GetBinChecksum(int& len) override;
  off_t GetLastOffset() override { return xxhash64offset; }
  int GetCheckSumLen() override { return 4; }

private:
  off_t xxhash64offset = 0;
  uint64_t crcsum = 0;
  XXH64_state_s* state = nullptr;
};

} // namespace kiv::fst
