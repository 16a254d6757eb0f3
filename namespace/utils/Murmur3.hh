//------------------------------------------------------------------------------
// Hash functions of the namespace's hash maps. The string hash is seeded
// randomly once per process, so map iteration orders differ between runs;
// the values are never persisted.
//------------------------------------------------------------------------------
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <string>

namespace Murmur3 {

// Declared without a body, so a key type that has no specialization fails to compile.
template <typename T>
struct MurmurHasher;

namespace detail {

// The statics are initialized once, in this order, on the first call, even if several threads
// arrive together. Every later call returns the same seed, which keeps hashes comparable within
// the process.
inline uint64_t
processSeed()
{
  static std::random_device murmur_rd("default");
  static std::mt19937_64 murmur_gen(murmur_rd());
  static std::uniform_int_distribution<uint64_t> murmur_dis;
  static const uint64_t seed = murmur_dis(murmur_gen);
  return seed;
}

inline uint64_t
combine(uint64_t h, uint32_t k)
{
  // The 32-bit products wrap on purpose, and the shifts rotate k left by 15 bits, so no bits are
  // lost.
  k *= 0xcc9e2d51u;
  k = (k << 15) | (k >> 17);
  k *= 0x1b873593u;
  uint64_t t = h ^ static_cast<uint64_t>(k);
  t ^= t >> 33;
  return t * 0xff51afd7ed558ccdULL;
}

//! The string hash with an explicit seed
inline uint64_t
hashString(const char* data, size_t n, uint64_t seed)
{
  uint64_t h = seed;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
  size_t blocks = n / 4;

  for (size_t i = 0; i < blocks; ++i) {
    uint32_t b;
    // Copying avoids an unaligned load, since data may start at any address.
    std::memcpy(&b, p + 4 * i, 4);
    h = combine(h, b);
  }

  const unsigned char* tail = p + 4 * blocks;
  size_t rest = n & 3;

  // Packs the last one to three bytes, lowest first. For n = 7 there is one block, and bytes 4, 5
  // and 6 land at bits 0, 8 and 16.
  if (rest) {
    uint32_t k = 0;

    switch (rest) {
    case 3:
      k ^= static_cast<uint32_t>(tail[2]) << 16;
      [[fallthrough]];
    case 2:
      k ^= static_cast<uint32_t>(tail[1]) << 8;
      [[fallthrough]];
    case 1:
      k ^= tail[0];
    }

    h = combine(h, k);
  }

  return h;
}

} // namespace detail

template <>
struct MurmurHasher<std::string> {
  static uint64_t seed() { return detail::processSeed(); }

  size_t operator()(const std::string& s) const
  {
    return detail::hashString(s.data(), s.size(), detail::processSeed());
  }
};

// Uses no seed, so an integer key has the same hash in every run.
template <>
struct MurmurHasher<uint64_t> {
  size_t operator()(uint64_t k) const
  {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ULL;
    k ^= k >> 33;
    return k;
  }
};

} // namespace Murmur3
