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

void Adler::Reset()
{
  adleroffset = 0;
  adler = adler32(0L, Z_NULL, 0);
  needsRecalculation = false;
  finalized = false;
}

const char* Adler::GetHexChecksum()
{
  char buf[16];
  snprintf(buf, sizeof(buf), "%08x", adler);
  Checksum = buf;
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
