/*
 * Builds the quoted entity tag of a replica, from its checksum where that can be used and
 * otherwise from file id and modification time.
 */
#include "standin/libKivCommon/Etag.hh"

#include <cstdio>

namespace kiv::common {

void calculateEtag(bool layout_has_checksum, const kiv::fst::FmdBase& fmd,
                   std::string& etag)
{
  constexpr unsigned kMd5Kind = 4;
  const std::string fid = std::to_string(fmd.fid());

  if (layout_has_checksum && !fmd.checksum().empty()) {
    if ((fmd.lid() & 0xf) == kMd5Kind) {
      etag = "\"" + fmd.checksum() + "\"";
    } else {
      etag = "\"" + fid + ":" + fmd.checksum() + "\"";
    }

    return;
  }

  char ms[8];
  // 7000000 ns gives "007", and the remainder keeps the text at three digits.
  std::snprintf(ms, sizeof(ms), "%03u", (fmd.mtime_ns() / 1000000u) % 1000u);
  etag = "\"" + fid + ":" + std::to_string(fmd.mtime()) + "." + ms + "\"";
}

} // namespace kiv::common
