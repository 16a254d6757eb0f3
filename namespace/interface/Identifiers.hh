//------------------------------------------------------------------------------
// Id types of the namespace
//------------------------------------------------------------------------------
#pragma once

#include <cstdint>
#include <functional>

namespace kiv {

//! Storage file-system id that holds a replica
using location_t = uint32_t;

//! Directory id wrapper, where file and directory ids must not mix
struct ContainerIdentifier {
  uint64_t val = 0;
  ContainerIdentifier() = default;
  explicit constexpr ContainerIdentifier(uint64_t v) : val(v) {}
  constexpr uint64_t getUnderlyingUInt64() const { return val; }
  bool operator==(const ContainerIdentifier&) const = default;
  bool operator<(const ContainerIdentifier& o) const { return val < o.val; }
};

//! File id wrapper
struct FileIdentifier {
  uint64_t val = 0;
  FileIdentifier() = default;
  explicit constexpr FileIdentifier(uint64_t v) : val(v) {}
  constexpr uint64_t getUnderlyingUInt64() const { return val; }
  bool operator==(const FileIdentifier&) const = default;
  bool operator<(const FileIdentifier& o) const { return val < o.val; }
};

} // namespace kiv

template <>
struct std::hash<kiv::FileIdentifier> {
  size_t operator()(const kiv::FileIdentifier& id) const noexcept
  {
    return std::hash<uint64_t>()(id.val);
  }
};

template <>
struct std::hash<kiv::ContainerIdentifier> {
  size_t operator()(const kiv::ContainerIdentifier& id) const noexcept
  {
    return std::hash<uint64_t>()(id.val);
  }
};
