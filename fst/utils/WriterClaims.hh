#pragma once
//------------------------------------------------------------------------------
// Writer claims: who writes each replica of the node, by road. A write open
// claims its replica before it changes anything and holds the claim until
// its close (or its end); the claim decides, in one step under one lock,
// whether the write may go on: one writer per replica, whatever the path
// text it opened (after a rename two paths name one replica) and whatever
// its road (XRootD clients, replications and copies, the HTTP gateway).
// Only the pieces of one chunked or ranged upload (the same non-empty upload
// identity, on the same road) may write at once: their clients send them in
// parallel, and the close of such a piece allows for the others.
//------------------------------------------------------------------------------
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace kiv::fst {

class WriterClaims {
public:
  enum class Road { kXrootd, kGateway };

  //! One write's claim on a replica: given back once, at the latest when
  //! the hold ends. Move-only.
  class Hold {
  public:
    Hold() = default;
    Hold(WriterClaims* owner, uint32_t fsid, uint64_t fid, Road road,
         bool joined)
      : mOwner(owner), mFsid(fsid), mFid(fid), mRoad(road), mJoined(joined)
    {
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    Hold(Hold&& o) noexcept
      : mOwner(std::exchange(o.mOwner, nullptr)), mFsid(o.mFsid), mFid(o.mFid),
        mRoad(o.mRoad), mJoined(o.mJoined)
    {
    }
    Hold& operator=(Hold&& o) noexcept
    {
      if (this != &o) {
        Release();
        mOwner = std::exchange(o.mOwner, nullptr);
        mFsid = o.mFsid;
        mFid = o.mFid;
        mRoad = o.mRoad;
        mJoined = o.mJoined;
      }

      return *this;
    }
    ~Hold() { Release(); }

    //! True while this hold still claims its replica
    bool Held() const { return mOwner != nullptr; }

    //! True when pieces of the same upload held the replica already when
    //! this claim was made
    bool Joined() const { return mJoined; }

    //! Give the claim back; later calls do nothing
    void Release()
    {
      if (auto* owner = std::exchange(mOwner, nullptr)) {
        owner->Drop(mFsid, mFid, mRoad);
      }
    }

  private:
    WriterClaims* mOwner{nullptr};
    uint32_t mFsid{0};
    uint64_t mFid{0};
    Road mRoad{Road::kXrootd};
    bool mJoined{false};
  };

  //! Claim a write of (fsid, fid) on road. upload is the identity of the
  //! chunked or ranged upload the write is a piece of ("" for a whole
  //! upload, a replication or any other write). A hold that is not Held()
  //! means refused: another write holds the replica; *holder (when given)
  //! then tells the road of the writes that hold it.
  Hold Claim(uint32_t fsid, uint64_t fid, Road road, const std::string& upload,
             Road* holder = nullptr)
  {
    std::lock_guard<std::mutex> lock(mMutex);
    Writers& w = mFiles[{fsid, fid}];
    const bool joined = w.xrootd + w.gateway != 0;

    if (joined && !SharedWith(w, road, upload)) {
      if (holder) {
        *holder = w.gateway != 0 ? Road::kGateway : Road::kXrootd;
      }

      return Hold();
    }

    if (!joined) {
      w.upload = upload;
    }

    ++(road == Road::kXrootd ? w.xrootd : w.gateway);
    return Hold(this, fsid, fid, road, joined);
  }

  //! Writes claimed on (fsid, fid) by road
  unsigned Count(uint32_t fsid, uint64_t fid, Road road) const
  {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mFiles.find({fsid, fid});

    if (it == mFiles.end()) {
      return 0;
    }

    return road == Road::kXrootd ? it->second.xrootd : it->second.gateway;
  }

  //! Replicas with at least one claim
  size_t Size() const
  {
    std::lock_guard<std::mutex> lock(mMutex);
    return mFiles.size();
  }

private:
  struct Writers {
    unsigned xrootd = 0;
    unsigned gateway = 0;
    //! identity of the upload whose pieces hold the claims
    std::string upload;
  };

  //! Whether a write of upload on road may join the writes that hold w:
  //! only pieces of the same upload, all on the same road
  static bool SharedWith(const Writers& w, Road road, const std::string& upload)
  {
    const unsigned same_road = road == Road::kXrootd ? w.xrootd : w.gateway;
    return !upload.empty() && upload == w.upload &&
           same_road == w.xrootd + w.gateway;
  }

  void Drop(uint32_t fsid, uint64_t fid, Road road)
  {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mFiles.find({fsid, fid});

    if (it == mFiles.end()) {
      return;
    }

    unsigned& n =
      road == Road::kXrootd ? it->second.xrootd : it->second.gateway;

    if (n > 0) {
      --n;
    }

    if (it->second.xrootd == 0 && it->second.gateway == 0) {
      mFiles.erase(it);
    }
  }

  mutable std::mutex mMutex;
  std::map<std::pair<uint32_t, uint64_t>, Writers> mFiles;
};

} // namespace kiv::fst
