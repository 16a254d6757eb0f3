// Compiled with -msse4.1 (cmake/parts/26-checksum.cmake); includes nothing
// else of the project so that no shared inline code gets SSE4.1 instructions.
#include "fst/checksum/HighwayHashUnits.hh"

#include "highwayhash/highwayhash.h"

#include <new>

static_assert(HH_TARGET == HH_TARGET_SSE41, "this unit must be built with -msse4.1 only");

namespace kiv::fst::hwh::sse41 {

using Cat = highwayhash::HighwayHashCatT<HH_TARGET_SSE41>;

static_assert(sizeof(Cat) <= kStateBytes, "HighwayHash state storage too small");
static_assert(alignof(Cat) <= 64, "HWH64 state alignment too large");

size_t StateSize() { return sizeof(Cat); }
size_t StateAlign() { return alignof(Cat); }

void Init(void* state, const uint64_t key[4])
{
  HH_ALIGNAS(32) highwayhash::HHKey k = {key[0], key[1], key[2], key[3]};
  new (state) Cat(k); // trivially destructible: no matching destroy needed
}

void Append(void* state, const char* bytes, size_t n)
{
  static_cast<Cat*>(state)->Append(bytes, n);
}

uint64_t Finalize(void* state)
{
  highwayhash::HHResult64 r;
  static_cast<Cat*>(state)->Finalize(&r);
  return r;
}

} // namespace kiv::fst::hwh::sse41
