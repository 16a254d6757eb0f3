/*
 * Records sit in one map keyed by file id and file system id, and lookups hand out copies, so a
 * change to a helper reaches the map only through a write. Creation in LocalGetFmd goes through
 * Commit, which stamps the times and then calls LocalPutFmd, where write refusals apply.
 * PutDiskRecord and the resets change the map directly and so bypass those refusals.
 */
#pragma once
// Test helper for the resynchronisation tests: a record store kept in memory
// that applies the view resets like a real store, remembers the sync mark and
// can be told to refuse resets, creations or writes.
#include "fst/filemd/FmdHandler.hh"

#include <sys/time.h>

#include <map>
#include <set>
#include <utility>

namespace kiv::test {

class ResyncTestStore : public kiv::fst::FmdHandler {
public:
  using Key = std::pair<uint64_t, uint32_t>;

  kiv::fst::fmd_handler_t get_type() override
  {
    return kiv::fst::fmd_handler_t::ATTR;
  }

  std::unique_ptr<FmdHelper>
  LocalGetFmd(kiv::fst::fileid_t fid, kiv::fst::fsid_t fsid, bool,
              bool do_create, uid_t uid, gid_t gid,
              kiv::fst::layoutid_t layoutid) override
  {
    auto it = mRecords.find({fid, fsid});

    if (it != mRecords.end()) {
      return std::make_unique<FmdHelper>(it->second);
    }

    // Checked after the lookup, so mFailCreate leaves existing records readable.
    if (!do_create || mFailCreate) {
      return nullptr;
    }

    auto fmd = make_fmd_helper(fid, fsid, uid, gid, layoutid);
    // The new record is stored before it is returned; a refused write yields nullptr and leaves no
    // entry.
    return Commit(fmd.get(), true) ? std::move(fmd) : nullptr;
  }

  void LocalDeleteFmd(kiv::fst::fileid_t fid, kiv::fst::fsid_t fsid,
                      bool) override
  {
    mRecords.erase({fid, fsid});
    // Noted by file id alone, even if no record existed, and kept when the file is stored again
    // later.
    mDeleted.insert(fid);
  }

  bool Commit(FmdHelper* fmd, bool) override
  {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    fmd->mProtoFmd.set_mtime(tv.tv_sec);
    // Microseconds become nanoseconds: 250000 turns into 250000000.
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
    auto it = mRecords.find({fid, fsid});

    if (it == mRecords.end()) {
      // The zero ids are a placeholder; callers must test the bool first.
      return {false, FmdHelper(0, 0)};
    }

    return {true, FmdHelper(it->second)};
  }

  bool LocalPutFmd(kiv::fst::fileid_t fid, kiv::fst::fsid_t fsid,
                   const FmdHelper& fmd) override
  {
    // Matches the file id on every file system; a record already stored stays as it was.
    if (mFailPuts.count(fid)) {
      return false;
    }

    mRecords[{fid, fsid}] = fmd.mProtoFmd;
    return true;
  }

  bool ResetDiskInformation(kiv::fst::fsid_t fsid) override
  {
    return Reset(fsid, &FmdHandler::ResetFmdDiskInfo);
  }

  bool ResetMgmInformation(kiv::fst::fsid_t fsid) override
  {
    return Reset(fsid, &FmdHandler::ResetFmdMgmInfo);
  }

  bool ClearOrphanFlags(kiv::fst::fsid_t fsid) override
  {
    return Reset(fsid, &FmdHandler::ClearFmdOrphanFlag);
  }

  void SetSyncStatus(kiv::fst::fsid_t fsid, bool is_syncing) override
  {
    mSyncing[fsid] = is_syncing;
  }

  //! Stored record (must exist)
  const kiv::fst::FmdBase& Rec(uint64_t fid, uint32_t fsid) const
  {
    return mRecords.at({fid, fsid});
  }

  bool Has(uint64_t fid, uint32_t fsid) const
  {
    return mRecords.count({fid, fsid}) != 0;
  }

  //! A stored record seen on disk with the given size (manager view unset)
  void PutDiskRecord(uint64_t fid, uint32_t fsid, uint64_t disksize,
                     int64_t layouterror = 0)
  {
    // Starts from a fresh helper, so an earlier record under the same key is replaced whole, not
    // merged.
    FmdHelper f(fid, fsid);
    f.mProtoFmd.set_disksize(disksize);
    f.mProtoFmd.set_size(disksize);
    f.mProtoFmd.set_layouterror(layouterror);
    mRecords[{fid, fsid}] = f.mProtoFmd;
  }

  std::map<Key, kiv::fst::FmdBase> mRecords;
  std::map<uint32_t, bool> mSyncing;
  std::set<uint64_t> mFailPuts;  //!< file ids whose writes are refused
  std::set<uint64_t> mDeleted;   //!< file ids whose records were deleted
  bool mFailCreate = false;      //!< LocalGetFmd never creates
  bool mFailReset = false;       //!< both resets fail

private:
  bool Reset(uint32_t fsid, std::string (*fn)(const std::string&))
  {
    // ClearOrphanFlags also comes through here, so mFailReset refuses it too, before any record
    // changes.
    if (mFailReset) {
      return false;
    }

    for (auto& [key, rec] : mRecords) {
      if (key.second == fsid) {
        std::string in;
        rec.SerializePartialToString(&in);
        // Parsing clears the record first, so fields that fn dropped from the bytes do not
        // survive. The partial calls tolerate unset required fields.
        rec.ParsePartialFromString(fn(in));
      }
    }

    // A file system without records also counts as success.
    return true;
  }
};

} // namespace kiv::test
