//------------------------------------------------------------------------------
// Locality hint: a record's position in the tree as parent id + name
//------------------------------------------------------------------------------
#pragma once

#include "namespace/interface/Identifiers.hh"

#include <cstdint>
#include <string>

namespace kiv {

//! The 8 bytes of num in big-endian order
inline std::string
unsignedIntToBinaryString(uint64_t num)
{
  std::string out(8, '\0');

  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<char>(num & 0xff);
    num >>= 8;
  }

  return out;
}

class LocalityHint {
public:
  //! 8 big-endian bytes of the parent id, ":", the name
  static std::string build(ContainerIdentifier parent, const std::string& name)
  {
    std::string out = unsignedIntToBinaryString(parent.val);
    out.reserve(9 + name.size());
    out += ':';
    out += name;
    return out;
  }
};

} // namespace kiv
