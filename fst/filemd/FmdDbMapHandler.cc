//------------------------------------------------------------------------------
// FmdDbMapHandler: LevelDB record store, one database per file system.
//------------------------------------------------------------------------------
#include "fst/filemd/FmdDbMapHandler.hh"

#include <sys/stat.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "common/Logging.hh"
#include "fst/filemd/FmdLayout.hh"
#include "fst/utils/FileId.hh"

namespace kiv::fst {

using kiv::common::FmdHelper;
using kiv::common::RWMutexReadLock;
using kiv::common::RWMutexWriteLock;

namespace {

// Appears in log lines and also as the last part of the database file name, so changing it would
// make SetDBFile look for files under another name.
constexpr const char* kDbType = "LevelDB";

//! Wall-clock seconds and nanoseconds (microseconds times 1000)
void WallClock(uint32_t& sec, uint32_t& nsec)
{
  // The nanoseconds are whole microseconds: 999999 us gives 999999000, which still fits in 32
  // bits.
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  sec = static_cast<uint32_t>(tv.tv_sec);
  nsec = static_cast<uint32_t>(tv.tv_usec) * 1000;
}

//! An empty record to copy from: a copy shares the log identity instead of
//! making a fresh one (which costs system calls), everything else is the
//! same as FmdHelper(0, 0).
const FmdHelper& EmptyRecord()
{
  // Created on first use and never deleted, so it stays usable while other static objects are torn
  // down at exit. Being const and shared among threads, it may only be copied from.
  static const FmdHelper* empty = new FmdHelper(0, 0);
  return *empty;
}

inline unsigned long Ul(fsid_t fsid)
{
  return static_cast<unsigned long>(fsid);
}

inline unsigned long long Ull(uint64_t v)
{
  return static_cast<unsigned long long>(v);
}

} // namespace

// These are macros rather than functions so that the function name and line handed to the lock are
// those of the caller. Methods that need both locks take mMapMutex first and the per-file-system
// lock second; the reverse order could deadlock. A read hold on mMapMutex keeps the database
// object registered while it is used, and the per-file-system lock orders the access to its
// records.
#define MAP_READ_LOCK(g) RWMutexReadLock g(mMapMutex, __FUNCTION__, __FILE__, __LINE__)
#define MAP_WRITE_LOCK(g) RWMutexWriteLock g(mMapMutex, __FUNCTION__, __FILE__, __LINE__)

//------------------------------------------------------------------------------
// Construction and teardown
//------------------------------------------------------------------------------
FmdDbMapHandler::FmdDbMapHandler()
{
  SetLogId("CommonFmdDbMapHandler");
  lvdboption.BloomFilterNbits = 0;
  lvdboption.CacheSizeMb = 0;
  // The constructor opens no database: each file system is added by its own SetDBFile call.
  mSyncMapMutex.SetBlocking(true);
}

// Databases are detached before the lock table is emptied. No other thread may be inside the store
// or hold one of its per-file-system locks by now, since the lock objects are destroyed here.
FmdDbMapHandler::~FmdDbMapHandler()
{
  Shutdown();
  RWMutexWriteLock lock(mFsMtxMapMutex, __FUNCTION__, __FILE__, __LINE__);
  mFsMtxMap.clear();
}

//------------------------------------------------------------------------------
// Helpers
//------------------------------------------------------------------------------
std::string FmdDbMapHandler::DbFileName(const char* meta_dir, fsid_t fsid)
{
  // An empty result means that no usable name exists, and SetDBFile refuses it. File system 7
  // under "/md" gives "/md/fmd.0007.LevelDB"; ids above 9999 just take more digits.
  if (!meta_dir) {
    return std::string();
  }

  char name[1024];
  int n = snprintf(name, sizeof(name), "%s/fmd.%04u.%s", meta_dir,
                   static_cast<unsigned>(fsid), kDbType);

  // snprintf returns the length the full text would have had, so 1024 or more means that it was
  // cut off. A shortened name could point to another file and is rejected.
  if (n < 0 || n >= static_cast<int>(sizeof(name))) {
    return std::string();
  }

  return std::string(name, n);
}

// The lowest byte comes first whatever the byte order of the machine, so 0x1e240 becomes 40 e2 01
// 00 00 00 00 00. Compared byte by byte, such keys do not sort by number: the key of 256 comes
// before the key of 1. KeyToFid is the inverse, and changing one alone would make stored records
// unreachable.
std::string FmdDbMapHandler::FidToKey(fileid_t fid)
{
  std::string key(8, '\0');

  for (int i = 0; i < 8; ++i) {
    key[i] = static_cast<char>((fid >> (8 * i)) & 0xff);
  }

  return key;
}

bool FmdDbMapHandler::KeyToFid(const std::string& key, fileid_t& fid)
{
  if (key.size() != 8) {
    return false;
  }

  fid = 0;

  for (int i = 0; i < 8; ++i) {
    // The step through unsigned char matters where char is signed: a byte such as 0xe2 would
    // otherwise widen to a negative number and set all the higher bits of the id.
    fid |= static_cast<fileid_t>(static_cast<unsigned char>(key[i])) << (8 * i);
  }

  return true;
}

// The caller must hold mMapMutex, and the pointer may be used only as long as that lock is held,
// because ShutdownDB erases the entry and with it the object.
FmdDbMapHandler::DbMapT* FmdDbMapHandler::FindDb(fsid_t fsid)
{
  auto it = mDbMap.find(fsid);
  return it == mDbMap.end() ? nullptr : it->second.get();
}

//------------------------------------------------------------------------------
// Per-file-system lock table
//------------------------------------------------------------------------------
void FmdDbMapHandler::_FsLock(fsid_t fsid, bool write)
{
  // The usual case finds the lock under the shared table lock. Only the first use of a file system
  // goes on to the exclusive one.
  RWMutex* mtx = nullptr;
  {
    RWMutexReadLock lock(mFsMtxMapMutex, __FUNCTION__, __FILE__, __LINE__);
    auto it = mFsMtxMap.find(fsid);

    if (it != mFsMtxMap.end()) {
      mtx = it->second.get();
    }
  }

  if (!mtx) {
    RWMutexWriteLock lock(mFsMtxMapMutex, __FUNCTION__, __FILE__, __LINE__);
    // The slot is looked up again because another thread may have created it between the two table
    // locks. Replacing an existing lock here would leave two threads holding different locks for
    // the same file system.
    auto& slot = mFsMtxMap[fsid];

    if (!slot) {
      slot = std::make_unique<RWMutex>();
      slot->SetBlocking(true);
    }

    mtx = slot.get();
  }

  // Per-file-system locks live as long as the store: the pointer stays valid
  // after the table lock is released, and the table lock is never held while
  // waiting here.
  if (write) {
    mtx->LockWrite();
  } else {
    mtx->LockRead();
  }
}

// The write flag must be the one given to the matching _FsLock. Shared access to the table is
// enough here, as the table itself is not changed.
void FmdDbMapHandler::_FsUnlock(fsid_t fsid, bool write)
{
  RWMutexReadLock lock(mFsMtxMapMutex, __FUNCTION__, __FILE__, __LINE__);
  auto it = mFsMtxMap.find(fsid);

  if (it == mFsMtxMap.end()) {
    // Unlocking a file system that was never locked is a caller error.
    std::abort();
  }

  if (write) {
    it->second->UnLockWrite();
  } else {
    it->second->UnLockRead();
  }
}

//------------------------------------------------------------------------------
// Databases
//------------------------------------------------------------------------------
bool FmdDbMapHandler::SetDBFile(const char* meta_dir, fsid_t fsid)
{
  // The look-up has a scope of its own because ShutdownDB takes mMapMutex itself and would block
  // on a lock still held here.
  bool present = false;
  {
    MAP_WRITE_LOCK(lock);
    present = (FindDb(fsid) != nullptr);
  }
  bool reuse = false;

  // A database already registered for this id is detached first, so that a repeated call can
  // switch to another metadata directory.
  if (present && !ShutdownDB(fsid, true)) {
    reuse = true; // the old map stays registered and is attached again
  }

  std::string fsDbFileName = DbFileName(meta_dir, fsid);

  if (fsDbFileName.empty()) {
    kiv_err("msg=\"database file name too long or no metadata directory\" "
            "fsid=%lu", Ul(fsid));
    return false;
  }

  kiv_info("%s DB is now %s", kDbType, fsDbFileName.c_str());
  // From here to the end both locks are held exclusively, so no other thread can find the new
  // entry before it is attached or removed again.
  MAP_WRITE_LOCK(lock);
  FsWriteLock fs_wr_lock(this, fsid);
  DbMapT* db = reuse ? FindDb(fsid) : nullptr;

  if (!db) {
    auto inserted = mDbMap.emplace(fsid, std::make_unique<DbMapT>());

    // Another thread may have registered the same file system while mMapMutex was free; its
    // database is kept and this call fails.
    if (!inserted.second) {
      kiv_err("msg=\"failed to insert new db in map, fsid=%lli",
              static_cast<long long>(fsid));
      return false;
    }

    db = inserted.first->second.get();
  }

  // With BloomFilterNbits at 0, as the constructor leaves it, no options are passed at all, so
  // CacheSizeMb has no effect either.
  const DbMapT::Toption* opt = lvdboption.BloomFilterNbits ? &lvdboption : nullptr;
  // Only the presence of the variable counts: setting it to "0" or to nothing also turns the
  // in-memory mode on.
  const bool cache = getenv("KIV_FST_CACHE_LEVELDB") != nullptr;
  // Out of core the records are never copied into memory, not even while
  // attaching: memory does not grow with the number of records.
  const bool attached = cache ? db->attachDb(fsDbFileName, true, 0, opt) :
                        db->attachDbOutOfCore(fsDbFileName, true, 0, opt);

  if (!attached) {
    kiv_static_err("failed to attach %s database file %s", kDbType,
                   fsDbFileName.c_str());
    // A database that is not attached is not kept registered: later calls
    // take the "no database" paths.
    mDbMap.erase(fsid);
    return false;
  }

  db->outOfCore(!cache);

  return true;
}

// Pass do_lock as false only when mMapMutex is already held for writing. False is returned both
// for an unknown file system and for a failed detach; in the second case the entry stays
// registered, which SetDBFile relies on to attach it again.
bool FmdDbMapHandler::ShutdownDB(fsid_t fsid, bool do_lock)
{
  kiv_info("msg=\"DB shutdown\" dbpath=%s fsid=%lu", kDbType, Ul(fsid));
  RWMutexWriteLock lock;

  if (do_lock) {
    lock.Grab(mMapMutex, __FUNCTION__, __FILE__, __LINE__);
  }

  auto it = mDbMap.find(fsid);

  if (it == mDbMap.end()) {
    return false;
  }

  if (!it->second->detachDb()) {
    return false;
  }

  mDbMap.erase(it);
  return true;
}

void FmdDbMapHandler::Shutdown()
{
  // Collect the ids first: ShutdownDB erases from the map.
  std::vector<fsid_t> ids;
  {
    MAP_READ_LOCK(lock);

    for (const auto& entry : mDbMap) {
      ids.push_back(entry.first);
    }
  }

  // No lock is held between the two loops, so an id may have vanished in the meantime; ShutdownDB
  // then just returns false.
  for (fsid_t fsid : ids) {
    (void) ShutdownDB(fsid, true);
  }

  MAP_WRITE_LOCK(lock);
  // Drops the entries whose detach failed, so the map is empty afterwards in any case.
  mDbMap.clear();
}

// Stops at the first database that cannot be trimmed and leaves the ones after it untouched.
// Holding mMapMutex shared throughout delays SetDBFile and ShutdownDB until the pass is over.
bool FmdDbMapHandler::TrimDB()
{
  MAP_READ_LOCK(lock);

  for (const auto& [fsid, db] : mDbMap) {
    kiv_static_info("Trimming fsid=%llu ", Ull(fsid));

    if (!db->trimDb()) {
      kiv_static_err("Cannot trim the DB file for fsid=%llu ", Ull(fsid));
      return false;
    }

    kiv_static_info("Trimmed %s DB file for fsid=%llu ", kDbType, Ull(fsid));
  }

  return true;
}

// Deletes the records but keeps the database attached and registered, so it can take new records
// at once.
bool FmdDbMapHandler::ResetDB(fsid_t fsid)
{
  MAP_WRITE_LOCK(lock);
  FsWriteLock fs_wr_lock(this, fsid);
  DbMapT* db = FindDb(fsid);

  if (!db) {
    return false;
  }

  if (!db->clear()) {
    kiv_err("unable to delete all from fst table");
    return false;
  }

  return true;
}

long long FmdDbMapHandler::GetNumFiles(fsid_t fsid)
{
  MAP_READ_LOCK(lock);
  FsReadLock fs_rd_lock(this, fsid);
  DbMapT* db = FindDb(fsid);
  // An unregistered file system gives 0, the same as an empty database.
  return db ? static_cast<long long>(db->size()) : 0;
}

uint32_t FmdDbMapHandler::GetNumFileSystems()
{
  MAP_READ_LOCK(lock);
  return static_cast<uint32_t>(mDbMap.size());
}

bool FmdDbMapHandler::IsSyncing(fsid_t fsid)
{
  RWMutexReadLock lock(mSyncMapMutex, __FUNCTION__, __FILE__, __LINE__);
  // A file system whose status was never set counts as not syncing. find is used because
  // operator[] would insert an entry under a lock that is only shared.
  auto it = mIsSyncing.find(fsid);
  return it != mIsSyncing.end() && it->second;
}

void FmdDbMapHandler::SetSyncStatus(fsid_t fsid, bool is_syncing)
{
  RWMutexWriteLock lock(mSyncMapMutex, __FUNCTION__, __FILE__, __LINE__);
  mIsSyncing[fsid] = is_syncing;
}

//------------------------------------------------------------------------------
// Plain read and write (callers hold the locks)
//------------------------------------------------------------------------------
std::pair<bool, FmdHelper>
FmdDbMapHandler::LocalRetrieveFmd(fileid_t fid, fsid_t fsid)
{
  FmdHelper fmd(EmptyRecord());
  DbMapT* db = FindDb(fsid);

  if (!db) {
    kiv_crit("msg=\"db not open\" dbpath=%s fsid=%lu", kDbType, Ul(fsid));
    return {false, std::move(fmd)};
  }

  DbMapT::Tval val;

  if (!db->get(FidToKey(fid), &val)) {
    return {false, std::move(fmd)};
  }

  // A value that does not parse still counts as found: the record checks of
  // the callers refuse it, and nothing overwrites it on their behalf.
  if (!fmd.mProtoFmd.ParsePartialFromString(val.value)) {
    kiv_err("msg=\"stored value is not a record\" fxid=%08llx fsid=%lu "
            "value_sz=%lu", Ull(fid), Ul(fsid),
            static_cast<unsigned long>(val.value.size()));
  }

  return {true, std::move(fmd)};
}

std::pair<FmdHandler::RecordState, FmdHelper>
FmdDbMapHandler::LocalRetrieveChecked(fileid_t fid, fsid_t fsid)
{
  // The result is built in place and handed back as it is: every return
  // names it, so no record object (with its log identity) is copied or
  // moved on the way out.
  std::pair<RecordState, FmdHelper> out(RecordState::kAbsent, EmptyRecord());
  // An alias into the result, so parsing below fills the record that is returned.
  FmdHelper& fmd = out.second;
  DbMapT* db = FindDb(fsid);

  if (!db) {
    kiv_crit("msg=\"db not open\" dbpath=%s fsid=%lu", kDbType, Ul(fsid));
    return out;
  }

  DbMapT::Tval val;

  switch (db->getStatus(FidToKey(fid), &val)) {
  case DbMapT::GetStatus::kFound:
    break;

  case DbMapT::GetStatus::kAbsent:
    return out;

  // A failed read is reported like an undecodable value and not as absent, so that callers do not
  // mistake an existing record for a missing one.
  case DbMapT::GetStatus::kUndecodable:
  case DbMapT::GetStatus::kFailed:
    kiv_err("msg=\"stored value cannot be read as a record\" fxid=%08llx "
            "fsid=%lu", Ull(fid), Ul(fsid));
    out.first = RecordState::kUndecodable;
    return out;
  }

  if (!fmd.mProtoFmd.ParsePartialFromString(val.value)) {
    kiv_err("msg=\"stored value is not a record\" fxid=%08llx fsid=%lu "
            "value_sz=%lu", Ull(fid), Ul(fsid),
            static_cast<unsigned long>(val.value.size()));
    out.first = RecordState::kUndecodable;
    return out;
  }

  out.first = RecordState::kRecord;
  return out;
}

// Takes no lock itself: the caller must hold mMapMutex and the write lock of the file system. It
// stores the record as given, whereas Commit stamps new times first.
bool FmdDbMapHandler::LocalPutFmd(fileid_t fid, fsid_t fsid, const FmdHelper& fmd)
{
  std::string buf;
  // The partial form does not insist on required fields being set, matching the partial parse used
  // when records are read.
  fmd.mProtoFmd.SerializePartialToString(&buf);
  DbMapT* db = FindDb(fsid);

  if (!db) {
    return false;
  }

  return db->set(FidToKey(fid), buf, "") != 0;
}

//------------------------------------------------------------------------------
// Store interface
//------------------------------------------------------------------------------
bool FmdDbMapHandler::SyncRecords(fsid_t fsid)
{
  MAP_READ_LOCK(map_lock);
  DbMapT* db = FindDb(fsid);
  // The shared hold on mMapMutex keeps the database from being detached during the sync. The
  // per-file-system lock is not taken, so this call does not make commits wait.
  return db && db->syncToDisk();
}

// Modification and access time are overwritten in the caller's object too, even if the store fails
// afterwards. The target is chosen by the fsid and fid inside the record. With lockit false the
// caller must already hold mMapMutex and the file system's write lock, as LocalGetFmd does when it
// creates a record.
bool FmdDbMapHandler::Commit(FmdHelper* fmd, bool lockit)
{
  if (!fmd) {
    return false;
  }

  uint32_t sec, nsec;
  WallClock(sec, nsec);
  fmd->mProtoFmd.set_mtime(sec);
  fmd->mProtoFmd.set_atime(sec);
  fmd->mProtoFmd.set_mtime_ns(nsec);
  fmd->mProtoFmd.set_atime_ns(nsec);
  const fsid_t fsid = fmd->mProtoFmd.fsid();
  const fileid_t fid = fmd->mProtoFmd.fid();
  RWMutexReadLock map_lock;
  // Declared after map_lock so that it is released first, in the reverse order of taking. It is
  // optional because the lock is wanted only with lockit.
  std::optional<FsWriteLock> fs_wr_lock;

  if (lockit) {
    map_lock.Grab(mMapMutex, __FUNCTION__, __FILE__, __LINE__);
    fs_wr_lock.emplace(this, fsid);
  }

  if (FindDb(fsid)) {
    return LocalPutFmd(fid, fsid, *fmd);
  }

  kiv_crit("msg=\"DB not open\" dbpath=%s fsid=%lu", kDbType, Ul(fsid));
  return false;
}

std::unique_ptr<FmdHelper>
FmdDbMapHandler::LocalGetFmd(fileid_t fid, fsid_t fsid, bool force_retrieve,
                             bool do_create, uid_t uid, gid_t gid,
                             layoutid_t layoutid)
{
  // File id 0 stands for no file, so it is neither looked up nor created.
  if (fid == 0) {
    kiv_warning("msg=\"no such fmd in db\" fxid=0 fsid=%lu", Ul(fsid));
    return nullptr;
  }

  MAP_READ_LOCK(map_lock);

  if (!FindDb(fsid)) {
    kiv_crit("msg=\"no db object available\" fid=%08llx fid=%lu", Ull(fid),
             Ul(fsid));
    return nullptr;
  }

  {
    // This block ends before a record is created, because a thread that still held the read lock
    // would wait for itself when asking for the write lock. Every path with a stored record
    // returns inside the block.
    FsReadLock fs_rd_lock(this, fsid);
    auto [found, stored] = LocalRetrieveFmd(fid, fsid);

    if (found) {
      auto fmd = std::make_unique<FmdHelper>(std::move(stored));
      const auto& f = fmd->mProtoFmd;

      // Comes before the force_retrieve test, so even a forced read never returns a record of
      // another file. It also stops a value without any fields, whose fid is 0.
      if (f.fid() != fid || f.fsid() != fsid) {
        kiv_crit("msg=\"mismatch between requested fid/fsid and retrieved "
                 "ones\" fid=%08llx retrieved_fid=%08llx fsid=%lu "
                 "retrieved_fsid=%lu", Ull(fid), Ull(f.fid()), Ul(fsid),
                 Ul(f.fsid()));
        return nullptr;
      }

      // Skips the consistency checks below, for callers that need the record even if it is flagged
      // as damaged.
      if (force_retrieve) {
        return fmd;
      }

      // For these layouts neither the sizes nor the file checksum are compared; only a flagged
      // block checksum error refuses the record.
      if (fmdlayout::IsRain(f.lid())) {
        if (do_create) {
          return fmd;
        }

        if (f.blockcxerror() == 1) {
          kiv_crit("msg=\"blockxs error detected\" fxid=%08llx fsid=%lu",
                   Ull(fid), Ul(fsid));
          return nullptr;
        }

        return fmd;
      }

      // Here do_create also means that an existing record is returned without the size and
      // checksum checks.
      if (do_create) {
        return fmd;
      }

      // A disk or mgm size of 0 or UNDEF counts as not known and is not compared. With size 100, a
      // disksize of 0 passes while a disksize of 90 refuses the record. As a result, a known size
      // of 0 is not told apart from an unknown one.
      if ((f.disksize() && f.disksize() != FmdHelper::UNDEF &&
           f.disksize() != f.size()) ||
          (f.mgmsize() && f.mgmsize() != FmdHelper::UNDEF &&
           f.mgmsize() != f.size())) {
        kiv_crit("msg=\"size mismatch disk/mgm vs memory\" fxid=%08llx "
                 "fsid=%lu size=%llu disksize=%llu mgmsize=%llu", Ull(fid),
                 Ul(fsid), Ull(f.size()), Ull(f.disksize()), Ull(f.mgmsize()));
        return nullptr;
      }

      // An empty mgmchecksum means there is nothing to compare with. A differing diskchecksum is
      // only logged and does not refuse the record by itself.
      if (f.filecxerror() == 1 ||
          (!f.mgmchecksum().empty() && f.mgmchecksum() != f.checksum())) {
        kiv_crit("msg=\"checksum error flagged/detected\" fxid=%08llx "
                 "fsid=%lu checksum=%s diskchecksum=%s mgmchecksum=%s "
                 "filecxerror=%d blockcxerror=%d", Ull(fid), Ul(fsid),
                 f.checksum().c_str(), f.diskchecksum().c_str(),
                 f.mgmchecksum().c_str(), static_cast<int>(f.filecxerror()),
                 static_cast<int>(f.blockcxerror()));
        return nullptr;
      }

      return fmd;
    }
  }

  if (!do_create) {
    kiv_warning("msg=\"no fmd record found\" fid=%08llx fsid=%lu", Ull(fid),
                Ul(fsid));
    return nullptr;
  }

  uint32_t sec, nsec;
  WallClock(sec, nsec);
  FmdHelper fresh(0, 0);
  fresh.Reset();
  FsWriteLock fs_wr_lock(this, fsid);
  auto& f = fresh.mProtoFmd;
  f.set_fsid(fsid);
  f.set_fid(fid);
  f.set_uid(uid);
  f.set_gid(gid);
  // The record keeps 32 bits of the layout id; any higher bits are dropped.
  f.set_lid(static_cast<uint32_t>(layoutid));
  f.set_ctime(sec);
  f.set_mtime(sec);
  f.set_atime(sec);
  f.set_ctime_ns(nsec);
  f.set_mtime_ns(nsec);
  f.set_atime_ns(nsec);
  auto fmd = std::make_unique<FmdHelper>(fresh);

  // lockit is false because both locks are already held. Commit reads the clock again, so the
  // stored mtime and atime can be slightly later than ctime.
  if (Commit(fmd.get(), false)) {
    kiv_debug("msg=\"return fmd object\" fid=%08llx fsid=%lu", Ull(fid),
              Ul(fsid));
    return fmd;
  }

  kiv_crit("msg=\"failed to commit fmd to db\" fid=%08llx fsid=%lu", Ull(fid),
           Ul(fsid));
  return nullptr;
}

// The unnamed drop_file argument is ignored: this store removes only its record and leaves the
// data file alone. An unknown file system is passed over silently.
void FmdDbMapHandler::LocalDeleteFmd(fileid_t fid, fsid_t fsid, bool)
{
  MAP_READ_LOCK(map_lock);
  FsWriteLock fs_wr_lock(this, fsid);
  DbMapT* db = FindDb(fsid);

  if (db) {
    db->remove(FidToKey(fid));
  }
}

bool FmdDbMapHandler::UpdateWithDiskInfo(fsid_t fsid, fileid_t fid,
    unsigned long long disk_size, const std::string& disk_xs,
    unsigned long check_ts_sec, bool filexs_err, bool blockxs_err,
    bool layout_err)
{
  if (!fid) {
    kiv_err("%s", "msg=\"skipping insert of file with fid=0\"");
    return false;
  }

  MAP_READ_LOCK(map_lock);
  FsWriteLock fs_wr_lock(this, fsid);
  // The qualified call runs the base version; an unqualified one would come back to this override.
  // The write lock spans the whole update, so other users of that lock see the record before or
  // after it, not between its steps.
  return FmdHandler::UpdateWithDiskInfo(fsid, fid, disk_size, disk_xs,
                                        check_ts_sec, filexs_err, blockxs_err,
                                        layout_err);
}

bool FmdDbMapHandler::UpdateWithMgmInfo(fsid_t fsid, fileid_t fid,
                                        unsigned long long cid,
                                        unsigned long lid,
                                        unsigned long long mgmsize,
                                        std::string mgmchecksum, uid_t uid,
                                        gid_t gid, unsigned long long ctime,
                                        unsigned long long ctime_ns,
                                        unsigned long long mtime,
                                        unsigned long long mtime_ns,
                                        int layouterror, std::string locations)
{
  if (!fid) {
    kiv_err("%s", "msg=\"skip inserting file with fid=0\"");
    return false;
  }

  // Same pattern as UpdateWithDiskInfo: both locks are taken here, around the whole base class
  // update.
  MAP_READ_LOCK(map_lock);
  FsWriteLock fs_wr_lock(this, fsid);
  return FmdHandler::UpdateWithMgmInfo(fsid, fid, cid, lid, mgmsize,
                                       std::move(mgmchecksum), uid, gid, ctime,
                                       ctime_ns, mtime, mtime_ns, layouterror,
                                       std::move(locations));
}

bool FmdDbMapHandler::ResetDiskInformation(fsid_t fsid)
{
  return ResetAllFmd(fsid, FmdHandler::ResetFmdDiskInfo);
}

bool FmdDbMapHandler::ResetMgmInformation(fsid_t fsid)
{
  return ResetAllFmd(fsid, FmdHandler::ResetFmdMgmInfo);
}

bool FmdDbMapHandler::ClearOrphanFlags(fsid_t fsid)
{
  return ResetAllFmd(fsid, FmdHandler::ClearFmdOrphanFlag);
}

// Runs f over the serialized form of each record and writes back what it returns; an empty result
// leaves that record as it is. The write lock is held for the whole pass, so other reads and
// writes of this file system wait until it ends.
bool FmdDbMapHandler::ResetAllFmd(
  fsid_t fsid, const std::function<std::string(const std::string&)>& f)
{
  MAP_READ_LOCK(map_lock);
  FsWriteLock fs_wr_lock(this, fsid);
  DbMapT* db = FindDb(fsid);

  if (!db) {
    kiv_crit("no %s DB open for fsid=%llu", kDbType, Ull(fsid));
    return false;
  }

  const DbMapT::Tkey* k = nullptr;
  const DbMapT::Tval* v = nullptr;
  size_t cnt = 0;
  db->beginSetSequence();
  db->beginIter(false);

  while (db->iterate(&k, &v, false)) {
    // Counts every record visited, including those for which f returned nothing and no set was
    // made, so it can exceed the number of rewrites.
    ++cnt;
    std::string nv = f(v->value);

    if (!nv.empty()) {
      // A rewrite is a new version of the record (never 0: that marks a
      // removal inside the sequence).
      uint64_t seq = v->seqid + 1 ? v->seqid + 1 : 1;
      DbMapT::Tval rec("", seq, "", std::move(nv), "");
      db->set(*k, DbMapT::TvalSlice(rec));
    }
  }

  size_t applied = db->endSetSequence();

  if (applied != cnt) {
    kiv_err("unable to update fsid=%lu", Ul(fsid));
    return false;
  }

  return true;
}

// Drops records flagged as orphan or unregistered whose data file is gone. Returns false without
// looking at anything while the file system is syncing, and true when no database is registered,
// as there is nothing to remove then.
bool FmdDbMapHandler::RemoveGhostEntries(const char* fs_root, fsid_t fsid)
{
  kiv_static_info("fsid=%lu", Ul(fsid));

  if (IsSyncing(fsid)) {
    return false;
  }

  // Ids are collected under the read lock and deleted after it is released: LocalDeleteFmd takes
  // the write lock of the same file system and would block for ever inside the loop.
  std::vector<fileid_t> to_delete;
  {
    MAP_READ_LOCK(map_lock);
    FsReadLock fs_rd_lock(this, fsid);
    DbMapT* db = FindDb(fsid);

    if (!db) {
      return true;
    }

    kiv_static_info("msg=\"verifying %d entries on fsid=%lu\"",
                    static_cast<int>(db->size()), Ul(fsid));
    const DbMapT::Tkey* k = nullptr;
    const DbMapT::Tval* v = nullptr;
    db->beginIter(false);

    while (db->iterate(&k, &v, false)) {
      fileid_t fid = 0;

      // Keys of another length were not written by this store: left alone.
      if (!KeyToFid(*k, fid)) {
        continue;
      }

      FmdHelper fmd(EmptyRecord());
      fmd.mProtoFmd.ParsePartialFromString(v->value);
      const int64_t lerr = fmd.mProtoFmd.layouterror();

      // Records without a layout error can never meet the condition below, so they are spared the
      // path lookup and the stat call.
      if (lerr == 0) {
        continue;
      }

      std::string path = kiv::common::FileId::FidPrefix2FullPath(
                           kiv::common::FileId::Fid2Hex(fid).c_str(), fs_root);

      if (path.empty()) {
        continue;
      }

      struct stat buf;

      // Only these two errors show that the file is missing. Others, such as EACCES or EIO, say
      // nothing about its existence, so the record stays. One of the two flags is enough: a record
      // with some other layout error is kept even if its file is gone.
      if (::stat(path.c_str(), &buf) != 0 && (errno == ENOENT || errno == ENOTDIR) &&
          (lerr & (FmdHelper::kOrphan | FmdHelper::kUnregistered))) {
        kiv_static_info("msg=\"push back for deletion\" fxid=%08llx", Ull(fid));
        to_delete.push_back(fid);
      }
    }
  }

  for (fileid_t fid : to_delete) {
    LocalDeleteFmd(fid, fsid, false);
    kiv_static_info("msg=\"removed FMD ghost entry\" fxid=%08llx fsid=%d",
                    Ull(fid), static_cast<int>(fsid));
  }

  return true;
}

bool FmdDbMapHandler::GetInconsistencyStatistics(fsid_t fsid,
    StatMap& statistics, FidSetMap& fidset)
{
  MAP_READ_LOCK(map_lock);
  DbMapT* db = FindDb(fsid);

  // Returns before the caller's maps are cleared, so on false they still hold their earlier
  // content.
  if (!db) {
    return false;
  }

  fidset.clear();
  statistics.clear();

  // Each counter gets an entry up front, so that a zero is reported instead of a missing name when
  // no record has that problem.
  for (const char* name : {"mem_n", "d_sync_n", "m_sync_n", "d_mem_sz_diff",
                           "m_mem_sz_diff", "d_cx_diff", "m_cx_diff",
                           "unreg_n", "rep_diff_n", "rep_missing_n",
                           "blockxs_err", "orphans_n"}) {
    statistics[name] = 0;
  }

  // While syncing, the call succeeds with all counters at 0 and no file ids, so zeros here do not
  // prove that the records are consistent.
  if (IsSyncing(fsid)) {
    return true;
  }

  FsReadLock fs_rd_lock(this, fsid);
  const DbMapT::Tkey* k = nullptr;
  const DbMapT::Tval* v = nullptr;
  db->beginIter(false);

  while (db->iterate(&k, &v, false)) {
    FmdHelper fmd(EmptyRecord());
    fmd.mProtoFmd.ParsePartialFromString(v->value);
    kiv::common::CollectInconsistencies(fmd, statistics, fidset);
  }

  return true;
}

// Copies the records that the target does not have yet, leaving existing target records unchanged,
// so it can be run again after an interruption. The target must be another store: committing to
// this one would wait for the write lock while the read lock is held here.
void FmdDbMapHandler::ConvertAllFmd(fsid_t fsid, FmdHandler* target)
{
  if (!target) {
    return;
  }

  MAP_READ_LOCK(map_lock);
  FsReadLock fs_rd_lock(this, fsid);
  DbMapT* db = FindDb(fsid);

  if (!db) {
    return;
  }

  const DbMapT::Tkey* k = nullptr;
  const DbMapT::Tval* v = nullptr;
  db->beginIter(false);

  while (db->iterate(&k, &v, false)) {
    FmdHelper fmd(EmptyRecord()); // reset, fid and fsid 0
    fmd.mProtoFmd.ParsePartialFromString(v->value);

    // The check is made per record just before the commit; lockit is true because none of the
    // target's own locks are held here.
    if (!target->LocalRetrieveFmd(fmd.mProtoFmd.fid(), fsid).first) {
      target->Commit(&fmd, true);
    }
  }
}

} // namespace kiv::fst
