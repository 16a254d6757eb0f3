//------------------------------------------------------------------------------
// One CRC-32 pass over a run of linked change-log records
//------------------------------------------------------------------------------
#include "namespace/utils/Crc32Chain.hh"
#include "namespace/utils/DataHelper.hh"

namespace kiv::crc32chain {

static_assert(detail::feed(detail::kToStart, 32) == 0xFFFFFFFFu,
              "the link value must lead to the start register of a record");

bool
sound(const char* data, size_t len)
{
  // The library's CRC takes and returns the complemented register
  uint32_t r = ~detail::kBoundary;

  while (len) {
    uint32_t n = static_cast<uint32_t>(len < (1u << 30) ? len : (1u << 30));
    r = DataHelper::updateCRC32(r, data, n);
    data += n;
    len -= n;
  }

  return r == ~detail::kBoundary;
}

} // namespace kiv::crc32chain
