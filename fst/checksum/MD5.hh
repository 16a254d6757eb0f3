/*
 * Declares an MD5 that takes sequential data and holds both its running context and its finished
 * digest.
 */
#pragma once
// MD5 checksum object (OpenSSL EVP), type id 4, name "md5".

#include "fst/checksum/CheckSum.hh"

// Repeats OpenSSL's typedef, sparing includers its header.
typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace kiv::fst {

class MD5 : public CheckSum {
public:
  MD5();
  ~MD5() override;

  bool Add(const char* buffer, size_t length, off_t offset) override;
  void Finalize() override;
  void Reset() override;
  const char* GetHexChecksum() override;
  const char* GetBinChecksum(int& len) override;
  off_t GetLastOffset() override { return md5offset; }
  int GetCheckSumLen() override { return 16; }

private:
  EVP_MD_CTX* ctx = nullptr;
  off_t md5offset = 0;
  // Sixteen digest bytes and the zero Finalize puts after them.
  unsigned char md5[17] = {};
  char md5hex[33] = {};
};

} // namespace kiv::fst
