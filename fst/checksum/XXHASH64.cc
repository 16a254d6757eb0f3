/*
 * Streams sequential data through an XXH64 state and keeps the last digest in crcsum, which both
 * getters read. Bytes added after a Finalize show up only after another Finalize.
 */
#include "fst/checksum/XXHASH64.hh"

#include <xxhash.h>

#include <new>

namespace kiv::fst {

XXHASH64::XXHASH64() : CheckSum("xxhash64")
{
  Reset();
}

XXHASH64::~XXHASH64()
{
  if (state) {
    XXH64_freeState(state);
  }
}

bool XXHASH64::Add(const char* buffer, size_t length, off_t offset)
{
  if (offset != xxhash64offset) {
    needsRecalculation = true;
    return false;
  }
  XXH64_update(state, buffer, length);
  xxhash64offset += length;
  return true;
}

void XXHASH64::Finalize()
{
  // Never sets the finalized flag: the state may go on and be digested again.
  if (!finalized) {
    // Taking the digest leaves the state unchanged, so Add can carry on from the same offset.
    crcsum = XXH64_digest(state);
  }
}

void XXHASH64::Reset()
{
  // Null on the constructor's call; later calls free the old state before making a new one.
  if (state) {
    XXH64_freeState(state);
  }
  state = XXH64_createState();
  if (!state) {
    throw std::bad_alloc();
  }
  XXH64_reset(state, 0);
  xxhash64offset = 0;
  crcsum = 0;
  needsRecalculation = false;
  finalized = false;
}

const char* XXHASH64::GetHexChecksum()
{
  char buf[24];
  snprintf(buf, sizeof(buf), "%16lx", static_cast<unsigned long>(crcsum));
  Checksum = buf;
  return Checksum.c_str();
}

const char* XXHASH64::GetBinChecksum(int& len)
{
  len = 4; // the low-order four bytes (little-endian host)
  return reinterpret_cast<const char*>(&crcsum);
}

} // namespace kiv::fst
