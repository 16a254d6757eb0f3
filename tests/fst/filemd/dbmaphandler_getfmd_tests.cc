// LocalGetFmd of the LevelDB record store: every outcome with its log line.
#include <gtest/gtest.h>

#include <functional>

#include "fst/filemd/FmdDbMapHandler.hh"
#include "tests/fst/filemd/dbmaphandler_testutil.hh"

using namespace kiv::fst;
using kiv::common::FmdHelper;
using FsId = kiv::fst::fsid_t;
using kiv::common::RWMutexReadLock;

namespace {

constexpr FsId kGetFmdFs = 7;
constexpr uint64_t kUndef = FmdHelper::UNDEF;
constexpr uint32_t kReplicaLid = 0x12; // replica layout, adler
constexpr uint32_t kRainLid = 0x42;    // RAIN layout (type 4), adler

// One row of the table: what is stored, what is asked for, and the expected result with its log
// line. The key is separate from the ids inside the record so that the two can disagree.
struct GetCase {
  const char* name;
  fileid_t key;                             // key the record is stored under
  std::function<void(FmdHelper&)> setup;     // null: nothing stored
  fileid_t ask_fid;
  FsId ask_fsid;
  bool force;
  bool create;
  bool expect_record;
  int prio;                                 // -1: no line expected
  std::string msg;
};

// Builds a record that passes the checks: size 200 and checksum "abc", with the disk and manager
// values left unknown. The cases below each change what they need from here.
FmdHelper Rec(fileid_t fid, FsId fsid, uint32_t lid)
{
  FmdHelper f(fid, static_cast<int32_t>(fsid));
  f.mProtoFmd.set_lid(lid);
  f.mProtoFmd.set_size(200);
  f.mProtoFmd.set_checksum("abc");
  return f;
}

std::vector<GetCase> Cases()
{
  // Replaces the whole record but keeps the fid it was made with, which is the key of the row.
  auto consistent = [](FmdHelper& f) { f = Rec(f.mProtoFmd.fid(), kGetFmdFs, kReplicaLid); };
  auto disk100 = [](FmdHelper& f) {
    f = Rec(f.mProtoFmd.fid(), kGetFmdFs, kReplicaLid);
    f.mProtoFmd.set_disksize(100);
  };
  // The manager size of 300 against 200 is what this case is about; the log line prints all three
  // sizes.
  auto mgm300 = [](FmdHelper& f) {
    f = Rec(f.mProtoFmd.fid(), kGetFmdFs, kReplicaLid);
    f.mProtoFmd.set_disksize(0);
    f.mProtoFmd.set_mgmsize(300);
  };
  // Size 5 against an undefined disk size and a manager size of 0 is accepted: neither counts as a
  // mismatch.
  auto undefdisk_zeromgm = [](FmdHelper& f) {
    f = Rec(f.mProtoFmd.fid(), kGetFmdFs, kReplicaLid);
    f.mProtoFmd.set_size(5);
    f.mProtoFmd.set_disksize(kUndef);
    f.mProtoFmd.set_mgmsize(0);
  };
  auto filecx = [](FmdHelper& f) {
    f = Rec(f.mProtoFmd.fid(), kGetFmdFs, kReplicaLid);
    f.mProtoFmd.set_diskchecksum("abd");
    f.mProtoFmd.set_filecxerror(1);
  };
  // No error flag is set, so the differing text "abf" against "abc" is enough for a refusal.
  auto mgmcx = [](FmdHelper& f) {
    f = Rec(f.mProtoFmd.fid(), kGetFmdFs, kReplicaLid);
    f.mProtoFmd.set_mgmchecksum("abf");
  };
  // For a RAIN layout the block checksum flag refuses a plain read, but the same record is
  // returned when create is set.
  auto rain_blockcx = [](FmdHelper& f) {
    f = Rec(f.mProtoFmd.fid(), kGetFmdFs, kRainLid);
    f.mProtoFmd.set_blockcxerror(1);
  };
  // All of this would be a mismatch for a replica, yet a RAIN record is accepted, as its sizes and
  // file checksum are not compared.
  auto rain_bad_size_cx = [](FmdHelper& f) {
    f = Rec(f.mProtoFmd.fid(), kGetFmdFs, kRainLid);
    f.mProtoFmd.set_disksize(1);
    f.mProtoFmd.set_mgmsize(2);
    f.mProtoFmd.set_filecxerror(1);
  };
  // Stored under key 0x10 while the record itself says 0x11, which makes the ids disagree on
  // lookup.
  auto other_fid = [](FmdHelper& f) { f = Rec(0x11, kGetFmdFs, kReplicaLid); };
  auto other_fsid = [](FmdHelper& f) { f = Rec(0x12, 9, kReplicaLid); };
  const int W = LOG_WARNING, C = LOG_CRIT, D = LOG_DEBUG;
  // Force and create relax the consistency checks but not the identity check: the row with
  // mismatched fids sets both and is still refused. Fid 0 is refused even with create, and fsid 8
  // has no database because the fixture attaches only 7. Rows with -1 expect a record without a
  // specific log line.
  return {
    {"fid0", 0, nullptr, 0, kGetFmdFs, false, true, false, W,
     "msg=\"no such fmd in db\" fxid=0 fsid=7"},
    {"no_db", 0, nullptr, 0xa, 8, false, true, false, C,
     "msg=\"no db object available\" fid=0000000a fid=8"},
    {"fid_mismatch_even_forced", 0x10, other_fid, 0x10, kGetFmdFs, true, true, false, C,
     "msg=\"mismatch between requested fid/fsid and retrieved ones\" "
     "fid=00000010 retrieved_fid=00000011 fsid=7 retrieved_fsid=7"},
    {"fsid_mismatch", 0x12, other_fsid, 0x12, kGetFmdFs, false, false, false, C,
     "msg=\"mismatch between requested fid/fsid and retrieved ones\" "
     "fid=00000012 retrieved_fid=00000012 fsid=7 retrieved_fsid=9"},
    {"forced_despite_cx_error", 0x13, filecx, 0x13, kGetFmdFs, true, false, true, -1, ""},
    {"rain_blockxs_error", 0x20, rain_blockcx, 0x20, kGetFmdFs, false, false, false, C,
     "msg=\"blockxs error detected\" fxid=00000020 fsid=7"},
    {"rain_blockxs_error_create", 0x21, rain_blockcx, 0x21, kGetFmdFs, false, true, true, -1, ""},
    {"rain_no_size_cx_checks", 0x22, rain_bad_size_cx, 0x22, kGetFmdFs, false, false, true, -1, ""},
    {"disk_size_mismatch", 0x23, disk100, 0x23, kGetFmdFs, false, false, false, C,
     "msg=\"size mismatch disk/mgm vs memory\" fxid=00000023 fsid=7 size=200 "
     "disksize=100 mgmsize=281474976710641"},
    {"mgm_size_mismatch", 0x24, mgm300, 0x24, kGetFmdFs, false, false, false, C,
     "msg=\"size mismatch disk/mgm vs memory\" fxid=00000024 fsid=7 size=200 "
     "disksize=0 mgmsize=300"},
    {"size_mismatch_with_create", 0x25, disk100, 0x25, kGetFmdFs, false, true, true, -1, ""},
    {"undef_disk_zero_mgm_pass", 0x26, undefdisk_zeromgm, 0x26, kGetFmdFs, false, false, true, -1, ""},
    {"checksum_error_flag", 0x27, filecx, 0x27, kGetFmdFs, false, false, false, C,
     "msg=\"checksum error flagged/detected\" fxid=00000027 fsid=7 "
     "checksum=abc diskchecksum=abd mgmchecksum= filecxerror=1 blockcxerror=0"},
    {"mgm_checksum_differs", 0x28, mgmcx, 0x28, kGetFmdFs, false, false, false, C,
     "msg=\"checksum error flagged/detected\" fxid=00000028 fsid=7 "
     "checksum=abc diskchecksum= mgmchecksum=abf filecxerror=0 blockcxerror=0"},
    {"consistent", 0x29, consistent, 0x29, kGetFmdFs, false, false, true, -1, ""},
    {"missing_no_create", 0, nullptr, 0x30, kGetFmdFs, false, false, false, W,
     "msg=\"no fmd record found\" fid=00000030 fsid=7"},
    {"missing_create", 0, nullptr, 0x31, kGetFmdFs, false, true, true, D,
     "msg=\"return fmd object\" fid=00000031 fsid=7"},
  };
}

class LocalGetFmdTable : public ::testing::TestWithParam<GetCase> {
protected:
  void SetUp() override { ASSERT_TRUE(handler.SetDBFile(dir.c_str(), kGetFmdFs)); }

  // Writes past the checks of LocalGetFmd, under the given key whatever fid the record carries.
  void Store(fileid_t key, const FmdHelper& f)
  {
    // LocalPutFmd is called with both locks held: first the map lock, shared, so the database
    // stays attached, then the write lock of the file system.
    RWMutexReadLock lock(handler.MapMutex(), __FUNCTION__, __FILE__, __LINE__);
    FsWriteLock fs_lock(&handler, kGetFmdFs);
    ASSERT_TRUE(handler.LocalPutFmd(key, kGetFmdFs, f));
  }

  kiv::test::TempDir dir;
  FmdDbMapHandler handler;
};

} // namespace

TEST_P(LocalGetFmdTable, OutcomeAndLogLine)
{
  const GetCase& c = GetParam();

  if (c.setup) {
    // Made with the key as fid, because the setup functions read it from there.
    FmdHelper f(c.key, kGetFmdFs);
    c.setup(f);
    Store(c.key, f);
  }

  // Made only after the record is stored, so that lines logged by storing are not counted.
  kiv::test::LogCapture logs;
  // Owner 11, group 12 and the layout matter only where a record is created.
  auto fmd = handler.LocalGetFmd(c.ask_fid, c.ask_fsid, c.force, c.create, 11,
                                 12, 0x100002);
  EXPECT_EQ(fmd != nullptr, c.expect_record);

  if (c.prio >= 0) {
    EXPECT_EQ(logs.Count(c.prio, c.msg), 1u)
      << "lines: " << ::testing::PrintToString(logs.Messages(c.prio));
  }

  // Accepted records come without any warning or error line
  if (c.expect_record) {
    // Lower numbers are more severe, so this covers everything from emergency to warning. Debug
    // lines are allowed, as the row that creates a record expects one.
    for (int p = LOG_EMERG; p <= LOG_WARNING; ++p) {
      EXPECT_TRUE(logs.Lines(p).empty()) << ::testing::PrintToString(logs.Messages(p));
    }

    EXPECT_EQ(fmd->mProtoFmd.fid(), c.ask_fid);
    EXPECT_EQ(fmd->mProtoFmd.fsid(), c.ask_fsid);
  }
}

// The row names become test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Outcomes, LocalGetFmdTable, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LocalGetFmdCreate, CreatedRecordIsStoredWithOwnerLayoutAndTimes)
{
  kiv::test::TempDir dir;
  FmdDbMapHandler handler;
  ASSERT_TRUE(handler.SetDBFile(dir.c_str(), kGetFmdFs));
  auto fmd = handler.LocalGetFmd(0x31, kGetFmdFs, false, true, 11, 12, 0x100002);
  ASSERT_NE(fmd, nullptr);
  const auto& f = fmd->mProtoFmd;
  EXPECT_EQ(f.uid(), 11u);
  EXPECT_EQ(f.gid(), 12u);
  EXPECT_EQ(f.lid(), 0x100002u);
  EXPECT_NE(f.ctime(), 0u);
  // The modification time is stamped when the new record is stored, so it may equal the creation
  // time but not precede it.
  EXPECT_GE(f.mtime(), f.ctime());
  // With both sizes undefined, the checked lookup below finds no mismatch and accepts the new
  // record.
  EXPECT_EQ(f.size(), kUndef);
  EXPECT_EQ(f.disksize(), kUndef);
  // Stored: found again with the checks, and by a plain retrieve
  auto again = handler.LocalGetFmd(0x31, kGetFmdFs);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->mProtoFmd.ctime(), f.ctime());
  // LocalRetrieveFmd runs under the map lock and the file system lock, taken in that order. They
  // are taken only now because LocalGetFmd above is called without holding either.
  RWMutexReadLock lock(handler.MapMutex(), __FUNCTION__, __FILE__, __LINE__);
  FsReadLock fs_lock(&handler, kGetFmdFs);
  EXPECT_TRUE(handler.LocalRetrieveFmd(0x31, kGetFmdFs).first);
}
