#pragma once
// Streaming HighwayHash-64 on the SSE4.1 implementation. Kept apart in its
// own translation unit, the only one compiled with -msse4.1.

#include <cstddef>
#include <cstdint>

namespace kiv::fst::hwh {

//! Storage an owner reserves for the state (64-byte aligned).
constexpr size_t kStateBytes = 192;

//! Bytes and alignment the streaming state needs.
size_t StateSize();
size_t StateAlign();
//! Construct a fresh state for key in the (suitably aligned) storage.
void Init(void* state, const uint64_t key[4]);
void Append(void* state, const char* bytes, size_t n);
uint64_t Finalize(void* state);

} // namespace kiv::fst::hwh
