// The control area against the scripted manager (a real xrootd with the
// test plug-in): the verification commit query as the manager receives it.
#include "fst/Config.hh"
#include "fst/Verify.hh"
#include "fst/filemd/FmdDbMapHandler.hh"
#include "fst/node/XrdFstOfs.hh"
#include "fst/storage/StorageService.hh"
#include "fst/utils/FileId.hh"
#include "tests/fst/filemd/TestLog.hh"
#include "tests/peers/ServerStart.hh"
#include "tests/fst/filemd/resync_MgmPeer.hh"
#include "tests/fst/storage/StorageTestUtils.hh"

#include <XrdCl/XrdClDefaultEnv.hh>
#include <XrdOuc/XrdOucEnv.hh>
#include <XrdSys/XrdSysError.hh>
#include <XrdSys/XrdSysLogger.hh>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

extern XrdSysError OfsEroute;

using namespace kiv::fst;
namespace fsys = std::filesystem;

namespace {

// gtest runs this once before the first test, so the logger and the client settings are in place
// before a fixture starts a server or opens a connection.
struct ClientSetup : ::testing::Environment {
  void SetUp() override
  {
    OfsEroute.logger(&mLogger);
    // One attempt with a window of one second makes a connection to an unreachable server fail
    // quickly instead of holding up the run.
    XrdCl::DefaultEnv::GetEnv()->PutInt("ConnectionWindow", 1);
    XrdCl::DefaultEnv::GetEnv()->PutInt("ConnectionRetry", 1);
  }
  XrdSysLogger mLogger;
};
// The initializer runs before main, early enough for gtest to see the environment. gtest takes
// ownership of the object, so nothing here deletes it.
const auto* sSetup = ::testing::AddGlobalTestEnvironment(new ClientSetup);

// Each test gets its own manager, directory, record store and storage, but reaches them through
// the globals gOFS and gConfig. Two of these tests therefore cannot run at the same time in one
// process.
class ControlManager : public ::testing::Test {
protected:
  void SetUp() override
  {
    const std::string err = mPeer.Start();

    if (!err.empty()) {
      KIV_SERVER_DID_NOT_START(err);
    }

    // mkdtemp writes the final name into this array, so it must be writable and not a pointer to a
    // literal.
    char tmpl[] = "/var/tmp/kiv_ctlmgm_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    mDir = tmpl;
    // The storage path is a subdirectory, so mDir itself is a directory that exists but is not
    // registered. The deletion test relies on that difference.
    mRoot = mDir + "/fs4";
    fsys::create_directories(mRoot);
    mStore = std::make_shared<FmdDbMapHandler>();
    ASSERT_TRUE(mStore->SetDBFile(mDir.c_str(), kFs));
    gOFS.mFmdHandler = mStore;
    mStorage = kiv::test::MakeStorage(mDir);
    kiv::test::RegisterFs(*mStorage, kFs, mRoot);
    gOFS.Storage = mStorage.get();
    gConfig.SetManager(mPeer.HostPort());
  }

  // This also runs when SetUp stopped early, hence the checks. The globals are cleared before the
  // storage they point to is shut down and destroyed, and both references to the store are dropped
  // before its directory is removed.
  void TearDown() override
  {
    gConfig.SetManager("");
    gOFS.Storage = nullptr;

    if (mStorage) {
      mStorage->Shutdown();
    }

    mStorage.reset();
    gOFS.mFmdHandler.reset();
    mStore.reset();
    // With an error code remove_all reports a failure there instead of throwing out of TearDown.
    std::error_code ec;

    if (!mDir.empty()) {
      fsys::remove_all(mDir, ec);
    }
  }

  // The id becomes at least eight hex digits, zero padded: 0x3c gives "0000003c", the form in
  // which the tests also expect it in commit and drop queries.
  std::string DataPath(uint64_t fid)
  {
    char hex[32];
    snprintf(hex, sizeof(hex), "%08llx", (unsigned long long) fid);
    return kiv::common::FileId::FidPrefix2FullPath(hex, mRoot.c_str());
  }

  // The request and query texts below spell this id out as fsid=4, so a change here must be made
  // there too.
  static constexpr uint32_t kFs = 4;
  kiv::test::MgmPeer mPeer;
  std::string mDir;
  std::string mRoot;
  std::shared_ptr<FmdDbMapHandler> mStore;
  std::unique_ptr<Storage> mStorage;
};

} // namespace

TEST_F(ControlManager, VerificationCommitReachesTheManager)
{
  const std::string p = DataPath(0x3c);
  fsys::create_directories(fsys::path(p).parent_path());
  std::ofstream(p) << "0123456789abcdef";
  auto fmd = mStore->LocalGetFmd(0x3c, kFs, true, true, 0, 0, 0);
  ASSERT_TRUE(fmd);
  // The record starts with size 3 while the file holds 16 bytes, so a 16 read back later can only
  // come from the verification.
  fmd->mProtoFmd.set_size(3);
  fmd->mProtoFmd.set_disksize(3);
  // 0x12 is the 18 that the request passes as mgm.lid in decimal. The request's mgm.fid, in
  // contrast, is hex.
  fmd->mProtoFmd.set_lid(0x12);
  fmd->mProtoFmd.set_cid(5);
  ASSERT_TRUE(mStore->Commit(fmd.get(), true));
  const std::string req = "mgm.access=verify&mgm.localprefix=" + mRoot +
                          "&mgm.fid=3c&mgm.fsid=4&mgm.manager=" +
                          mPeer.HostPort() + "&mgm.lid=18&mgm.cid=5&"
                          "mgm.path=/kiv/dir/file&mgm.verify.commit.size=1&"
                          "mgm.verify.compute.checksum=1&"
                          "mgm.verify.commit.checksum=1";
  XrdOucEnv env(req.c_str());
  // The request is queued and then handled by VerifyStep in this thread, so the manager's queries
  // can be read right after it without waiting.
  mStorage->PushVerification(Verify::Create(&env));
  ASSERT_EQ(mStorage->VerifyStep(time(nullptr)), Storage::VerifyPass::kVerified);
  const std::string queries = mPeer.Queries();
  auto now = mStore->LocalGetFmd(0x3c, kFs, true, false);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->mProtoFmd.size(), 16u);
  // adler32 of the 16 bytes
  const std::string expected =
    "/?&mgm.pcmd=commit&mgm.verify.checksum=1&mgm.size=16&mgm.fid=0000003c&"
    "mgm.path=/kiv/dir/file&mgm.checksum=" + now->mProtoFmd.checksum() +
    "&mgm.commit.checksum=1&mgm.commit.size=1&mgm.commit.verify=1&mgm.mtime=" +
    std::to_string(now->mProtoFmd.mtime()) + "&mgm.mtime_ns=" +
    std::to_string(now->mProtoFmd.mtime_ns()) + "&mgm.add.fsid=4";
  // The checksum and times in the expected text come from the stored record, so this also checks
  // that the manager was sent the same values that were kept locally.
  EXPECT_NE(queries.find(expected), std::string::npos) << queries << "\n"
      << expected;
  EXPECT_EQ(now->mProtoFmd.mgmchecksum(), now->mProtoFmd.checksum());
  // The comparison above would also hold for two empty checksums; eight hex digits, the width of a
  // 32-bit adler32, rule that out.
  EXPECT_EQ(now->mProtoFmd.checksum().size(), 8u);
}

TEST_F(ControlManager, FailedManagerCommitIsLoggedAndTheLocalRecordKept)
{
  mPeer.Rules("commit * error 5 [EIO] cannot commit\n");
  const std::string p = DataPath(0x3d);
  fsys::create_directories(fsys::path(p).parent_path());
  std::ofstream(p) << "abc";
  auto fmd = mStore->LocalGetFmd(0x3d, kFs, true, true, 0, 0, 0);
  ASSERT_TRUE(fmd);
  // No size is set here, so the disksize of 3 checked at the end must come from measuring the file
  // "abc".
  fmd->mProtoFmd.set_lid(0x12);
  ASSERT_TRUE(mStore->Commit(fmd.get(), true));
  const std::string req = "mgm.access=verify&mgm.localprefix=" + mRoot +
                          "&mgm.fid=3d&mgm.fsid=4&mgm.manager=m:1&mgm.lid=18&"
                          "mgm.cid=0&mgm.verify.commit.size=1";
  XrdOucEnv env(req.c_str());
  kiv::test::LogWatch watch;
  mStorage->PushVerification(Verify::Create(&env));
  // The pass still counts as verified when the manager refuses the commit; the failure shows only
  // in the log line, which names the manager given in the request, m:1.
  ASSERT_EQ(mStorage->VerifyStep(time(nullptr)), Storage::VerifyPass::kVerified);
  EXPECT_EQ(watch.Count(LOG_ERR, "unable to verify file id=0000003d fs=4 at "
                        "manager m:1"), 1u);
  EXPECT_EQ(mStore->LocalGetFmd(0x3d, kFs, true, false)->mProtoFmd.disksize(),
            3u);
}

TEST_F(ControlManager, SyncerAsksTheManagerOnceTheMinuteHasPassed)
{
  const time_t now = time(nullptr);
  // The ids appear in decimal in the manager query: 0x61 is 97 and 0x62 is 98.
  kiv::common::FmdHelper fresh(0x61, kFs), old(0x62, kFs);
  fresh.mProtoFmd.set_mtime(now - 10);
  old.mProtoFmd.set_mtime(now - 61);
  {
    // The inner block releases the mutex before the syncer step, which works on the same queue.
    XrdSysMutexHelper lock(gOFS.WrittenFilesQueueMutex);
    gOFS.WrittenFilesQueue = {};
    gOFS.WrittenFilesQueue.push(fresh);
    gOFS.WrittenFilesQueue.push(old);
  }
  // The first record is 10 seconds old, and 10 - 60 gives -50: it is 50 seconds short of the
  // minute, so no query goes out.
  EXPECT_EQ(mStorage->MgmSyncerStep(now), -50);
  EXPECT_EQ(mPeer.Queries().find("getfmd"), std::string::npos);
  // With the same time, this call gets to the second record, which is 61 seconds old. The first
  // record neither blocks it nor is asked for.
  mStorage->MgmSyncerStep(now);
  const std::string q = mPeer.Queries();
  EXPECT_NE(q.find("/?mgm.pcmd=getfmd&mgm.getfmd.fid=98"), std::string::npos)
      << q;
  EXPECT_EQ(q.find("mgm.getfmd.fid=97"), std::string::npos) << q;
  XrdSysMutexHelper lock(gOFS.WrittenFilesQueueMutex);
  // The queue belongs to the global gOFS and TearDown does not empty it, so leftovers would reach
  // later tests.
  gOFS.WrittenFilesQueue = {};
}

//------------------------------------------------------------------------------
// The deletion thread against the scripted manager
//------------------------------------------------------------------------------
#include "proto/Deletions.pb.h"
#include "standin/libKivCommon/SymKey.hh"

// Leading blanks are skipped and text after the digits is ignored. Missing text, text without a
// number and a value beyond 32 bits fall back to 300.
TEST(ControlRemover, QueryIntervalFromTheEnvironmentText)
{
  EXPECT_EQ(Storage::DeletionQueryInterval(nullptr), 300);
  EXPECT_EQ(Storage::DeletionQueryInterval("abc"), 300);
  EXPECT_EQ(Storage::DeletionQueryInterval("60abc"), 60);
  EXPECT_EQ(Storage::DeletionQueryInterval("  45"), 45);
  EXPECT_EQ(Storage::DeletionQueryInterval("99999999999"), 300);
  EXPECT_EQ(Storage::DeletionQueryInterval(""), 300);
}

TEST(ControlRemover, NegativeOrZeroIntervalIsRefusedWithALogLine)
{
  // a negative or zero interval would make every cycle due: the thread would
  // ask the manager without pause
  for (const char* text : {"-5", "  -1", "0", "-2147483648"}) {
    // A new watch for each text keeps the count at one per refused value.
    kiv::test::LogWatch watch;
    EXPECT_EQ(Storage::DeletionQueryInterval(text), 300) << text;
    EXPECT_EQ(watch.Count(LOG_ERR,
                          "msg=\"ignoring "
                          "KIV_FST_DELETE_QUERY_INTERVAL, not a positive "
                          "number of seconds\""),
              1u)
      << text;
  }

  EXPECT_EQ(Storage::DeletionQueryInterval("1"), 1);
}

TEST_F(ControlManager, QueriedDeletionsAreRemovedAndDropped)
{
  // 0x50 on disk, 0x51 already gone, 0x52 cannot be removed (a directory)
  for (uint64_t fid : {0x50, 0x52}) {
    fsys::create_directories(fsys::path(DataPath(fid)).parent_path());
  }

  std::ofstream(DataPath(0x50)) << "payload";
  // A directory that is not empty withstands both unlink and rmdir, even for root.
  fsys::create_directories(DataPath(0x52) + "/inner");
  kiv::fst::DeletionsProto reply;
  auto* fs = reply.add_fs();
  fs->set_fsid(kFs);
  fs->set_path(mRoot);

  for (uint64_t fid : {0x50, 0x51, 0x52}) {
    fs->add_fids(fid);
  }

  // a deletion for a directory that is not the file system's storage path
  auto* bad = reply.add_fs();
  bad->set_fsid(kFs);
  bad->set_path(mDir);
  bad->add_fids(0x53);
  std::string bytes;
  ASSERT_TRUE(reply.SerializeToString(&bytes));
  mPeer.PutFile("deletions.bin", bytes);
  // The first query gets the deletions and later ones get an empty answer, so the repeated query
  // in the cycle below adds no work.
  mPeer.Rules("query2delete * once file deletions.bin\nquery2delete * empty\n");
  ASSERT_EQ(gOFS.Query2Delete(), 0);
  // Three ids are queued, 0x50 to 0x52; 0x53 is left out because its path does not match.
  EXPECT_EQ(mStorage->GetNumDeletions(), 3u);
  time_t last = 1000;
  // files were removed: the manager is asked again at once
  EXPECT_EQ(mStorage->RemoverCycle(true, 300, 1001, last), 0);
  // The query time moved although only 1 of the 300 seconds had passed.
  EXPECT_EQ(last, 1001);
  EXPECT_FALSE(fsys::exists(DataPath(0x50)));
  EXPECT_TRUE(fsys::exists(DataPath(0x52)));
  const std::string q = mPeer.Queries();
  const std::string drop50 = "/?mgm.pcmd=drop&mgm.fsid=4&mgm.fid=00000050&"
                             "mgm.localprefix=" + mRoot + "&mgm.report=";
  const size_t at = q.find(drop50);
  ASSERT_NE(at, std::string::npos) << q;
  const size_t start = at + drop50.size();
  // The value ends at the next key or at the end of the query's line. If neither follows, the huge
  // length simply takes the rest of the text.
  const std::string z = q.substr(start, q.find_first_of("&\n", start) - start);
  std::string report;
  ASSERT_TRUE(kiv::common::SymKey::ZDeBase64(z, report)) << z;
  // The report carries the id in both forms, 80 in decimal and 00000050 in hex; the dsize of 7 is
  // the length of "payload".
  EXPECT_NE(report.find("&fid=80&fxid=00000050&fsid=4&"), std::string::npos)
      << report;
  EXPECT_NE(report.find("&dsize=7&sec.app=deletion"), std::string::npos);
  // a replica already gone is dropped without a report
  EXPECT_NE(q.find("/?mgm.pcmd=drop&mgm.fsid=4&mgm.fid=00000051&"
                   "mgm.localprefix=" + mRoot + "\n"), std::string::npos) << q;
  // a replica that could not be removed is not dropped
  EXPECT_EQ(q.find("mgm.fid=00000052"), std::string::npos) << q;
  EXPECT_EQ(q.find("mgm.fid=00000053"), std::string::npos) << q;
  // nothing removed and nothing due: sleep 10 seconds
  EXPECT_EQ(mStorage->RemoverCycle(true, 300, 1002, last), 10);
  EXPECT_EQ(last, 1001);
}

TEST_F(ControlManager, ScheduleModeAsksAtTheInterval)
{
  mPeer.Rules("schedule2delete * ok submitted\n");
  kiv::test::LogWatch watch;
  // Exactly 60 seconds after 1000 is not yet due; the request goes out at 1061, when more than the
  // interval has passed.
  time_t last = 1000;
  // not due: no request, a tenth of the interval as sleep
  EXPECT_EQ(mStorage->RemoverCycle(false, 60, 1060, last), 6);
  EXPECT_EQ(mPeer.Queries().find("schedule2delete"), std::string::npos);
  EXPECT_EQ(mStorage->RemoverCycle(false, 60, 1061, last), 6);
  EXPECT_EQ(last, 1061);
  const std::string q = mPeer.Queries();
  EXPECT_NE(q.find("/?mgm.pcmd=schedule2delete&mgm.target.nodename=" +
                   gConfig.FstQueue + "&mgm.logid="), std::string::npos) << q;
  // The watch spans both cycles, so a count of one also shows that the cycle that was not due
  // logged nothing.
  EXPECT_EQ(watch.Count(LOG_DEBUG, "msg=\"manager scheduled deletions\""), 1u);
  // A tenth of 5 is 0 in whole seconds; the sleep is 1 instead, so the thread does not spin.
  EXPECT_EQ(mStorage->RemoverCycle(false, 5, 2000, last), 1);
}
