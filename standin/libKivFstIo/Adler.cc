#include "standin/libKivFstIo/Adler.hh"

#include <zlib.h>

extern "C" {
#include <isa-l/igzip_lib.h>
}

namespace kiv::fst {

Adler::Adler() : CheckSum("adler")
{
  Reset();
}

bool Adler::Add(const char* buffer, size_t length, off_t offset)
{
  if (offset != adleroffset) {
    needsRecalculation = true;
    return false;
  }
  // ISA-L's vectorised Adler-32 gives zlib's value several times faster;
  // it takes 64-bit lengths, so a buffer needs no splitting
  adler =
    isal_adler32(adler, reinterpret_cast<const unsigned char*>(buffer), length);
  adleroffset += length;
  return true;
}

bool Adler::AddZeros(size_t length)
{
  // A zero byte leaves the first sum as it is and adds it once more to the
  // second: n zeros add n times the first sum (modulo 65521)
  constexpr uint64_t kBase = 65521;
  const uint64_t a = adler & 0xffff;
  const uint64_t b = (adler >> 16) & 0xffff;
  const uint64_t nb = (b + (length % kBase) * a) % kBase;
  adler = static_cast<unsigned int>((nb << 16) | a);
  adleroffset += static_cast<off_t>(length);
  return true;
}

bool Adler::ResumeFromHex(off_t length, const std::string& hex)
{
  uint64_t value = 0;

  if (length < 0 || !ParseHexValue(hex, 8, value) ||
      (value & 0xffff) >= 65521 || (value >> 16) >= 65521) {
    return false;
  }

  adler = static_cast<unsigned int>(value);
  adleroffset = length;
  needsRecalculation = false;
  finalized = false;
  return true;
}

void Adler::Reset()
{
  adleroffset = 0;
  adler = adler32(0L, Z_NULL, 0);
  needsRecalculation = false;
  finalized = false;
}

const char* Adler::GetHexChecksum()
{
  // "%08x" of the 32-bit value, without the general formatter (a close
  // asks for it several times)
  static const char kHex[] = "0123456789abcdef";
  char buf[8];

  for (int i = 0; i < 8; ++i) {
    buf[7 - i] = kHex[(adler >> (4 * i)) & 0xF];
  }

  Checksum.assign(buf, sizeof(buf));
  return Checksum.c_str();
}

const char* Adler::GetBinChecksum(int& len)
{
  adlerbin[0] = static_cast<unsigned char>(adler >> 24);
  adlerbin[1] = static_cast<unsigned char>(adler >> 16);
  adlerbin[2] = static_cast<unsigned char>(adler >> 8);
  adlerbin[3] = static_cast<unsigned char>(adler);
  len = 4;
  return reinterpret_cast<const char*>(adlerbin);
}

bool Adler::SetBinChecksum(const void* buffer, int length)
{
  if (!CheckSum::SetBinChecksum(buffer, length)) {
    return false;
  }
  adler = (static_cast<unsigned int>(adlerbin[0]) << 24) |
          (static_cast<unsigned int>(adlerbin[1]) << 16) |
          (static_cast<unsigned int>(adlerbin[2]) << 8) | adlerbin[3];
  return true;
}

} // namespace kiv::fst
