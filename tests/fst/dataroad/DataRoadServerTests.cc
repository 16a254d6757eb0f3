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
#include <memory>
#include <random>
#include <sstream>
#include <vector>

using kiv::test::MgmPeer;
using kiv::test::NodeLauncher;

namespace {

constexpr uint32_t kFsid = kiv::test::DataRoadNode::kFsid;

using kiv::test::Adler;

using kiv::test::Slurp;

class DataRoadServer : public ::testing::Test {
protected:
  void SetUp() override
  {
    if (geteuid() != 0) {
      GTEST_SKIP() << "node tests need root (xrootd runs as uid 2)";
    }

    // a node that does not finish its start-up fails the test
    const std::string err = mEnv.Start();
    ASSERT_EQ(err, "") << mEnv.mNode.Output();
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
    return mEnv.Upload(url, data, out);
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

namespace {

//! What a client saw of one simulated failure: the first step that failed
//! ("open", "write", "read", "close") and its error text, "" for success
struct ClientResult {
  std::string step;
  std::string text;
  std::string closeText; // what the close answered, "" for success
};

//! Open, one write of data or one read of length bytes at offset, close:
//! stops at the first step that fails, but a failed write or read still
//! closes the file as a client does
ClientResult ClientRound(const std::string& url, bool write,
                         const std::string& data, uint64_t offset,
                         uint32_t length, uint16_t closeTimeout = 60)
{
  using XrdCl::OpenFlags;
  XrdCl::File f;
  const auto flags =
    write ? static_cast<OpenFlags::Flags>(OpenFlags::Delete | OpenFlags::Update)
          : OpenFlags::Read;
  XrdCl::XRootDStatus st =
    f.Open(url, flags, XrdCl::Access::UR | XrdCl::Access::UW, 60);

  if (!st.IsOK()) {
    return {"open", st.ToStr(), ""};
  }

  ClientResult r;

  if (write) {
    st = f.Write(0, data.size(), data.data(), 60);
  } else {
    std::string buf(length, '\0');
    uint32_t got = 0;
    st = f.Read(offset, length, buf.data(), got, 60);
  }

  if (!st.IsOK()) {
    r = {write ? "write" : "read", st.ToStr(), ""};
  }

  st = f.Close(closeTimeout);

  if (!st.IsOK()) {
    r.closeText = st.ToStr();

    if (r.step.empty()) {
      r.step = "close";
      r.text = r.closeText;
    }
  }

  return r;
}

} // namespace

TEST_F(DataRoadServer, OffsetsNoFileHoldsAreRefusedAndNothingIsCommitted)
{
  // A client's offset near 2^63: one whose end wraps past 2^63 - 1, one
  // that is negative as a file offset, one near 2^64; and offsets a file
  // offset holds but the file system's largest file does not reach (ext4's
  // is 16 TiB): 2^44, 2^62, and one whose end is 2^63 - 1. Writes and reads
  // are refused; a new file is not committed, an existing one keeps its
  // bytes and record (it is not flagged: it is served as before), and a
  // refused read drops nothing (a read at an offset a file offset holds
  // finds nothing there).
  const std::string data = "bytes of a committed file";
  ASSERT_EQ(Upload(Url(0x4101, Cap(0x4101, "create")), data), 0);
  const uint64_t top = INT64_MAX;
  // the offset, and whether a file offset holds the five bytes there
  const std::vector<std::pair<uint64_t, bool>> offsets = {
    {top - 2, false},   {top + 1, false},   {UINT64_MAX - 4, false},
    {1ULL << 44, true}, {1ULL << 62, true}, {top - 5, true}};
  using XrdCl::OpenFlags;
  uint64_t fid = 0x4110;
  const auto hex = [](uint64_t v) {
    char buf[32];
    snprintf(buf, sizeof(buf), "%08llx", static_cast<unsigned long long>(v));
    return std::string(buf);
  };

  for (const auto& [offset, fits] : offsets) {
    SCOPED_TRACE("offset " + std::to_string(offset));
    const std::string five = "12345";
    // a new file
    {
      ++fid;
      XrdCl::File f;
      ASSERT_TRUE(f.Open(Url(fid, Cap(fid, "create")),
                         static_cast<OpenFlags::Flags>(OpenFlags::Delete |
                                                       OpenFlags::Update),
                         XrdCl::Access::UR | XrdCl::Access::UW, 60).IsOK());
      EXPECT_FALSE(f.Write(offset, five.size(), five.data(), 60).IsOK());
      // the upload failed: its close commits nothing and says so
      EXPECT_FALSE(f.Close(60).IsOK());
      EXPECT_FALSE(std::filesystem::exists(ReplicaPath(fid)));
      const std::string q = WaitQuery("mgm.fid=" + hex(fid));
      EXPECT_EQ(q.find("mgm.pcmd=commit&mgm.fsid=7&mgm.fid=" +
                       hex(fid)), std::string::npos) << q;
    }
    // the existing file: written over, then read
    {
      XrdCl::File f;
      ASSERT_TRUE(f.Open(Url(0x4101, Cap(0x4101, "update")),
                         OpenFlags::Update,
                         XrdCl::Access::UR | XrdCl::Access::UW, 60).IsOK());
      const XrdCl::XRootDStatus w =
        f.Write(offset, five.size(), five.data(), 60);
      EXPECT_FALSE(w.IsOK());
      // refused before the replica is marked
      EXPECT_TRUE(!fits || w.ToStr().find("holds no file that long") !=
                             std::string::npos)
        << w.ToStr();
      EXPECT_FALSE(f.Close(60).IsOK());
      EXPECT_EQ(Slurp(ReplicaPath(0x4101)), data);
    }
    {
      XrdCl::File f;
      ASSERT_TRUE(f.Open(Url(0x4101, Cap(0x4101, "read")), OpenFlags::Read,
                         XrdCl::Access::None, 60).IsOK());
      std::string buf(5, '\0');
      uint32_t got = 0;
      EXPECT_EQ(f.Read(offset, 5, buf.data(), got, 60).IsOK(), fits);
      EXPECT_EQ(got, 0u);
      EXPECT_TRUE(f.Close(60).IsOK());
    }
  }

  // one commit of the file, none of the refused writes, nothing dropped
  const std::string q = mMgm.Queries();
  size_t commits = 0;
  for (size_t at = q.find("mgm.pcmd=commit"); at != std::string::npos;
       at = q.find("mgm.pcmd=commit", at + 1)) {
    ++commits;
  }
  EXPECT_EQ(commits, 1u) << q;
  EXPECT_EQ(q.find("drop&mgm.fsid=7&mgm.fid=00004101"), std::string::npos) << q;
  std::string out;
  const std::string down = mScratch + "/down4101";
  ASSERT_EQ(RunCmd({"xrdcp", "-f", "-s", Url(0x4101, Cap(0x4101, "read")),
                    down}, &out), 0) << out;
  EXPECT_EQ(Slurp(down), data);
}

TEST_F(DataRoadServer, EverySimulatedErrorReachesTheClientAndTheClose)
{
  auto& broker = mNode.Broker();
  const std::string nodeHash = "/config/testinst/node/" + mEnv.mHostPort;
  // switch the node's simulation through its configuration key and wait
  // until the node took this value
  auto simulate = [&](const std::string& value) {
    const std::string taken = "cmd=set error.simulation=" + value + "\n";
    auto count = [&] {
      const std::string out = mNode.Output();
      size_t n = 0;

      for (size_t at = out.find(taken); at != std::string::npos;
           at = out.find(taken, at + 1)) {
        ++n;
      }

      return n;
    };
    const size_t before = count();
    ASSERT_TRUE(broker.hset(nodeHash, "error.simulation", value));

    for (int i = 0; i < 400 && count() == before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    ASSERT_GT(count(), before) << value << "\n" << mNode.Output();
  };
  std::string data;

  for (int i = 0; i < 20000; ++i) {
    data += static_cast<char>('a' + i % 26);
  }

  enum Op { kUpload, kRead };
  struct Row {
    const char* sim;
    Op op;
    uint64_t fid;
    uint64_t offset;   // reads: where one read of 4096 bytes starts
    const char* step;  // the client's first failing step, "" for none
    const char* text;  // its error text
    const char* close; // the close's error text, "" when it succeeded
    const char* log;   // a node log line the simulation writes
    bool commit;       // the manager got the commit
    bool drop;         // the manager got the drop of every replica
    bool adjust;       // the manager was asked to repair the replicas
    bool replica;      // the replica is on disk afterwards
  };
  const std::vector<Row> rows = {
    {"io_read", kRead, 0xa001, 0, "read",
     "read file - simulated IO error fn= "
     "/kiv/test/f40961",
     "", "", false, false, false, true},
    {"io_read_8192", kRead, 0xa002, 4096, "", "", "", "", false, false, false,
     true},
    {"io_read_8192", kRead, 0xa002, 8192, "read",
     "read file - simulated IO "
     "error fn=",
     "", "", false, false, false, true},
    {"io_write", kUpload, 0xa003, 0, "write",
     "write file - simulated IO error "
     "fn= /kiv/test/f40963",
     "store file - file has been cleaned because of a "
     "simulated IO error",
     "", false, true, false, false},
    {"io_write_", kUpload, 0xa004, 0, "write",
     "write file - simulated IO error", "simulated IO error", "", false, true,
     false, false},
    {"fake_write", kUpload, 0xa005, 0, "", "", "", "", true, false, false,
     true},
    {"fmd_open", kRead, 0xa006, 0, "open",
     "open - no FMD record found, "
     "simulated error",
     "", "", false, false, false, true},
    {"xs_read", kRead, 0xa007, 0, "close",
     "verify checksum - checksum error "
     "fn= /kiv/test/f40967",
     "verify checksum - checksum error",
     "msg=\"simulating checksum errors on read\"", false, false, false, true},
    {"xs_write", kUpload, 0xa008, 0, "close",
     "store file - file has been "
     "cleaned because of a checksum error",
     "cleaned because of a checksum "
     "error",
     "msg=\"simulating checksum errors "
     "on write\"",
     false, true, false, false},
    {"close", kUpload, 0xa009, 0, "", "", "",
     "msg=\"repair on close\" "
     "path=/kiv/test/f40969",
     true, false, true, true},
  };

  // the replicas the reads need, written without simulation
  for (const auto& r : rows) {
    if (r.op == kRead && !std::filesystem::exists(ReplicaPath(r.fid))) {
      const ClientResult up =
        ClientRound(Url(r.fid, Cap(r.fid, "create")), true, data, 0, 0);
      ASSERT_EQ(up.step, "") << up.text << mNode.Output();
    }
  }

  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.sim) + " fid " + std::to_string(r.fid));
    simulate(r.sim);
    const ClientResult got =
      r.op == kUpload
        ? ClientRound(Url(r.fid, Cap(r.fid, "create")), true, data, 0, 0)
        : ClientRound(Url(r.fid, Cap(r.fid, "read")), false, "", r.offset,
                      4096);
    simulate("");
    EXPECT_EQ(got.step, r.step) << got.text;
    EXPECT_NE(got.text.find(r.text), std::string::npos) << got.text;
    EXPECT_EQ(got.closeText.empty(), !*r.close) << got.closeText;
    EXPECT_NE(got.closeText.find(r.close), std::string::npos) << got.closeText;

    if (*r.log) {
      EXPECT_TRUE(mNode.WaitForText(r.log, std::chrono::seconds(20)))
        << mNode.Output();
    }

    // the manager's queries about this file: the commit names it as the
    // capability does, the drop with eight hexadecimal digits, the repair
    // by its path
    char hex[16];
    snprintf(hex, sizeof(hex), "%llx", (unsigned long long) r.fid);
    const std::string capId = std::string("mgm.fid=") + hex + "&";
    snprintf(hex, sizeof(hex), "%08llx", (unsigned long long) r.fid);
    const std::string id = std::string("mgm.fid=") + hex;
    const std::string path = "mgm.path=/kiv/test/f" + std::to_string(r.fid);
    auto queriesOfFile = [&] {
      std::istringstream all(mMgm.Queries());
      std::string line, mine;

      while (std::getline(all, line)) {
        const size_t p = line.find(path);
        const bool byPath =
          p != std::string::npos &&
          (p + path.size() == line.size() || line[p + path.size()] == '&');

        if (byPath || line.find(capId) != std::string::npos ||
            line.find(id) != std::string::npos) {
          mine += line + "\n";
        }
      }

      return mine;
    };
    // the drop or the repair may follow the client's close: wait for the
    // query the row expects last
    const std::string awaited = r.drop     ? "mgm.pcmd=drop"
                                : r.adjust ? "mgm.pcmd=adjustreplica"
                                : r.commit ? "mgm.pcmd=commit"
                                           : "";
    std::string mine = queriesOfFile();

    for (int i = 0;
         i < 200 && !awaited.empty() && mine.find(awaited) == std::string::npos;
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      mine = queriesOfFile();
    }

    if (r.op == kUpload) {
      EXPECT_EQ(mine.find("mgm.pcmd=commit") != std::string::npos, r.commit)
        << mine;
    }

    EXPECT_EQ(mine.find("mgm.pcmd=drop&mgm.fsid=7&" + id + "&mgm.dropall=1") !=
                std::string::npos,
              r.drop)
      << mine;
    EXPECT_EQ(mine.find("mgm.pcmd=adjustreplica") != std::string::npos,
              r.adjust)
      << mine;
    EXPECT_EQ(std::filesystem::exists(ReplicaPath(r.fid)), r.replica);

    if (r.replica && r.op == kRead) {
      // a read never changes the replica
      EXPECT_TRUE(Slurp(ReplicaPath(r.fid)) == data);
    }
  }

  // "fake_write": the upload reported every byte written, the replica holds
  // none of them, and the commit says so
  EXPECT_EQ(std::filesystem::file_size(ReplicaPath(0xa005)), 0u);
  EXPECT_NE(mMgm.Queries().find("mgm.pcmd=commit&mgm.size=0&"),
            std::string::npos)
    << mMgm.Queries();
  // "unresponsive": a write and a close are held for 120 seconds, so the
  // client gives up first (last rows: the held server threads stay held)
  simulate("unresponsive");
  std::string out;
  EXPECT_NE(RunCmd({"env", "XRD_REQUESTTIMEOUT=3", "xrdcp", "-f", "-s",
                    "/etc/hostname", Url(0xa00a, Cap(0xa00a, "create"))},
                   &out),
            0)
    << out;
  EXPECT_TRUE(mNode.WaitForText("simulating unresponsiveness in write delaying "
                                "by 120s",
                                std::chrono::seconds(20)))
    << mNode.Output();
  const ClientResult held =
    ClientRound(Url(0xa001, Cap(0xa001, "read")), false, "", 0, 4096, 3);
  EXPECT_EQ(held.step, "close") << held.text;
  EXPECT_TRUE(mNode.WaitForText("simulating unresponsiveness in close delaying "
                                "by 120s",
                                std::chrono::seconds(20)))
    << mNode.Output();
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

// The servers run as uid 2, which cannot enter a build folder kept in root's
// own 0700 home: the node and the scripted manager still start from such a
// folder and serve an upload and its download.
class DataRoadClosedBuild : public DataRoadServer {
protected:
  void SetUp() override
  {
    if (geteuid() != 0) {
      GTEST_SKIP() << "node tests need root (xrootd runs as uid 2)";
    }

    char tmpl[] = "/tmp/kiv-closedbuild.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    mClosed = tmpl;
    ASSERT_EQ(chmod(mClosed.c_str(), 0700), 0);
    std::string why;
    const std::string node =
      testpeers::PluginForServer(KIV_NODE_PLUGIN, mClosed, &why);
    ASSERT_FALSE(node.empty()) << why;
    const std::string mgm =
      testpeers::PluginForServer(KIV_MGM_PEER_LIB, mClosed, &why);
    ASSERT_FALSE(mgm.empty()) << why;
    mEnv.SetNodePlugin(node);
    mMgm.SetPlugin(mgm);
    DataRoadServer::SetUp();
  }

  void TearDown() override
  {
    if (!mClosed.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(mClosed, ec);
    }
  }

  std::string mClosed;
};

TEST_F(DataRoadClosedBuild, NodeAndManagerServeFromAFolderTheirUserCannotEnter)
{
  struct stat st {};
  ASSERT_EQ(stat(mClosed.c_str(), &st), 0);
  ASSERT_EQ(st.st_uid, 0u);
  ASSERT_EQ(st.st_mode & 077, 0u) << "uid 2 must not be able to enter it";
  const std::string data(70000, 'q');
  std::string out;
  ASSERT_EQ(Upload(Url(0x1201, Cap(0x1201, "create")), data, &out), 0)
      << out << mNode.Output();
  EXPECT_EQ(Slurp(ReplicaPath(0x1201)), data);
  EXPECT_NE(mMgm.Queries().find("mgm.pcmd=commit&mgm.size=70000&"),
            std::string::npos)
      << mMgm.Queries();
  const std::string local = mScratch + "/down";
  ASSERT_EQ(RunCmd({"xrdcp", "-f", "-s", Url(0x1201, Cap(0x1201, "read")),
                    local},
                   &out),
            0)
      << out << mNode.Output();
  EXPECT_TRUE(Slurp(local) == data);
}

// One client with many files open at once on its one connection: closes of
// handles past the first 16 free them while new files open, and each new
// open's handle must still lead its writes to its own replica
TEST_F(DataRoadServer, ManyOpenUploadsOnOneConnectionKeepEachFilesBytes)
{
  constexpr int kFirst = 40;
  constexpr int kSecond = 24;
  std::vector<std::unique_ptr<XrdCl::File>> files;
  std::vector<std::string> data;
  const auto openAndWrite = [&](int i) {
    const uint64_t fid = 0x9100 + i;
    std::string d;

    while (d.size() < 100 + static_cast<size_t>(i)) {
      d += "file " + std::to_string(i) + " ";
    }

    d.resize(100 + i);
    data.push_back(d);
    files.push_back(std::make_unique<XrdCl::File>());
    auto& f = *files.back();
    XrdCl::XRootDStatus st =
      f.Open(Url(fid, Cap(fid, "create")), XrdCl::OpenFlags::Delete,
             XrdCl::Access::UR | XrdCl::Access::UW, 30);
    ASSERT_TRUE(st.IsOK()) << i << " " << st.ToStr();
    st = f.Write(0, d.size(), d.data(), 30);
    ASSERT_TRUE(st.IsOK()) << i << " " << st.ToStr();
  };

  for (int i = 0; i < kFirst; ++i) {
    ASSERT_NO_FATAL_FAILURE(openAndWrite(i));
  }

  // close the upper half (handles 16 and up among them), then open more
  for (int i = kFirst / 2; i < kFirst; ++i) {
    XrdCl::XRootDStatus st = files[i]->Close(30);
    ASSERT_TRUE(st.IsOK()) << i << " " << st.ToStr();
  }

  for (int i = kFirst; i < kFirst + kSecond; ++i) {
    ASSERT_NO_FATAL_FAILURE(openAndWrite(i));
  }

  for (int i = 0; i < kFirst + kSecond; ++i) {
    if (i >= kFirst / 2 && i < kFirst) {
      continue;
    }

    XrdCl::XRootDStatus st = files[i]->Close(30);
    ASSERT_TRUE(st.IsOK()) << i << " " << st.ToStr();
  }

  const std::string q = mMgm.Queries();

  for (int i = 0; i < kFirst + kSecond; ++i) {
    const uint64_t fid = 0x9100 + i;
    EXPECT_EQ(Slurp(ReplicaPath(fid)), data[i]) << i;
    EXPECT_NE(q.find("mgm.pcmd=commit&mgm.size=" +
                     std::to_string(data[i].size()) + "&mgm.checksum=" +
                     Adler(data[i])),
              std::string::npos)
      << i;
  }
}
