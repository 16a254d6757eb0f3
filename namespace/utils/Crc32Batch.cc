//------------------------------------------------------------------------------
// Four CRC-32 values in the four 128-bit lanes of one 512-bit register.
//
// Each range is folded as a whole number of 16-byte blocks that end with the
// range: the bytes in front of the range are loaded as zeros (masked loads,
// which read nothing and cannot fault where the mask is clear). Leading zero
// bytes do not change a CRC register that starts at zero, and the effect of
// the initial all-ones register of a range of n bytes is added at the end
// from a table. The blocks are folded with the 128-bit fold constants of the
// polynomial, then reduced to 32 bits (fold to 64 bits, fold to 32 + Barrett
// reduction), lane by lane in the same register.
//
// Ranges longer than kVectorMax and machines without the vector unit take the
// library's call per range.
//------------------------------------------------------------------------------
#include "namespace/utils/Crc32Batch.hh"
#include "namespace/utils/DataHelper.hh"

#include <immintrin.h>

#include <algorithm>
#include <array>

namespace kiv::crc32batch {

namespace {

//! Longest range folded in the vector lanes (8 blocks)
constexpr uint32_t kVectorMax = 128;

//! CRC register (reflected, polynomial 0xEDB88320) after n zero bytes fed
//! into the initial all-ones register: what the initial value adds to the
//! register of a range of n bytes
constexpr std::array<uint32_t, kVectorMax + 1> kInitEffect = [] {
  std::array<uint32_t, kVectorMax + 1> t{};
  uint32_t c = 0xFFFFFFFFu;

  for (uint32_t n = 0; n <= kVectorMax; ++n) {
    t[n] = c;

    for (int k = 0; k < 8; ++k) {
      c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
  }

  return t;
}();

#define KIV_CRC_VECTOR_TARGET \
  __attribute__((target("avx512f,avx512bw,avx512vl,vpclmulqdq,pclmul,avx2")))

//! The lanes' values for ranges of at most 16 * B bytes
template <int B>
KIV_CRC_VECTOR_TARGET void
foldLanes(const char* const data[kLanes], const uint32_t len[kLanes],
          uint32_t out[kLanes])
{
  // x^160 and x^96 mod P (bit-reflected, shifted): fold by 128 bits
  const __m512i fold128 = _mm512_broadcast_i32x4(
                            _mm_set_epi64x(0xccaa009eLL, 0x1751997d0LL));
  __m512i acc = _mm512_setzero_si512();

#pragma GCC unroll 8
  for (int j = 0; j < B; ++j) {
    __m128i x[kLanes];

#pragma GCC unroll 4
    for (int l = 0; l < kLanes; ++l) {
      // Block j of lane l covers the 16 bytes ending 16 * (B - 1 - j) bytes
      // before the range's end; its first `lead` bytes lie in front of the
      // range and are not read
      int lead = 16 * (B - j) - static_cast<int>(len[l]);
      lead = std::clamp(lead, 0, 16);
      __mmask16 keep = static_cast<__mmask16>(0xFFFFu << lead);
      uintptr_t at = reinterpret_cast<uintptr_t>(data[l]) + len[l] -
                     16 * (B - j);
      x[l] = _mm_maskz_loadu_epi8(keep, reinterpret_cast<const void*>(at));
    }

    __m256i lo = _mm256_inserti128_si256(_mm256_castsi128_si256(x[0]), x[1], 1);
    __m256i hi = _mm256_inserti128_si256(_mm256_castsi128_si256(x[2]), x[3], 1);
    __m512i block = _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);

    if (j == 0) {
      acc = block;
    } else {
      // acc = acc.lo * x^160 ^ acc.hi * x^96 ^ block
      acc = _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(acc, fold128, 0x00),
                                      _mm512_clmulepi64_epi128(acc, fold128, 0x11),
                                      block, 0x96);
    }
  }

  const __m512i low32 = _mm512_broadcast_i32x4(_mm_set_epi32(0, 0, 0, -1));
  // x^64 mod P: fold to 32 bits
  const __m512i fold64 = _mm512_broadcast_i32x4(_mm_set_epi64x(0, 0x163cd6124LL));
  // Barrett constants: floor(x^64 / P) and P, bit-reflected
  const __m512i barrett = _mm512_broadcast_i32x4(
                            _mm_set_epi64x(0x1F7011641LL, 0x1DB710641LL));
  // 128 -> 96 bits: the low half times x^96 onto the high half
  __m512i t = _mm512_clmulepi64_epi128(fold128, acc, 0x01);
  acc = _mm512_xor_si512(_mm512_bsrli_epi128(acc, 8), t);
  // 96 -> 64 bits
  t = _mm512_clmulepi64_epi128(_mm512_and_si512(acc, low32), fold64, 0x00);
  acc = _mm512_xor_si512(_mm512_bsrli_epi128(acc, 4), t);
  // 64 -> 32 bits
  t = _mm512_clmulepi64_epi128(_mm512_and_si512(acc, low32), barrett, 0x10);
  t = _mm512_clmulepi64_epi128(_mm512_and_si512(t, low32), barrett, 0x00);
  acc = _mm512_xor_si512(acc, t);
  alignas(64) uint32_t words[16];
  _mm512_store_si512(words, acc);

  for (int l = 0; l < kLanes; ++l) {
    out[l] = ~(words[4 * l + 1] ^ kInitEffect[len[l]]);
  }
}

KIV_CRC_VECTOR_TARGET void
vectorCompute(const char* const data[kLanes], const uint32_t len[kLanes],
              uint32_t out[kLanes])
{
  uint32_t most = std::max(std::max(len[0], len[1]), std::max(len[2], len[3]));

  switch ((most + 15) / 16) {
  case 0:
  case 1:
    foldLanes<1>(data, len, out);
    break;

  case 2:
    foldLanes<2>(data, len, out);
    break;

  case 3:
    foldLanes<3>(data, len, out);
    break;

  case 4:
    foldLanes<4>(data, len, out);
    break;

  case 5:
    foldLanes<5>(data, len, out);
    break;

  case 6:
    foldLanes<6>(data, len, out);
    break;

  case 7:
    foldLanes<7>(data, len, out);
    break;

  default:
    foldLanes<8>(data, len, out);
    break;
  }
}

bool
cpuHasVectorUnit()
{
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("vpclmulqdq") &&
         __builtin_cpu_supports("pclmul");
}

const bool sVector = cpuHasVectorUnit();

} // namespace

bool
vectorized()
{
  return sVector;
}

void
compute(const char* const data[kLanes], const uint32_t len[kLanes],
        uint32_t out[kLanes])
{
  if (!sVector) {
    for (int l = 0; l < kLanes; ++l) {
      out[l] = DataHelper::computeCRC32(data[l], len[l]);
    }

    return;
  }

  if (std::max(std::max(len[0], len[1]), std::max(len[2], len[3])) <= kVectorMax) {
    vectorCompute(data, len, out);
    return;
  }

  // Long ranges one by one, the short ones together
  const char* d[kLanes];
  uint32_t n[kLanes];

  for (int l = 0; l < kLanes; ++l) {
    bool longRange = len[l] > kVectorMax;
    d[l] = data[l];
    n[l] = longRange ? 0 : len[l];
  }

  vectorCompute(d, n, out);

  for (int l = 0; l < kLanes; ++l) {
    if (len[l] > kVectorMax) {
      out[l] = DataHelper::computeCRC32(data[l], len[l]);
    }
  }
}

} // namespace kiv::crc32batch
