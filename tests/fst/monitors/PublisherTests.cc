// The publisher thread of a storage service built in this process: after one
// publish cycle the node's hash holds every node statistics key in its exact
// format, as the loopback test broker sees it.
#include "common/Logging.hh"
#include "fst/Config.hh"
#include "fst/node/XrdFstOfs.hh"
#include "fst/storage/StorageService.hh"
#include "tests/fst/storage/StorageTestUtils.hh"
#include "tests/peers/MqBroker.hh"

#include <XrdVersion.hh>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

using namespace kiv::fst;

namespace {

constexpr const char* kNodeHash = "/config/kivtest/node/pub.test:1095";

class PublisherTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    char tmpl[] = "/var/tmp/kiv_pub.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    mDir = tmpl;
    ASSERT_TRUE(mBroker.start(KIV_MQ_BROKER));
    ASSERT_TRUE(mClient.AddBroker(mBroker.url("/kiv/pub.test:1095/fst")));
    ASSERT_TRUE(mClient.Connect());
    gOFS.ObjectManager.SetClient(&mClient);
    gOFS.mMessagingRealm = std::make_unique<kiv::mq::MessagingRealm>(
                             &gOFS.ObjectManager, &gOFS.ObjectNotifier, &mClient, nullptr);
    // the node hash exists once the manager's keys reached the node
    gOFS.ObjectManager.CreateSharedHash(kNodeHash, "");
    gConfig.KernelVersion = "6.1.0-kivtest";
    gConfig.StartDate = "Mon Dec 14 20:00:00 2026";
    gConfig.KeyTabAdler = "0a1b2c3d";
    gConfig.PublishInterval = 2;
    gConfig.setFstNodeConfigQueue(kNodeHash);
    gOFS.mGeoTag = "site::room";
    gOFS.mHttpdPort = 8001;
    kiv::common::gLogging.SetLogPriority(LOG_INFO);
    setenv("KIV_FST_NETWORK_SPEED", "10000000000", 1);
    setenv("KIV_FST_NETWORK_INTERFACE", "lo", 1);
  }

  void TearDown() override
  {
    if (mStorage) {
      mStorage->mPublisherThread.join();
      mStorage.reset();
    }

    gOFS.mMessagingRealm.reset();
    mClient.Disconnect();
    unsetenv("KIV_FST_NETWORK_SPEED");
    unsetenv("KIV_FST_NETWORK_INTERFACE");
    std::error_code ec;
    std::filesystem::remove_all(mDir, ec);
  }

  std::string mDir;
  testpeers::MqBroker mBroker;
  XrdMqClient mClient;
  std::unique_ptr<Storage> mStorage;
};

} // namespace

TEST_F(PublisherTest, OneCyclePublishesEveryNodeKeyInItsFormat)
{
  const long before = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count();
  // the service object without its other threads; the publisher thread is
  // started as the service starts it
  mStorage = kiv::test::MakeStorage(mDir + "/md");
  mStorage->mPublisherThread.reset(&Storage::Publish, mStorage.get());
  std::string v;
  // the time stamp is the last key of a cycle written in key order
  ASSERT_TRUE(mBroker.waitValue(kNodeHash, "stat.publishtimestamp", v));
  struct Want {
    const char* key;
    const char* pattern;
  } wants[] = {
    {"stat.sys.kernel", "6\\.1\\.0-kivtest"},
    {"stat.sys.vsize", "[1-9][0-9]*"},
    {"stat.sys.rss", "[1-9][0-9]*"},
    {"stat.sys.threads", "[1-9][0-9]*"},
    {"stat.sys.kiv.version", "[^-]+-[^-]+"},
    {"stat.sys.keytab", "0a1b2c3d"},
    {"stat.sys.uptime", ".*load average.*"},
    {"stat.sys.sockets", "[1-9][0-9]*"},
    {"stat.sys.kiv.start", "Mon Dec 14 20:00:00 2026"},
    {"stat.geotag", "site::room"},
    {"http.port", "8001"},
    {"debug.state", "info "},
    {"stat.net.ethratemib", "1192"},
    {"stat.net.inratemib", "[0-9.e+-]+"},
    {"stat.net.outratemib", "[0-9.e+-]+"},
    {"stat.publishtimestamp", "[1-9][0-9]{12}"},
  };

  for (const auto& w : wants) {
    std::string value;
    ASSERT_TRUE(mBroker.hget(kNodeHash, w.key, value)) << w.key;
    EXPECT_TRUE(std::regex_match(value, std::regex(w.pattern)))
        << w.key << "=\"" << value << "\"";
  }

  std::string value;
  ASSERT_TRUE(mBroker.hget(kNodeHash, "stat.sys.rss", value));
  EXPECT_EQ(std::stoull(value) % 4096, 0u);
  // XRootD's version text less its component name
  ASSERT_TRUE(mBroker.hget(kNodeHash, "stat.sys.xrootd.version", value));
  EXPECT_EQ(value, XrdVERSION);
  ASSERT_TRUE(mBroker.hget(kNodeHash, "stat.publishtimestamp", value));
  const long stamp = std::stol(value);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, before + 120000);
}
