#pragma once
// Factory of checksum objects by checksum type id (LayoutId::eChecksum).

#include "fst/checksum/CheckSum.hh"

namespace kiv::fst {

class ChecksumPlugins {
public:
  //! New object (owned by the caller) at its start value for a checksum
  //! type id 2..11; nullptr for 1 ("none"), any other id and -1.
  static CheckSum* GetXsObj(unsigned long type);
  //! GetXsObj of the layout's block-checksum type (bits 20-23) when blockxs,
  //! else of its checksum type (bits 0-3).
  static CheckSum* GetChecksumObject(unsigned long layoutid,
                                     bool blockxs = false);
};

} // namespace kiv::fst
