// The scanner's key-value operations against a real redis-server on a free
// loopback port: reading the file-system sets, pushing the fsck sets.
#include "fst/ScanDir.hh"
#include "fst/ScanDirServices.hh"
#include "fst/XrdFstOfs.hh"
#include "tclient/TClient.hh"
#include "tests/fst/filemd/TestLog.hh"
#include "tests/tclient/TestServers.hh"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

using kiv::fst::ScanDir;
using kiv::fst::ScanDirServices;
using kiv::fst::gOFS;

namespace {

class ScanDirKv : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_TRUE(mServer.start()) << "redis-server did not start";
    mClient = std::make_shared<tclient::TClient>("127.0.0.1", mServer.port,
              tclient::Options());
    ASSERT_TRUE(mClient->checkConnection(std::chrono::seconds(10)).ok());
    gOFS.mFsckTcli = mClient;
    gOFS.mFmdHandler = nullptr; // records in attributes (no LevelDB store)
  }

  void TearDown() override
  {
    gOFS.mFsckTcli.reset();
    mClient.reset();
    mServer.stop();
  }

  tclient::redisReplyPtr Run(const std::vector<std::string>& cmd)
  {
    auto fut = mClient->execute(tclient::EncodedRequest(cmd));

    if (fut.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "no reply in time";
      return nullptr;
    }

    return fut.get();
  }

  std::set<std::string> Members(const std::string& key)
  {
    std::set<std::string> out;
    auto reply = Run({"SMEMBERS", key});

    if (reply && reply->type == REDIS_REPLY_ARRAY) {
      for (size_t i = 0; i < reply->elements; ++i) {
        out.emplace(reply->element[i]->str, reply->element[i]->len);
      }
    }

    return out;
  }

  testpeers::RedisServer mServer;
  std::shared_ptr<tclient::TClient> mClient;
};

} // namespace

TEST_F(ScanDirKv, CollectNsFidsReadsTheWholeSet)
{
  kiv::test::LogWatch watch;
  std::vector<std::string> sadd = {"SADD", "fsview:3:files", "junk", "0x5"};

  for (int i = 1; i <= 2500; ++i) {
    sadd.push_back(std::to_string(i * 7));
  }

  auto r = Run(sadd);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->integer, 2502);
  ASSERT_TRUE(Run({"SADD", "fsview:3:unlinked", "42"}));
  ScanDir sd("/tmp", 3, nullptr, false, 60, 0, true);
  std::vector<uint64_t> fids = sd.CollectNsFids("files");
  std::sort(fids.begin(), fids.end());
  ASSERT_EQ(fids.size(), 2500u);
  EXPECT_EQ(fids.front(), 7u);
  EXPECT_EQ(fids.back(), 17500u);
  EXPECT_EQ(sd.CollectNsFids("unlinked"), std::vector<uint64_t> {42});
  EXPECT_TRUE(watch.Has(LOG_ERR, "member=\"junk\""));
  EXPECT_TRUE(sd.CollectNsFids("files2").empty());
}

TEST_F(ScanDirKv, PushToTdrAddsFidFsidMembers)
{
  ScanDirServices svc;
  ScanDirServices::FidSetMap fidset;
  fidset["rep_missing_n"] = {1, 2};
  fidset["d_cx_diff"] = {};
  fidset["blockxs_err"] = {18446744073709551615ull};
  ASSERT_TRUE(svc.PushToTdr(9, fidset));
  EXPECT_EQ(Members("fsck:rep_missing_n"), (std::set<std::string>{"1:9", "2:9"}));
  EXPECT_EQ(Members("fsck:blockxs_err"),
            (std::set<std::string>{"18446744073709551615:9"}));
  auto exists = Run({"EXISTS", "fsck:d_cx_diff"});
  ASSERT_TRUE(exists);
  EXPECT_EQ(exists->integer, 0);
  // an empty map: nothing to do
  EXPECT_TRUE(svc.PushToTdr(9, {}));
  // the store refuses (wrong type of key): reported as a failure
  ASSERT_TRUE(Run({"SET", "fsck:unreg_n", "text"}));
  ScanDirServices::FidSetMap bad;
  bad["unreg_n"] = {5};
  EXPECT_FALSE(svc.PushToTdr(9, bad));
}

// With the store reachable but no namespace fetch in this build, a missing
// replica is never taken for a ghost: nothing is removed or dropped.
TEST_F(ScanDirKv, NamespaceFetchFailureIsNoGhost)
{
  kiv::test::LogWatch watch;
  ASSERT_TRUE(Run({"SADD", "fsview:4:files", "291"}));
  ASSERT_TRUE(Run({"SADD", "fsview:4:unlinked", "292"}));
  ScanDir sd("/tmp/kiv-scandir-no-such-root", 4, nullptr, false, 60, 0, true);
  sd.AccountMissing();
  sd.CleanupUnlinked();
  EXPECT_EQ(watch.Count(LOG_ERR, "msg=\"failed to fetch namespace record, "
                        "entry skipped\""), 2u) << watch.Dump();
  EXPECT_FALSE(watch.Has(LOG_ERR, "failed to drop ghost entry"));
}
