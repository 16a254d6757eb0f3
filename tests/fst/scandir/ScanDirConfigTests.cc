// Scanner settings, thread start/stop and restarts, and whole disk passes.
// Every wait is bounded; no time is asserted.
#include "tests/fst/filemd/TestLog.hh"
#include "tests/fst/scandir/ScanDirTestUtil.hh"

#include <unistd.h>

using namespace kiv::test;
using kiv::fst::ScanDir;
namespace fs = std::filesystem;

namespace {

//! Poll (bounded) until the log holds count lines of prio with text
bool WaitForLog(const LogWatch& watch, int prio, const std::string& text,
                size_t count)
{
  for (int i = 0; i < 3000; ++i) {
    if (watch.Count(prio, text) >= count) {
      return true;
    }

    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  return false;
}

} // namespace

// Settings of a foreground scanner (no threads to restart).
TEST(ScanDirConfig, KeysTable)
{
  LogWatch watch;
  ScanDir sd("/tmp", 3, nullptr, false, 60, 50, true);
  EXPECT_EQ(sd.GetEntryIntervalSec(), 60u);
  EXPECT_EQ(sd.GetRateBandwidth(), 50);
  EXPECT_EQ(sd.GetDiskIntervalSec(), 14400u);
  EXPECT_EQ(sd.GetNsIntervalSec(), 259200u);
  EXPECT_EQ(sd.GetFsckRefreshIntervalSec(), 7200u);
  EXPECT_EQ(sd.GetRateLimit(), nullptr);
  struct Case {
    std::string key;
    long long value;
    std::function<uint64_t()> get;
  };
  const std::vector<Case> cases = {
    {"scanrate", 25, [&] { return (uint64_t) sd.GetRateBandwidth(); }},
    {"scaninterval", 86400, [&] { return sd.GetEntryIntervalSec(); }},
    {"scan_disk_interval", 3600, [&] { return sd.GetDiskIntervalSec(); }},
    {"scan_disk_interval", 3600, [&] { return sd.GetDiskIntervalSec(); }},
    {"fsck_refresh_interval", 600, [&] { return sd.GetFsckRefreshIntervalSec(); }},
    {"scan_ns_interval", 1000, [&] { return sd.GetNsIntervalSec(); }},
    {"scan_ns_interval", 1000, [&] { return sd.GetNsIntervalSec(); }},
  };

  for (const auto& c : cases) {
    sd.SetConfig(c.key, c.value);
    EXPECT_EQ(c.get(), (uint64_t) c.value) << c.key;
    EXPECT_TRUE(watch.Has(LOG_INFO, "msg=\"update scanner configuration\" key=\"" +
                          c.key + "\" value=\"" + std::to_string(c.value) + "\""));
  }

  // unknown key and the limiter of a scanner that has none: log only
  sd.SetConfig("scan_ns_rate", 10);
  sd.SetConfig("no_such_key", 5);
  EXPECT_TRUE(watch.Has(LOG_INFO, "key=\"no_such_key\" value=\"5\""));
  EXPECT_EQ(sd.GetRateBandwidth(), 25);
  EXPECT_EQ(sd.GetEntryIntervalSec(), 86400u);
  EXPECT_EQ(sd.GetDiskIntervalSec(), 3600u);
  EXPECT_EQ(sd.GetFsckRefreshIntervalSec(), 600u);
  EXPECT_EQ(sd.GetNsIntervalSec(), 1000u);
}

// A path without a transfer alignment gets a 256 KiB buffer; a real one
// gets 256 alignment units.
TEST(ScanDirConfig, ReadBuffer)
{
  testing::internal::CaptureStderr();
  ScanDir missing("/no/such/dir/kiv", 1, nullptr, false, 60, 0, true);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(missing.GetBufferSize(), 262144u);
  EXPECT_EQ(err, "error: OS does not provide alignment or path does not exist\n");
  ScanDir real("/tmp", 1, nullptr, false, 60, 0, true);
  const long align = pathconf("/tmp", _PC_REC_XFER_ALIGN);

  if (align > 0) {
    EXPECT_EQ(real.GetBufferSize(), 256u * align);
  }
}

// Background mode without a key-value client: both threads end at once.
TEST(ScanDirConfig, NoClientThreadsEnd)
{
  LogWatch watch;
  auto services = std::make_shared<RecordingServices>();
  {
    ScanDir sd("/tmp", 4, nullptr, true, 60, 50, true, services);
    ASSERT_NE(sd.GetRateLimit(), nullptr);
    EXPECT_EQ(sd.GetRateLimit()->GetRatePerSecond(), ScanDir::sDefaultNsScanRate);
    sd.SetConfig("scan_ns_rate", 7);
    EXPECT_EQ(sd.GetRateLimit()->GetRatePerSecond(), 7u);
    sd.SetConfig("scan_ns_rate", 2000000);
    EXPECT_EQ(sd.GetRateLimit()->GetRatePerSecond(), 7u);
  }
  EXPECT_TRUE(watch.Has(LOG_NOTICE, "msg=\"no tclient present, skipping disk scan\""));
  EXPECT_TRUE(watch.Has(LOG_NOTICE, "msg=\"no tclient present, skipping ns scan\""));
  EXPECT_EQ(services->updateInfoCalls, 0);
  EXPECT_TRUE(services->pushes.empty());
}

// A file system being booted keeps both threads waiting; the stop ends them
// with their "stopping" lines.
TEST(ScanDirConfig, BootingFileSystemWaits)
{
  LogWatch watch;
  auto services = std::make_shared<RecordingServices>();
  services->hasClient = true;
  services->booting = true;
  {
    ScanDir sd("/tmp", 5, nullptr, true, 60, 50, true, services);
    ASSERT_TRUE(WaitForLog(watch, LOG_INFO, "msg=\"started the ns scan thread\" "
                           "fsid=5", 1));
  }
  EXPECT_TRUE(watch.Has(LOG_INFO, "msg=\"stopping disk scan thread\""));
  EXPECT_TRUE(watch.Has(LOG_INFO, "msg=\"stopping ns scan thread\""));
  EXPECT_EQ(services->updateInfoCalls, 0);
}

// Restarts: the interval keys restart their thread (the disk thread also
// for an unchanged value); an unchanged namespace interval does not.
TEST(ScanDirConfig, RestartsTheThreads)
{
  LogWatch watch;
  auto services = std::make_shared<RecordingServices>();
  services->hasClient = true;
  // an empty private root: a pass that starts early finds nothing to check
  char tmpl[] = "/tmp/kiv-scandir-restart-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  struct Cleanup {
    std::string dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{root};
  ScanDir sd(root.c_str(), 6, nullptr, true, 60, 50, true, services);
  // the disk thread refreshes the statistics once, then sleeps long
  ASSERT_TRUE(services->WaitFor([&] { return services->updateInfoCalls >= 1; }));
  sd.SetConfig("scan_disk_interval", 14400); // unchanged: still restarts
  ASSERT_TRUE(services->WaitFor([&] { return services->updateInfoCalls >= 2; }));
  sd.SetConfig("fsck_refresh_interval", 7000);
  ASSERT_TRUE(services->WaitFor([&] { return services->updateInfoCalls >= 3; }));
  ASSERT_TRUE(WaitForLog(watch, LOG_INFO, "msg=\"started the ns scan thread\" "
                         "fsid=6", 1));
  sd.SetConfig("scan_ns_interval", 259200); // unchanged: no restart
  sd.SetConfig("scan_ns_interval", 100000); // changed: restart
  ASSERT_TRUE(WaitForLog(watch, LOG_INFO, "msg=\"started the ns scan thread\" "
                         "fsid=6", 2));
  EXPECT_TRUE(WaitForLog(watch, LOG_INFO, "ns_scan_interval_sec=100000", 1));
  EXPECT_EQ(watch.Count(LOG_INFO, "msg=\"started the ns scan thread\" fsid=6"), 2u);
  std::lock_guard<std::mutex> lock(services->mtx);
  EXPECT_GE(services->updateInfoCalls, 3);
}

// A file system reported deleted ends the disk thread for good.
TEST(ScanDirConfig, DeletedFileSystemEndsDiskThread)
{
  LogWatch watch;
  auto services = std::make_shared<RecordingServices>();
  services->hasClient = true;
  services->updateInfoResult = false;
  {
    ScanDir sd("/tmp", 8, nullptr, true, 60, 50, true, services);
    ASSERT_TRUE(WaitForLog(watch, LOG_NOTICE, "msg=\"file system (being) "
                           "deleted, abort any further scanning\" fsid=8", 1));
  }
  EXPECT_TRUE(services->pushes.empty());
}

namespace {

class DiskPassTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    mRoot = MakeXattrDir("kivdiskpass");

    if (mRoot.empty()) {
      GTEST_SKIP() << "no file system with user extended attributes";
    }

    mHandler = std::make_unique<ScanRecordingHandler>(mRoot);
    mServices = std::make_shared<RecordingServices>();
    mServices->handler = mHandler.get();
    mServices->hasClient = true;
    const std::string content = RandomBytes(5000, 1);
    mGood = MakeDataFile(mRoot, 0x11, content);
    SetXAttr(mGood, "user.kiv.checksumtype", "adler");
    SetXAttr(mGood, "user.kiv.checksum", Checksum("adler", content).first);
    mBad = MakeDataFile(mRoot, 0x12, content);
    SetXAttr(mBad, "user.kiv.checksumtype", "adler");
    SetXAttr(mBad, "user.kiv.checksum", std::string(4, '\0'));
    fs::create_directories(mRoot + "/.kivorphans");
    mOrphan = mRoot + "/.kivorphans/00000013";
    std::ofstream(mOrphan) << content;
  }

  void TearDown() override
  {
    if (!mRoot.empty()) {
      fs::remove_all(mRoot);
    }
  }

  std::string mRoot, mGood, mBad, mOrphan;
  std::unique_ptr<ScanRecordingHandler> mHandler;
  std::shared_ptr<RecordingServices> mServices;
};

} // namespace

// Foreground: one pass, report on standard error, orphans never checked.
TEST_F(DiskPassTest, ForegroundOnePass)
{
  ScanDir sd(mRoot.c_str(), 9, nullptr, false, 60, 0, false, mServices);
  ThreadAssistant assistant(false);
  testing::internal::CaptureStderr();
  sd.RunDiskScan(assistant);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[ScanDir] processing file " + mGood), std::string::npos);
  EXPECT_NE(err.find("[ScanDir] corrupted file checksum path=" + mBad),
            std::string::npos) << err;
  EXPECT_NE(err.find("[ScanDir] Directory: " + mRoot + " files=2 scanduration="),
            std::string::npos) << err;
  EXPECT_NE(err.find("scannedfiles=2 corruptedfiles=1 hwcorrupted=0 "
                     "skippedfiles=0 disk_scan_interval_sec=14400 "
                     "fsck_refresh_interval_sec=7200"), std::string::npos) << err;
  EXPECT_EQ(XAttr(mOrphan, "user.kiv.timestamp"), "<none>");
  EXPECT_EQ(XAttr(mGood, "user.kiv.filecxerror"), "0");
  EXPECT_EQ(XAttr(mBad, "user.kiv.filecxerror"), "1");
  // foreground: no record updates
  EXPECT_TRUE(mHandler->scans.empty());
  ASSERT_EQ(mServices->pushes.size(), 1u);
}

// Background: passes run on the disk thread, update the records, push the
// fsck sets and refresh the statistics between passes.
TEST_F(DiskPassTest, BackgroundPasses)
{
  {
    ScanDir sd(mRoot.c_str(), 10, nullptr, true, 60, 0, false, mServices);
    sd.SetConfig("scan_disk_interval", 1);
    ASSERT_TRUE(mServices->WaitFor([&] {
      return mServices->pushes.size() >= 1 && mServices->updateInfoCalls >= 3;
    }));
  }
  EXPECT_EQ(XAttr(mGood, "user.kiv.filecxerror"), "0");
  EXPECT_EQ(XAttr(mBad, "user.kiv.filecxerror"), "1");
  EXPECT_EQ(XAttr(mOrphan, "user.kiv.timestamp"), "<none>");
  std::set<uint64_t> fids;

  for (const auto& s : mHandler->scans) {
    fids.insert(s.fid);
    EXPECT_EQ(s.fsid, 10u);
  }

  EXPECT_EQ(fids, (std::set<uint64_t>{0x11, 0x12}));
  EXPECT_EQ(mServices->pushes[0].fsid, 10u);
}
