// The node's file-system object: status and error publication, statfs
// recovery, the disk measurement, the scanner configuration and the
// consistency bookkeeping.
#include "fst/Config.hh"
#include "fst/node/XrdFstOfs.hh"
#include "fst/storage/FileSystem.hh"
#include "standin/libXrdMqClient/XrdMqMessaging.hh"
#include "tests/fst/filemd/TestLog.hh"
#include "standin/libKivCommon/SymKey.hh"
#include "tests/fst/storage/FsTestDir.hh"
#include "tests/fst/storage/StorageTestUtils.hh"

#include <XrdOuc/XrdOucErrInfo.hh>
#include <XrdSfs/XrdSfsInterface.hh>
#include <XrdSys/XrdSysError.hh>
#include <XrdSys/XrdSysLogger.hh>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

using kiv::common::BootStatus;
using kiv::common::FileSystemLocator;
using kiv::fst::FileSystem;

// Defined by XRootD's OFS layer and declared here just to attach a logger to it.
extern XrdSysError OfsEroute;

namespace {

// XRootD's error route writes every client error message: give it a logger
// (standard error) as the server does before the node is used
struct ErrorRouteLogger : ::testing::Environment {
  void SetUp() override { OfsEroute.logger(&mLogger); }
  // Held as a member because the error route keeps using the logger after SetUp has returned.
  XrdSysLogger mLogger;
};
// Initialising this variable registers the environment before main runs, so its SetUp comes before
// the first test. GoogleTest takes ownership and deletes the object; the pointer itself is not
// used.
const auto* sLoggerEnv =
  ::testing::AddGlobalTestEnvironment(new ErrorRouteLogger);

class FileSystemTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    mDir = kiv::test::FreshTestDir("fsobj");
    // No key-value manager is given, so the records of these tests live in the shared hashes of
    // mSom, where a test can play the manager by setting keys.
    mRealm = std::make_unique<kiv::mq::MessagingRealm>(&mSom, nullptr, nullptr,
                                                        nullptr);
  }

  void TearDown() override
  {
    // The tool directory is static and would outlive the test, pointing at scripts that are
    // deleted just below.
    FileSystem::SetIoPingToolDir("");
    std::error_code ec;
    std::filesystem::remove_all(mDir, ec);
  }

  std::unique_ptr<FileSystem> Make(const std::string& path)
  {
    // The object works through the fixture's realm and must not outlive it. The tests hold it in a
    // local variable, which is gone before TearDown.
    return std::make_unique<FileSystem>(
             FileSystemLocator("localhost", 1095, path), mRealm.get());
  }

  // Declared before the realm, which is given its address, so that it is destroyed after it.
  XrdMqSharedObjectManager mSom;
  std::unique_ptr<kiv::mq::MessagingRealm> mRealm;
  std::string mDir;
};

} // namespace

TEST(FileSystemLocatorTest, QueuePathsTable)
{
  // What follows "/fst" is the storage path, taken as it stands: "/fst/data01" gives "/data01",
  // and a remote URL follows without a slash in between. Refused are an empty storage path, a
  // missing or non-numeric port, a port above 65535 such as 70000, and any other prefix or service
  // name.
  struct Case {
    const char* qpath;
    bool ok;
    const char* host;
    int port;
    const char* storage;
  } cases[] = {
    {"/kiv/node1.example:1095/fst/data01", true, "node1.example", 1095, "/data01"},
    {"/kiv/node1:1095/fstroot://remote:1094//data", true, "node1", 1095,
     "root://remote:1094//data"},
    {"/kiv/node1:1095/fst", false, "", 0, ""},
    {"/kiv/node1/fst/data", false, "", 0, ""},
    {"/kiv/node1:x95/fst/data", false, "", 0, ""},
    {"/kiv/node1:70000/fst/data", false, "", 0, ""},
    {"/abc/node1:1095/fst/data", false, "", 0, ""},
    {"/kiv/node1:1095/mgm/data", false, "", 0, ""},
  };

  for (const auto& c : cases) {
    // A new locator per row, so no field can be left over from the row before.
    FileSystemLocator loc;
    ASSERT_EQ(FileSystemLocator::fromQueuePath(c.qpath, loc), c.ok) << c.qpath;

    if (c.ok) {
      EXPECT_EQ(loc.getHost(), c.host);
      EXPECT_EQ(loc.getPort(), c.port);
      EXPECT_EQ(loc.getStoragePath(), c.storage);
      // Host, port and storage path must together rebuild the very string that was parsed, since
      // that string names the record's hash.
      EXPECT_EQ(loc.getQueuePath(), c.qpath);
    }
  }
}

TEST_F(FileSystemTest, ConstructedDownWithRecordKeys)
{
  auto fs = Make(mDir);
  EXPECT_EQ(fs->GetStatus(), BootStatus::kDown);
  // The local id and uuid are separate from the record's "id" key; setting that key below is not
  // expected to be mirrored here.
  EXPECT_EQ(fs->GetLocalId(), 0u);
  EXPECT_EQ(fs->GetLocalUuid(), "");
  ASSERT_NE(fs->GetBalanceQueue(), nullptr);
  ASSERT_NE(fs->GetExternQueue(), nullptr);
  EXPECT_EQ(fs->GetLongLong("id"), 0);
  // the manager's keys arrive in the shared hash named by the queue path
  mSom.GetHash(fs->getQueuePath())->Set("id", "17", false);
  mSom.GetHash(fs->getQueuePath())->Set("configstatus", "rw", false);
  // The object existed before the key was set, so this shows that reads go to the hash and not to
  // a copy made at construction.
  EXPECT_EQ(fs->GetLongLong("id"), 17);
  EXPECT_EQ(fs->GetConfigStatus(false), kiv::common::ConfigStatus::kRW);
  mSom.GetHash(fs->getQueuePath())->Set("id", "17x", false);
  // The whole text has to be a number: "17x" gives 0 and not 17, so a damaged id is not mistaken
  // for another file system.
  EXPECT_EQ(fs->GetLongLong("id"), 0);
}

TEST_F(FileSystemTest, SameStatusRepublishesWithoutDebugLine)
{
  auto fs = Make(mDir);
  fs->SetStatus(BootStatus::kBooted);
  // An error raised while booted moves the status to kOpsError and marks it as recoverable, which
  // is the starting point of this test.
  fs->BroadcastError(EIO, "cannot statfs");
  ASSERT_TRUE(fs->mRecoverable);
  // Emptied by hand, so that "opserror" can only be there again if the repeated SetStatus writes
  // it. The log watch starts afterwards and misses the line of the first, real change.
  mSom.GetHash(fs->getQueuePath())->Set("stat.boot", "", false);
  kiv::test::LogWatch log;
  fs->SetStatus(BootStatus::kOpsError);
  EXPECT_EQ(fs->GetString("stat.boot"), "opserror");
  EXPECT_FALSE(log.Has(LOG_DEBUG, "before="));
  // Repeating the status is no transition, so it must not cancel the chance to return to booted.
  EXPECT_TRUE(fs->mRecoverable);
}

TEST_F(FileSystemTest, StatfsErrorRecoversOnlyFromBooted)
{
  auto fs = Make(mDir);
  fs->SetStatus(BootStatus::kBooted);
  fs->BroadcastError("cannot statfs");
  EXPECT_EQ(fs->GetStatus(), BootStatus::kOpsError);
  // The directory exists, so this statfs succeeds. Success is what lifts the earlier error: the
  // status returns to booted and the code to 0, while the message stays as a trace of the last
  // problem.
  ASSERT_NE(fs->GetStatfs(), nullptr);
  EXPECT_EQ(fs->GetStatus(), BootStatus::kBooted);
  EXPECT_EQ(fs->GetString("stat.errc"), "0");
  EXPECT_EQ(fs->GetString("stat.errmsg"), "cannot statfs");
  // from kBooting the same error is not recovered by a statfs
  auto fs2 = Make(mDir + "/");
  // The added slash gives this object another queue path, and so its own hash, on the same
  // directory.
  fs2->SetStatus(BootStatus::kBooting);
  fs2->BroadcastError("cannot statfs");
  ASSERT_NE(fs2->GetStatfs(), nullptr);
  // The statfs succeeded here as well, but the error did not start from booted. Recovering would
  // declare a file system booted whose boot had not finished.
  EXPECT_EQ(fs2->GetStatus(), BootStatus::kOpsError);
}

TEST_F(FileSystemTest, StatfsOfMissingPathIsAnOpsError)
{
  auto fs = Make(mDir + "/missing");
  fs->SetStatus(BootStatus::kBooted);
  kiv::test::LogWatch log;
  // Here nobody calls BroadcastError: the failing statfs itself logs, changes the status and
  // publishes the message.
  EXPECT_EQ(fs->GetStatfs(), nullptr);
  EXPECT_TRUE(log.Has(LOG_ERR, "cannot statfs"));
  EXPECT_EQ(fs->GetStatus(), BootStatus::kOpsError);
  EXPECT_EQ(fs->GetString("stat.errmsg"), "cannot statfs");
}

TEST_F(FileSystemTest, ErrorPublicationTable)
{
  auto fs = Make(mDir);
  // SetError publishes code and message only; the change of status checked further down comes from
  // BroadcastError.
  fs->SetError(22, "first");
  EXPECT_EQ(fs->GetString("stat.errc"), "22");
  EXPECT_EQ(fs->GetString("stat.errmsg"), "first");
  // code 0 with an empty message keeps the previous message
  fs->SetError(0, "");
  EXPECT_EQ(fs->GetString("stat.errc"), "0");
  EXPECT_EQ(fs->GetString("stat.errmsg"), "first");
  // an explicit code wins over the system error number
  errno = ENOSPC;
  // errno holds ENOSPC at this point, so a published 5 proves that the argument was used.
  fs->BroadcastError(5, "filesystem probe error detected");
  EXPECT_EQ(fs->GetString("stat.errc"), "5");
  EXPECT_EQ(fs->GetString("stat.errmsg"), "filesystem probe error detected");
  EXPECT_EQ(fs->GetStatus(), BootStatus::kOpsError);
  // without a code the system error number is used, 5 when it is 0
  errno = ENOSPC;
  fs->BroadcastError("disk full");
  EXPECT_EQ(fs->GetString("stat.errc"), std::to_string(ENOSPC));
  // With no system error to report, the code must still differ from 0, because 0 is what a
  // recovered file system publishes.
  errno = 0;
  fs->BroadcastError("unknown");
  EXPECT_EQ(fs->GetString("stat.errc"), "5");
}

TEST_F(FileSystemTest, NoErrorBroadcastWhileShuttingDown)
{
  auto fs = Make(mDir);
  fs->SetStatus(BootStatus::kBooted);
  // The flag is global and is cleared right after the call; left on, it would silence the error
  // broadcasts of later tests.
  kiv::fst::gOFS.sShutdown = true;
  fs->BroadcastError(5, "late");
  kiv::fst::gOFS.sShutdown = false;
  EXPECT_EQ(fs->GetStatus(), BootStatus::kBooted);
  EXPECT_EQ(fs->GetString("stat.errmsg"), "");
}

TEST_F(FileSystemTest, IoPingRunsToolsWithThePathAsOneArgument)
{
  const std::string tools = mDir + "/tools";
  const std::string args = mDir + "/args";
  std::filesystem::create_directories(tools);
  // Each fake tool appends its argument count and first argument to a common file and prints the
  // number to be measured. The file name stands unquoted in the script, so the scratch path must
  // not contain blanks.
  kiv::test::WriteTool(tools + "/kiv-iobw",
                       "printf '%s\\n' \"$#:$1\" >> " + args + "\necho 420\n");
  kiv::test::WriteTool(tools + "/kiv-iops",
                       "printf '%s\\n' \"$#:$1\" >> " + args + "\necho 1234\n");
  FileSystem::SetIoPingToolDir(tools);
  // a path that a shell would split and expand
  const std::string odd = mDir + "/data $(touch " + mDir + "/pwned);x";
  std::filesystem::create_directories(odd);
  auto fs = Make(odd);
  kiv::test::LogWatch log;
  fs->IoPing();
  EXPECT_EQ(fs->getSeqBandwidth(), 420);
  EXPECT_EQ(fs->getIOPS(), 1234);
  // Each command is expected in quotes with the path unchanged, so the log shows exactly what was
  // measured.
  EXPECT_TRUE(log.Has(LOG_INFO, "\"kiv-iobw " + odd + "\" \"kiv-iops " + odd +
                      "\"")) << log.Dump();
  EXPECT_TRUE(log.Has(LOG_INFO, "bw=420 iops=1234"));
  std::ifstream in(args);
  std::string l1, l2;
  std::getline(in, l1);
  std::getline(in, l2);
  // The tools append in the order they run, so the first line is from kiv-iobw and the second from
  // kiv-iops.
  EXPECT_EQ(l1, "1:" + odd);
  EXPECT_EQ(l2, "1:" + odd);
  // The file would exist if a shell had carried out the substitution in the path.
  EXPECT_FALSE(std::filesystem::exists(mDir + "/pwned"));
}

TEST_F(FileSystemTest, IoPingWithoutOutputOrRemoteGivesZero)
{
  const std::string tools = mDir + "/tools";
  std::filesystem::create_directories(tools);
  kiv::test::WriteTool(tools + "/kiv-iobw", "echo 100\n");
  // Succeeds without printing anything. One missing number discards both: the 100 of the other
  // tool must not be published next to an unknown rate.
  kiv::test::WriteTool(tools + "/kiv-iops", "true\n");
  FileSystem::SetIoPingToolDir(tools);
  auto fs = Make(mDir);
  fs->IoPing();
  EXPECT_EQ(fs->getSeqBandwidth(), 0);
  EXPECT_EQ(fs->getIOPS(), 0);
  // Now both tools print a number, so the zeros below can only come from the path being remote.
  kiv::test::WriteTool(tools + "/kiv-iops", "echo 7\n");
  auto remote = Make("root://remote.example:1094//data");
  remote->IoPing();
  EXPECT_EQ(remote->getSeqBandwidth(), 0);
  EXPECT_EQ(remote->getIOPS(), 0);
  remote->ConfigScanner(nullptr, "scanrate", 10);
  // A remote path gets no scanner, whichever key is configured.
  EXPECT_EQ(remote->mScanDir, nullptr);
}

TEST_F(FileSystemTest, InconsistencyStatsAndOrphans)
{
  auto fs = Make(mDir);
  fs->SetLocalId(3);
  // Counters and id sets are filled separately. The collected map comes from the counters alone,
  // with the prefix put before the name, so the "orphans_n" set adds no entry to it.
  fs->mInconsistencyStats = {{"mem_n", 3}};
  fs->mInconsistencySets = {{"orphans_n", {26, 27}}, {"mem_n", {1, 2, 3}}};
  auto stats = fs->CollectInconsistencyStats("stat.fsck.");
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats["stat.fsck.mem_n"], "3");
  // Only the "orphans_n" set is returned; ids 1 to 3 under "mem_n" do not show up.
  EXPECT_EQ(fs->CollectOrphans(), (std::set<uint64_t> {26, 27}));
  // a failing record store leaves the previous counters
  auto saved = kiv::fst::gOFS.mFmdHandler;
  // Taking away the handler makes the update fail. The copy in saved keeps it alive, and it is put
  // back before the checks because it is shared through gOFS.
  kiv::fst::gOFS.mFmdHandler.reset();
  kiv::test::LogWatch log;
  fs->UpdateInconsistencyInfo();
  kiv::fst::gOFS.mFmdHandler = saved;
  EXPECT_TRUE(log.Has(LOG_ERR, "msg=\"failed to get inconsistency "
                      "statistics\" fsid=3"));
  // The old ids survive, so a failed update is not mistaken for a file system without orphans.
  EXPECT_EQ(fs->CollectOrphans(), (std::set<uint64_t> {26, 27}));
}

TEST(NodeStatRule, EncodedPathsOnlyBelowRegisteredStoragePaths)
{
  const std::string dir = kiv::test::FreshTestDir("statrule");
  const std::string data = dir + "/data01";
  std::filesystem::create_directories(data + "/00000000");
  std::ofstream(data + "/00000000/0000000a") << "abc";
  std::ofstream(dir + "/secret") << "s";
  auto storage = kiv::test::MakeStorage();
  // One local path and one remote URL are registered; the URL ends in a slash and the local path
  // does not, so both spellings are covered.
  kiv::test::RegisterFs(*storage, 1, data);
  kiv::test::RegisterFs(*storage, 2, "root://remote.example:1094//pool/");
  kiv::fst::Storage* saved = kiv::fst::gOFS.Storage;
  kiv::fst::gOFS.Storage = storage.get();
  // A path is answered if it is a registered one or lies below it at a slash: "data01x" shares the
  // first characters and is refused. Paths containing ".." are refused although they begin with
  // the registered text. The http URL is turned down with EINVAL, a different answer from the
  // EPERM for a path outside.
  struct Case {
    std::string decoded;
    int errc; // 0: answered
  } cases[] = {
    {data + "/00000000/0000000a", 0},
    {data, 0},
    {data + "/", 0},
    {dir + "/secret", EPERM},
    {dir + "/data01x/f", EPERM},
    {data + "/../secret", EPERM},
    {data + "/00000000/../../secret", EPERM},
    {"/etc/passwd", EPERM},
    {"root://evil.example:1094//pool/f", EPERM},
    {"root://remote.example:1094//poolx/f", EPERM},
    {"http://remote.example/x", EINVAL},
    {"", EPERM},
  };

  for (const auto& c : cases) {
    struct stat buf;
    XrdOucErrInfo error;
    // The "/#/" prefix announces that the rest is a Base64-encoded path.
    const std::string p = "/#/" + kiv::common::SymKey::Base64Encode(c.decoded);
    const int rc = kiv::fst::gOFS.stat(p.c_str(), &buf, error, nullptr);
    SCOPED_TRACE(c.decoded);

    if (c.errc == 0) {
      EXPECT_EQ(rc, SFS_OK) << error.getErrText();
    } else {
      EXPECT_EQ(rc, SFS_ERROR);
      EXPECT_EQ(error.getErrInfo(), c.errc);

      if (c.errc == EPERM) {
        // The message names the decoded path, not the encoded one the client sent.
        EXPECT_EQ(std::string(error.getErrText()),
                  "Unable to stat file " + c.decoded +
                  "; operation not permitted");
      }
    }
  }

  // without a storage service nothing encoded is answered
  kiv::fst::gOFS.Storage = nullptr;
  struct stat buf;
  XrdOucErrInfo error;
  const std::string p = "/#/" + kiv::common::SymKey::Base64Encode(
                          data + "/00000000/0000000a");
  // The same file was answered in the first row; only the storage pointer differs now, and without
  // registered paths to compare with the answer is EPERM.
  EXPECT_EQ(kiv::fst::gOFS.stat(p.c_str(), &buf, error, nullptr), SFS_ERROR);
  EXPECT_EQ(error.getErrInfo(), EPERM);
  // The earlier pointer is put back while the local service still exists, and the directory is
  // removed only after the shutdown.
  kiv::fst::gOFS.Storage = saved;
  storage->Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

TEST(StorageLookups, NodeIsActiveOnlyWhenOnline)
{
  auto storage = kiv::test::MakeStorage();
  // the node's hash is not known yet
  EXPECT_FALSE(storage->IsNodeActive());
  XrdMqSharedObjectManager som;
  const std::string queue = "/config/testinst/node/fsnode-test:1095";
  // Created in advance because the lookup below works on an existing hash, reached through the
  // queue name set in the configuration.
  som.CreateSharedHash(queue, "");
  // The global realm is moved aside, not copied. Its replacement refers to the local som and
  // therefore has to be gone before this function returns.
  auto saved = std::move(kiv::fst::gOFS.mMessagingRealm);
  kiv::fst::gOFS.mMessagingRealm = std::make_unique<kiv::mq::MessagingRealm>(
                                     &som, nullptr, nullptr, nullptr);
  kiv::fst::gConfig.setFstNodeConfigQueue(queue);
  EXPECT_FALSE(storage->IsNodeActive()); // key not set

  // Only the exact text "online" counts; another case or an empty value means inactive. Since
  // "online" comes first, the later rows also show that the key is read again at each call.
  for (const auto& [value, active] : std::vector<std::pair<std::string, bool>> {
         {"online", true}, {"offline", false}, {"Online", false}, {"", false}}) {
    som.GetHash(queue)->Set("stat.active", value, false);
    EXPECT_EQ(storage->IsNodeActive(), active) << value;
  }

  // The assignment destroys the temporary realm while som is still alive.
  kiv::fst::gOFS.mMessagingRealm = std::move(saved);
}
