#pragma once
// HighwayHash 64-bit checksum object (streaming state of the AVX2 unit when
// the CPU has AVX2, else of the SSE4.1 unit), type id 11,
// name "hwh". Hexadecimal "%016lx"; binary form the result little-endian.
// The key is fixed for the whole system (docs/formats.md):
// changing it changes every stored HWH64 checksum.

#include "fst/checksum/CheckSum.hh"
#include "fst/checksum/HighwayHashUnits.hh"

namespace kiv::fst {

class alignas(64) HWH64 : public CheckSum {
public:
  //! The system's HighwayHash key.
  static constexpr uint64_t kKey[4] = {
    0x4b49562d48574836ULL, 0x342d636865636b73ULL,
    0x756d2d6b65792d30ULL, 0x3030303030303031ULL};
  static constexpr size_t kStateSize = hwh::kStateBytes;

  HWH64() : CheckSum("hwh") { Reset(); }
  ~HWH64() override = default;

  bool Add(const char* buffer, size_t length, off_t offset) override;
  void Finalize() override;
  void Reset() override;
  const char* GetHexChecksum() override;
  const char* GetBinChecksum(int& len) override;
  off_t GetLastOffset() override { return hwhoffset; }
  int GetCheckSumLen() override { return 8; }

private:
  alignas(64) unsigned char ctx[kStateSize];
  uint64_t result = 0;
  off_t hwhoffset = 0;
};

} // namespace kiv::fst
