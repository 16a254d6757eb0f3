#include "fst/checksum/HWH64.hh"
#include "fst/checksum/HighwayHashSse41.hh"

namespace kiv::fst {

bool HWH64::Add(const char* buffer, size_t length, off_t offset)
{
  if (offset != hwhoffset || finalized) {
    needsRecalculation = true;
    return false;
  }
  hwh::Append(ctx, buffer, length);
  hwhoffset += length;
  return true;
}

void HWH64::Finalize()
{
  if (!finalized) {
    result = hwh::Finalize(ctx);
    finalized = true;
  }
}

void HWH64::Reset()
{
  hwh::Init(ctx, kKey);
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
