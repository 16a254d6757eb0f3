//------------------------------------------------------------------------------
// Scans that frame and check records a window at a time (on the scanning
// thread or on helper threads) hand over exactly what the record-by-record
// scan hands over, and end the same way on damaged logs: same records, same
// stop offset, same error and warnings.
//
// KIV_TEST_SCAN_AHEAD=helpers,minBytes,windowBytes in the environment sets
// the windowed scan for every test of this binary, so that the other scan
// tests can be run through it too.
//------------------------------------------------------------------------------
#include "namespace/ns_in_memory/ChangeLogFile.hh"
#include "namespace/utils/DataHelper.hh"
#include "tests/namespace/ChangeLogTestUtils.hh"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <limits>
#include <stdexcept>
#include <thread>

using namespace kiv;
using namespace kiv::test;

namespace {

class ScanAheadFromEnvironment : public testing::Environment {
public:
  void SetUp() override
  {
    const char* v = getenv("KIV_TEST_SCAN_AHEAD");

    if (v) {
      unsigned long long h = 0, m = 0, w = 0;

      if (sscanf(v, "%llu,%llu,%llu", &h, &m, &w) != 3) {
        throw std::runtime_error("KIV_TEST_SCAN_AHEAD: helpers,minBytes,windowBytes");
      }

      ChangeLogFile::setScanAhead(h, m, w);
    }
  }
};

const auto* const sEnvironment =
  testing::AddGlobalTestEnvironment(new ScanAheadFromEnvironment);

//! The settings in force when the test started, restored at its end
struct ScanAheadSetting {
  unsigned helpers;
  uint64_t minBytes;
  size_t window;
};

ScanAheadSetting
currentSetting()
{
  const char* v = getenv("KIV_TEST_SCAN_AHEAD");
  unsigned long long h = std::min(3u, std::max(1u, std::thread::hardware_concurrency()) - 1);
  unsigned long long m = 4u << 20, w = 1u << 20;

  if (v) {
    sscanf(v, "%llu,%llu,%llu", &h, &m, &w);
  }

  return {static_cast<unsigned>(h), m, w};
}

struct Outcome {
  std::vector<Rec> records;
  std::vector<uint64_t> offsets;
  uint64_t end = 0;
  bool failed = false;
  int code = 0;
  std::string error;
  std::list<std::string> warnings;
};

//! Scanner that collects records, stops after stopAfter of them (0: never)
//! and throws at the record with index throwAt (-1: never)
class Probe : public ILogRecordScanner {
public:
  bool processRecord(uint64_t offset, char type, const Buffer& buffer) override
  {
    if (static_cast<long>(records.size()) == throwAt) {
      throwAt = -1;
      MDException e(ENODATA);
      e.getMessage() << "refused";
      throw e;
    }

    records.push_back({offset, static_cast<int>(type),
                       std::string(buffer.getDataPtr(), buffer.getSize())});
    return stopAfter == 0 || records.size() < stopAfter;
  }

  std::vector<Rec> records;
  size_t stopAfter = 0;
  long throwAt = -1;
};

//! Scans path, from its memory map when mapped; with `grow`, bytes appended
//! after the map was made (records the map does not reach)
Outcome
scanWith(const std::string& path, bool autorepair, uint64_t from, size_t stopAfter,
         long throwAt, bool mapped = false, const std::string& grow = "")
{
  Outcome r;
  ChangeLogFile log;
  log.open(path, ChangeLogFile::ReadOnly);
  Probe probe;
  probe.stopAfter = stopAfter;
  probe.throwAt = throwAt;
  testing::internal::CaptureStderr();

  if (mapped) {
    log.mmap();
  }

  std::string before;

  if (!grow.empty()) {
    before = readFile(path);
    writeFile(path, before + grow);
  }

  try {
    r.end = log.scanAllRecordsAtOffset(&probe, from, autorepair);
  } catch (MDException& e) {
    r.failed = true;
    r.code = e.getErrno();
    r.error = e.what();
  }

  if (mapped) {
    log.munmap();
  }

  if (!grow.empty()) {
    writeFile(path, before);
  }

  testing::internal::GetCapturedStderr();
  r.records = probe.records;

  for (const Rec& rec : probe.records) {
    r.offsets.push_back(rec.offset);
  }

  r.warnings = log.getWarningMessages();
  log.close();
  return r;
}

void
expectSame(const Outcome& want, const Outcome& got)
{
  EXPECT_EQ(got.failed, want.failed);
  EXPECT_EQ(got.code, want.code);
  EXPECT_EQ(got.error, want.error);
  EXPECT_EQ(got.end, want.end);
  EXPECT_EQ(got.warnings, want.warnings);
  EXPECT_EQ(got.offsets, want.offsets);
  EXPECT_EQ(got.records, want.records);
}

//! Flips one bit of the byte at pos
void
flipByte(const std::string& path, uint64_t pos)
{
  std::string data = readFile(path);
  patchFile(path, pos, std::string(1, data[pos] ^ 0x01));
}

} // namespace

// Damaged logs of records of many sizes (from a few bytes to the largest
// payload), scanned from the start and from a later record, with and
// without autorepair, by scanners that stop early or refuse a record: the
// windowed scans, with and without helpers and with windows smaller and
// larger than the records, agree with the record-by-record scan in every
// case.
TEST(ChangeLogScanAhead, AgreesWithRecordByRecordScan)
{
  const ScanAheadSetting saved = currentSetting();
  TempDir dir;
  std::string clean = dir.file("clean.log");
  std::vector<std::string> specs;
  const size_t fillers[] = {0, 5, 44, 117, 1000, 4093, 60, 9, 300, 65524, 20, 200};

  for (size_t i = 0; i < 200; ++i) {
    size_t n = fillers[i % (sizeof(fillers) / sizeof(fillers[0]))];
    specs.push_back(i % 7 == 3 ? "d:" + std::to_string(i + 1)
                    : "u:" + std::to_string(i + 1) + ":" + std::to_string(n));
  }

  specs.push_back("rand:5:3000:700");
  std::vector<uint64_t> off;
  ASSERT_EQ(generate("write", clean, specs, {}, &off).exitCode, 0);
  std::string bytes = readFile(clean);
  const size_t mid = off.size() / 2;

  struct Damage {
    const char* name;
    std::function<void(const std::string&)> apply;
  };
  std::vector<Damage> damages = {
    {"none", [](const std::string&) {}},
    {"payload byte", [&](const std::string& p) { flipByte(p, off[mid] + 20 + 9); }},
    {"checksum copy", [&](const std::string& p) {
       flipByte(p, off[mid + 1] - 2);
     }},
    {"size field", [&](const std::string& p) { patchFile(p, off[mid] + 2, le(8, 2)); }},
    {"magic", [&](const std::string& p) { patchFile(p, off[mid], "XX"); }},
    {"first and last record", [&](const std::string& p) {
       flipByte(p, off[0] + 20 + 1);
       flipByte(p, off.back() + 20 + 1);
     }},
    {"every 50th record", [&](const std::string& p) {
       for (size_t i = 25; i < off.size(); i += 50) {
         flipByte(p, off[i] + 20 + 2);
       }
     }},
    {"half-written end", [&](const std::string& p) {
       truncateFile(p, bytes.size() - 3);
     }},
  };

  struct Config {
    unsigned helpers;
    size_t window;
  } configs[] = {{0, 256}, {0, 70000}, {2, 256}, {2, 5000}, {3, 70000}};

  for (const auto& d : damages) {
    std::string p = dir.file("log");
    writeFile(p, bytes);
    d.apply(p);

    struct Run {
      bool autorepair;
      uint64_t from;
      size_t stopAfter;
      long throwAt;
    } runs[] = {
      {false, 8, 0, -1}, {true, 8, 0, -1}, {true, off[3], 0, -1}, {true, 8, 1000, -1},
      {true, 8, 0, 700}, {false, 8, 0, 700}, {true, 8, 0, 0},
    };

    for (const auto& run : runs) {
      for (bool mapped : {false, true}) {
        ChangeLogFile::setScanAhead(0, std::numeric_limits<uint64_t>::max(), 1 << 20);
        Outcome want = scanWith(p, run.autorepair, run.from, run.stopAfter, run.throwAt,
                                mapped);

        for (const auto& c : configs) {
          SCOPED_TRACE(std::string(d.name) + " autorepair " + std::to_string(run.autorepair) +
                       " from " + std::to_string(run.from) + " stop " +
                       std::to_string(run.stopAfter) + " throw " +
                       std::to_string(run.throwAt) + " helpers " +
                       std::to_string(c.helpers) + " window " + std::to_string(c.window) +
                       (mapped ? " mapped" : ""));
          ChangeLogFile::setScanAhead(c.helpers, 0, c.window);
          expectSame(want, scanWith(p, run.autorepair, run.from, run.stopAfter, run.throwAt,
                                    mapped));
        }
      }
    }
  }

  ChangeLogFile::setScanAhead(saved.helpers, saved.minBytes, saved.window);
}

// A mapped scan of a log that grew after the map was made: the windowed
// scans stop framing at the map's end and leave the records behind it to
// the scan's own reads, which end the same way as without windows
TEST(ChangeLogScanAhead, MappedScanOfALogThatGrew)
{
  const ScanAheadSetting saved = currentSetting();
  TempDir dir;
  std::string p = dir.file("log");
  std::string more = dir.file("more");
  ASSERT_EQ(generate("write", p, {"rand:5:300:200"}, {}, nullptr).exitCode, 0);
  ASSERT_EQ(generate("write", more, {"rand:6:20:200"}, {}, nullptr).exitCode, 0);
  std::string grow = readFile(more).substr(8);

  for (bool autorepair : {false, true}) {
    ChangeLogFile::setScanAhead(0, std::numeric_limits<uint64_t>::max(), 1 << 20);
    Outcome want = scanWith(p, autorepair, 8, 0, -1, true, grow);
    // Every record of the map, then the first one behind it counts as damage
    EXPECT_EQ(want.records.size(), 300u);
    EXPECT_TRUE(want.failed);

    for (unsigned helpers : {0u, 2u}) {
      for (size_t window : {64u, 1000u, 70000u}) {
        SCOPED_TRACE("autorepair " + std::to_string(autorepair) + " helpers " +
                     std::to_string(helpers) + " window " + std::to_string(window));
        ChangeLogFile::setScanAhead(helpers, 0, window);
        expectSame(want, scanWith(p, autorepair, 8, 0, -1, true, grow));
      }
    }
  }

  ChangeLogFile::setScanAhead(saved.helpers, saved.minBytes, saved.window);
}

// A scan without verification hands over records whose checksums are wrong,
// windowed or not, and the other switch (of mapped scans) does not turn the
// verification of window reads off
TEST(ChangeLogScanAhead, ChecksumSwitchOfWindowReads)
{
  const ScanAheadSetting saved = currentSetting();
  TempDir dir;
  std::string p = dir.file("log");
  std::vector<uint64_t> off;
  ASSERT_EQ(generate("write", p, {"rand:9:500:100"}, {}, &off).exitCode, 0);
  flipByte(p, off[100] + 20 + 3);

  for (unsigned helpers : {0u, 2u}) {
    ChangeLogFile::setScanAhead(helpers, 0, 512);
    setenv("KIV_NS_CONVERT_NOCRC32", "1", 1);
    Outcome r = scanWith(p, false, 8, 0, -1);
    unsetenv("KIV_NS_CONVERT_NOCRC32");
    EXPECT_FALSE(r.failed) << r.error;
    EXPECT_EQ(r.offsets, off);
    setenv("KIV_NS_BOOT_NOCRC32", "1", 1);
    r = scanWith(p, false, 8, 0, -1);
    unsetenv("KIV_NS_BOOT_NOCRC32");
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.records.size(), 100u);
  }

  ChangeLogFile::setScanAhead(saved.helpers, saved.minBytes, saved.window);
}

namespace {

//! A framed record as the log stores it, to be embedded in a payload; a
//! wrong checksum (both copies equal) when `sound` is false
std::string
recordImage(const std::string& payload, bool sound)
{
  std::string body = le(0, 8) + le(UPDATE_RECORD_MAGIC, 4) + payload;
  uint32_t crc = DataHelper::computeCRC32(body.data(), body.size()) ^ (sound ? 0 : 1);
  return le(RECORD_MAGIC, 2) + le(payload.size(), 2) + le(crc, 4) + body + le(crc, 4);
}

} // namespace

// Payloads made of whole record images (record magic, equal checksums, some
// with the right CRC) lead a helper's guess of where a window's records
// start into a payload: the windowed scans still hand over exactly the
// records of the record-by-record scan, and stop the same way at damage
TEST(ChangeLogScanAhead, RecordImagesInPayloads)
{
  const ScanAheadSetting saved = currentSetting();
  TempDir dir;
  std::string p = dir.file("log");
  std::vector<uint64_t> off;
  {
    ChangeLogFile log;
    log.open(p, ChangeLogFile::Create, FILE_LOG_MAGIC);

    for (int i = 0; i < 400; ++i) {
      std::string payload;

      for (int j = 0; j <= i % 4; ++j) {
        payload += recordImage(std::string(4 * ((i + j) % 7), static_cast<char>('a' + j)),
                               (i + j) % 3 != 0);
      }

      Buffer b;
      b.putData(payload.data(), payload.size());
      off.push_back(log.storeRecord(UPDATE_RECORD_MAGIC, b));
    }

    log.close();
  }

  std::string bytes = readFile(p);
  std::string damaged = dir.file("damaged");
  writeFile(damaged, bytes);
  flipByte(damaged, off[250] + 20 + 30);

  for (const std::string& path : {p, damaged}) {
    for (bool autorepair : {false, true}) {
      ChangeLogFile::setScanAhead(0, std::numeric_limits<uint64_t>::max(), 1 << 20);
      Outcome want = scanWith(path, autorepair, 8, 0, -1);

      if (path == p) {
        ASSERT_FALSE(want.failed) << want.error;
        ASSERT_EQ(want.offsets, off);
      }

      for (unsigned helpers : {0u, 2u, 3u}) {
        for (size_t window = 64; window < 600; window += 28) {
          SCOPED_TRACE(path + " autorepair " + std::to_string(autorepair) + " helpers " +
                       std::to_string(helpers) + " window " + std::to_string(window));
          ChangeLogFile::setScanAhead(helpers, 0, window);
          expectSame(want, scanWith(path, autorepair, 8, 0, -1));
        }
      }

      ChangeLogFile::setScanAhead(0, std::numeric_limits<uint64_t>::max(), 1 << 20);
      Outcome wantMapped = scanWith(path, autorepair, 8, 0, -1, true);
      EXPECT_EQ(wantMapped.records, want.records);

      for (unsigned helpers : {0u, 3u}) {
        SCOPED_TRACE(path + " mapped, autorepair " + std::to_string(autorepair) +
                     " helpers " + std::to_string(helpers));
        ChangeLogFile::setScanAhead(helpers, 0, 300);
        expectSame(wantMapped, scanWith(path, autorepair, 8, 0, -1, true));
      }
    }
  }

  ChangeLogFile::setScanAhead(saved.helpers, saved.minBytes, saved.window);
}
