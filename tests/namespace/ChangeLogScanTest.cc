//------------------------------------------------------------------------------
// Change-log scanning with autorepair, following and waiting
//------------------------------------------------------------------------------
#include "namespace/ns_in_memory/ChangeLogFile.hh"
#include "tests/namespace/ChangeLogTestUtils.hh"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Checks how a change log is read: full scans with and without autorepair, and following a log
// that is still growing. Most tests generate a log with known record offsets, damage or cut it at
// a chosen offset, and compare the records, the stop offset, the warnings and the error text.
// Scans run through the read window or from a memory map, and both must agree unless a checksum
// switch is set. A scan treats an unfinished last record as corruption, whereas following stops in
// front of it and returns the offset to resume from.
extern char** environ;

using namespace kiv;
using namespace kiv::test;

namespace {

// Returns a copy of the exception, so the caller can check its text and errno after the handler
// has ended. If nothing is thrown, the test is marked as failed but runs on with an empty
// exception. Other exception types pass through.
template <typename F>
MDException
scanExpectMD(F&& f)
{
  try {
    f();
  } catch (MDException& e) {
    return e;
  }

  ADD_FAILURE() << "no MDException";
  return MDException(0);
}

// Lowercase digits without a 0x prefix, as the warnings print offsets: 40 becomes "28".
std::string
hex(uint64_t v)
{
  char buf[32];
  snprintf(buf, sizeof(buf), "%llx", static_cast<unsigned long long>(v));
  return buf;
}

//! Flips one bit of the byte at pos
void
scanFlipByte(const std::string& path, uint64_t pos)
{
  std::string data = readFile(path);
  patchFile(path, pos, std::string(1, data[pos] ^ 0x01));
}

// Sets an environment switch for the lifetime of the object. The destructor removes the variable
// and does not restore an earlier value. Only the pointer to the name is kept, so the name must
// outlive the guard.
struct ScanEnvGuard {
  explicit ScanEnvGuard(const char* n) : name(n) { setenv(name, "1", 1); }
  ~ScanEnvGuard() { unsetenv(name); }
  const char* name;
};

//! Scans path and returns the collected records and the stop offset
struct ScanResult {
  std::vector<Rec> records;
  // Stays 0 when the scan throws, so it means something only if failed is false.
  uint64_t end = 0;
  bool failed = false;
  int code = 0;
  std::string error;
  std::list<std::string> warnings;
  std::string stderrText;
};

// Turns an exception into fields of the result, so the map is still released and the log closed
// after a failed scan. The records delivered before the failure are kept too. Capturing starts
// before the map is made and ends after it is released, so stderrText also holds anything printed
// by those two steps.
ScanResult
scan(const std::string& path, bool autorepair, bool mapped = false)
{
  ScanResult r;
  ChangeLogFile log;
  log.open(path, ChangeLogFile::ReadOnly);
  Collector c;
  testing::internal::CaptureStderr();

  if (mapped) {
    log.mmap();
  }

  try {
    r.end = log.scanAllRecords(&c, autorepair);
  } catch (MDException& e) {
    r.failed = true;
    r.code = e.getErrno();
    r.error = e.what();
  }

  if (mapped) {
    log.munmap();
  }

  r.stderrText = testing::internal::GetCapturedStderr();
  r.records = c.records;
  r.warnings = log.getWarningMessages();
  log.close();
  return r;
}

} // namespace

TEST(ChangeLogScan, HeaderOnlyLog)
{
  TempDir dir;
  std::string p = dir.file("empty.log");
  generate("write", p, {});
  ScanResult r = scan(p, false);
  EXPECT_FALSE(r.failed);
  // The stop offset is the end of the 8-byte header, where the first record would begin.
  EXPECT_EQ(r.end, 8u);
  EXPECT_TRUE(r.records.empty());
  char label[80];
  // The line shows the file name without its directory, padded to 64 characters.
  snprintf(label, sizeof(label), "%-64s", "empty.log");
  std::string prefix = std::string("ALERT    [ ") + label + " ] finished in ";
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  ASSERT_EQ(r.stderrText.rfind(prefix, 0), 0u) << r.stderrText;
  std::string rest = r.stderrText.substr(prefix.size());
  ASSERT_GE(rest.size(), 3u);
  EXPECT_EQ(rest.substr(rest.size() - 2), "s\n");
  // Everything before the closing "s\n" must be digits. For "0s\n" the first other character is at
  // 1, which equals 3 - 2.
  EXPECT_EQ(rest.find_first_not_of("0123456789"), rest.size() - 2) << rest;
}

TEST(ChangeLogScan, ReadsEveryRecordMappedOrNot)
{
  TempDir dir;
  std::string p = dir.file("log");
  std::vector<uint64_t> off;
  generate("write", p, {"rand:11:300:50"}, {}, &off);

  for (bool mapped : {false, true}) {
    ScanResult r = scan(p, false, mapped);
    ASSERT_FALSE(r.failed) << r.error;
    ASSERT_EQ(r.records.size(), off.size());

    for (size_t i = 0; i < off.size(); ++i) {
      EXPECT_EQ(r.records[i].offset, off[i]);
    }

    // A complete scan returns the offset behind the last record, which is the file size.
    EXPECT_EQ(r.end, readFile(p).size());
    // progress lines: the first one says "none", at most one per 2 %
    std::istringstream in(r.stderrText);
    std::string line;
    std::vector<std::string> progress;

    while (std::getline(in, line)) {
      if (line.rfind("PROGRESS [ scan ", 0) == 0) {
        progress.push_back(line);
      }
    }

    ASSERT_FALSE(progress.empty());
    char first[160];
    snprintf(first, sizeof(first), "PROGRESS [ scan %-64s ] 00%% estimate none ", "log");
    EXPECT_EQ(progress[0], first);
    // One line for each of 0, 2, up to 98 percent makes 50.
    EXPECT_LE(progress.size(), 50u);

    if (progress.size() > 1) {
      char second[160];
      snprintf(second, sizeof(second), "PROGRESS [ scan %-64s ] 02%% estimate ", "log");
      EXPECT_EQ(progress[1].rfind(second, 0), 0u) << progress[1];
      EXPECT_NE(progress[1].find("s [ "), std::string::npos) << progress[1];
      EXPECT_EQ(progress[1].substr(progress[1].size() - 3), "s ]") << progress[1];
    }
  }

  // a scanner that stops at the first record
  ChangeLogFile log;
  log.open(p, ChangeLogFile::ReadOnly);
  Collector c;
  c.stopAfter = 1;
  testing::internal::CaptureStderr();
  uint64_t end = log.scanAllRecords(&c, false);
  testing::internal::GetCapturedStderr();
  // The record at which the scanner stops counts as consumed, so the returned offset is that of
  // the next one.
  EXPECT_EQ(end, off[1]);
  // a scan from a later record start
  Collector c2;
  testing::internal::CaptureStderr();
  log.scanAllRecordsAtOffset(&c2, off[5], false);
  testing::internal::GetCapturedStderr();
  // Starting at index 5 leaves out the five records before it.
  EXPECT_EQ(c2.records.size(), off.size() - 5);
  log.close();
  // A closed log is refused with an exception, not treated as empty.
  MDException e = scanExpectMD([&] { log.scanAllRecords(&c, false); });
  EXPECT_STREQ(e.what(), "Scan: Changelog file is not open");
}

// Damaged middle record of a given payload length, scanned with and without
// autorepair: gaps of at most 1023 bytes are skipped, larger ones refused.
TEST(ChangeLogScan, DamagedRecordAndAutorepairLimit)
{
  struct Case {
    int filler;     // filler bytes of the damaged record (payload = 8 + filler)
    bool skipped;   // autorepair skips it
  } cases[] = {
    {8, true},     // gap 40
    {988, true},   // gap 1020: the largest gap below the limit
    {992, false},  // gap 1024: just over the limit
    {3000, false},
  };

  // damage: a flipped payload byte, or a wrong size field
  for (const auto& c : cases) for (bool sizeField : {false, true}) {
    SCOPED_TRACE(std::to_string(c.filler) + (sizeField ? " size field" : " payload"));
    TempDir dir;
    std::string p = dir.file("log");
    std::vector<uint64_t> off;
    generate("write", p, {"u:1", "u:2:" + std::to_string(c.filler), "u:3"}, {}, &off);

    if (sizeField) {
      // The real payload is at least 16 bytes, so a size of 8 makes the reader look for the
      // checksum copy inside the payload.
      patchFile(p, off[1] + 2, le(8, 2));
    } else {
      scanFlipByte(p, off[1] + 20 + 9);
    }

    // The gap is the whole frame: 24 bytes around a payload of 8 + filler. With filler 988 this
    // gives 1020, and the next multiple of 4 is already 1024.
    uint64_t gap = off[2] - off[1];

    ScanResult r = scan(p, false);
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.code, EIO);
    EXPECT_EQ(r.error, "error: Changelog file has corruption - autorepair is disabled");
    EXPECT_EQ(r.warnings, (std::list<std::string>{
      "error: corruption in file changelog at offset " + hex(off[1]) + "\n"}));
    // The records before the damage have already been handed over when the scan throws.
    ASSERT_EQ(r.records.size(), 1u);

    r = scan(p, true);

    if (c.skipped) {
      EXPECT_FALSE(r.failed) << r.error;
      // Only the damaged record is missing, and the scan resumes at the record right behind it.
      ASSERT_EQ(r.records.size(), 2u);
      EXPECT_EQ(r.records[0].payload, updatePayload(1));
      EXPECT_EQ(r.records[1].payload, updatePayload(3));
      EXPECT_EQ(r.warnings, (std::list<std::string>{
        "error: discarded block from offset [ " + hex(off[1]) + " <=> " + hex(off[2]) +
        " ] [ len=" + std::to_string(gap) + " ] \n"}));
    } else {
      EXPECT_TRUE(r.failed);
      EXPECT_EQ(r.code, EIO);
      EXPECT_EQ(r.error, "error: Changelog file has a >1kb corruption - too risky - "
                "repair the file manually");
      // The warning gives the full extent of the gap even when it is too large to skip, so the end
      // was found before the scan refused it.
      EXPECT_EQ(r.warnings, (std::list<std::string>{
        "error: large block corruption at offset [ " + hex(off[1]) + " <=> " +
        hex(off[2]) + " ] [ len=" + std::to_string(gap) + " ] \n"}));
    }
  }
}

// Records are checked in groups: a damaged record at any place of a group,
// short or long, is skipped alone and the records around it are kept, mapped
// or read through the window
TEST(ChangeLogScan, DamagedRecordAtEveryPlaceOfACheckedGroup)
{
  std::vector<std::string> spec;
  // Each filler is a multiple of 4, so no padding is added and the payloads can be compared
  // directly with updatePayload.
  const int fillers[] = {0, 200, 4, 40, 300, 12, 0, 100, 8, 64, 0};
  int count = sizeof(fillers) / sizeof(fillers[0]);

  for (int i = 0; i < count; ++i) {
    spec.push_back("u:" + std::to_string(i + 1) + ":" + std::to_string(fillers[i]));
  }

  // Leaves out the last record: skipping needs a record behind the damage, and off[bad + 1] has to
  // exist.
  for (int bad = 0; bad + 1 < count; ++bad) {
    TempDir dir;
    std::string p = dir.file("log");
    std::vector<uint64_t> off;
    generate("write", p, spec, {}, &off);
    // Even the shortest record here has 8 payload bytes, so byte 3 is in the payload of each of
    // them.
    scanFlipByte(p, off[bad] + 20 + 3);

    for (bool mapped : {false, true}) {
      SCOPED_TRACE("damaged record " + std::to_string(bad) + (mapped ? " mapped" : ""));
      ScanResult r = scan(p, true, mapped);
      ASSERT_FALSE(r.failed) << r.error;
      ASSERT_EQ(r.records.size(), static_cast<size_t>(count - 1));

      // k counts the delivered records and falls one behind i once the damaged record has been
      // passed.
      for (int i = 0, k = 0; i < count; ++i) {
        if (i == bad) {
          continue;
        }

        EXPECT_EQ(r.records[k].offset, off[i]);
        EXPECT_EQ(r.records[k].payload, updatePayload(i + 1, fillers[i]));
        ++k;
      }

      EXPECT_EQ(r.warnings, (std::list<std::string>{
        "error: discarded block from offset [ " + hex(off[bad]) + " <=> " +
        hex(off[bad + 1]) + " ] [ len=" + std::to_string(off[bad + 1] - off[bad]) +
        " ] \n"}));
      r = scan(p, false, mapped);
      EXPECT_TRUE(r.failed);
      // Without autorepair exactly the records in front of the damage arrive, even if a sound one
      // behind it was checked in the same group.
      EXPECT_EQ(r.records.size(), static_cast<size_t>(bad));
    }
  }
}

TEST(ChangeLogScan, DamageAtTheEnd)
{
  // a damaged last record, and a half-written last record
  for (bool truncate : {false, true}) {
    TempDir dir;
    std::string p = dir.file("log");
    std::vector<uint64_t> off;
    generate("write", p, {"u:1", "u:2", "u:3:40"}, {}, &off);

    if (truncate) {
      // Keeps the 20-byte head and 10 of the 48 payload bytes.
      truncateFile(p, off[2] + 30);
    } else {
      scanFlipByte(p, off[2] + 30);
    }

    ScanResult r = scan(p, true);
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.code, EIO);
    // Both kinds of damage give the same error, because no later record exists at which the scan
    // could resume. Autorepair does not help here.
    EXPECT_EQ(r.error, "error: Changelog file has a corruption at end of file - "
              "check synchronization or repair the file manually");
    EXPECT_EQ(r.warnings, (std::list<std::string>{
      "error: definite corruption in file changelog after offset " + hex(off[2]) + "\n"}));
    EXPECT_EQ(r.records.size(), 2u);
  }
}

// A log several read windows long, with records from empty to the largest
// size: every record comes back whole through the read window and from the
// map, and damage in a record that straddles a window edge is found at that
// record.
TEST(ChangeLogScan, RecordsAcrossReadWindowEdges)
{
  TempDir dir;
  std::string p = dir.file("big.log");
  // With 8 bytes in front of the filler, 65524 gives a payload of 65532, the largest multiple of 4
  // that the 2-byte size field can hold.
  const size_t fillers[] = {0, 5, 44, 117, 1000, 4093, 20000, 65524, 61, 9};
  std::vector<std::string> specs;
  std::vector<std::string> payloads;

  for (size_t i = 0; i < 300; ++i) {
    size_t n = fillers[i % (sizeof(fillers) / sizeof(fillers[0]))];
    specs.push_back("u:" + std::to_string(i + 1) + ":" + std::to_string(n));
    std::string pl = updatePayload(i + 1, n);
    // Stored payloads are padded with zeros to a multiple of 4. Filler 5 gives 13 bytes and 3
    // zeros; filler 44 gives 52 and none. The outer % 4 turns a padding of 4 into 0.
    pl.append((4 - pl.size() % 4) % 4, '\0');
    payloads.push_back(pl);
  }

  std::vector<uint64_t> off;
  ASSERT_EQ(generate("write", p, specs, {}, &off).exitCode, 0);
  uint64_t end = readFile(p).size();
  // Guards the test data: a shorter log would not cross several window edges.
  ASSERT_GT(end, 3 * ChangeLogFile::kReadCacheSize);
  for (bool mapped : {false, true}) {
    SCOPED_TRACE(mapped ? "mapped" : "read window");
    ScanResult r = scan(p, false, mapped);
    ASSERT_FALSE(r.failed) << r.error;
    EXPECT_EQ(r.end, end);
    ASSERT_EQ(r.records.size(), off.size());

    for (size_t i = 0; i < off.size(); ++i) {
      ASSERT_EQ(r.records[i].offset, off[i]) << i;
      ASSERT_EQ(r.records[i].type, 1) << i;
      ASSERT_EQ(r.records[i].payload, payloads[i]) << i;
    }
  }

  // damage behind the first window edge, in the record that straddles it
  size_t k = 0;

  // Finds the last record that starts at or before the first window edge, which lies one window
  // size behind the 8-byte header.
  while (k + 1 < off.size() && off[k + 1] <= 8 + ChangeLogFile::kReadCacheSize) {
    ++k;
  }

  // These three checks ensure that the record starts before the edge and that the byte flipped
  // next, 4 behind the edge, belongs to its payload and not to its head or checksum copy.
  ASSERT_LT(off[k], 8 + ChangeLogFile::kReadCacheSize);
  ASSERT_GE(8 + ChangeLogFile::kReadCacheSize + 4, off[k] + 20);
  ASSERT_LT(8 + ChangeLogFile::kReadCacheSize + 4, off[k + 1] - 4);
  scanFlipByte(p, 8 + ChangeLogFile::kReadCacheSize + 4);

  for (bool mapped : {false, true}) {
    ScanResult r = scan(p, false, mapped);
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.warnings, (std::list<std::string>{
      "error: corruption in file changelog at offset " + hex(off[k]) + "\n"}));
    // The k records before the straddling one arrive, so the damage is reported at the start of
    // the record and not at the window edge.
    EXPECT_EQ(r.records.size(), k);
  }

  ChangeLogFile log;
  log.open(p, ChangeLogFile::ReadOnly);
  Buffer b;
  MDException e = scanExpectMD([&] { log.readRecord(off[k], b, true); });
  EXPECT_STREQ(e.what(), "Read: Record's checksums do not match.");
  // A failed read does not spoil the log object: the next record can still be read through it, and
  // its type is returned.
  EXPECT_EQ(log.readRecord(off[k + 1], b, true), 1);
  EXPECT_EQ(std::string(b.getDataPtr(), b.getSize()), payloads[k + 1]);
  log.close();
}

// Progress lines come exactly after the records at which the 2 % rule says
// so: the scanner marks every record on standard error between them
TEST(ChangeLogScan, ProgressLinesFollowEachRecord)
{
  // Writes to the same stream as the progress lines, so the captured text shows their order
  // relative to the records.
  struct Marker : ILogRecordScanner {
    bool processRecord(uint64_t offset, char, const Buffer&) override
    {
      fprintf(stderr, "@%llu\n", static_cast<unsigned long long>(offset));
      return true;
    }
  };

  TempDir dir;
  std::string p = dir.file("small.log");
  std::vector<uint64_t> off;
  ASSERT_EQ(generate("write", p, {"rand:5:12000:3000"}, {}, &off).exitCode, 0);
  uint64_t end = readFile(p).size();
  // The log must span more than two windows, so that the order is also checked where the window
  // moves.
  ASSERT_GT(end, 2 * ChangeLogFile::kReadCacheSize);
  std::vector<std::string> expect;
  unsigned pct = 0;

  for (size_t i = 0; i < off.size(); ++i) {
    expect.push_back("@" + std::to_string(off[i]));
    uint64_t next = i + 1 < off.size() ? off[i + 1] : end;

    // Works out the expected lines independently of the scan. With an end of 1000, a record ending
    // at 15 gives P0 and raises the mark to 2; one ending at 20 gives nothing, since 2.0 is not
    // above 2; one ending at 25 gives P2. A record adds at most one line, however many steps it
    // crosses.
    if (100.0 * next / end > pct) {
      expect.push_back("P" + std::to_string(pct));
      pct += 2;
    }
  }

  for (bool mapped : {false, true}) {
    SCOPED_TRACE(mapped ? "mapped" : "read window");
    ChangeLogFile log;
    log.open(p, ChangeLogFile::ReadOnly);
    Marker m;
    testing::internal::CaptureStderr();

    if (mapped) {
      log.mmap();
    }

    EXPECT_EQ(log.scanAllRecords(&m, false), end);

    if (mapped) {
      log.munmap();
    }

    std::istringstream in(testing::internal::GetCapturedStderr());
    log.close();
    std::vector<std::string> got;
    std::string line;

    while (std::getline(in, line)) {
      if (line.rfind("@", 0) == 0) {
        got.push_back(line);
      } else if (line.rfind("PROGRESS [ scan ", 0) == 0) {
        // The percentage follows 16 characters of prefix, 64 of padded file name and the 3 of " ]
        // ", so it starts at 83. Converting it to a number drops the leading zero of "02".
        got.push_back("P" + std::to_string(std::stoul(line.substr(16 + 64 + 3, 2))));
      }
    }

    EXPECT_EQ(got, expect);
  }
}

TEST(ChangeLogScan, ChecksumSwitches)
{
  TempDir dir;
  std::string p = dir.file("log");
  std::vector<uint64_t> off;
  generate("write", p, {"u:1", "u:2", "u:3"}, {}, &off);
  scanFlipByte(p, off[1] + 30);
  // Stays set to the end of the test, so the later scans through the read window run with it as
  // well.
  ScanEnvGuard env("KIV_NS_BOOT_NOCRC32");
  // a mapped scan takes the damaged record without complaint
  ScanResult r = scan(p, false, true);
  EXPECT_FALSE(r.failed) << r.error;
  EXPECT_EQ(r.records.size(), 3u);
  // a scan through the read window still verifies
  r = scan(p, false, false);
  EXPECT_TRUE(r.failed);
  {
    // This second switch is the one that turns verification off for scans through the read window.
    // It ends with the block.
    ScanEnvGuard env2("KIV_NS_CONVERT_NOCRC32");
    r = scan(p, false, false);
    EXPECT_FALSE(r.failed);
    EXPECT_EQ(r.records.size(), 3u);
  }
}

//------------------------------------------------------------------------------
// Following
//------------------------------------------------------------------------------
TEST(ChangeLogFollow, CompleteRecordsOnly)
{
  TempDir dir;
  std::string p = dir.file("log");
  std::vector<uint64_t> off;
  generate("write", p, {"u:1", "u:2", "u:3:40"}, {}, &off);
  uint64_t size = readFile(p).size();
  truncateFile(p, off[2] + 30);
  ChangeLogFile log;
  log.open(p, ChangeLogFile::ReadOnly);
  Collector c;
  uint64_t next = log.follow(&c, 8);
  // The returned offset is the start of the unfinished record, so the next call can pick it up
  // once it is complete.
  EXPECT_EQ(next, off[2]);
  ASSERT_EQ(c.records.size(), 2u);
  // For each record the published offset is where the next one starts, not where the record itself
  // began.
  EXPECT_EQ(c.published, (std::vector<uint64_t>{off[1], off[2]}));
  // nothing new: the same offset comes back and nothing is called
  Collector none;
  EXPECT_EQ(log.follow(&none, next), next);
  EXPECT_TRUE(none.records.empty());
  EXPECT_TRUE(none.published.empty());
  // a half-written head
  truncateFile(p, off[2] + 10);
  // Now only 10 of the 20 head bytes are there, so not even the head can be read in full. This too
  // counts as not yet written and not as damage.
  EXPECT_EQ(log.follow(&none, next), next);
  // the record completed
  std::string full = dir.file("full");
  // The same record list gives the same bytes, so the offsets taken earlier still fit this file.
  generate("write", full, {"u:1", "u:2", "u:3:40"});
  writeFile(p, readFile(full));
  // The log has stayed open throughout, so following notices data added after the open.
  EXPECT_EQ(log.follow(&none, next), size);
  ASSERT_EQ(none.records.size(), 1u);
  EXPECT_EQ(none.records[0].payload, updatePayload(3, 40));
  log.close();
  MDException e = scanExpectMD([&] { log.follow(&c, 8); });
  EXPECT_STREQ(e.what(), "Follow: Changelog file is not open");
}

TEST(ChangeLogFollow, SkipsSmallDamageAndRefusesLarge)
{
  TempDir dir;
  std::string p = dir.file("log");
  std::vector<uint64_t> off;
  generate("write", p, {"u:1", "u:2", "u:3", "u:4:1200", "u:5"}, {}, &off);
  // checksum copy of record 2 differs from its head checksum: skipped
  scanFlipByte(p, off[2] - 2);
  ChangeLogFile log;
  log.open(p, ChangeLogFile::ReadOnly);
  Collector c;
  uint64_t size = readFile(p).size();
  EXPECT_EQ(log.follow(&c, 8), size);
  ASSERT_EQ(c.records.size(), 4u);
  EXPECT_EQ(c.records[1].payload, updatePayload(3));
  EXPECT_EQ(log.getWarningMessages(), (std::list<std::string>{
    "error: discarded block from offset [ " + hex(off[1]) + " <=> " + hex(off[2]) +
    " ] [ len=" + std::to_string(off[2] - off[1]) + " ] \n"}));

  // damage of more than 1 KiB
  scanFlipByte(p, off[4] - 2);
  Collector c2;
  // Following starts right at the damaged record, so the smaller damage before it plays no part.
  MDException e = scanExpectMD([&] { log.follow(&c2, off[3]); });
  EXPECT_EQ(e.getErrno(), EFAULT);
  EXPECT_STREQ(e.what(), "Follow: Record's checksums do not match - need to skip more than 1k");
  // damage without a later record
  scanFlipByte(p, size - 2);
  e = scanExpectMD([&] { log.follow(&c2, off[4]); });
  EXPECT_STREQ(e.what(), "Follow: Record's checksums do not match - unable to skip record");
  // a wrong magic
  e = scanExpectMD([&] { log.follow(&c2, off[4] + 4); });
  EXPECT_EQ(std::string(e.what()), "Follow: Record's magic number is wrong at offset: " +
            std::to_string(off[4] + 4));
  log.close();
}

TEST(ChangeLogFollow, WaitReturns)
{
  using Clock = std::chrono::steady_clock;
  // Uses the steady clock, so a change of the system time during the wait does not distort the
  // result.
  const auto ms = [](Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  TempDir dir;
  std::string p = dir.file("log");
  generate("write", p, {"u:1"});
  ChangeLogFile log;
  log.open(p, ChangeLogFile::Append);
  auto t0 = Clock::now();
  log.wait(1000);   // no watch: returns at once, well before the poll bound
  EXPECT_LT(ms(Clock::now() - t0), 500);
  log.close();
  log.open(p, ChangeLogFile::ReadOnly);
  // Restarted after the log is opened again, so only the wait itself is measured.
  t0 = Clock::now();
  log.wait(1000);   // no activity: returns after the 500 ms poll bound
  const auto waited = ms(Clock::now() - t0);
  EXPECT_GE(waited, 490);
  EXPECT_LT(waited, 30000);
  log.close();
}

// A second process appends records slowly, one of them written in two
// halves; the follower sees every complete record and stops before the
// half-written one.
TEST(ChangeLogFollow, FollowsAnotherProcess)
{
  TempDir dir;
  std::string p = dir.file("live.log");
  std::string ref = dir.file("ref.log");
  // The two files serve as signals between the processes: "half" appears once half of a record has
  // been written, and "go" lets the writer finish it.
  std::string marker = dir.file("half"), go = dir.file("go");
  std::vector<std::string> records = {"u:1", "u:2:100", "d:1", "u:3:7", "u:4:2000",
                                      "s", "u:5", "u:6:300"};
  // Index of the record written in two halves, "u:4:2000". It is also the number of complete
  // records before it.
  const size_t half = 4;
  std::vector<uint64_t> off;
  // The reference log holds the same records written in one go. It supplies the expected offsets
  // and bytes.
  ASSERT_EQ(generate("write", ref, records, {}, &off).exitCode, 0);
  ASSERT_EQ(generate("write", p, {}).exitCode, 0);

  std::vector<std::string> argv = {"/usr/bin/python3", KIV_CL_GENERATOR, "append", p,
                                   "--half", std::to_string(half), "--marker", marker,
                                   "--go", go, "--delay", "0.01"};
  argv.insert(argv.end(), records.begin(), records.end());
  std::vector<char*> args;

  for (auto& a : argv) {
    // These pointers refer to the strings in argv, so argv must stay unchanged until the process
    // has been started.
    args.push_back(a.data());
  }

  // The argument array has to end with a null pointer.
  args.push_back(nullptr);
  pid_t pid;
  // Returns 0 on success and an error number otherwise. The child gets this process's environment.
  ASSERT_EQ(posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ), 0);

  ChangeLogFile log;
  log.open(p, ChangeLogFile::ReadOnly);
  Collector c;
  uint64_t next = 8;
  // Both waiting loops share this limit, so a stalled writer ends them and the checks below fail.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);

  while (access(marker.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline) {
    next = log.follow(&c, next);
    log.wait(1000);
  }

  // The last records before the marker may have been written after the previous follow, so one
  // more pass is needed before counting.
  next = log.follow(&c, next);
  EXPECT_EQ(c.records.size(), half);
  // The follower stops at the start of the half-written record, where it resumes after the go
  // signal.
  EXPECT_EQ(next, off[half]);
  writeFile(go, "");

  while (c.records.size() < records.size() && std::chrono::steady_clock::now() < deadline) {
    log.wait(1000);
    next = log.follow(&c, next);
  }

  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // After the writer has ended nothing more can arrive, so this pass has to return the final end
  // of the log.
  next = log.follow(&c, next);
  log.close();
  EXPECT_EQ(next, readFile(ref).size());
  EXPECT_EQ(readFile(p), readFile(ref));
  std::vector<Rec> expected = readAll(ref);
  ASSERT_EQ(c.records.size(), expected.size());

  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(c.records[i], expected[i]);
    EXPECT_EQ(c.records[i].offset, off[i]);
    // The last record has no successor, so its published offset must be the end of the log.
    EXPECT_EQ(c.published[i], i + 1 < off.size() ? off[i + 1] : next);
  }
}
