// The check of one data file on real files with real checksums: file and
// block checksum verdicts, attributes, records, counters, files being
// written or changed during the read.
#include "tests/fst/filemd/TestLog.hh"
#include "tests/fst/scandir/ScanDirTestUtil.hh"

#include <sys/stat.h>
#include <sys/time.h>

using namespace kiv::test;
using kiv::common::SteadyClock;
using kiv::fst::ScanDir;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kCheckFileNow = 1700000000;
constexpr kiv::fst::fsid_t kFsid = 7;

class CheckFileTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    mRoot = MakeXattrDir("kivscandir");

    if (mRoot.empty()) {
      GTEST_SKIP() << "no file system with user extended attributes";
    }

    mHandler = std::make_unique<ScanRecordingHandler>(mRoot);
    mServices = std::make_shared<RecordingServices>();
    mServices->handler = mHandler.get();
  }

  void TearDown() override
  {
    mScanner.reset();

    if (!mRoot.empty()) {
      fs::remove_all(mRoot);
    }
  }

  //! Background scanner (its threads end at once: no key-value client),
  //! rescan interval interval_sec, fake clock at kCheckFileNow
  ScanDir& Scanner(long interval_sec = 3600, kiv::fst::Load* load = nullptr,
                   int rate = 0)
  {
    mScanner = std::make_unique<ScanDir>(mRoot.c_str(), kFsid, load, true,
                                         interval_sec, rate, true, mServices);
    mScanner->GetClock().setTime(SteadyClock::time_point{std::chrono::seconds(kCheckFileNow)});
    return *mScanner;
  }

  //! Data file with its stored checksum (of stored_content) and type
  std::string File(uint64_t fid, const std::string& content,
                   const std::string& type, const std::string& stored_content)
  {
    const std::string path = MakeDataFile(mRoot, fid, content);

    if (!type.empty()) {
      SetXAttr(path, "user.kiv.checksumtype", type);
      SetXAttr(path, "user.kiv.checksum", Checksum(type, stored_content).first);
    }

    return path;
  }

  void SetMtime(const std::string& path, time_t sec)
  {
    struct timeval tv[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(utimes(path.c_str(), tv), 0);
  }

  std::string mRoot;
  std::unique_ptr<ScanRecordingHandler> mHandler;
  std::shared_ptr<RecordingServices> mServices;
  std::unique_ptr<ScanDir> mScanner;
};

} // namespace

// Sound files of several checksum types and sizes (below, at and above the
// read buffer): verdict 0, scan info to the record, counters.
TEST_F(CheckFileTest, SoundFilesTable)
{
  ScanDir& sd = Scanner();
  const size_t buf = sd.GetBufferSize();
  struct Case {
    std::string type;
    size_t size;
  };
  const std::vector<Case> cases = {
    {"adler", 0}, {"adler", 1000}, {"crc32c", buf}, {"md5", buf + 1},
    {"sha256", 2 * buf + 12345}, {"crc32", 3 * buf}, {"xxhash64", 4097},
    {"blake3", buf - 1},
  };
  uint64_t fid = 0x100;
  int64_t total = 0;

  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + std::to_string(c.size));
    const std::string content = RandomBytes(c.size, fid);
    const std::string path = File(++fid, content, c.type, content);
    ASSERT_TRUE(sd.CheckFile(path));
    EXPECT_EQ(XAttr(path, "user.kiv.filecxerror"), "0");
    EXPECT_EQ(XAttr(path, "user.kiv.blockcxerror"), "0");
    const uint64_t ts = std::stoull(XAttr(path, "user.kiv.timestamp"));
    // smeared by at most 20% of the rescan interval around now
    EXPECT_GE(ts, kCheckFileNow - 720);
    EXPECT_LE(ts, kCheckFileNow + 720);
    ASSERT_FALSE(mHandler->scans.empty());
    const auto& si = mHandler->scans.back();
    EXPECT_EQ(si.fid, fid);
    EXPECT_EQ(si.fsid, kFsid);
    EXPECT_EQ(si.path, path);
    EXPECT_EQ(si.size, c.size);
    EXPECT_EQ(si.xs_hex, Checksum(c.type, content).second);
    total += c.size;
  }

  const auto cnt = sd.GetCounters();
  EXPECT_EQ(cnt.numScannedFiles, (int64_t) cases.size());
  EXPECT_EQ(cnt.numTotalFiles, (int64_t) cases.size());
  EXPECT_EQ(cnt.numCorruptedFiles, 0);
  EXPECT_EQ(cnt.totalScanSize, total);
}

// Stored checksum differs from the data: verdict 1, counted, the computed
// checksum goes to the record; the log names both values.
TEST_F(CheckFileTest, CorruptFileChecksum)
{
  LogWatch watch;
  ScanDir& sd = Scanner();
  const std::string content = RandomBytes(300000, 1);
  std::string damaged = content;
  damaged[123456] ^= 0x40;
  const std::string path = File(0xabc, damaged, "adler", content);
  ASSERT_TRUE(sd.CheckFile(path));
  EXPECT_EQ(XAttr(path, "user.kiv.filecxerror"), "1");
  EXPECT_EQ(XAttr(path, "user.kiv.blockcxerror"), "0");
  EXPECT_EQ(sd.GetCounters().numCorruptedFiles, 1);
  EXPECT_EQ(sd.GetCounters().numHWCorruptedFiles, 0);
  ASSERT_EQ(mHandler->scans.size(), 1u);
  EXPECT_EQ(mHandler->scans[0].xs_hex, Checksum("adler", damaged).second);
  EXPECT_TRUE(watch.Has(LOG_ERR, "msg=\"file checksum error\" expected_file_xs=" +
                        Checksum("adler", content).second + " computed_file_xs=" +
                        Checksum("adler", damaged).second + " scan_size=300000"))
      << watch.Dump();
}

// A flagged replica is sound again only with the bytes the manager accepted
// (its record's manager checksum): then it leaves the consistency counters.
// Bytes that match only the checksum attribute (an overwrite whose commit
// was refused wrote it), damaged bytes, or no manager checksum keep the flag.
TEST_F(CheckFileTest, FlagClearedOnlyByTheBytesTheManagerAccepted)
{
  ScanDir& sd = Scanner();
  const std::string content = RandomBytes(5000, 3);
  const std::string accepted = RandomBytes(5000, 4);
  std::string damaged = content;
  damaged[100] ^= 0x01;
  struct Case {
    const char* name;
    uint64_t fid;
    const std::string& bytes;
    const char* flag;        //!< "user.kiv.filecxerror" before the scan
    const char* mgm_content; //!< whose checksum the manager took, or none
    const char* verdict;
  };
  const Case cases[] = {
    {"repaired", 0xd01, content, "1", "content", "0"},
    {"refused commit", 0xd02, content, "1", "accepted", "1"},
    {"no manager checksum", 0xd03, content, "1", nullptr, "1"},
    {"still damaged", 0xd04, damaged, "1", "content", "1"},
    {"never flagged", 0xd05, content, nullptr, nullptr, "0"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = File(c.fid, c.bytes, "adler", content);

    if (c.flag) {
      SetXAttr(path, "user.kiv.filecxerror", c.flag);
    }

    if (c.mgm_content) {
      kiv::common::FmdHelper rec(c.fid, kFsid);
      rec.mProtoFmd.set_filecxerror(1);
      rec.mProtoFmd.set_mgmchecksum(
        Checksum("adler",
                 std::string(c.mgm_content) == "content" ? content : accepted)
          .second);
      ASSERT_TRUE(mHandler->Commit(&rec));
    }

    ASSERT_TRUE(sd.CheckFile(path));
    EXPECT_EQ(XAttr(path, "user.kiv.filecxerror"), c.verdict);
  }

  std::lock_guard<std::mutex> lock(mServices->mtx);
  ASSERT_EQ(mServices->forgotten.size(), 1u);
  EXPECT_EQ(mServices->forgotten[0].first, kFsid);
  EXPECT_EQ(mServices->forgotten[0].second, 0xd01u);
}

// A checksum error on data not changed since a sound check counts as
// hardware damage; without a previous sound verdict it does not.
TEST_F(CheckFileTest, HardwareCorruptionNeedsEarlierSoundCheck)
{
  ScanDir& sd = Scanner(10);
  const std::string content = RandomBytes(5000, 2);
  const std::string a = File(0xa1, "X" + content.substr(1), "crc32c", content);
  const std::string b = File(0xa2, "X" + content.substr(1), "crc32c", content);
  SetMtime(a, kCheckFileNow - 1000);
  SetMtime(b, kCheckFileNow - 1000);
  SetXAttr(a, "user.kiv.timestamp", std::to_string(kCheckFileNow - 500));
  SetXAttr(b, "user.kiv.timestamp", std::to_string(kCheckFileNow - 500));
  SetXAttr(a, "user.kiv.filecxerror", "0");
  ASSERT_TRUE(sd.CheckFile(a));
  EXPECT_EQ(sd.GetCounters().numHWCorruptedFiles, 1);
  ASSERT_TRUE(sd.CheckFile(b));
  EXPECT_EQ(sd.GetCounters().numHWCorruptedFiles, 1);
  EXPECT_EQ(sd.GetCounters().numCorruptedFiles, 2);
}

// Block maps: a damaged block is found through the map while the file
// checksum (stored for the damaged data) agrees.
TEST_F(CheckFileTest, BlockChecksumTable)
{
  ScanDir& sd = Scanner();
  struct Case {
    std::string block_type;
    bool damage;
    const char* verdict;
  };
  const std::vector<Case> cases = {
    {"adler", false, "0"}, {"adler", true, "1"}, {"crc32c", true, "1"},
    {"md5", true, "1"}, {"crc32", false, "0"}, {"sha1", true, "1"},
  };
  uint64_t fid = 0x200;
  std::string last_path;

  for (const auto& c : cases) {
    SCOPED_TRACE(c.block_type + (c.damage ? " damaged" : " sound"));
    const std::string content = RandomBytes(1500000, fid);
    std::string on_disk = content;

    if (c.damage) {
      on_disk[700000] ^= 0x01;
    }

    const std::string path = File(++fid, on_disk, "adler", on_disk);
    WriteBlockMap(path, c.block_type, content, 65536);
    last_path = path;
    ASSERT_TRUE(sd.CheckFile(path));
    EXPECT_EQ(XAttr(path, "user.kiv.blockcxerror"), c.verdict);
    EXPECT_EQ(XAttr(path, "user.kiv.filecxerror"), "0");
  }

  // the map file itself is no data file
  ASSERT_TRUE(fs::exists(last_path + ".xsmap"));
  EXPECT_FALSE(sd.CheckFile(last_path + ".xsmap"));
  EXPECT_EQ(XAttr(last_path + ".xsmap", "user.kiv.timestamp"), "<none>");
}

// A map whose block checksum name is unknown: logged, file checked without
// block checksums.
TEST_F(CheckFileTest, UnknownBlockChecksumName)
{
  LogWatch watch;
  ScanDir& sd = Scanner();
  const std::string content = RandomBytes(200000, 3);
  const std::string path = File(0x301, content, "adler", content);
  WriteBlockMap(path, "adler", content, 65536);
  SetXAttr(path + ".xsmap", "user.kiv.blockchecksum", "whirlpool");
  ASSERT_TRUE(sd.CheckFile(path));
  EXPECT_EQ(XAttr(path, "user.kiv.blockcxerror"), "0");
  EXPECT_TRUE(watch.Has(LOG_ERR, "msg=\"failed to get checksum object\" "
                        "layoutid=11ff01path=" + path + ".xsmap")) << watch.Dump();
}

// Files without a checksum type, or with a type and no stored value.
TEST_F(CheckFileTest, MissingChecksumAttributes)
{
  ScanDir& sd = Scanner();
  const std::string content = RandomBytes(10000, 4);
  const std::string no_type = MakeDataFile(mRoot, 0x401, content);
  ASSERT_TRUE(sd.CheckFile(no_type));
  EXPECT_EQ(XAttr(no_type, "user.kiv.filecxerror"), "0");
  ASSERT_EQ(mHandler->scans.size(), 1u);
  EXPECT_EQ(mHandler->scans[0].xs_hex, "");
  EXPECT_EQ(mHandler->scans[0].size, content.size());
  const std::string no_value = MakeDataFile(mRoot, 0x402, content);
  SetXAttr(no_value, "user.kiv.checksumtype", "md5");
  ASSERT_TRUE(sd.CheckFile(no_value));
  EXPECT_EQ(XAttr(no_value, "user.kiv.filecxerror"), "1");
  EXPECT_EQ(sd.GetCounters().numCorruptedFiles, 1);
}

// A file that grew since its checksum was stored: the whole new size is
// read and reported, and the stale checksum is an error.
TEST_F(CheckFileTest, GrownFileReportsNewSize)
{
  ScanDir& sd = Scanner();
  const std::string old_content = RandomBytes(100000, 5);
  const std::string grown = old_content + RandomBytes(2000000, 6);
  const std::string path = File(0x501, grown, "adler", old_content);
  ASSERT_TRUE(sd.CheckFile(path));
  EXPECT_EQ(XAttr(path, "user.kiv.filecxerror"), "1");
  ASSERT_EQ(mHandler->scans.size(), 1u);
  EXPECT_EQ(mHandler->scans[0].size, grown.size());
  EXPECT_EQ(mHandler->scans[0].xs_hex, Checksum("adler", grown).second);
  EXPECT_EQ(sd.GetCounters().totalScanSize, (int64_t) grown.size());
}

// Open for writing before the check: skipped, nothing written.
TEST_F(CheckFileTest, FileOpenForWritingIsSkipped)
{
  LogWatch watch;
  ScanDir& sd = Scanner();
  const std::string content = RandomBytes(10000, 7);
  const std::string path = File(0x601, content, "adler", content);
  mServices->openForWriting.insert({kFsid, 0x601});
  EXPECT_FALSE(sd.CheckFile(path));
  EXPECT_EQ(XAttr(path, "user.kiv.timestamp"), "<none>");
  EXPECT_EQ(XAttr(path, "user.kiv.filecxerror"), "<none>");
  EXPECT_TRUE(mHandler->scans.empty());
  EXPECT_EQ(sd.GetCounters().numScannedFiles, 0);
  EXPECT_TRUE(watch.Has(LOG_WARNING, "msg=\"skipping scan of w-open file\" "
                        "localpath=" + path + " fsid=7 fxid=00000601"));
  // open on another file system: checked
  mServices->openForWriting.clear();
  mServices->openForWriting.insert({kFsid + 1, 0x601});
  EXPECT_TRUE(sd.CheckFile(path));
}

// Opened for writing, or modified, while it was being read: no verdict, the
// attributes and the record stay as they were; the read itself is counted.
TEST_F(CheckFileTest, ChangedDuringReadGivesNoVerdict)
{
  HookLoad load;
  ScanDir& sd = Scanner(3600, &load, 100000);
  const std::string content = RandomBytes(2 * sd.GetBufferSize() + 10, 8);
  const std::string p1 = File(0x701, content, "adler", "other");
  const std::string p2 = File(0x702, content, "adler", "other");
  SetMtime(p2, kCheckFileNow - 100);
  // during the read of p1 a writer opens it
  load.hook = [&] { mServices->openForWriting.insert({kFsid, 0x701}); };
  EXPECT_FALSE(sd.CheckFile(p1));
  // during the read of p2 its modification time changes
  load.hook = [&] { SetMtime(p2, kCheckFileNow - 50); };
  EXPECT_FALSE(sd.CheckFile(p2));
  EXPECT_GT(load.calls, 0);

  for (const auto& p : {p1, p2}) {
    EXPECT_EQ(XAttr(p, "user.kiv.timestamp"), "<none>") << p;
    EXPECT_EQ(XAttr(p, "user.kiv.filecxerror"), "<none>") << p;
  }

  EXPECT_TRUE(mHandler->scans.empty());
  EXPECT_EQ(sd.GetCounters().numScannedFiles, 2);
  EXPECT_EQ(sd.GetCounters().numCorruptedFiles, 2);
  EXPECT_EQ(sd.GetCounters().totalScanSize, 0);
}

// Not due: counted as skipped, nothing read. A 13-digit time stamp is cut to
// its 10 digits of seconds.
TEST_F(CheckFileTest, NotDueFilesAreSkipped)
{
  ScanDir& sd = Scanner(3600);
  const std::string content = RandomBytes(1000, 9);
  const std::string recent = File(0x801, content, "adler", content);
  SetXAttr(recent, "user.kiv.timestamp", std::to_string(kCheckFileNow - 10) + "123");
  const std::string old = File(0x802, content, "adler", content);
  SetXAttr(old, "user.kiv.timestamp", std::to_string(kCheckFileNow - 3600) + "999");
  EXPECT_FALSE(sd.CheckFile(recent));
  EXPECT_TRUE(sd.CheckFile(old));
  const auto cnt = sd.GetCounters();
  EXPECT_EQ(cnt.numSkippedFiles, 1);
  EXPECT_EQ(cnt.numScannedFiles, 1);
  EXPECT_EQ(cnt.numTotalFiles, 2);
}

// Files that are not data files, and paths that cannot be opened.
TEST_F(CheckFileTest, NotDataFilesAndMissingPaths)
{
  ScanDir& sd = Scanner();
  const std::string dir = mRoot + "/00000000";
  fs::create_directories(dir);
  std::ofstream(dir + "/notes.txt") << "x";
  std::ofstream(dir + "/.kivfsid") << "7";
  EXPECT_FALSE(sd.CheckFile(dir + "/notes.txt"));
  EXPECT_FALSE(sd.CheckFile(dir + "/.kivfsid"));
  EXPECT_FALSE(sd.CheckFile(dir + "/0000abcd"));
  EXPECT_EQ(XAttr(dir + "/notes.txt", "user.kiv.timestamp"), "<none>");
  EXPECT_EQ(sd.GetCounters().numTotalFiles, 3);
  EXPECT_EQ(sd.GetCounters().numScannedFiles, 0);
}

// Rate control: the disk load source is asked during the read; a busy disk
// lowers the rate for that file only (no time is asserted).
TEST_F(CheckFileTest, RateControlAsksTheLoadSource)
{
  HookLoad load;
  load.rate = 900; // 90% busy
  ScanDir& sd = Scanner(3600, &load, 1000);
  const std::string content = RandomBytes(3 * sd.GetBufferSize(), 10);
  const std::string path = File(0x901, content, "adler", content);
  EXPECT_TRUE(sd.CheckFile(path));
  EXPECT_EQ(load.calls, 3); // one per chunk read (the final empty read: none)
  EXPECT_EQ(sd.GetRateBandwidth(), 1000);
  int rate = 1000;
  sd.EnforceAndAdjustScanRate(0, std::chrono::steady_clock::now(), rate);
  EXPECT_EQ(rate, 900);
  rate = 5;
  sd.EnforceAndAdjustScanRate(0, std::chrono::steady_clock::now(), rate);
  EXPECT_EQ(rate, 5);
  load.rate = 100;
  sd.EnforceAndAdjustScanRate(0, std::chrono::steady_clock::now(), rate);
  EXPECT_EQ(rate, 1000);
  rate = 0; // no limit: load not asked
  const int calls = load.calls;
  sd.EnforceAndAdjustScanRate(1 << 30, std::chrono::steady_clock::now(), rate);
  EXPECT_EQ(load.calls, calls);
}
