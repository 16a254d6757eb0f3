// Records from the disk (one data file, a whole tree), update after a scan,
// orphan quarantine; run on the attribute store.
#include "fst/filemd/FmdAttrHandler.hh"
#include "tests/fst/filemd/TestLog.hh"
#include "tests/fst/filemd/XattrDir.hh"

#include <gtest/gtest.h>

#include <sys/xattr.h>

#include <filesystem>
#include <fstream>

using kiv::common::FmdHelper;
using kiv::fst::FixedFSPathHandler;
using kiv::fst::FmdAttrHandler;
using kiv::test::LogWatch;
namespace fs = std::filesystem;

namespace {
// Roots an attribute handler in a test directory, with helpers that write data files and
// attributes and read records back by fid. If no file system offers user attributes, mRoot stays
// empty, the test is skipped and mHandler stays null.
class DiskResyncTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    mRoot = kiv::test::MakeXattrDir("kivresync");

    if (mRoot.empty()) {
      GTEST_SKIP() << "no file system with user extended attributes";
    }

    mHandler = std::make_unique<FmdAttrHandler>(
                 std::make_unique<FixedFSPathHandler>(mRoot));
  }

  void TearDown() override
  {
    // TearDown also runs after a skipped SetUp, when there is no directory to remove.
    if (!mRoot.empty()) {
      fs::remove_all(mRoot);
    }
  }

  // Writes to the path the handler itself derives for this fid on fsid 1. Rewriting an existing
  // file truncates it but keeps its extended attributes. The stream closes on return, so the size
  // on disk is final before the caller resyncs.
  std::string DataFile(uint64_t fid, const std::string& content)
  {
    const std::string path = mHandler->GetPathHandler()->GetPath(fid, 1);
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream o(path, std::ios::binary);
    o << content;
    return path;
  }

  // The value goes in with its length, so raw bytes including NUL are stored whole. A failed
  // ASSERT leaves just this helper; the calling test goes on.
  void Attr(const std::string& path, const char* name, const std::string& v)
  {
    ASSERT_EQ(setxattr(path.c_str(), name, v.data(), v.size(), 0), 0);
  }

  FmdHelper Get(uint64_t fid)
  {
    auto [found, rec] = mHandler->LocalRetrieveFmd(fid, 1);
    // ASSERT macros need a void function, so a missing record is reported here and rec is returned
    // regardless.
    EXPECT_TRUE(found) << std::hex << fid;
    return rec;
  }

  std::string mRoot;
  std::unique_ptr<FmdAttrHandler> mHandler;
};
}

TEST_F(DiskResyncTest, OneFileFromItsAttributes)
{
  const std::string path = DataFile(0xabc, "hello");
  Attr(path, "user.kiv.checksumtype", "adler");
  // The attribute holds four raw bytes and the record holds their hex text: 06 2c 02 15 becomes
  // "062c0215".
  Attr(path, "user.kiv.checksum", std::string("\x06\x2c\x02\x15", 4));
  // The attribute is in microseconds; the record keeps whole seconds, 1700000000.
  Attr(path, "user.kiv.timestamp", "1700000000123456");
  Attr(path, "user.kiv.filecxerror", "1");
  Attr(path, "user.kiv.blockcxerror", "0");
  ASSERT_EQ(mHandler->ResyncDisk(path.c_str(), 1, false), 0);
  FmdHelper rec = Get(0xabc);
  EXPECT_EQ(rec.mProtoFmd.fid(), 0xabcu);
  EXPECT_EQ(rec.mProtoFmd.disksize(), 5u);
  EXPECT_EQ(rec.mProtoFmd.size(), 5u);
  EXPECT_EQ(rec.mProtoFmd.diskchecksum(), "062c0215");
  EXPECT_EQ(rec.mProtoFmd.checksum(), "062c0215");
  EXPECT_EQ(rec.mProtoFmd.checktime(), 1700000000u);
  EXPECT_EQ(rec.mProtoFmd.filecxerror(), 1);
  EXPECT_EQ(rec.mProtoFmd.blockcxerror(), 0);
  EXPECT_EQ(rec.mProtoFmd.layouterror(), 0);
}

TEST_F(DiskResyncTest, ScanValuesAndOddAttributes)
{
  // The expected times agree with reading at most ten leading characters as seconds: 4294967295000
  // gives 4294967295, which just fits in 32 bits, while 99999999999 gives 9999999999, which does
  // not fit and ends as 0. Text such as "x1" or "-5" ends as 0 too.
  struct Case {
    const char* name;
    uint64_t scan_sz;
    std::string scan_xs;
    std::string xstype;
    std::string timestamp;
    uint64_t disksize;
    std::string diskxs;
    uint32_t checktime;
  } cases[] = {
    {"scan values win", 77, "abcdef01", "adler", "12", 77, "abcdef01", 12},
    {"scan size 0 ignores the scan checksum", 0, "abcdef01", "adler", "x1", 3,
     "062c0215", 0},
    {"unknown checksum type gives no checksum", 0, "", "hwh", "-5", 3, "", 0},
    {"no checksum type, time beyond 32 bits", 0, "", "", "99999999999", 3, "",
     0},
    {"largest 32-bit time", 0, "", "", "4294967295000", 3, "", 4294967295u},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round reuses the same file, so attributes left by the round before must be replaced or
    // removed below.
    const std::string path = DataFile(0x10, "abc");
    Attr(path, "user.kiv.checksum", std::string("\x06\x2c\x02\x15", 4));

    if (!c.xstype.empty()) {
      Attr(path, "user.kiv.checksumtype", c.xstype);
    } else {
      // The result is ignored because the attribute may not exist.
      removexattr(path.c_str(), "user.kiv.checksumtype");
    }

    Attr(path, "user.kiv.timestamp", c.timestamp);
    // Drops the stored record, so values kept from the previous round cannot influence this one.
    removexattr(path.c_str(), "user.kiv.fmd");
    // With scan size 77 the record takes 77 and the scan checksum although the file has 3 bytes;
    // with 0 it falls back to the file size and the checksum attribute. The third argument is
    // true, which marks the record as an orphan.
    ASSERT_EQ(mHandler->ResyncDisk(path.c_str(), 1, true, c.scan_sz, c.scan_xs),
              0);
    FmdHelper rec = Get(0x10);
    EXPECT_EQ(rec.mProtoFmd.disksize(), c.disksize);
    EXPECT_EQ(rec.mProtoFmd.diskchecksum(), c.diskxs);
    EXPECT_EQ(rec.mProtoFmd.checktime(), c.checktime);
    EXPECT_EQ(rec.mProtoFmd.layouterror(), FmdHelper::kOrphan);
  }
}

TEST_F(DiskResyncTest, RefusedPaths)
{
  LogWatch log;
  // The test has not created this path, so EINVAL instead of ENOENT shows that the fid is checked
  // before the file is looked up.
  const std::string zero = mRoot + "/00000000/00000000";
  EXPECT_EQ(mHandler->ResyncDisk(zero.c_str(), 1, false), EINVAL);
  // a trailing "/" is dropped before the name is taken
  const std::string bucket = mRoot + "/00000000/";
  EXPECT_EQ(mHandler->ResyncDisk(bucket.c_str(), 1, false), EINVAL);
  EXPECT_EQ(log.Count(LOG_ERR, "msg=\"unable to sync fid=0\""), 2u);
  const std::string missing = mRoot + "/00000000/00000005";
  EXPECT_EQ(mHandler->ResyncDisk(missing.c_str(), 1, false), ENOENT);
  EXPECT_TRUE(log.Has(LOG_ERR, "msg=\"failed stat or entry is not a file\" "
                      "path=" + missing)) << log.Dump();
  // A directory with a valid fid name gets the same answer as a missing file.
  fs::create_directories(mRoot + "/00000000/0000000a");
  EXPECT_EQ(mHandler->ResyncDisk((mRoot + "/00000000/0000000a").c_str(), 1,
                                 false), ENOENT);
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(DiskResyncTest, WholeTree)
{
  const std::string a = DataFile(0x1, "a");
  const std::string b = DataFile(0x20000, "bb");
  Attr(b, "user.kiv.checksumtype", "adler");
  // The explicit length is needed because the value starts with NUL bytes.
  Attr(b, "user.kiv.checksum", std::string("\x00\x00\x00\x07", 4));
  // a hidden file and a side file are not data files
  fs::create_directories(mRoot + "/.kivorphans");
  std::ofstream(mRoot + "/.kivorphans/00000003") << "x";
  std::ofstream(a + ".xsmap") << "map";
  // an old disk view of a is forgotten first
  FmdHelper old(0x1, 1);
  // The record is stored on the data file itself, so the file has to exist first. Its disk size of
  // 100 must give way to the real size of 1, and "old" to an empty checksum, as this file has no
  // checksum attributes.
  old.mProtoFmd.set_disksize(100);
  old.mProtoFmd.set_size(1);
  old.mProtoFmd.set_diskchecksum("old");
  ASSERT_TRUE(mHandler->LocalPutFmd(0x1, 1, old));
  ASSERT_TRUE(mHandler->ResyncAllDisk(mRoot.c_str(), 1, true));
  EXPECT_EQ(Get(0x1).mProtoFmd.disksize(), 1u);
  EXPECT_EQ(Get(0x1).mProtoFmd.diskchecksum(), "");
  EXPECT_EQ(Get(0x1).mProtoFmd.layouterror(), FmdHelper::kOrphan);
  EXPECT_EQ(Get(0x20000).mProtoFmd.checksum(), "00000007");
  // With a null buffer and size 0, getxattr returns the length of the value, or -1 if the
  // attribute is absent, so -1 means no record was written.
  EXPECT_EQ(getxattr((mRoot + "/.kivorphans/00000003").c_str(), "user.kiv.fmd",
                     nullptr, 0), -1);
  EXPECT_EQ(getxattr((a + ".xsmap").c_str(), "user.kiv.fmd", nullptr, 0), -1);
  // the reset cannot walk: the pass fails
  FmdAttrHandler broken(std::make_unique<FixedFSPathHandler>(""));
  LogWatch log;
  // The tree passed in is valid; the failure comes from the empty root of the handler's own path
  // handler.
  EXPECT_FALSE(broken.ResyncAllDisk(mRoot.c_str(), 1, false));
  EXPECT_TRUE(log.Has(LOG_ERR, "failed to reset the disk information before "
                      "resyncing fsid=1")) << log.Dump();
}

TEST_F(DiskResyncTest, MoveToOrphans)
{
  const std::string path = DataFile(0x42, "data");
  fs::create_directories(mRoot + "/.kivorphans");
  LogWatch log;
  kiv::fst::FmdHandler::MoveToOrphans(path);
  // The last two path components are taken off to find the mount, and the file keeps its hex name
  // under .kivorphans there.
  const std::string orphan = mRoot + "/.kivorphans/00000042";
  ASSERT_TRUE(fs::exists(orphan));
  EXPECT_FALSE(fs::exists(path));
  char buf[4096];
  ssize_t n = getxattr(orphan.c_str(), "user.kiv.orphaned", buf, sizeof(buf));
  ASSERT_GT(n, 0);
  // Attribute values have no terminating NUL, so the string is built from the returned length.
  EXPECT_EQ(std::string(buf, n), path);
  EXPECT_TRUE(log.Has(LOG_WARNING, "msg=\"orphaned/unregistered quarantined\" "
                      "fst-path=" + path + " orphan-path=" + orphan));
  // no orphan directory: the file stays, with the attribute
  fs::remove_all(mRoot + "/.kivorphans");
  const std::string p2 = DataFile(0x43, "x");
  kiv::fst::FmdHandler::MoveToOrphans(p2);
  EXPECT_TRUE(fs::exists(p2));
  // The original path is recorded before the move is tried, so it remains on the file when the
  // move fails.
  EXPECT_GT(getxattr(p2.c_str(), "user.kiv.orphaned", nullptr, 0), 0);
  EXPECT_TRUE(log.Has(LOG_ERR, "msg=\"failed to quarantine "
                      "orphaned/unregistered\" fst-path=" + p2));
  // less than two directories deep
  kiv::fst::FmdHandler::MoveToOrphans("/00000001");
  kiv::fst::FmdHandler::MoveToOrphans("/a/00000001");
  EXPECT_EQ(log.Count(LOG_ERR, "msg=\"failed to extract FST mount/fid hex\""),
            2u) << log.Dump();
}

TEST_F(DiskResyncTest, ScanUpdateNeedsTdrClient)
{
  const std::string path = DataFile(0x50, "abc");
  LogWatch log;
  // The file exists but has no record yet, so a lookup that still finds nothing shows that the
  // call returned before storing anything.
  mHandler->UpdateWithScanInfo(0x50, 1, path, 3, "00000001", nullptr);
  // without a key-value client nothing is changed
  auto [found, rec] = mHandler->LocalRetrieveFmd(0x50, 1);
  (void) rec;
  EXPECT_FALSE(found);
  EXPECT_TRUE(log.Has(LOG_NOTICE, "fxid=00000050 fsid=1")) << log.Dump();
}
