#pragma once
//------------------------------------------------------------------------------
// FmdDbMapHandler: record store that keeps the replica records of each file
// system in a LevelDB database of its own ("<metadir>/fmd.<fsid %04u>.LevelDB"),
// one DbMapT per file-system id. Key: the 8 bytes of the file id, least
// significant byte first; value: the partially serialised FmdBase.
//
// Lock order: the map lock (mMapMutex) first, then the per-file-system lock,
// then the DbMapT's own lock (inside every map operation). mSyncMapMutex is
// taken alone; mFsMtxMapMutex only around lookups in the lock table.
//------------------------------------------------------------------------------
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "common/DbMap.hh"
#include "fst/filemd/FmdHandler.hh"
#include "standin/libKivCommon/RWMutex.hh"

namespace kiv::fst {

class FmdDbMapHandler : public FmdHandler {
public:
  using DbMapT = kiv::common::DbMapT;
  using RWMutex = kiv::common::RWMutex;

  FmdDbMapHandler();
  ~FmdDbMapHandler() override;
  FmdDbMapHandler(const FmdDbMapHandler&) = delete;
  FmdDbMapHandler& operator=(const FmdDbMapHandler&) = delete;

  //----------------------------------------------------------------------------
  // Store interface
  //----------------------------------------------------------------------------
  fmd_handler_t get_type() override { return fmd_handler_t::DB; }

  std::unique_ptr<FmdHelper>
  LocalGetFmd(fileid_t fid, fsid_t fsid, bool force_retrieve = false,
              bool do_create = false, uid_t uid = 0, gid_t gid = 0,
              layoutid_t layoutid = 0) override;

  void LocalDeleteFmd(fileid_t fid, fsid_t fsid, bool drop_file = false) override;

  bool Commit(FmdHelper* fmd, bool lockit = true) override;

  bool SyncRecords(fsid_t fsid) override;

  bool UpdateWithDiskInfo(fsid_t fsid, fileid_t fid,
                          unsigned long long disk_size,
                          const std::string& disk_xs,
                          unsigned long check_ts_sec, bool filexs_err,
                          bool blockxs_err, bool layout_err) override;

  bool UpdateWithMgmInfo(fsid_t fsid, fileid_t fid, unsigned long long cid,
                         unsigned long lid, unsigned long long mgmsize,
                         std::string mgmchecksum, uid_t uid, gid_t gid,
                         unsigned long long ctime, unsigned long long ctime_ns,
                         unsigned long long mtime, unsigned long long mtime_ns,
                         int layouterror, std::string locations) override;

  void Shutdown() override;

  bool GetInconsistencyStatistics(fsid_t fsid, StatMap& statistics,
                                  FidSetMap& fidset) override;

  //! Plain read, no locks taken (callers hold the map read lock and the file
  //! system's lock)
  std::pair<bool, FmdHelper> LocalRetrieveFmd(fileid_t fid, fsid_t fsid) override;

  //! Plain read like LocalRetrieveFmd, telling an absent record from a
  //! stored value that does not decode (as a value of the database or as a
  //! record)
  std::pair<RecordState, FmdHelper> LocalRetrieveChecked(fileid_t fid,
      fsid_t fsid) override;

  //! Plain write, no locks taken (callers hold the map read lock and the file
  //! system's write lock)
  bool LocalPutFmd(fileid_t fid, fsid_t fsid, const FmdHelper& fmd) override;

  bool ResetDiskInformation(fsid_t fsid) override;
  bool ResetMgmInformation(fsid_t fsid) override;
  bool ClearOrphanFlags(fsid_t fsid) override;
  void SetSyncStatus(fsid_t fsid, bool is_syncing) override;

  //----------------------------------------------------------------------------
  // Databases
  //----------------------------------------------------------------------------
  //! Attach the database of file system fsid under meta_dir (again on every
  //! boot). A database that fails to attach is not kept registered.
  bool SetDBFile(const char* meta_dir, fsid_t fsid);
  bool SetDBFile(const std::string& meta_dir, fsid_t fsid)
  {
    return SetDBFile(meta_dir.c_str(), fsid);
  }
  //! Detach and forget the database of fsid; false when there is none.
  bool ShutdownDB(fsid_t fsid, bool do_lock = false);
  //! Compact every attached database; false at the first failure.
  bool TrimDB();
  //! Delete every record of fsid.
  bool ResetDB(fsid_t fsid);
  long long GetNumFiles(fsid_t fsid);
  uint32_t GetNumFileSystems();
  bool IsSyncing(fsid_t fsid);

  //! Delete the records of orphaned or unregistered replicas whose data file
  //! is missing under fs_root.
  bool RemoveGhostEntries(const char* fs_root, fsid_t fsid);
  //! Copy every record of fsid that target does not hold yet into target.
  void ConvertAllFmd(fsid_t fsid, FmdHandler* target);
  //! Rewrite every record of fsid through f (serialised FmdBase in and out),
  //! in one batch; false unless every record was rewritten.
  bool ResetAllFmd(fsid_t fsid,
                   const std::function<std::string(const std::string&)>& f);

  //----------------------------------------------------------------------------
  // Per-file-system lock by hand
  //----------------------------------------------------------------------------
  void FsLockRead(fsid_t fsid) { _FsLock(fsid, false); }
  void FsLockWrite(fsid_t fsid) { _FsLock(fsid, true); }
  void FsUnlockRead(fsid_t fsid) { _FsUnlock(fsid, false); }
  void FsUnlockWrite(fsid_t fsid) { _FsUnlock(fsid, true); }

  //! The map lock (taken before any per-file-system lock)
  RWMutex& MapMutex() { return mMapMutex; }

  //----------------------------------------------------------------------------
  // Helpers
  //----------------------------------------------------------------------------
  //! "<meta_dir>/fmd.<fsid, at least 4 digits>.LevelDB"; empty when the name
  //! would exceed 1023 characters.
  static std::string DbFileName(const char* meta_dir, fsid_t fsid);
  //! The 8-byte key of a file id (least significant byte first).
  static std::string FidToKey(fileid_t fid);
  //! The file id of an 8-byte key; false for keys of another length.
  static bool KeyToFid(const std::string& key, fileid_t& fid);

private:
  void _FsLock(fsid_t fsid, bool write);
  void _FsUnlock(fsid_t fsid, bool write);
  //! Database of fsid or null; caller holds mMapMutex
  DbMapT* FindDb(fsid_t fsid);

  std::map<fsid_t, std::unique_ptr<DbMapT>> mDbMap;
  RWMutex mMapMutex;
  kiv::common::LvDbInterfaceBase::Option lvdboption;
  RWMutex mSyncMapMutex;
  std::map<fsid_t, bool> mIsSyncing;
  std::unordered_map<fsid_t, std::unique_ptr<RWMutex>> mFsMtxMap;
  RWMutex mFsMtxMapMutex;
};

//! Scoped per-file-system read lock of a FmdDbMapHandler
class FsReadLock {
public:
  FsReadLock(FmdDbMapHandler* handler, fsid_t fsid) : mHandler(handler), mFsid(fsid)
  {
    mHandler->FsLockRead(mFsid);
  }
  ~FsReadLock() { mHandler->FsUnlockRead(mFsid); }
  FsReadLock(const FsReadLock&) = delete;
  FsReadLock& operator=(const FsReadLock&) = delete;

private:
  FmdDbMapHandler* mHandler;
  fsid_t mFsid;
};

//! Scoped per-file-system write lock of a FmdDbMapHandler
class FsWriteLock {
public:
  FsWriteLock(FmdDbMapHandler* handler, fsid_t fsid) : mHandler(handler), mFsid(fsid)
  {
    mHandler->FsLockWrite(mFsid);
  }
  ~FsWriteLock() { mHandler->FsUnlockWrite(mFsid); }
  FsWriteLock(const FsWriteLock&) = delete;
  FsWriteLock& operator=(const FsWriteLock&) = delete;

private:
  FmdDbMapHandler* mHandler;
  fsid_t mFsid;
};

} // namespace kiv::fst
