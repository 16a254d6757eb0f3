// The close of the node's data road through a real xrootd loading the node
// plug-in (test broker, scripted manager, LevelDB record store): uploads
// that did not finish are never committed, read opens never delete, removed
// replicas take their record along, booked space that was not written is
// given back, and a repaired close still sends its event.
#include "fst/filemd/FmdDbMapHandler.hh"
#include "tests/fst/dataroad/DataRoadNode.hh"
#include "tests/peers/ServerStart.hh"

#include <XrdCl/XrdClBuffer.hh>
#include <XrdCl/XrdClFile.hh>

#include <gtest/gtest.h>
#include <zlib.h>

#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

using kiv::test::Child;
using kiv::test::MgmPeer;
using kiv::test::NodeLauncher;
using kiv::test::Pipe;

namespace {

constexpr uint32_t kFsid = kiv::test::DataRoadNode::kFsid;

using kiv::test::Adler;

using kiv::test::Slurp;

using kiv::test::Count;

class CloseSafetyServer : public ::testing::Test {
protected:
  void SetUp() override
  {
    const std::string err = mEnv.Start();

    if (err == "exited") {
      FAIL() << "node refused to start:\n" << mEnv.mNode.Output();
    }

    if (!err.empty()) {
      KIV_SERVER_DID_NOT_START(err << "\n" << mEnv.mNode.Output());
    }
  }

  std::string Cap(uint64_t fid, const std::string& access,
                  const std::string& extra = "") const
  {
    return mEnv.Cap(fid, access, extra);
  }

  std::string Url(uint64_t fid, const std::string& cap,
                  const std::string& opaque = "") const
  {
    return mEnv.Url(fid, cap, opaque);
  }

  std::string ReplicaPath(uint64_t fid) const { return mEnv.ReplicaPath(fid); }

  static int RunCmd(const std::vector<std::string>& args,
                    std::string* out = nullptr)
  {
    return kiv::test::DataRoadNode::RunCmd(args, out);
  }

  int Upload(const std::string& url, const std::string& data,
             std::string* out = nullptr)
  {
    return mEnv.Upload(url, data, out);
  }

  //! Wait (bounded) until the node logged needle more than before times
  bool WaitForCount(const std::string& needle, size_t before)
  {
    for (int i = 0; i < 600; ++i) {
      if (Count(mNode.Output(), needle) > before) {
        return true;
      }

      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    return false;
  }

  //! The record of fid in the LevelDB store, read once the node is stopped
  std::pair<bool, kiv::common::FmdHelper> StoredRecord(uint64_t fid)
  {
    mNode.Stop(SIGTERM);
    kiv::fst::FmdDbMapHandler db;
    EXPECT_TRUE(db.SetDBFile(mNode.Dir() + "/md", kFsid));
    return db.LocalRetrieveFmd(fid, kFsid);
  }

  //! xrdcp with small chunks, so that it sends (or asks for) data while
  //! its input or output is still open
  pid_t SpawnXrdcp(const std::vector<std::string>& args, int in, int out)
  {
    auto env = testpeers::CStringArray::Environment();
    env.push_back("XRD_CPCHUNKSIZE=65536");
    env.push_back("XRD_CPPARALLELCHUNKS=1");
    std::string why;
    pid_t pid = testpeers::Spawn(
      {.args = args, .env = env, .stdinFd = in, .stdoutFd = out}, &why);
    EXPECT_GT(pid, 0) << why;
    return pid;
  }

  kiv::test::DataRoadNode mEnv;
  MgmPeer& mMgm = mEnv.mMgm;
  NodeLauncher& mNode = mEnv.mNode;
};

const std::string kDoneClose = "msg=\"done close\"";

} // namespace

TEST_F(CloseSafetyServer, OverwriteCutOffByAnXrootdClientCommitsNothing)
{
  const uint64_t fid = 0xa001;
  const std::string old(2 * 1024 * 1024, 'a');
  std::string out;
  ASSERT_EQ(Upload(Url(fid, Cap(fid, "create")), old, &out), 0) << out;
  ASSERT_EQ(Count(mMgm.Queries(), "mgm.pcmd=commit"), 1u);
  const size_t closes = Count(mNode.Output(), kDoneClose);
  {
    // an overwrite that sends a quarter of its data, then its client dies
    Pipe in;
    Child client;
    client.pid = SpawnXrdcp(
      {"xrdcp", "-f", "-s", "-", Url(fid, Cap(fid, "update"))}, in.fd[0], -1);
    const std::string part(256 * 1024, 'b');
    ASSERT_EQ(write(in.fd[1], part.data(), part.size()),
              static_cast<ssize_t>(part.size()));
    bool started = false;

    for (int i = 0; i < 600 && !started; ++i) {
      const std::string now = Slurp(ReplicaPath(fid));
      started = !now.empty() && now[0] == 'b';

      if (!started) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }

    ASSERT_TRUE(started) << mNode.Output();
    client.Kill();
  }
  ASSERT_TRUE(WaitForCount(kDoneClose, closes)) << mNode.Output();
  // nothing committed or dropped for the fragment
  const std::string q = mMgm.Queries();
  EXPECT_EQ(Count(q, "mgm.pcmd=commit"), 1u) << q;
  EXPECT_EQ(Count(q, "mgm.pcmd=drop"), 0u) << q << mNode.Output();
  // the fragment never reads as the file
  const std::string down = mEnv.mScratch + "/down";
  EXPECT_NE(
    RunCmd({"xrdcp", "-f", "-s", Url(fid, Cap(fid, "read")), down}, &out), 0)
    << out;
  // the record keeps the committed size and checksum
  auto rec = StoredRecord(fid);
  ASSERT_TRUE(rec.first);
  EXPECT_EQ(rec.second.mProtoFmd.size(), old.size());
  EXPECT_EQ(rec.second.mProtoFmd.checksum(), Adler(old));
}

TEST_F(CloseSafetyServer, ReadOpenWithUploadKeysNeverDeletesOnDeleteControl)
{
  const std::vector<std::string> keys = {
    "&oc-chunk-n=1", "&x-upload-range=bytes=0-9", "&kiv.injection=1"};
  uint64_t fid = 0xb001;

  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    const std::string data = "bytes of " + key;
    std::string out;
    ASSERT_EQ(Upload(Url(fid, Cap(fid, "create")), data, &out), 0) << out;
    XrdCl::File f;
    ASSERT_TRUE(f.Open(Url(fid, Cap(fid, "read"), key), XrdCl::OpenFlags::Read,
                       XrdCl::Access::None, 30)
                  .IsOK());
    XrdCl::Buffer arg;
    arg.FromString("delete");
    XrdCl::Buffer* resp = nullptr;
    XrdCl::XRootDStatus st = f.Fcntl(arg, resp, 30);
    delete resp;
    EXPECT_TRUE(st.IsOK()) << st.ToStr();
    EXPECT_TRUE(f.Close(30).IsOK());
    EXPECT_EQ(Slurp(ReplicaPath(fid)), data);
    ++fid;
  }

  const std::string q = mMgm.Queries();
  EXPECT_EQ(Count(q, "mgm.pcmd=drop"), 0u) << q;
}

TEST_F(CloseSafetyServer, ReadOpenWithChunkKeyNeverDeletesWhenItsClientDies)
{
  const uint64_t fid = 0xc001;
  std::string data;

  for (int i = 0; i < 4 * 1024 * 1024; ++i) {
    data += static_cast<char>((i * 11) % 251);
  }

  std::string out;
  ASSERT_EQ(Upload(Url(fid, Cap(fid, "create")), data, &out), 0) << out;
  const size_t closes = Count(mNode.Output(), kDoneClose);
  const std::string opened = "' fxid=0000c001";
  const size_t opens = Count(mNode.Output(), opened);
  {
    // a reader that never drains its output holds the open until killed
    Pipe sink;
    Child client;
    client.pid = SpawnXrdcp(
      {"xrdcp", "-f", "-s", Url(fid, Cap(fid, "read"), "&oc-chunk-n=1"), "-"},
      -1, sink.fd[1]);
    ASSERT_TRUE(WaitForCount(opened, opens)) << mNode.Output();
    client.Kill();
  }
  ASSERT_TRUE(WaitForCount(kDoneClose, closes)) << mNode.Output();
  EXPECT_TRUE(Slurp(ReplicaPath(fid)) == data);
  const std::string q = mMgm.Queries();
  EXPECT_EQ(Count(q, "mgm.pcmd=drop"), 0u) << q << mNode.Output();
}

TEST_F(CloseSafetyServer, DeleteOnCloseRemovesTheRecordAndReportsTheDeletion)
{
  const uint64_t fid = 0xd001;
  mMgm.Rules("commit * error 78 [EREMCHG] another upload won\n");
  std::string out;
  EXPECT_NE(Upload(Url(fid, Cap(fid, "create")), "late bytes", &out), 0);
  EXPECT_NE(out.find("overlapping atomic upload"), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(ReplicaPath(fid)));
  // the deletion report goes to the broker
  bool reported = false;

  for (int i = 0; i < 300 && !reported; ++i) {
    for (const auto& m : mNode.Broker().sent()) {
      for (const auto& f : m) {
        reported =
          reported ||
          (f.find("fxid=0000d001&fsid=7&del_ts=") != std::string::npos &&
           f.find("sec.app=deletion") != std::string::npos);
      }
    }

    if (!reported) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  EXPECT_TRUE(reported) << mNode.Output();
  // no record with the removed replica's size and checksum stays behind
  EXPECT_FALSE(StoredRecord(fid).first);
}

TEST_F(CloseSafetyServer, BookedCreationIsTruncatedToWhatWasWritten)
{
  const std::vector<std::string> uploads = {"", "ten bytes!"};
  uint64_t fid = 0xe001;

  for (const auto& data : uploads) {
    SCOPED_TRACE(data.size());
    const std::string cap =
      Cap(fid, "create")
        .replace(Cap(fid, "create").find("mgm.bookingsize=0"), 17,
                 "mgm.bookingsize=1048576");
    std::string out;
    ASSERT_EQ(Upload(Url(fid, cap), data, &out), 0) << out << mNode.Output();
    EXPECT_EQ(std::filesystem::file_size(ReplicaPath(fid)), data.size());
    char hex[32];
    snprintf(hex, sizeof(hex), "mgm.fid=%llx&", (unsigned long long) fid);
    const std::string q = mMgm.Queries();
    const size_t at = q.find(hex);
    EXPECT_NE(
      q.find("mgm.pcmd=commit&mgm.size=" + std::to_string(data.size()) + "&",
             at == std::string::npos ? 0 : at),
      std::string::npos)
      << q;
    ++fid;
  }

  auto rec = StoredRecord(0xe001);
  ASSERT_TRUE(rec.first);
  EXPECT_EQ(rec.second.mProtoFmd.size(), 0u);
}

TEST_F(CloseSafetyServer, RepairedCloseStillSendsItsEvent)
{
  auto& broker = mNode.Broker();
  const std::string nodeHash = "/config/testinst/node/" + mEnv.mHostPort;
  ASSERT_TRUE(broker.hset(nodeHash, "error.simulation", "close"));
  ASSERT_TRUE(mNode.WaitForText("error.simulation", std::chrono::seconds(20)))
    << mNode.Output();
  const std::vector<std::string> events = {"closew", "sync::closew"};
  uint64_t fid = 0xf001;

  for (const auto& ev : events) {
    SCOPED_TRACE(ev);
    std::string out;
    EXPECT_EQ(Upload(Url(fid, Cap(fid, "create"), "&mgm.event=" + ev),
                     "repaired bytes", &out),
              0)
      << out;
    const std::string q = mMgm.Queries();
    const size_t repair = q.find("mgm.pcmd=adjustreplica&mgm.path=/kiv/test/f" +
                                 std::to_string(fid));
    ASSERT_NE(repair, std::string::npos) << q;
    const size_t event = q.find("mgm.pcmd=event&mgm.event=" + ev + "&", repair);
    EXPECT_NE(event, std::string::npos) << q;
    ++fid;
  }
}

namespace {

//! The node with the background close of large uploads switched on
class BackgroundCloseServer : public CloseSafetyServer {
protected:
  void SetUp() override
  {
    mNode.SetEnv("KIV_FST_ASYNC_CLOSE", "1");
    CloseSafetyServer::SetUp();
  }
};

//! length bytes of path from offset ("" when the file is shorter)
std::string BytesAt(const std::string& path, uint64_t offset, size_t length)
{
  std::ifstream in(path, std::ios::binary);
  std::string out(length, '\0');

  if (!in.seekg(static_cast<std::streamoff>(offset)) ||
      !in.read(out.data(), static_cast<std::streamsize>(length))) {
    return "";
  }

  return out;
}

} // namespace

// One client connection with many large uploads open at once: the closes of
// files among the connection's first 16 answer later, the others at once,
// and every file's writes, also those of files opened after such closes,
// reach its own replica
TEST_F(BackgroundCloseServer, ManyLargeUploadsOnOneConnectionKeepEachFilesBytes)
{
  // one byte past this offset makes the replica large enough to close in
  // the background; the replica stays sparse
  constexpr uint64_t kFar = 2147483648ULL;
  constexpr int kFirst = 20;
  constexpr int kMore = 6;
  std::vector<std::unique_ptr<XrdCl::File>> files(kFirst + kMore);
  std::vector<std::string> data(kFirst + kMore);
  // files holding a handle of the connection, and per file whether it was
  // opened while fewer than 16 did
  int holding = 0;
  std::vector<bool> background(kFirst + kMore);
  const auto fidOf = [](int i) { return uint64_t{0xa100} + i; };
  const auto openAndWrite = [&](int i) {
    const uint64_t fid = fidOf(i);
    data[i] = "bytes of file " + std::to_string(i) + " on one connection";
    // no checksum: the sparse replica is never read back by the node
    std::string cap = Cap(fid, "create");
    cap.replace(cap.find("mgm.lid=2"), 9, "mgm.lid=1");
    files[i] = std::make_unique<XrdCl::File>();
    auto& f = *files[i];
    XrdCl::XRootDStatus st = f.Open(Url(fid, cap), XrdCl::OpenFlags::Delete,
                                    XrdCl::Access::UR | XrdCl::Access::UW, 30);
    ASSERT_TRUE(st.IsOK()) << i << " " << st.ToStr();
    background[i] = holding < 16;
    ++holding;
    st = f.Write(0, data[i].size(), data[i].data(), 30);
    ASSERT_TRUE(st.IsOK()) << i << " " << st.ToStr();
    const char tail = static_cast<char>('A' + i);
    st = f.Write(kFar, 1, &tail, 30);
    ASSERT_TRUE(st.IsOK()) << i << " " << st.ToStr();
  };
  const auto closeFile = [&](int i) {
    XrdCl::XRootDStatus st = files[i]->Close(60);
    // a refused close still ends the file at the client: go on, to show
    // what reached each replica
    EXPECT_TRUE(st.IsOK()) << i << " " << st.ToStr();
    --holding;
  };

  for (int i = 0; i < kFirst; ++i) {
    ASSERT_NO_FATAL_FAILURE(openAndWrite(i));
  }

  // closes of handles among the first 16 and beyond them, then more opens
  const std::vector<int> early = {2, 17, 5, 16, 11, 19};

  for (int i : early) {
    ASSERT_NO_FATAL_FAILURE(closeFile(i));
  }

  for (int i = kFirst; i < kFirst + kMore; ++i) {
    ASSERT_NO_FATAL_FAILURE(openAndWrite(i));
  }

  for (int i = 0; i < kFirst + kMore; ++i) {
    if (std::find(early.begin(), early.end(), i) == early.end()) {
      ASSERT_NO_FATAL_FAILURE(closeFile(i));
    }
  }

  // every replica holds its own bytes, and the manager got one commit each
  const std::string q = mMgm.Queries();

  for (int i = 0; i < kFirst + kMore; ++i) {
    const std::string path = ReplicaPath(fidOf(i));
    EXPECT_EQ(BytesAt(path, 0, data[i].size()), data[i]) << i;
    EXPECT_EQ(BytesAt(path, kFar, 1), std::string(1, 'A' + i)) << i;
    EXPECT_EQ(std::filesystem::file_size(path), kFar + 1) << i;
    const std::string name =
      "mgm.path=/kiv/test/f" + std::to_string(fidOf(i)) + "&";
    std::istringstream all(q);
    std::string one;
    size_t commits = 0;

    while (std::getline(all, one)) {
      if (one.find(name) != std::string::npos &&
          one.find("mgm.pcmd=commit&mgm.size=2147483649&") !=
            std::string::npos) {
        ++commits;
      }
    }

    EXPECT_EQ(commits, 1u) << i;
  }

  // the records, read once the node is stopped
  for (int i = 0; i < kFirst + kMore; ++i) {
    auto rec = StoredRecord(fidOf(i));
    ASSERT_TRUE(rec.first) << i;
    EXPECT_EQ(rec.second.mProtoFmd.size(), kFar + 1) << i;
  }

  // both kinds of close happened, each for the files it was meant for (the
  // node is stopped: its log is complete)
  const std::string log = mNode.Output();
  ASSERT_TRUE(background[2] && !background[17] &&
              !background[kFirst + kMore - 1]);

  for (int i = 0; i < kFirst + kMore; ++i) {
    char line[96];
    snprintf(line, sizeof(line),
             "close delegated to async thread \" fxid=%08llx",
             (unsigned long long) fidOf(i));
    // A close that answered later counts its handle at the connection
    // until just after its reply (the server holds the handle that long):
    // a file opened right after such a reply may be counted past the first
    // 16 and close at once, never the other way round
    if (i < kFirst) {
      EXPECT_EQ(Count(log, line), background[i] ? 1u : 0u) << i;
    } else {
      EXPECT_LE(Count(log, line), background[i] ? 1u : 0u) << i;
    }
  }
}
