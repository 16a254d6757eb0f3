// The data road through a real xrootd loading the node plug-in, with the
// loopback test broker (node key, manager, file-system definition) and the
// scripted manager (commits and drops): uploads and downloads with xrdcp
// under sealed capabilities, and the refusals a client sees.
#include "fst/filemd/FmdDbMapHandler.hh"
#include "tests/fst/dataroad/DataRoadNode.hh"

#include <XrdCl/XrdClFile.hh>

#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <zlib.h>

#include <fstream>
#include <random>

using kiv::test::MgmPeer;
using kiv::test::NodeLauncher;

namespace {

constexpr uint32_t kFsid = kiv::test::DataRoadNode::kFsid;

std::string Adler(const std::string& data)
{
  uLong a = adler32(0L, Z_NULL, 0);
  a = adler32(a, reinterpret_cast<const Bytef*>(data.data()), data.size());
  char buf[16];
  snprintf(buf, sizeof(buf), "%08lx", a);
  return buf;
}

std::string Slurp(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class DataRoadServer : public ::testing::Test {
protected:
  void SetUp() override
  {
    const std::string err = mEnv.Start();

    if (err == "exited") {
      FAIL() << "node refused to start:\n" << mEnv.mNode.Output();
    }

    if (!err.empty()) {
      GTEST_SKIP() << err << "\n" << mEnv.mNode.Output();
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

  //! The manager's query log once it holds needle (a client that gives up
  //! after a failed write leaves the close to the server, after it went)
  std::string WaitQuery(const std::string& needle)
  {
    std::string q;

    for (int i = 0; i < 200; ++i) {
      q = mMgm.Queries();

      if (q.find(needle) != std::string::npos) {
        break;
      }

      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    return q;
  }

  static int RunCmd(const std::vector<std::string>& args,
                    std::string* out = nullptr)
  {
    return kiv::test::DataRoadNode::RunCmd(args, out);
  }

  //! Upload text as a file with xrdcp; exit status, output in out
  int Upload(const std::string& url, const std::string& data,
             std::string* out = nullptr)
  {
    const std::string local = mScratch + "/up";
    {
      std::ofstream o(local, std::ios::binary);
      o << data;
    }
    return RunCmd({"xrdcp", "-f", "-s", local, url}, out);
  }

  //! Error text of a client open (empty on success)
  std::string OpenError(const std::string& url, XrdCl::OpenFlags::Flags flags)
  {
    XrdCl::File f;
    XrdCl::XRootDStatus st = f.Open(url, flags, XrdCl::Access::UR |
                                    XrdCl::Access::UW, 30);

    if (st.IsOK()) {
      XrdCl::XRootDStatus closed = f.Close(30);
      return closed.IsOK() ? "" : closed.ToStr();
    }

    return st.ToStr();
  }

  kiv::test::DataRoadNode mEnv;
  MgmPeer& mMgm = mEnv.mMgm;
  NodeLauncher& mNode = mEnv.mNode;
  const std::string& mKey = mEnv.mKey;
  const std::string& mScratch = mEnv.mScratch;
};

} // namespace

TEST_F(DataRoadServer, XrdcpUploadCommitsAndDownloadReturnsTheBytes)
{
  std::string data;

  for (int i = 0; i < 3 * 1024 * 1024 + 17; ++i) {
    data += static_cast<char>((i * 7) % 251);
  }

  std::string out;
  ASSERT_EQ(Upload(Url(0x1001, Cap(0x1001, "create")), data, &out), 0)
      << out << mNode.Output();
  EXPECT_EQ(Slurp(ReplicaPath(0x1001)), data);
  const std::string xs = Adler(data);
  // the commit carries the capability and the commit keys in order
  const std::string queries = mMgm.Queries();
  const size_t at = queries.find("mgm.pcmd=commit&mgm.size=" +
                                 std::to_string(data.size()) +
                                 "&mgm.checksum=" + xs + "&mgm.mtime=");
  ASSERT_NE(at, std::string::npos) << queries;
  const std::string line = queries.substr(at, queries.find('\n', at) - at);
  EXPECT_NE(line.find("&mgm.modified=1&mgm.add.fsid=7&mgm.commit.size=1"
                      "&mgm.commit.checksum=1&mgm.logid="), std::string::npos)
      << line;
  EXPECT_EQ(queries.find(mKey), std::string::npos);
  // checksum attributes on the replica
  char buf[64];
  ssize_t n = getxattr(ReplicaPath(0x1001).c_str(), "user.kiv.checksumtype",
                       buf, sizeof(buf));
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, n), "adler");
  n = getxattr(ReplicaPath(0x1001).c_str(), "user.kiv.checksum", buf,
               sizeof(buf));
  EXPECT_EQ(n, 4);
  // download through the node
  const std::string local = mScratch + "/down";
  ASSERT_EQ(RunCmd({"xrdcp", "-f", "-s", Url(0x1001, Cap(0x1001, "read")), local},
                &out), 0) << out << mNode.Output();
  EXPECT_TRUE(Slurp(local) == data);
  // the record in the LevelDB store holds size and checksum (read once the
  // node let go of the store)
  mNode.Stop(SIGTERM);
  kiv::fst::FmdDbMapHandler db;
  ASSERT_TRUE(db.SetDBFile(mNode.Dir() + "/md", kFsid));
  auto rec = db.LocalRetrieveFmd(0x1001, kFsid);
  ASSERT_TRUE(rec.first);
  EXPECT_EQ(rec.second.mProtoFmd.size(), data.size());
  EXPECT_EQ(rec.second.mProtoFmd.checksum(), xs);
}

TEST_F(DataRoadServer, RefusalsReachTheClientWithTheirTexts)
{
  using XrdCl::OpenFlags;
  const auto wr = static_cast<OpenFlags::Flags>(OpenFlags::Delete |
                  OpenFlags::Update);
  struct Case {
    const char* name;
    std::string url;
    OpenFlags::Flags flags;
    std::string text;
  };
  std::string sealed = Url(0x2001, Cap(0x2001, "create"));
  // change one character of the sealed text
  const size_t msg = sealed.find("cap.msg=") + 12;
  sealed[msg] = sealed[msg] == 'A' ? 'B' : 'A';
  const std::string noBooking = Cap(0x2001, "create").replace(
                                  Cap(0x2001, "create").find("&mgm.bookingsize=0"),
                                  18, "");
  const std::vector<Case> cases = {
    {"read-only capability writing", Url(0x2001, Cap(0x2001, "read")), wr,
     "open - capability does not allow to create/write/update this file"},
    {"no access key", Url(0x2001, Cap(0x2001, "")), wr,
     "open - capability does not allow to create/write/update this file"},
    {"no file id", Url(0x2001, "mgm.access=create&mgm.cid=5"), wr,
     "open - no file id in capability"},
    {"expired request", Url(0x2001, Cap(0x2001, "create"), "&fst.valid=1000"),
     wr, "open - fst validity expired"},
    {"no booking size", Url(0x2001, noBooking), wr,
     "open - no booking size in capability"},
    {"booking above maximum", Url(0x2001, Cap(0x2001, "create",
                                  "&mgm.maxsize=10").replace(
                                    Cap(0x2001, "create").find("mgm.bookingsize=0"),
                                    17, "mgm.bookingsize=99")), wr,
     "open - bookingsize violates maximum allowed filesize"},
    {"tampered capability", sealed, wr, "open - capability illegal"},
    {"striped layout", Url(0x2001, Cap(0x2001, "create").replace(
                             Cap(0x2001, "create").find("mgm.lid=2"), 9,
                             "mgm.lid=50")), wr,
     "open - illegal layout specified "},
    {"foreign prefix", Url(0x2001, Cap(0x2001, "create"),
                           "&mgm.fsprefix=/tmp"), wr,
     "open - cannot determine the prefix path to use for the given "
     "filesystem id"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string e = OpenError(c.url, c.flags);
    EXPECT_NE(e.find(c.text), std::string::npos) << e;
  }

  EXPECT_FALSE(std::filesystem::exists(ReplicaPath(0x2001)));
}

TEST_F(DataRoadServer, RequestedChecksumMismatchCleansAndDrops)
{
  std::string out;
  EXPECT_NE(Upload(Url(0x3001, Cap(0x3001, "create"),
                       "&mgm.checksum=00000000"), "some bytes", &out), 0);
  EXPECT_NE(out.find("file has been cleaned because of a checksum error"),
            std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(ReplicaPath(0x3001)));
  const std::string q = mMgm.Queries();
  EXPECT_NE(q.find("mgm.pcmd=drop&mgm.fsid=7&mgm.fid=00003001&mgm.dropall=1"),
            std::string::npos) << q;
  EXPECT_EQ(q.find("mgm.pcmd=commit"), std::string::npos) << q;
}

TEST_F(DataRoadServer, OverlappingUploadAnswerRemovesReplicaAndDrops)
{
  mMgm.Rules("commit * error 78 [EREMCHG] another upload won\n");
  std::string out;
  EXPECT_NE(Upload(Url(0x4001, Cap(0x4001, "create")), "late bytes", &out), 0);
  EXPECT_NE(out.find("overlapping atomic upload"), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(ReplicaPath(0x4001)));
  const std::string q = mMgm.Queries();
  EXPECT_NE(q.find("mgm.pcmd=commit"), std::string::npos) << q;
  EXPECT_NE(q.find("mgm.pcmd=drop&mgm.fsid=7&mgm.fid=00004001"),
            std::string::npos) << q;
}

TEST_F(DataRoadServer, ObfuscatedUploadStoresOtherBytesAndDownloadsTheOriginal)
{
  const std::string keys = "&mgm.obfuscate.key=b2JmdXNjYXRl&mgm.encryption.key=ZW5j";
  const std::string data(200000, 'o');
  std::string out;
  ASSERT_EQ(Upload(Url(0x5001, Cap(0x5001, "create", keys)), data, &out), 0)
      << out << mNode.Output();
  const std::string stored = Slurp(ReplicaPath(0x5001));
  ASSERT_EQ(stored.size(), data.size());
  EXPECT_NE(stored, data);
  const std::string local = mScratch + "/down";
  ASSERT_EQ(RunCmd({"xrdcp", "-f", "-s", Url(0x5001, Cap(0x5001, "read", keys)),
                 local}, &out), 0) << out;
  EXPECT_TRUE(Slurp(local) == data);
  EXPECT_EQ(mNode.Output().find("b2JmdXNjYXRl"), std::string::npos);
}

TEST_F(DataRoadServer, SimulatedWriteErrorRemovesTheUpload)
{
  auto& broker = mNode.Broker();
  const std::string nodeHash = "/config/testinst/node/" + mEnv.mHostPort;
  ASSERT_TRUE(broker.hset(nodeHash, "error.simulation", "io_write"));
  ASSERT_TRUE(mNode.WaitForText("error.simulation", std::chrono::seconds(20)))
      << mNode.Output();
  std::string out;
  EXPECT_NE(Upload(Url(0x6001, Cap(0x6001, "create")), "doomed bytes", &out),
            0);
  EXPECT_NE(out.find("simulated IO error"), std::string::npos) << out;
  const std::string q = WaitQuery("mgm.fid=00006001");
  EXPECT_EQ(q.find("mgm.pcmd=commit"), std::string::npos) << q;
  EXPECT_NE(q.find("mgm.pcmd=drop&mgm.fsid=7&mgm.fid=00006001&mgm.dropall=1"),
            std::string::npos) << q;
  EXPECT_FALSE(std::filesystem::exists(ReplicaPath(0x6001)));
}

TEST_F(DataRoadServer, CapabilityOfAnUnknownKeyStallsTheClient)
{
  // sealed under a key the node does not hold: the client is asked to come
  // back in 10 seconds; it gives up after its own 3 seconds
  std::string other(32, 'k');
  kiv::common::SymKey key(other, 0);
  const std::string url = "root://" + mNode.HostPort() + "//kiv/test/f7001?" +
                          kiv::common::SymKey::SealCapability(
                            Cap(0x7001, "create"), key, time(nullptr) + 300);
  XrdCl::File f;
  XrdCl::XRootDStatus st = f.Open(url, XrdCl::OpenFlags::Delete,
                                  XrdCl::Access::UR | XrdCl::Access::UW, 3);
  EXPECT_FALSE(st.IsOK());
  EXPECT_TRUE(mNode.WaitForText("FST still misses the required capability key",
                                std::chrono::seconds(20))) << mNode.Output();
  EXPECT_FALSE(std::filesystem::exists(ReplicaPath(0x7001)));
}

TEST_F(DataRoadServer, RemoveWithCapabilityDeletesReplicaRecordAndReportsIt)
{
  std::string out;
  ASSERT_EQ(Upload(Url(0x8001, Cap(0x8001, "create")), "to be removed", &out),
            0) << out;
  ASSERT_TRUE(std::filesystem::exists(ReplicaPath(0x8001)));
  const std::string cap = "mgm.access=delete&mgm.fid=00008001&mgm.fsid=7"
                          "&mgm.localprefix=" + mEnv.mRoot;
  kiv::common::SymKey key(mKey, 0);
  const std::string opaque = kiv::common::SymKey::SealCapability(
                               cap, key, time(nullptr) + 300);
  ASSERT_EQ(RunCmd({"xrdfs", mNode.HostPort(), "rm",
                    "/kiv/test/f32769?" + opaque}, &out), 0)
      << out << mNode.Output();
  EXPECT_FALSE(std::filesystem::exists(ReplicaPath(0x8001)));
  // the deletion report (and the upload's report line) go to the broker
  bool reported = false;

  for (int i = 0; i < 300 && !reported; ++i) {
    for (const auto& m : mNode.Broker().sent()) {
      for (const auto& f : m) {
        if (f.find("fxid=00008001&fsid=7&del_ts=") != std::string::npos &&
            f.find("sec.app=deletion") != std::string::npos) {
          reported = true;
        }
      }
    }

    if (!reported) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  EXPECT_TRUE(reported) << mNode.Output();
  // and the record is gone from the store
  mNode.Stop(SIGTERM);
  kiv::fst::FmdDbMapHandler db;
  ASSERT_TRUE(db.SetDBFile(mNode.Dir() + "/md", kFsid));
  EXPECT_FALSE(db.LocalRetrieveFmd(0x8001, kFsid).first);
}
