/*
 * Feeds bytes in file order into the BLAKE3 library's streaming hasher and hands out the digest as
 * hexadecimal text or raw bytes. Both getters finalise first, after which Add refuses data until
 * Reset.
 */
#include "fst/checksum/BLAKE3.hh"
#include "fst/checksum/DigestHex.hh"

namespace kiv::fst {

bool BLAKE3::Add(const char* buffer, size_t length, off_t offset)
{
  if (finalized) {
    return false;
  }
  // A gap or an overlap marks the object for recalculation; a refusal after finalising leaves that
  // mark alone.
  if (offset != blake3offset) {
    needsRecalculation = true;
    return false;
  }
  blake3_hasher_update(&hasher, buffer, length);
  blake3offset += length;
  return true;
}

void BLAKE3::Finalize()
{
  if (!finalized) {
    blake3_hasher_finalize(&hasher, blake3checksum, sizeof(blake3checksum));
    finalized = true;
  }
}

void BLAKE3::Reset()
{
  blake3_hasher_init(&hasher);
  memset(blake3checksum, 0, sizeof(blake3checksum));
  blake3offset = 0;
  finalized = false;
  CheckSum::finalized = false;
  needsRecalculation = false;
}

const char* BLAKE3::GetHexChecksum()
{
  Finalize();
  DigestToHex(blake3checksum, sizeof(blake3checksum), Checksum);
  return Checksum.c_str();
}

const char* BLAKE3::GetBinChecksum(int& len)
{
  Finalize();
  len = sizeof(blake3checksum);
  return reinterpret_cast<const char*>(blake3checksum);
}

} // namespace kiv::fst
