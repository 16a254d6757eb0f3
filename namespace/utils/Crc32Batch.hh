//------------------------------------------------------------------------------
// CRC-32 (the zlib polynomial, as DataHelper::computeCRC32) of several short
// byte ranges at once: change-log records are checked four at a time, which
// keeps the carry-less multipliers busy instead of waiting on one record's
// chain of folds.
//------------------------------------------------------------------------------
#pragma once

#include <cstdint>

namespace kiv::crc32batch {

//! Number of ranges checked together
constexpr int kLanes = 4;

//! out[i] = CRC-32 of the len[i] bytes at data[i], the same values as
//! DataHelper::computeCRC32. Only the given bytes are read.
void compute(const char* const data[kLanes], const uint32_t len[kLanes],
             uint32_t out[kLanes]);

//! True when the vector unit is used (otherwise one call per range)
bool vectorized();

} // namespace kiv::crc32batch
