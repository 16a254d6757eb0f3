// The namespace pass against a recorded namespace view: missing replicas
// marked, replicas being deleted removed, unlinked ones resubmitted, ghosts
// removed and dropped, fetch failures never taken for ghosts.
#include "tests/fst/filemd/TestLog.hh"
#include "tests/fst/scandir/ScanDirTestUtil.hh"

using namespace kiv::test;
using kiv::common::FmdHelper;
using kiv::fst::ScanDir;
namespace fs = std::filesystem;

namespace {

constexpr kiv::fst::fsid_t kNsFsid = 3;

class NsPassTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    mRoot = MakeXattrDir("kivnspass");

    if (mRoot.empty()) {
      GTEST_SKIP() << "no file system with user extended attributes";
    }

    mHandler = std::make_unique<ScanRecordingHandler>(mRoot);
    mServices = std::make_shared<RecordingServices>();
    mServices->handler = mHandler.get();
    mScanner = std::make_unique<ScanDir>(mRoot.c_str(), kNsFsid, nullptr, false,
                                         60, 0, true, mServices);
  }

  void TearDown() override
  {
    mScanner.reset();

    if (!mRoot.empty()) {
      fs::remove_all(mRoot);
    }
  }

  std::string Path(uint64_t fid)
  {
    return kiv::common::FileId::FidPrefix2FullPath(
             kiv::common::FileId::Fid2Hex(fid).c_str(), mRoot.c_str());
  }

  std::string mRoot;
  std::unique_ptr<ScanRecordingHandler> mHandler;
  std::shared_ptr<RecordingServices> mServices;
  std::unique_ptr<ScanDir> mScanner;
};

} // namespace

TEST_F(NsPassTest, CollectNsFids)
{
  LogWatch watch;
  mServices->sets["fsview:3:files"] = {5, 1, 3};
  mServices->sets["fsview:3:unlinked"] = {9};
  EXPECT_EQ(mScanner->CollectNsFids("files"), (std::vector<uint64_t>{5, 1, 3}));
  EXPECT_EQ(mScanner->CollectNsFids("unlinked"), (std::vector<uint64_t>{9}));
  EXPECT_TRUE(mScanner->CollectNsFids("other").empty());
  EXPECT_TRUE(watch.Has(LOG_ERR, "msg=\"unsupported type other\""));
  mServices->sets.clear(); // the store cannot be read: empty, logged
  EXPECT_TRUE(mScanner->CollectNsFids("files").empty());
}

// One cycle over the "files" set: present files only cost a permit; a
// missing file known to the namespace gets kMissing added to its record;
// one being deleted is removed (file and record); an unknown one is dropped
// as a ghost; a failed fetch changes nothing.
TEST_F(NsPassTest, AccountMissing)
{
  LogWatch watch;
  const std::string present = MakeDataFile(mRoot, 0x21, "data");
  // missing, known, with a record (kept by the store) carrying another
  // error bit
  FmdHelper rec(0x22, kNsFsid);
  rec.mProtoFmd.set_layouterror(FmdHelper::kUnregistered);
  mHandler->kept.emplace(0x22, rec);
  // missing, known, no record at all
  // missing and being deleted (container 0), with a record left over
  FmdHelper del(0x24, kNsFsid);
  ASSERT_TRUE(mHandler->LocalPutFmd(0x24, kNsFsid, del));
  ASSERT_TRUE(fs::remove(Path(0x24)));
  mServices->sets["fsview:3:files"] = {0x21, 0x22, 0x23, 0x24, 0x25, 0x26};
  mServices->containers = {{0x21, 7}, {0x22, 7}, {0x23, 8}, {0x24, 0}};
  mServices->fetchFails = {0x26};
  // 0x25: unknown to the namespace -> ghost
  mScanner->AccountMissing();
  {
    auto [found, r] = mHandler->LocalRetrieveFmd(0x22, kNsFsid);
    ASSERT_TRUE(found);
    EXPECT_EQ(r.mProtoFmd.layouterror(),
              FmdHelper::kUnregistered | FmdHelper::kMissing);
  }
  {
    auto [found, r] = mHandler->LocalRetrieveFmd(0x23, kNsFsid);
    ASSERT_TRUE(found);
    EXPECT_TRUE(r.mProtoFmd.layouterror() & FmdHelper::kMissing);
  }
  EXPECT_FALSE(mHandler->LocalRetrieveFmd(0x24, kNsFsid).first);
  EXPECT_EQ(mServices->removals, (std::vector<std::string>{Path(0x24)}));
  ASSERT_EQ(mServices->commands.size(), 1u);
  EXPECT_EQ(mServices->commands[0].subcmd, "dropghosts");
  EXPECT_EQ(mServices->commands[0].fsid, kNsFsid);
  EXPECT_EQ(mServices->commands[0].fids, (std::vector<uint64_t>{0x25}));
  EXPECT_FALSE(mHandler->LocalRetrieveFmd(0x26, kNsFsid).first);
  EXPECT_TRUE(fs::exists(present));
  EXPECT_TRUE(watch.Has(LOG_INFO, "msg=\"scanning 6 attached namespace entries\""));
  ASSERT_EQ(mServices->pushes.size(), 1u);
  const auto& fidset = mServices->pushes[0].fidset;
  ASSERT_TRUE(fidset.count("rep_missing_n"));
  EXPECT_EQ(fidset.at("rep_missing_n"), (std::set<uint64_t>{0x22, 0x23}));
}

// A ghost whose drop the manager refuses is logged.
TEST_F(NsPassTest, GhostDropFailureLogged)
{
  LogWatch watch;
  mServices->sets["fsview:3:files"] = {0x31};
  mServices->commandRc = 113;
  mScanner->AccountMissing();
  EXPECT_TRUE(watch.Has(LOG_ERR, "msg=\"failed to drop ghost entry\" "
                        "fxid=00000031 fsid=3"));
  EXPECT_FALSE(mScanner->DropGhostFid(kNsFsid, 0x31));
  mServices->commandRc = 0;
  EXPECT_TRUE(mScanner->DropGhostFid(kNsFsid, 0x31));
}

// The "unlinked" set: living files are queued for deletion again (every
// cycle), files being deleted are left alone, ghosts are removed locally
// and dropped, fetch failures change nothing.
TEST_F(NsPassTest, CleanupUnlinked)
{
  const std::string living = MakeDataFile(mRoot, 0x41, "a");
  const std::string deleting = MakeDataFile(mRoot, 0x42, "b");
  const std::string ghost = MakeDataFile(mRoot, 0x43, "c");
  const std::string unknown = MakeDataFile(mRoot, 0x44, "d");
  mServices->sets["fsview:3:unlinked"] = {0x41, 0x42, 0x43, 0x44};
  mServices->containers = {{0x41, 5}, {0x42, 0}};
  mServices->fetchFails = {0x44};
  mScanner->CleanupUnlinked();
  mScanner->CleanupUnlinked();
  ASSERT_EQ(mServices->deletions.size(), 2u);

  for (const auto& d : mServices->deletions) {
    EXPECT_EQ(d.fid, 0x41u);
    EXPECT_EQ(d.fsid, kNsFsid);
    EXPECT_EQ(d.prefix, mRoot);
  }

  EXPECT_TRUE(fs::exists(living));
  EXPECT_TRUE(fs::exists(deleting));
  EXPECT_FALSE(fs::exists(ghost));
  EXPECT_TRUE(fs::exists(unknown));
  ASSERT_EQ(mServices->commands.size(), 2u);
  EXPECT_EQ(mServices->commands[0].fids, (std::vector<uint64_t>{0x43}));
}

// The node's own services: without a key-value client nothing is read, and
// the namespace fetch failure is not a ghost.
TEST_F(NsPassTest, NodeServicesRefuseWithoutClient)
{
  LogWatch watch;
  ScanDir sd(mRoot.c_str(), kNsFsid, nullptr, false, 60, 0, true);
  EXPECT_TRUE(sd.CollectNsFids("files").empty());
  EXPECT_THROW(sd.IsBeingDeleted(1), kiv::MDException);
  sd.AccountMissing();
  sd.CleanupUnlinked();
  EXPECT_TRUE(watch.Has(LOG_INFO, "msg=\"scanning 0 attached namespace entries\""));
}
