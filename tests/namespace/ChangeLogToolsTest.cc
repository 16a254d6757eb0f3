//------------------------------------------------------------------------------
// changelog-compactor and changelog-repairer: outputs, texts and exit codes
//------------------------------------------------------------------------------
#include "namespace/ns_in_memory/LogManager.hh"
#include "namespace/ns_in_memory/progs/CompactorFeedback.hh"
#include "namespace/ns_in_memory/progs/RepairerFeedback.hh"
#include "tests/namespace/ChangeLogTestUtils.hh"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <zlib.h>

using namespace kiv;
using namespace kiv::test;

namespace {

const std::string kMaxId = "18446744073709551615";

//! Replaces every elapsed-time value ("<m> m. <ss> s." and "finished in
//! <n>s") by a fixed text, so that comparisons do not depend on speed
std::string
normaliseTimes(std::string text)
{
  for (const std::string key : {"Elapsed time:           ", "Elapsed time: "}) {
    size_t pos = 0;

    while ((pos = text.find(key, pos)) != std::string::npos) {
      size_t start = pos + key.size();
      size_t end = text.find(" s.", start);

      if (end == std::string::npos) {
        break;
      }

      text.replace(start, end + 3 - start, "T");
      pos = start;
    }
  }

  size_t pos = 0;
  const std::string fin = "] finished in ";

  while ((pos = text.find(fin, pos)) != std::string::npos) {
    size_t start = pos + fin.size();
    size_t end = text.find("s\n", start);
    text.replace(start, end - start, "N");
    pos = start;
  }

  return text;
}

//! The last n lines of a text, elapsed times normalised
std::vector<std::string>
lastLines(const std::string& rawText, size_t n)
{
  std::string text = normaliseTimes(rawText);
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;

  while (std::getline(in, line)) {
    lines.push_back(line);
  }

  if (lines.size() > n) {
    lines.erase(lines.begin(), lines.end() - n);
  }

  return lines;
}

std::vector<std::string>
compactorCounters(uint64_t u, uint64_t d, uint64_t t, uint64_t k, uint64_t w)
{
  return {"Records updated         " + std::to_string(u),
          "Records deleted:        " + std::to_string(d),
          "Records total:          " + std::to_string(t),
          "Records kept:           " + std::to_string(k),
          "Records written:        " + std::to_string(w),
          "Elapsed time:           T"};
}

} // namespace

TEST(ChangeLogTools, UsageTexts)
{
  RunResult r = run({KIV_CL_COMPACTOR, "only-one"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, std::string("Usage:\n  ") + KIV_CL_COMPACTOR + " old_log_file new_log_file\n");
  EXPECT_EQ(r.out, "");
  r = run({KIV_CL_REPAIRER, "a", "b", "c"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, std::string("Usage:\n  ") + KIV_CL_REPAIRER + " broken_log_file new_log_file\n");
}

//! Records of about 60 KB: 90 ids, every third one updated twice, every
//! tenth one deleted
std::vector<std::string>
bigRecords()
{
  std::vector<std::string> r;

  for (int i = 1; i <= 90; ++i) {
    r.push_back("u:" + std::to_string(i) + ":" + std::to_string(60000 - i));
  }

  for (int i = 3; i <= 90; i += 3) {
    r.push_back("u:" + std::to_string(i) + ":" + std::to_string(50000 + i));
  }

  for (int i = 10; i <= 90; i += 10) {
    r.push_back("d:" + std::to_string(i));
  }

  return r;
}

//! Ids far apart (one per 2 MiB of an array indexed by id) with few of them
//! alive, updated and deleted again afterwards; then a stretch of dense ids
std::vector<std::string>
sparseIds()
{
  std::vector<std::string> r;

  for (uint64_t i = 1; i <= 40; ++i) {
    r.push_back("u:" + std::to_string(i << 18) + ":" + std::to_string(i % 7));
  }

  for (uint64_t i = 1; i <= 40; i += 3) {
    r.push_back("d:" + std::to_string(i << 18));
    r.push_back("u:" + std::to_string((i + 1) << 18) + ":9");
  }

  r.push_back("rand:34:2000:500");
  return r;
}

// The compactor's output equals the expected compaction computed by the
// independent generator: last update of every live id in log order, one
// stamp, compacted flag set.
TEST(ChangeLogTools, CompactorMatchesExpectedCompaction)
{
  struct Case {
    std::vector<std::string> records;
    std::string content;
    std::vector<uint64_t> counters;   // updated, deleted, total, kept, written
  } cases[] = {
    {{}, "1", {0, 0, 0, 0, 0}},
    {{"u:5:20", "u:6", "u:5:30"}, "1", {3, 0, 3, 2, 2}},
    {{"u:5", "d:5"}, "2", {1, 1, 2, 0, 0}},
    {{"d:9", "u:1"}, "2", {1, 1, 2, 1, 1}},
    {{"u:1", "s", "u:2", "s"}, "1", {2, 0, 4, 2, 2}},
    {{"u:1", "u:" + kMaxId.substr(1), "u:4294967296:3", "d:1"}, "1", {3, 1, 4, 2, 2}},
    {{"rand:21:2000:300"}, "1", {}},
    {{"rand:22:3000:40", "rand:23:500:1000"}, "2", {}},
    // many ids alive at once, many deletions among them: the id map grows
    // several times and closes the gaps of erased ids
    {{"rand:24:40000:20000"}, "1", {}},
    {{"rand:25:30000:3000", "rand:26:20000:60000"}, "2", {}},
    // more records than the compactor gathers map changes for at once
    {{"rand:27:150000:40000"}, "1", {}},
    // more kept bytes than one gathered write holds
    {bigRecords(), "1", {}},
    // an id beyond the range of dense ids in the middle: later changes of
    // earlier ids, and of that id, apply to the entries moved over
    {{"rand:30:3000:2000", "u:4294967296:3", "rand:31:3000:2000", "d:4294967296",
      "u:7:5", "u:4294967295:1", "rand:32:1000:2000"}, "2", {}},
    // ids too sparse for an array indexed by id
    {sparseIds(), "1", {}},
    // a long log of few live ids: the kept records are found from their
    // sorted numbers rather than a bit per record
    {{"rand:41:6000:3", "u:2:7"}, "1", {}},
    {{"rand:42:5000:2", "rand:43:200:20", "u:4294967296:5"}, "2", {}},
  };

  for (const auto& c : cases) {
    TempDir dir;
    std::string old = dir.file("old.log"), out = dir.file("new.log"), exp = dir.file("exp.log");
    ASSERT_EQ(generate("write", old, c.records, {"--content", c.content}).exitCode, 0);
    ASSERT_EQ(generate("compact", exp, c.records, {"--content", c.content}).exitCode, 0);
    RunResult r = run({KIV_CL_COMPACTOR, old, out});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(readFile(out), readFile(exp));

    if (!c.counters.empty()) {
      auto& n = c.counters;
      EXPECT_EQ(lastLines(r.err, 6), compactorCounters(n[0], n[1], n[2], n[3], n[4])) << r.err;
      EXPECT_NE(r.err.find("\nRecords kept: " + std::to_string(n[3]) + " out of " +
                           std::to_string(n[2]) + "\n"), std::string::npos) << r.err;
    }

    // compacting the compacted log again changes nothing but drops the old stamp
    std::string again = dir.file("again.log");
    r = run({KIV_CL_COMPACTOR, out, again});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(readFile(again), readFile(exp));
  }
}

TEST(ChangeLogTools, CompactorHeaderOnlyLogOutput)
{
  TempDir dir;
  std::string old = dir.file("old.log"), out = dir.file("new.log");
  generate("write", old, {}, {"--content", "2"});
  RunResult r = run({KIV_CL_COMPACTOR, old, out});
  ASSERT_EQ(r.exitCode, 0);
  char alert[128];
  snprintf(alert, sizeof(alert), "ALERT    [ %-64s ] finished in Ns\n", "old.log");
  std::string expected = std::string(alert) + "\nRecords kept: 0 out of 0\n";

  for (const auto& l : compactorCounters(0, 0, 0, 0, 0)) {
    expected += l + "\n";
  }

  EXPECT_EQ(normaliseTimes(r.err), expected);
  EXPECT_EQ(readFile(out).substr(0, 8), std::string("\x47\x48\x43\x45\x01\x02\x00\x01", 8));
  EXPECT_EQ(readFile(out).size(), 40u);
}

TEST(ChangeLogTools, CompactorRefusals)
{
  const std::string corrupt = "\nError: error: Changelog file has corruption - autorepair is disabled\n";

  struct Case {
    const char* name;
    std::vector<std::string> records;
    std::string content;
    std::string error;   // text after the ALERT/progress lines
  } cases[] = {
    // ids the id map cannot hold are damaged records, not a crash
    {"update of id 0", {"u:1", "u:0", "u:2"}, "1", corrupt},
    {"update of the largest id", {"u:1", "u:" + kMaxId}, "1", corrupt},
    {"delete of id 0", {"d:0"}, "2", corrupt},
    {"delete of the largest id", {"u:3", "d:" + kMaxId}, "1", corrupt},
    {"payload below 8 bytes", {"u:1", "x:1:01020304"}, "1", corrupt},
    {"empty payload", {"x:1:"}, "1", corrupt},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string old = dir.file("old.log"), out = dir.file("new.log");
    ASSERT_EQ(generate("write", old, c.records, {"--content", c.content}).exitCode, 0);
    // the independent model refuses the same logs
    EXPECT_EQ(generate("compact", dir.file("exp.log"), c.records, {"--content", c.content}).exitCode, 2);
    RunResult r = run({KIV_CL_COMPACTOR, old, out});
    EXPECT_EQ(r.exitCode, 2);
    ASSERT_GE(r.err.size(), c.error.size());
    EXPECT_EQ(r.err.substr(r.err.size() - c.error.size()), c.error) << r.err;
  }

  TempDir dir;
  std::string old = dir.file("old.log"), out = dir.file("new.log");
  generate("write", old, {"u:1"}, {"--content", "1"});

  // the new log exists: refused, the existing file untouched
  writeFile(out, "keep me");
  RunResult r = run({KIV_CL_COMPACTOR, old, out});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "\nError: Unrecognized file type: " + out + "\n");
  EXPECT_EQ(readFile(out), "keep me");
  std::string existing = readFile(old);
  writeFile(out, existing);
  r = run({KIV_CL_COMPACTOR, old, out});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "\nError: The log file exists: " + out +
            ": but neither Append nor ReadOnly flag is specified\n");
  EXPECT_EQ(readFile(out), existing);

  // the old log is missing
  r = run({KIV_CL_COMPACTOR, dir.file("missing"), dir.file("n2")});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "\nError: File does not exist and Create flag is absent: " +
            dir.file("missing") + "\n");

  // content flag neither 1 nor 2: an 8-byte new log stays behind
  std::string odd = dir.file("odd.log");
  generate("write", odd, {"u:1"}, {"--content", "3"});
  r = run({KIV_CL_COMPACTOR, odd, dir.file("n3")});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "\nError: Cannot repack content: 3\n");
  EXPECT_EQ(readFile(dir.file("n3")), std::string("\x47\x48\x43\x45\x01\x03\x00\x00", 8));

  // a damaged record
  std::vector<uint64_t> off;
  std::string dmg = dir.file("dmg.log");
  generate("write", dmg, {"u:1", "u:2", "u:3"}, {}, &off);
  patchFile(dmg, off[1] + 25, "Q");
  r = run({KIV_CL_COMPACTOR, dmg, dir.file("n4")});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err.substr(r.err.size() - corrupt.size()), corrupt);
}

TEST(ChangeLogTools, RepairerOutputs)
{
  TempDir dir;
  std::vector<uint64_t> off;
  std::string sound = dir.file("sound.log");
  generate("write", sound, {"u:1", "u:2:40", "d:1", "u:3"}, {"--content", "2"}, &off);
  uint64_t size = readFile(sound).size();

  auto counters = [](uint64_t scanned, uint64_t healthy, uint64_t total, uint64_t acc,
                     uint64_t disc, uint64_t nf, uint64_t fm, uint64_t fc, uint64_t fs) {
    return std::vector<std::string> {
      "Scanned:                " + std::to_string(scanned),
      "Healthy:                " + std::to_string(healthy),
      "Bytes total:            " + std::to_string(total),
      "Bytes accepted:         " + std::to_string(acc),
      "Bytes discarded:        " + std::to_string(disc),
      "Not fixed:              " + std::to_string(nf),
      "Fixed (wrong magic):    " + std::to_string(fm),
      "Fixed (wrong checksum): " + std::to_string(fc),
      "Fixed (wrong size):     " + std::to_string(fs),
      "Elapsed time:           T"};
  };

  // a sound log: OK header line, one progress line reaching the total
  RunResult r = run({KIV_CL_REPAIRER, sound, dir.file("r1")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err.rfind("Header status: OK (version: 0x1, content: 0x2)\n", 0), 0u) << r.err;
  std::string sz = std::to_string(size) + " B";
  EXPECT_NE(normaliseTimes(r.err).find("\rElapsed time: T Progress: " + sz + " / " + sz + "\n"),
            std::string::npos) << r.err;
  EXPECT_EQ(lastLines(r.err, 10), counters(4, 4, size, size, 0, 0, 0, 0, 0));
  EXPECT_EQ(readFile(dir.file("r1")), readFile(sound));

  // a damaged payload: the record is dropped, its stretch reported
  std::string dmg = dir.file("dmg.log");
  writeFile(dmg, readFile(sound));
  patchFile(dmg, off[1] + 30, "Q");
  r = run({KIV_CL_REPAIRER, dmg, dir.file("r2")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  char line[160];
  snprintf(line, sizeof(line), "error: discarded block from offset [ %llx <=> %llx ] [ len=%llu ] \n",
           (unsigned long long)off[1], (unsigned long long)off[2],
           (unsigned long long)(off[2] - off[1]));
  EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
  uint64_t gap = off[2] - off[1];
  EXPECT_EQ(lastLines(r.err, 10), counters(4, 3, size, size - gap, gap, 1, 0, 0, 0));

  // a wrong size field: the record is recovered by searching its end
  std::string wsz = dir.file("wsz.log");
  writeFile(wsz, readFile(sound));
  patchFile(wsz, off[1] + 2, le(16, 2));
  r = run({KIV_CL_REPAIRER, wsz, dir.file("r7")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(lastLines(r.err, 10), counters(4, 4, size, size, 0, 0, 0, 0, 1));
  EXPECT_EQ(readFile(dir.file("r7")), readFile(sound));

  // a broken header
  std::string hdr = dir.file("hdr.log");
  writeFile(hdr, readFile(sound));
  patchFile(hdr, 0, "ABCD");
  r = run({KIV_CL_REPAIRER, hdr, dir.file("r3")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err.rfind("Header status: broken (Unrecognized file type: " + hdr + ")\n", 0), 0u);
  EXPECT_EQ(readFile(dir.file("r3")).substr(8), readFile(sound).substr(8));
  EXPECT_EQ(readFile(dir.file("r3")).substr(4, 4), std::string("\x01\x00\x00\x00", 4));

  // a log of exactly 8 bytes: header line and counters only
  std::string empty = dir.file("empty.log");
  generate("write", empty, {}, {"--content", "1"});
  r = run({KIV_CL_REPAIRER, empty, dir.file("r4")});
  ASSERT_EQ(r.exitCode, 0);
  std::string expected = "Header status: OK (version: 0x1, content: 0x1)\n";

  for (const auto& l : counters(0, 0, 8, 8, 0, 0, 0, 0, 0)) {
    expected += l + "\n";
  }

  EXPECT_EQ(normaliseTimes(r.err), expected);

  // the new log exists: exit 2 after the header line
  r = run({KIV_CL_REPAIRER, sound, dir.file("r1")});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "Header status: OK (version: 0x1, content: 0x2)\n\nError: The log file exists: " +
            dir.file("r1") + ": but neither Append nor ReadOnly flag is specified\n");

  // the damaged log cannot be opened
  r = run({KIV_CL_REPAIRER, dir.file("missing"), dir.file("r5")});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "\nError: Unrecognized file type: " + dir.file("missing") + "\n");

  // a truncated tail: the last progress line is not ended, counters follow
  std::string trunc = dir.file("trunc.log");
  writeFile(trunc, readFile(sound).substr(0, off[3] + 30));
  r = run({KIV_CL_REPAIRER, trunc, dir.file("r6")});
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(lastLines(r.err, 10), counters(4, 3, off[3] + 30, off[3], 30, 1, 0, 0, 1));
}

// Compaction through the library: the feedback sees every stage
TEST(ChangeLogTools, CompactLogFeedbackStages)
{
  struct Recorder : ILogCompactingFeedback {
    void reportProgress(LogCompactingStats& stats, Stage stage) override
    {
      stages.push_back(stage);
      last = stats;
    }
    std::vector<int> stages;
    LogCompactingStats last;
  } rec;

  TempDir dir;
  generate("write", dir.file("old"), {"u:1", "u:2", "d:1", "u:3"});
  LogCompactingStats stats;
  testing::internal::CaptureStderr();
  LogManager::compactLog(dir.file("old"), dir.file("new"), stats, &rec);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(rec.stages, (std::vector<int>{1, 1, 1, 1, 2, 3, 3}));
  EXPECT_EQ(stats.recordsTotal, 4u);
  EXPECT_EQ(stats.recordsKept, 2u);
  EXPECT_EQ(stats.recordsWritten, 2u);
  EXPECT_EQ(stats.recordsDeleted, 1u);
  EXPECT_EQ(stats.recordsUpdated, 3u);
}

// A log of many copy windows gives the same compaction whether the windows
// are read and checked on helper threads (and the id map changed on a
// thread of its own) or all on the one thread; in the middle an id beyond
// the array indexed by id moves the entries to the table
TEST(ChangeLogTools, CompactionCopyWindowsOnHelperThreads)
{
  TempDir dir;
  std::vector<std::string> records = {"rand:51:60000:20000", "u:7:40000", "rand:52:40000:900",
                                      "u:4294967296:30", "u:19999:30000", "rand:53:20000:20000",
                                      "d:4294967296", "u:4294967297:9", "rand:54:20000:3000"};
  ASSERT_EQ(generate("write", dir.file("old"), records).exitCode, 0);
  ASSERT_EQ(generate("compact", dir.file("exp"), records).exitCode, 0);
  std::string expected = readFile(dir.file("exp"));
  ASSERT_GT(readFile(dir.file("old")).size(), 5u << 20);

  // The first megabytes hold only records replaced or deleted later: their
  // windows have nothing to copy
  std::vector<std::string> late = {"rand:61:50000:3000", "rand:62:30000:50"};

  for (uint64_t id = 1; id <= 3000; ++id) {
    late.push_back((id % 5 ? "u:" : "d:") + std::to_string(id));
  }

  ASSERT_EQ(generate("write", dir.file("late"), late).exitCode, 0);
  ASSERT_EQ(generate("compact", dir.file("lateexp"), late).exitCode, 0);
  std::string lateExpected = readFile(dir.file("lateexp"));
  // and a log of few live ids: their numbers are kept sorted
  std::vector<std::string> few = {"rand:63:70000:4", "u:2:100"};
  ASSERT_EQ(generate("write", dir.file("few"), few).exitCode, 0);
  ASSERT_EQ(generate("compact", dir.file("fewexp"), few).exitCode, 0);
  std::string fewExpected = readFile(dir.file("fewexp"));

  for (int helpers : {0, 1, 3}) {
    SCOPED_TRACE(helpers);
    LogManager::setCopyHelpers(helpers);

    for (auto& [in, want] : {std::pair{std::string("late"), lateExpected},
                             std::pair{std::string("few"), fewExpected}}) {
      std::string o = dir.file(in + "out" + std::to_string(helpers));
      LogCompactingStats st;
      testing::internal::CaptureStderr();
      LogManager::compactLog(dir.file(in), o, st, nullptr);
      testing::internal::GetCapturedStderr();
      EXPECT_EQ(readFile(o), want) << in;
    }

    std::string out = dir.file("new" + std::to_string(helpers));
    LogManager::setCopyHelpers(helpers);
    LogCompactingStats stats;
    testing::internal::CaptureStderr();
    LogManager::compactLog(dir.file("old"), out, stats, nullptr);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(stats.recordsWritten, stats.recordsKept);
    EXPECT_EQ(readFile(out), expected);
  }

  LogManager::setCopyHelpers(-1);
}

// The id map split into shares, each changed on a thread of its own, gives
// the compaction one map gives: ids over several pieces of the array indexed
// by id, changes of one id in different runs, ids too sparse for the array
// (each share moves to its table) and an id beyond the array
TEST(ChangeLogTools, CompactionMapThreadsAgree)
{
  TempDir dir;
  std::vector<std::string> records = {"rand:81:20000:3000000", "u:1048577:30",
                                      "rand:82:10000:3000000", "d:1048577",
                                      "u:2621440:5", "rand:83:10000:4000000000",
                                      "u:1048577:7", "u:4294967296:30",
                                      "rand:84:10000:3000000", "d:4294967296",
                                      "u:2621440:9"};
  ASSERT_EQ(generate("write", dir.file("old"), records).exitCode, 0);
  ASSERT_EQ(generate("compact", dir.file("exp"), records).exitCode, 0);
  std::string expected = readFile(dir.file("exp"));
  // and dense ids only, which stay in the arrays
  std::vector<std::string> dense = {"rand:85:30000:2500000", "d:7", "u:524288:3"};
  ASSERT_EQ(generate("write", dir.file("dense"), dense).exitCode, 0);
  ASSERT_EQ(generate("compact", dir.file("denseexp"), dense).exitCode, 0);
  std::string denseExpected = readFile(dir.file("denseexp"));

  for (int threads : {0, 1, 2, 3, 5}) {
    SCOPED_TRACE(threads);
    LogManager::setMapThreads(threads);

    for (auto& [in, want] : {std::pair{std::string("old"), expected},
                             std::pair{std::string("dense"), denseExpected}}) {
      std::string out = dir.file(in + "out" + std::to_string(threads));
      LogCompactingStats stats;
      testing::internal::CaptureStderr();
      LogManager::compactLog(dir.file(in), out, stats, nullptr);
      testing::internal::GetCapturedStderr();
      EXPECT_EQ(stats.recordsWritten, stats.recordsKept) << in;
      EXPECT_EQ(readFile(out), want) << in;
    }
  }

  LogManager::setMapThreads(-1);
}

// Kept records that are not framed as the record writer frames them (here a
// sequence other than 0, with fitting checksums) are framed afresh, while
// those around them go over as they are: over many windows, with and without
// helpers, the new log holds every kept record in log order
TEST(ChangeLogTools, CompactionMixesRecordsFramedAfreshWithRecordsMoved)
{
  TempDir dir;
  std::vector<std::string> records = {"rand:91:40000:6000", "u:3:20", "rand:92:20000:6000"};
  std::vector<uint64_t> off;
  ASSERT_EQ(generate("write", dir.file("old"), records, {}, &off).exitCode, 0);
  ASSERT_EQ(generate("compact", dir.file("exp"), records).exitCode, 0);
  std::string expected = readFile(dir.file("exp"));
  std::string data = readFile(dir.file("old"));
  ASSERT_GT(data.size(), 3u << 20);

  // Every third record gets sequence 1 and the checksums that fit it
  for (size_t i = 0; i < off.size(); i += 3) {
    uint64_t at = off[i];
    uint16_t size;
    std::memcpy(&size, data.data() + at + 2, 2);
    data[at + 8] = 1;
    uint32_t crc = static_cast<uint32_t>(
                     crc32(0, reinterpret_cast<const Bytef*>(data.data() + at + 8), 12 + size));
    std::memcpy(data.data() + at + 4, &crc, 4);
    std::memcpy(data.data() + at + 20 + size, &crc, 4);
  }

  writeFile(dir.file("old"), data);

  for (int helpers : {0, 3}) {
    SCOPED_TRACE(helpers);
    LogManager::setCopyHelpers(helpers);
    std::string out = dir.file("new" + std::to_string(helpers));
    LogCompactingStats stats;
    testing::internal::CaptureStderr();
    LogManager::compactLog(dir.file("old"), out, stats, nullptr);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(stats.recordsWritten, stats.recordsKept);
    EXPECT_EQ(readFile(out), expected);
  }

  LogManager::setCopyHelpers(-1);
}

// With checksum verification switched off, a kept record is copied as the
// record writer frames it: a record whose stored checksum does not fit its
// bytes gets the checksum of its bytes in the new log
TEST(ChangeLogTools, CompactionWithoutVerificationWritesFittingChecksums)
{
  TempDir dir;
  std::vector<uint64_t> off;
  generate("write", dir.file("old"), {"u:1", "u:2", "u:3"}, {}, &off);
  std::string data = readFile(dir.file("old"));
  uint64_t at = off[1] + 20 + 9;
  patchFile(dir.file("old"), at, std::string(1, data[at] ^ 0x01));
  std::string damaged = updatePayload(2);
  damaged[9] ^= 0x01;
  LogCompactingStats stats;
  setenv("KIV_NS_CONVERT_NOCRC32", "1", 1);
  testing::internal::CaptureStderr();
  LogManager::compactLog(dir.file("old"), dir.file("new"), stats, nullptr);
  testing::internal::GetCapturedStderr();
  unsetenv("KIV_NS_CONVERT_NOCRC32");
  EXPECT_EQ(stats.recordsWritten, 3u);
  std::vector<Rec> recs = readAll(dir.file("new"));
  ASSERT_EQ(recs.size(), 4u);   // the three records and the compaction mark
  EXPECT_EQ(recs[0].payload, updatePayload(1));
  EXPECT_EQ(recs[1].payload, damaged);
  EXPECT_EQ(recs[2].payload, updatePayload(3));
}

//------------------------------------------------------------------------------
// Progress lines of the two tools
//------------------------------------------------------------------------------

TEST(ChangeLogTools, CompactorProgressLines)
{
  CompactorFeedback fb;
  LogCompactingStats s;
  testing::internal::CaptureStderr();
  // first second: nothing; then one line per second
  s.recordsTotal = 5;
  fb.reportProgress(s, ILogCompactingFeedback::InitialScan);
  s.timeElapsed = 1;
  s.recordsTotal = 1000;
  s.recordsUpdated = 900;
  s.recordsDeleted = 100;
  fb.reportProgress(s, ILogCompactingFeedback::InitialScan);
  s.recordsTotal = 1001;
  fb.reportProgress(s, ILogCompactingFeedback::InitialScan);
  s.recordsKept = 7;
  fb.reportProgress(s, ILogCompactingFeedback::CopyPreparation);
  // a shorter line than the previous one is padded with blanks
  s.recordsWritten = 1;
  s.timeElapsed = 2;
  fb.reportProgress(s, ILogCompactingFeedback::RecordCopying);
  s.recordsWritten = 2;
  fb.reportProgress(s, ILogCompactingFeedback::RecordCopying);
  // the last copy line is always printed and ended
  s.recordsWritten = 7;
  fb.reportProgress(s, ILogCompactingFeedback::RecordCopying);
  std::string err = testing::internal::GetCapturedStderr();
  std::string l1 = "\rElapsed time: 0 m. 01 s. Records processed: 1000 (u:900/d:100)";
  std::string l2 = "\rElapsed time: 0 m. 02 s. Records written: 1 out of 7";
  std::string l3 = "\rElapsed time: 0 m. 02 s. Records written: 7 out of 7";
  std::string expected = l1 + "\nRecords kept: 7 out of 1001\n" + l2 +
                         std::string(l1.size() - l2.size() + 1, ' ') + l3 +
                         std::string(l2.size() - l3.size() + 1, ' ') + "\n";
  EXPECT_EQ(err, expected);
}

TEST(ChangeLogTools, RepairerProgressLines)
{
  RepairerFeedback fb;
  LogRepairStats s;
  s.bytesTotal = 3 * (1 << 20) + (1 << 19);
  s.bytesAccepted = 8;
  testing::internal::CaptureStderr();
  fb.reportHeaderStatus(true, "", 1, 0x12);
  fb.reportHeaderStatus(false, "Unrecognized file type: x", 0, 0);
  fb.reportProgress(s);   // same second, total not reached: nothing
  s.timeElapsed = 1;
  s.bytesAccepted = 1536;
  fb.reportProgress(s);
  s.bytesAccepted = 2048;
  fb.reportProgress(s);   // same second again: nothing
  s.bytesAccepted = s.bytesTotal - 100;
  s.bytesDiscarded = 100;
  fb.reportProgress(s);   // reaches the total: printed and ended
  std::string err = testing::internal::GetCapturedStderr();
  std::string l1 = "\rElapsed time: 0 m. 01 s. Progress: 1.500 KB / 3.500 MB";
  std::string l2 = "\rElapsed time: 0 m. 01 s. Progress: 3.500 MB / 3.500 MB";
  EXPECT_EQ(err, "Header status: OK (version: 0x1, content: 0x12)\n"
                 "Header status: broken (Unrecognized file type: x)\n" +
                 l1 + l2 + std::string(l1.size() - l2.size() + 1, ' ') + "\n");
}
