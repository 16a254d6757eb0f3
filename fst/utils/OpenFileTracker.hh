#pragma once
//------------------------------------------------------------------------------
// Minimal open-file tracker: use count per (file-system id, file id).
// Stand-in for the access layer's tracker; same operations and semantics for
// what the file-metadata code uses (up/down/isOpen).
//------------------------------------------------------------------------------
#include "standin/libKivCommon/RWMutex.hh"

#include <cstdint>
#include <map>

namespace kiv::fst {

class OpenFileTracker {
public:
  OpenFileTracker() { mMutex.SetBlocking(true); }

  //! One more user of (fsid, fid)
  void up(uint32_t fsid, uint64_t fid)
  {
    kiv::common::RWMutexWriteLock wr(mMutex, __FUNCTION__, __FILE__, __LINE__);
    ++mContents[fsid][fid];
  }

  //! One user less of (fsid, fid); entries at 0 are removed
  void down(uint32_t fsid, uint64_t fid)
  {
    kiv::common::RWMutexWriteLock wr(mMutex, __FUNCTION__, __FILE__, __LINE__);
    auto fsit = mContents.find(fsid);

    if (fsit == mContents.end()) {
      return;
    }

    auto it = fsit->second.find(fid);

    if (it == fsit->second.end()) {
      return;
    }

    if (--it->second <= 0) {
      fsit->second.erase(it);

      if (fsit->second.empty()) {
        mContents.erase(fsit);
      }
    }
  }

  //! True while the use count of (fsid, fid) is above 0
  bool isOpen(uint32_t fsid, uint64_t fid) const
  {
    kiv::common::RWMutexReadLock rd(mMutex, __FUNCTION__, __FILE__, __LINE__);
    auto fsit = mContents.find(fsid);

    if (fsit == mContents.end()) {
      return false;
    }

    auto it = fsit->second.find(fid);
    return it != fsit->second.end() && it->second > 0;
  }

private:
  mutable kiv::common::RWMutex mMutex;
  std::map<uint32_t, std::map<uint64_t, int64_t>> mContents;
};

} // namespace kiv::fst
