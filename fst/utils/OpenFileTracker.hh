#pragma once
//------------------------------------------------------------------------------
// Open-file tracker: per file system and file id, how many opens of a replica
// are in progress; whether a replica was open more than once at the same
// time since it was last fully closed; and one mutex per file system and
// application name for per-application I/O scheduling.
//------------------------------------------------------------------------------
#include "common/Logging.hh"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace kiv::fst {

class OpenFileTracker {
public:
  struct HotEntry {
    HotEntry(uint32_t fs, uint64_t f, uint64_t u) : fsid(fs), fid(f), uses(u) {}
    uint32_t fsid;
    uint64_t fid;
    uint64_t uses;
    bool operator==(const HotEntry& o) const
    {
      return fsid == o.fsid && fid == o.fid && uses == o.uses;
    }
  };

  //! poll bounds the wait of an exclusive open between two looks at the
  //! table; a waiter is also woken as soon as an entry goes away
  explicit OpenFileTracker(
    std::chrono::milliseconds poll = std::chrono::milliseconds(25))
    : mPoll(poll)
  {
  }

  //! One more open of (fsid, fid); a count above 1 sets the multi-open mark
  void up(uint32_t fsid, uint64_t fid)
  {
    std::unique_lock<std::shared_mutex> wr(mMutex);
    int32_t& count = mContents[fsid][fid];
    ++count;

    if (count > 1) {
      mMultiOpen[fsid][fid] = true;
    }
  }

  //! Register an exclusive open: wait (no time-out) until nobody has
  //! (fsid, fid) open, then register it with count 1. The waiter looks
  //! again as soon as a last opener of any entry leaves, at the latest
  //! after the poll interval, so concurrent opens of one replica never
  //! sleep a whole interval for an entry that is already gone.
  void waitExclOpen(uint32_t fsid, uint64_t fid)
  {
    // The barrier is mostly held for one existence check: a few turns of
    // the processor usually see it free again without a sleep.
    for (int turn = 0; turn < kYieldTurns; ++turn) {
      if (TryExclOpen(fsid, fid)) {
        return;
      }

      std::this_thread::yield();
    }

    mWaiters.fetch_add(1);

    while (true) {
      const uint64_t seen = mFreed.load();

      if (TryExclOpen(fsid, fid)) {
        mWaiters.fetch_sub(1);
        return;
      }

      std::unique_lock<std::mutex> lk(mFreedMutex);
      mFreedCv.wait_for(lk, mPoll, [&] { return mFreed.load() != seen; });
    }
  }

  //! One open less of (fsid, fid); the last one removes the entries
  void down(uint32_t fsid, uint64_t fid)
  {
    std::unique_lock<std::shared_mutex> wr(mMutex);
    auto fsit = mContents.find(fsid);

    if (fsit == mContents.end()) {
      kiv_static_crit("Could not find fsid=%lu when calling "
                      "OpenFileTracker::down for fxid=%08llx",
                      (unsigned long) fsid, (unsigned long long) fid);
      return;
    }

    auto it = fsit->second.find(fid);

    if (it == fsit->second.end()) {
      kiv_static_crit("Could not find fxid=%08llx when calling "
                      "OpenFileTracker::down for fsid=%lu",
                      (unsigned long long) fid, (unsigned long) fsid);
      return;
    }

    if (it->second > 1) {
      --it->second;
      return;
    }

    // A file system's entry stays when its last file goes: the next open
    // on it needs no new node (there are only a few file systems)
    fsit->second.erase(it);
    WakeWaiters();

    auto mit = mMultiOpen.find(fsid);

    if (mit != mMultiOpen.end()) {
      mit->second.erase(fid);

      if (mit->second.empty()) {
        mMultiOpen.erase(mit);
      }
    }
  }

  bool isOpen(uint32_t fsid, uint64_t fid) const
  {
    return getUseCount(fsid, fid) > 0;
  }

  int32_t getUseCount(uint32_t fsid, uint64_t fid) const
  {
    std::shared_lock<std::shared_mutex> rd(mMutex);
    auto fsit = mContents.find(fsid);

    if (fsit == mContents.end()) {
      return 0;
    }

    auto it = fsit->second.find(fid);
    return (it == fsit->second.end()) ? 0 : it->second;
  }

  bool isAnyOpen() const
  {
    std::shared_lock<std::shared_mutex> rd(mMutex);

    for (const auto& [fsid, files] : mContents) {
      if (!files.empty()) {
        return true;
      }
    }

    return false;
  }

  //! Number of distinct open files of fsid
  int32_t getOpenOnFilesystem(uint32_t fsid) const
  {
    std::shared_lock<std::shared_mutex> rd(mMutex);
    auto fsit = mContents.find(fsid);
    return (fsit == mContents.end()) ? 0 : (int32_t) fsit->second.size();
  }

  bool hadMultiOpen(uint32_t fsid, uint64_t fid) const
  {
    std::shared_lock<std::shared_mutex> rd(mMutex);
    auto fsit = mMultiOpen.find(fsid);

    if (fsit == mMultiOpen.end()) {
      return false;
    }

    auto it = fsit->second.find(fid);
    return it != fsit->second.end() && it->second;
  }

  //! Use count -> file ids with that count, over the open files of fsid
  std::map<size_t, std::set<uint64_t>> getSortedByUsecount(uint32_t fsid) const
  {
    std::map<size_t, std::set<uint64_t>> out;
    std::shared_lock<std::shared_mutex> rd(mMutex);
    auto fsit = mContents.find(fsid);

    if (fsit != mContents.end()) {
      for (const auto& [fid, count] : fsit->second) {
        out[count].insert(fid);
      }
    }

    return out;
  }

  //! Most used open files of fsid: highest count first, ascending file ids
  //! within one count, at most maxEntries
  std::vector<HotEntry> getHotFiles(uint32_t fsid, size_t maxEntries) const
  {
    std::vector<HotEntry> out;
    auto sorted = getSortedByUsecount(fsid);

    for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) {
      for (uint64_t fid : it->second) {
        if (out.size() >= maxEntries) {
          return out;
        }

        out.emplace_back(fsid, fid, it->first);
      }
    }

    return out;
  }

  //! The scheduling mutex of (fsid, app), created on first use; valid for
  //! the tracker's life
  std::mutex* scheduleRR(uint32_t fsid, const std::string& app)
  {
    {
      std::shared_lock<std::shared_mutex> rd(mMutex);
      auto fsit = mApp.find(fsid);

      if (fsit != mApp.end()) {
        auto it = fsit->second.find(app);

        if (it != fsit->second.end()) {
          return &it->second;
        }
      }
    }
    std::unique_lock<std::shared_mutex> wr(mMutex);
    return &mApp[fsid][app];
  }

private:
  static constexpr int kYieldTurns = 8;

  //! Register (fsid, fid) with count 1 unless it has an entry
  bool TryExclOpen(uint32_t fsid, uint64_t fid)
  {
    std::unique_lock<std::shared_mutex> wr(mMutex);
    auto& files = mContents[fsid];

    if (files.find(fid) != files.end()) {
      return false;
    }

    files[fid] = 1;
    return true;
  }

  //! An entry went away: exclusive opens that wait look again. Costs one
  //! load when nobody waits.
  void WakeWaiters()
  {
    if (mWaiters.load() == 0) {
      return;
    }

    {
      std::lock_guard<std::mutex> lk(mFreedMutex);
      mFreed.fetch_add(1);
    }
    mFreedCv.notify_all();
  }

  //! Readers in parallel, writers alone; held only for a few map steps,
  //! never while sleeping or calling out
  mutable std::shared_mutex mMutex;
  const std::chrono::milliseconds mPoll;
  std::atomic<uint64_t> mWaiters{0};
  std::atomic<uint64_t> mFreed{0};
  std::mutex mFreedMutex;
  std::condition_variable mFreedCv;
  std::map<uint32_t, std::map<uint64_t, int32_t>> mContents;
  std::map<uint32_t, std::map<uint64_t, bool>> mMultiOpen;
  std::map<uint32_t, std::map<std::string, std::mutex>> mApp;
};

} // namespace kiv::fst
