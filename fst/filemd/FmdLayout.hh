#pragma once
//------------------------------------------------------------------------------
// The parts of a layout id that the replica record rules read: checksum type
// (lowest 4 bits) and layout type (bits 4 to 7).
//------------------------------------------------------------------------------
#include "fst/checksum/LayoutId.hh"

#include <algorithm>
#include <cstdint>
#include <string>

namespace kiv::fst::fmdlayout {

//! Checksum type ids of the lowest 4 bits of a layout id
enum ChecksumType : unsigned {
  kNone = 1, kAdler = 2, kCRC32 = 3, kMD5 = 4, kSHA1 = 5, kCRC32C = 6,
  kCRC64 = 7, kSHA256 = 8, kXXHASH64 = 9, kBLAKE3 = 10, kHWH64 = 11
};

//! Layout type ids of bits 4 to 7 of a layout id
enum LayoutType : unsigned {
  kPlain = 0, kReplica = 1, kArchive = 2, kRaidDP = 3, kRaid6 = 4,
  kQrain = 5, kRaid5 = 6
};

inline unsigned GetChecksumType(uint64_t lid) { return lid & 0xF; }
inline unsigned GetLayoutType(uint64_t lid) { return (lid >> 4) & 0xF; }

//! A RAIN (striped, with parity) layout: layout type 2 or more
inline bool IsRain(uint64_t lid) { return common::LayoutId::IsRain(lid); }

//! Length of the hexadecimal checksum text of the layout's checksum type
inline size_t GetChecksumHexLen(uint64_t lid)
{
  return 2u * (size_t) common::LayoutId::GetChecksumLen(lid);
}

//! Cut a hexadecimal checksum text to the layout's length (a shorter text
//! stays whole; a layout without checksum length gives the empty text)
inline std::string CutChecksum(const std::string& xs, uint64_t lid)
{
  return xs.substr(0, std::min(xs.size(), GetChecksumHexLen(lid)));
}

//! Binary checksum of an empty file for the layout's checksum type (empty
//! for types without a defined value)
inline std::string GetEmptyFileChecksum(uint64_t lid)
{
  return common::LayoutId::GetEmptyFileChecksum(lid);
}

//! Lower-case hexadecimal text of raw bytes
std::string BytesToHex(const std::string& bytes);

} // namespace kiv::fst::fmdlayout
