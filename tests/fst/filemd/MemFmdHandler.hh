/*
 * Lets code written against FmdHandler run without a database, by holding records in a map keyed
 * by fid and fsid. Creating through LocalGetFmd goes on to Commit, which stamps the times and
 * stores through LocalPutFmd, so a forced write failure reaches all three. Tests read the counters
 * and records directly. No lock is taken, so callers must not use it from several threads at once.
 */
#pragma once
// Test helper: a record store kept in memory, counting its writes.
#include "fst/filemd/FmdHandler.hh"

#include <sys/time.h>

#include <map>
#include <utility>

namespace kiv::test {

class MemFmdHandler : public kiv::fst::FmdHandler {
public:
  using Key = std::pair<uint64_t, uint32_t>;

  kiv::fst::fmd_handler_t get_type() override
  {
    return kiv::fst::fmd_handler_t::DB;
  }

  std::unique_ptr<FmdHelper>
  LocalGetFmd(kiv::fst::fileid_t fid, kiv::fst::fsid_t fsid, bool,
              bool do_create, uid_t uid, gid_t gid,
              kiv::fst::layoutid_t layoutid) override
  {
    auto it = mRecords.find({fid, fsid});

    if (it != mRecords.end()) {
      // A stored record is returned without consistency checks, so the force flag has no effect
      // here.
      return std::make_unique<FmdHelper>(it->second);
    }

    if (!do_create) {
      return nullptr;
    }

    auto fmd = make_fmd_helper(fid, fsid, uid, gid, layoutid);
    // When the write fails the caller gets null, not an unsaved record.
    return Commit(fmd.get(), true) ? std::move(fmd) : nullptr;
  }

  void LocalDeleteFmd(kiv::fst::fileid_t fid, kiv::fst::fsid_t fsid,
                      bool) override
  {
    mRecords.erase({fid, fsid});
  }

  bool Commit(FmdHelper* fmd, bool) override
  {
    // A commit also counts as a put, because it ends in LocalPutFmd; a direct put raises only
    // mPuts.
    ++mCommits;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    fmd->mProtoFmd.set_mtime(tv.tv_sec);
    fmd->mProtoFmd.set_mtime_ns(tv.tv_usec * 1000);
    fmd->mProtoFmd.set_atime(tv.tv_sec);
    fmd->mProtoFmd.set_atime_ns(tv.tv_usec * 1000);
    return LocalPutFmd(fmd->mProtoFmd.fid(), fmd->mProtoFmd.fsid(), *fmd);
  }

  bool GetInconsistencyStatistics(kiv::fst::fsid_t, StatMap&,
                                  FidSetMap&) override
  {
    return true;
  }

  std::pair<bool, FmdHelper> LocalRetrieveFmd(kiv::fst::fileid_t fid,
      kiv::fst::fsid_t fsid) override
  {
    // Misses count too, but lookups through LocalGetFmd do not pass here.
    ++mRetrieves;
    auto it = mRecords.find({fid, fsid});

    if (it == mRecords.end()) {
      return {false, FmdHelper(0, 0)};
    }

    return {true, FmdHelper(it->second)};
  }

  bool LocalPutFmd(kiv::fst::fileid_t fid, kiv::fst::fsid_t fsid,
                   const FmdHelper& fmd) override
  {
    // Counted before the failure switch, so refused writes are included.
    ++mPuts;

    if (mFailPuts) {
      return false;
    }

    mRecords[{fid, fsid}] = fmd.mProtoFmd;
    return true;
  }

  bool ResetDiskInformation(kiv::fst::fsid_t) override { return true; }
  bool ResetMgmInformation(kiv::fst::fsid_t) override { return true; }
  void SetSyncStatus(kiv::fst::fsid_t, bool) override {}

  //! Serialised form of a stored record ("" when none), to compare states
  std::string Bytes(uint64_t fid, uint32_t fsid) const
  {
    auto it = mRecords.find({fid, fsid});
    std::string s;

    if (it != mRecords.end()) {
      it->second.SerializePartialToString(&s);
    }

    return s;
  }

  std::map<Key, kiv::fst::FmdBase> mRecords;
  int mCommits = 0;
  int mPuts = 0;
  int mRetrieves = 0;
  bool mFailPuts = false;
};

} // namespace kiv::test
