//------------------------------------------------------------------------------
// Change-log file format and record I/O
//------------------------------------------------------------------------------
#include "namespace/ns_in_memory/ChangeLogFile.hh"
#include "tests/namespace/ChangeLogTestUtils.hh"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kiv;
using namespace kiv::test;

namespace {

//! Runs f and returns the MDException it throws
template <typename F>
MDException
expectMD(F&& f)
{
  try {
    f();
  } catch (MDException& e) {
    return e;
  }

  // Reached when f returns normally. ADD_FAILURE is not fatal, so the caller carries on with a
  // placeholder exception of code 0, and its own checks on code and text run against that.
  // Exceptions of other types pass through to gtest.
  ADD_FAILURE() << "no MDException";
  return MDException(0);
}

// Sets the variable to "1" for the guard's scope. The guard keeps the pointer and not a copy, so
// the name must outlive it, as the string literals used here do. The destructor removes the
// variable, so later tests in the same process run without the switch.
struct EnvGuard {
  explicit EnvGuard(const char* n) : name(n) { setenv(name, "1", 1); }
  ~EnvGuard() { unsetenv(name); }
  const char* name;
};

// Lower-case digits without a prefix: 4096 gives "1000", and the caller puts the "0x" in front.
std::string
hexOf(uint64_t v)
{
  char buf[32];
  snprintf(buf, sizeof(buf), "%llx", static_cast<unsigned long long>(v));
  return buf;
}

// storeRecord takes a buffer it can change and pads it in place, so the tests need a named Buffer
// for each store and cannot pass the string's bytes directly.
Buffer
bufOf(const std::string& s)
{
  Buffer b;
  b.putData(s.data(), s.size());
  return b;
}

} // namespace

TEST(ChangeLogFile, NewLogIsJustTheHeader)
{
  TempDir dir;
  ChangeLogFile log;
  log.open(dir.file("a"), ChangeLogFile::Create, 2);
  EXPECT_TRUE(log.isOpen());
  EXPECT_EQ(log.getVersion(), 1);
  EXPECT_EQ(log.getContentFlag(), 2);
  EXPECT_EQ(log.getUserFlags(), 0);
  EXPECT_EQ(log.getNextOffset(), 8u);
  log.close();
  // The explicit length 8 is needed because the header contains zero bytes, at which a plain C
  // string would end. After the four magic bytes come the version (01), the content flag in two
  // bytes, low byte first (02 00), and the user flags (00).
  EXPECT_EQ(readFile(dir.file("a")), std::string("\x47\x48\x43\x45\x01\x02\x00\x00", 8));
  uint8_t v, u;
  uint16_t c;
  // The flag word is unpacked from its low end: 0x01000201 has 0x01 in the low byte (version 1),
  // 0x0002 in the next 16 bits (content flag 2) and 0x01 in the top byte (user flags 1).
  ChangeLogFile::decodeHeaderFlags(0x01000201, v, c, u);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(c, 2);
  EXPECT_EQ(u, 1);
}

TEST(ChangeLogFile, WriterAgreesWithGeneratorByteForByte)
{
  TempDir dir;
  // The specs cover the edges of the format: an empty payload, one of 5 bytes that needs padding,
  // a type beyond the range of a signed char, and the largest payload. The generator serves as an
  // independent reference for the writer below.
  std::vector<std::string> specs = {"u:5", "u:6:0", "d:5", "s", "x:1:", "x:2:0102030405",
                                    "x:255:aabbccdd", "u:7:65524", "rand:3:50:20"};
  std::vector<uint64_t> genOffsets;
  RunResult g = generate("write", dir.file("gen"), specs, {"--content", "1"}, &genOffsets);
  ASSERT_EQ(g.exitCode, 0) << g.err;

  // The reader reads the generator's records
  std::vector<Rec> recs = readAll(dir.file("gen"));
  // Has to be fatal: the checks below index recs directly, and the store loop uses one index for
  // both vectors.
  ASSERT_EQ(recs.size(), genOffsets.size());
  EXPECT_EQ(recs[0].type, 1);
  EXPECT_EQ(recs[0].payload, updatePayload(5));
  EXPECT_EQ(recs[2].payload, le(5, 8));
  EXPECT_EQ(recs[3].payload, std::string("DUMMY\0\0\0", 8));
  EXPECT_EQ(recs[4].payload, "");
  EXPECT_EQ(recs[5].payload, std::string("\1\2\3\4\5\0\0\0", 8));
  // The type was given as 255 and comes back as -1, since it is read as a signed 8-bit value.
  EXPECT_EQ(recs[6].type, -1);
  // An 8-byte id plus the 65524 bytes asked for, which is the largest payload storeRecord accepts.
  EXPECT_EQ(recs[7].payload.size(), 65532u);

  // The C++ writer stores the same records into the same bytes
  ChangeLogFile log;
  log.open(dir.file("cpp"), ChangeLogFile::Create | ChangeLogFile::Append, 1);

  // The payloads read back already carry their padding, so storing them again adds none. Each
  // returned offset must equal the generator's, which pins a difference to one record before the
  // whole files are compared.
  for (size_t i = 0; i < recs.size(); ++i) {
    Buffer b = bufOf(recs[i].payload);
    EXPECT_EQ(log.storeRecord(static_cast<char>(recs[i].type), b), genOffsets[i]);
  }

  log.close();
  EXPECT_EQ(readFile(dir.file("cpp")), readFile(dir.file("gen")));
}

TEST(ChangeLogFile, OpenErrors)
{
  TempDir dir;
  std::string fileLog = dir.file("files");
  generate("write", fileLog, {"u:1"}, {"--content", "1"});
  std::string garbage = dir.file("garbage");
  // Twelve bytes are more than the 8-byte header, so the open fails on the magic and not on a
  // short read.
  writeFile(garbage, "notalog!xxxx");
  std::string v2 = dir.file("v2");
  writeFile(v2, std::string("\x47\x48\x43\x45\x02\x01\x00\x00", 8));
  std::string shortHdr = dir.file("short");
  // The magic is complete but only one byte of the four-byte flag word follows, so this is
  // reported as a read error (EIO) and not as an unknown file type.
  writeFile(shortHdr, std::string("\x47\x48\x43\x45\x01", 5));

  struct Case {
    std::string path;
    int flags;
    uint16_t content;
    int code;
    std::string message;
  } cases[] = {
    {fileLog, ChangeLogFile::ReadOnly | ChangeLogFile::Append, 0, EFAULT, "Conflicting open flags"},
    {dir.file("missing"), ChangeLogFile::Append, 0, EFAULT,
     "File does not exist and Create flag is absent: " + dir.file("missing")},
    {fileLog, ChangeLogFile::Create, 0, EFAULT, "The log file exists: " + fileLog +
     ": but neither Append nor ReadOnly flag is specified"},
    {fileLog, ChangeLogFile::ReadOnly, 2, EFAULT, "Log file exists: " + fileLog +
     " and the requested content flag (0x2) does not match the one read from file (0x1)"},
    {garbage, ChangeLogFile::ReadOnly, 0, EFAULT, "Unrecognized file type: " + garbage},
    {v2, ChangeLogFile::ReadOnly, 0, EFAULT, "Unsupported version: " + v2},
    {shortHdr, ChangeLogFile::ReadOnly, 0, EIO, "Unable to read the version number from: " + shortHdr},
    {dir.file("nodir/x"), ChangeLogFile::Create, 0, EFAULT,
     "Unable to create changelog file " + dir.file("nodir/x") + ": No such file or directory"},
  };

  // Each case gets a fresh log, so a failed open cannot influence the next one. A failed open must
  // also leave the object closed.
  for (const auto& c : cases) {
    ChangeLogFile log;
    MDException e = expectMD([&] { log.open(c.path, c.flags, c.content); });
    EXPECT_EQ(e.getErrno(), c.code) << c.message;
    EXPECT_EQ(std::string(e.what()), c.message);
    EXPECT_FALSE(log.isOpen());
  }

  // content flag 0 accepts any log; a second open is refused
  ChangeLogFile log;
  log.open(fileLog, ChangeLogFile::ReadOnly, 0);
  EXPECT_EQ(log.getContentFlag(), 1);
  MDException e = expectMD([&] { log.open(fileLog, ChangeLogFile::ReadOnly, 0); });
  EXPECT_STREQ(e.what(), "Changelog file is already open");
  log.close();
  // Closing a log that is already closed is allowed and does nothing.
  log.close();
  EXPECT_FALSE(log.isOpen());
  // the garbage file was not changed by the failed opens
  EXPECT_EQ(readFile(garbage), "notalog!xxxx");
}

TEST(ChangeLogFile, TruncateAndAppend)
{
  TempDir dir;
  std::string p = dir.file("log");
  generate("write", p, {"u:1", "u:2"}, {"--content", "2", "--user-flags", "1"});
  ChangeLogFile log;
  // Truncate drops the records but keeps the header: user flag 1 survives and the next record goes
  // to offset 8, right behind it.
  log.open(p, ChangeLogFile::Append | ChangeLogFile::Truncate, 2);
  EXPECT_EQ(log.getUserFlags(), 1);
  EXPECT_EQ(log.getNextOffset(), 8u);
  Buffer b = bufOf("abcd");
  EXPECT_EQ(log.storeRecord(UPDATE_RECORD_MAGIC, b), 8u);
  log.close();
  // 8 bytes of header, and a record of 24 bytes of framing around 4 bytes of payload, which need
  // no padding.
  EXPECT_EQ(readFile(p).size(), 8u + 28u);
}

TEST(ChangeLogFile, StoreRecordSizes)
{
  TempDir dir;
  ChangeLogFile log;
  log.open(dir.file("log"), ChangeLogFile::Create, 1);
  Buffer empty;
  // A record without payload still takes 24 bytes, so the next offset moves from 8 to 32.
  EXPECT_EQ(log.storeRecord(1, empty), 8u);
  EXPECT_EQ(log.getNextOffset(), 32u);
  Buffer five = bufOf("12345");
  EXPECT_EQ(log.storeRecord(1, five), 32u);
  // The padding is visible to the caller: storeRecord grows the buffer itself from 5 to 8 bytes
  // and fills it with zeros. Payload sizes are rounded up to a multiple of 4.
  EXPECT_EQ(five.getSize(), 8u);
  EXPECT_EQ(std::string(five.getDataPtr(), 8), std::string("12345\0\0\0", 8));
  EXPECT_EQ(log.getNextOffset(), 32u + 32u);
  Buffer big;
  big.setSize(65532);
  EXPECT_EQ(log.storeRecord(1, big), 64u);
  Buffer tooBig;
  // One byte over the limit. The record is refused before anything is written, so the next offset
  // stays where it was and the log remains consistent.
  tooBig.setSize(65533);
  uint64_t before = log.getNextOffset();
  MDException e = expectMD([&] { log.storeRecord(1, tooBig); });
  EXPECT_EQ(e.getErrno(), EFAULT);
  EXPECT_STREQ(e.what(), "Record too big");
  EXPECT_EQ(log.getNextOffset(), before);
  log.close();
  e = expectMD([&] { log.storeRecord(1, five); });
  EXPECT_STREQ(e.what(), "Changelog file is not open");
}

TEST(ChangeLogFile, ReadRecordErrors)
{
  TempDir dir;
  std::string p = dir.file("log");
  std::vector<uint64_t> off;
  generate("write", p, {"u:1:40", "u:2:40"}, {}, &off);
  ChangeLogFile log;
  log.open(p, ChangeLogFile::ReadOnly);
  Buffer b;

  // Both settings of the last argument must give the same record and the same errors.
  for (bool cache : {false, true}) {
    EXPECT_EQ(log.readRecord(off[1], b, cache), 1);
    EXPECT_EQ(std::string(b.getDataPtr(), b.getSize()), updatePayload(2, 40));
    // Twelve bytes into the first record there is no record magic, so a wrong offset is noticed
    // before any of the data is taken for a record.
    MDException e = expectMD([&] { log.readRecord(off[0] + 12, b, cache); });
    EXPECT_EQ(std::string(e.what()), "Read: Record's magic number is wrong at offset: " +
              std::to_string(off[0] + 12));
    uint64_t end = readFile(p).size();
    e = expectMD([&] { log.readRecord(end, b, cache); });
    EXPECT_EQ(std::string(e.what()), "Read: Error reading at offset: " + std::to_string(end));
    // Only a non-zero code is required here, as a read at the end of the file is short and does
    // not itself set errno.
    EXPECT_NE(e.getErrno(), 0);
  }

  log.close();
  MDException e = expectMD([&] { log.readRecord(8, b); });
  EXPECT_STREQ(e.what(), "Read: Changelog file is not open");

  // a truncated payload names the record offset plus 9
  truncateFile(p, off[1] + 30);
  // Of the second record's 72 bytes 30 are left: the 20 bytes before the payload and 10 of its 48
  // bytes. The head can therefore be read, and the failure comes from the payload.
  log.open(p, ChangeLogFile::ReadOnly);
  e = expectMD([&] { log.readRecord(off[1], b, false); });
  EXPECT_EQ(std::string(e.what()), "Read: Error reading at offset: " + std::to_string(off[1] + 9));
  log.close();
}

TEST(ChangeLogFile, ChecksumsAreVerified)
{
  TempDir dir;
  std::string p = dir.file("log");
  std::vector<uint64_t> off;
  generate("write", p, {"u:1:40", "u:2:40"}, {}, &off);
  std::string original = readFile(p);

  // The positions follow the record layout: checksum at 4, type at 16, payload at 20, and the
  // checksum's copy behind the payload. With a 48-byte payload the copy starts at 20 + 48 = 68.
  struct Case {
    const char* what;
    uint64_t pos;
  } cases[] = {
    {"payload byte", off[0] + 20 + 10},
    {"head checksum", off[0] + 4},
    {"checksum copy", off[0] + 20 + 48},
    {"type field", off[0] + 16},
  };

  for (const auto& c : cases) {
    // Restoring the file first keeps the damage to one bit per case. Flipping a bit with XOR
    // guarantees that the byte changes, whatever value it had.
    writeFile(p, original);
    patchFile(p, c.pos, std::string(1, original[c.pos] ^ 0x01));
    ChangeLogFile log;
    log.open(p, ChangeLogFile::ReadOnly);
    Buffer b;
    MDException e = expectMD([&] { log.readRecord(off[0], b, true); });
    EXPECT_EQ(e.getErrno(), EFAULT) << c.what;
    EXPECT_STREQ(e.what(), "Read: Record's checksums do not match.") << c.what;
    // the next record is still readable
    EXPECT_EQ(log.readRecord(off[1], b, true), 1);

    // a mapped read with verification rejects it as well; without, hands it over
    log.mmap();
    ASSERT_TRUE(log.isMapped());
    e = expectMD([&] { log.readMappedRecord(off[0], b, true); });
    EXPECT_STREQ(e.what(), "Read: Record's checksums do not match.");
    EXPECT_NO_THROW(log.readMappedRecord(off[0], b, false));
    // A mapped read hands out a view into the map instead of a copy, so the buffer's contents are
    // to be used before munmap.
    EXPECT_TRUE(b.isView());
    log.munmap();
    log.close();
  }

  // with the conversion switch the damaged payload is returned
  writeFile(p, original);
  // Offset 30 in the record is byte 10 of the payload, since the payload starts at 20. That is the
  // byte checked at the end of the test.
  patchFile(p, off[0] + 30, std::string(1, original[off[0] + 30] ^ 0x01));
  EnvGuard env("KIV_NS_CONVERT_NOCRC32");
  ChangeLogFile log;
  log.open(p, ChangeLogFile::ReadOnly);
  Buffer b;
  EXPECT_EQ(log.readRecord(off[0], b, false), 1);
  EXPECT_EQ(b.getDataPtr()[10], static_cast<char>(original[off[0] + 30] ^ 0x01));
  log.close();
}

TEST(ChangeLogFile, MappedReadsStayInsideTheMap)
{
  TempDir dir;
  std::string p = dir.file("log");
  std::vector<uint64_t> off;
  generate("write", p, {"u:1:40", "u:2:40"}, {}, &off);
  ChangeLogFile log;
  log.open(p, ChangeLogFile::ReadOnly);
  // Mapping and unmapping each print a line to stderr. The capture spans both so that the text can
  // be compared as a whole.
  testing::internal::CaptureStderr();
  log.mmap();
  Buffer b;
  EXPECT_EQ(log.readMappedRecord(off[1], b, true), 1);
  EXPECT_EQ(std::string(b.getDataPtr(), b.getSize()), updatePayload(2, 40));
  // a size field reaching past the end of the map is refused
  log.munmap();
  log.close();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "# mmapped changelogfile\n# munmapped changelogfile\n");

  // The size field is the two bytes at offset 2 of the record, low byte first. 0xfff0 claims 65520
  // bytes of payload where 48 exist. The read is done without checksum verification, so it must be
  // the bounds check that refuses the record.
  patchFile(p, off[1] + 2, le(0xfff0, 2));
  log.open(p, ChangeLogFile::ReadOnly);
  testing::internal::CaptureStderr();
  log.mmap();
  MDException e = expectMD([&] { log.readMappedRecord(off[1], b, false); });
  EXPECT_EQ(std::string(e.what()), "Read: Error reading at offset: " + std::to_string(off[1] + 9));
  log.munmap();
  testing::internal::GetCapturedStderr();
  log.close();

  // switched off: no map, no output
  EnvGuard env("KIV_NS_BOOT_NOMMAP");
  log.open(p, ChangeLogFile::ReadOnly);
  testing::internal::CaptureStderr();
  log.mmap();
  // Callers have to ask isMapped after mmap, because with the switch set mmap returns without an
  // error and without a map. munmap is then harmless and silent.
  EXPECT_FALSE(log.isMapped());
  log.munmap();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  log.close();
}

// The search returns the offset of the first record magic at or after the start, or -1. The last
// argument is an exclusive upper bound, and 0 means no bound.
TEST(ChangeLogFile, FindRecordMagic)
{
  TempDir dir;
  std::string p = dir.file("log");
  std::vector<uint64_t> off;
  generate("write", p, {"u:1:40", "u:2:40"}, {}, &off);
  int fd = open(p.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  uint64_t end = readFile(p).size();
  EXPECT_EQ(ChangeLogFile::findRecordMagic(fd, off[0], 0), static_cast<int64_t>(off[0]));
  // Starting 4 bytes in steps over the first record's own magic, so the second record is found.
  EXPECT_EQ(ChangeLogFile::findRecordMagic(fd, off[0] + 4, 0), static_cast<int64_t>(off[1]));
  // With the first record at 8 and the second at 80, a bound of 80 excludes the second record,
  // while the bound of 84 below lets it be found.
  EXPECT_EQ(ChangeLogFile::findRecordMagic(fd, off[0] + 4, off[1]), -1);
  EXPECT_EQ(ChangeLogFile::findRecordMagic(fd, off[0] + 4, off[1] + 4),
            static_cast<int64_t>(off[1]));
  EXPECT_EQ(ChangeLogFile::findRecordMagic(fd, off[1] + 4, 0), -1);
  EXPECT_EQ(ChangeLogFile::findRecordMagic(fd, end, 0), -1);
  close(fd);
}

TEST(ChangeLogFile, UserFlagsAndCompactionMark)
{
  TempDir dir;
  std::string p = dir.file("log");
  ChangeLogFile log;
  log.open(p, ChangeLogFile::Create, 1);
  // Does two things: it sets the compacted flag in the header and appends a stamp record, which is
  // why both are checked in the file.
  log.addCompactionMark();
  EXPECT_EQ(log.getUserFlags(), LOG_FLAG_COMPACTED);
  log.sync();
  log.close();
  std::string data = readFile(p);
  // 8 bytes of header plus a stamp record of 24 + 8 bytes. The last header byte is now 01, the
  // compacted flag.
  ASSERT_EQ(data.size(), 40u);
  EXPECT_EQ(data.substr(0, 8), std::string("\x47\x48\x43\x45\x01\x01\x00\x01", 8));
  std::vector<Rec> recs = readAll(p);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].type, COMPACT_STAMP_RECORD_MAGIC);
  EXPECT_EQ(recs[0].payload, std::string("DUMMY\0\0\0", 8));

  // The message names setUserFlags because the flag is set before the stamp record is written. On
  // a closed log the call fails at that first step.
  MDException e = expectMD([&] { log.addCompactionMark(); });
  EXPECT_STREQ(e.what(), "setUserFlags: Changelog file is not open");
  e = expectMD([&] { log.setUserFlags(0); });
  EXPECT_STREQ(e.what(), "setUserFlags: Changelog file is not open");

  // a read-only log cannot take new flags
  log.open(p, ChangeLogFile::ReadOnly);
  e = expectMD([&] { log.setUserFlags(0); });
  EXPECT_EQ(e.getErrno(), EBADF);
  // rfind with start position 0 can match only at the beginning, so this tests the prefix and
  // leaves the system's error text open.
  EXPECT_EQ(std::string(e.what()).rfind("Unable to write user flags: ", 0), 0u);
  log.close();
}

TEST(ChangeLogFile, WarningList)
{
  ChangeLogFile log;
  log.addWarningMessage("a");
  log.addWarningMessage("b");
  EXPECT_EQ(log.getWarningMessages(), (std::list<std::string>{"a", "b"}));
  log.clearWarningMessages();
  EXPECT_TRUE(log.getWarningMessages().empty());
}

// Descriptors are counted through /proc/self/fd. The directory iterator holds one itself, but it
// does so in every count, so it cancels out of the comparison.
TEST(ChangeLogFile, DestroyingAnOpenLogReleasesItsDescriptors)
{
  TempDir dir;
  std::string p = dir.file("log");
  generate("write", p, {"u:1"});
  auto countFds = [] {
    int n = 0;

    for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      (void)e;
      ++n;
    }

    return n;
  };
  int before = countFds();
  {
    // Neither munmap nor close is called: the destructor alone has to release what open and mmap
    // took.
    ChangeLogFile log;
    log.open(p, ChangeLogFile::ReadOnly);   // log + inotify descriptors
    testing::internal::CaptureStderr();
    log.mmap();
    testing::internal::GetCapturedStderr();
    EXPECT_GT(countFds(), before);
  }
  EXPECT_EQ(countFds(), before);
}

TEST(ChangeLogFile, AppendsAtTheEndAfterAScan)
{
  TempDir dir;
  std::string p = dir.file("log");
  std::vector<uint64_t> off;
  generate("write", p, {"u:1", "u:2", "u:3"}, {}, &off);
  uint64_t end = readFile(p).size();
  ChangeLogFile log;
  log.open(p, ChangeLogFile::Append, 1);
  Collector c;
  testing::internal::CaptureStderr();
  // The append must go to the end of the file even though the scan has left the file position
  // elsewhere. Otherwise the new record would overwrite existing ones.
  log.scanAllRecordsAtOffset(&c, off[1], false);   // moves the file position
  testing::internal::GetCapturedStderr();
  Buffer b = bufOf(updatePayload(4));
  EXPECT_EQ(log.storeRecord(UPDATE_RECORD_MAGIC, b), end);
  Buffer b2 = bufOf(updatePayload(5));
  // The payload takes 24 bytes, so each record here is 48 bytes long and two of them move the end
  // by 96.
  EXPECT_EQ(log.storeRecord(UPDATE_RECORD_MAGIC, b2), end + 48);
  EXPECT_EQ(log.getNextOffset(), end + 96);
  log.close();
  std::vector<Rec> recs = readAll(p);
  ASSERT_EQ(recs.size(), 5u);
  EXPECT_EQ(recs[4].payload, updatePayload(5));

  // a read-only log refuses records and stays usable
  log.open(p, ChangeLogFile::ReadOnly);
  // The log is open, so the refusal comes from the write to a read-only descriptor (EBADF). The
  // message gives the offset where the record would have gone, the current end of the log.
  MDException e = expectMD([&] { log.storeRecord(UPDATE_RECORD_MAGIC, b); });
  EXPECT_EQ(e.getErrno(), EBADF);
  EXPECT_EQ(std::string(e.what()), "Unable to write the record data at offset 0x" +
            std::string(hexOf(end + 96)) + "; Bad file descriptor");
  Buffer r;
  EXPECT_EQ(log.readRecord(off[0], r), 1);
  log.close();
}

// Records gathered for one large write land exactly as records written one
// by one: same offsets, same bytes, visible to reads and offsets of the same
// object, written out by close
TEST(ChangeLogFile, WriteBehindMatchesSingleWrites)
{
  TempDir dir;
  std::string direct = dir.file("direct"), gathered = dir.file("gathered");
  ChangeLogFile a, b;
  a.open(direct, ChangeLogFile::Create, 1);
  b.open(gathered, ChangeLogFile::Create, 1);
  // The sizes below lie around this limit of 300 bytes: records that gather, payloads just under
  // and at the limit, and records that are larger than a whole block.
  b.setWriteBehind(300);
  const size_t sizes[] = {0, 5, 8, 100, 299, 300, 1000, 65532, 13};
  uint64_t id = 1;

  for (int round = 0; round < 3; ++round) for (size_t n : sizes) {
    // The payload starts with the id so that records differ. For n = 100 the 8 id bytes are
    // followed by 92 times 'z', and for n = 5 only the first 5 id bytes remain.
    std::string pl = updatePayload(id++, 0);
    pl.resize(std::max<size_t>(n, 8), 'z');
    pl.resize(n);
    // Two buffers are needed because each store pads its own. The read-back is compared with x
    // after padding, so a payload of 5 bytes is compared as 8.
    Buffer x = bufOf(pl), y = bufOf(pl);
    uint64_t oa = a.storeRecord(UPDATE_RECORD_MAGIC, x);
    uint64_t ob = b.storeRecord(UPDATE_RECORD_MAGIC, y);
    ASSERT_EQ(ob, oa);
    // the object reads back what it has gathered
    Buffer r;
    ASSERT_EQ(b.readRecord(ob, r, true), UPDATE_RECORD_MAGIC);
    ASSERT_EQ(std::string(r.getDataPtr(), r.getSize()), std::string(x.getDataPtr(), x.getSize()));
  }

  EXPECT_EQ(b.getNextOffset(), a.getNextOffset());
  Buffer last = bufOf(updatePayload(999, 3)), last2 = bufOf(updatePayload(999, 3));
  a.storeRecord(DELETE_RECORD_MAGIC, last);
  b.storeRecord(DELETE_RECORD_MAGIC, last2);
  a.addCompactionMark();
  b.addCompactionMark();
  a.close();
  b.close();
  EXPECT_EQ(readFile(gathered), readFile(direct));
  // Three rounds of nine sizes, plus the delete record and the compaction stamp: 29 records.
  EXPECT_EQ(readAll(gathered).size(), 3 * (sizeof(sizes) / sizeof(sizes[0])) + 2);
}

// Large gathered blocks (their pages prepared before the write) land as
// records written one by one: same bytes, file exactly as long
TEST(ChangeLogFile, LargeWriteBehindBlocksMatchSingleWrites)
{
  TempDir dir;
  std::string direct = dir.file("direct"), gathered = dir.file("gathered");
  ChangeLogFile a, b;
  a.open(direct, ChangeLogFile::Create, 2);
  b.open(gathered, ChangeLogFile::Create, 2);
  b.setWriteBehind(1 << 20);

  for (uint64_t id = 1; id <= 200; ++id) {
    std::string pl = updatePayload(id, 0);
    // Spreads the sizes over 8 to 60007 bytes, below the payload limit: id 1 gives 7927 bytes, and
    // id 8 gives 8 + 63352 % 60000 = 3360.
    pl.resize(8 + (id * 7919) % 60000, static_cast<char>('a' + id % 26));
    Buffer x = bufOf(pl), y = bufOf(pl);
    ASSERT_EQ(b.storeRecord(UPDATE_RECORD_MAGIC, y), a.storeRecord(UPDATE_RECORD_MAGIC, x));
  }

  a.addCompactionMark();
  b.addCompactionMark();
  a.close();
  b.close();
  std::string want = readFile(direct);
  // Makes sure the data really filled several 1 MiB blocks. With less, the test could pass on the
  // final write at close alone.
  EXPECT_GT(want.size(), 4u << 20);
  EXPECT_EQ(readFile(gathered), want);
}

// A failed write of gathered records is an error naming the first offset
// that could not be written; nothing is reported as stored that is not
TEST(ChangeLogFile, WriteBehindFailureIsAnError)
{
  TempDir dir;
  std::string p = dir.file("log");
  // The file size limit and the signal disposition apply to the whole process, so they are set in
  // a child and the test process keeps its own.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);

  if (pid == 0) {
    // The child may write 4096 bytes of file: the gathered block is larger
    signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write beyond the limit fails with EFBIG instead of killing the
    // child. 4096 is the 0x1000 expected in the message.
    rlimit lim{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &lim);
    int rc = 0;

    try {
      ChangeLogFile log;
      log.open(p, ChangeLogFile::Create, 1);
      log.setWriteBehind(1 << 20);

      // 100 records of 124 bytes come to 12400 bytes, far below the 1 MiB block, so no store has
      // to write and the error belongs to the flush.
      for (int i = 0; i < 100; ++i) {
        Buffer x = bufOf(updatePayload(i + 1, 92));
        log.storeRecord(UPDATE_RECORD_MAGIC, x);
      }

      // Records how far the child came: 10 means that all stores returned, 11 that the flush
      // wrongly succeeded. The handler accepts the exception only at stage 10, so an error from a
      // store ends as 12.
      rc = 10;
      log.flushRecords();
      rc = 11;
    } catch (MDException& e) {
      std::string want = "Unable to write the record data at offset 0x1000; File too large";
      rc = (rc == 10 && e.getErrno() == EFBIG && want == e.what()) ? 0 : 12;
    }

    // _exit skips destructors and exit handlers, so the child neither removes the directory the
    // parent still reads nor runs the rest of the test program.
    _exit(rc);
  }

  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // what did land is the start of the records and nothing behind the limit
  EXPECT_EQ(readFile(p).size(), 4096u);
}

// Full blocks are written while the next one gathers: a block whose write
// fails makes a later store or the flush fail with the first offset that
// could not be written, and nothing behind it lands
TEST(ChangeLogFile, WriteBehindFailureOfAnEarlierBlockIsAnError)
{
  TempDir dir;
  std::string p = dir.file("log");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);

  if (pid == 0) {
    // Blocks of about 1000 bytes; the file may hold 4096 bytes
    signal(SIGXFSZ, SIG_IGN);
    rlimit lim{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &lim);
    int rc = 13;
    int stored = 0;

    try {
      ChangeLogFile log;
      log.open(p, ChangeLogFile::Create, 1);
      log.setWriteBehind(1000);

      // stored counts the calls that returned. It is declared outside the try block so that the
      // handler can tell how late the failure showed.
      for (; stored < 200; ++stored) {
        Buffer x = bufOf(updatePayload(stored + 1, 92));
        log.storeRecord(UPDATE_RECORD_MAGIC, x);
      }

      // Reached only if all 200 stores returned. The handler's upper bound on stored then turns
      // even the right error into 12, so the failure has to come out of a store.
      log.flushRecords();
    } catch (MDException& e) {
      std::string want = "Unable to write the record data at offset 0x1000; File too large";
      // 4096 bytes hold 33 records of 124 bytes: the failure shows at the
      // latest when the block behind the one that failed is handed over
      rc = (e.getErrno() == EFBIG && want == e.what() && stored > 33 && stored < 60)
           ? 0 : 12;
    }

    _exit(rc);
  }

  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string data = readFile(p);
  // The write that hit the limit was cut there, so the file ends inside a record: the 33rd starts
  // at 3976 and would end at 4100.
  ASSERT_EQ(data.size(), 4096u);
  // the records that landed are the ones stored first, in order
  ChangeLogFile log;
  log.open(p, ChangeLogFile::ReadOnly);
  Buffer b;

  // Visits whole records only: offsets 8, 132 and so on up to 3852, which is 32 records. Reading
  // with checksums and comparing ids 1 to 32 shows that blocks landed in the order they were
  // gathered.
  for (uint64_t i = 0, off = 8; off + 124 <= 4096; ++i, off += 124) {
    ASSERT_EQ(log.readRecord(off, b, true), UPDATE_RECORD_MAGIC);
    ASSERT_EQ(std::string(b.getDataPtr(), b.getSize()), updatePayload(i + 1, 92));
  }
}
