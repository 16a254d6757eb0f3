#pragma once
//------------------------------------------------------------------------------
// Replica claims: who writes, and who reads, each replica of the node. An
// open claims its replica before it changes or serves anything and holds the
// claim until its close (or its end); the claim decides, in one step under
// one lock, whether the open may go on: one writer per replica, whatever the
// path text it opened (after a rename two paths name one replica) and
// whatever its road (XRootD clients, replications and copies, the HTTP
// gateway), and no writer beside a reader nor a reader beside a writer (a
// reader would be served bytes no commit describes). Only the pieces of one
// chunked or ranged upload (the same non-empty upload identity, under the
// same path, on the same road) may write at once: their clients send them
// in parallel, and the close of such a piece allows for the others. Readers
// share a replica with each other.
//
// The claim also keeps what the upload's pieces must know at their close:
// whether another piece shared the replica, whether one of them was
// abandoned, and the lock under which a piece marks the replica or decides
// to clear its mark (so that a piece that joins never loses its mark to the
// commit of one that leaves).
//------------------------------------------------------------------------------
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace kiv::fst {

class WriterClaims {
public:
  //! The road of a write; kRead: a read, of any road
  enum class Road { kXrootd, kGateway, kRead };

  //! One open's claim on a replica: given back once, at the latest when
  //! the hold ends. Move-only.
  class Hold {
  public:
    Hold() = default;
    Hold(WriterClaims* owner, uint32_t fsid, uint64_t fid, Road road,
         bool joined, std::atomic<uint64_t>* changes = nullptr)
      : mOwner(owner), mFsid(fsid), mFid(fid), mRoad(road), mJoined(joined),
        mChanges(changes)
    {
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    Hold(Hold&& o) noexcept
      : mOwner(std::exchange(o.mOwner, nullptr)), mFsid(o.mFsid), mFid(o.mFid),
        mRoad(o.mRoad), mJoined(o.mJoined),
        mChanges(std::exchange(o.mChanges, nullptr)),
        mWriting(std::exchange(o.mWriting, false))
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
        mChanges = std::exchange(o.mChanges, nullptr);
        mWriting = std::exchange(o.mWriting, false);
      }

      return *this;
    }
    ~Hold() { Release(); }

    //! True while this hold still claims its replica
    bool Held() const { return mOwner != nullptr; }

    //! True when pieces of the same upload held the replica already when
    //! this claim was made
    bool Joined() const { return mJoined; }

    //! True when another piece of the upload held the replica at some time
    //! together with this write (before or after it came)
    bool Shared() const
    {
      return mOwner && mOwner->With(mFsid, mFid, [](Writers & w) {
        return w.shared;
      });
    }

    //! True when no other write holds the replica now (unless alone is
    //! false: the piece knows its upload complete, the others only finish
    //! their closes, none of them still writing its bytes) and no piece
    //! that shared it was abandoned: this write's commit completes what the
    //! writes of the replica left, and may clear the replica's mark. Call
    //! it under MarkLock().
    bool Completes(bool alone = true) const
    {
      return mOwner && mOwner->With(mFsid, mFid, [alone](Writers & w) {
        return (alone ? w.xrootd + w.gateway == 1 : w.writing == 0) &&
               !w.abandoned;
      });
    }

    //! This piece writes its bytes (writing true) or has written all of
    //! them (false): while one piece still writes, the commit of another
    //! one that completes the upload leaves the replica's mark to it (a
    //! chunk sent again while its upload completes changes bytes the
    //! completing commit does not describe). Released with the hold.
    void Writing(bool writing)
    {
      if (!mOwner || mWriting == writing) {
        return;
      }

      mWriting = writing;
      mOwner->With(mFsid, mFid, [writing](Writers & w) {
        if (writing) {
          ++w.writing;
        } else if (w.writing > 0) {
          --w.writing;
        }

        return true;
      });
    }

    //! The replica's bytes changed through a write that holds it: called
    //! after each write or truncation took effect
    void Changed()
    {
      if (mChanges) {
        mChanges->fetch_add(1);
      }
    }

    //! How many changes the writes that hold the replica made so far: a
    //! piece whose checksum was computed before a change of another piece
    //! (the count differs from the one it noted before it read the bytes)
    //! computes it again before its commit
    uint64_t Changes() const
    {
      return mChanges ? mChanges->load() : 0;
    }

    //! The upload was completed by the commit of one of its pieces while
    //! this one held the replica (Complete() marks it so)
    bool Completed() const
    {
      return mOwner && mOwner->With(mFsid, mFid, [](Writers & w) {
        return w.completed;
      });
    }

    //! This write's commit completed the upload: pieces that still hold the
    //! replica commit nothing over it
    void Complete()
    {
      if (mOwner) {
        mOwner->With(mFsid, mFid, [](Writers & w) {
          w.completed = true;
          return true;
        });
      }
    }

    //! This write did not end as its client meant it: while pieces that
    //! shared the replica with it still write, none of their commits
    //! completes the upload
    void Abandon()
    {
      if (mOwner) {
        mOwner->With(mFsid, mFid, [](Writers & w) {
          w.abandoned = true;
          return true;
        });
      }
    }

    //! The lock under which the writes of the replica set its mark and
    //! decide to clear it (unlocked when not held). Given up before the
    //! hold is released.
    std::unique_lock<std::mutex> MarkLock() const
    {
      std::mutex* m = mOwner ? mOwner->MarkMutex(mFsid, mFid) : nullptr;
      return m ? std::unique_lock<std::mutex>(*m)
             : std::unique_lock<std::mutex>();
    }

    //! Give the claim back; later calls do nothing
    void Release()
    {
      Writing(false);
      mChanges = nullptr;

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
    //! the change count of the replica's writes (lives with the claims)
    std::atomic<uint64_t>* mChanges{nullptr};
    //! counted in the pieces that still write their bytes
    bool mWriting{false};
  };

  //! Claim (fsid, fid) for an open on road: a write of upload (the identity
  //! of the chunked or ranged upload the write is a piece of; "" for a
  //! whole upload, a replication or any other write) under path, or a read
  //! (kRead; upload and path are not used). A hold that is not Held()
  //! means refused; *holder (when given) then tells what holds the replica:
  //! the road of the writes, or kRead for readers.
  Hold Claim(uint32_t fsid, uint64_t fid, Road road, const std::string& upload,
             const std::string& path, Road* holder = nullptr)
  {
    std::lock_guard<std::mutex> lock(mMutex);
    Writers& w = mFiles.try_emplace({fsid, fid}).first->second;
    const bool written = w.xrootd + w.gateway != 0;
    const bool refused =
      road == Road::kRead ? written :
      w.readers != 0 || (written && !SharedWith(w, road, upload, path));

    if (refused) {
      if (holder) {
        *holder = w.readers != 0 ? Road::kRead :
                  w.gateway != 0 ? Road::kGateway : Road::kXrootd;
      }

      return Hold();
    }

    if (road == Road::kRead) {
      ++w.readers;
      return Hold(this, fsid, fid, road, false);
    }

    if (!written) {
      w.upload = upload;
      w.path = path;
      w.shared = false;
      w.abandoned = false;
      w.completed = false;
      w.writing = 0;
      w.changes = 0;
    } else {
      w.shared = true;
    }

    ++(road == Road::kXrootd ? w.xrootd : w.gateway);
    return Hold(this, fsid, fid, road, written, &w.changes);
  }

  //! Writes (or reads, for kRead) claimed on (fsid, fid) by road
  unsigned Count(uint32_t fsid, uint64_t fid, Road road) const
  {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mFiles.find({fsid, fid});

    if (it == mFiles.end()) {
      return 0;
    }

    return Counter(it->second, road);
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
    unsigned readers = 0;
    //! pieces of the upload that still write their bytes
    unsigned writing = 0;
    //! changes of the replica's bytes by the writes that hold it
    std::atomic<uint64_t> changes{0};
    //! identity and path of the upload whose pieces hold the claims
    std::string upload;
    std::string path;
    //! a second piece joined while the claims were held
    bool shared = false;
    //! a piece that held the replica ended without finishing
    bool abandoned = false;
    //! a piece's commit completed the upload
    bool completed = false;
    //! held while a write marks the replica or decides to clear its mark
    std::mutex mark;
  };

  static unsigned& Counter(Writers& w, Road road)
  {
    return road == Road::kXrootd ? w.xrootd :
           road == Road::kGateway ? w.gateway : w.readers;
  }

  static unsigned Counter(const Writers& w, Road road)
  {
    return road == Road::kXrootd ? w.xrootd :
           road == Road::kGateway ? w.gateway : w.readers;
  }

  //! Whether a write of upload under path on road may join the writes that
  //! hold w: only pieces of the same upload, under the same path, all on
  //! the same road
  static bool SharedWith(const Writers& w, Road road, const std::string& upload,
                         const std::string& path)
  {
    return !upload.empty() && upload == w.upload && path == w.path &&
           Counter(w, road) == w.xrootd + w.gateway;
  }

  //! f(the claims of (fsid, fid)) under the lock; false without claims
  template <typename F>
  bool With(uint32_t fsid, uint64_t fid, F f)
  {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mFiles.find({fsid, fid});
    return it != mFiles.end() && f(it->second);
  }

  //! The mark lock of (fsid, fid): its entry lives while a hold does
  std::mutex* MarkMutex(uint32_t fsid, uint64_t fid)
  {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mFiles.find({fsid, fid});
    return it == mFiles.end() ? nullptr : &it->second.mark;
  }

  void Drop(uint32_t fsid, uint64_t fid, Road road)
  {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mFiles.find({fsid, fid});

    if (it == mFiles.end()) {
      return;
    }

    unsigned& n = Counter(it->second, road);

    if (n > 0) {
      --n;
    }

    if (it->second.xrootd + it->second.gateway + it->second.readers == 0) {
      mFiles.erase(it);
    }
  }

  mutable std::mutex mMutex;
  std::map<std::pair<uint32_t, uint64_t>, Writers> mFiles;
};

} // namespace kiv::fst
