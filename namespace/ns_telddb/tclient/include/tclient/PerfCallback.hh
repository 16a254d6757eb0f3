// Receiver of per-request performance figures ("rtt_us": microseconds from
// the writing of a request to its reply).
#pragma once

#include <cstdint>
#include <string>

namespace tclient {

class TPerfCallback {
public:
  virtual ~TPerfCallback() = default;
  virtual void reportMetric(const std::string& name, int64_t value) = 0;
};

}  // namespace tclient
