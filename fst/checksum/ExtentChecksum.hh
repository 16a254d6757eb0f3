#pragma once
// The checksum of a file that may hold holes, without reading the holes.
//
// The data extents of the file (found with SEEK_DATA and SEEK_HOLE) are read
// and fed; the holes between them are zero bytes, which a checksum type that
// can (Adler-32, CRC-32, CRC-32C, CRC-64) takes arithmetically and every
// other type is fed as zeros from memory. Used by the close whenever it
// computes a written replica's checksum from the disk (a truncated replica,
// writes out of order or past the end).

#include "fst/checksum/CheckSum.hh"

#include <cstdint>
#include <functional>
#include <string>

namespace kiv::fst {

//! Source of the stored bytes: (offset, buffer, length) → bytes read, 0 at
//! the end of the file, negative on error
using ExtentReader = std::function<int64_t(off_t, char*, size_t)>;

struct ExtentChecksumStats {
  uint64_t dataBytes = 0; //!< bytes read from data extents
  uint64_t holeBytes = 0; //!< zero bytes of holes
  bool zerosFed = false;  //!< some hole had to be fed as zeros
};

//! Reset xs and feed it the first size bytes of the file: its data extents
//! through read, its holes as zeros. fd only locates the extents (-1: no
//! extent information, every byte is read). On success xs holds the value
//! of the size bytes, not finalised. False, with the reason in why, when a
//! seek or a read failed or the file ended before size bytes.
bool ChecksumOverExtents(CheckSum& xs, int fd, uint64_t size,
                         const ExtentReader& read, std::string& why,
                         ExtentChecksumStats* stats = nullptr);

} // namespace kiv::fst
