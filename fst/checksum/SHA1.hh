/*
 * Declares a SHA-1 over sequential data, with the running context and the finished digest side by
 * side.
 */
#pragma once
// SHA-1 checksum object (OpenSSL EVP), type id 5, name "sha1".

#include "fst/checksum/CheckSum.hh"

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace kiv::fst {

class SHA1 : public CheckSum {
public:
  SHA1();
  ~SHA1() override;

  bool Add(const char* buffer, size_t length, off_t offset) override;
  void Finalize() override;
  void Reset() override;
  const char* GetHexChecksum() override;
  const char* GetBinChecksum(int& len) override;
  off_t GetLastOffset() override { return sha1offset; }
  int GetCheckSumLen() override { return 20; }

private:
  // Owned: made in the constructor, kept across Reset, freed in the destructor.
  EVP_MD_CTX* ctx = nullptr;
  off_t sha1offset = 0;
  unsigned char sha1[21] = {};
};

} // namespace kiv::fst
