/*
 * Computes SHA-256 over data arriving in offset order: Add updates the OpenSSL context, Finalize
 * moves the digest into sha256, and the getters convert or expose that buffer.
 */
#include "fst/checksum/SHA256.hh"
#include "fst/checksum/DigestHex.hh"

#include <openssl/evp.h>

#include <new>

namespace kiv::fst {

SHA256::SHA256() : CheckSum("sha256")
{
  ctx = EVP_MD_CTX_new();
  if (!ctx) {
    throw std::bad_alloc();
  }
  Reset();
}

SHA256::~SHA256()
{
  EVP_MD_CTX_free(ctx);
}

bool SHA256::Add(const char* buffer, size_t length, off_t offset)
{
  // Once this fails, needsRecalculation stays set until Reset, even if later calls succeed.
  if (offset != sha256offset || finalized) {
    needsRecalculation = true;
    return false;
  }
  EVP_DigestUpdate(ctx, buffer, length);
  sha256offset += length;
  return true;
}

void SHA256::Finalize()
{
  if (!finalized) {
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, sha256, &len);
    sha256[32] = 0;
    finalized = true;
  }
}

void SHA256::Reset()
{
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  sha256offset = 0;
  memset(sha256, 0, sizeof(sha256));
  needsRecalculation = false;
  finalized = false;
}

const char* SHA256::GetHexChecksum()
{
  DigestToHex(sha256, 32, Checksum);
  return Checksum.c_str();
}

const char* SHA256::GetBinChecksum(int& len)
{
  len = 32;
  // Points into this object, so Reset zeroes the bytes a caller still holds.
  return reinterpret_cast<const char*>(sha256);
}

} // namespace kiv::fst
