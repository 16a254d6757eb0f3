//------------------------------------------------------------------------------
// CRC-32 / CRC-32C helpers and file ownership copying
//------------------------------------------------------------------------------
#pragma once

#include <cstdint>
#include <string>

namespace kiv {

class DataHelper {
public:
  //! CRC-32 (zlib) of len bytes, from the value of an empty buffer
  static uint32_t computeCRC32(const void* buffer, uint32_t len);
  //! CRC-32 (zlib) continued from crc
  static uint32_t updateCRC32(uint32_t crc, const void* buffer, uint32_t len);
  //! CRC-32 of A followed by B, from the CRC-32 of A, that of B and the
  //! length of B
  static uint32_t combineCRC32(uint32_t crcA, uint32_t crcB, uint64_t lenB);
  //! CRC-32C register from 0xFFFFFFFF, not complemented
  static uint32_t computeCRC32C(const void* buffer, uint32_t len);
  //! CRC-32C register continued from crc
  static uint32_t updateCRC32C(uint32_t crc, const void* buffer, uint32_t len);
  //! The final complement of a CRC-32C register
  static uint32_t finalizeCRC32C(uint32_t crc);

  //! Gives target the owner and group of source. As non-root: silently
  //! nothing with ignoreNoPerm, else an error. The target is never reached
  //! through a symbolic link.
  static void copyOwnership(const std::string& target,
                            const std::string& source,
                            bool ignoreNoPerm = false);
};

} // namespace kiv
