/*
 * Holds the hasher state, digest and next expected offset behind the shared checksum interface;
 * construction already resets the object for use.
 */
#pragma once
// BLAKE3 checksum object (32-byte output), type id 10, name "blake3".

#include "fst/checksum/CheckSum.hh"

#include "blake3.h"

namespace kiv::fst {

class BLAKE3 : public CheckSum {
public:
  BLAKE3() : CheckSum("blake3") { Reset(); }
  ~BLAKE3() override = default;

  bool Add(const char* buffer, size_t length, off_t offset) override;
  void Finalize() override;
  void Reset() override;
  const char* GetHexChecksum() override;
  const char* GetBinChecksum(int& len) override;
  off_t GetLastOffset() override { return blake3offset; }
  int GetCheckSumLen() override { return 32; }

private:
  blake3_hasher hasher;
  unsigned char blake3checksum[32] = {};
  off_t blake3offset = 0;
  // Hides the base class's flag of the same name, so Reset has to clear both.
  bool finalized = false;
};

} // namespace kiv::fst
