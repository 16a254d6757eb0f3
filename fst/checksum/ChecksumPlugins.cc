/*
 * Maps a checksum type id to a newly allocated object of the matching class. Layout ids go through
 * the same switch once the file or block checksum type has been extracted from them.
 */
#include "fst/checksum/ChecksumPlugins.hh"

#include "fst/checksum/BLAKE3.hh"
#include "fst/checksum/CRC32.hh"
#include "fst/checksum/CRC32C.hh"
#include "fst/checksum/CRC64.hh"
#include "fst/checksum/HWH64.hh"
#include "fst/checksum/LayoutId.hh"
#include "fst/checksum/MD5.hh"
#include "fst/checksum/SHA1.hh"
#include "fst/checksum/SHA256.hh"
#include "fst/checksum/XXHASH64.hh"
#include "standin/libKivFstIo/Adler.hh"

namespace kiv::fst {

using kiv::common::LayoutId;

CheckSum* ChecksumPlugins::GetXsObj(unsigned long type)
{
  switch (type) {
  case LayoutId::kAdler:
    return new Adler();
  case LayoutId::kCRC32:
    return new CRC32();
  case LayoutId::kMD5:
    return new MD5();
  case LayoutId::kSHA1:
    return new SHA1();
  case LayoutId::kCRC32C:
    return new CRC32C();
  case LayoutId::kCRC64:
    return new CRC64();
  case LayoutId::kSHA256:
    return new SHA256();
  case LayoutId::kXXHASH64:
    return new XXHASH64();
  case LayoutId::kBLAKE3:
    return new BLAKE3();
  case LayoutId::kHWH64:
    return new HWH64(); // aligned new: 64-byte alignment
  // Callers have to test for null, since an id without a class here ends up in this branch.
  default:
    return nullptr;
  }
}

CheckSum* ChecksumPlugins::GetChecksumObject(unsigned long layoutid,
                                             bool blockxs)
{
  // With type 3 in the low bits and 6 in bits 20-23, blockxs false gives CRC32 and true gives
  // CRC32C.
  return GetXsObj(blockxs ? LayoutId::GetBlockChecksum(layoutid)
                          : LayoutId::GetChecksum(layoutid));
}

} // namespace kiv::fst
