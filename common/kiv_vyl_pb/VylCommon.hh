#pragma once
//------------------------------------------------------------------------------
// Conversions from node values into the tape-archive service's messages.
//------------------------------------------------------------------------------
#include "proto/VylCommon.pb.h"

#include <string>

namespace kiv::common {

class VylCommon {
public:
  //! Fill one checksum entry from a layout id (checksum kind in bits 0..3)
  //! and the checksum as hexadecimal text. The value holds the bytes in the
  //! reverse order of the text; a text of odd length or longer than the kind
  //! allows gives "INVALID CHECKSUM LENGTH=<length>".
  static void SetChecksum(vyl::common::Checksum* entry, unsigned long layout_id,
                          const std::string& checksum_hex);
};

} // namespace kiv::common
