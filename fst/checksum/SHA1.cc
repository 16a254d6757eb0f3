/*
 * Runs sequential data through an OpenSSL SHA-1 context and keeps the digest in sha1 once Finalize
 * has run. The getters do not finalise, so before that they show zeros.
 */
#include "fst/checksum/SHA1.hh"
#include "fst/checksum/DigestHex.hh"

#include <openssl/evp.h>

#include <new>

namespace kiv::fst {

SHA1::SHA1() : CheckSum("sha1")
{
  ctx = EVP_MD_CTX_new();
  if (!ctx) {
    throw std::bad_alloc();
  }
  Reset();
}

SHA1::~SHA1()
{
  EVP_MD_CTX_free(ctx);
}

bool SHA1::Add(const char* buffer, size_t length, off_t offset)
{
  // The next offset must equal the bytes taken so far: after 100 bytes only offset 100 is
  // accepted.
  if (offset != sha1offset || finalized) {
    needsRecalculation = true;
    return false;
  }
  EVP_DigestUpdate(ctx, buffer, length);
  sha1offset += length;
  return true;
}

void SHA1::Finalize()
{
  if (!finalized) {
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, sha1, &len);
    sha1[20] = 0;
    finalized = true;
  }
}

void SHA1::Reset()
{
  // Init restarts the same context, so Reset allocates nothing.
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  sha1offset = 0;
  memset(sha1, 0, sizeof(sha1));
  needsRecalculation = false;
  finalized = false;
}

const char* SHA1::GetHexChecksum()
{
  DigestToHex(sha1, 20, Checksum);
  return Checksum.c_str();
}

const char* SHA1::GetBinChecksum(int& len)
{
  len = 20;
  return reinterpret_cast<const char*>(sha1);
}

} // namespace kiv::fst
