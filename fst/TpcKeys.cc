/*
 * Sorts the opens of copies between storage nodes into roles and decides whether a read at the
 * source may go ahead. AdmitTpcRead finds the registered record by key, checks its expiry,
 * compares the hosts cut out of both origins and then expires it. TpcReadStall works on a separate
 * map that holds the time each unregistered key was first asked for. Both maps belong to the
 * caller and the time is passed in, so nothing is kept here between calls.
 */
#include "fst/TpcKeys.hh"

#include "common/Logging.hh"
#include "fst/XrdFstOfsFile.hh"

#include <cerrno>

namespace kiv::fst {

int ClassifyTpc(const std::string& stage, const std::string& key,
                const std::string& src, const std::string& dst,
                const std::string& org)
{
  // Values follow XrdFstOfsFile::TpcType_t.
  enum { kNone = 0, kSrcSetup = 1, kDstSetup = 2, kSrcRead = 3, kSrcCanDo = 4 };
  if (stage == "placement") {
    return kSrcCanDo;
  }
  if (stage == "copy" && !key.empty() && !dst.empty()) {
    return kSrcSetup;
  }
  if (stage == "copy" && !key.empty() && dst.empty() && !src.empty()) {
    return kDstSetup;
  }
  // Outside the "copy" stage a key and an org are enough; within it, src and dst must both be
  // empty as well.
  if (!key.empty() && !org.empty() &&
      (stage != "copy" || (dst.empty() && src.empty()))) {
    return kSrcRead;
  }
  return kNone;
}

std::string TpcOrigin(const std::string& tident, const char* host)
{
  // Without a ":" the find gives npos and the whole identity is kept. "u.1:7@x" with host "n1"
  // becomes "u.1@n1".
  return tident.substr(0, tident.find(':')) + "@" +
         ((host && *host) ? host : "<sss-auth>");
}

std::string TpcHostFromTident(const std::string& tident)
{
  std::string host;
  XrdFstOfsFile::GetHostFromTident(tident, host);
  return host;
}

std::string TpcKeyFingerprint(const std::string& key)
{
  return XrdFstOfsFile::KeyFingerprint(key);
}

int AdmitTpcRead(std::unordered_map<std::string, TpcInfo>& map,
                 const std::string& key, const std::string& reader_org,
                 bool sss, time_t now, TpcInfo& out, std::string& message)
{
  const std::string fp = TpcKeyFingerprint(key);
  auto it = map.find(key);
  if (it == map.end()) {
    kiv_static_err("tpc key=%s not valid", fp.c_str());
    message = "open - tpc key not valid";
    return EPERM;
  }
  // A record that expires exactly at now is still admitted.
  if (it->second.expires < now) {
    kiv_static_err("tpc key=%s expired", fp.c_str());
    message = "open - tpc key expired";
    return EPERM;
  }
  if (!sss) {
    const std::string a = TpcHostFromTident(reader_org);
    const std::string b = TpcHostFromTident(it->second.org);
    if (a.empty() || b.empty()) {
      kiv_static_err("failed to parse host from tpc_org=%s or cached_org=%s",
                     reader_org.c_str(), it->second.org.c_str());
      message = "open - tpc origin parse error";
      return EPERM;
    }
    if (a != b) {
      kiv_static_err("tpc origin missmatch tpc_org=%s, cached_org=%s",
                     reader_org.c_str(), it->second.org.c_str());
      message = "open - tpc origin mismatch";
      return EPERM;
    }
  }
  // One read per key: later reads find it expired.
  it->second.expires = now - 10;
  // Copied after the expiry was moved back, so out.expires is already in the past too.
  out = it->second;
  return 0;
}

int TpcReadStall(std::unordered_map<std::string, time_t>& pending,
                 const std::string& key, time_t now)
{
  auto it = pending.find(key);

  if (it == pending.end()) {
    // Old entries are swept only when the map is full; if none can go, the new key is refused at
    // once and not remembered.
    if (pending.size() >= kTpcReadPendingMax) {
      std::erase_if(pending, [now](const auto& e) {
        return e.second > now || now - e.second >= kTpcReadGraceSec;
      });
    }

    if (pending.size() >= kTpcReadPendingMax) {
      return 0;
    }

    pending.emplace(key, now);
    return kTpcReadStallSec;
  }

  // A key first asked for at 100 stalls up to 114. At 115 its entry is erased and 0 is returned,
  // so a later ask starts a new period.
  if (it->second <= now && now - it->second < kTpcReadGraceSec) {
    return kTpcReadStallSec;
  }

  pending.erase(it);
  return 0;
}

} // namespace kiv::fst
