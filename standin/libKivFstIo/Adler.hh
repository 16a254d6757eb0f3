#pragma once
// Adler-32 checksum object (type id 2, name "adler"), the value of zlib's
// adler32, computed with ISA-L.
// Hexadecimal form "%08x"; binary form the four bytes in the order of the
// hexadecimal digits (big-endian), so that the binary checksum of an empty
// file is 00 00 00 01.

#include "fst/checksum/CheckSum.hh"

namespace kiv::fst {

class Adler : public CheckSum {
public:
  Adler();
  ~Adler() override = default;

  bool Add(const char* buffer, size_t length, off_t offset) override;
  bool AddZeros(size_t length) override;
  bool ResumeFromHex(off_t length, const std::string& hex) override;
  void Reset() override;
  const char* GetHexChecksum() override;
  const char* GetBinChecksum(int& len) override;
  bool SetBinChecksum(const void* buffer, int length) override;
  off_t GetLastOffset() override { return adleroffset; }
  int GetCheckSumLen() override { return 4; }

private:
  off_t adleroffset = 0;
  unsigned int adler = 1;
  unsigned char adlerbin[4] = {};
};

} // namespace kiv::fst
