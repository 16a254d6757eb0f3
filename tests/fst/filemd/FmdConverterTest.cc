// File-system converter: LevelDB records move into the attributes of the data
// files, one task per file, with the done marker.
#include "fst/filemd/FmdConverter.hh"
#include "fst/filemd/FmdAttrHandler.hh"
#include "fst/filemd/FmdDbMapHandler.hh"
#include "tests/fst/filemd/TestLog.hh"
#include "tests/fst/filemd/XattrDir.hh"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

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

TEST_P(FmdConverterTest, MissingRootReportsWalkErrorWithoutMarker)
{
  LogWatch log;
  FmdConverter conv(&mDb, mAttr.get(), 1, GetParam());
  const std::string missing = mBase + "/nothere";
  conv.ConvertFS(missing, kFsid);
  EXPECT_EQ(log.Count(LOG_ERR, "msg=\"walking fs tree ran into errors!\" err=No such file or directory"), 1u);
  EXPECT_FALSE(fs::exists(missing + "/.kivattrconverted"));
}

TEST_P(FmdConverterTest, FsidZeroFailsEveryFileButMarks)
{
  AddFile(0x40, true);
  LogWatch log;
  FmdConverter conv(&mDb, mAttr.get(), 1, GetParam());
  conv.ConvertFS(mRoot, 0);
  EXPECT_EQ(log.Count(LOG_INFO, "conversion failed invalid fid"), 1u);
  EXPECT_EQ(log.Count(LOG_INFO, "count=1 success_count=0"), 1u);
  EXPECT_TRUE(fs::exists(Marker()));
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
  EXPECT_EQ(log.Count(LOG_INFO, "count=2 success_count=0"), 1u);
  EXPECT_TRUE(fs::exists(dir + "/.kivattrconverted"));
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
