// File-system converter: LevelDB records move into the attributes of the data
// files, one task per file, with the done marker.
#include "fst/filemd/FmdConverter.hh"
#include "fst/filemd/FmdAttrHandler.hh"
#include "fst/filemd/FmdDbMapHandler.hh"
#include "standin/libKivCommon/DbMapLevelDb.hh"
#include "tests/fst/filemd/TestLog.hh"
#include "tests/fst/filemd/XattrDir.hh"

#include <gtest/gtest.h>

#include <leveldb/db.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

using kiv::common::ExecutorMgr;
using kiv::common::ExecutorType;
using kiv::common::FmdHelper;
using kiv::fst::FileFSConversionDoneHandler;
using kiv::fst::FixedFSPathHandler;
using kiv::fst::FmdAttrHandler;
using kiv::fst::FmdConverter;
using kiv::fst::FmdDbMapHandler;
using kiv::test::LogWatch;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kFsid = 5;

class FmdConverterTest : public ::testing::TestWithParam<std::string> {
protected:
  void SetUp() override
  {
    mBase = kiv::test::MakeXattrDir("kivconv");

    if (mBase.empty()) {
      GTEST_SKIP() << "no file system with user extended attributes";
    }

    mRoot = mBase + "/fs";
    mMeta = mBase + "/.md"; // hidden from the walk of mRoot anyway
    fs::create_directories(mRoot);
    fs::create_directories(mMeta);
    std::ofstream(mRoot + "/.kivfsid") << kFsid;
    ASSERT_TRUE(mDb.SetDBFile(mMeta.c_str(), kFsid));
    mAttr = std::make_unique<FmdAttrHandler>(std::make_unique<FixedFSPathHandler>(mRoot));
  }

  void TearDown() override
  {
    mAttr.reset();

    if (!mBase.empty()) {
      mDb.ShutdownDB(kFsid, true);
      fs::remove_all(mBase);
    }
  }

  std::string DataPath(uint64_t fid) { return mAttr->GetPathHandler()->GetPath(fid, kFsid); }

  //! A data file at the scheme path of fid, with (optionally) its LevelDB
  //! record.
  std::string AddFile(uint64_t fid, bool with_record)
  {
    const std::string path = DataPath(fid);
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "data";

    if (with_record) {
      FmdHelper f(fid, kFsid);
      f.mProtoFmd.set_size(4);
      f.mProtoFmd.set_disksize(4);
      f.mProtoFmd.set_checksum("abcd0123");
      EXPECT_TRUE(mDb.Commit(&f));
    }

    return path;
  }

  void Touch(const std::string& path)
  {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "x";
  }

  bool HasAttr(const std::string& path)
  {
    return getxattr(path.c_str(), "user.kiv.fmd", nullptr, 0) >= 0;
  }

  std::string Marker() { return mRoot + "/.kivattrconverted"; }

  std::string mBase, mRoot, mMeta;
  FmdDbMapHandler mDb;
  std::unique_ptr<FmdAttrHandler> mAttr;
};

} // namespace

TEST_P(FmdConverterTest, ConvertsDataFilesSkipsHiddenAndMaps)
{
  const auto p1 = AddFile(0x1e240, true);
  Touch(p1 + ".xsmap");
  const auto p2 = AddFile(0x10, true);
  const auto p3 = AddFile(0x2710a, true); // another prefix directory
  const auto pMissing = AddFile(0x99, false);
  const std::string orphan = mRoot + "/.kivorphans/0000abcd";
  Touch(orphan);
  FmdHelper orec(0xabcd, kFsid);
  ASSERT_TRUE(mDb.Commit(&orec));
  const std::string badName = mRoot + "/00000000/notahexname";
  Touch(badName);

  LogWatch log;
  {
    FmdConverter conv(&mDb, mAttr.get(), 3, GetParam());
    conv.ConvertFS(mRoot);
  }

  for (const auto& p : {p1, p2, p3}) {
    EXPECT_TRUE(HasAttr(p)) << p;
  }
  EXPECT_FALSE(HasAttr(pMissing));
  EXPECT_FALSE(HasAttr(orphan));
  EXPECT_FALSE(HasAttr(p1 + ".xsmap"));
  auto [found, rec] = mAttr->LocalRetrieveFmd(p1);
  EXPECT_TRUE(found);
  EXPECT_EQ(rec.mProtoFmd.fid(), 0x1e240u);
  EXPECT_EQ(rec.mProtoFmd.checksum(), "abcd0123");

  EXPECT_EQ(log.Count(LOG_INFO, "msg=\"starting file system conversion\" fsid=5"), 1u);
  EXPECT_EQ(log.Count(LOG_INFO, "msg=\"conversion done\""), 4u);
  EXPECT_EQ(log.Count(LOG_INFO, "file=" + pMissing + ", fid=153, status=0"), 1u);
  EXPECT_EQ(log.Count(LOG_INFO, "file=" + p1 + ", fid=123456, status=1"), 1u);
  EXPECT_EQ(log.Count(LOG_INFO, "msg=\"conversion failed invalid fid\" file=" + badName), 1u);
  EXPECT_EQ(log.Count(LOG_INFO, "count=5 success_count=3"), 1u);
  EXPECT_EQ(log.Count(LOG_INFO, "msg=\"calling FmdConverter destructor done\""), 1u);
  EXPECT_TRUE(fs::exists(Marker()));
  EXPECT_EQ(fs::file_size(Marker()), 0u);
}

TEST_P(FmdConverterTest, SecondRunReturnsAtOnceAndKeepsTargetRecords)
{
  const auto p = AddFile(0x20, true);
  // A record already in the target is left as it is.
  FmdHelper existing(0x20, kFsid);
  existing.mProtoFmd.set_checksum("keepme");
  ASSERT_TRUE(mAttr->LocalPutFmd(p, existing));

  FmdConverter conv(&mDb, mAttr.get(), 2, GetParam());
  conv.ConvertFS(mRoot + "/"); // trailing slash names the same marker
  EXPECT_TRUE(fs::exists(Marker()));
  EXPECT_EQ(mAttr->LocalRetrieveFmd(p).second.mProtoFmd.checksum(), "keepme");

  LogWatch log;
  conv.ConvertFS(mRoot);
  EXPECT_EQ(log.Count(LOG_INFO, "starting file system conversion"), 0u);
}

TEST_P(FmdConverterTest, OnlyHiddenEntriesStillMarks)
{
  Touch(mRoot + "/.hidden/00000001");
  Touch(mRoot + "/00000000/00000001.xsmap");
  LogWatch log;
  FmdConverter conv(&mDb, mAttr.get(), 1, GetParam());
  conv.ConvertFS(mRoot, kFsid);
  EXPECT_EQ(log.Count(LOG_INFO, "count=0 success_count=0"), 1u);
  EXPECT_TRUE(fs::exists(Marker()));
}

TEST_P(FmdConverterTest, SymlinksToFilesConvertedToDirectoriesNotFollowed)
{
  const auto target = AddFile(0x30, true);
  // Link named like a file id, in a directory of its own, to the data file.
  const std::string linkDir = mRoot + "/links";
  fs::create_directories(linkDir);
  fs::create_symlink(target, linkDir + "/00000030");
  // Link to a directory holding a data file name: not descended.
  const std::string outside = mBase + "/outside";
  Touch(outside + "/00000031");
  fs::create_directory_symlink(outside, mRoot + "/dirlink");
  // A loop of links is passed over.
  fs::create_symlink(mRoot + "/loopb", mRoot + "/loopa");
  fs::create_symlink(mRoot + "/loopa", mRoot + "/loopb");

  LogWatch log;
  FmdConverter conv(&mDb, mAttr.get(), 2, GetParam());
  conv.ConvertFS(mRoot);
  EXPECT_EQ(log.Count(LOG_INFO, "file=" + linkDir + "/00000030, fid=48, status=1"), 1u);
  EXPECT_EQ(log.Count(LOG_INFO, "00000031"), 0u);
  EXPECT_EQ(log.Count(LOG_INFO, "count=2 success_count=2"), 1u);
  EXPECT_TRUE(fs::exists(Marker()));
}

// A data-file name that is a link to the file of another id is skipped (the
// record of its id is never written into the other file) and does not hold
// the marker back; a link whose target has its own id is converted.
TEST_P(FmdConverterTest, LinkToAFileOfAnotherIdIsNeverWrittenThrough)
{
  const auto other = AddFile(0x40, false);  // no record of its own
  AddFile(0x41, true);
  fs::remove(DataPath(0x41));
  fs::create_symlink(other, DataPath(0x41));
  // a link with its own id as target name, elsewhere in the tree
  const std::string real = mRoot + "/store/00000042";
  Touch(real);
  FmdHelper f(0x42, kFsid);
  f.mProtoFmd.set_size(1);
  ASSERT_TRUE(mDb.Commit(&f));
  fs::create_directories(fs::path(DataPath(0x42)).parent_path());
  fs::create_symlink(real, DataPath(0x42));
  LogWatch log;
  FmdConverter conv(&mDb, mAttr.get(), 2, GetParam());
  conv.ConvertFS(mRoot);
  EXPECT_FALSE(HasAttr(other));
  EXPECT_TRUE(log.Has(LOG_WARNING, "msg=\"skipping link to a file of another "
                      "id\" file=" + DataPath(0x41))) << log.Dump();
  ASSERT_TRUE(HasAttr(real));
  auto [found, rec] = mAttr->LocalRetrieveFmd(real);
  ASSERT_TRUE(found);
  EXPECT_EQ(rec.mProtoFmd.fid(), 0x42u);
  EXPECT_TRUE(fs::exists(Marker()));
}

// A target file that carries the record of another file does not count as
// converted: its record is replaced by its own.
TEST_P(FmdConverterTest, TargetRecordOfAnotherIdIsReplaced)
{
  const auto path = AddFile(0x50, true);
  FmdHelper foreign(0x51, kFsid);
  foreign.mProtoFmd.set_checksum("foreign");
  ASSERT_TRUE(mAttr->LocalPutFmd(path, foreign));
  FmdConverter conv(&mDb, mAttr.get(), 2, GetParam());
  conv.ConvertFS(mRoot);
  auto [found, rec] = mAttr->LocalRetrieveFmd(path);
  ASSERT_TRUE(found);
  EXPECT_EQ(rec.mProtoFmd.fid(), 0x50u);
  EXPECT_EQ(rec.mProtoFmd.checksum(), "abcd0123");
  EXPECT_TRUE(fs::exists(Marker()));
}

// Each file converted into a file without a record logs the ERROR line of
// the attribute look-up (no attribute yet) and the INFO line of the
// conversion, once each; a file holding its own record keeps it untouched
// and logs the skip instead; a missing data file is created with its record.
TEST_P(FmdConverterTest, PerFileLinesAndRecordsAlreadyThere)
{
  const auto fresh1 = AddFile(0x60, true);
  const auto fresh2 = AddFile(0x61, true);
  const auto kept = AddFile(0x62, true);
  FmdHelper own(0x62, kFsid);
  own.mProtoFmd.set_checksum("ownvalue");
  ASSERT_TRUE(mAttr->LocalPutFmd(kept, own));
  FmdHelper gone(0x63, kFsid);
  ASSERT_TRUE(mDb.Commit(&gone));
  LogWatch log;
  {
    FmdConverter conv(&mDb, mAttr.get(), 2, GetParam());
    conv.ConvertFS(mRoot);
    // The file of 0x63 is not on disk: not walked, converted directly.
    EXPECT_TRUE(conv.Convert(kFsid, DataPath(0x63)));
  }

  for (const auto& p : {fresh1, fresh2}) {
    EXPECT_EQ(log.Count(LOG_ERR, "Failed to Retrieve Fmd Attribute at path:" + p +
                        ", errno=61"), 1u) << p << log.Dump();
    // Same function name as the look-up that logs this line elsewhere.
    EXPECT_EQ(log.Count(LOG_ERR, "func=LocalRetrieveFmd"), 3u) << log.Dump();
    EXPECT_EQ(log.Count(LOG_INFO, "msg=\"conversion done\" file=" + p), 1u) << p;
    auto [found, rec] = mAttr->LocalRetrieveFmd(p);
    ASSERT_TRUE(found) << p;
    EXPECT_EQ(rec.mProtoFmd.checksum(), "abcd0123");
    EXPECT_NE(rec.mProtoFmd.mtime(), 0u);
  }

  EXPECT_EQ(log.Count(LOG_ERR, "Failed to Retrieve Fmd Attribute at path:" + kept), 0u);
  EXPECT_EQ(log.Count(LOG_INFO, "Skipping Conversion as target already has filemd"), 1u);
  auto [found, rec] = mAttr->LocalRetrieveFmd(kept);
  ASSERT_TRUE(found);
  EXPECT_EQ(rec.mProtoFmd.checksum(), "ownvalue");
  // The missing file: its look-up failed with ENOENT, then it was created.
  const std::string created = DataPath(0x63);
  EXPECT_EQ(log.Count(LOG_ERR, "Failed to Retrieve Fmd Attribute at path:" + created +
                      ", errno=2"), 1u) << log.Dump();
  EXPECT_TRUE(HasAttr(created));
  EXPECT_EQ(log.Count(LOG_INFO, "count=3 success_count=3"), 1u);
}

// Stored values that do not decode (as database values or as records), and
// a record naming another file id than its key: none is converted, each is
// logged and counted as failed (no marker), and nothing is written for an id
// read from inside a value.
TEST_P(FmdConverterTest, UndecodableAndForeignValuesAreFailuresNotWrites)
{
  const auto good = AddFile(0x63, true);
  const std::vector<uint64_t> bad = {0x60, 0x61, 0x62};

  for (uint64_t fid : bad) {
    AddFile(fid, false);
  }

  ASSERT_TRUE(mDb.ShutdownDB(kFsid, true));
  {
    leveldb::DB* raw = nullptr;
    ASSERT_TRUE(leveldb::DB::Open(leveldb::Options(),
                                  FmdDbMapHandler::DbFileName(mMeta.c_str(), kFsid),
                                  &raw).ok());
    std::unique_ptr<leveldb::DB> guard(raw);
    auto put = [&](uint64_t fid, const std::string& value) {
      ASSERT_TRUE(raw->Put(leveldb::WriteOptions(), FmdDbMapHandler::FidToKey(fid),
                           value).ok());
    };
    using kiv::common::DbMapT;
    auto envelope = [](const std::string& payload) {
      DbMapT::Tval v("1700000000", 1, "test", payload, "");
      return kiv::common::EncodeTval(DbMapT::TvalSlice(v));
    };
    put(0x60, "garbage");                  // not a database value
    put(0x61, envelope("\xff\xff\xff"));    // not a record
    FmdHelper foreign(999, kFsid);         // another file id than its key
    foreign.mProtoFmd.set_size(1);
    std::string bytes;
    foreign.mProtoFmd.SerializePartialToString(&bytes);
    put(0x62, envelope(bytes));
  }
  ASSERT_TRUE(mDb.SetDBFile(mMeta.c_str(), kFsid));
  LogWatch log;
  FmdConverter conv(&mDb, mAttr.get(), 2, GetParam());
  conv.ConvertFS(mRoot);
  EXPECT_TRUE(HasAttr(good));

  for (uint64_t fid : bad) {
    EXPECT_FALSE(HasAttr(DataPath(fid))) << fid;
  }

  EXPECT_FALSE(fs::exists(DataPath(999)));
  EXPECT_FALSE(fs::exists(DataPath(0)));
  EXPECT_FALSE(fs::exists(Marker()));
  EXPECT_TRUE(log.Has(LOG_ERR, "failed_count=3")) << log.Dump();
  EXPECT_EQ(log.Count(LOG_ERR, "msg=\"record not stored in target\""), 3u);
}

TEST_P(FmdConverterTest, MissingRootReportsWalkErrorWithoutMarker)
{
  LogWatch log;
  FmdConverter conv(&mDb, mAttr.get(), 1, GetParam());
  const std::string missing = mBase + "/nothere";
  conv.ConvertFS(missing, kFsid);
  EXPECT_EQ(log.Count(LOG_ERR, "msg=\"walking fs tree ran into errors!\" err=No such file or directory"), 1u);
  EXPECT_FALSE(fs::exists(missing + "/.kivattrconverted"));
}

TEST_P(FmdConverterTest, FsidZeroRefusedWithoutMarker)
{
  const auto p = AddFile(0x40, true);
  LogWatch log;
  FmdConverter conv(&mDb, mAttr.get(), 1, GetParam());
  conv.ConvertFS(mRoot, 0);
  EXPECT_EQ(log.Count(LOG_ERR, "msg=\"refusing file system conversion without a "
                      "file-system id\" fspath=" + mRoot), 1u);
  EXPECT_EQ(log.Count(LOG_INFO, "starting file system conversion"), 0u);
  EXPECT_FALSE(HasAttr(p));
  EXPECT_FALSE(fs::exists(Marker()));
  // The overload that reads the id refuses a file system without ".kivfsid".
  fs::remove(mRoot + "/.kivfsid");
  conv.ConvertFS(mRoot);
  EXPECT_EQ(log.Count(LOG_ERR, "refusing file system conversion"), 2u);
  EXPECT_FALSE(fs::exists(Marker()));
}

//! Target store whose writes fail for chosen file ids.
class FailingAttrHandler : public FmdAttrHandler {
public:
  using FmdAttrHandler::FmdAttrHandler;
  bool Commit(FmdHelper* fmd, bool lockit = true) override
  {
    if (mFail.count(fmd->mProtoFmd.fid())) {
      return false;
    }

    return FmdAttrHandler::Commit(fmd, lockit);
  }
  std::set<uint64_t> mFail;
};

TEST_P(FmdConverterTest, StoreFailureHoldsMarkerBackNextRunFinishes)
{
  const auto ok = AddFile(0x50, true);
  const auto bad = AddFile(0x51, true);
  const auto norec = AddFile(0x52, false); // a miss: does not hold the marker
  FailingAttrHandler failing(std::make_unique<FixedFSPathHandler>(mRoot));
  failing.mFail.insert(0x51);
  LogWatch log;
  {
    FmdConverter conv(&mDb, &failing, 2, GetParam());
    conv.ConvertFS(mRoot);
  }
  EXPECT_TRUE(HasAttr(ok));
  EXPECT_FALSE(HasAttr(bad));
  EXPECT_EQ(log.Count(LOG_ERR, "msg=\"record not stored in target\" file=" + bad +
                      ", fid=81"), 1u);
  EXPECT_EQ(log.Count(LOG_ERR, "msg=\"conversion incomplete, done marker not set\" "
                      "count=3 success_count=1 failed_count=1"), 1u);
  EXPECT_EQ(log.Count(LOG_INFO, "set done marker"), 0u);
  EXPECT_FALSE(fs::exists(Marker()));

  // The next run walks again, keeps what is there and completes.
  FmdConverter conv(&mDb, mAttr.get(), 2, GetParam());
  conv.ConvertFS(mRoot);
  EXPECT_TRUE(HasAttr(bad));
  EXPECT_FALSE(HasAttr(norec));
  EXPECT_EQ(log.Count(LOG_INFO, "count=3 success_count=2"), 1u);
  EXPECT_TRUE(fs::exists(Marker()));
}

namespace {

//! A record with every field set, distinct per file id.
FmdHelper FullRecord(uint64_t fid, uint32_t fsid)
{
  FmdHelper f(fid, fsid);
  auto& p = f.mProtoFmd;
  p.set_cid(fid / 7 + 1);
  p.set_ctime(1600000000 + fid);
  p.set_ctime_ns(fid % 1000000000);
  p.set_checktime(1700000000 + fid);
  p.set_size(fid * 3);
  p.set_disksize(fid * 3 + (fid % 5 == 0)); // some disagree with the size
  p.set_mgmsize(fid * 3);
  p.set_checksum("c" + std::to_string(fid));
  p.set_diskchecksum("d" + std::to_string(fid));
  p.set_mgmchecksum("m" + std::to_string(fid));
  p.set_lid(0x100002 + (fid % 3));
  p.set_uid(1000 + fid % 17);
  p.set_gid(2000 + fid % 13);
  p.set_filecxerror(fid % 11 == 0);
  p.set_blockcxerror(fid % 19 == 0);
  p.set_layouterror(fid % 4);
  p.set_locations("5," + std::to_string(fid % 9 + 6) + ",");
  return f;
}

//! The record text without the times that a commit to the target restamps.
std::string WithoutCommitTimes(FmdHelper f)
{
  auto& p = f.mProtoFmd;
  p.clear_mtime();
  p.clear_mtime_ns();
  p.clear_atime();
  p.clear_atime_ns();
  return p.DebugString();
}

} // namespace

// A generated file system of a few thousand data files, with everything the
// walk has to pass over beside them.
TEST_P(FmdConverterTest, GeneratedFileSystemEndToEnd)
{
  constexpr uint64_t kFiles = 3000;
  std::vector<uint64_t> with_record, without_record;

  // Spread over a dozen prefix directories (file id / 10000).
  for (uint64_t i = 1; i <= kFiles; ++i) {
    const uint64_t fid = i * 41;
    const std::string path = DataPath(fid);

    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << i;

    if (i % 10 == 0) {
      without_record.push_back(fid);
      continue;
    }

    FmdHelper f = FullRecord(fid, kFsid);
    ASSERT_TRUE(mDb.Commit(&f));
    with_record.push_back(fid);

    if (i % 100 == 1) {
      Touch(path + ".xsmap"); // checksum maps are not data files
    }
  }

  // Entries the walk passes over. Their file ids have records, and their
  // scheme paths do not exist: converting any of them would create a file.
  const uint64_t kHiddenFid = 0xf0000001, kOrphanFid = 0xf0000002,
                 kDirLinkFid = 0xf0000003, kFileLinkFid = 0xf0000004;

  for (uint64_t fid : {kHiddenFid, kOrphanFid, kDirLinkFid, kFileLinkFid}) {
    FmdHelper f = FullRecord(fid, kFsid);
    ASSERT_TRUE(mDb.Commit(&f));
  }

  char name[32];
  snprintf(name, sizeof(name), "%08llx", (unsigned long long) kHiddenFid);
  Touch(mRoot + "/.hidden/" + name);
  snprintf(name, sizeof(name), "%08llx", (unsigned long long) kOrphanFid);
  Touch(mRoot + "/.kivorphans/" + name);
  const std::string outside = mBase + "/outside";
  snprintf(name, sizeof(name), "%08llx", (unsigned long long) kDirLinkFid);
  Touch(outside + "/" + name);
  fs::create_directory_symlink(outside, mRoot + "/linkeddir");
  // A data file kept elsewhere (under its own name) behind a link at its
  // own path: converted under the link's name, the attribute lands on the
  // link's target.
  snprintf(name, sizeof(name), "%08llx", (unsigned long long) kFileLinkFid);
  const std::string blob = mBase + "/store/" + name;
  Touch(blob);
  const std::string linkPath = DataPath(kFileLinkFid);
  fs::create_directories(fs::path(linkPath).parent_path());
  fs::create_symlink(blob, linkPath);
  with_record.push_back(kFileLinkFid);

  LogWatch log;
  {
    FmdConverter conv(&mDb, mAttr.get(), 8, GetParam());
    conv.ConvertFS(mRoot);
  }

  for (uint64_t fid : with_record) {
    const std::string path = DataPath(fid);
    auto [found, rec] = mAttr->LocalRetrieveFmd(path);
    ASSERT_TRUE(found) << path;
    auto [dbfound, dbrec] = mDb.LocalRetrieveFmd(fid, kFsid);
    ASSERT_TRUE(dbfound);
    ASSERT_EQ(WithoutCommitTimes(std::move(rec)), WithoutCommitTimes(std::move(dbrec)))
        << path;
  }

  for (uint64_t fid : without_record) {
    EXPECT_FALSE(HasAttr(DataPath(fid))) << DataPath(fid);
  }

  EXPECT_GE(getxattr(blob.c_str(), "user.kiv.fmd", nullptr, 0), 0);

  for (uint64_t fid : {kHiddenFid, kOrphanFid, kDirLinkFid}) {
    EXPECT_FALSE(fs::exists(DataPath(fid))) << DataPath(fid);
  }

  EXPECT_FALSE(HasAttr(mRoot + "/.kivorphans/f0000002"));
  EXPECT_FALSE(HasAttr(outside + "/f0000003"));
  EXPECT_EQ(log.Count(LOG_INFO, "f0000001"), 0u);
  EXPECT_EQ(log.Count(LOG_INFO, "f0000002"), 0u);
  EXPECT_EQ(log.Count(LOG_INFO, "f0000003"), 0u);
  EXPECT_EQ(log.Count(LOG_INFO, ".xsmap"), 0u);
  EXPECT_EQ(log.Count(LOG_INFO, "msg=\"conversion successful, set done marker\" "
                      "count=3001 success_count=2701"), 1u);
  EXPECT_TRUE(fs::exists(Marker()));

  // Second run: returns at once, without walking (a removed attribute is not
  // put back) and without writing the marker again.
  const auto stamp = fs::last_write_time(Marker());
  ASSERT_EQ(removexattr(DataPath(with_record.front()).c_str(), "user.kiv.fmd"), 0);
  {
    FmdConverter conv(&mDb, mAttr.get(), 8, GetParam());
    conv.ConvertFS(mRoot);
  }
  EXPECT_EQ(log.Count(LOG_INFO, "starting file system conversion"), 1u);
  EXPECT_EQ(log.Count(LOG_INFO, "set done marker"), 1u);
  EXPECT_FALSE(HasAttr(DataPath(with_record.front())));
  EXPECT_EQ(fs::last_write_time(Marker()), stamp);
}

// More files than the converter keeps in flight at once: the walk waits for
// tasks to finish part way through, several times, and every file's outcome
// still reaches the counts (misses, a store failure, conversions).
TEST_P(FmdConverterTest, RunLongerThanTheTaskWindowCountsEveryFile)
{
  // (fewer lines than the in-memory log keeps per level)
  const uint64_t kFiles = FmdConverter::kMaxTasksInFlight * 2 + 7;
  constexpr uint64_t kBadFid = 0x1234;
  uint64_t with_record = 0;

  for (uint64_t fid = 1; fid <= kFiles; ++fid) {
    const bool rec = fid % 9 != 0;
    with_record += rec;
    AddFile(fid, rec);
  }

  ASSERT_NE(kBadFid % 9, 0u);
  FailingAttrHandler failing(std::make_unique<FixedFSPathHandler>(mRoot));
  failing.mFail.insert(kBadFid);
  LogWatch log;
  {
    FmdConverter conv(&mDb, &failing, 3, GetParam());
    conv.ConvertFS(mRoot);
  }
  EXPECT_EQ(log.Count(LOG_INFO, "msg=\"conversion done\""), kFiles);
  EXPECT_EQ(log.Count(LOG_ERR, "msg=\"conversion incomplete, done marker not set\" "
                      "count=" + std::to_string(kFiles) +
                      " success_count=" + std::to_string(with_record - 1) +
                      " failed_count=1"), 1u);
  EXPECT_FALSE(fs::exists(Marker()));
  EXPECT_FALSE(HasAttr(DataPath(kBadFid)));

  for (uint64_t fid : {uint64_t(1), kFiles - 2, kFiles - 1, kFiles}) {
    EXPECT_EQ(HasAttr(DataPath(fid)), fid % 9 != 0) << fid;
  }
}

INSTANTIATE_TEST_SUITE_P(Executors, FmdConverterTest, ::testing::Values("folly", "std"));

TEST(FmdConverter, NullHandlersRefuse)
{
  LogWatch log;
  FmdConverter conv(nullptr, nullptr, 1);
  const std::string dir = ::testing::TempDir() + "kivconv_null_" + std::to_string(getpid());
  fs::create_directories(dir);
  conv.ConvertFS(dir, 1);
  EXPECT_EQ(log.Count(LOG_CRIT, "msg=\"failed fs conversion due to null handers\""), 1u);
  EXPECT_FALSE(fs::exists(dir + "/.kivattrconverted"));
  fs::remove_all(dir);
}

TEST(FmdConverter, RefusedTasksAreLoggedAndWalkGoesOn)
{
  const std::string dir = ::testing::TempDir() + "kivconv_refuse_" + std::to_string(getpid());
  fs::create_directories(dir + "/00000000");
  std::ofstream(dir + "/00000000/00000001") << "x";
  std::ofstream(dir + "/00000000/00000002") << "x";
  // An executor manager without executor refuses every task.
  auto none = std::make_shared<ExecutorMgr>(static_cast<ExecutorType>(9), 1);
  FmdDbMapHandler db;
  FmdAttrHandler attr(std::make_unique<FixedFSPathHandler>(dir));
  LogWatch log;
  {
    FmdConverter conv(&db, &attr, none);
    conv.ConvertFS(dir, 3);
  }
  EXPECT_EQ(log.Count(LOG_CRIT, "msg=\"failed to push task\""), 2u);
  EXPECT_EQ(log.Count(LOG_CRIT, "err=Invalid executor type"), 2u);
  // Files that never reached a task hold the marker back.
  EXPECT_EQ(log.Count(LOG_ERR, "msg=\"conversion incomplete, done marker not set\" "
                      "count=2 success_count=0 failed_count=2"), 1u);
  EXPECT_FALSE(fs::exists(dir + "/.kivattrconverted"));
  fs::remove_all(dir);
}

TEST(FileFSConversionDoneHandler, MarkerPath)
{
  FileFSConversionDoneHandler h(".kivattrconverted");
  EXPECT_EQ(h.getDoneFilePath("/data01/"), "/data01/.kivattrconverted");
  EXPECT_EQ(h.getDoneFilePath("/data01"), "/data01/.kivattrconverted");
  EXPECT_EQ(h.getDoneFilePath(""), "/.kivattrconverted");
}

TEST(FileFSConversionDoneHandler, MarkAndCheck)
{
  const std::string dir = ::testing::TempDir() + "kivconv_mark_" + std::to_string(getpid());
  fs::create_directories(dir);
  FileFSConversionDoneHandler h(".kivattrconverted");
  EXPECT_FALSE(h.isFSConverted(dir));
  EXPECT_TRUE(h.markFSConverted(dir));
  EXPECT_TRUE(h.isFSConverted(dir + "/"));
  EXPECT_FALSE(h.markFSConverted(dir + "/missing/dir"));
  fs::remove_all(dir);
}
