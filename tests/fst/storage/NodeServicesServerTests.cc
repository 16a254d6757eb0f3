// Node services through a running node (real xrootd loading the node
// plug-in, the loopback test broker, the scripted manager and the scripted
// key-value peer):
//  - the scanner's namespace pass: an unlinked replica of a living file is
//    queued on the node's deletion queue, removed by the deletion thread and
//    dropped at the manager with its deletion report; a ghost replica is
//    removed through the node's removal, whose deletion report reaches the
//    report queue;
//  - on the key-value messaging realm, where the node publishes no
//    statistics, the node still judges its file systems full from the
//    statistics it computes, and refuses writes on a full one.
#include "namespace/ns_telddb/persistency/RequestBuilder.hh"
#include "proto/FileMdProto.pb.h"
#include "standin/libKivCommon/SymKey.hh"
#include "standin/libKivNsCommon/MetadataFetcher.hh"
#include "tclient/Reply.hh"
#include "tclient/TClient.hh"
#include "tests/fst/filemd/resync_MgmPeer.hh"
#include "tests/peers/ServerStart.hh"
#include "tests/fst/node/NodeLauncher.hh"
#include "tests/tclient/TestServers.hh"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

using kiv::common::SymKey;
using kiv::test::NodeLauncher;

namespace {

using namespace std::chrono_literals;

const char* kPassword = "node-services-secret";

//! Data path of fid below a file-system root
std::string ReplicaPath(const std::string& root, uint64_t fid)
{
  char buf[64];
  snprintf(buf, sizeof(buf), "/%08llx/%08llx",
           (unsigned long long) (fid / 10000), (unsigned long long) fid);
  return root + buf;
}

//! A file of the node's account with content
void PutReplica(const std::string& path, const std::string& content)
{
  const std::string dir = path.substr(0, path.rfind('/'));
  mkdir(dir.c_str(), 0755);
  ASSERT_EQ(chown(dir.c_str(), NodeLauncher::kNodeUid, NodeLauncher::kNodeGid),
            0);
  {
    std::ofstream out(path, std::ios::binary);
    out << content;
  }
  ASSERT_EQ(chown(path.c_str(), NodeLauncher::kNodeUid, NodeLauncher::kNodeGid),
            0);
}

//! A node with its manager and the key-value peer
class NodeServices : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_TRUE(mKv.start({"--password", kPassword}));
    tclient::Options opts;
    opts.chainHmacHandshake(kPassword);
    mClient = std::make_unique<tclient::TClient>("127.0.0.1", mKv.port,
                                                 std::move(opts));
    const std::string perr = mMgm.Start();

    if (!perr.empty()) {
      KIV_SERVER_DID_NOT_START(perr);
    }

    mNode.AddConfigLine("fstofs.tdrcluster 127.0.0.1:" +
                        std::to_string(mKv.port));
    mNode.AddConfigLine(std::string("fstofs.tdrpassword ") + kPassword);
  }

  void StartOrSkip()
  {
    const std::string err = mNode.Start(KIV_NODE_PLUGIN);

    if (err == "exited") {
      FAIL() << "node refused to start:\n" << mNode.Output();
    }

    if (!err.empty()) {
      KIV_SERVER_DID_NOT_START(err);
    }

    const std::string tail = ":" + std::to_string(mNode.Port()) + "/fst";

    for (const auto& s : mNode.Broker().subscriptions()) {
      if (s[0].size() > tail.size() && s[0].rfind("/kiv/", 0) == 0 &&
          s[0].compare(s[0].size() - tail.size(), tail.size(), tail) == 0) {
        mHostPort = s[0].substr(5, s[0].size() - 5 - 4);
      }
    }

    ASSERT_FALSE(mHostPort.empty()) << mNode.Output();
  }

  //! A labelled file-system root of the node's account
  std::string MakeRoot(const std::string& name, const std::string& uuid)
  {
    const std::string root = mNode.Dir() + "/data/" + name;
    EXPECT_EQ(mkdir(root.c_str(), 0700), 0);
    EXPECT_EQ(
      chown(root.c_str(), NodeLauncher::kNodeUid, NodeLauncher::kNodeGid), 0);
    std::ofstream label(root + "/.kivfsuuid", std::ios::binary);
    label << uuid << '\0';
    return root;
  }

  bool Exec(const std::vector<std::string>& args)
  {
    auto reply = mClient->execute(tclient::EncodedRequest(args)).get();
    return reply && reply->type != REDIS_REPLY_ERROR;
  }

  //! Value of a key of a hash in the key-value store ("" when none)
  std::string HGet(const std::string& hash, const std::string& key)
  {
    auto reply = mClient->exec("HGET", hash, key).get();

    if (reply && reply->type == REDIS_REPLY_STRING) {
      return std::string(reply->str, reply->len);
    }

    return "";
  }

  //! Namespace record of fid in container cid, as the store keeps it
  bool PutNamespaceRecord(uint64_t fid, uint64_t cid)
  {
    kiv::ns::FileMdProto p;
    p.set_id(fid);
    p.set_cont_id(cid);
    p.set_size(7);
    return Exec({"LHSET", kiv::RequestBuilder::sFileKey, std::to_string(fid),
                 "1",
                 kiv::MetadataFetcher::frameRecord(p.SerializeAsString())});
  }

  //! Wait up to limit until the manager received a query containing text
  bool WaitQuery(const std::string& text, std::chrono::seconds limit = 90s)
  {
    const auto end = std::chrono::steady_clock::now() + limit;

    while (std::chrono::steady_clock::now() < end) {
      if (mMgm.Queries().find(text) != std::string::npos) {
        return true;
      }

      std::this_thread::sleep_for(50ms);
    }

    return false;
  }

  //! Wait up to limit until a message body sent through the broker holds
  //! every one of texts; that body, or "" when none came
  std::string WaitMessage(const std::vector<std::string>& texts,
                          std::chrono::seconds limit = 90s)
  {
    const auto end = std::chrono::steady_clock::now() + limit;

    while (std::chrono::steady_clock::now() < end) {
      for (const auto& m : mNode.Broker().sent()) {
        if (m.size() < 3) {
          continue;
        }

        bool all = true;

        for (const auto& t : texts) {
          all = all && m[2].find(t) != std::string::npos;
        }

        if (all) {
          return m[2];
        }
      }

      std::this_thread::sleep_for(100ms);
    }

    return "";
  }

  static bool WaitGone(const std::string& path, std::chrono::seconds limit)
  {
    const auto end = std::chrono::steady_clock::now() + limit;
    struct stat st;

    while (std::chrono::steady_clock::now() < end) {
      if (lstat(path.c_str(), &st) != 0) {
        return true;
      }

      std::this_thread::sleep_for(50ms);
    }

    return false;
  }

  testpeers::ScriptedPeer mKv;
  std::unique_ptr<tclient::TClient> mClient;
  kiv::test::MgmPeer mMgm;
  NodeLauncher mNode;
  std::string mHostPort;
};

} // namespace

TEST_F(NodeServices, NamespacePassDeletesUnlinkedReplicasAndReportsThem)
{
  mNode.SetManager(mMgm.HostPort());
  StartOrSkip();
  const std::string uuid = "5b0c1d2e-3f40-4a5b-8c6d-7e8f90a1b2c3";
  const std::string root = MakeRoot("fs09", uuid);
  // 0x1a: a file that lives on; only this replica was unlinked and its
  // deletion was lost. 0x1b: unknown to the namespace (a ghost).
  const uint64_t living = 0x1a, ghost = 0x1b;
  PutReplica(ReplicaPath(root, living), "payload");
  PutReplica(ReplicaPath(root, ghost), "ghost!");
  ASSERT_TRUE(PutNamespaceRecord(living, 5));
  const std::string fsq = "/kiv/" + mHostPort + "/fst" + root;
  auto& broker = mNode.Broker();
  ASSERT_TRUE(broker.hset(fsq, "configstatus", "rw"));
  ASSERT_TRUE(broker.hset(fsq, "id", "9"));
  ASSERT_TRUE(broker.hset(fsq, "uuid", uuid));
  ASSERT_TRUE(broker.hset(fsq, "bootsenttime", "1700000000"));
  std::string status;

  for (int i = 0; i < 600 && status != "booted"; ++i) {
    std::this_thread::sleep_for(100ms);
    broker.hget(fsq, "stat.boot", status);
  }

  ASSERT_EQ(status, "booted") << mNode.Output();
  ASSERT_TRUE(Exec({"SADD", "fsview:9:unlinked", std::to_string(living),
                    std::to_string(ghost)}));
  // a namespace pass every 2 seconds
  ASSERT_TRUE(broker.hset(fsq, "scan_ns_interval", "2"));
  ASSERT_TRUE(mNode.WaitForText("msg=\"resubmit for deletion\" fxid=0000001a "
                                "fsid=9",
                                90s))
    << mNode.Output();
  // the deletion thread removes it and tells the manager, with the report
  const std::string drop = "/?mgm.pcmd=drop&mgm.fsid=9&mgm.fid=0000001a&"
                           "mgm.localprefix=" +
                           root + "&mgm.report=";
  ASSERT_TRUE(WaitQuery(drop)) << mMgm.Queries() << mNode.Output();
  EXPECT_TRUE(WaitGone(ReplicaPath(root, living), 10s));
  const std::string q = mMgm.Queries();
  const size_t at = q.find(drop) + drop.size();
  std::string report;
  ASSERT_TRUE(
    SymKey::ZDeBase64(q.substr(at, q.find_first_of("&\n", at) - at), report))
    << q;
  EXPECT_NE(report.find("&fid=26&fxid=0000001a&fsid=9&"), std::string::npos)
    << report;
  EXPECT_NE(report.find("&dsize=7&sec.app=deletion"), std::string::npos)
    << report;
  // the ghost is removed through the node's removal: its deletion report
  // goes out as a report message
  const std::string ghost_report =
    WaitMessage({"&fid=27&fxid=0000001b&fsid=9&", "&dsize=6&sec.app=deletion"});
  EXPECT_NE(ghost_report, "") << mNode.Output();
  EXPECT_TRUE(WaitGone(ReplicaPath(root, ghost), 10s));
  EXPECT_NE(mNode.Output().find("msg=\"cleanup ghost unlinked file\" "
                                "fxid=0000001b fsid=9"),
            std::string::npos);
  // the living file's replica was never removed by the scanner itself
  EXPECT_EQ(q.find("mgm.fid=0000001b"), std::string::npos) << q;
}

TEST_F(NodeServices, KeyValueRealmNodeRefusesWritesOnAFullFileSystem)
{
  ASSERT_TRUE(Exec({"SET", "kiv-instance-name", "testinst"}));
  mNode.SetEnv("KIV_USE_MQ_ON_TDR", "1");
  // every test disk counts as full below a million GiB free
  mNode.SetEnv("KIV_FS_FULL_SIZE_IN_GB", "1000000");
  mNode.AddConfigLine("fstofs.autoboot true");
  StartOrSkip();
  std::string key;
  std::random_device rd;

  for (int i = 0; i < 32; ++i) {
    key += static_cast<char>(rd() & 0xff);
  }

  const std::string nodeHash = "kiv-hash||node||" + mHostPort;
  ASSERT_TRUE(Exec({"HSET", nodeHash, "symkey", SymKey::Base64Encode(key)}));
  ASSERT_TRUE(Exec({"HSET", nodeHash, "manager", mMgm.HostPort()}));
  ASSERT_TRUE(mNode.WaitForText("key=manager, value=" + mMgm.HostPort(), 60s))
    << mNode.Output();
  const std::string uuid = "3c4d5e6f-7a8b-4c9d-8e0f-a1b2c3d4e5f6";
  const std::string root = MakeRoot("fs07", uuid);
  const std::string hash = "kiv-hash||fs||" + mHostPort + "||" + root;
  ASSERT_TRUE(
    Exec({"HSET", hash, "configstatus", "rw", "id", "7", "uuid", uuid}));
  std::string status;

  for (int i = 0; i < 1200 && status != "booted"; ++i) {
    std::this_thread::sleep_for(100ms);
    status = HGet(hash, "stat.boot");
  }

  ASSERT_EQ(status, "booted") << mNode.Output();
  // judged from the statistics a publisher cycle stored in the hash
  ASSERT_TRUE(mNode.WaitForText("msg=\"file system fill status changed\" "
                                "fsid=7 full=1 nearly_full=",
                                90s))
    << mNode.Output();
  const std::string freebytes = HGet(hash, "stat.statfs.freebytes");
  EXPECT_FALSE(freebytes.empty());
  EXPECT_EQ(freebytes.find_first_not_of("0123456789"), std::string::npos)
    << freebytes;
  EXPECT_NE(HGet(hash, "stat.statfs.capacity"), "");
  EXPECT_NE(HGet(hash, "stat.publishtimestamp"), "");
  EXPECT_EQ(HGet(hash, "id"), "7");
  // an upload is refused, nothing is committed
  const uint64_t fid = 0x7001;
  const std::string cap =
    "mgm.path=/kiv/test/f28673&mgm.manager=" + mMgm.HostPort() +
    "&mgm.fid=7001&mgm.cid=5"
    "&mgm.sec=unix|root|localhost|||||xrdcp&mgm.lid=2"
    "&mgm.ruid=0&mgm.rgid=0&mgm.uid=0&mgm.gid=0"
    "&mgm.fsid=7&mgm.bookingsize=0&mgm.access=create";
  SymKey sym(key, 0);
  const std::string url = "root://" + mNode.HostPort() + "//kiv/test/f28673?" +
                          SymKey::SealCapability(cap, sym, time(nullptr) + 600);
  const std::string local = mNode.Dir() + "/upload.bin";
  {
    std::ofstream out(local, std::ios::binary);
    out << std::string(100000, 'x');
  }
  auto [st, out] =
    testpeers::RunCollectingOutput({.args = {"xrdcp", "-f", "-s", local, url}});
  EXPECT_NE(testpeers::ExitCode(st), 0) << out;
  EXPECT_NE(out.find("disk space (headroom) exceeded"), std::string::npos)
    << out << mNode.Output();
  EXPECT_EQ(mMgm.Queries().find("mgm.pcmd=commit"), std::string::npos)
    << mMgm.Queries();
  struct stat rst;
  const bool present = lstat(ReplicaPath(root, fid).c_str(), &rst) == 0;
  EXPECT_TRUE(!present || rst.st_size == 0) << "replica holds data";
}
