#pragma once
//------------------------------------------------------------------------------
// Key checks of copies between storage nodes: which role an open plays, the
// origin text a registration records, and the admission of a read at the
// source (known key, not expired, same origin host).
//------------------------------------------------------------------------------
#include "fst/node/XrdFstOfs.hh"

#include <ctime>
#include <string>
#include <unordered_map>

namespace kiv::fst {

//! Role of an open from its "tpc." keys (values of XrdFstOfsFile::TpcType_t).
int ClassifyTpc(const std::string& stage, const std::string& key,
                const std::string& src, const std::string& dst,
                const std::string& org);

//! Origin recorded at registration: trace identity up to the first ":",
//! "@", the client's host ("<sss-auth>" when it has none).
std::string TpcOrigin(const std::string& tident, const char* host);

//! Host name of a trace identity: after the first "@" up to the next "."
//! (the whole rest without one); "" without "@" or with nothing after it.
std::string TpcHostFromTident(const std::string& tident);

//! Short, non-reversible fingerprint of a key for log lines.
std::string TpcKeyFingerprint(const std::string& key);

//! Admit a read at the source (caller holds the map's mutex). On success
//! the record is copied to out and expired for any further read.
//! @return 0, or EPERM with message set to the client's error text
int AdmitTpcRead(std::unordered_map<std::string, TpcInfo>& map,
                 const std::string& key, const std::string& reader_org,
                 bool sss, time_t now, TpcInfo& out, std::string& message);

//! How long a source read whose key is not registered yet is told to come
//! back later, at most; the pause of each stall; and how many such keys are
//! remembered at once.
constexpr time_t kTpcReadGraceSec = 15;
constexpr int kTpcReadStallSec = 1;
constexpr size_t kTpcReadPendingMax = 4096;

//! A source read found no registration for its key (caller holds the map's
//! mutex). The read is never kept waiting on a server thread: it is told to
//! come back (the stall in seconds) while the key was first asked for less
//! than kTpcReadGraceSec ago, so a registration that lands just after the
//! destination asked is still found. 0: give up, the read is refused as
//! for an unknown key (also when kTpcReadPendingMax keys are pending).
int TpcReadStall(std::unordered_map<std::string, time_t>& pending,
                 const std::string& key, time_t now);

} // namespace kiv::fst
