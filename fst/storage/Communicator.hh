#pragma once
//------------------------------------------------------------------------------
// Helpers of the communicators (how the node learns its file systems and its
// configuration from the manager) that work without a running node.
//------------------------------------------------------------------------------
#include <cstdint>
#include <set>
#include <string>
#include <utility>

namespace tclient {
class TClient;
}

namespace kiv::fst {

//! A configuration number: leading blanks and a sign, decimal digits up to
//! the first non-digit (none: 0), taken as a 32-bit signed number
int32_t ConfigDecimal32(const std::string& text);

//! Key-value pattern of the node's file-system hashes:
//! "kiv-hash||fs||<host:port>||*"
std::string FileSystemScanPattern(const std::string& hostport);

//! Queue path of a scanned file-system hash key: "/kiv/" + hostport + "/fst"
//! + the last piece of the key between "|" separators (the mount path)
std::string FileSystemQueuePathOfKey(const std::string& key,
                                     const std::string& hostport);

//! Queue paths of every file-system hash of the node in the key-value store
//! (SCAN of the pattern above, 100 keys per request). Throws
//! std::runtime_error when the store fails or answers something unexpected:
//! a failed scan must never read as "no file systems".
std::set<std::string> ScanFileSystemQueuePaths(tclient::TClient& client,
    const std::string& hostport);

//! Queue and key of a key-change subject "<queue>;<key>" (split at the first
//! ";"; without one both are the whole subject)
std::pair<std::string, std::string> SplitKeySubject(const std::string& s);

//! Whether a shared-object subject is the node's own configuration hash:
//! "/config/<instance>/node/" ending in the node's host:port
bool IsNodeConfigSubject(const std::string& subject,
                         const std::string& hostport);

} // namespace kiv::fst
