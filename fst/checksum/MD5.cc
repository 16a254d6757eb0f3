/*
 * Feeds bytes in offset order to an OpenSSL digest context; Finalize writes the digest into md5,
 * which both getters read. Until then that buffer holds zeros.
 */
#include "fst/checksum/MD5.hh"
#include "fst/checksum/DigestHex.hh"

#include <openssl/evp.h>

#include <new>

namespace kiv::fst {

MD5::MD5() : CheckSum("md5")
{
  ctx = EVP_MD_CTX_new();
  if (!ctx) {
    throw std::bad_alloc();
  }
  Reset();
}

MD5::~MD5()
{
  EVP_MD_CTX_free(ctx);
}

bool MD5::Add(const char* buffer, size_t length, off_t offset)
{
  // A gap, an overlap or late data is refused before it reaches the context.
  if (offset != md5offset || finalized) {
    needsRecalculation = true;
    return false;
  }
  EVP_DigestUpdate(ctx, buffer, length);
  md5offset += length;
  return true;
}

void MD5::Finalize()
{
  // A finished context cannot be finished again without a new init, so repeated calls keep the
  // first digest.
  if (!finalized) {
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md5, &len);
    md5[16] = 0;
    finalized = true;
  }
}

void MD5::Reset()
{
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  md5offset = 0;
  memset(md5, 0, sizeof(md5));
  memset(md5hex, 0, sizeof(md5hex));
  needsRecalculation = false;
  finalized = false;
}

const char* MD5::GetHexChecksum()
{
  DigestToHex(md5, 16, Checksum);
  return Checksum.c_str();
}

const char* MD5::GetBinChecksum(int& len)
{
  len = 16;
  return reinterpret_cast<const char*>(md5);
}

} // namespace kiv::fst
