// The scanner's key-value operations against a real redis-server on a free
// loopback port: reading the file-system sets, pushing the fsck sets; and
// fetching namespace records for the namespace pass, against the scripted
// key-value peer (records in the locality hash).
#include "console/commands/ICmdHelper.hh"
#include "fst/ScanDir.hh"
#include "fst/ScanDirServices.hh"
#include "fst/node/XrdFstOfs.hh"
#include "namespace/interface/MDException.hh"
#include "namespace/ns_telddb/persistency/RequestBuilder.hh"
#include "proto/FileMdProto.pb.h"
#include "standin/libKivNsCommon/MetadataFetcher.hh"
#include "tclient/TClient.hh"
#include "tests/fst/filemd/KvPeers.hh"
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
  //! Start the store; its port, or -1
  virtual int StartStore()
  {
    return mServer.start() ? mServer.port : -1;
  }

  void SetUp() override
  {
    const int port = StartStore();
    ASSERT_GT(port, 0) << "the key-value store did not start";
    mClient = std::make_shared<tclient::TClient>("127.0.0.1", port,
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

namespace {

//! Node services on the real store (sets, namespace records) that record
//! what the scanner would change around it instead of doing it
class KvRecordingServices : public ScanDirServices {
public:
  int RemoveReplica(const std::string&, uint64_t fid, kiv::fst::fsid_t,
                    std::string&) override
  {
    removed.push_back(fid);
    return 0;
  }

  void AddDeletion(kiv::fst::fsid_t, uint64_t fid, const std::string&) override
  {
    deleted.push_back(fid);
  }

  int ExecuteManagerCommand(ICmdHelper& cmd) override
  {
    const auto& fs = cmd.GetRequest().fs();
    EXPECT_EQ(fs.subcmd_case(), kiv::console::FsProto::kDropghosts);
    dropped.insert(dropped.end(), fs.dropghosts().fids().begin(),
                   fs.dropghosts().fids().end());
    return 0;
  }

  std::string GetManager() override { return ""; }

  std::vector<uint64_t> removed;
  std::vector<uint64_t> deleted;
  std::vector<uint64_t> dropped;
};

//! Error number of the namespace exception of GetContainerId, or -1 with
//! the container id in cid when it returns
int FetchErrno(ScanDirServices& svc, uint64_t fid, uint64_t& cid)
{
  try {
    cid = svc.GetContainerId(fid);
    return -1;
  } catch (const kiv::MDException& e) {
    return e.getErrno();
  }
}

} // namespace

//! Namespace records live in the store's locality hash: these tests run on
//! the scripted peer, which speaks the locality-hash commands.
class ScanDirNsFetch : public ScanDirKv {
protected:
  virtual std::vector<std::string> PeerOptions() const { return {}; }

  int StartStore() override
  {
    return mPeer.Start(PeerOptions()).empty() ? mPeer.Port() : -1;
  }

  //! Namespace record of fid with container id cid, framed as the store
  //! keeps it
  void PutRecord(uint64_t fid, uint64_t cid)
  {
    kiv::ns::FileMdProto p;
    p.set_id(fid);
    p.set_cont_id(cid);
    p.set_size(4);
    PutValue(fid, kiv::MetadataFetcher::frameRecord(p.SerializeAsString()));
  }

  void PutValue(uint64_t fid, const std::string& value)
  {
    auto r = Run({"LHSET", kiv::RequestBuilder::sFileKey, std::to_string(fid),
                  "1", value});
    ASSERT_TRUE(r && r->type == REDIS_REPLY_INTEGER);
  }

  //! A framed record with one payload byte flipped (checksum mismatch)
  static std::string Corrupted(uint64_t fid)
  {
    kiv::ns::FileMdProto p;
    p.set_id(fid);
    p.set_cont_id(9);
    std::string v = kiv::MetadataFetcher::frameRecord(p.SerializeAsString());
    v[8] ^= 0x01;
    return v;
  }

  kiv::test::SpawnedKvPeer mPeer;
};

//! A store without the locality-hash commands (a plain server, a wrong
//! endpoint); records sit in a plain hash of the same name.
class ScanDirNsPlainStore : public ScanDirNsFetch {
protected:
  std::vector<std::string> PeerOptions() const override
  {
    return {"--no-locality-hash"};
  }
};

// The fetch itself: the container id of a stored record; only a record the
// store does not have is ENOENT; damaged values, error replies and a missing
// client are other errors.
TEST_F(ScanDirNsFetch, ContainerIdFromTheStore)
{
  PutRecord(101, 77);
  PutRecord(102, 0);
  PutValue(103, "junk");
  PutValue(104, Corrupted(104));
  PutValue(105, kiv::MetadataFetcher::frameRecord("\xff\xff\xff"));
  ScanDirServices svc;
  struct Case {
    uint64_t fid;
    int err;
    uint64_t cid;
  } cases[] = {
    {101, -1, 77}, {102, -1, 0}, {106, ENOENT, 0},
    {103, EIO, 0}, {104, EIO, 0}, {105, EIO, 0},
  };

  for (const auto& c : cases) {
    uint64_t cid = 12345;
    EXPECT_EQ(FetchErrno(svc, c.fid, cid), c.err) << c.fid;

    if (c.err == -1) {
      EXPECT_EQ(cid, c.cid) << c.fid;
    }
  }

  // an error reply of the store (the record key holds no hash)
  ASSERT_TRUE(Run({"DEL", kiv::RequestBuilder::sFileKey}));
  ASSERT_TRUE(Run({"SET", kiv::RequestBuilder::sFileKey, "text"}));
  uint64_t cid = 0;
  const int err = FetchErrno(svc, 101, cid);
  EXPECT_NE(err, -1);
  EXPECT_NE(err, ENOENT);
  // no key-value client: a failure, not an unknown file
  gOFS.mFsckTcli.reset();
  EXPECT_EQ(FetchErrno(svc, 101, cid), ENOTCONN);
}

// The namespace pass on the store: a record that exists is never a ghost
// (living unlinked replica resubmitted, replica being deleted removed), a
// missing record is a ghost (dropped, unlinked replica removed), a damaged
// value is logged and the entry skipped.
TEST_F(ScanDirNsFetch, NamespacePassOnStoredRecords)
{
  kiv::test::LogWatch watch;
  // "files": 0x11 known (missing on disk, no record store here), 0x12 being
  // deleted, 0x13 ghost, 0x14 damaged
  PutRecord(0x11, 5);
  PutRecord(0x12, 0);
  PutValue(0x14, Corrupted(0x14));
  // "unlinked": 0x21 living, 0x22 being deleted, 0x23 ghost, 0x24 damaged
  PutRecord(0x21, 6);
  PutRecord(0x22, 0);
  PutValue(0x24, "junk");
  ASSERT_TRUE(Run({"SADD", "fsview:4:files", "17", "18", "19", "20"}));
  ASSERT_TRUE(Run({"SADD", "fsview:4:unlinked", "33", "34", "35", "36"}));
  auto svc = std::make_shared<KvRecordingServices>();
  ScanDir sd("/tmp/kiv-scandir-no-such-root", 4, nullptr, false, 60, 0, true,
             svc);
  sd.AccountMissing();
  EXPECT_EQ(svc->removed, std::vector<uint64_t> {0x12});
  EXPECT_EQ(svc->dropped, std::vector<uint64_t> {0x13});
  EXPECT_TRUE(watch.Has(LOG_ERR, "msg=\"failed to create local fmd for missing "
                        "entry\" fxid=00000011")) << watch.Dump();
  EXPECT_TRUE(watch.Has(LOG_ERR, "msg=\"failed to fetch namespace record, "
                        "entry skipped\" fxid=00000014 fsid=4 errc=5"))
      << watch.Dump();
  svc->removed.clear();
  svc->dropped.clear();
  sd.CleanupUnlinked();
  EXPECT_EQ(svc->deleted, std::vector<uint64_t> {0x21});
  EXPECT_EQ(svc->removed, std::vector<uint64_t> {0x23});
  EXPECT_EQ(svc->dropped, std::vector<uint64_t> {0x23});
  EXPECT_TRUE(watch.Has(LOG_INFO, "msg=\"cleanup ghost unlinked file\" "
                        "fxid=00000023"));
  EXPECT_TRUE(watch.Has(LOG_ERR, "msg=\"failed to fetch namespace record, "
                        "entry skipped\" fxid=00000024 fsid=4 errc=5"))
      << watch.Dump();
  EXPECT_EQ(watch.Count(LOG_ERR, "entry skipped"), 2u) << watch.Dump();
}

// A store that answers the locality-hash read with "unknown command": every
// fetch fails with an error other than ENOENT, so no entry is taken for a
// ghost, and the plain hash is never read in its place.
TEST_F(ScanDirNsPlainStore, UnknownCommandIsNeverAMissingRecord)
{
  kiv::ns::FileMdProto p;
  p.set_id(101);
  p.set_cont_id(77);
  ASSERT_TRUE(Run({"HSET", kiv::RequestBuilder::sFileKey, "101",
                   kiv::MetadataFetcher::frameRecord(p.SerializeAsString())}));
  ScanDirServices svc;

  for (uint64_t fid : {101, 102}) {
    uint64_t cid = 12345;
    const int err = FetchErrno(svc, fid, cid);
    EXPECT_NE(err, -1) << fid;
    EXPECT_NE(err, ENOENT) << fid;
  }

  kiv::test::LogWatch watch;
  ASSERT_TRUE(Run({"SADD", "fsview:4:files", "101", "102"}));
  auto rec = std::make_shared<KvRecordingServices>();
  ScanDir sd("/tmp/kiv-scandir-no-such-root", 4, nullptr, false, 60, 0, true,
             rec);
  sd.AccountMissing();
  EXPECT_TRUE(rec->removed.empty());
  EXPECT_TRUE(rec->dropped.empty());
  EXPECT_EQ(watch.Count(LOG_ERR, "entry skipped"), 2u) << watch.Dump();
}
