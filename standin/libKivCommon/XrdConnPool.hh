#pragma once
//------------------------------------------------------------------------------
// Pool of XRootD connection ids to one server: callers that share a pool
// spread their requests over a fixed number of distinct connections (the
// connection id goes into the URL's user part). Assign() hands out the least
// used id, Release() gives it back.
//------------------------------------------------------------------------------
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace kiv::common {

class XrdConnPool {
public:
  //! @param enabled a disabled pool hands out id 0 only
  //! @param size number of connection ids, at least 1
  explicit XrdConnPool(bool enabled = false, uint32_t size = 64)
    : mEnabled(enabled), mUses(size ? size : 1, 0) {}

  bool IsEnabled() const { return mEnabled; }
  size_t GetSize() const { return mUses.size(); }

  //! Least used connection id (1-based), 0 when the pool is disabled
  uint64_t Assign()
  {
    if (!mEnabled) {
      return 0;
    }

    std::lock_guard<std::mutex> lock(mMutex);
    size_t best = 0;

    for (size_t i = 1; i < mUses.size(); ++i) {
      if (mUses[i] < mUses[best]) {
        best = i;
      }
    }

    ++mUses[best];
    return best + 1;
  }

  //! Give back an id handed out by Assign (0 and unknown ids are ignored)
  void Release(uint64_t id)
  {
    if (!mEnabled || id == 0 || id > mUses.size()) {
      return;
    }

    std::lock_guard<std::mutex> lock(mMutex);

    if (mUses[id - 1] > 0) {
      --mUses[id - 1];
    }
  }

private:
  bool mEnabled;
  std::mutex mMutex;
  std::vector<uint64_t> mUses;
};

} // namespace kiv::common
