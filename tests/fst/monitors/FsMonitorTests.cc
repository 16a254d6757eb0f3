// The monitors of a storage service over its registered file systems:
// file-system statistics published into the file system's hash (asserted in
// the loopback test broker), fullness verdicts, the scrubber cycle with its
// error broadcast, the supervisor's two counts, and the /var monitor's
// switch to read-only.
#include "common/Logging.hh"
#include "fst/Config.hh"
#include "fst/node/XrdFstOfs.hh"
#include "fst/storage/FileSystem.hh"
#include "fst/storage/Scrubber.hh"
#include "tests/peers/Spawn.hh"
#include "fst/storage/StorageService.hh"
#include "fst/storage/Watchdogs.hh"
#include "tests/fst/storage/StorageTestUtils.hh"
#include "tests/peers/MqBroker.hh"
#include "tests/tclient/TestServers.hh"

#include "tclient/Members.hh"
#include "tclient/Options.hh"
#include "tclient/Reply.hh"
#include "tclient/SharedManager.hh"
#include "tclient/TClient.hh"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

using namespace kiv::fst;
using kiv::common::BootStatus;

namespace {

constexpr const char* kFsMonNodeHash = "/config/kivtest/node/localhost:1095";

class FsMonitorTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    std::filesystem::create_directories(KIV_MONITOR_SCRATCH);
    std::string tmpl = std::string(KIV_MONITOR_SCRATCH) + "/fsmon.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    mDir = tmpl;
    ASSERT_TRUE(mBroker.start(KIV_MQ_BROKER));
    ASSERT_TRUE(mClient.AddBroker(mBroker.url("/kiv/localhost:1095/fst")));
    ASSERT_TRUE(mClient.Connect());
    gOFS.ObjectManager.SetClient(&mClient);
    gOFS.mMessagingRealm = std::make_unique<kiv::mq::MessagingRealm>(
                             &gOFS.ObjectManager, &gOFS.ObjectNotifier, &mClient, nullptr);
    gOFS.ObjectManager.CreateSharedHash(kFsMonNodeHash, "");
    gConfig.setFstNodeConfigQueue(kFsMonNodeHash);
    gOFS.mGeoTag = "site::room";
    gOFS.mHttpdPort = 8001;
    mStorage = kiv::test::MakeStorage(mDir + "/md");
    unsetenv("KIV_FS_FULL_SIZE_IN_GB");
  }

  void TearDown() override
  {
    // the file systems (and their transfer threads, which read the shared
    // hashes of gOFS) go with the service's stop; the destructor keeps them
    mStorage->Shutdown();
    mStorage.reset();
    gOFS.mMessagingRealm.reset();
    mClient.Disconnect();
    unsetenv("KIV_FS_FULL_SIZE_IN_GB");
    std::error_code ec;
    std::filesystem::remove_all(mDir, ec);
  }

  //! A local file system root under the scratch directory, registered
  //! under fsid, booted or not, with a configuration status
  FileSystem* AddFs(uint32_t fsid, const std::string& name, bool booted,
                    const std::string& configstatus)
  {
    const std::string root = mDir + "/" + name;
    std::filesystem::create_directories(root);
    FileSystem* fs = kiv::test::RegisterFs(*mStorage, fsid, root,
                                           gOFS.mMessagingRealm.get());
    gOFS.ObjectManager.CreateSharedHash(fs->getQueuePath(), "");

    if (booted) {
      fs->SetStatus(BootStatus::kBooted);
    }

    fs->SetString("configstatus", configstatus, false);
    return fs;
  }

  std::string mDir;
  testpeers::MqBroker mBroker;
  XrdMqClient mClient;
  std::unique_ptr<Storage> mStorage;
};

} // namespace

TEST_F(FsMonitorTest, OneCyclePublishesFileSystemKeysInTheirFormats)
{
  FileSystem* fs = AddFs(7, "fs7", true, "rw");
  // one file of the file system read three times, another once
  gOFS.openedForReading.up(7, 0xabcd);
  gOFS.openedForReading.up(7, 0xabcd);
  gOFS.openedForReading.up(7, 0xabcd);
  gOFS.openedForReading.up(7, 0x12);
  mStorage->PublishCycle("/dev/null", 1000000000ull);
  const std::string subject = fs->getQueuePath();
  std::string v;
  ASSERT_TRUE(mBroker.waitValue(subject, "stat.wopen.hotfiles", v));
  struct Want {
    const char* key;
    const char* pattern;
  } wants[] = {
    {"stat.statfs.type", "[0-9]+"},
    {"stat.statfs.bsize", "[1-9][0-9]*"},
    {"stat.statfs.blocks", "[1-9][0-9]*"},
    {"stat.statfs.bfree", "[0-9]+"},
    {"stat.statfs.bavail", "[0-9]+"},
    {"stat.statfs.files", "[0-9]+"},
    {"stat.statfs.ffree", "[0-9]+"},
    {"stat.statfs.namelen", "[1-9][0-9]*"},
    {"stat.statfs.freebytes", "[0-9]+"},
    {"stat.statfs.usedbytes", "[0-9]+"},
    {"stat.statfs.filled", "[0-9]+\\.[0-9]{6}"},
    {"stat.statfs.capacity", "[1-9][0-9]*"},
    {"stat.statfs.fused", "[0-9]+"},
    {"stat.disk.readratemb", "[0-9]+\\.[0-9]{6}"},
    {"stat.disk.writeratemb", "[0-9]+\\.[0-9]{6}"},
    {"stat.disk.load", "[0-9]+\\.[0-9]{6}"},
    {"stat.health.drives_total", "[0-9]+"},
    {"stat.health.drives_failed", "[0-9]+"},
    {"stat.health.redundancy_factor", "[0-9]+"},
    {"stat.ropen", "2"},
    {"stat.wopen", "0"},
    {"stat.usedfiles", "[0-9]+"},
    {"stat.boot", "booted"},
    {"stat.geotag", "site::room"},
    {"stat.publishtimestamp", "[1-9][0-9]{12}"},
    {"stat.balancer.running", "0"},
    {"stat.disk.iops", "[0-9]+"},
    {"stat.disk.bw", "[0-9]+"},
    {"stat.http.port", "8001"},
    {"stat.ropen.hotfiles", "3:0000abcd 1:00000012 "},
    {"stat.wopen.hotfiles", " "},
  };

  for (const auto& w : wants) {
    std::string value;
    ASSERT_TRUE(mBroker.hget(subject, w.key, value)) << w.key;
    EXPECT_TRUE(std::regex_match(value, std::regex(w.pattern)))
        << w.key << "=\"" << value << "\"";
  }

  // free and used bytes add up to the capacity
  auto num = [&](const char* key) {
    std::string value;
    EXPECT_TRUE(mBroker.hget(subject, key, value)) << key;
    return std::stoull(value);
  };
  EXPECT_EQ(num("stat.statfs.freebytes") + num("stat.statfs.usedbytes"),
            num("stat.statfs.capacity"));
  // the node statistics went out in the same cycle
  EXPECT_TRUE(mBroker.waitValue(kFsMonNodeHash, "stat.publishtimestamp", v));
  gOFS.openedForReading.down(7, 0xabcd);
  gOFS.openedForReading.down(7, 0xabcd);
  gOFS.openedForReading.down(7, 0xabcd);
  gOFS.openedForReading.down(7, 0x12);
}

TEST_F(FsMonitorTest, ConsistencyCountersOnlyWhileBooted)
{
  FileSystem* up = AddFs(1, "up", true, "rw");
  FileSystem* down = AddFs(2, "down", false, "rw");
  up->mInconsistencyStats["orphans_n"] = 4;
  down->mInconsistencyStats["orphans_n"] = 4;
  const auto a = mStorage->GetFsStatistics(up);
  const auto b = mStorage->GetFsStatistics(down);
  ASSERT_TRUE(a.count("stat.fsck.orphans_n"));
  EXPECT_EQ(a.at("stat.fsck.orphans_n"), "4");

  for (const auto& [k, v] : b) {
    EXPECT_NE(k.rfind("stat.fsck.", 0), 0u) << k;
  }

  EXPECT_EQ(b.at("stat.boot"), "down");
  EXPECT_TRUE(mStorage->GetFsStatistics(nullptr).empty());
}

TEST_F(FsMonitorTest, FullAndNearlyFullVerdicts)
{
  FileSystem* fs = AddFs(3, "fs3", true, "rw");
  const long long GiB = 1073741824ll;
  struct Case {
    const char* env;       // KIV_FS_FULL_SIZE_IN_GB or null
    long long free;        // published free bytes, -1: key absent
    long long headroom;
    bool full;
    bool warn;
  } cases[] = {
    {nullptr, 6 * GiB, 0, false, false},
    {nullptr, 4 * GiB, 0, true, false},
    {"10", 6 * GiB, 0, true, false},
    {nullptr, 2 * GiB, 3 * GiB, true, true},
    {nullptr, GiB / 2, 0, true, true},
    {nullptr, 2 * GiB, GiB, true, false},
    {nullptr, 0, 0, true, true},
  };

  for (const auto& c : cases) {
    if (c.env) {
      setenv("KIV_FS_FULL_SIZE_IN_GB", c.env, 1);
    } else {
      unsetenv("KIV_FS_FULL_SIZE_IN_GB");
    }

    fs->SetString("stat.statfs.freebytes", std::to_string(c.free), false);
    fs->SetString("headroom", std::to_string(c.headroom), false);
    mStorage->CheckFilesystemFullness(fs, 3);
    std::lock_guard<std::mutex> lock(mStorage->mFsFullMapMutex);
    EXPECT_EQ(mStorage->mFsFullMap[3], c.full) << c.free << " env " <<
        (c.env ? c.env : "-");
    EXPECT_EQ(mStorage->mFsFullWarnMap[3], c.warn) << c.free << " headroom "
        << c.headroom;
  }

  // a file system that never published its free bytes gets no verdict
  FileSystem* fresh = AddFs(4, "fs4", true, "rw");
  mStorage->CheckFilesystemFullness(fresh, 4);
  std::lock_guard<std::mutex> lock(mStorage->mFsFullMapMutex);
  EXPECT_EQ(mStorage->mFsFullMap.count(4), 0u);
  EXPECT_EQ(mStorage->mFsFullWarnMap.count(4), 0u);
}

TEST_F(FsMonitorTest, ScrubCycleProbesWritableBootedFileSystemsAndBroadcastsFailures)
{
  FileSystem* good = AddFs(1, "good", true, "rw");
  FileSystem* bad = AddFs(2, "bad", true, "wo");
  FileSystem* ro = AddFs(3, "ro", true, "ro");
  FileSystem* off = AddFs(4, "notbooted", false, "rw");
  FileSystem* marked = AddFs(5, "marked", true, "rw");
  std::ofstream(marked->getStoragePath() + "/.kivnoscrub").close();
  // a directory where the first re-write file belongs cannot be written
  std::filesystem::create_directories(bad->getStoragePath() +
                                      "/scrub.re-write.1");
  Scrubber scrubber;
  scrubber.SetPause([](std::chrono::milliseconds) {});
  const auto failed = mStorage->ScrubCycle(scrubber);
  EXPECT_EQ(failed, std::vector<unsigned long> {2});
  auto exists = [](FileSystem * fs, const char* name) {
    struct stat st;
    return lstat((fs->getStoragePath() + "/" + name).c_str(), &st) == 0;
  };
  // the scratch disk is not empty: at least one pair on the probed root
  struct stat st;
  ASSERT_EQ(lstat((good->getStoragePath() + "/scrub.write-once.1").c_str(),
                  &st), 0);
  EXPECT_EQ(st.st_size, 1048576);
  EXPECT_TRUE(exists(good, "scrub.re-write.1"));
  EXPECT_FALSE(exists(ro, "scrub.write-once.1"));
  EXPECT_FALSE(exists(off, "scrub.write-once.1"));
  EXPECT_FALSE(exists(marked, "scrub.write-once.1"));
  // the failed probe is the file system's error 5
  EXPECT_EQ(bad->GetString("stat.errc"), "5");
  EXPECT_EQ(bad->GetStatus(), BootStatus::kOpsError);
  EXPECT_EQ(good->GetString("stat.errc"), "");
  EXPECT_EQ(good->GetStatus(), BootStatus::kBooted);
  std::string v;
  EXPECT_TRUE(mBroker.waitValue(bad->getQueuePath(), "stat.errc", v));
  EXPECT_EQ(v, "5");
}

TEST_F(FsMonitorTest, SupervisorStopsOnlyWhenEveryFileSystemStaysDown)
{
  std::vector<long> sleeps;
  auto sleep = [&](std::chrono::seconds s) { sleeps.push_back(s.count()); };
  // no file system: never
  EXPECT_FALSE(mStorage->SuperviseOnce(sleep));
  EXPECT_TRUE(sleeps.empty());
  AddFs(1, "a", false, "rw");
  AddFs(2, "b", false, "rw");
  EXPECT_TRUE(mStorage->SuperviseOnce(sleep));
  EXPECT_EQ(sleeps, (std::vector<long> {60, 10}));
  // one of them boots within the minute
  sleeps.clear();
  auto boot_meanwhile = [&](std::chrono::seconds s) {
    sleeps.push_back(s.count());
    kiv::common::RWMutexReadLock rd(mStorage->mFsMutex, __FUNCTION__,
                                    __FILE__, __LINE__);
    mStorage->mFsMap[2]->SetStatus(BootStatus::kBooted);
  };
  EXPECT_FALSE(mStorage->SuperviseOnce(boot_meanwhile));
  EXPECT_EQ(sleeps, std::vector<long> {60});
  // down but draining does not count
  mStorage->mFsMap[2]->SetStatus(BootStatus::kDown);
  mStorage->mFsMap[2]->SetString("configstatus", "drain", false);
  sleeps.clear();
  EXPECT_FALSE(mStorage->SuperviseOnce(sleep));
}

TEST_F(FsMonitorTest, VarMonitorSwitchesFileSystemsToReadOnlyBelowFivePercent)
{
  FileSystem* rw = AddFs(1, "rw", true, "rw");
  FileSystem* ro = AddFs(2, "ro", true, "ro");
  FileSystem* drain = AddFs(3, "drain", true, "drain");
  MonitorVarPartition<std::vector<FileSystem*>> mon(5.0, 30000000, "/var/");
  unsigned long bfree = 50;
  mon.SetStatvfs([&](const char*, struct statvfs * sv) {
    memset(sv, 0, sizeof(*sv));
    sv->f_blocks = 1000;
    sv->f_bfree = bfree;
    return 0;
  });
  auto to_ro = [](FileSystem * &fs) { Storage::SwitchToReadOnly(fs); };
  // exactly 5.0 % free: nothing happens
  EXPECT_FALSE(mon.CheckOnce(mStorage->mFsVect, mStorage->mFsMutex, to_ro));
  EXPECT_EQ(rw->GetString("configstatus"), "rw");
  bfree = 49;
  EXPECT_TRUE(mon.CheckOnce(mStorage->mFsVect, mStorage->mFsMutex, to_ro));
  EXPECT_EQ(rw->GetString("configstatus"), "ro");
  EXPECT_EQ(ro->GetString("configstatus"), "ro");
  EXPECT_EQ(drain->GetString("configstatus"), "ro");
  // the switch was broadcast
  std::string v;
  EXPECT_TRUE(mBroker.waitValue(rw->getQueuePath(), "configstatus", v));
  EXPECT_EQ(v, "ro");
}

TEST_F(FsMonitorTest, TrimEveryThirtyDaysOnTheInjectedClock)
{
  using namespace std::chrono;
  const auto t0 = system_clock::time_point(seconds(1000000000));
  auto t = t0;
  std::vector<long> sleeps;
  std::vector<long> trims_at;
  mStorage->mWatchdogClock = [&] { return t; };
  mStorage->mWatchdogSleep = [&](seconds s) {
    sleeps.push_back(s.count());
    t += s;
  };
  mStorage->TrimLoop([&] {
    trims_at.push_back(duration_cast<seconds>(t - t0).count());
    t += seconds(5); // a trim takes its time
  }, [&] { return trims_at.size() < 3; });
  // the first trim 30 days after the start, each next one 30 days after
  // the end of the previous
  EXPECT_EQ(trims_at, (std::vector<long> {2592000, 5184005, 7776010}));
  EXPECT_EQ(sleeps, (std::vector<long> {2592000, 2592000, 2592000}));
}

TEST(SupervisorThread, SendsTheStopSignalWhenEveryFileSystemStaysDown)
{
  // the helper runs the supervisor thread body over two file systems that
  // are down while configured read-write; it ends with 42 on SIGQUIT
  // spawned, never forked: see tests/peers/Spawn.hh
  const pid_t pid = testpeers::Spawn({.args = {KIV_SUPERVISOR_HELPER, "down:rw",
                                               "down:rw"}});

  ASSERT_GT(pid, 0);
  int status = 0;
  pid_t done = 0;

  for (int i = 0; i < 600 && done == 0; ++i) {
    done = waitpid(pid, &status, WNOHANG);

    if (done == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the supervisor never sent the stop signal";
  }

  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 42);
}

namespace {

//! The publisher of a storage service on the key-value messaging realm,
//! against a real redis-server as the store: the file systems' hashes live
//! in the store, where the manager defines and removes them
class FsStatisticsOnStore : public ::testing::Test {
protected:
  void SetUp() override
  {
    std::filesystem::create_directories(KIV_MONITOR_SCRATCH);
    std::string tmpl = std::string(KIV_MONITOR_SCRATCH) + "/fsstore.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    mDir = tmpl;
    ASSERT_TRUE(mRedis.start()) << "redis-server did not start";
    tclient::Members members;
    ASSERT_TRUE(members.parse("127.0.0.1:" + std::to_string(mRedis.port)));
    tclient::SubscriptionOptions opts;
    // a store that is gone fails a request after two seconds
    opts.retryStrategy =
      tclient::RetryStrategy::WithTimeout(std::chrono::seconds(2));
    mTsom = std::make_unique<tclient::SharedManager>(members, std::move(opts));
    // no broker here: what the shared-object manager would send goes nowhere
    gOFS.ObjectManager.SetClient(nullptr);
    gOFS.mMessagingRealm = std::make_unique<kiv::mq::MessagingRealm>(
                             &gOFS.ObjectManager, &gOFS.ObjectNotifier, nullptr,
                             mTsom.get());
    mClient = std::make_unique<tclient::TClient>("127.0.0.1", mRedis.port,
              tclient::Options());
    gOFS.mGeoTag = "site::room";
    gOFS.mHttpdPort = 8001;
    mStorage = kiv::test::MakeStorage(mDir + "/md");
    unsetenv("KIV_FS_FULL_SIZE_IN_GB");
  }

  void TearDown() override
  {
    if (mStorage) {
      mStorage->Shutdown();
      mStorage.reset();
    }

    gOFS.mMessagingRealm.reset();
    mClient.reset();
    mTsom.reset();
    mRedis.stop();
    unsetenv("KIV_FS_FULL_SIZE_IN_GB");
    std::error_code ec;
    std::filesystem::remove_all(mDir, ec);
  }

  //! A file system of this node registered under fsid; the name of its hash
  //! in the store
  FileSystem* AddFs(uint32_t fsid, const std::string& name, std::string& hash)
  {
    const std::string root = mDir + "/" + name;
    std::filesystem::create_directories(root);
    hash = "kiv-hash||fs||localhost:1095||" + root;
    return kiv::test::RegisterFs(*mStorage, fsid, root,
                                 gOFS.mMessagingRealm.get());
  }

  tclient::redisReplyPtr Exec(const std::vector<std::string>& args)
  {
    return mClient->execute(tclient::EncodedRequest(args)).get();
  }

  std::map<std::string, std::string> HGetAll(const std::string& hash)
  {
    std::map<std::string, std::string> out;
    auto reply = Exec({"HGETALL", hash});

    if (reply && reply->type == REDIS_REPLY_ARRAY) {
      for (size_t i = 0; i + 1 < reply->elements; i += 2) {
        out[std::string(reply->element[i]->str, reply->element[i]->len)] =
          std::string(reply->element[i + 1]->str, reply->element[i + 1]->len);
      }
    }

    return out;
  }

  //! Calls of a command since the last CONFIG RESETSTAT
  long Calls(const std::string& command)
  {
    auto reply = Exec({"INFO", "commandstats"});

    if (!reply || reply->type != REDIS_REPLY_STRING) {
      return -1;
    }

    const std::string text(reply->str, reply->len);
    std::smatch m;

    if (!std::regex_search(text, m, std::regex("cmdstat_" + command +
                           ":calls=([0-9]+)"))) {
      return 0;
    }

    return std::stol(m[1]);
  }

  bool Full(uint32_t fsid, bool* known = nullptr)
  {
    std::lock_guard<std::mutex> lock(mStorage->mFsFullMapMutex);
    auto it = mStorage->mFsFullMap.find(fsid);

    if (known) {
      *known = it != mStorage->mFsFullMap.end();
    }

    return it != mStorage->mFsFullMap.end() && it->second;
  }

  std::string mDir;
  testpeers::RedisServer mRedis;
  std::unique_ptr<tclient::SharedManager> mTsom;
  std::unique_ptr<tclient::TClient> mClient;
  std::unique_ptr<Storage> mStorage;
};

} // namespace

// Each cycle writes a file system's statistics into its hash in the store as
// one MULTI/EXEC block, next to the manager's keys; a hash the manager has
// not defined or has removed is not created; the full verdict is judged from
// what the store held before the cycle's block.
TEST_F(FsStatisticsOnStore, OneBlockPerCycleIntoDefinedHashesAndVerdictsReadTheStore)
{
  std::string defined_hash, removed_hash;
  FileSystem* defined = AddFs(7, "fs7", defined_hash);
  FileSystem* removed = AddFs(8, "fs8", removed_hash);
  // the manager defines file system 7 only; the free space last published
  // for it says full
  ASSERT_TRUE(Exec({"HSET", defined_hash, "id", "7", "configstatus", "rw",
                    "stat.statfs.freebytes", "0"}));
  ASSERT_TRUE(Exec({"CONFIG", "RESETSTAT"}));
  gOFS.openedForReading.up(7, 0xabcd);
  mStorage->PublishFileSystems();
  gOFS.openedForReading.down(7, 0xabcd);
  EXPECT_TRUE(Full(7));
  // one block for file system 7, nothing at all for file system 8
  EXPECT_EQ(Calls("multi"), 1);
  EXPECT_EQ(Calls("exec"), 1);
  EXPECT_EQ(mClient->exists(removed_hash), 0);
  // every statistic of the cycle, each in its own HSET of the block, beside
  // the manager's keys
  const auto stored = HGetAll(defined_hash);
  const auto expected = mStorage->GetFsStatistics(defined);
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(Calls("hset"), static_cast<long>(expected.size()));
  EXPECT_EQ(stored.size(), expected.size() + 2);

  for (const auto& [key, value] : expected) {
    EXPECT_EQ(stored.count(key), 1u) << key;
  }

  EXPECT_EQ(stored.at("id"), "7");
  EXPECT_EQ(stored.at("configstatus"), "rw");
  EXPECT_EQ(stored.at("stat.geotag"), "site::room");
  EXPECT_EQ(stored.at("stat.http.port"), "8001");
  EXPECT_EQ(stored.at("stat.ropen"), "1");
  EXPECT_EQ(stored.at("stat.ropen.hotfiles"), "1:0000abcd ");
  EXPECT_EQ(stored.at("stat.wopen.hotfiles"), " ");
  EXPECT_EQ(stored.at("stat.statfs.capacity"),
            expected.at("stat.statfs.capacity"));
  EXPECT_NE(stored.at("stat.statfs.freebytes"), "0");
  // the next cycle judges the free space the first one stored: not full
  // with a zero limit
  setenv("KIV_FS_FULL_SIZE_IN_GB", "0", 1);
  EXPECT_TRUE(mStorage->PublishFsStatistics(defined));
  EXPECT_FALSE(Full(7));
  EXPECT_FALSE(mStorage->PublishFsStatistics(removed));
  EXPECT_EQ(mClient->exists(removed_hash), 0);
  // the manager removes file system 7: the node does not bring it back
  ASSERT_EQ(mClient->del(defined_hash), 1);
  EXPECT_FALSE(mStorage->PublishFsStatistics(defined));
  EXPECT_EQ(mClient->exists(defined_hash), 0);
  bool known = false;
  EXPECT_FALSE(Full(7, &known));
  EXPECT_TRUE(known);
}

// A store that does not answer fails the publication, and the verdict stays
// what it was: an unanswered read is not a free space of zero
TEST_F(FsStatisticsOnStore, StoreGoneFailsThePublicationAndKeepsTheVerdict)
{
  std::string hash;
  FileSystem* fs = AddFs(7, "fs7", hash);
  ASSERT_TRUE(Exec({"HSET", hash, "id", "7"}));
  setenv("KIV_FS_FULL_SIZE_IN_GB", "0", 1);
  ASSERT_TRUE(mStorage->PublishFsStatistics(fs));
  ASSERT_TRUE(mStorage->PublishFsStatistics(fs));
  bool known = false;
  ASSERT_FALSE(Full(7, &known));
  ASSERT_TRUE(known);
  mRedis.stop();
  EXPECT_FALSE(mStorage->PublishFsStatistics(fs));
  EXPECT_FALSE(Full(7, &known));
  EXPECT_TRUE(known);
}
