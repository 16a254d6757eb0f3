#pragma once
//------------------------------------------------------------------------------
// Entity tag of a replica, as HTTP clients see it after an upload or in a
// download's headers.
//------------------------------------------------------------------------------
#include "proto/FmdBase.pb.h"

#include <string>

namespace kiv::common {

//! Entity tag of the replica described by fmd, always a quoted text:
//! - a checksum was computed (layout_has_checksum) and the record holds one:
//!   for an MD5 layout (checksum kind 4, the low 4 bits of the layout id)
//!   the MD5 hex itself, so that clients can compare it with their own MD5;
//!   otherwise "<file id in decimal>:<checksum hex>";
//! - else "<file id in decimal>:<mtime seconds>.<mtime milliseconds, 3
//!   digits>", which changes with every stored version of the file.
void calculateEtag(bool layout_has_checksum, const kiv::fst::FmdBase& fmd,
                   std::string& etag);

} // namespace kiv::common
