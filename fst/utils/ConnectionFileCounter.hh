#pragma once
//------------------------------------------------------------------------------
// Per client connection (the tident its files were opened with, e.g.
// "alice.1:7@client"): how many files of this node hold a file handle of
// that connection in the XRootD server. A file holds one from its successful
// open until its close was answered: a close answered later keeps its handle
// reserved until the reply is out.
//
// The server gives an open the lowest free handle of its connection, so a
// file opened while fewer than kFirstHandles files held one got a handle
// among the connection's first kFirstHandles.
//------------------------------------------------------------------------------
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace kiv::fst {

class ConnectionFileCounter {
public:
  //! Size of the server's fixed handle table of one connection
  static constexpr unsigned kFirstHandles = 16;

  //! The handle one file holds: given back once, at the latest when the
  //! slot ends. Move-only.
  class Slot {
  public:
    Slot() = default;
    Slot(ConnectionFileCounter* owner, std::string tident)
      : mOwner(owner), mTident(std::move(tident))
    {
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    Slot(Slot&& o) noexcept
      : mOwner(std::exchange(o.mOwner, nullptr)), mTident(std::move(o.mTident))
    {
    }
    Slot& operator=(Slot&& o) noexcept
    {
      if (this != &o) {
        Release();
        mOwner = std::exchange(o.mOwner, nullptr);
        mTident = std::move(o.mTident);
      }

      return *this;
    }
    ~Slot() { Release(); }

    //! True while this slot still counts its file
    bool Held() const { return mOwner != nullptr; }

    //! Count the file no longer; later calls do nothing
    void Release()
    {
      if (auto* owner = std::exchange(mOwner, nullptr)) {
        owner->Remove(mTident);
      }
    }

  private:
    ConnectionFileCounter* mOwner{nullptr};
    std::string mTident;
  };

  //! Count one more file of tident. among_first tells whether fewer than
  //! kFirstHandles files of tident were counted before it.
  Slot Take(const std::string& tident, bool& among_first)
  {
    std::lock_guard<std::mutex> lock(mMutex);
    unsigned& n = mCounts[tident];
    among_first = n < kFirstHandles;
    ++n;
    return Slot(this, tident);
  }

  //! Files of tident counted now
  unsigned Count(const std::string& tident) const
  {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mCounts.find(tident);
    return it == mCounts.end() ? 0 : it->second;
  }

private:
  void Remove(const std::string& tident)
  {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mCounts.find(tident);

    if (it == mCounts.end()) {
      return;
    }

    if (--it->second == 0) {
      mCounts.erase(it);
    }
  }

  mutable std::mutex mMutex;
  std::unordered_map<std::string, unsigned> mCounts;
};

} // namespace kiv::fst
