// LevelDB record store: databases, on-disk layout, attach rules, resets,
// statistics, ghost entries and conversion.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "fst/filemd/FmdDbMapHandler.hh"
#include "fst/utils/FileId.hh"
#include "standin/libKivCommon/DbMapLevelDb.hh"
#include "tests/fst/filemd/dbmaphandler_testutil.hh"

using namespace kiv::fst;
using kiv::common::FmdHelper;
using FsId = kiv::fst::fsid_t;
using kiv::common::RWMutexReadLock;
namespace fs = std::filesystem;

namespace {

// Several tests spell this number out in expected log texts such as "fsid=7", so changing it here
// means changing those strings too.
constexpr FsId kFs = 7;

// Builds the expected on-disk key without calling FidToKey, so the raw database checks do not
// depend on the code they test. 0x100 becomes the bytes 00 01 followed by six zeros.
std::string LeKey(uint64_t fid)
{
  std::string k;

  for (int i = 0; i < 8; ++i) {
    k.push_back(static_cast<char>((fid >> (8 * i)) & 0xff));
  }

  return k;
}

// Each test gets a new fixture, with its own empty directory and a handler that has nothing
// attached yet.
class DbStore : public ::testing::Test {
protected:
  // A failed ASSERT_TRUE leaves this helper but not the calling test, which runs on after the
  // failure is recorded. The same holds for Put.
  void Attach(FsId fsid = kFs) { ASSERT_TRUE(handler.SetDBFile(dir.c_str(), fsid)); }

  std::string DbPath(FsId fsid = kFs)
  {
    // Uses the handler's own naming function, so tests built on this path follow a change of the
    // scheme; FileNameScheme is the test that pins the format.
    return FmdDbMapHandler::DbFileName(dir.c_str(), fsid);
  }

  //! Commit a record with the given fields
  void Put(fileid_t fid, FsId fsid, uint64_t size, int64_t layouterror = 0)
  {
    FmdHelper f(fid, static_cast<int32_t>(fsid));
    f.mProtoFmd.set_size(size);
    // Size and disk size get the same value, so a later change to just one of them, as in the disk
    // reset test, can be told apart.
    f.mProtoFmd.set_disksize(size);
    f.mProtoFmd.set_diskchecksum("00000001");
    f.mProtoFmd.set_layouterror(layouterror);
    ASSERT_TRUE(handler.Commit(&f));
  }

  // Declared before the handler because members are destroyed in reverse order: the handler goes
  // first, and the directory is removed after it.
  kiv::test::TempDir dir;
  FmdDbMapHandler handler;
};

} // namespace

//------------------------------------------------------------------------------
// Database files and attach
//------------------------------------------------------------------------------
TEST(DbStoreNames, FileNameScheme)
{
  // The id is padded with zeros to at least four digits, and a longer one such as 12345 is kept
  // whole.
  EXPECT_EQ(FmdDbMapHandler::DbFileName("/md", 7), "/md/fmd.0007.LevelDB");
  EXPECT_EQ(FmdDbMapHandler::DbFileName("/md", 12345), "/md/fmd.12345.LevelDB");
  EXPECT_EQ(FmdDbMapHandler::DbFileName("/md", 0), "/md/fmd.0000.LevelDB");
  EXPECT_EQ(FmdDbMapHandler::DbFileName(nullptr, 1), "");
  // The suffix "/fmd.0001.LevelDB" has 17 characters, so 1010 + 17 = 1027 exceeds the limit and
  // gives an empty name. Below, 1006 + 17 = 1023 just fits.
  std::string longdir(1010, 'd');
  EXPECT_EQ(FmdDbMapHandler::DbFileName(longdir.c_str(), 1), ""); // > 1023
  std::string fits(1023 - std::string("/fmd.0001.LevelDB").size(), 'd');
  EXPECT_EQ(FmdDbMapHandler::DbFileName(fits.c_str(), 1).size(), 1023u);
  FmdDbMapHandler h;
  // A name that cannot be built makes the attach fail, and no file system is registered.
  EXPECT_FALSE(h.SetDBFile(longdir.c_str(), 1));
  EXPECT_EQ(h.GetNumFileSystems(), 0u);
}

TEST(DbStoreNames, KeysAreEightBytesLeastSignificantFirst)
{
  // All eight bytes differ, so any wrong byte order shows up.
  EXPECT_EQ(FmdDbMapHandler::FidToKey(0x1122334455667788ull),
            std::string("\x88\x77\x66\x55\x44\x33\x22\x11", 8));
  fileid_t fid = 0;
  // This key is ef cd ab and five zero bytes, so the conversion must go by the length of the
  // string and not stop at a zero byte.
  ASSERT_TRUE(FmdDbMapHandler::KeyToFid(LeKey(0xabcdef), fid));
  EXPECT_EQ(fid, 0xabcdefu);
  EXPECT_FALSE(FmdDbMapHandler::KeyToFid("short", fid));
}

TEST_F(DbStore, AttachCreatesTheDatabaseAndReattachKeepsRecords)
{
  kiv::test::LogCapture logs;
  Attach();
  EXPECT_TRUE(fs::is_directory(DbPath()));
  EXPECT_EQ(logs.Count(LOG_INFO, "LevelDB DB is now " + DbPath()), 1u);
  Put(0x10, kFs, 5);
  Attach(); // second boot of the same file system
  // LevelDB lets one opener at a time hold a database, so the second attach has to close the first
  // instance before opening again. The single shutdown line and the count of one file system show
  // the replacement.
  EXPECT_EQ(logs.Count(LOG_INFO, "msg=\"DB shutdown\" dbpath=LevelDB fsid=7"), 1u);
  EXPECT_EQ(handler.GetNumFileSystems(), 1u);
  EXPECT_EQ(handler.GetNumFiles(kFs), 1);
  auto fmd = handler.LocalGetFmd(0x10, kFs);
  ASSERT_NE(fmd, nullptr);
  EXPECT_EQ(fmd->mProtoFmd.size(), 5u);
}

TEST_F(DbStore, IndependentReaderFindsOneLittleEndianKeyPerRecord)
{
  Attach();
  // The ids sit around byte boundaries: 0xff fills one byte, 0x100 needs the second, and the last
  // one uses all eight.
  std::vector<uint64_t> fids = {1, 0xff, 0x100, 0xabcdef, 0x1122334455667788ull};

  for (uint64_t fid : fids) {
    // The low 16 bits serve as the size, so 0x1122334455667788 is stored with size 0x7788 and can
    // be recomputed in the check below.
    Put(fid, kFs, fid & 0xffff);
  }

  Put(0xff, kFs, 42);  // rewrite: second version of the same key
  Put(0x500, kFs, 1);
  handler.LocalDeleteFmd(0x500, kFs); // removed: no key left
  // The database must be closed before RawDump opens it. While the handler holds the LevelDB lock
  // that open fails, and RawDump returns an empty map.
  handler.Shutdown();
  auto raw = kiv::test::RawDump(DbPath());
  ASSERT_EQ(raw.size(), fids.size());
  std::regex stamp("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d#\\d{9}$");

  for (uint64_t fid : fids) {
    auto it = raw.find(LeKey(fid));
    ASSERT_NE(it, raw.end()) << std::hex << fid;
    EXPECT_EQ(it->first.size(), 8u);
    // The stored value is an envelope with sequence number, timestamp, writer and comment; the
    // serialized record is its value field and is parsed separately below.
    kiv::common::DbMapTypes::Tval v;
    ASSERT_TRUE(kiv::common::DecodeTval(it->second.data(), it->second.size(), &v));
    // The sequence number counts the versions of one key: 0xff was committed twice and has 2, the
    // others have 1.
    EXPECT_EQ(v.seqid, fid == 0xff ? 2u : 1u);
    EXPECT_TRUE(std::regex_match(v.timestampstr, stamp)) << v.timestampstr;
    // rfind with position 0 can match only at the start, so this is a prefix test; what follows
    // the prefix is left open.
    EXPECT_EQ(v.writer.rfind("dbmap0x", 0), 0u) << v.writer;
    EXPECT_EQ(v.comment, "");
    kiv::fst::FmdBase base;
    ASSERT_TRUE(base.ParsePartialFromString(v.value));
    EXPECT_EQ(base.fid(), fid);
    EXPECT_EQ(base.fsid(), kFs);
    EXPECT_EQ(base.size(), fid == 0xff ? 42u : (fid & 0xffff));
  }
}

TEST_F(DbStore, NeverRepairsADatabaseHeldByAnotherAndDoesNotRegisterIt)
{
  Attach();
  Put(0x10, kFs, 5);
  FmdDbMapHandler other;
  kiv::test::LogCapture logs;
  // The first handler still holds the LevelDB lock. An open refused for that reason must not be
  // treated as corruption, since a repair would move files that are in use.
  EXPECT_FALSE(other.SetDBFile(dir.c_str(), kFs));
  EXPECT_EQ(logs.Count(LOG_ERR, "failed to attach LevelDB database file " + DbPath()), 1u);
  // LevelDB's repair moves the files it sets aside into a "lost" subdirectory, so its absence
  // shows that none took place.
  EXPECT_FALSE(fs::exists(DbPath() + "/lost")); // no repair ran
  // The failed attach left nothing registered: "no database" paths
  EXPECT_EQ(other.GetNumFileSystems(), 0u);
  EXPECT_EQ(other.LocalGetFmd(0x10, kFs), nullptr);
  EXPECT_EQ(logs.Count(LOG_CRIT, "msg=\"no db object available\" fid=00000010 fid=7"), 1u);
  FmdHelper f(0x11, kFs);
  EXPECT_FALSE(other.Commit(&f));
  EXPECT_EQ(logs.Count(LOG_CRIT, "msg=\"DB not open\" dbpath=LevelDB fsid=7"), 1u);
  EXPECT_EQ(other.GetNumFiles(kFs), 0);
  // The holder is untouched
  auto fmd = handler.LocalGetFmd(0x10, kFs);
  ASSERT_NE(fmd, nullptr);
  EXPECT_EQ(handler.GetNumFiles(kFs), 1);
  // Once released, the other store attaches
  handler.Shutdown();
  EXPECT_TRUE(other.SetDBFile(dir.c_str(), kFs));
  EXPECT_NE(other.LocalGetFmd(0x10, kFs), nullptr);
}

TEST_F(DbStore, CorruptDatabaseIsRepairedOnAttach)
{
  Attach();
  Put(0x10, kFs, 5);
  ASSERT_TRUE(handler.TrimDB());
  handler.Shutdown();

  for (const auto& e : fs::directory_iterator(DbPath())) {
    if (e.path().filename().string().rfind("MANIFEST", 0) == 0) {
      // The manifest records which table files make up the database. With garbage in it a normal
      // open fails, while the files holding the record are left alone, so the attach has to
      // rebuild from those.
      std::ofstream(e.path(), std::ios::trunc) << "garbage";
    }
  }

  FmdDbMapHandler other;
  ASSERT_TRUE(other.SetDBFile(dir.c_str(), kFs));
  auto fmd = other.LocalGetFmd(0x10, kFs);
  ASSERT_NE(fmd, nullptr);
  EXPECT_EQ(fmd->mProtoFmd.size(), 5u);
}

TEST_F(DbStore, ShutdownDetachesEveryFileSystem)
{
  for (FsId id : {1u, 2u, 3u}) {
    Attach(id);
    Put(0x10 + id, id, id);
  }

  EXPECT_EQ(handler.GetNumFileSystems(), 3u);
  EXPECT_TRUE(handler.ShutdownDB(2, true));
  // The second call returns false because file system 2 is no longer attached; Shutdown then
  // handles the remaining 1 and 3.
  EXPECT_FALSE(handler.ShutdownDB(2, true));
  handler.Shutdown();
  EXPECT_EQ(handler.GetNumFileSystems(), 0u);

  // every database was closed: the plain library can open each
  for (FsId id : {1u, 2u, 3u}) {
    // The size of 1 checks two things at once: the record is there, and the open worked, because
    // RawDump returns an empty map for a database that is still locked.
    EXPECT_EQ(kiv::test::RawDump(DbPath(id)).size(), 1u) << id;
  }

  handler.Shutdown(); // nothing left: harmless
  Attach(3);
  EXPECT_EQ(handler.GetNumFiles(3), 1);
}

TEST_F(DbStore, CachedModeAnswersFromMemory)
{
  // The fixture has already constructed the handler, so its constructor cannot see this variable.
  // It is unset right after the attach to keep the mode out of later tests in the same process.
  setenv("KIV_FST_CACHE_LEVELDB", "1", 1);
  Attach();
  unsetenv("KIV_FST_CACHE_LEVELDB");
  Put(0x10, kFs, 5);
  Put(0x11, kFs, 6);
  EXPECT_EQ(handler.GetNumFiles(kFs), 2);
  auto fmd = handler.LocalGetFmd(0x11, kFs);
  ASSERT_NE(fmd, nullptr);
  EXPECT_EQ(fmd->mProtoFmd.size(), 6u);
  handler.Shutdown();
  // Caching does not replace the store on disk: both records are in the database after the
  // shutdown.
  EXPECT_EQ(kiv::test::RawDump(DbPath()).size(), 2u);
}

TEST_F(DbStore, CommitWithoutDatabase)
{
  kiv::test::LogCapture logs;
  EXPECT_FALSE(handler.Commit(nullptr));
  FmdHelper f(0x10, 9);
  EXPECT_FALSE(handler.Commit(&f));
  EXPECT_EQ(logs.Count(LOG_CRIT, "msg=\"DB not open\" dbpath=LevelDB fsid=9"), 1u);
  EXPECT_NE(f.mProtoFmd.mtime(), 0u); // stamped before the store was asked
}

//------------------------------------------------------------------------------
// Record rules under the store's locks
//------------------------------------------------------------------------------
TEST_F(DbStore, DiskAndManagerUpdates)
{
  Attach();
  kiv::test::LogCapture logs;
  EXPECT_FALSE(handler.UpdateWithDiskInfo(kFs, 0, 1, "x", 0, false, false, false));
  EXPECT_EQ(logs.Count(LOG_ERR, "msg=\"skipping insert of file with fid=0\""), 1u);
  EXPECT_FALSE(handler.UpdateWithMgmInfo(kFs, 0x20, 1, 0x12, 10, "aa", 1, 1, 0,
                                         0, 0, 0, 0, "7,"));
  EXPECT_EQ(handler.GetNumFiles(kFs), 0); // manager updates never create
  // The disk update creates the record, which is why the same manager update that failed above
  // succeeds after it.
  ASSERT_TRUE(handler.UpdateWithDiskInfo(kFs, 0x20, 10, "abcd", 99, false, false,
                                         false));
  ASSERT_TRUE(handler.UpdateWithMgmInfo(kFs, 0x20, 1, 0x12, 10, "abcd", 1, 1, 0,
                                        0, 0, 0, 0, "7,"));
  auto fmd = handler.LocalGetFmd(0x20, kFs);
  ASSERT_NE(fmd, nullptr);
  // The two updates fill separate fields: the manager's values arrive without disturbing the disk
  // size or the check time of 99.
  EXPECT_EQ(fmd->mProtoFmd.disksize(), 10u);
  EXPECT_EQ(fmd->mProtoFmd.mgmsize(), 10u);
  EXPECT_EQ(fmd->mProtoFmd.checktime(), 99u);
}

TEST_F(DbStore, ResetDiskInformationRewritesEveryRecordWithNewVersion)
{
  Attach();

  for (fileid_t fid = 1; fid <= 5; ++fid) {
    Put(fid, kFs, 100);
  }

  ASSERT_TRUE(handler.ResetDiskInformation(kFs));

  for (fileid_t fid = 1; fid <= 5; ++fid) {
    auto fmd = handler.LocalGetFmd(fid, kFs, true);
    ASSERT_NE(fmd, nullptr);
    // The reset clears what was learned from the disk, while the record's own size of 100 stays.
    EXPECT_EQ(fmd->mProtoFmd.disksize(), FmdHelper::UNDEF);
    EXPECT_EQ(fmd->mProtoFmd.diskchecksum(), "");
    EXPECT_EQ(fmd->mProtoFmd.size(), 100u);
  }

  handler.Shutdown();
  auto raw = kiv::test::RawDump(DbPath());
  ASSERT_EQ(raw.size(), 5u);

  for (const auto& [k, val] : raw) {
    kiv::common::DbMapTypes::Tval v;
    ASSERT_TRUE(kiv::common::DecodeTval(val.data(), val.size(), &v));
    // One version from Put and one from the reset, so each record was rewritten exactly once.
    EXPECT_EQ(v.seqid, 2u);
  }
}

TEST_F(DbStore, ResetWithOneEmptyResultReportsFailure)
{
  Attach();

  for (fileid_t fid = 1; fid <= 4; ++fid) {
    Put(fid, kFs, 100);
  }

  kiv::test::LogCapture logs;
  // Takes a serialized record and returns its replacement. The helper's zero ids are placeholders
  // that the parse overwrites, and fid 3 gets an empty result to provoke the failure.
  auto f = [](const std::string& in) -> std::string {
    FmdHelper r(0, 0);
    r.mProtoFmd.ParsePartialFromString(in);

    if (r.mProtoFmd.fid() == 3) {
      return "";
    }

    r.mProtoFmd.set_size(7);
    std::string out;
    r.mProtoFmd.SerializePartialToString(&out);
    return out;
  };
  EXPECT_FALSE(handler.ResetAllFmd(kFs, f));
  EXPECT_EQ(logs.Count(LOG_ERR, "unable to update fsid=7"), 1u);

  for (fileid_t fid = 1; fid <= 4; ++fid) {
    auto fmd = handler.LocalGetFmd(fid, kFs, true);
    ASSERT_NE(fmd, nullptr);
    // One failed record neither stops the walk nor undoes the rest: sizes end as 7, 7, 100, 7
    // although the call returned false.
    EXPECT_EQ(fmd->mProtoFmd.size(), fid == 3 ? 100u : 7u);
  }

  // File system 8 was never attached, so the call fails with a log line of its own.
  EXPECT_FALSE(handler.ResetAllFmd(8, f));
  EXPECT_EQ(logs.Count(LOG_CRIT, "no LevelDB DB open for fsid=8"), 1u);
}

TEST_F(DbStore, ResetDbTrimAndCounts)
{
  Attach();
  Attach(8);
  Put(1, kFs, 1);
  Put(2, kFs, 1);
  Put(3, 8, 1);
  EXPECT_EQ(handler.GetNumFiles(kFs), 2);
  // A file system that is not attached counts as 0 files, so this result alone does not tell it
  // from an empty one.
  EXPECT_EQ(handler.GetNumFiles(99), 0);
  kiv::test::LogCapture logs;
  EXPECT_TRUE(handler.TrimDB());
  // The trailing space belongs to the message: LogCapture compares whole texts and strips only
  // newlines from the end.
  EXPECT_EQ(logs.Count(LOG_INFO, "Trimming fsid=7 "), 1u);
  EXPECT_EQ(logs.Count(LOG_INFO, "Trimmed LevelDB DB file for fsid=8 "), 1u);
  EXPECT_TRUE(handler.ResetDB(kFs));
  EXPECT_EQ(handler.GetNumFiles(kFs), 0);
  EXPECT_EQ(handler.GetNumFiles(8), 1);
  EXPECT_FALSE(handler.ResetDB(99));
}

//------------------------------------------------------------------------------
// Walks
//------------------------------------------------------------------------------
TEST_F(DbStore, InconsistencyStatistics)
{
  // Both maps start with leftovers, to show that a successful call replaces their content and does
  // not add to it.
  FmdHandler::StatMap stats = {{"stale", 5}};
  FmdHandler::FidSetMap fids = {{"stale", {1}}};
  EXPECT_FALSE(handler.GetInconsistencyStatistics(kFs, stats, fids));
  Attach();
  Put(1, kFs, 10);
  Put(2, kFs, 10, FmdHelper::kOrphan);
  Put(3, kFs, 10);
  handler.SetSyncStatus(kFs, true);
  EXPECT_TRUE(handler.IsSyncing(kFs));
  // During a sync the call still succeeds but reports all 12 counters as zero. A surviving "stale"
  // entry with its 5 would fail the loop below.
  ASSERT_TRUE(handler.GetInconsistencyStatistics(kFs, stats, fids));
  EXPECT_EQ(stats.size(), 12u);

  for (const auto& [name, n] : stats) {
    EXPECT_EQ(n, 0u) << name;
  }

  EXPECT_TRUE(fids.empty());
  handler.SetSyncStatus(kFs, false);
  ASSERT_TRUE(handler.GetInconsistencyStatistics(kFs, stats, fids));
  // With the sync over, the same records are counted: three in total, of which fid 2 is the one
  // orphan.
  EXPECT_EQ(stats["mem_n"], 3u);
  EXPECT_EQ(stats["orphans_n"], 1u);
  EXPECT_EQ(fids["orphans_n"], std::set<uint64_t>({2}));
  EXPECT_EQ(stats.count("stale"), 0u);
}

TEST_F(DbStore, RemoveGhostEntries)
{
  Attach();
  struct Row {
    fileid_t fid;
    int64_t layouterror;
    bool file_exists;
    bool removed;
  };
  // Removal needs both conditions: no file on disk, and an orphan or unregistered flag. 0x103 and
  // 0x105 have no file but lack such a flag, and 0x104 is an orphan whose file exists.
  const Row rows[] = {
    {0x101, FmdHelper::kOrphan, false, true},
    {0x102, FmdHelper::kUnregistered, false, true},
    {0x103, FmdHelper::kReplicaWrong, false, false},
    {0x104, FmdHelper::kOrphan, true, false},
    {0x105, 0, false, false},
  };
  std::string root = dir.path() + "/fsroot";

  for (const Row& r : rows) {
    Put(r.fid, kFs, 1, r.layouterror);

    if (r.file_exists) {
      std::string p = kiv::common::FileId::FidPrefix2FullPath(
                        kiv::common::FileId::Fid2Hex(r.fid).c_str(), root.c_str());
      fs::create_directories(fs::path(p).parent_path());
      std::ofstream(p) << "data";
    }
  }

  handler.SetSyncStatus(kFs, true);
  // While the file system is syncing the cleanup refuses to run, and all five records stay.
  EXPECT_FALSE(handler.RemoveGhostEntries(root.c_str(), kFs));
  EXPECT_EQ(handler.GetNumFiles(kFs), 5);
  handler.SetSyncStatus(kFs, false);
  kiv::test::LogCapture logs;
  EXPECT_TRUE(handler.RemoveGhostEntries(root.c_str(), kFs));
  EXPECT_EQ(logs.Count(LOG_INFO, "msg=\"verifying 5 entries on fsid=7\""), 1u);

  for (const Row& r : rows) {
    auto fmd = handler.LocalGetFmd(r.fid, kFs, true);
    // Compares two booleans: the lookup must be null exactly for the rows marked as removed.
    EXPECT_EQ(fmd == nullptr, r.removed) << std::hex << r.fid;
    char msg[128];
    snprintf(msg, sizeof(msg), "msg=\"removed FMD ghost entry\" fxid=%08llx fsid=7",
             (unsigned long long) r.fid);
    EXPECT_EQ(logs.Count(LOG_INFO, msg), r.removed ? 1u : 0u);
  }

  EXPECT_TRUE(handler.RemoveGhostEntries(root.c_str(), 99)); // no database
}

TEST_F(DbStore, ConvertAllFmdCopiesWhatTheTargetLacks)
{
  Attach();
  Put(1, kFs, 10);
  Put(2, kFs, 20);
  kiv::test::TempDir dir2;
  FmdDbMapHandler target;
  ASSERT_TRUE(target.SetDBFile(dir2.c_str(), kFs));
  // The target already has its own version of fid 2 with size 999. It must survive, and the
  // source's size of 20 must not replace it.
  FmdHelper existing(2, kFs);
  existing.mProtoFmd.set_size(999);
  ASSERT_TRUE(target.Commit(&existing));
  handler.ConvertAllFmd(kFs, &target);
  EXPECT_EQ(target.GetNumFiles(kFs), 2);
  auto one = target.LocalGetFmd(1, kFs, true);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->mProtoFmd.size(), 10u);
  auto two = target.LocalGetFmd(2, kFs, true);
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(two->mProtoFmd.size(), 999u);
  handler.ConvertAllFmd(99, &target); // no database: nothing
  EXPECT_EQ(target.GetNumFiles(kFs), 2);
}

TEST_F(DbStore, UnparsableValueIsRefusedNotOverwritten)
{
  Attach();
  {
    RWMutexReadLock lock(handler.MapMutex(), __FUNCTION__, __FILE__, __LINE__);
    FsWriteLock fs_lock(&handler, kFs);
    // Reach the map directly: a value that no record parser accepts
    FmdHelper f(0x10, kFs);
    // Stores an ordinary record to begin with; the unreadable bytes are written over it in the
    // next block, through the plain library.
    ASSERT_TRUE(handler.LocalPutFmd(0x10, kFs, f));
  }
  handler.Shutdown();
  {
    leveldb::DB* raw = nullptr;
    // Default options do not create a missing database, so this open also confirms that the
    // handler left one at the path.
    ASSERT_TRUE(leveldb::DB::Open(leveldb::Options(), DbPath(), &raw).ok());
    // The envelope itself is valid and decodes. Only the inner value is bad: three 0xff bytes are
    // an unfinished protobuf tag, so parsing the record fails.
    kiv::common::DbMapTypes::Tval v("ts", 1, "w", "\xff\xff\xff", "");
    raw->Put(leveldb::WriteOptions(), LeKey(0x10),
             kiv::common::EncodeTval(kiv::common::DbMapTypes::TvalSlice(v)));
    // Deleting the object closes the database and releases its lock, which the following attach
    // needs.
    delete raw;
  }
  Attach();
  kiv::test::LogCapture logs;
  EXPECT_EQ(handler.LocalGetFmd(0x10, kFs, false, true), nullptr);
  EXPECT_EQ(logs.Count(LOG_ERR,
                       "msg=\"stored value is not a record\" fxid=00000010 fsid=7 value_sz=3"),
            1u);
  handler.Shutdown();
  auto raw = kiv::test::RawDump(DbPath());
  kiv::common::DbMapTypes::Tval v;
  ASSERT_TRUE(kiv::common::DecodeTval(raw[LeKey(0x10)].data(), raw[LeKey(0x10)].size(), &v));
  // The same three bytes are still stored after the failed lookup and the shutdown, so nothing was
  // written in their place.
  EXPECT_EQ(v.value, "\xff\xff\xff");
}

TEST_F(DbStore, PerFileSystemLocksByHand)
{
  // No database is attached in this test, so the per file system locks have to work without one.
  handler.FsLockWrite(kFs);
  handler.FsUnlockWrite(kFs);
  {
    FsReadLock a(&handler, kFs);
    // Both locks are taken by the same thread, so an exclusive lock would block here for good.
    FsReadLock b(&handler, kFs); // readers share
  }
  kiv::test::LogCapture logs;
  handler.LocalDeleteFmd(1, 99); // no database: nothing, no line
  EXPECT_EQ(logs.Total(), 0u);
  // Unlocking a file system that was never locked ends the process
  EXPECT_DEATH(handler.FsUnlockRead(12345), "");
}
