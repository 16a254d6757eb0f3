// Record rules of the store base class: update from disk, update from the
// manager, view resets, copies between stores, fresh records.
#include "fst/filemd/FmdHandler.hh"
#include "tests/fst/filemd/MemFmdHandler.hh"
#include "tests/fst/filemd/TestLog.hh"

#include <gtest/gtest.h>

#include <optional>

using kiv::common::FmdHelper;
using kiv::fst::FmdBase;
using kiv::test::LogWatch;
using kiv::test::MemFmdHandler;

namespace {
// Marks a size that is not known, as opposed to 0, which is the valid size of an empty file.
constexpr uint64_t UNDEF = FmdHelper::UNDEF;
// layout ids: checksum type in bits 0-3, layout type in bits 4-7
constexpr uint32_t kLidNone = 0x0;           // no checksum, plain
// For example, 0x12 has 2 in the low four bits for adler and 1 in the next four for replica.
constexpr uint32_t kLidReplicaAdler = 0x12;  // replica, adler
constexpr uint32_t kLidReplicaNone = 0x11;   // replica, no checksum
constexpr uint32_t kLidReplicaSha256 = 0x18; // replica, sha256
// The RAIN layouts matter because one disk file holds just a part of the data, so its size must
// not become the size of the whole file.
constexpr uint32_t kLidRaid6Adler = 0x42;    // raid6 (RAIN), adler
constexpr uint32_t kLidArchiveMd5 = 0x24;    // archive (RAIN), md5

//! Stored record before the update (nullopt: none)
struct Stored {
  uint32_t lid = 0;
  uint64_t size = UNDEF;
  std::string checksum;
  int64_t layouterror = 0;
};

// Builds the record a test starts from. The manager size 4242 and atime 77 are marker values: the
// tests check later that an update which should not touch them has left them alone.
FmdBase MakeStored(uint64_t fid, uint32_t fsid, const Stored& s)
{
  FmdHelper f(fid, fsid);
  f.mProtoFmd.set_lid(s.lid);
  f.mProtoFmd.set_size(s.size);
  f.mProtoFmd.set_checksum(s.checksum);
  f.mProtoFmd.set_layouterror(s.layouterror);
  f.mProtoFmd.set_mgmsize(4242);
  f.mProtoFmd.set_atime(77);
  return f.mProtoFmd;
}
}

//------------------------------------------------------------------------------
// Update from disk
//------------------------------------------------------------------------------
struct DiskCase {
  // The expected fields separate the reference values, size and checksum, from what was seen on
  // disk, diskchecksum. The disk size needs no expected field, since it has to equal disk_size in
  // each case.
  const char* name;
  std::optional<Stored> before;
  uint64_t disk_size;
  std::string disk_xs;
  bool filexs_err, blockxs_err, layout_err;
  // expected
  uint64_t size;
  std::string checksum;
  std::string diskchecksum;
  int64_t layouterror;
};

// Rules held by the table: a defined size stays (500 although the disk has 700), an undefined one
// is filled from disk except for RAIN, and an empty checksum takes the disk checksum while an
// existing one stays.
TEST(FmdHandlerRules, UpdateWithDiskInfoTable)
{
  // Both values contain NUL bytes, so the length must be given; without it the string would end at
  // the first NUL. They are expected as raw bytes in diskchecksum, unlike the hex text of the
  // other cases.
  const std::string adler_empty("\x00\x00\x00\x01", 4);
  const std::string md5_empty("\xd4\x1d\x8c\xd9\x8f\x00\xb2\x04"
                              "\xe9\x80\x09\x98\xec\xf8\x42\x7e", 16);
  // In the last two cases the old layout error bits are 2 | 8 = 10. A reported layout error
  // replaces them with 1, dropping the others; without one, 10 stays, even when both checksum
  // error flags are set.
  const DiskCase cases[] = {
    {"new record takes disk size and checksum", std::nullopt, 1234, "0a0b0c0d",
     false, false, false, 1234, "0a0b0c0d", "0a0b0c0d", 0},
    {"new record of an empty file without checksum (lid 0)", std::nullopt, 0, "",
     false, false, false, 0, "", "", 0},
    {"existing size is kept", Stored{kLidReplicaAdler, 500, "aaaaaaaa", 0}, 700,
     "bbbbbbbb", false, false, false, 500, "aaaaaaaa", "bbbbbbbb", 0},
    {"RAIN record with undefined size keeps it undefined",
     Stored{kLidRaid6Adler, UNDEF, "", 0}, 700, "cccccccc", false, false, false,
     UNDEF, "cccccccc", "cccccccc", 0},
    {"RAIN (archive) record too", Stored{kLidArchiveMd5, UNDEF, "", 0}, 9, "x",
     false, false, false, UNDEF, "x", "x", 0},
    {"empty file: binary adler empty checksum, checksum stays empty",
     Stored{kLidReplicaAdler, UNDEF, "", 0}, 0, "", false, false, false, 0, "",
     adler_empty, 0},
    {"empty file: binary md5 empty checksum", Stored{kLidArchiveMd5, 10, "", 0},
     0, "", false, false, false, 10, "", md5_empty, 0},
    {"empty file: sha256 has no empty checksum",
     Stored{kLidReplicaSha256, UNDEF, "", 0}, 0, "", false, false, false, 0, "",
     "", 0},
    {"empty file with a given checksum keeps the text",
     Stored{kLidReplicaAdler, UNDEF, "", 0}, 0, "00000001", false, false, false,
     0, "00000001", "00000001", 0},
    {"layout error replaces all bits", Stored{kLidReplicaAdler, 5, "ab", 2 | 8},
     5, "ab", false, false, true, 5, "ab", "ab", 1},
    {"no layout error keeps bits", Stored{kLidReplicaAdler, 5, "ab", 2 | 8}, 5,
     "ab", true, true, false, 5, "ab", "ab", 2 | 8},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemFmdHandler h;
    const uint64_t fid = 0xabc;
    const uint32_t fsid = 3;

    // Without a stored record the map stays empty and the update has to create the record itself.
    if (c.before) {
      h.mRecords[{fid, fsid}] = MakeStored(fid, fsid, *c.before);
    }

    ASSERT_TRUE(h.UpdateWithDiskInfo(fsid, fid, c.disk_size, c.disk_xs,
                                     1700000000, c.filexs_err, c.blockxs_err,
                                     c.layout_err));
    // Checked before the lookup below, because operator[] would insert an empty record and hide a
    // missing one.
    ASSERT_EQ(h.mRecords.count({fid, fsid}), 1u);
    const FmdBase& f = h.mRecords[ {fid, fsid}];
    EXPECT_EQ(f.fid(), fid);
    EXPECT_EQ(f.fsid(), fsid);
    EXPECT_EQ(f.disksize(), c.disk_size);
    EXPECT_EQ(f.checktime(), 1700000000u);
    EXPECT_EQ(f.filecxerror(), c.filexs_err ? 1 : 0);
    EXPECT_EQ(f.blockcxerror(), c.blockxs_err ? 1 : 0);
    EXPECT_EQ(f.size(), c.size);
    EXPECT_EQ(f.checksum(), c.checksum);
    EXPECT_EQ(f.diskchecksum(), c.diskchecksum);
    EXPECT_EQ(f.layouterror(), c.layouterror);

    if (c.before) {
      // the manager view and the times are not touched
      EXPECT_EQ(f.mgmsize(), 4242u);
      EXPECT_EQ(f.atime(), 77u);
      EXPECT_EQ(f.lid(), c.before->lid);
    } else {
      // A record created from disk knows nothing of the manager yet, so its manager size is
      // undefined and its layout id is 0.
      EXPECT_EQ(f.mgmsize(), UNDEF);
      EXPECT_EQ(f.lid(), 0u);
    }
  }
}

TEST(FmdHandlerRules, UpdateWithDiskInfoRefusesFidZero)
{
  MemFmdHandler h;
  LogWatch log;
  EXPECT_FALSE(h.UpdateWithDiskInfo(1, 0, 10, "ab", 0, false, false, false));
  // The refusal comes before the store is touched: no record and no put attempt.
  EXPECT_TRUE(h.mRecords.empty());
  EXPECT_EQ(h.mPuts, 0);
  EXPECT_TRUE(log.Has(LOG_ERR, "msg=\"skipping insert of file with fid=0\""))
      << log.Dump();
}

TEST(FmdHandlerRules, UpdateWithDiskInfoPassesStoreFailure)
{
  MemFmdHandler h;
  // Makes the store reject the write, so the false below comes from the put and not from the
  // arguments.
  h.mFailPuts = true;
  EXPECT_FALSE(h.UpdateWithDiskInfo(1, 5, 10, "ab", 0, false, false, false));
}

//------------------------------------------------------------------------------
// Update from the manager
//------------------------------------------------------------------------------
struct MgmCase {
  // mgmchecksum is the manager's text after fitting it to the checksum type; checksum is the
  // reference value, which takes that text only if it was empty before.
  const char* name;
  Stored before;
  uint32_t lid;
  uint64_t mgmsize;
  std::string mgmxs;
  // expected
  uint64_t size;
  std::string mgmchecksum;
  std::string checksum;
};

// The manager checksum is cut to the length of the layout's type: adler has 4 bytes, so 16 hex
// characters become 8, and no type leaves none. The manager size replaces an undefined size, and
// for RAIN a defined one too: 1000 becomes 2000 there but stays 1000 for a replica.
TEST(FmdHandlerRules, UpdateWithMgmInfoTable)
{
  const MgmCase cases[] = {
    {"adler cuts 16 hex characters to 8", Stored{0, UNDEF, "", 0},
     kLidReplicaAdler, 100, "0123456789abcdef", 100, "01234567", "01234567"},
    {"no checksum type stores the empty text", Stored{0, UNDEF, "", 0},
     kLidReplicaNone, 100, "0123456789abcdef", 100, "", ""},
    {"layout id 0 stores the empty text", Stored{0, UNDEF, "", 0}, kLidNone, 1,
     "0123", 1, "", ""},
    {"shorter text stays whole", Stored{0, UNDEF, "", 0}, kLidArchiveMd5, 1,
     "abc", 1, "abc", "abc"},
    {"non-RAIN keeps a defined size", Stored{0, 1000, "", 0}, kLidReplicaAdler,
     2000, "11111111", 1000, "11111111", "11111111"},
    {"RAIN takes the manager size", Stored{0, 1000, "", 0}, kLidRaid6Adler, 2000,
     "11111111", 2000, "11111111", "11111111"},
    {"existing checksum is kept", Stored{0, 1000, "aaaaaaaa", 0},
     kLidReplicaAdler, 1000, "bbbbbbbb", 1000, "bbbbbbbb", "aaaaaaaa"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemFmdHandler h;
    const uint64_t fid = 0x10;
    const uint32_t fsid = 9;
    FmdBase before = MakeStored(fid, fsid, c.before);
    // Disk values that the manager update must leave alone; they are compared again at the end of
    // the loop.
    before.set_disksize(333);
    before.set_diskchecksum("dddd");
    before.set_checktime(55);
    h.mRecords[{fid, fsid}] = before;
    // This is 2 to the power of 32, so big + 5 has 5 in its low 32 bits. Distinct offsets for the
    // four times would also expose swapped arguments.
    const uint64_t big = 0x100000000ULL;
    // The 77 passed here is the cid; the atime of 77 checked below comes from MakeStored.
    ASSERT_TRUE(h.UpdateWithMgmInfo(fsid, fid, 77, c.lid, c.mgmsize, c.mgmxs,
                                    501, 502, big + 5, big + 6, big + 7,
                                    big + 8, 2, "3,9,"));
    const FmdBase& f = h.mRecords[ {fid, fsid}];
    EXPECT_EQ(f.size(), c.size);
    EXPECT_EQ(f.mgmsize(), c.mgmsize);
    EXPECT_EQ(f.mgmchecksum(), c.mgmchecksum);
    EXPECT_EQ(f.checksum(), c.checksum);
    EXPECT_EQ(f.cid(), 77u);
    EXPECT_EQ(f.lid(), c.lid);
    EXPECT_EQ(f.uid(), 501u);
    EXPECT_EQ(f.gid(), 502u);
    // 32-bit times from the low 32 bits
    EXPECT_EQ(f.ctime(), 5u);
    EXPECT_EQ(f.ctime_ns(), 6u);
    EXPECT_EQ(f.mtime(), 7u);
    EXPECT_EQ(f.mtime_ns(), 8u);
    EXPECT_EQ(f.layouterror(), 2);
    EXPECT_EQ(f.locations(), "3,9,");
    // ids, disk view and atime stay
    EXPECT_EQ(f.fid(), fid);
    EXPECT_EQ(f.fsid(), fsid);
    EXPECT_EQ(f.disksize(), 333u);
    EXPECT_EQ(f.diskchecksum(), "dddd");
    EXPECT_EQ(f.checktime(), 55u);
    EXPECT_EQ(f.atime(), 77u);
  }
}

// Unlike the disk update, the manager update never creates a record: an unknown fid fails without
// a put. Fid 0 is refused as well, with a message of its own.
TEST(FmdHandlerRules, UpdateWithMgmInfoNeedsExistingRecord)
{
  MemFmdHandler h;
  LogWatch log;
  EXPECT_FALSE(h.UpdateWithMgmInfo(4, 0x2a, 1, kLidReplicaAdler, 10, "ab", 0, 0,
                                   0, 0, 0, 0, 0, "4"));
  EXPECT_TRUE(h.mRecords.empty());
  EXPECT_EQ(h.mPuts, 0);
  EXPECT_TRUE(log.Has(LOG_ERR, "msg=\"failed to retrieve filemd to update mgm "
                      "info\" fxid=0000002a fsid=4")) << log.Dump();
  EXPECT_FALSE(h.UpdateWithMgmInfo(4, 0, 1, kLidReplicaAdler, 10, "ab", 0, 0, 0,
                                   0, 0, 0, 0, "4"));
  EXPECT_TRUE(log.Has(LOG_ERR, "msg=\"skip inserting file with fid=0\""));
}

//------------------------------------------------------------------------------
// View resets
//------------------------------------------------------------------------------
TEST(FmdHandlerRules, ResetViews)
{
  // Both views and the shared fields get values other than their defaults, so a reset that clears
  // too much or too little shows up.
  FmdHelper f(0x33, 2);
  auto& p = f.mProtoFmd;
  p.set_disksize(10);
  p.set_diskchecksum("dd");
  p.set_checktime(9);
  p.set_filecxerror(1);
  p.set_blockcxerror(1);
  p.set_mgmsize(11);
  p.set_mgmchecksum("mm");
  p.set_locations("1,2");
  p.set_size(10);
  p.set_checksum("cc");
  p.set_layouterror(1 | 8);
  std::string in;
  // The reset functions take and return serialized records, so the input is built as bytes and the
  // results are parsed again.
  ASSERT_TRUE(p.SerializePartialToString(&in));
  FmdBase disk, mgm;
  ASSERT_TRUE(disk.ParseFromString(kiv::fst::FmdHandler::ResetFmdDiskInfo(in)));
  ASSERT_TRUE(mgm.ParseFromString(kiv::fst::FmdHandler::ResetFmdMgmInfo(in)));
  // The disk reset puts the size back to undefined, not 0, and clears the checksum, check time and
  // error flags. The manager view, size and layout error bits (1 | 8 = 9) survive.
  EXPECT_EQ(disk.disksize(), UNDEF);
  EXPECT_EQ(disk.diskchecksum(), "");
  EXPECT_EQ(disk.checktime(), 0u);
  EXPECT_EQ(disk.filecxerror(), 0);
  EXPECT_EQ(disk.blockcxerror(), 0);
  EXPECT_EQ(disk.mgmsize(), 11u);
  EXPECT_EQ(disk.layouterror(), 9);
  EXPECT_EQ(disk.size(), 10u);
  // The mirror image: manager size, checksum and locations go, while the disk view and the shared
  // checksum stay.
  EXPECT_EQ(mgm.mgmsize(), UNDEF);
  EXPECT_EQ(mgm.mgmchecksum(), "");
  EXPECT_EQ(mgm.locations(), "");
  EXPECT_EQ(mgm.disksize(), 10u);
  EXPECT_EQ(mgm.diskchecksum(), "dd");
  EXPECT_EQ(mgm.layouterror(), 9);
  EXPECT_EQ(mgm.checksum(), "cc");
  // not a record: empty text
  EXPECT_EQ(kiv::fst::FmdHandler::ResetFmdDiskInfo(std::string("\xff\xff\xff", 3)),
            "");
  // The length prefix announces 5 bytes but just one follows, so parsing fails.
  EXPECT_EQ(kiv::fst::FmdHandler::ResetFmdMgmInfo(std::string("\x0a\x05x", 3)),
            "");
}

//------------------------------------------------------------------------------
// Copies between stores
//------------------------------------------------------------------------------
TEST(FmdHandlerRules, ConvertFromLeavesExistingTargetAlone)
{
  // Source and target hold different checksums under the same key, so an overwrite would be
  // visible.
  MemFmdHandler src, dst;
  FmdHelper a(0x77, 1), b(0x77, 1);
  a.mProtoFmd.set_checksum("source");
  b.mProtoFmd.set_checksum("target");
  src.mRecords[{0x77, 1}] = a.mProtoFmd;
  dst.mRecords[{0x77, 1}] = b.mProtoFmd;
  // Serialized copies are compared afterwards, which covers the whole record and not just the
  // checksum.
  const std::string src_before = src.Bytes(0x77, 1);
  const std::string dst_before = dst.Bytes(0x77, 1);
  LogWatch log;
  // The last argument asks to skip records the target already has. Skipping counts as success, so
  // the result is true although nothing is written.
  EXPECT_TRUE(dst.ConvertFrom(0x77, 1, &src, true));
  EXPECT_EQ(src.Bytes(0x77, 1), src_before);
  EXPECT_EQ(dst.Bytes(0x77, 1), dst_before);
  // Adding up the counters of both stores proves with one check that neither was written to.
  EXPECT_EQ(dst.mCommits + dst.mPuts + src.mCommits + src.mPuts, 0);
  EXPECT_TRUE(log.Has(LOG_INFO, "msg=\"Skipping Conversion as target already "
                      "has filemd\" fid=00000077 fsid=1")) << log.Dump();
}

TEST(FmdHandlerRules, ConvertFromCopiesThroughCommit)
{
  MemFmdHandler src, dst;
  FmdHelper a(0x78, 2);
  a.mProtoFmd.set_checksum("source");
  // An mtime of 1 lies far in the past, so any time set during the copy is greater.
  a.mProtoFmd.set_mtime(1);
  src.mRecords[{0x78, 2}] = a.mProtoFmd;
  EXPECT_TRUE(dst.ConvertFrom(0x78, 2, &src, false));
  // The copy goes through the target's commit, which is why the stored mtime is no longer the one
  // from the source.
  EXPECT_EQ(dst.mCommits, 1);
  // Key() is used because the comma in a braced key inside square brackets would split the macro's
  // arguments.
  EXPECT_EQ(dst.mRecords[MemFmdHandler::Key(0x78, 2)].checksum(), "source");
  EXPECT_GT(dst.mRecords[MemFmdHandler::Key(0x78, 2)].mtime(), 1u); // copy time
  // missing in both
  LogWatch log;
  EXPECT_FALSE(dst.ConvertFrom(0x79, 2, &src, false));
  EXPECT_TRUE(log.Has(LOG_ERR, "msg=\"Unable to retrieve filemd from Handler\" "
                      "fid=00000079 fsid=2")) << log.Dump();
}

// Convert works in the other direction from ConvertFrom: it is called on the source and writes to
// the target passed in. A record missing in the source and a failed put in the target both give
// false.
TEST(FmdHandlerRules, ConvertCopiesIntoTarget)
{
  MemFmdHandler src, dst;
  FmdHelper a(0x80, 3);
  a.mProtoFmd.set_size(12);
  src.mRecords[{0x80, 3}] = a.mProtoFmd;
  EXPECT_TRUE(src.Convert(0x80, 3, &dst, true));
  EXPECT_EQ(dst.mRecords[MemFmdHandler::Key(0x80, 3)].size(), 12u);
  EXPECT_FALSE(src.Convert(0x81, 3, &dst, true));
  // The same record was copied successfully above, so the false can only come from the failing
  // put.
  dst.mFailPuts = true;
  EXPECT_FALSE(src.Convert(0x80, 3, &dst, true));
}

// A fresh record gets its ids, owner and layout from the arguments and its ctime from the clock.
// The mtime and atime stay 0 and the size stays undefined until an update supplies it.
TEST(FmdHandlerRules, MakeFmdHelper)
{
  auto f = kiv::fst::FmdHandler::make_fmd_helper(0x99, 4, 100, 200, 0x100042);
  const auto& p = f->mProtoFmd;
  EXPECT_EQ(p.fid(), 0x99u);
  EXPECT_EQ(p.fsid(), 4u);
  EXPECT_EQ(p.uid(), 100u);
  EXPECT_EQ(p.gid(), 200u);
  EXPECT_EQ(p.lid(), 0x100042u);
  // The exact time cannot be known, so a lower bound shows that ctime is a real clock value in
  // seconds.
  EXPECT_GT(p.ctime(), 1600000000u);
  EXPECT_LT(p.ctime_ns(), 1000000000u);
  // The clock is read in microseconds, so the nanosecond part is a multiple of 1000.
  EXPECT_EQ(p.ctime_ns() % 1000, 0u);
  EXPECT_EQ(p.mtime(), 0u);
  EXPECT_EQ(p.atime(), 0u);
  EXPECT_EQ(p.size(), UNDEF);
}
