/*
 * Declares a SHA-256 that accepts sequential data only and keeps its digest until Reset.
 */
#pragma once
// SHA-256 checksum object (OpenSSL EVP), type id 8, name "sha256".

#include "fst/checksum/CheckSum.hh"

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace kiv::fst {

class SHA256 : public CheckSum {
public:
  SHA256();
  ~SHA256() override;

  bool Add(const char* buffer, size_t length, off_t offset) override;
  void Finalize() override;
  void Reset() override;
  const char* GetHexChecksum() override;
  const char* GetBinChecksum(int& len) override;
  off_t GetLastOffset() override { return sha256offset; }
  int GetCheckSumLen() override { return 32; }

private:
  EVP_MD_CTX* ctx = nullptr;
  off_t sha256offset = 0;
  // 32 digest bytes plus a closing zero; the lengths reported leave that zero out.
  unsigned char sha256[33] = {};
};

} // namespace kiv::fst
