/*
 * Computes CRC-32C over bytes fed in order, keeping either the running register or its inverted,
 * finished value in one field, with a flag telling which. The getters finalise, while Add and
 * AddZeros turn a finished value back into a register, so reading a value midway does not end the
 * feed.
 */
#include "fst/checksum/CRC32C.hh"

#include "fst/checksum/ZeroBytes.hh"

#include <isa-l/crc.h>

#include <algorithm>

namespace kiv::fst {

namespace {
// crc32_iscsi takes an int length: feed large buffers in pieces.
constexpr size_t kMaxPiece = 1u << 30;
}

bool CRC32C::Add(const char* buffer, size_t length, off_t offset)
{
  if (offset != crc32coffset) {
    needsRecalculation = true;
    return false;
  }
  if (finalized) {
    // Continue the running register as if Finalize had not happened.
    crcsum = ~crcsum;
    finalized = false;
  }
  unsigned char* p =
    reinterpret_cast<unsigned char*>(const_cast<char*>(buffer));
  size_t left = length;
  while (left > 0) {
    size_t n = std::min(left, kMaxPiece);
    crcsum = crc32_iscsi(p, static_cast<int>(n), crcsum);
    p += n;
    left -= n;
  }
  crc32coffset += length;
  return true;
}

bool CRC32C::AddZeros(size_t length)
{
  if (finalized) {
    crcsum = ~crcsum;
    finalized = false;
  }

  // Append needs the raw register, hence the inversion undone above; the lambda is its step for
  // one zero byte.
  crcsum = ZeroBytes<uint32_t>::Append(crcsum, length, [](uint32_t r) {
    unsigned char zero = 0;
    return crc32_iscsi(&zero, 1, r);
  });
  crc32coffset += static_cast<off_t>(length);
  return true;
}

// Text of the wrong size or with a non-hexadecimal digit changes nothing. Length 0 with "00000000"
// gives register 0xFFFFFFFF, the state Reset sets.
bool CRC32C::ResumeFromHex(off_t length, const std::string& hex)
{
  uint64_t value = 0;

  if (length < 0 || !ParseHexValue(hex, 8, value)) {
    return false;
  }

  // The running register is the finished value inverted
  crcsum = ~static_cast<uint32_t>(value);
  finalized = false;
  CheckSum::finalized = false;
  crc32coffset = length;
  needsRecalculation = false;
  return true;
}

void CRC32C::Finalize()
{
  // The flag keeps a repeated call from inverting the value back.
  if (!finalized) {
    crcsum = ~crcsum;
    finalized = true;
  }
}

void CRC32C::Reset()
{
  crc32coffset = 0;
  crcsum = 0xFFFFFFFFu;
  finalized = false;
  CheckSum::finalized = false;
  needsRecalculation = false;
}

const char* CRC32C::GetHexChecksum()
{
  Finalize();
  char buf[16];
  snprintf(buf, sizeof(buf), "%08x", crcsum);
  Checksum = buf;
  return Checksum.c_str();
}

const char* CRC32C::GetBinChecksum(int& len)
{
  Finalize();
  len = sizeof(crcsum);
  return reinterpret_cast<const char*>(&crcsum);
}

} // namespace kiv::fst
