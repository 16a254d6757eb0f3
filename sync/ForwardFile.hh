#pragma once
// One file of dir-follower: make the remote copy equal to the local file
// when their sizes differ.
#include <XrdOuc/XrdOucString.hh>

namespace kiv::sync {

//! Make the remote file `destfilename` (an XRootD URL "root://host//path")
//! equal to the local file `filename` when their sizes differ: truncate it
//! and write the whole local file in blocks of 4 MiB. A copy of the same
//! size is left alone. Returns false (after logging why) when a step
//! failed. A destination without two "//" separators or an invalid URL
//! ends the program with exit code -1.
bool forwardFile(XrdOucString filename, XrdOucString destfilename);

} // namespace kiv::sync
