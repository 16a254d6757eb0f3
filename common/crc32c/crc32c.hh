//------------------------------------------------------------------------------
// CRC-32C (Castagnoli) functions with a process-wide choice of method.
//
// Every function here works on the raw running register: no inversion at
// either end. A complete CRC-32C of a byte string is
//   crc32cFinish(checksum::crc32c(crc32cInit(), data, len)).
//------------------------------------------------------------------------------
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace checksum {

using crc32c_fn = uint32_t (*)(uint32_t crc, const void* data, size_t length);

//! Start value of the CRC-32C register
constexpr uint32_t crc32cInit() { return 0xFFFFFFFFu; }
//! Final complement of the CRC-32C register
constexpr uint32_t crc32cFinish(uint32_t crc) { return ~crc; }

//! Slicing-by-8 tables of the reflected Castagnoli polynomial 0x82F63B78.
//! o32 is the byte-at-a-time table, o40..o88 a byte followed by 1..7 zeros.
using crc32c_table = std::array<uint32_t, 256>;
extern const crc32c_table crc_tableil8_o32;
extern const crc32c_table crc_tableil8_o40;
extern const crc32c_table crc_tableil8_o48;
extern const crc32c_table crc_tableil8_o56;
extern const crc32c_table crc_tableil8_o64;
extern const crc32c_table crc_tableil8_o72;
extern const crc32c_table crc_tableil8_o80;
extern const crc32c_table crc_tableil8_o88;

//! Methods. The two hardware methods need a processor with SSE4.2.
uint32_t crc32c_CPUDetection(uint32_t crc, const void* data, size_t length);
uint32_t crc32cHardware64(uint32_t crc, const void* data, size_t length);
uint32_t crc32cHardware32(uint32_t crc, const void* data, size_t length);
uint32_t crc32cSlicingBy8(uint32_t crc, const void* data, size_t length);
uint32_t crc32cSlicingBy4(uint32_t crc, const void* data, size_t length);
uint32_t crc32cSarwate(uint32_t crc, const void* data, size_t length);

//! True when the processor reports SSE4.2 (CPUID leaf 1, ECX bit 20)
bool cpuHasSSE42();

//! True when the machine's DMI system vendor or product name (files
//! "sys_vendor" and "product_name" below dmiDir) contains "Virtual Machine".
//! Missing or unreadable files count as "not a virtual machine".
bool isVirtualMachine(const std::string& dmiDir = "/sys/class/dmi/id");

//! The method for a machine with the given properties: the 64-bit hardware
//! method on SSE4.2 processors that are not virtual machines, else
//! slicing-by-8.
crc32c_fn chooseCRC32C(bool hasSSE42, bool virtualMachine);

//! Probes this machine and returns the method to use
crc32c_fn detectBestCRC32C();

//! The process-wide CRC-32C function: callable like a function pointer.
//! It starts at crc32c_CPUDetection, which probes the machine on the first
//! computation and stores the chosen method. The pointer is atomic so that
//! concurrent first calls are well defined; all of them store the same value.
struct Crc32cDispatch {
  std::atomic<crc32c_fn> fn{&crc32c_CPUDetection};

  uint32_t operator()(uint32_t crc, const void* data, size_t length) const
  {
    return fn.load(std::memory_order_relaxed)(crc, data, length);
  }

  crc32c_fn get() const { return fn.load(std::memory_order_relaxed); }
  void set(crc32c_fn f) { fn.store(f, std::memory_order_relaxed); }
};

extern Crc32cDispatch crc32c;

} // namespace checksum
