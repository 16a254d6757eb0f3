#pragma once
//------------------------------------------------------------------------------
// Writer claims: who writes each replica of the node, by road. A write open
// claims its replica before it changes anything and holds the claim until
// its close (or its end); the claim decides, in one step under one lock,
// whether the write may go on:
//
//  - an XRootD write (any write open that is not the gateway's) is refused
//    while the gateway writes the replica. Between XRootD clients the
//    XRootD server keeps one writer per path itself; replications and
//    copies onto a replica go on as before;
//  - a gateway write is refused while any other write holds the replica,
//    except that the pieces of one chunked or ranged upload (the same
//    non-empty upload identity) may write at once: their clients send them
//    in parallel, and the close of such a piece allows for the others.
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
    Hold(WriterClaims* owner, uint32_t fsid, uint64_t fid, Road road)
      : mOwner(owner), mFsid(fsid), mFid(fid), mRoad(road)
    {
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    Hold(Hold&& o) noexcept
      : mOwner(std::exchange(o.mOwner, nullptr)), mFsid(o.mFsid), mFid(o.mFid),
        mRoad(o.mRoad)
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
      }

      return *this;
    }
    ~Hold() { Release(); }

    //! True while this hold still claims its replica
    bool Held() const { return mOwner != nullptr; }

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
  };

  //! Claim a write of (fsid, fid) on road. upload is the identity of the
  //! chunked or ranged upload a gateway piece belongs to ("" for a whole
  //! upload and for every XRootD write). A hold that is not Held() means
  //! refused: another road, or another upload, writes the replica.
  Hold Claim(uint32_t fsid, uint64_t fid, Road road, const std::string& upload)
  {
    std::lock_guard<std::mutex> lock(mMutex);
    Writers& w = mFiles[{fsid, fid}];

    if (!Allowed(w, road, upload)) {
      if (w.xrootd == 0 && w.gateway == 0) {
        mFiles.erase({fsid, fid});
      }

      return Hold();
    }

    if (road == Road::kXrootd) {
      ++w.xrootd;
    } else {
      if (w.gateway++ == 0) {
        w.upload = upload;
      }
    }

    return Hold(this, fsid, fid, road);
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
    //! identity of the upload whose pieces hold the gateway's claims
    std::string upload;
  };

  static bool Allowed(const Writers& w, Road road, const std::string& upload)
  {
    if (road == Road::kXrootd) {
      return w.gateway == 0;
    }

    if (w.xrootd != 0) {
      return false;
    }

    return w.gateway == 0 || (!upload.empty() && upload == w.upload);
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
