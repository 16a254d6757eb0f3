// The consistency findings of a real node (xrootd loading the node plug-in,
// the test broker, the scripted manager, the scripted key-value peer, the
// LevelDB record store): every record flagged with a file checksum error is
// in the published "d_cx_diff" counter and in the key-value set
// "fsck:d_cx_diff", also after the node was killed and started again; a
// scanner pass clears a flag only when the replica's bytes are the ones the
// manager accepted; and a read sent the moment the node publishes its file
// system as booted is served.
#include "fst/filemd/FmdDbMapHandler.hh"
#include "namespace/ns_telddb/persistency/RequestBuilder.hh"
#include "proto/FileMdProto.pb.h"
#include "standin/libKivNsCommon/MetadataFetcher.hh"
#include "tclient/Reply.hh"
#include "tclient/TClient.hh"
#include "tests/fst/dataroad/DataRoadNode.hh"
#include "tests/peers/ServerStart.hh"
#include "tests/tclient/TestServers.hh"

#include <XrdCl/XrdClFile.hh>

#include <gtest/gtest.h>
#include <zlib.h>

#include <sys/xattr.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

using kiv::test::Child;
using kiv::test::MgmPeer;
using kiv::test::NodeLauncher;
using kiv::test::Pipe;
using kiv::test::Slurp;

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kFsid = kiv::test::DataRoadNode::kFsid;
const char* kKvPassword = "consistency-count-secret";

using kiv::test::Adler;

//! The checksum as the manager stores it: the bytes of its hexadecimal
//! digits
std::string AdlerBinary(const std::string& data)
{
  const std::string hex = Adler(data);
  std::string bin;

  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bin += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }

  return bin;
}

std::string Member(uint64_t fid)
{
  return std::to_string(fid) + ":" + std::to_string(kFsid);
}

std::string Xattr(const std::string& path, const char* name)
{
  char buf[256];
  const ssize_t n = getxattr(path.c_str(), name, buf, sizeof(buf));
  return n < 0 ? std::string("<absent>") : std::string(buf, n);
}

using kiv::test::Count;

class ConsistencyCount : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_TRUE(mKv.start({"--password", kKvPassword}));
    tclient::Options opts;
    opts.chainHmacHandshake(kKvPassword);
    mKvClient = std::make_unique<tclient::TClient>("127.0.0.1", mKv.port,
                                                   std::move(opts));
    mNode.AddConfigLine("fstofs.tdrcluster 127.0.0.1:" +
                        std::to_string(mKv.port));
    mNode.AddConfigLine(std::string("fstofs.tdrpassword ") + kKvPassword);
    const std::string err = mEnv.Start();

    if (err == "exited") {
      FAIL() << "node refused to start:\n" << mNode.Output();
    }

    if (!err.empty()) {
      KIV_SERVER_DID_NOT_START(err << "\n" << mNode.Output());
    }

    // publish every few seconds instead of every 5 to 15
    ASSERT_TRUE(mNode.Broker().hset("/config/testinst/node/" + mEnv.mHostPort,
                                    "publish.interval", "2"));
  }

  std::string Url(uint64_t fid, const std::string& access,
                  const std::string& opaque = "") const
  {
    return mEnv.Url(fid, mEnv.Cap(fid, access), opaque);
  }

  int Upload(uint64_t fid, const std::string& access, const std::string& data,
             std::string* out = nullptr)
  {
    return mEnv.Upload(Url(fid, access), data, out);
  }

  //! The bytes an XrdCl client reads from the replica; ok false when its
  //! open or read is refused
  std::string XrdClRead(uint64_t fid, bool& ok)
  {
    XrdCl::File f;
    ok = f.Open(Url(fid, "read"), XrdCl::OpenFlags::Read).IsOK();

    if (!ok) {
      return "";
    }

    std::vector<char> buf(1 << 20);
    uint32_t got = 0;
    ok = f.Read(0, buf.size(), buf.data(), got).IsOK();
    const auto closed = f.Close();
    (void) closed;
    return ok ? std::string(buf.data(), got) : "";
  }

  //! Members of a key-value set
  std::set<std::string> Members(const std::string& key)
  {
    std::set<std::string> out;
    auto reply =
      mKvClient->execute(tclient::EncodedRequest({"SMEMBERS", key})).get();

    if (reply && reply->type == REDIS_REPLY_ARRAY) {
      for (size_t i = 0; i < reply->elements; ++i) {
        out.emplace(reply->element[i]->str, reply->element[i]->len);
      }
    }

    return out;
  }

  //! The set "fsck:d_cx_diff" once it holds want (bounded wait); its last
  //! members seen
  std::set<std::string> WaitForMembers(const std::set<std::string>& want)
  {
    std::set<std::string> got;

    for (int i = 0; i < 600; ++i) {
      got = Members("fsck:d_cx_diff");

      if (got == want) {
        break;
      }

      std::this_thread::sleep_for(100ms);
    }

    return got;
  }

  //! The published "d_cx_diff" counter once it reads want (bounded wait)
  std::string WaitForCounter(const std::string& want)
  {
    std::string value;

    for (int i = 0; i < 600 && value != want; ++i) {
      mNode.Broker().hget(mEnv.mFsQueue, "stat.fsck.d_cx_diff", value);

      if (value != want) {
        std::this_thread::sleep_for(100ms);
      }
    }

    return value;
  }

  //! Wait (bounded) until the stat.boot of the file system reads "booted";
  //! false when it does not
  bool WaitForBooted(std::chrono::milliseconds step)
  {
    std::string status;

    for (int i = 0; i < 60000 && status != "booted"; ++i) {
      mNode.Broker().hget(mEnv.mFsQueue, "stat.boot", status);

      if (status != "booted") {
        std::this_thread::sleep_for(step);
      }
    }

    return status == "booted";
  }

  //! Kill the node with SIGKILL and start it again on its directory, broker
  //! and manager; "" once its file system booted again
  std::string CrashAndRestart()
  {
    mNode.Stop(SIGKILL, std::chrono::seconds(0));

    // values the killed node published are not taken for the new one's
    if (!mNode.Broker().hset(mEnv.mFsQueue, "stat.boot", "down") ||
        !mNode.Broker().hset(mEnv.mFsQueue, "stat.fsck.d_cx_diff", "")) {
      return "broker refused a reset";
    }

    const size_t boots = mNode.CountText(NodeLauncher::kBootDone);
    const std::string why = mNode.Start(mEnv.mNodePlugin);

    if (!why.empty()) {
      return why;
    }

    // the killed run's last message may have set the status after the reset
    return WaitForBooted(100ms) &&
           mNode.WaitForMoreText(NodeLauncher::kBootDone, boots,
                                 std::chrono::seconds(60))
           ? "" : "file system not booted again";
  }

  //! The records flagged with a file checksum error in the LevelDB store,
  //! read once the node is stopped
  std::set<uint64_t> FlaggedRecords(const std::vector<uint64_t>& fids)
  {
    mNode.Stop(SIGTERM);
    kiv::fst::FmdDbMapHandler db;
    EXPECT_TRUE(db.SetDBFile(mNode.Dir() + "/md", kFsid));
    std::set<uint64_t> flagged;

    for (uint64_t fid : fids) {
      auto rec = db.LocalRetrieveFmd(fid, kFsid);

      if (rec.first && rec.second.mProtoFmd.filecxerror() != 0) {
        flagged.insert(fid);
      }
    }

    return flagged;
  }

  //! An overwrite in place cut by a kill of the node: the replica is marked
  //! and holds a part of the new bytes
  void OverwriteCutByACrash(uint64_t fid)
  {
    Pipe in;
    Child client;
    auto env = testpeers::CStringArray::Environment();
    env.push_back("XRD_CPCHUNKSIZE=65536");
    env.push_back("XRD_CPPARALLELCHUNKS=1");
    std::string why;
    client.pid =
      testpeers::Spawn({.args = {"xrdcp", "-f", "-s", "-", Url(fid, "update")},
                        .env = env,
                        .stdinFd = in.fd[0],
                        .stdoutFd = -1},
                       &why);
    ASSERT_GT(client.pid, 0) << why;
    const std::string part(256 * 1024, 'b');
    ASSERT_EQ(write(in.fd[1], part.data(), part.size()),
              static_cast<ssize_t>(part.size()));
    bool started = false;

    for (int i = 0; i < 600 && !started; ++i) {
      const std::string now = Slurp(mEnv.ReplicaPath(fid));
      started = !now.empty() && now[0] == 'b';

      if (!started) {
        std::this_thread::sleep_for(50ms);
      }
    }

    ASSERT_TRUE(started) << mNode.Output();
    ASSERT_EQ(CrashAndRestart(), "") << mNode.Output();
    client.Kill();
  }

  //! The namespace record the manager keeps for fid in the key-value store:
  //! its size and checksum, its replica on this node's file system
  bool PutNamespaceRecord(uint64_t fid, const std::string& bytes)
  {
    kiv::ns::FileMdProto p;
    p.set_id(fid);
    p.set_cont_id(5);
    p.set_size(bytes.size());
    p.set_layout_id(2);
    p.set_checksum(AdlerBinary(bytes));
    p.add_locations(kFsid);
    auto reply =
      mKvClient
        ->execute(tclient::EncodedRequest(
          {"LHSET", kiv::RequestBuilder::sFileKey, std::to_string(fid), "1",
           kiv::MetadataFetcher::frameRecord(p.SerializeAsString())}))
        .get();
    return reply && reply->type != REDIS_REPLY_ERROR;
  }

  //! Let the scanner check every replica at every pass (unlimited rate, a
  //! pass every two seconds) and wait for passes more reports that checked
  //! files replicas; false when they did not come
  bool ScannerPasses(size_t files, size_t passes)
  {
    auto& broker = mNode.Broker();
    const std::string needle = "scannedfiles=" + std::to_string(files) + " ";
    const size_t before = Count(mNode.Output(), needle);

    if (!mScanning) {
      EXPECT_TRUE(broker.hset(mEnv.mFsQueue, "scanrate", "0"));
      EXPECT_TRUE(broker.hset(mEnv.mFsQueue, "scaninterval", "1"));
      EXPECT_TRUE(broker.hset(mEnv.mFsQueue, "scan_disk_interval", "2"));
      mScanning = true;
    }

    for (int i = 0; i < 1200; ++i) {
      if (Count(mNode.Output(), needle) >= before + passes) {
        return true;
      }

      std::this_thread::sleep_for(100ms);
    }

    return false;
  }

  testpeers::ScriptedPeer mKv;
  std::unique_ptr<tclient::TClient> mKvClient;
  kiv::test::DataRoadNode mEnv;
  MgmPeer& mMgm = mEnv.mMgm;
  NodeLauncher& mNode = mEnv.mNode;
  bool mScanning = false;
};

} // namespace

// Replicas flagged by a failed overwrite, by an overwrite whose commit the
// manager refused and by an overwrite cut by a kill of the node are counted
// and listed in the key-value set, after each of several restarts alike,
// also once the manager's sync found it does not know them
TEST_F(ConsistencyCount, FlaggedRecordsAreCountedAndListedAfterEveryRestart)
{
  const uint64_t failed = 0xe101, refused = 0xe102, cut = 0xe103,
                 sound = 0xe104;
  const std::vector<uint64_t> fids = {failed, refused, cut, sound};
  std::string out;

  for (uint64_t fid : fids) {
    ASSERT_EQ(Upload(fid, "create", std::string(2 << 20, 'a'), &out), 0) << out;
  }

  // the client's checksum does not match what it sent
  EXPECT_NE(mEnv.Upload(Url(failed, "update", "&mgm.checksum=deadbeef"),
                        "other bytes", &out),
            0)
    << out;
  // the manager refuses the commit of new bytes
  mMgm.Rules("commit mgm.fid=e102& error 22 refused\n");
  EXPECT_NE(Upload(refused, "update", "bytes the manager refused", &out), 0)
    << out;
  mMgm.Rules("");
  EXPECT_EQ(WaitForCounter("2"), "2") << mNode.Output();
  EXPECT_EQ(WaitForMembers({Member(failed), Member(refused)}),
            (std::set<std::string>{Member(failed), Member(refused)}));
  // the manager knows none of these files: its sync marks their records
  // as orphans (a flagged orphan is still refused, so still counted)
  for (const char* fx : {"0000e101", "0000e102"}) {
    ASSERT_TRUE(mNode.WaitForText(
      std::string("msg=\"file not found on MGM\" fxid=") + fx, 180s))
      << mNode.Output();
  }

  // a kill while an overwrite writes, then two more kills
  OverwriteCutByACrash(cut);
  const std::set<std::string> all = {Member(failed), Member(refused),
                                     Member(cut)};

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("restart " + std::to_string(round + 1));

    if (round > 0) {
      ASSERT_EQ(CrashAndRestart(), "") << mNode.Output();
    }

    EXPECT_EQ(WaitForCounter("3"), "3") << mNode.Output();
    EXPECT_EQ(WaitForMembers(all), all);

    for (uint64_t fid : {failed, refused, cut}) {
      bool ok = true;
      XrdClRead(fid, ok);
      EXPECT_FALSE(ok) << std::hex << fid;
    }

    bool ok = false;
    EXPECT_EQ(XrdClRead(sound, ok),
              std::string(2 << 20, 'a').substr(0, 1 << 20));
    EXPECT_TRUE(ok);
  }

  EXPECT_EQ(FlaggedRecords(fids), (std::set<uint64_t>{failed, refused, cut}));
}

// An overwrite whose commit the manager refused leaves bytes whose checksum
// the replica's attribute already holds: a scanner pass keeps the flag, as
// long as the manager's checksum is not the one of the bytes on the disk
TEST_F(ConsistencyCount, ScanClearsAFlagOnlyForTheBytesTheManagerAccepted)
{
  const uint64_t kept = 0xe201, taken = 0xe202;
  const std::string old = "the bytes the manager accepted";
  const std::string fresh = "the bytes of an overwrite the manager refused";
  std::string out;

  for (uint64_t fid : {kept, taken}) {
    ASSERT_EQ(Upload(fid, "create", old, &out), 0) << out;
  }

  mMgm.Rules("commit * error 22 refused\n");

  for (uint64_t fid : {kept, taken}) {
    EXPECT_NE(Upload(fid, "update", fresh, &out), 0) << out;
    ASSERT_EQ(Slurp(mEnv.ReplicaPath(fid)), fresh);
  }

  mMgm.Rules("");
  EXPECT_EQ(WaitForCounter("2"), "2") << mNode.Output();
  // the manager's record: still the old bytes for one file; the other's
  // commit was taken after all (its answer was lost)
  ASSERT_TRUE(PutNamespaceRecord(kept, old));
  ASSERT_TRUE(PutNamespaceRecord(taken, fresh));
  // the first pass learns the manager's checksums, the next ones judge
  // the bytes against them
  ASSERT_TRUE(ScannerPasses(2, 3)) << mNode.Output();
  EXPECT_EQ(Xattr(mEnv.ReplicaPath(kept), "user.kiv.filecxerror"), "1");
  EXPECT_EQ(Xattr(mEnv.ReplicaPath(taken), "user.kiv.filecxerror"), "0");
  bool ok = true;
  XrdClRead(kept, ok);
  EXPECT_FALSE(ok) << "bytes the manager refused were served";
  EXPECT_EQ(XrdClRead(taken, ok), fresh);
  EXPECT_TRUE(ok);
  EXPECT_EQ(WaitForCounter("1"), "1") << mNode.Output();
  EXPECT_EQ(WaitForMembers({Member(kept)}),
            (std::set<std::string>{Member(kept)}));
  EXPECT_EQ(FlaggedRecords({kept, taken}), (std::set<uint64_t>{kept}));
}

// A read sent as soon as the node publishes its file system booted is
// served, at every boot
TEST_F(ConsistencyCount, AReadIsServedAsSoonAsTheFileSystemIsBooted)
{
  const uint64_t fid = 0xe301;
  const std::string data = "bytes read right after the boot";
  std::string out;
  ASSERT_EQ(Upload(fid, "create", data, &out), 0) << out;

  for (int boot = 0; boot < 8; ++boot) {
    SCOPED_TRACE("boot " + std::to_string(boot + 1));
    mNode.Stop(SIGKILL, std::chrono::seconds(0));
    ASSERT_TRUE(mNode.Broker().hset(mEnv.mFsQueue, "stat.boot", "down"));
    const size_t started = mNode.CountText("booting filesystem");
    ASSERT_EQ(mNode.Start(mEnv.mNodePlugin), "") << mNode.Output();
    // the status this run publishes: the killed run's last message, which
    // may set it after the reset, comes long before this run boots
    ASSERT_TRUE(mNode.WaitForMoreText("booting filesystem", started,
                                      std::chrono::seconds(60)))
      << mNode.Output();
    ASSERT_TRUE(WaitForBooted(1ms)) << mNode.Output();
    bool ok = false;
    EXPECT_EQ(XrdClRead(fid, ok), data) << mNode.Output();
    EXPECT_TRUE(ok);
  }
}
