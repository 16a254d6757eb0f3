// One file's manager view: the "getfmd" query against a scripted manager
// (real xrootd with a test plug-in) and the record outcomes of ResyncMgm.
#include "fst/Config.hh"
#include "fst/filemd/FmdMgmHandler.hh"
#include "tests/fst/filemd/TestLog.hh"
#include "tests/peers/ServerStart.hh"
#include "tests/fst/filemd/resync_MgmPeer.hh"
#include "tests/fst/filemd/resync_TestStore.hh"

#include <XrdCl/XrdClDefaultEnv.hh>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

using kiv::common::FmdHelper;
using kiv::fst::FmdMgmHandler;
using kiv::test::LogWatch;
using kiv::test::MgmPeer;
using kiv::test::ResyncTestStore;

namespace {

//! Manager record text of file fid with size and locations
std::string Record(uint64_t fid, uint64_t size, const std::string& loc,
                   uint32_t lid = 0x100112)
{
  // The prefix marks a good reply; what follows are the keys EnvMgmToFmd needs. The 12 checksum
  // digits come back as "01020304" because the default lid names adler, which keeps 8.
  return std::string(FmdMgmHandler::sGetFmdOkPrefix) + "id=" +
         std::to_string(fid) + "&cid=9&ctime=1700000001&ctime_ns=1"
         "&mtime=1700000002&mtime_ns=2&size=" + std::to_string(size) +
         "&checksum=01020304ffff&lid=" + std::to_string(lid) +
         "&uid=11&gid=12&location=" + loc;
}

// gtest builds a new fixture for each test, so each starts with its own server, an empty query log
// and no scripted replies.
class MgmResyncTest : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    // Fail connections fast and forget failed streams at once, so that a
    // manager that comes up is reached by the next retry.
    auto* env = XrdCl::DefaultEnv::GetEnv();
    // The default environment is shared by the whole process, so these values stay in force after
    // this suite.
    env->PutInt("ConnectionWindow", 1);
    env->PutInt("ConnectionRetry", 1);
    env->PutInt("StreamErrorWindow", 0);
    env->PutInt("RequestTimeout", 10);
  }

  void SetUp() override
  {
    const std::string err = mPeer.Start();

    if (!err.empty()) {
      KIV_SERVER_DID_NOT_START("scripted manager unavailable: " << err);
    }
  }

  void TearDown() override
  {
    // The configuration is global: a manager left in it would be used by the next test, and
    // RefusedBeforeAnyQuery counts on there being none.
    kiv::fst::gConfig.SetManager("");
  }

  MgmPeer mPeer;
};

} // namespace

TEST_F(MgmResyncTest, QueryNamesTheFileInDecimal)
{
  mPeer.Reply(255, Record(255, 4096, "1,2"));
  FmdHelper fmd(0, 0);
  ASSERT_EQ(FmdMgmHandler::GetMgmFmd(mPeer.HostPort(), 255, fmd), 0);
  // The whole log is compared, so this also shows that a single query was sent.
  EXPECT_EQ(mPeer.Queries(), "/?mgm.pcmd=getfmd&mgm.getfmd.fid=255\n");
  EXPECT_EQ(fmd.mProtoFmd.fid(), 255u);
  EXPECT_EQ(fmd.mProtoFmd.mgmsize(), 4096u);
  EXPECT_EQ(fmd.mProtoFmd.mgmchecksum(), "01020304");
  EXPECT_EQ(fmd.mProtoFmd.locations(), "1,2,");
}

TEST_F(MgmResyncTest, QueryOutcomes)
{
  struct Case {
    const char* name;
    // Different in each row, since reply files stay in the peer's directory for the whole test.
    // Log texts show it in hex, reply texts in decimal: 0x12 is id=18.
    uint64_t fid;
    std::string reply; // "" = nothing scripted: the manager says retc=2
    // ENODATA means the manager answered without a record, whatever its return code; EIO means an
    // error response or a reply that cannot be used.
    int rc;
    const char* log;   // expected log text
  } cases[] = {
    {"known file", 0x10, Record(0x10, 1, "1"), 0, "got metadata from mgm"},
    {"unknown file", 0x11, "", ENODATA, "no metadata info at the mgm"},
    {"other return code", 0x12, "getfmd: retc=22 id=18", ENODATA,
     "resp_buff=\"getfmd: retc=22 id=18\""},
    {"reply about another file", 0x13, Record(0x99, 1, "1"), EIO,
     "received wrong meta data from mgm\" fid=00000013 recv_fid=00000099"},
    {"reply without required keys", 0x14,
     std::string(FmdMgmHandler::sGetFmdOkPrefix) + "id=20&size=1", EIO,
     "failed to parse metadata info\" data=\"id=20&size=1\""},
    {"error response is not retried", 0x15, "@error", EIO,
     "failed to retrieve metadata from mgm"},
    {"reply without data", 0x16, "@empty", ENODATA, "fxid=00000016"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogWatch log;

    if (!c.reply.empty()) {
      mPeer.Reply(c.fid, c.reply);
    }

    FmdHelper fmd(0, 0);
    EXPECT_EQ(FmdMgmHandler::GetMgmFmd(mPeer.HostPort(), c.fid, fmd), c.rc);
    EXPECT_TRUE(log.Has(LOG_DEBUG, c.log) || log.Has(LOG_INFO, c.log) ||
                log.Has(LOG_ERR, c.log)) << log.Dump();
    EXPECT_EQ(log.Count(LOG_INFO, "retry query"), 0u);
  }
}

TEST_F(MgmResyncTest, RefusedBeforeAnyQuery)
{
  FmdHelper fmd(0, 0);
  LogWatch log;
  // The address is good here, so the refusal comes from file id 0 alone.
  EXPECT_EQ(FmdMgmHandler::GetMgmFmd(mPeer.HostPort(), 0, fmd), EINVAL);
  // no manager given and none configured
  EXPECT_EQ(FmdMgmHandler::GetMgmFmd("", 1, fmd), EINVAL);
  EXPECT_TRUE(log.Has(LOG_ERR, "msg=\"no manager info available\""));

  // addresses that would change the request
  for (const char* bad : {"127.0.0.1:1//evil?x=", "host\"; touch x; \"",
                          "user@127.0.0.1"}) {
    EXPECT_EQ(FmdMgmHandler::GetMgmFmd(bad, 1, fmd), EINVAL) << bad;
  }

  EXPECT_TRUE(log.Has(LOG_ERR, "msg=\"invalid URL="));
  // The peer logged nothing, so file id 0 was refused before a query went out, not after a failed
  // one.
  EXPECT_EQ(mPeer.Queries(), "");
}

TEST_F(MgmResyncTest, ConfiguredManagerWhenNoneGiven)
{
  mPeer.Reply(7, Record(7, 3, "4"));
  kiv::fst::gConfig.SetManager(mPeer.HostPort());
  FmdHelper fmd(0, 0);
  EXPECT_EQ(FmdMgmHandler::GetMgmFmd("", 7, fmd), 0);
  EXPECT_EQ(fmd.mProtoFmd.mgmsize(), 3u);
}

TEST_F(MgmResyncTest, ConnectionErrorsAreRetriedUntilTheManagerAnswers)
{
  // Stop ends only the server; the directory and the port reservation remain, so the reply can be
  // written now and Start can use the same port again.
  mPeer.Stop();
  mPeer.Reply(0x21, Record(0x21, 5, "1"));
  // The configured manager is read again on every retry; clearing it ends
  // the retries should the manager fail to come up.
  kiv::fst::gConfig.SetManager(mPeer.HostPort());
  LogWatch log;
  std::atomic<int> rc{-1};
  // Written by the thread and read only after join, so it needs no lock.
  FmdHelper fmd(0, 0);
  std::thread t([&] { rc = FmdMgmHandler::GetMgmFmd("", 0x21, fmd); });

  // wait (bounded) for the first retry, then bring the manager up
  for (int i = 0; i < 300 && !log.Has(LOG_INFO, "retry query"); ++i) {
    // 300 rounds of 100 ms give the first retry up to 30 seconds to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  EXPECT_TRUE(log.Has(LOG_INFO, "msg=\"retry query\" fid=00000021 "
                      "query=\"/?mgm.pcmd=getfmd&mgm.getfmd.fid=33\""))
      << log.Dump();
  const std::string err = mPeer.Start(mPeer.Port());

  if (!err.empty()) {
    kiv::fst::gConfig.SetManager("");
  }

  t.join();
  // Checked only after join: a failing ASSERT returns from the test, and destroying a thread that
  // is still joinable ends the process.
  ASSERT_EQ(err, "");
  EXPECT_EQ(rc.load(), 0);
  EXPECT_EQ(fmd.mProtoFmd.mgmsize(), 5u);
  EXPECT_TRUE(log.Has(LOG_ERR, "msg=\"query error\" fid=00000021"));
}

TEST_F(MgmResyncTest, ResyncMgmOutcomes)
{
  // Locations name file systems by id, so a reply listing 1 is registered here and one listing
  // only 3 or 4 is elsewhere.
  const uint32_t fsid = 1;
  const uint64_t U = FmdHelper::UNDEF;
  // State of the local store before the resync: no record, a record with a disk size of 4096, or a
  // record whose disk size is UNDEF.
  enum Local { kNone, kOnDisk, kNotOnDisk };
  struct Case {
    const char* name;
    std::string reply;  // "" = unknown to the manager
    Local local;
    bool ok;
    bool has_record;    // record present afterwards
    int64_t layouterror;
    uint64_t mgmsize;
    const char* log;
  } cases[] = {
    {"registered here and on disk", Record(1, 4096, "1,2"), kOnDisk, true,
     true, 0, 4096, nullptr},
    {"registered here, never on disk: missing", Record(2, 4096, "1"), kNone,
     true, true, FmdHelper::kMissing, 4096, "msg=\"mark missing replica\""},
    {"registered here, zero size, not on disk: not missing", Record(3, 0, "1"),
     kNone, true, true, 0, 0, nullptr},
    {"unknown to the manager, nothing here", "", kNone, true, false, 0, 0,
     "msg=\"file not found on MGM\""},
    {"unknown to the manager, replica on disk: orphan", "", kOnDisk, true,
     true, FmdHelper::kOrphan, U, nullptr},
    {"unknown to the manager, record without disk view: ghost removed", "",
     kNotOnDisk, true, false, 0, 0, "removing <ghost> entry"},
    {"listed elsewhere, record without disk view: removed",
     Record(7, 10, "3,4"), kNotOnDisk, true, false, 0, 0,
     "msg=\"removing ghost fmd from db\""},
    {"listed elsewhere, nothing here", Record(8, 10, "3"), kNone, true, false,
     0, 0, nullptr},
    {"listed elsewhere, on disk: unregistered", Record(9, 10, "3,"), kOnDisk,
     true, true, FmdHelper::kUnregistered, 10, nullptr},
    {"reply about another file", Record(99, 10, "1"), kOnDisk, false, true,
     0, U, "failed to retrieve MGM fmd for fxid=0000000a"},
    {"manager error", "@error", kOnDisk, false, true, 0, U,
     "failed to retrieve MGM fmd"},
  };
  // Counted up once per row, so the ids written in the table must equal the row's position: a row
  // put in the middle shifts those after it. Row 10 replies with id 99 on purpose and logs its own
  // id as 0000000a.
  uint64_t fid = 0;

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++fid;
    ResyncTestStore store;
    LogWatch log;

    if (!c.reply.empty()) {
      mPeer.Reply(fid, c.reply);
    }

    if (c.local == kOnDisk) {
      store.PutDiskRecord(fid, fsid, 4096);
    } else if (c.local == kNotOnDisk) {
      store.PutDiskRecord(fid, fsid, U);
    }

    std::string before;

    if (store.Has(fid, fsid)) {
      store.Rec(fid, fsid).SerializePartialToString(&before);
    }

    // A file unknown to the manager still counts as a successful resync; in this table only a
    // wrong or failed reply gives false.
    EXPECT_EQ(store.ResyncMgm(fsid, fid, mPeer.HostPort().c_str()), c.ok);
    ASSERT_EQ(store.Has(fid, fsid), c.has_record) << log.Dump();

    if (c.log) {
      EXPECT_TRUE(log.Has(LOG_WARNING, c.log) || log.Has(LOG_ERR, c.log))
          << log.Dump();
    }

    if (!c.ok) {
      std::string after;
      // Both failing rows begin with a record on disk, so there is one to compare.
      store.Rec(fid, fsid).SerializePartialToString(&after);
      EXPECT_EQ(after, before) << "a failed resync changes nothing";
      continue;
    }

    if (c.has_record) {
      const auto& r = store.Rec(fid, fsid);
      EXPECT_EQ(r.layouterror(), c.layouterror);
      EXPECT_EQ(r.mgmsize(), c.mgmsize);

      // The row that keeps a record without a reply is the orphan, which has no manager values to
      // compare.
      if (!c.reply.empty()) {
        EXPECT_EQ(r.mgmchecksum(), "01020304");
        EXPECT_EQ(r.uid(), 11u);
        EXPECT_EQ(r.cid(), 9u);
      }
    }
  }
}

TEST_F(MgmResyncTest, ResyncMgmStoreFailures)
{
  mPeer.Reply(0x31, Record(0x31, 10, "1"));
  {
    ResyncTestStore store;
    // No record exists yet, so the resync has to create one, and that step is made to fail.
    store.mFailCreate = true;
    LogWatch log;
    EXPECT_FALSE(store.ResyncMgm(1, 0x31, mPeer.HostPort().c_str()));
    EXPECT_TRUE(log.Has(LOG_ERR, "failed to create fmd for fxid=00000031"));
  }
  {
    ResyncTestStore store;
    store.PutDiskRecord(0x31, 1, 10);
    // The record is put in place before puts of this file are made to fail, so the failure hits
    // the write of the resync.
    store.mFailPuts.insert(0x31);
    LogWatch log;
    EXPECT_FALSE(store.ResyncMgm(1, 0x31, mPeer.HostPort().c_str()));
    EXPECT_TRUE(log.Has(LOG_ERR, "msg=\"failed to update fmd with mgm info\" "
                        "fxid=00000031"));
    // The size 10 of the reply did not get into the stored record.
    EXPECT_EQ(store.Rec(0x31, 1).mgmsize(), FmdHelper::UNDEF);
  }
}
