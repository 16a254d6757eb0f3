/*
 * Streams bytes through the unit Selected() picks and keeps the 64-bit result apart from the
 * running state. Add takes bytes in offset order only, Finalize stores the result once, and both
 * getters just read what is stored, so they give 0 until Finalize has run.
 */
#include "fst/checksum/HWH64.hh"
#include "fst/checksum/HighwayHashUnits.hh"

namespace kiv::fst {

namespace hwh {

const Unit& Sse41Unit()
{
  static const Unit u{"sse4.1", &sse41::Init, &sse41::Append, &sse41::Finalize};
  return u;
}

const Unit& Avx2Unit()
{
  static const Unit u{"avx2", &avx2::Init, &avx2::Append, &avx2::Finalize};
  return u;
}

bool CpuHasAvx2()
{
  // Also true only when the operating system saves the AVX registers.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

const Unit& Selected()
{
  // Initialised on the first call and kept, so a state set up by Reset meets the same unit in Add
  // and Finalize.
  static const Unit& u = CpuHasAvx2() ? Avx2Unit() : Sse41Unit();
  return u;
}

} // namespace hwh

bool HWH64::Add(const char* buffer, size_t length, off_t offset)
{
  // Refused bytes leave the state and the offset as they were.
  if (offset != hwhoffset || finalized) {
    needsRecalculation = true;
    return false;
  }
  hwh::Selected().Append(ctx, buffer, length);
  hwhoffset += length;
  return true;
}

void HWH64::Finalize()
{
  if (!finalized) {
    result = hwh::Selected().Finalize(ctx);
    finalized = true;
  }
}

void HWH64::Reset()
{
  hwh::Selected().Init(ctx, kKey);
  result = 0;
  hwhoffset = 0;
  needsRecalculation = false;
  finalized = false;
}

const char* HWH64::GetHexChecksum()
{
  char buf[24];
  snprintf(buf, sizeof(buf), "%016lx", static_cast<unsigned long>(result));
  Checksum = buf;
  return Checksum.c_str();
}

const char* HWH64::GetBinChecksum(int& len)
{
  len = sizeof(result);
  return reinterpret_cast<const char*>(&result);
}

} // namespace kiv::fst
