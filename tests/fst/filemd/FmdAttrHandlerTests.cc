// Attribute record store: record in "user.kiv.fmd" of each data file.
#include "fst/filemd/FmdAttrHandler.hh"
#include "fst/utils/WalkFSTree.hh"
#include "tests/fst/filemd/TestLog.hh"
#include "tests/fst/filemd/XattrDir.hh"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

using kiv::common::FmdHelper;
using kiv::fst::FixedFSPathHandler;
using kiv::fst::FmdAttrHandler;
using kiv::test::LogWatch;
namespace fs = std::filesystem;

namespace {
// Checks the store that keeps one serialized record in an extended attribute of each data file,
// against real files in a temporary tree. The fixture gives each of its tests a fresh root and a
// handler over it. Tests lay out files and directories first, because the store does not create a
// missing bucket directory, then go through the handler and compare the result with the raw
// attribute bytes, a second read or the captured log. A LogWatch is set up ahead of the calls
// whose lines it checks, and after any preparation that could log lines of its own.
constexpr uint64_t kAttrTestUndef = FmdHelper::UNDEF;

class FmdAttrHandlerTest : public ::testing::Test {
protected:
  // The root has to lie on a file system that accepts user extended attributes. Without one the
  // test is skipped, and mHandler stays null.
  void SetUp() override
  {
    mRoot = kiv::test::MakeXattrDir("kivattr");

    if (mRoot.empty()) {
      GTEST_SKIP() << "no file system with user extended attributes";
    }

    // The mode of a file that the handler creates depends on the process umask. With 022 it comes
    // out as the 0644 that PutCreatesFileAndRoundTrips expects, whatever the caller's shell had
    // set.
    umask(022);
    mHandler = std::make_unique<FmdAttrHandler>(
                 std::make_unique<FixedFSPathHandler>(mRoot));
  }

  void TearDown() override
  {
    // TearDown runs after a skip in SetUp as well, so the root may be empty here.
    if (!mRoot.empty()) {
      fs::remove_all(mRoot);
    }
  }

  // Paths are built for fsid 1, the id that the tests also pass to the handler.
  std::string Path(uint64_t fid) { return mHandler->GetPathHandler()->GetPath(fid, 1); }

  // Creates the bucket directory too. Opening an existing file this way empties its content.
  void MakeFile(const std::string& path)
  {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream o(path);
  }

  // Writes the bytes past the handler, so a test can plant a value that is no valid record. A
  // failed assertion here ends this helper only, not the calling test.
  void SetAttr(const std::string& path, const std::string& value)
  {
    ASSERT_EQ(setxattr(path.c_str(), "user.kiv.fmd", value.data(), value.size(),
                       0), 0);
  }

  bool HasAttr(const std::string& path)
  {
    // With a size of 0 the call only reports the length of the value. An empty value gives 0 and
    // still counts as present; a missing attribute or file gives -1.
    return getxattr(path.c_str(), "user.kiv.fmd", nullptr, 0) >= 0;
  }

  std::string mRoot;
  std::unique_ptr<FmdAttrHandler> mHandler;
};

//! A stored record of fid 0x10 on fsid 1 (by default consistent)
FmdHelper Rec(uint64_t fid = 0x10, uint32_t fsid = 1)
{
  FmdHelper f(fid, fsid);
  f.mProtoFmd.set_lid(0x12); // replica, adler
  // The three sizes agree, and so do the three checksums below. A test that changes one field
  // therefore knows which disagreement it has caused.
  f.mProtoFmd.set_size(10);
  f.mProtoFmd.set_disksize(10);
  f.mProtoFmd.set_mgmsize(10);
  f.mProtoFmd.set_checksum("aa");
  f.mProtoFmd.set_diskchecksum("aa");
  f.mProtoFmd.set_mgmchecksum("aa");
  return f;
}
}

TEST_F(FmdAttrHandlerTest, TypeAndPaths)
{
  EXPECT_EQ(mHandler->get_type(), kiv::fst::fmd_handler_t::ATTR);
  // The directory is the file id divided by 10000, in hex: 0x10 is 16, and 16 / 10000 is 0.
  EXPECT_EQ(Path(0x10), mRoot + "/00000000/00000010");
}

TEST_F(FmdAttrHandlerTest, PutCreatesFileAndRoundTrips)
{
  const std::string path = Path(0x10);
  // Only the directory is made here; the put itself has to create the data file.
  fs::create_directories(fs::path(path).parent_path());
  FmdHelper rec = Rec();
  // A binary checksum with leading zero bytes. The explicit length of 4 is needed, since a plain
  // literal would end at the first zero byte and give an empty string.
  rec.mProtoFmd.set_diskchecksum(std::string("\x00\x00\x00\x01", 4));
  ASSERT_TRUE(mHandler->LocalPutFmd(0x10, 1, rec));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto [found, back] = mHandler->LocalRetrieveFmd(0x10, 1);
  ASSERT_TRUE(found);
  EXPECT_EQ(back.mProtoFmd.SerializePartialAsString(),
            rec.mProtoFmd.SerializePartialAsString());
  // same bytes as the stored attribute
  char buf[1024];
  ssize_t n = getxattr(path.c_str(), "user.kiv.fmd", buf, sizeof(buf));
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, n), rec.mProtoFmd.SerializePartialAsString());
  // an existing file keeps its content
  {
    std::ofstream o(path, std::ios::app);
    o << "data";
  }
  // Storing into an existing file must not truncate it: the 4 bytes written above are still there
  // afterwards.
  ASSERT_TRUE(mHandler->LocalPutFmd(0x10, 1, rec));
  EXPECT_EQ(fs::file_size(path), 4u);
}

// Records of different sizes stored one after the other on one thread, by
// both store roads: every attribute holds exactly its own record, nothing of
// a longer one stored before it.
TEST_F(FmdAttrHandlerTest, RecordsOfDifferentSizesStoreExactly)
{
  // Short records follow long ones on purpose, such as 3 after 200 and 1 after 17. A buffer reused
  // without being cut to size would leave a tail of the longer record in the attribute.
  const size_t sizes[] = {200, 3, 0, 1000, 17, 1};
  uint64_t fid = 0x700;

  for (bool if_absent : {false, true}) {
    for (size_t n : sizes) {
      // The id advances on every pass over both loops, so each of the 12 stores meets a file
      // without a record. CommitIfAbsent depends on that to store anything.
      const std::string path = Path(++fid);
      MakeFile(path);
      FmdHelper f(fid, 1);
      f.mProtoFmd.set_checksum(std::string(n, 'c'));
      f.mProtoFmd.set_locations(n % 2 ? "1," : "");
      ASSERT_TRUE(if_absent ? mHandler->CommitIfAbsent(&f) : mHandler->Commit(&f));
      // Serialized after the store, because Commit writes its times into the record it is given.
      // Bytes taken beforehand would not match the attribute.
      std::string expected;
      ASSERT_TRUE(f.mProtoFmd.SerializePartialToString(&expected));
      char value[4096];
      const ssize_t got = getxattr(path.c_str(), "user.kiv.fmd", value, sizeof(value));
      ASSERT_GE(got, 0) << path;
      EXPECT_EQ(std::string(value, static_cast<size_t>(got)), expected) << n;
    }
  }
}

TEST_F(FmdAttrHandlerTest, RetrieveFailures)
{
  const std::string path = Path(0x20);
  MakeFile(path);
  {
    LogWatch log;
    auto [found, rec] = mHandler->LocalRetrieveFmd(path);
    EXPECT_FALSE(found);
    // A failed look-up still hands back a record, with ids 0 and an undefined size, so callers
    // have to test the flag and not the record.
    EXPECT_EQ(rec.mProtoFmd.fid(), 0u);
    EXPECT_EQ(rec.mProtoFmd.fsid(), 0u);
    EXPECT_EQ(rec.mProtoFmd.size(), kAttrTestUndef);
    // On Linux 61 is ENODATA: the file exists but has no such attribute. A missing file would give
    // 2, ENOENT.
    EXPECT_TRUE(log.Has(LOG_ERR, "Failed to Retrieve Fmd Attribute at path:" +
                        path + ", errno=61")) << log.Dump();
  }
  {
    // Each 0xff byte announces that another byte of the number follows, so the value ends inside
    // its first field tag and cannot be parsed.
    SetAttr(path, "\xff\xff\xff");
    LogWatch log;
    auto [found, rec] = mHandler->LocalRetrieveFmd(path);
    (void) rec;
    EXPECT_FALSE(found);
    EXPECT_TRUE(log.Has(LOG_ERR, "msg=\"Failed Parsing attrval\" attrval_sz=3"))
        << log.Dump();
  }
}

TEST_F(FmdAttrHandlerTest, PutFailures)
{
  // the bucket directory is missing: the file cannot be created
  LogWatch log;
  const std::string path = Path(0x30);
  EXPECT_FALSE(mHandler->LocalPutFmd(0x30, 1, Rec(0x30)));
  // One failed put logs two lines: one with the errno of the open, 2 for ENOENT, and one with the
  // path and the -1 result.
  EXPECT_TRUE(log.Has(LOG_ERR, "Failed to open file rc=2")) << log.Dump();
  EXPECT_TRUE(log.Has(LOG_ERR, "msg=\"failed to create file\" path=\"" + path +
                      "\" rc=-1")) << log.Dump();
}

TEST_F(FmdAttrHandlerTest, DeleteRecordOrFile)
{
  const std::string path = Path(0x40);
  MakeFile(path);
  {
    LogWatch log;
    mHandler->LocalDeleteFmd(0x40, 1, false); // no attribute: nothing logged
    EXPECT_EQ(log.Lines(LOG_ERR).size(), 0u) << log.Dump();
  }
  ASSERT_TRUE(mHandler->LocalPutFmd(0x40, 1, Rec(0x40)));
  // The last argument selects what goes: false removes the record and leaves the data file, true
  // removes the file itself.
  mHandler->LocalDeleteFmd(0x40, 1, false);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_FALSE(HasAttr(path));
  mHandler->LocalDeleteFmd(0x40, 1, true);
  EXPECT_FALSE(fs::exists(path));
  LogWatch log;
  mHandler->LocalDeleteFmd(0x40, 1, true);  // already gone
  mHandler->LocalDeleteFmd(0x40, 1, false); // no file
  EXPECT_EQ(log.Lines(LOG_ERR).size(), 0u) << log.Dump();
}

//------------------------------------------------------------------------------
// LocalGetFmd outcome table
//------------------------------------------------------------------------------
struct GetCase {
  const char* name;
  uint64_t ask_fid;
  bool store;                 // store a record on the data file of ask_fid
  // A plain function pointer, so the lambdas in the table cannot capture anything. It is not
  // called for rows that store no record.
  void (*change)(FmdHelper&); // changes to the consistent record
  bool force, create;
  bool returned;
  int prio;                   // priority of the expected line (-1: none)
  const char* line;           // exact message text
};

TEST_F(FmdAttrHandlerTest, LocalGetFmdOutcomes)
{
  auto none = [](FmdHelper&) {};
  const GetCase cases[] = {
    {"consistent record", 0x10, true, none, false, false, true, -1, ""},
    {"fid 0 is not special", 0, true, [](FmdHelper & f) {
        f.mProtoFmd.set_fid(0);
      }, false, false, true, -1, ""},
    {"fid mismatch", 0x10, true, [](FmdHelper & f) {
        // The record is stored under the path of 0x10 but names 0x11. Force does not get past the
        // identity check.
        f.mProtoFmd.set_fid(0x11);
      }, true, false, false, LOG_CRIT,
      "msg=\"mismatch between requested fid/fsid and retrieved ones\" "
      "fid=00000010 retrieved_fid=00000011 fsid=1 retrieved_fsid=1"},
    {"fsid mismatch", 0x10, true, [](FmdHelper & f) {
        // Create does not get past the identity check either: the mismatched record is refused and
        // not replaced by a new one.
        f.mProtoFmd.set_fsid(2);
      }, false, true, false, LOG_CRIT,
      "msg=\"mismatch between requested fid/fsid and retrieved ones\" "
      "fid=00000010 retrieved_fid=00000010 fsid=1 retrieved_fsid=2"},
    {"force returns an inconsistent record", 0x10, true, [](FmdHelper & f) {
        // Both a size and a checksum fault are set, yet force returns the record without a
        // critical or warning line.
        f.mProtoFmd.set_disksize(11); f.mProtoFmd.set_filecxerror(1);
      }, true, false, true, -1, ""},
    {"RAIN block checksum error", 0x10, true, [](FmdHelper & f) {
        // A block checksum error refuses the record even with create set, which lets a replica
        // with a wrong disk size through further down.
        f.mProtoFmd.set_lid(0x42); f.mProtoFmd.set_blockcxerror(1);
      }, false, true, false, LOG_CRIT,
      "msg=\"blockxs error detected\" fxid=00000010 fsid=1"},
    {"RAIN without block error skips size checks", 0x10, true,
     [](FmdHelper & f) {
        // For this layout a disk size of 3 against a size of 10 is accepted.
        f.mProtoFmd.set_lid(0x42); f.mProtoFmd.set_disksize(3);
      }, false, false, true, -1, ""},
    {"replica with create skips checks", 0x10, true, [](FmdHelper & f) {
        // The same 11 against 10 is refused in the next row; only the create flag differs in what
        // decides it.
        f.mProtoFmd.set_disksize(11);
      }, false, true, true, -1, ""},
    {"disk size mismatch", 0x10, true, [](FmdHelper & f) {
        // The manager size is undefined here, so the refusal comes from the disk size, 11 against
        // 10. The log line prints the undefined value as a plain decimal number.
        f.mProtoFmd.set_disksize(11); f.mProtoFmd.set_mgmsize(kAttrTestUndef);
      }, false, false, false, LOG_CRIT,
      "msg=\"size mismatch disk/mgm vs memory\" fxid=00000010 fsid=1 size=10 "
      "disksize=11 mgmsize=281474976710641"},
    {"manager size mismatch, disk size 0 ignored", 0x10, true,
     [](FmdHelper & f) {
        f.mProtoFmd.set_disksize(0); f.mProtoFmd.set_mgmsize(12);
      }, false, false, false, LOG_CRIT,
      "msg=\"size mismatch disk/mgm vs memory\" fxid=00000010 fsid=1 size=10 "
      "disksize=0 mgmsize=12"},
    {"checksum error flag still returns", 0x10, true, [](FmdHelper & f) {
        // Unlike a size mismatch, a checksum error is only logged: the caller still gets the
        // record and has to look at its flags.
        f.mProtoFmd.set_filecxerror(1);
      }, false, false, true, LOG_CRIT,
      "msg=\"checksum error flagged/detected\" fxid=00000010 fsid=1 "
      "checksum=aa diskchecksum=aa mgmchecksum=aa filecxerror=1 blockcxerror=0"},
    {"manager checksum differs still returns", 0x10, true, [](FmdHelper & f) {
        // No error flag is set in this row; the difference between aa and bb is enough for the
        // critical line.
        f.mProtoFmd.set_mgmchecksum("bb");
      }, false, false, true, LOG_CRIT,
      "msg=\"checksum error flagged/detected\" fxid=00000010 fsid=1 "
      "checksum=aa diskchecksum=aa mgmchecksum=bb filecxerror=0 blockcxerror=0"},
    {"missing without create", 0x10, false, none, false, false, false,
     LOG_WARNING, "msg=\"no fmd record found\" fid=00000010 fsid=1"},
    {"created on demand", 0x10, false, none, false, true, true, LOG_DEBUG,
     "msg=\"return fmd object\" fid=00000010 fsid=1"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path(c.ask_fid);
    fs::create_directories(fs::path(path).parent_path());
    // Nearly all rows use the same file id. Without the removal, the record of an earlier row
    // would be found by the rows that expect none.
    fs::remove(path);

    if (c.store) {
      FmdHelper rec = Rec(c.ask_fid, 1);
      c.change(rec);
      // Stored by path and not by id, so a record with a changed fid or fsid still lands on the
      // file that is asked for.
      ASSERT_TRUE(mHandler->LocalPutFmd(path, rec));
    }

    LogWatch log;
    // The last three arguments are uid, gid and layout id. They show up in a record created on
    // demand, as checked at the end of the loop.
    auto fmd = mHandler->LocalGetFmd(c.ask_fid, 1, c.force, c.create, 501, 502,
                                     0x100012);
    EXPECT_EQ(fmd != nullptr, c.returned);

    if (c.prio >= 0) {
      EXPECT_EQ(log.Count(c.prio, c.line), 1u) << log.Dump();
    } else {
      EXPECT_EQ(log.Lines(LOG_CRIT).size() + log.Lines(LOG_WARNING).size(), 0u)
          << log.Dump();
    }

    if (!c.store) {
      // A look-up without create must leave no empty data file behind.
      EXPECT_EQ(fs::exists(path), c.create);
    }

    if (!c.store && c.create) {
      ASSERT_TRUE(fmd);
      EXPECT_EQ(fmd->mProtoFmd.uid(), 501u);
      EXPECT_EQ(fmd->mProtoFmd.gid(), 502u);
      EXPECT_EQ(fmd->mProtoFmd.lid(), 0x100012u);
      EXPECT_GT(fmd->mProtoFmd.mtime(), 0u);
      EXPECT_GT(fmd->mProtoFmd.ctime(), 0u);
      // Read back from disk, to show that the new record was stored and not just returned in
      // memory.
      auto [found, stored] = mHandler->LocalRetrieveFmd(c.ask_fid, 1);
      EXPECT_TRUE(found);
      EXPECT_EQ(stored.mProtoFmd.uid(), 501u);
    }
  }
}

TEST_F(FmdAttrHandlerTest, LocalGetFmdCreationFailure)
{
  // no bucket directory: the created record cannot be stored
  LogWatch log;
  EXPECT_EQ(mHandler->LocalGetFmd(0x50, 1, false, true, 0, 0, 0), nullptr);
  EXPECT_TRUE(log.Has(LOG_CRIT, "msg=\"failed to commit fmd to storage\" "
                      "fid=00000050 fsid=1")) << log.Dump();
}

TEST_F(FmdAttrHandlerTest, CommitStampsTimes)
{
  MakeFile(Path(0x60));
  FmdHelper rec = Rec(0x60);
  rec.mProtoFmd.set_mtime(1);
  rec.mProtoFmd.set_atime(1);
  ASSERT_TRUE(mHandler->Commit(&rec));
  // Commit updates the caller's record as well as the stored one, and gives both times the same
  // stamp.
  EXPECT_GT(rec.mProtoFmd.mtime(), 1u);
  EXPECT_EQ(rec.mProtoFmd.mtime(), rec.mProtoFmd.atime());
  EXPECT_EQ(rec.mProtoFmd.mtime_ns(), rec.mProtoFmd.atime_ns());
  // The stamp has microsecond resolution, so its nanosecond part is a multiple of 1000.
  EXPECT_EQ(rec.mProtoFmd.mtime_ns() % 1000, 0u);
  EXPECT_FALSE(mHandler->Commit(nullptr));
  auto [found, back] = mHandler->LocalRetrieveFmd(0x60, 1);
  ASSERT_TRUE(found);
  EXPECT_EQ(back.mProtoFmd.mtime(), rec.mProtoFmd.mtime());
}

TEST_F(FmdAttrHandlerTest, FileHasXsError)
{
  const std::string p1 = Path(0x70), p2 = Path(0x71);
  MakeFile(p1);
  MakeFile(p2);
  FmdHelper rec = Rec(0x70);
  rec.mProtoFmd.set_filecxerror(1);
  ASSERT_TRUE(mHandler->LocalPutFmd(p1, rec));
  // The flag in the stored record is enough; this file carries no separate error attribute.
  EXPECT_TRUE(mHandler->FileHasXsError(p1, 1));
  // no record: the attribute decides
  EXPECT_FALSE(mHandler->FileHasXsError(p2, 1));
  ASSERT_EQ(setxattr(p2.c_str(), "user.kiv.filecxerror", "1", 1, 0), 0);
  EXPECT_TRUE(mHandler->FileHasXsError(p2, 1));
  // Only the exact value "1" counts as an error. "10" begins with the same character and must not
  // match.
  ASSERT_EQ(setxattr(p2.c_str(), "user.kiv.filecxerror", "10", 2, 0), 0);
  EXPECT_FALSE(mHandler->FileHasXsError(p2, 1));
  EXPECT_FALSE(mHandler->FileHasXsError(mRoot + "/missing", 1));
}

//------------------------------------------------------------------------------
// Tree walks, resets, statistics
//------------------------------------------------------------------------------
namespace {
void Touch(const std::string& path)
{
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream o(path);
}
}

TEST_F(FmdAttrHandlerTest, WalkFSTreeSkipsHiddenAndXsmap)
{
  // the root itself may have a name beginning with "."
  const std::string root = mRoot + "/.fsroot";
  // Of the nine entries below, the walk may report two: this file and 00000000/00000001. Hidden
  // names are passed over at any depth, as are checksum maps, the bare name "xsmap" and the
  // symbolic link.
  Touch(root + "/0000000a/0000b3c1");
  Touch(root + "/0000000a/0000b3c1.xsmap");
  Touch(root + "/0000000a/.hiddenfile");
  Touch(root + "/00000000/00000001");
  Touch(root + "/.kivorphans/00000002");
  Touch(root + "/.kivtransaction/00000003");
  Touch(root + "/00000000/.sub/00000004");
  Touch(root + "/xsmap");
  fs::create_symlink(root + "/00000000/00000001", root + "/00000000/link");
  std::vector<std::string> seen;
  // Starts out as an error, so the check after the walk proves that a successful walk clears it.
  std::error_code ec = std::make_error_code(std::errc::io_error);
  kiv::fst::WalkFSTree(root, [&](const char* p) {
    seen.push_back(p);
  }, ec);
  EXPECT_FALSE(ec);
  // The order in which directory entries are visited is not fixed, so the paths are sorted before
  // the comparison.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string> {root + "/00000000/00000001",
                   root + "/0000000a/0000b3c1"
                                            }));
  // a walk that cannot start
  LogWatch log;
  seen.clear();
  kiv::fst::WalkFSTree("", [&](const char* p) {
    seen.push_back(p);
  }, ec);
  EXPECT_EQ(ec.value(), ENOENT);
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(log.Has(LOG_ERR, "msg=\"fts_open failed\" errno=2"));
}

TEST_F(FmdAttrHandlerTest, TransformAttr)
{
  const std::string path = mRoot + "/f";
  Touch(path);
  LogWatch log;
  EXPECT_FALSE(kiv::fst::TransformAttr(path, "user.kiv.fmd",
  [](const std::string & v) {
    return v + "x";
  }));
  EXPECT_TRUE(log.Has(LOG_ERR, "msg=\"Failed to retrieve filemd attr at\" path="
                      + path)) << log.Dump();
  SetAttr(path, "ab");
  EXPECT_TRUE(kiv::fst::TransformAttr(path, "user.kiv.fmd",
  [](const std::string & v) {
    return v + "x";
  }));
  char buf[16];
  ssize_t n = getxattr(path.c_str(), "user.kiv.fmd", buf, sizeof(buf));
  // A failed read returns -1, which as a string length would turn into a huge unsigned number and
  // throw.
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "abx");
}

TEST_F(FmdAttrHandlerTest, ResetsAndStatistics)
{
  FmdHelper good = Rec(0x10);
  FmdHelper bad = Rec(0x11);
  // 99 against a size of 10 places this record in d_mem_sz_diff below.
  bad.mProtoFmd.set_disksize(99);
  FmdHelper orphan = Rec(0x12);
  orphan.mProtoFmd.set_layouterror(FmdHelper::kOrphan);

  for (auto* r : {&good, &bad, &orphan}) {
    MakeFile(Path(r->mProtoFmd.fid()));
    ASSERT_TRUE(mHandler->LocalPutFmd(r->mProtoFmd.fid(), 1, *r));
  }

  // a data file without record, a hidden record and a side file
  MakeFile(Path(0x13));
  Touch(mRoot + "/.kivorphans/00000020");
  // Stored by path, because the path derived from the id 0x20 would not be under the hidden
  // directory.
  ASSERT_TRUE(mHandler->LocalPutFmd(mRoot + "/.kivorphans/00000020",
                                    Rec(0x20)));
  Touch(Path(0x10) + ".xsmap");
  // Both maps start with content, to show that the statistics add to what the caller passes in and
  // do not replace it.
  std::map<std::string, uint64_t> stats {{"mem_n", 5}};
  std::map<std::string, std::set<uint64_t>> sets {{"d_mem_sz_diff", {0x99}}};
  EXPECT_TRUE(mHandler->GetInconsistencyStatistics(1, stats, sets));
  // 4 data files walked + 3 records classified + 5 before
  EXPECT_EQ(stats["mem_n"], 12u);
  EXPECT_EQ(sets["d_mem_sz_diff"], (std::set<uint64_t> {0x11, 0x99}));
  EXPECT_EQ(sets["orphans_n"], (std::set<uint64_t> {0x12}));
  EXPECT_EQ(stats["orphans_n"], 1u);
  // disk view reset on every data file, hidden records untouched
  EXPECT_TRUE(mHandler->ResetDiskInformation(1));

  for (uint64_t fid : {0x10, 0x11, 0x12}) {
    auto [found, r] = mHandler->LocalRetrieveFmd(fid, 1);
    ASSERT_TRUE(found);
    EXPECT_EQ(r.mProtoFmd.disksize(), kAttrTestUndef);
    EXPECT_EQ(r.mProtoFmd.diskchecksum(), "");
    // The two resets are separate: clearing the disk view leaves the manager's size at 10.
    EXPECT_EQ(r.mProtoFmd.mgmsize(), 10u);
  }

  auto [hfound, hidden] = mHandler->LocalRetrieveFmd(mRoot +
                          "/.kivorphans/00000020");
  ASSERT_TRUE(hfound);
  EXPECT_EQ(hidden.mProtoFmd.disksize(), 10u);
  EXPECT_TRUE(mHandler->ResetMgmInformation(1));
  auto [found, r] = mHandler->LocalRetrieveFmd(0x10, 1);
  ASSERT_TRUE(found);
  EXPECT_EQ(r.mProtoFmd.mgmsize(), kAttrTestUndef);
  EXPECT_EQ(r.mProtoFmd.mgmchecksum(), "");
  EXPECT_EQ(r.mProtoFmd.locations(), "");
  EXPECT_EQ(r.mProtoFmd.layouterror(), 0);
}

TEST(FmdAttrHandlerWalk, FailingWalk)
{
  FmdAttrHandler h(std::make_unique<FixedFSPathHandler>(""));
  LogWatch log;
  EXPECT_FALSE(h.ResetDiskInformation(1));
  EXPECT_FALSE(h.ResetMgmInformation(1));
  std::map<std::string, uint64_t> stats;
  std::map<std::string, std::set<uint64_t>> sets;
  // The resets report a failed walk as false, whereas the statistics return true and leave only
  // the log line as a sign of it.
  EXPECT_TRUE(h.GetInconsistencyStatistics(1, stats, sets));
  EXPECT_EQ(stats["mem_n"], 0u);
  // Built from the error code, because the message text belongs to the platform's library. Each of
  // the three calls logs it once.
  const std::string line = "msg=\"Failed to walk FST Tree\" error=" +
                           std::make_error_code(std::errc::no_such_file_or_directory).message();
  EXPECT_EQ(log.Count(LOG_ERR, line), 3u) << log.Dump();
}

TEST_F(FmdAttrHandlerTest, ConcurrentRecordsOnDifferentFiles)
{
  // the converter stores records from many threads at once
  for (uint64_t b = 0; b < 4; ++b) {
    // The threads use the ids from 1 + t * 10000 on, which fall into buckets 0 to 3. For t = 3
    // these are 30001 to 30050, and 30001 / 10000 is 3.
    fs::create_directories(mRoot + "/" + kiv::common::FileId::Fid2Hex(b));
  }

  std::vector<std::thread> threads;

  for (int t = 0; t < 4; ++t) {
    // t is captured by value, since the loop goes on changing it while the thread runs.
    threads.emplace_back([this, t]() {
      for (uint64_t i = 0; i < 50; ++i) {
        const uint64_t fid = 1 + t * 10000 + i;
        auto fmd = mHandler->LocalGetFmd(fid, 1, false, true, t, t, 0x12);
        // A failed assertion returns from the lambda, so it ends this thread's work but not the
        // test.
        ASSERT_TRUE(fmd);
        // The size is set to the file's own id, so a record that ended up on another thread's file
        // shows in the check after the join.
        fmd->mProtoFmd.set_size(fid);
        ASSERT_TRUE(mHandler->Commit(fmd.get()));
      }
    });
  }

  for (auto& th : threads) {
    th.join();
  }

  for (int t = 0; t < 4; ++t) {
    for (uint64_t i = 0; i < 50; ++i) {
      const uint64_t fid = 1 + t * 10000 + i;
      auto [found, rec] = mHandler->LocalRetrieveFmd(fid, 1);
      ASSERT_TRUE(found);
      EXPECT_EQ(rec.mProtoFmd.size(), fid);
      EXPECT_EQ(rec.mProtoFmd.uid(), static_cast<uint32_t>(t));
    }
  }
}
