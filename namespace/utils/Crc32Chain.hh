//------------------------------------------------------------------------------
// One CRC-32 pass that checks a run of change-log records lying one after the
// other, instead of one CRC per record.
//
// A record is sound when the CRC-32 of its sequence, type and payload bytes
// equals its checksum copy (and the head's checksum equals the copy, which
// the caller compares itself). Written over a run of records, the CRC
// register can be made to pass through a fixed state at every record
// boundary when the record is sound:
//  - before a record's head the register holds kBoundary;
//  - the head's checksum field is replaced (in the caller's private copy of
//    the bytes) by link(size), chosen so that magic, size and that field
//    bring the register to all ones, the start value of a record CRC;
//  - after sequence, type and payload the register holds the complement of
//    the record's CRC-32; feeding its checksum copy then brings it to
//    kBoundary exactly when the copy equals the CRC.
// A record that is not sound leaves a non-zero difference of at most 32
// bits that the rest of the run multiplies by a power of x modulo the
// polynomial; one such record in a run therefore always shows, several show
// but with the chance of any CRC-32 of a wrong message to pass (2^-32).
// Runs are kept short (kMaxRun bytes) so that every error of up to three bits
// in a run shows too, as it does in a record of that size.
//------------------------------------------------------------------------------
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kiv::crc32chain {

namespace detail {

constexpr uint32_t kPoly = 0xEDB88320u;

//! The reflected CRC register after `bits` zero bits
constexpr uint32_t
feed(uint32_t r, int bits)
{
  for (int i = 0; i < bits; ++i) {
    r = (r & 1) ? (r >> 1) ^ kPoly : r >> 1;
  }

  return r;
}

//! The register that `bits` zero bits turn into r
constexpr uint32_t
unfeed(uint32_t r, int bits)
{
  for (int i = 0; i < bits; ++i) {
    r = (r & 0x80000000u) ? ((r ^ kPoly) << 1) | 1u : r << 1;
  }

  return r;
}

//! Register at a record boundary of a sound run
constexpr uint32_t kBoundary = feed(0xFFFFFFFFu, 32);
//! The 4-byte value that turns a zero register into all ones
constexpr uint32_t kToStart = unfeed(0xFFFFFFFFu, 32);
//! link(0): magic 0x4552 and size 0 fed into kBoundary, then to all ones
constexpr uint32_t kLinkBase = kToStart ^ feed(kBoundary ^ 0x4552u, 32);

//! What one byte of the size field adds to the link (low and high byte)
constexpr std::array<uint32_t, 256>
sizeTable(int shift)
{
  std::array<uint32_t, 256> t{};

  for (uint32_t b = 0; b < 256; ++b) {
    t[b] = feed(b << shift, 32);
  }

  return t;
}

inline constexpr std::array<uint32_t, 256> kSizeLow = sizeTable(16);
inline constexpr std::array<uint32_t, 256> kSizeHigh = sizeTable(24);

} // namespace detail

//! Longest run checked in one pass
constexpr size_t kMaxRun = 8192;

//! The value for the head checksum field (bytes 4-7) of a record of payload
//! size `size` in a checked run
inline uint32_t
link(uint16_t size)
{
  return detail::kLinkBase ^ detail::kSizeLow[size & 0xff] ^
         detail::kSizeHigh[size >> 8];
}

//! True when every record in the len bytes at data, one record after the
//! other with their head checksum fields replaced by link(size), has a CRC
//! equal to its checksum copy (see above for the strength of the check)
bool sound(const char* data, size_t len);

} // namespace kiv::crc32chain
