//------------------------------------------------------------------------------
// CRC-32C methods and the choice of the process-wide method
//------------------------------------------------------------------------------
#include "common/crc32c/crc32c.hh"

#include <cpuid.h>
#include <cstring>
#include <fstream>
#include <nmmintrin.h>

namespace checksum {

namespace {

// Castagnoli polynomial in bit-reflected form, matching the right shifts below, which take the
// lowest bit first.
constexpr uint32_t kPoly = 0x82F63B78u;

using TableSet = std::array<crc32c_table, 8>;

// Builds the tables at compile time. t[0][i] is byte i pushed through eight single-bit steps;
// t[k][i] is the same byte followed by k zero bytes, which lets the slicing methods look up
// several input bytes at once and XOR the results.
constexpr TableSet makeTables()
{
  TableSet t{};

  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;

    for (int k = 0; k < 8; ++k) {
      c = (c & 1) ? (c >> 1) ^ kPoly : (c >> 1);
    }

    t[0][i] = c;
  }

  for (size_t k = 1; k < 8; ++k) {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t prev = t[k - 1][i];
      t[k][i] = (prev >> 8) ^ t[0][prev & 0xff];
    }
  }

  return t;
}

constexpr TableSet kTables = makeTables();
static_assert(kTables[0][1] == 0xF26B8303u, "CRC-32C table mismatch");

inline uint32_t load32(const uint8_t* p)
{
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline uint64_t load64(const uint8_t* p)
{
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

} // namespace

const crc32c_table crc_tableil8_o32 = kTables[0];
const crc32c_table crc_tableil8_o40 = kTables[1];
const crc32c_table crc_tableil8_o48 = kTables[2];
const crc32c_table crc_tableil8_o56 = kTables[3];
const crc32c_table crc_tableil8_o64 = kTables[4];
const crc32c_table crc_tableil8_o72 = kTables[5];
const crc32c_table crc_tableil8_o80 = kTables[6];
const crc32c_table crc_tableil8_o88 = kTables[7];

Crc32cDispatch crc32c;

// Table method, one byte a step. The crc is taken and returned without inversion, so a result can
// be passed back in to continue over the next block. From crc 0 the single byte 1 gives t[0][1],
// 0xF26B8303.
uint32_t
crc32cSarwate(uint32_t crc, const void* data, size_t length)
{
  const uint8_t* p = static_cast<const uint8_t*>(data);
  const auto& t = kTables[0];

  while (length--) {
    crc = t[(crc ^ *p++) & 0xff] ^ (crc >> 8);
  }

  return crc;
}

uint32_t
crc32cSlicingBy4(uint32_t crc, const void* data, size_t length)
{
  const uint8_t* p = static_cast<const uint8_t*>(data);
  const auto& t = kTables;

  while (length && (reinterpret_cast<uintptr_t>(p) & 3)) {
    crc = t[0][(crc ^ *p++) & 0xff] ^ (crc >> 8);
    --length;
  }

  while (length >= 4) {
    crc ^= load32(p);
    // The lowest byte of the word came first in memory and has three bytes after it, hence t[3];
    // the highest has none, hence t[0].
    crc = t[3][crc & 0xff] ^ t[2][(crc >> 8) & 0xff] ^
          t[1][(crc >> 16) & 0xff] ^ t[0][crc >> 24];
    p += 4;
    length -= 4;
  }

  while (length--) {
    crc = t[0][(crc ^ *p++) & 0xff] ^ (crc >> 8);
  }

  return crc;
}

uint32_t
crc32cSlicingBy8(uint32_t crc, const void* data, size_t length)
{
  const uint8_t* p = static_cast<const uint8_t*>(data);
  const auto& t = kTables;

  while (length && (reinterpret_cast<uintptr_t>(p) & 3)) {
    crc = t[0][(crc ^ *p++) & 0xff] ^ (crc >> 8);
    --length;
  }

  while (length >= 8) {
    // The running crc spans four bytes, so it is folded into the first word and the second enters
    // unchanged.
    uint32_t lo = crc ^ load32(p);
    uint32_t hi = load32(p + 4);
    crc = t[7][lo & 0xff] ^ t[6][(lo >> 8) & 0xff] ^
          t[5][(lo >> 16) & 0xff] ^ t[4][lo >> 24] ^
          t[3][hi & 0xff] ^ t[2][(hi >> 8) & 0xff] ^
          t[1][(hi >> 16) & 0xff] ^ t[0][hi >> 24];
    p += 8;
    length -= 8;
  }

  while (length--) {
    crc = t[0][(crc ^ *p++) & 0xff] ^ (crc >> 8);
  }

  return crc;
}

// The target attribute permits SSE4.2 instructions here whatever the build flags; a processor
// without them faults on the first one, so cpuHasSSE42() has to be asked before this method is
// chosen.
__attribute__((target("sse4.2"))) uint32_t
crc32cHardware64(uint32_t crc, const void* data, size_t length)
{
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint64_t c = crc;

  while (length >= 8) {
    c = _mm_crc32_u64(c, load64(p));
    p += 8;
    length -= 8;
  }

  uint32_t c32 = static_cast<uint32_t>(c);

  // At most 7 bytes remain, so one step of each size is enough: 7 is taken as 4, 2 and 1.
  if (length >= 4) {
    c32 = _mm_crc32_u32(c32, load32(p));
    p += 4;
    length -= 4;
  }

  if (length >= 2) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    c32 = _mm_crc32_u16(c32, v);
    p += 2;
    length -= 2;
  }

  if (length) {
    c32 = _mm_crc32_u8(c32, *p);
  }

  return c32;
}

__attribute__((target("sse4.2"))) uint32_t
crc32cHardware32(uint32_t crc, const void* data, size_t length)
{
  const uint8_t* p = static_cast<const uint8_t*>(data);

  while (length >= 4) {
    crc = _mm_crc32_u32(crc, load32(p));
    p += 4;
    length -= 4;
  }

  if (length >= 2) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    crc = _mm_crc32_u16(crc, v);
    p += 2;
    length -= 2;
  }

  if (length) {
    crc = _mm_crc32_u8(crc, *p);
  }

  return crc;
}

bool
cpuHasSSE42()
{
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;

  // Fails when the processor does not offer leaf 1, which counts as no SSE4.2; bit 20 of ecx in
  // that leaf is the SSE4.2 flag.
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
    return false;
  }

  return (ecx & (1u << 20)) != 0;
}

bool
isVirtualMachine(const std::string& dmiDir)
{
  // The DMI system vendor and product name, as the firmware reports them;
  // a hypervisor that presents itself as "Virtual Machine" gets the
  // software method (its CRC32 instruction may be emulated).
  for (const char* name : {"sys_vendor", "product_name"}) {
    // A file that cannot be opened leaves the stream false and the loop is skipped, so a system
    // without DMI data counts as not virtual.
    std::ifstream in(dmiDir + "/" + name);
    std::string line;

    while (in && std::getline(in, line)) {
      if (line.find("Virtual Machine") != std::string::npos) {
        return true;
      }
    }
  }

  return false;
}

crc32c_fn
chooseCRC32C(bool hasSSE42, bool virtualMachine)
{
  if (hasSSE42 && !virtualMachine) {
    return &crc32cHardware64;
  }

  return &crc32cSlicingBy8;
}

crc32c_fn
detectBestCRC32C()
{
  return chooseCRC32C(cpuHasSSE42(), isVirtualMachine());
}

// Has the signature of the methods it picks from, so it can stand in for them: it detects the best
// one, hands it to crc32c.set() and finishes the present call with it.
uint32_t
crc32c_CPUDetection(uint32_t crc, const void* data, size_t length)
{
  crc32c_fn best = detectBestCRC32C();
  crc32c.set(best);
  return best(crc, data, length);
}

} // namespace checksum
