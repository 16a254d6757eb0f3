//------------------------------------------------------------------------------
// Texts for elapsed times and sizes shown by the change-log tools
//------------------------------------------------------------------------------
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace kiv {

//! Size units above bytes
inline const char* const units[] = {"KB", "MB", "GB"};

class DisplayHelper {
public:
  //! "<minutes> m. <ss> s."
  static std::string getReadableTime(int64_t seconds)
  {
    int minutes = static_cast<int>(seconds / 60);
    int secs = static_cast<int>(seconds % 60);
    char buf[64];
    snprintf(buf, sizeof(buf), "%d m. %02d s.", minutes, secs);
    return buf;
  }

  //! "<whole>[.<fff>] <unit>" with units B, KB, MB, GB
  static std::string getReadableSize(uint64_t bytes)
  {
    if (bytes < 1024) {
      return std::to_string(bytes) + " B";
    }

    uint64_t whole, r;
    const char* unit;

    if (bytes < (1ULL << 20)) {
      whole = bytes >> 10;
      r = bytes & 1023;
      unit = units[0];
    } else if (bytes < (1ULL << 30)) {
      whole = bytes >> 20;
      r = (bytes >> 10) & 1023;
      unit = units[1];
    } else {
      whole = bytes >> 30;
      r = (bytes >> 20) & 1023;
      unit = units[2];
    }

    std::string out = std::to_string(whole);

    if (r) {
      char buf[16];
      snprintf(buf, sizeof(buf), ".%03u", static_cast<unsigned>(r * 1000 / 1024));
      out += buf;
    }

    return out + " " + unit;
  }
};

} // namespace kiv
