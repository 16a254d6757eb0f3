#pragma once
// Streaming HighwayHash-64 in two instruction-set units: SSE4.1 and AVX2.
// Each unit is its own translation unit, the only one compiled with its
// instruction-set flag, so no shared inline code gets those instructions.
// Both give the same values; the state layout differs, so a state is always
// used with the unit that initialised it. Selected() picks the unit once per
// process from the CPU's features.

#include <cstddef>
#include <cstdint>

namespace kiv::fst::hwh {

//! Storage an owner reserves for the state (64-byte aligned); large enough
//! for either unit.
constexpr size_t kStateBytes = 192;

namespace sse41 {
size_t StateSize();
size_t StateAlign();
//! Construct a fresh state for key in the (suitably aligned) storage.
void Init(void* state, const uint64_t key[4]);
void Append(void* state, const char* bytes, size_t n);
uint64_t Finalize(void* state);
} // namespace sse41

namespace avx2 {
size_t StateSize();
size_t StateAlign();
void Init(void* state, const uint64_t key[4]);
void Append(void* state, const char* bytes, size_t n);
uint64_t Finalize(void* state);
} // namespace avx2

//! One unit's operations.
struct Unit {
  const char* name;
  void (*Init)(void* state, const uint64_t key[4]);
  void (*Append)(void* state, const char* bytes, size_t n);
  uint64_t (*Finalize)(void* state);
};

const Unit& Sse41Unit();
const Unit& Avx2Unit();
//! Whether this CPU (and the operating system) runs AVX2 code.
bool CpuHasAvx2();
//! AVX2 when the CPU has it, else SSE4.1; the same for the whole process.
const Unit& Selected();

} // namespace kiv::fst::hwh
