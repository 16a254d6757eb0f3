#pragma once
//------------------------------------------------------------------------------
// Helpers of the publisher thread that ask the system: the scratch file into
// which shell commands write, the network speed of the default route's
// interface, the uptime text and the number of TCP sockets.
//------------------------------------------------------------------------------
#include <cstdint>
#include <string>

namespace kiv::fst {

//! Scratch file of the publisher, made from "/tmp/fst.publish.XXXXXX"; ""
//! (CRIT line) when it cannot be made
std::string makeTemporaryFile();

//! Speed in bits per second of the default route's interface (ethtool
//! through the shell, output into tmpfile); 1 000 000 000 when the command
//! fails (ERROR line) or says nothing usable
uint64_t GetNetSpeed(const std::string& tmpfile);

//! Output of "uptime" without its line break; "N/A" when it fails
std::string GetUptime(const std::string& tmpfile);

//! Line count of the kernel's TCP table (header included), as text
std::string GetNumOfTcpSockets(const std::string& tmpfile);

} // namespace kiv::fst
