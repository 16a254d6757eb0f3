// Record object: empty state, layout errors, locations, env text, wire
// format, consistency classification.
#include "fst/filemd/FmdHelper.hh"
#include "standin/libKivCommon/FsckErr.hh"

#include <gtest/gtest.h>

#include <string>
#include <utility>

using kiv::common::FmdHelper;
using kiv::fst::FmdBase;

// The three sizes start as UNDEF rather than 0, because 0 is a real size of an empty file, while
// the other numbers start at 0 and the texts empty. The second half fills a record and resets it,
// so that leftovers would show.
TEST(FmdHelper, ResetGivesEmptyRecord)
{
  FmdHelper f(0x1234, 7);
  const auto& p = f.mProtoFmd;
  EXPECT_EQ(p.fid(), 0x1234u);
  EXPECT_EQ(p.fsid(), 7u);
  EXPECT_EQ(p.size(), FmdHelper::UNDEF);
  EXPECT_EQ(p.disksize(), FmdHelper::UNDEF);
  EXPECT_EQ(p.mgmsize(), FmdHelper::UNDEF);
  // Written out as a number, 2^48 - 15, because the value also appears in decimal in the env text;
  // a changed constant would fail here first.
  EXPECT_EQ(FmdHelper::UNDEF, 281474976710641ULL);
  EXPECT_TRUE(p.checksum().empty());
  EXPECT_TRUE(p.diskchecksum().empty());
  EXPECT_TRUE(p.mgmchecksum().empty());
  EXPECT_TRUE(p.locations().empty());
  // A single sum covers these fields: a nonzero one shows in the total, although a failure does
  // not tell which field it was.
  EXPECT_EQ(p.cid() + p.ctime() + p.ctime_ns() + p.mtime() + p.mtime_ns() +
            p.atime() + p.atime_ns() + p.checktime() + p.lid() + p.uid() +
            p.gid(), 0u);
  EXPECT_EQ(p.filecxerror() + p.blockcxerror() + p.layouterror(), 0);
  // Reset of a filled record
  f.mProtoFmd.set_lid(5);
  f.mProtoFmd.set_checksum("x");
  // Unlike the constructor with arguments, Reset clears the ids too, so fid goes from 0x1234 to 0.
  f.Reset();
  EXPECT_EQ(f.mProtoFmd.fid(), 0u);
  EXPECT_EQ(f.mProtoFmd.lid(), 0u);
  EXPECT_TRUE(f.mProtoFmd.checksum().empty());
}

TEST(FmdHelper, WireFormatKeepsRawBytes)
{
  // The fsid -1 ends up in an unsigned 32-bit field and must come back as 0xffffffff; the fid has
  // all 64 bits set.
  FmdHelper f(0xffffffffffffffffULL, -1);
  // The explicit length is needed because the first byte is NUL; without it the string would be
  // empty.
  const std::string raw("\x00\xff\x80\x01", 4);
  f.mProtoFmd.set_diskchecksum(raw);
  f.mProtoFmd.set_layouterror(-3);
  std::string bytes;
  ASSERT_TRUE(f.mProtoFmd.SerializePartialToString(&bytes));
  FmdBase back;
  ASSERT_TRUE(back.ParsePartialFromString(bytes));
  EXPECT_EQ(back.diskchecksum(), raw);
  EXPECT_EQ(back.fid(), 0xffffffffffffffffULL);
  EXPECT_EQ(back.fsid(), 0xffffffffu);
  EXPECT_EQ(back.layouterror(), -3);
  EXPECT_EQ(back.size(), FmdHelper::UNDEF);
  // fixed field numbers: fid is field 1 (varint), fsid field 3
  FmdBase only;
  only.set_fid(5);
  only.set_fsid(6);
  std::string b2;
  only.SerializeToString(&b2);
  // A protobuf tag is the field number shifted left by 3, plus the wire type (0 for varint): field
  // 1 gives 0x08 and field 3 gives 0x18, each followed by its value.
  EXPECT_EQ(b2, std::string("\x08\x05\x18\x06", 4));
}

// An orphan has neither lid nor cid: the first case has both 0, while the last has lid 0 but cid 5
// and passes. Otherwise the result depends on whether the fsid asked for is a whole entry of the
// location list.
TEST(FmdHelper, LayoutError)
{
  struct Case {
    const char* name;
    uint32_t lid;
    uint64_t cid;
    // Comma-separated ids, with or without a trailing comma. In "13,31" the digit 3 occurs twice,
    // yet 3 is not an entry, so a plain substring search would give the wrong answer.
    std::string locations;
    uint32_t fsid;
    int expected;
  } cases[] = {
    {"empty record after not-found is an orphan", 0, 0, "", 3, FmdHelper::kOrphan},
    {"registered location", 0x12, 5, "1,3,", 3, 0},
    {"unregistered", 0x12, 5, "1,4,", 3, FmdHelper::kUnregistered},
    {"no locations", 0x12, 5, "", 3, FmdHelper::kUnregistered},
    {"prefix of an id does not count", 0x12, 5, "13,31", 3,
     FmdHelper::kUnregistered},
    {"container without lid is a file", 0, 5, "3", 3, 0},
  };

  for (const auto& c : cases) {
    FmdHelper f(0x42, 3);
    f.mProtoFmd.set_lid(c.lid);
    f.mProtoFmd.set_cid(c.cid);
    f.mProtoFmd.set_locations(c.locations);
    EXPECT_EQ(f.LayoutError(c.fsid), c.expected) << c.name;
  }
}

TEST(FmdHelper, GetLocations)
{
  FmdHelper f;
  // Empty entries, "x", -1 and 4294967296 (one above the 32-bit maximum) are dropped, and the
  // second 17 merges into the set. Cutting 4294967296 to 32 bits would add a 0 and fail the
  // comparison.
  f.mProtoFmd.set_locations("3,17,,x,4294967295,4294967296,-1,17,");
  EXPECT_EQ(f.GetLocations(), (std::set<uint32_t> {3, 17, 4294967295u}));
}

TEST(FmdHelper, FmdToEnvAndReplicate)
{
  FmdHelper f(0x10, 2);
  f.mProtoFmd.set_checksum("abcd");
  f.mProtoFmd.set_diskchecksum(std::string("\x00\x01", 2));
  const std::string env = f.FmdToEnv();
  // The prefix fixes both the order of the first keys and the decimal form of the fid: 0x10 is
  // printed as 16.
  EXPECT_EQ(env.rfind("&fid=16&cid=0&fsid=2&", 0), 0u) << env;
  EXPECT_NE(env.find("&checksum=abcd&"), std::string::npos);
  // The disk checksum is held as raw bytes and printed as hex, so bytes 00 01 become "0001"; the
  // checksum above is already text and is printed unchanged.
  EXPECT_NE(env.find("&diskchecksum=0001&"), std::string::npos);
  EXPECT_NE(env.find("&size=281474976710641&"), std::string::npos);
  FmdHelper g(0x20, 5);
  // Replicate takes over the content of f but keeps the ids of g, so the record still belongs to
  // fid 0x20 on fsid 5.
  g.Replicate(f);
  EXPECT_EQ(g.mProtoFmd.fid(), 0x20u);
  EXPECT_EQ(g.mProtoFmd.fsid(), 5u);
  EXPECT_EQ(g.mProtoFmd.checksum(), "abcd");
}

TEST(FmdHelper, CollectInconsistencies)
{
  using Stats = std::map<std::string, uint64_t>;
  using Sets = std::map<std::string, std::set<uint64_t>>;
  // Each case starts from an empty record, so whatever fill leaves alone stays UNDEF or empty and
  // must not count as a difference.
  struct Case {
    const char* name;
    void (*fill)(FmdBase&);
    std::set<std::string> findings; // counters with the fid in their set
  } cases[] = {
    {"consistent", [](FmdBase & f) {
        f.set_size(10); f.set_disksize(10); f.set_mgmsize(10);
        f.set_checksum("aa"); f.set_diskchecksum("aa"); f.set_mgmchecksum("aa");
      }, {}},
    {"never seen anywhere", [](FmdBase&) {}, {}},
    {"disk size differs", [](FmdBase & f) {
        f.set_size(10); f.set_disksize(11);
      }, {"d_mem_sz_diff"}},
    {"manager size differs", [](FmdBase & f) {
        f.set_size(10); f.set_mgmsize(12);
      }, {"m_mem_sz_diff"}},
    {"disk checksum differs", [](FmdBase & f) {
        f.set_size(1); f.set_disksize(1); f.set_checksum("aa");
        f.set_diskchecksum("bb");
      }, {"d_cx_diff"}},
    {"raw empty-file disk checksum equals hex", [](FmdBase & f) {
        // The same checksum in two forms: eight hex digits in the record and four raw bytes from
        // disk. They must compare equal after conversion.
        f.set_size(0); f.set_disksize(0); f.set_checksum("00000001");
        f.set_diskchecksum(std::string("\x00\x00\x00\x01", 4));
      }, {}},
    {"file checksum error flag", [](FmdBase & f) {
        f.set_filecxerror(1);
      }, {"d_cx_diff"}},
    {"manager checksum differs", [](FmdBase & f) {
        f.set_size(1); f.set_mgmsize(1); f.set_checksum("aa");
        f.set_mgmchecksum("cc");
      }, {"m_cx_diff"}},
    {"block checksum error", [](FmdBase & f) {
        f.set_blockcxerror(1);
      }, {"blockxs_err"}},
    {"layout bits", [](FmdBase & f) {
        // The value 14 has three bits set, and each gives a counter of its own from the same
        // record.
        f.set_layouterror(2 | 4 | 8);
      }, {"unreg_n", "rep_diff_n", "rep_missing_n"}},
    {"orphan counts as orphan, not by the manager's view", [](FmdBase & f) {
        // Sizes 1, 2 and 3 and both checksums disagree, but the orphan state suppresses those
        // findings and the unregistered one.
        f.set_layouterror(1 | 2); f.set_size(1); f.set_disksize(2);
        f.set_mgmsize(3); f.set_checksum("aa"); f.set_diskchecksum("bb");
      }, {"orphans_n"}},
    {"flagged orphan is refused and counts as damaged too", [](FmdBase & f) {
        // An explicit file checksum error is still reported for an orphan, while the size
        // difference of 1 against 2 is not.
        f.set_layouterror(1 | 2); f.set_size(1); f.set_disksize(2);
        f.set_filecxerror(1);
      }, {"orphans_n", "d_cx_diff"}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FmdHelper rec(0xfeed, 1);
    c.fill(rec.mProtoFmd);
    // Starting at 5 shows that the call adds to existing counters: one record makes it 6.
    Stats stats {{"mem_n", 5}};
    Sets sets;
    kiv::common::CollectInconsistencies(rec, stats, sets);
    EXPECT_EQ(stats["mem_n"], 6u);

    for (const auto& [name, ids] : sets) {
      EXPECT_EQ(ids, std::set<uint64_t> {0xfeed}) << name;
      EXPECT_TRUE(c.findings.count(name)) << "unexpected " << name;
      EXPECT_EQ(stats[name], 1u) << name;
    }

    // The loop only rules out unexpected names; equal sizes then prove that no expected one is
    // missing.
    EXPECT_EQ(sets.size(), c.findings.size());
  }

  // sync counters
  Stats stats;
  Sets sets;
  FmdHelper rec(1, 1);
  // A disk size of 0 is a known size and counts as synced; the manager size is still UNDEF, so no
  // m_sync_n entry may appear.
  rec.mProtoFmd.set_disksize(0);
  kiv::common::CollectInconsistencies(&rec, stats, sets);
  EXPECT_EQ(stats["d_sync_n"], 1u);
  EXPECT_EQ(stats.count("m_sync_n"), 0u);
  // A null record is skipped without being counted, so mem_n stays at 1.
  kiv::common::CollectInconsistencies(nullptr, stats, sets);
  EXPECT_EQ(stats["mem_n"], 1u);
}

TEST(FmdHelper, MoveKeepsRecordAndLogIdentity)
{
  FmdHelper src(0x1e240, 7);
  src.mProtoFmd.set_checksum("0a1b2c3d");
  src.mProtoFmd.set_locations("1,7,12,");
  src.mProtoFmd.set_size(1234);
  src.SetLogId("0123456789abcdef");
  // Taken before the move, since the content of src cannot be relied on afterwards.
  const std::string wire = src.mProtoFmd.SerializePartialAsString();

  FmdHelper moved(std::move(src));
  EXPECT_EQ(moved.mProtoFmd.SerializePartialAsString(), wire);
  EXPECT_STREQ(moved.logId, "0123456789abcdef");

  // Starts with other ids, so that the move assignment has to replace them as well as the content.
  FmdHelper target(5, 9);
  target = std::move(moved);
  EXPECT_EQ(target.mProtoFmd.SerializePartialAsString(), wire);
  EXPECT_EQ(target.mProtoFmd.fid(), 0x1e240u);
  EXPECT_STREQ(target.logId, "0123456789abcdef");
  // Copies still copy
  FmdHelper copy(target);
  EXPECT_EQ(copy.mProtoFmd.SerializePartialAsString(), wire);
  EXPECT_EQ(target.mProtoFmd.SerializePartialAsString(), wire);
}

TEST(FsckErr, NamesRoundTrip)
{
  using kiv::common::FsckErr;

  // Covers the values 1 to 9; None is not among them, as it is the answer for an unknown name
  // below.
  for (int i = 1; i <= 9; ++i) {
    auto e = static_cast<FsckErr>(i);
    EXPECT_EQ(kiv::common::ConvertToFsckErr(kiv::common::FsckErrToString(e)), e);
  }

  EXPECT_EQ(kiv::common::FsckErrToString(FsckErr::Orphans), "orphans_n");
  EXPECT_EQ(kiv::common::FsckErrToString(FsckErr::MgmXsDiff), "m_cx_diff");
  EXPECT_EQ(kiv::common::ConvertToFsckErr("bogus"), FsckErr::None);
}
