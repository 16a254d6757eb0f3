//------------------------------------------------------------------------------
// Progress rule of the change-log services' boot phases: after an item, a
// line is due when done * 100 / total exceeds the current step; the step then
// grows by the step size (2, or 10 for a visit)
//------------------------------------------------------------------------------
#pragma once

#include <cstdint>
#include <ctime>

namespace kiv {

class BootProgress {
public:
  explicit BootProgress(uint64_t total, unsigned stepSize = 2)
    : mTotal(total), mStepSize(stepSize), mStart(time(nullptr)) {}

  //! Counter and clock start again (the total stays)
  void restart()
  {
    mStep = 0;
    mStart = time(nullptr);
  }

  //! True when a line is due after done items; pct is the step printed
  //! (0: no estimate yet), estimate and elapsed are in seconds
  bool due(uint64_t done, unsigned& pct, double& estimate, uint64_t& elapsed)
  {
    if (mTotal == 0 || !(done * 100.0 / mTotal > mStep)) {
      return false;
    }

    time_t now = time(nullptr);
    pct = mStep;
    elapsed = static_cast<uint64_t>(now - mStart);
    double rate = done / static_cast<double>(now - mStart + 1);
    estimate = rate > 0 ? (mTotal + 1.0 - done) / rate : 0;
    mStep += mStepSize;
    return true;
  }

  uint64_t total() const { return mTotal; }
  time_t start() const { return mStart; }

private:
  uint64_t mTotal;
  unsigned mStepSize;
  unsigned mStep = 0;
  time_t mStart;
};

} // namespace kiv
