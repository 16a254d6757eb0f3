//------------------------------------------------------------------------------
// Change-log repair: damage cases, counters and recovered records
//------------------------------------------------------------------------------
#include "namespace/ns_in_memory/ChangeLogFile.hh"
#include "namespace/utils/DataHelper.hh"
#include "tests/namespace/ChangeLogTestUtils.hh"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <unistd.h>

using namespace kiv;
using namespace kiv::test;

namespace {

// Runs the change-log repair on logs damaged in known ways and checks the repaired bytes, the
// counters and the reported progress against what each damage must give. Usually a log comes from
// the generator or is framed by hand, the repair writes a second file, and that file is compared
// with an expected log or read back. Record offsets from the generator hold only for the undamaged
// bytes, so each damage case starts from a fresh copy. The feedback object gathers the repair's
// callbacks, which must bring the header status once and before any progress.
class RecordingFeedback : public ILogRepairFeedback {
public:
  // Stores a copy of the counters at each call, so later changes by the repair don't alter earlier
  // entries. DamageCases needs this to compare the last snapshot with the final counters.
  void reportProgress(LogRepairStats& stats) override
  {
    EXPECT_TRUE(headerReported);
    progress.push_back(stats);
  }

  // A second header report within one repair fails here, so each repair run needs a new
  // RecordingFeedback.
  void reportHeaderStatus(bool ok, const std::string& message, uint8_t version,
                          uint16_t contentFlag) override
  {
    EXPECT_FALSE(headerReported);
    headerReported = true;
    headerOk = ok;
    headerMessage = message;
    headerVersion = version;
    headerContent = contentFlag;
  }

  bool headerReported = false;
  bool headerOk = false;
  std::string headerMessage;
  // Starts at -1 because 0 is a real result: a broken header is reported with version 0 and
  // content flag 0.
  int headerVersion = -1;
  int headerContent = -1;
  std::vector<LogRepairStats> progress;
};

// The order matters: the damage cases address these records by index, both in the offsets o[i] and
// in the lost sets. Index 5 is "u:4:100", for example, and index 6 is the last record.
const std::vector<std::string> kRecords = {"u:1", "u:2:40", "d:1", "u:3:7", "s",
                                           "u:4:100", "u:5"};

using Damage = std::function<void(const std::string&, const std::vector<uint64_t>&)>;

// XOR with 1 is certain to change the byte, for example 0x61 to 0x60, whatever it held. The
// position must lie inside the file, since data[pos] is not range-checked.
void
flip(const std::string& path, uint64_t pos)
{
  std::string data = readFile(path);
  patchFile(path, pos, std::string(1, data[pos] ^ 0x01));
}

struct Case {
  const char* name;
  Damage damage;
  std::set<size_t> lost;        // indices of records the repair cannot recover
  // Expected repair counters, in the order the case table fills them. One damage can raise two of
  // them: a truncated last record counts as a wrong size and also as not fixed.
  uint64_t wrongMagic, wrongSize, wrongChecksum, notFixed;
  // Only the broken-header case overrides this, through the extra last value in its table row.
  bool headerOk = true;
};

} // namespace

TEST(ChangeLogRepair, DamageCases)
{
  // Inside a record the magic is at 0, the size at 2, the checksum at 4 and the payload at 20, and
  // the last 4 bytes repeat the checksum. So o[1] + 5 hits the head checksum of record 1 and o[2]
  // - 3 hits its copy. With one of the two intact the record is still recovered, while the payload
  // byte at o[1] + 20 + 12 then matches neither and record 1 is lost.
  Case cases[] = {
    {"sound", [](auto&, auto&) {}, {}, 0, 0, 0, 0},
    {"flipped payload byte", [](auto& p, auto& o) { flip(p, o[1] + 20 + 12); }, {1}, 0, 0, 0, 1},
    {"flipped head checksum", [](auto& p, auto& o) { flip(p, o[1] + 5); }, {}, 0, 0, 1, 0},
    {"flipped checksum copy", [](auto& p, auto& o) { flip(p, o[2] - 3); }, {}, 0, 0, 1, 0},
    {"broken record magic", [](auto& p, auto& o) { patchFile(p, o[3], "XY"); }, {}, 1, 0, 0, 0},
    {"size field too small", [](auto& p, auto& o) { patchFile(p, o[5] + 2, le(40, 2)); }, {}, 0, 1, 0, 0},
    {"size field too large", [](auto& p, auto& o) { patchFile(p, o[3] + 2, le(200, 2)); }, {}, 0, 1, 0, 0},
    {"size field beyond the end", [](auto& p, auto& o) { patchFile(p, o[6] + 2, le(65000, 2)); }, {6}, 0, 1, 0, 1},
    {"truncated last record", [](auto& p, auto& o) { truncateFile(p, o[6] + 30); }, {6}, 0, 1, 0, 1},
    {"truncated record head", [](auto& p, auto& o) { truncateFile(p, o[6] + 10); }, {6}, 0, 0, 0, 1},
    {"broken header", [](auto& p, auto&) { patchFile(p, 0, "XXXX"); }, {}, 0, 0, 0, 0, false},
    {"garbage between records", [](auto& p, auto& o) {
        std::string d = readFile(p);
        // Moves records 2 to 6 back by 100 bytes. None of them is lost, so the inserted bytes are
        // all that gets discarded.
        writeFile(p, d.substr(0, o[2]) + std::string(100, 'x') + d.substr(o[2]));
      }, {}, 0, 1, 0, 1},
  };

  TempDir base;
  std::vector<uint64_t> off;
  // Fills off with the start offset of each record. The damage functions depend on it, so the test
  // stops if the generator fails.
  ASSERT_EQ(generate("write", base.file("orig.log"), kRecords, {"--content", "2"}, &off).exitCode, 0);
  const std::string original = readFile(base.file("orig.log"));
  std::map<std::string, std::string> expectedLogs;

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string old = dir.file("old.log"), repaired = dir.file("new.log");
    writeFile(old, original);
    c.damage(old, off);
    // Taken before the repair, to show afterwards that the input was not written to and to give
    // the expected total byte count.
    std::string damaged = readFile(old);
    LogRepairStats stats;
    RecordingFeedback fb;
    testing::internal::CaptureStderr();
    ChangeLogFile::repair(old, repaired, stats, &fb);
    std::string err = testing::internal::GetCapturedStderr();

    // header status
    ASSERT_TRUE(fb.headerReported);
    // A broken header does not end the repair: the records are still recovered, and the new log
    // gets content flag 0 in place of 2.
    EXPECT_EQ(fb.headerOk, c.headerOk);

    if (c.headerOk) {
      EXPECT_EQ(fb.headerVersion, 1);
      EXPECT_EQ(fb.headerContent, 2);
      EXPECT_EQ(fb.headerMessage, "");
    } else {
      EXPECT_EQ(fb.headerMessage, "Unrecognized file type: " + old);
      EXPECT_EQ(fb.headerVersion, 0);
      EXPECT_EQ(fb.headerContent, 0);
    }

    // the new log holds exactly the recoverable records, written afresh
    std::vector<std::string> kept;

    for (size_t i = 0; i < kRecords.size(); ++i) {
      if (!c.lost.count(i)) {
        kept.push_back(kRecords[i]);
      }
    }

    // expected logs are made by the generator, once per distinct outcome
    std::string key = std::string(c.headerOk ? "2" : "0");

    for (const auto& k : kept) {
      key += " " + k;
    }

    if (!expectedLogs.count(key)) {
      // The map's size serves as a unique file number, since the entry is added only after the
      // file has been generated and read.
      std::string path = base.file("expected" + std::to_string(expectedLogs.size()));
      generate("write", path, kept, {"--content", c.headerOk ? "2" : "0"});
      expectedLogs[key] = readFile(path);
    }

    const std::string& expectedLog = expectedLogs[key];
    EXPECT_EQ(readFile(repaired), expectedLog);

    // counters
    EXPECT_EQ(stats.fixedWrongMagic, c.wrongMagic);
    EXPECT_EQ(stats.fixedWrongSize, c.wrongSize);
    EXPECT_EQ(stats.fixedWrongChecksum, c.wrongChecksum);
    EXPECT_EQ(stats.notFixed, c.notFixed);
    EXPECT_EQ(stats.healthy, kept.size());
    EXPECT_EQ(stats.bytesTotal, damaged.size());
    // Each input byte must be counted exactly once, as accepted or as discarded. A broken header
    // still counts as accepted, because the expected log's size includes its 8 header bytes.
    EXPECT_EQ(stats.bytesAccepted + stats.bytesDiscarded, stats.bytesTotal);
    // the header and every recovered record are accepted, nothing else
    EXPECT_EQ(stats.bytesAccepted, expectedLog.size());
    // Scanned also covers failed attempts, so it can exceed healthy. The two are equal when
    // nothing had to be given up.
    EXPECT_GE(stats.scanned, stats.healthy);

    // progress: one call per stretch, except a tail discarded to the end
    ASSERT_FALSE(fb.progress.empty());
    EXPECT_EQ(fb.progress.back().healthy, stats.healthy);

    // Record 6 is the last one, so losing it means the tail is discarded to the end of the file.
    // No progress call follows that, and the last snapshot falls short of the total.
    if (c.notFixed && (c.lost.count(6))) {
      EXPECT_LT(fb.progress.back().bytesAccepted + fb.progress.back().bytesDiscarded,
                stats.bytesTotal);
    } else {
      EXPECT_EQ(fb.progress.back().bytesAccepted + fb.progress.back().bytesDiscarded,
                stats.bytesTotal);
    }

    // Checks the message only for damage that has a later record behind it, where the discarded
    // block has a known end.
    if (c.notFixed && !c.lost.count(6)) {
      EXPECT_NE(err.find("error: discarded block from offset [ "), std::string::npos) << err;
    }

    // When everything could be fixed, each of the seven records is tried once and no byte is
    // dropped, even though a checksum, size or magic was wrong.
    if (c.notFixed == 0) {
      EXPECT_EQ(stats.bytesDiscarded, 0u);
      EXPECT_EQ(stats.scanned, kRecords.size());
    }

    // the damaged log is left alone
    EXPECT_EQ(readFile(old), damaged);
  }
}

TEST(ChangeLogRepair, SoundLogIsCopiedAsItIs)
{
  TempDir dir;
  std::string old = dir.file("old.log"), repaired = dir.file("new.log");
  // The second number is the record count, which the checks below expect as 400.
  generate("write", old, {"rand:5:400:60"}, {"--content", "1"});
  LogRepairStats stats;
  testing::internal::CaptureStderr();
  // Passing no feedback object is allowed; the results then come only through stats.
  ChangeLogFile::repair(old, repaired, stats, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(readFile(repaired), readFile(old));
  EXPECT_EQ(stats.healthy, 400u);
  EXPECT_EQ(stats.scanned, 400u);
  EXPECT_EQ(stats.bytesAccepted, stats.bytesTotal);
  // The counters are unsigned, so a zero sum means that each of them is zero.
  EXPECT_EQ(stats.fixedWrongChecksum + stats.fixedWrongMagic + stats.fixedWrongSize +
            stats.notFixed + stats.bytesDiscarded, 0u);
}

TEST(ChangeLogRepair, EdgeCases)
{
  TempDir dir;
  std::string old = dir.file("old.log");
  // A log without records is just its 8 header bytes, here with a user flag set that the repaired
  // header must not show.
  generate("write", old, {}, {"--content", "1", "--user-flags", "1"});
  LogRepairStats stats;
  RecordingFeedback fb;
  ChangeLogFile::repair(old, dir.file("new.log"), stats, &fb);
  // Progress is tied to records, so a log with none gives no call, although its header is still
  // accepted.
  EXPECT_TRUE(fb.progress.empty());
  EXPECT_EQ(stats.bytesTotal, 8u);
  EXPECT_EQ(stats.bytesAccepted, 8u);
  EXPECT_EQ(stats.scanned, 0u);
  // the compaction flag of the old header is not carried over
  EXPECT_EQ(readFile(dir.file("new.log")), std::string("\x47\x48\x43\x45\x01\x01\x00\x00", 8));

  // an existing new log is refused before any record is read
  LogRepairStats s2;
  RecordingFeedback fb2;

  // The first repair created new.log, so this one must throw. FAIL() returns from the test if it
  // does not.
  try {
    ChangeLogFile::repair(old, dir.file("new.log"), s2, &fb2);
    FAIL();
  } catch (MDException& e) {
    EXPECT_EQ(std::string(e.what()), "The log file exists: " + dir.file("new.log") +
              ": but neither Append nor ReadOnly flag is specified");
  }

  // Shows the order of work: the old header is read and reported before the new log is opened and
  // refused.
  EXPECT_TRUE(fb2.headerReported);
  EXPECT_EQ(s2.scanned, 0u);

  // a missing old log
  try {
    // The error keeps the errno of the failed open, while the text is the same one a file with a
    // broken header gives.
    ChangeLogFile::repair(dir.file("missing"), dir.file("new2.log"), s2, nullptr);
    FAIL();
  } catch (MDException& e) {
    EXPECT_EQ(e.getErrno(), ENOENT);
    EXPECT_EQ(std::string(e.what()), "Unrecognized file type: " + dir.file("missing"));
  }
}

namespace {

//! Header of a directory log, version 1, no user flags
const std::string kDirHeader("\x47\x48\x43\x45\x01\x02\x00\x00", 8);

//! One record frame exactly as given (the payload is not padded), with both
//! checksums right unless a size field is forced
std::string
frame(char type, const std::string& payload, int sizeField = -1)
{
  // The checksum runs over the 8 sequence bytes, the 4 type bytes and the payload. Magic and size
  // are left out, so a forced size field does not spoil it.
  std::string seqType = le(0, 8) + le(static_cast<uint8_t>(type), 4);
  uint32_t crc = DataHelper::updateCRC32(
                   DataHelper::computeCRC32(seqType.data(), 12), payload.data(),
                   static_cast<uint32_t>(payload.size()));
  uint64_t size = sizeField < 0 ? payload.size() : static_cast<uint64_t>(sizeField);
  // A frame is 24 bytes longer than its payload: 20 in front and 4 behind, so 8 payload bytes make
  // 32. The size field has 2 bytes, which limits it to 65535.
  return le(RECORD_MAGIC, 2) + le(size, 2) + le(crc, 4) + seqType + payload +
         le(crc, 4);
}

struct RepairRun {
  LogRepairStats stats;
  std::string err;
  std::vector<Rec> records;
};

// Repairs the given bytes and reads the records back from the new log. The new log is removed
// first because the repair refuses one that exists, so a directory can be used again.
RepairRun
repairBytes(const TempDir& dir, const std::string& bytes)
{
  std::string old = dir.file("old.log"), repaired = dir.file("new.log");
  ::unlink(repaired.c_str());
  writeFile(old, bytes);
  RepairRun r;
  testing::internal::CaptureStderr();
  ChangeLogFile::repair(old, repaired, r.stats, nullptr);
  r.err = testing::internal::GetCapturedStderr();
  r.records = readAll(repaired);
  return r;
}

// Gives the same letters for the same seed. The output is lowercase only, so it cannot contain the
// "RE" of a record magic by accident. With seed 0 the first step gives 12345, which shifted by 16
// is 0, so the string starts with 'a'.
std::string
pattern(size_t n, uint32_t seed)
{
  std::string s(n, '\0');

  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    s[i] = static_cast<char>('a' + (seed >> 16) % 26);
  }

  return s;
}

} // namespace

TEST(ChangeLogRepair, RecordTooBigToStoreAgainIsSkipped)
{
  // A record whose checksums fit but whose size cannot be framed again
  // (padded to 4 bytes it passes 65535) is counted as damaged and skipped;
  // the records behind it, now at odd offsets, are all kept
  const std::string a = pattern(8, 1), c = pattern(12, 2), d = pattern(40, 3);

  // Each of these sizes fits the 2-byte size field as it stands, but rounding up to a multiple of
  // 4 gives 65536.
  for (size_t bigSize : {65533u, 65534u, 65535u}) {
    SCOPED_TRACE(bigSize);
    TempDir dir;
    std::string big = pattern(bigSize, 4);
    std::string bytes = kDirHeader + frame(1, a) + frame(1, big) + frame(1, c) +
                        frame(2, d);
    // Header 8 plus the first frame of 24 + 8 bytes puts the big record at 40. For size 65533 it
    // ends at 40 + 65557 = 65597, so the message must read 28 <=> 1003d in hex.
    uint64_t bigAt = 8 + 24 + a.size();
    RepairRun r = repairBytes(dir, bytes);
    ASSERT_EQ(r.records.size(), 3u);
    EXPECT_EQ(r.records[0].payload, a);
    EXPECT_EQ(r.records[1].payload, c);
    EXPECT_EQ(r.records[2].payload, d);
    EXPECT_EQ(r.records[2].type, 2);
    EXPECT_EQ(r.stats.healthy, 3u);
    EXPECT_EQ(r.stats.notFixed, 1u);
    // The skipped record counts as one attempt, next to the three that were kept.
    EXPECT_EQ(r.stats.scanned, 4u);
    EXPECT_EQ(r.stats.bytesDiscarded, bigSize + 24);
    EXPECT_EQ(r.stats.bytesAccepted + r.stats.bytesDiscarded, bytes.size());
    EXPECT_EQ(r.stats.fixedWrongChecksum + r.stats.fixedWrongSize +
              r.stats.fixedWrongMagic, 0u);
    char line[128];
    snprintf(line, sizeof(line), "error: discarded block from offset [ %llx <=> %llx ] ",
             static_cast<unsigned long long>(bigAt),
             static_cast<unsigned long long>(bigAt + bigSize + 24));
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
  }

  // The largest size that still fits is kept
  TempDir dir;
  // 65532 is a multiple of 4, so it needs no padding and stays below 65535.
  std::string big = pattern(65532, 5);
  RepairRun r = repairBytes(dir, kDirHeader + frame(1, a) + frame(1, big) + frame(1, c));
  ASSERT_EQ(r.records.size(), 3u);
  EXPECT_EQ(r.records[1].payload, big);
  EXPECT_EQ(r.stats.notFixed, 0u);
}

TEST(ChangeLogRepair, WrongSizeFoundPastMagicsInThePayload)
{
  // The size field is damaged and the payload holds many aligned record
  // magics: each one is tried as the record's end before the real one
  std::string payload;

  for (int i = 0; i < 200; ++i) {
    // Each round adds 8 bytes, so 200 rounds make a payload of 1600 bytes with a magic at every
    // eighth byte.
    payload += le(RECORD_MAGIC, 2) + pattern(6, i);
  }

  const std::string a = pattern(16, 7), c = pattern(20, 8);
  TempDir dir;
  // The forced size of 100 ends inside the 1600-byte payload, so the real end has to be searched
  // for.
  std::string bytes = kDirHeader + frame(1, a) + frame(1, payload, 100) + frame(1, c);
  RepairRun r = repairBytes(dir, bytes);
  ASSERT_EQ(r.records.size(), 3u);
  EXPECT_EQ(r.records[1].payload, payload);
  EXPECT_EQ(r.records[2].payload, c);
  EXPECT_EQ(r.stats.fixedWrongSize, 1u);
  EXPECT_EQ(r.stats.notFixed, 0u);
  // The record is recovered whole, so no byte counts as discarded despite the wrong size field.
  EXPECT_EQ(r.stats.bytesAccepted, bytes.size());
}

TEST(ChangeLogRepair, StretchOfRecordMagicsIsDiscarded)
{
  // 256 KiB made of nothing but record magics (every size field points
  // somewhere inside the stretch), then two sound records: the stretch is
  // discarded and both records are kept
  const std::string a = pattern(32, 9), c = pattern(64, 10);
  std::string magics;

  for (int i = 0; i < 65536; ++i) {
    // Two magics per round make 4 bytes, and 65536 rounds make 262144 bytes. Read as a
    // little-endian size field, "RE" is 17746.
    magics += "RERE";
  }

  TempDir dir;
  std::string bytes = kDirHeader + frame(1, a) + magics + frame(1, a) + frame(1, c);
  RepairRun r = repairBytes(dir, bytes);
  ASSERT_EQ(r.records.size(), 3u);
  EXPECT_EQ(r.records[0].payload, a);
  EXPECT_EQ(r.records[1].payload, a);
  EXPECT_EQ(r.records[2].payload, c);
  EXPECT_EQ(r.stats.healthy, 3u);
  EXPECT_EQ(r.stats.bytesDiscarded, magics.size());
  // Each 4-byte step into the stretch counts as one failed record, which makes 65536 in total,
  // while the discarded bytes are counted once.
  EXPECT_EQ(r.stats.notFixed, magics.size() / 4);
}
