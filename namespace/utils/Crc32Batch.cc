//------------------------------------------------------------------------------
// Four CRC-32 values, each range folded in one 512-bit register and the four
// reduced together in the four 128-bit lanes of another.
//
// A range of up to 128 bytes is taken as the 128 bytes that end with it: the
// bytes in front of the range are loaded as zeros (masked loads, which read
// nothing and cannot fault where the mask is clear). Leading zero bytes do
// not change a CRC register that starts at zero, and the effect of the
// initial all-ones register of a range of n bytes is added at the end from a
// table. The first 64 bytes are folded onto the last 64 with the 512-bit
// fold constants of the polynomial, the four 128-bit lanes of the result onto
// the last lane, and the 128-bit remainders of the four ranges are reduced
// to 32 bits (fold to 64 bits, fold to 32 + Barrett reduction) together.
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

//! Longest range folded in the vector registers (two of 64 bytes)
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

//! The 128-bit remainder of one range of at most 128 bytes, in every lane:
//! the range, led by zeros to 128 bytes, as two 512-bit loads (masked where
//! they reach in front of the range), the first folded onto the second by
//! 512 bits, then the four 128-bit lanes of the result folded onto the last
//! one by 384, 256 and 128 bits and added up
KIV_CRC_VECTOR_TARGET inline __m512i
wideRemainder(const char* data, uint32_t len)
{
  // Lane i's two halves times x^(128 * (3 - i) + 32) and x^(128 * (3 - i) -
  // 32) mod P (bit-reflected, shifted); lane 3 stays as it is
  const __m512i laneFold = _mm512_set_epi64(0, 0, 0xccaa009eLL, 0x1751997d0LL,
                                            0x15a546366LL, 0xf1da05aaLL,
                                            0x174359406LL, 0x3db1ecdcLL);
  // x^544 and x^480 mod P: fold by 512 bits
  const __m512i fold512 = _mm512_set_epi64(0x1c6e41596LL, 0x154442bd4LL, 0x1c6e41596LL, 0x154442bd4LL, 0x1c6e41596LL, 0x154442bd4LL, 0x1c6e41596LL, 0x154442bd4LL);
  uintptr_t end = reinterpret_cast<uintptr_t>(data) + len;
  __m512i z;

  if (len <= 64) {
    __mmask64 keep = len ? ~0ULL << (64 - len) : 0;
    z = _mm512_maskz_loadu_epi8(keep, reinterpret_cast<const void*>(end - 64));
  } else {
    __mmask64 keep = ~0ULL << (128 - len);
    __m512i lo = _mm512_maskz_loadu_epi8(keep, reinterpret_cast<const void*>(end - 128));
    __m512i hi = _mm512_loadu_si512(reinterpret_cast<const void*>(end - 64));
    z = _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(lo, fold512, 0x00),
                                  _mm512_clmulepi64_epi128(lo, fold512, 0x11),
                                  hi, 0x96);
  }

  __m512i folded = _mm512_xor_si512(_mm512_clmulepi64_epi128(z, laneFold, 0x00),
                                    _mm512_clmulepi64_epi128(z, laneFold, 0x11));
  // Lane 3 takes itself instead of its (zero) product
  folded = _mm512_mask_mov_epi64(folded, 0xC0, z);
  // Lanes (0 1 2 3) plus (2 3 0 1), plus that swapped pairwise: the sum of
  // all four in every lane (the masked forms keep every operand defined)
  __m512i x = _mm512_xor_si512(folded, _mm512_mask_shuffle_i64x2(
                                 folded, 0xFF, folded, folded, 0x4E));
  return _mm512_xor_si512(x, _mm512_mask_shuffle_i64x2(x, 0xFF, x, x, 0xB1));
}

//! The lanes' values for ranges of at most 128 bytes, each range folded
//! on its own and the four reduced together
KIV_CRC_VECTOR_TARGET void
wideCompute(const char* const data[kLanes], const uint32_t len[kLanes],
            uint32_t out[kLanes])
{
  // Lane l of acc from range l
  __m512i acc = wideRemainder(data[0], len[0]);
  acc = _mm512_mask_mov_epi64(acc, 0x0C, wideRemainder(data[1], len[1]));
  acc = _mm512_mask_mov_epi64(acc, 0x30, wideRemainder(data[2], len[2]));
  acc = _mm512_mask_mov_epi64(acc, 0xC0, wideRemainder(data[3], len[3]));
  const __m512i fold128 = _mm512_set_epi64(0xccaa009eLL, 0x1751997d0LL, 0xccaa009eLL, 0x1751997d0LL, 0xccaa009eLL, 0x1751997d0LL, 0xccaa009eLL, 0x1751997d0LL);
  const __m512i low32 = _mm512_set_epi64(0, 0xFFFFFFFFLL, 0, 0xFFFFFFFFLL, 0,
                                         0xFFFFFFFFLL, 0, 0xFFFFFFFFLL);
  const __m512i fold64 = _mm512_set_epi64(0, 0x163cd6124LL, 0, 0x163cd6124LL, 0, 0x163cd6124LL, 0, 0x163cd6124LL);
  const __m512i barrett = _mm512_set_epi64(0x1F7011641LL, 0x1DB710641LL, 0x1F7011641LL, 0x1DB710641LL, 0x1F7011641LL, 0x1DB710641LL, 0x1F7011641LL, 0x1DB710641LL);
  // 128 -> 96 -> 64 -> 32 bits
  __m512i t = _mm512_clmulepi64_epi128(fold128, acc, 0x01);
  acc = _mm512_xor_si512(_mm512_bsrli_epi128(acc, 8), t);
  t = _mm512_clmulepi64_epi128(_mm512_and_si512(acc, low32), fold64, 0x00);
  acc = _mm512_xor_si512(_mm512_bsrli_epi128(acc, 4), t);
  t = _mm512_clmulepi64_epi128(_mm512_and_si512(acc, low32), barrett, 0x10);
  t = _mm512_clmulepi64_epi128(_mm512_and_si512(t, low32), barrett, 0x00);
  acc = _mm512_xor_si512(acc, t);
  alignas(64) uint32_t words[16];
  _mm512_store_si512(words, acc);

  for (int l = 0; l < kLanes; ++l) {
    out[l] = ~(words[4 * l + 1] ^ kInitEffect[len[l]]);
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
    wideCompute(data, len, out);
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

  wideCompute(d, n, out);

  for (int l = 0; l < kLanes; ++l) {
    if (len[l] > kVectorMax) {
      out[l] = DataHelper::computeCRC32(data[l], len[l]);
    }
  }
}

} // namespace kiv::crc32batch
