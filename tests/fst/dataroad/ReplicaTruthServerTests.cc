// What a real node (xrootd loading the node plug-in, test broker, scripted
// manager, LevelDB record store) holds, serves and reports after XRootD
// uploads that end otherwise than as a plain finished upload: an empty
// overwrite is committed, an overwrite that failed its verification or was
// cut off stays flagged and unread until a finished overwrite, a short local
// write fails the upload, a truncation respects the size limit and keeps the
// close's checksum cheap, and a failed creation leaves no record.
#include "fst/filemd/FmdDbMapHandler.hh"
#include "tests/fst/dataroad/DataRoadNode.hh"
#include "tests/peers/PortReservation.hh"
#include "tests/peers/ServerStart.hh"

#include <XrdCl/XrdClBuffer.hh>
#include <XrdCl/XrdClFile.hh>

#include <gtest/gtest.h>
#include <zlib.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <fstream>
#include <vector>

using kiv::test::Child;
using kiv::test::MgmPeer;
using kiv::test::NodeLauncher;
using kiv::test::Pipe;
using kiv::test::Slurp;

namespace {

constexpr uint32_t kFsid = kiv::test::DataRoadNode::kFsid;

std::string Hex8(unsigned long v)
{
  char buf[16];
  snprintf(buf, sizeof(buf), "%08lx", v);
  return buf;
}

using kiv::test::Adler;

using kiv::test::Count;

std::string FidKey(uint64_t fid)
{
  char key[48];
  snprintf(key, sizeof(key), "mgm.fid=%llx&", (unsigned long long) fid);
  return key;
}

const std::string kFlagged = "msg=\"replica flagged";

class ReplicaTruth : public ::testing::Test {
protected:
  void SetUp() override { StartNode(); }

  void StartNode()
  {
    const std::string err = mEnv.Start();

    if (err == "exited") {
      FAIL() << "node refused to start:\n" << mNode.Output();
    }

    if (!err.empty()) {
      KIV_SERVER_DID_NOT_START(err << "\n" << mNode.Output());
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

  //! The bytes an XrdCl client reads from the replica, or "" with ok false
  //! when its open or read is refused
  std::string XrdClRead(uint64_t fid, bool& ok)
  {
    XrdCl::File f;
    ok = f.Open(Url(fid, Cap(fid, "read")), XrdCl::OpenFlags::Read).IsOK();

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

  //! The consistency counter the node publishes for its file system, once
  //! it shows at least want (bounded wait)
  std::string WaitForPublishedCount(const std::string& name, int want)
  {
    std::string value;

    for (int i = 0; i < 600; ++i) {
      mNode.Broker().hget(mEnv.mFsQueue, "stat.fsck." + name, value);

      if (!value.empty() && atoi(value.c_str()) >= want) {
        break;
      }

      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    return value;
  }

  //! Publish every few seconds instead of every 5 to 15
  void PublishOften()
  {
    ASSERT_TRUE(mNode.Broker().hset("/config/testinst/node/" + mEnv.mHostPort,
                                    "publish.interval", "2"));
  }

  //! The records of the LevelDB store, read once the node is stopped
  std::unique_ptr<kiv::fst::FmdDbMapHandler> StoredRecords()
  {
    mNode.Stop(SIGTERM);
    auto db = std::make_unique<kiv::fst::FmdDbMapHandler>();
    EXPECT_TRUE(db->SetDBFile(mNode.Dir() + "/md", kFsid));
    return db;
  }

  pid_t SpawnXrdcp(const std::vector<std::string>& args, int in)
  {
    auto env = testpeers::CStringArray::Environment();
    env.push_back("XRD_CPCHUNKSIZE=65536");
    env.push_back("XRD_CPPARALLELCHUNKS=1");
    std::string why;
    pid_t pid = testpeers::Spawn(
      {.args = args, .env = env, .stdinFd = in, .stdoutFd = -1}, &why);
    EXPECT_GT(pid, 0) << why;
    return pid;
  }

  kiv::test::DataRoadNode mEnv;
  MgmPeer& mMgm = mEnv.mMgm;
  NodeLauncher& mNode = mEnv.mNode;
};

} // namespace

TEST_F(ReplicaTruth, EmptyUploadsAreCommittedWithSizeZeroAndTheEmptyChecksum)
{
  struct Case {
    const char* name;
    uint64_t fid;
    std::string before; // "" for a new file
  };
  const std::vector<Case> cases = {
    {"over an existing replica", 0xc001, "old bytes of the file"},
    {"as a new file", 0xc002, ""},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;

    if (!c.before.empty()) {
      ASSERT_EQ(Upload(Url(c.fid, Cap(c.fid, "create")), c.before, &out), 0)
        << out;
    }

    const size_t commits = Count(mMgm.Queries(), "mgm.pcmd=commit");
    ASSERT_EQ(Upload(Url(c.fid, Cap(c.fid, "create")), "", &out), 0) << out;
    const std::string q = mMgm.Queries();
    ASSERT_EQ(Count(q, "mgm.pcmd=commit"), commits + 1) << q;
    const std::string last = q.substr(q.rfind("mgm.pcmd=commit"));
    EXPECT_NE(last.find("&mgm.size=0&"), std::string::npos) << last;
    EXPECT_NE(last.find("&mgm.checksum=" + Adler("") + "&"),
              std::string::npos) << last;
    EXPECT_EQ(std::filesystem::file_size(mEnv.ReplicaPath(c.fid)), 0u);
    bool ok = false;
    EXPECT_EQ(XrdClRead(c.fid, ok), "");
    EXPECT_TRUE(ok);
  }

  auto db = StoredRecords();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = db->LocalRetrieveFmd(c.fid, kFsid);
    ASSERT_TRUE(rec.first);
    EXPECT_EQ(rec.second.mProtoFmd.size(), 0u);
    EXPECT_EQ(rec.second.mProtoFmd.checksum(), Adler(""));
    EXPECT_EQ(rec.second.mProtoFmd.filecxerror(), 0u);
  }
}

TEST_F(ReplicaTruth, OverwritesThatFailedAreFlaggedKeptAndNeverRead)
{
  PublishOften();
  const std::string old(2 * 1024 * 1024, 'a');
  const std::string other(2 * 1024 * 1024, 'b');
  struct Case {
    const char* name;
    uint64_t fid;
    std::function<void(uint64_t fid)> overwrite;
  };
  const std::vector<Case> cases = {
    {"checksum the client asked for is wrong", 0xc101,
     [&](uint64_t fid) {
       std::string out;
       EXPECT_NE(Upload(Url(fid, Cap(fid, "update"), "&mgm.checksum=deadbeef"),
                        other, &out), 0) << out;
     }},
    {"a write refused beyond the size limit", 0xc102,
     [&](uint64_t fid) {
       std::string out;
       EXPECT_NE(Upload(Url(fid, Cap(fid, "update", "&mgm.maxsize=1000")),
                        other, &out), 0) << out;
     }},
    {"client killed in the middle", 0xc103,
     [&](uint64_t fid) {
       Pipe in;
       Child client;
       client.pid = SpawnXrdcp(
         {"xrdcp", "-f", "-s", "-", Url(fid, Cap(fid, "update"))}, in.fd[0]);
       const std::string part(256 * 1024, 'b');
       ASSERT_EQ(write(in.fd[1], part.data(), part.size()),
                 static_cast<ssize_t>(part.size()));
       bool started = false;

       for (int i = 0; i < 600 && !started; ++i) {
         const std::string now = Slurp(mEnv.ReplicaPath(fid));
         started = !now.empty() && now[0] == 'b';

         if (!started) {
           std::this_thread::sleep_for(std::chrono::milliseconds(50));
         }
       }

       ASSERT_TRUE(started) << mNode.Output();
       client.Kill();
     }},
  };

  size_t flagged = 0;

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    ASSERT_EQ(Upload(Url(c.fid, Cap(c.fid, "create")), old, &out), 0) << out;
    c.overwrite(c.fid);
    // its close flagged the replica (one more flag line than before)
    ASSERT_TRUE(WaitForCount(kFlagged, flagged++)) << mNode.Output();
    // kept on disk, nothing committed or dropped
    EXPECT_TRUE(std::filesystem::exists(mEnv.ReplicaPath(c.fid)));
    const std::string q = mMgm.Queries();
    EXPECT_EQ(Count(q, FidKey(c.fid)), 1u) << q;
    // no read serves it
    bool ok = true;
    XrdClRead(c.fid, ok);
    EXPECT_FALSE(ok);
  }

  EXPECT_EQ(Count(mMgm.Queries(), "mgm.pcmd=drop"), 0u) << mMgm.Queries() << mNode.Output();
  // the manager learns of the damaged replicas through the consistency
  // counters of the file system
  EXPECT_EQ(WaitForPublishedCount("d_cx_diff", 3), "3") << mNode.Output();
  // a finished overwrite makes the first one good again
  const std::string fresh = "a finished overwrite";
  std::string out;
  ASSERT_EQ(Upload(Url(0xc101, Cap(0xc101, "update")), fresh, &out), 0)
    << out;
  bool ok = false;
  EXPECT_EQ(XrdClRead(0xc101, ok), fresh);
  EXPECT_TRUE(ok);
  auto db = StoredRecords();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = db->LocalRetrieveFmd(c.fid, kFsid);
    ASSERT_TRUE(rec.first);

    if (c.fid == 0xc101) {
      EXPECT_EQ(rec.second.mProtoFmd.filecxerror(), 0u);
      EXPECT_EQ(rec.second.mProtoFmd.size(), fresh.size());
      EXPECT_EQ(rec.second.mProtoFmd.checksum(), Adler(fresh));
      continue;
    }

    // the committed values stay, marked as not what the disk holds
    EXPECT_EQ(rec.second.mProtoFmd.filecxerror(), 1u);
    EXPECT_EQ(rec.second.mProtoFmd.size(), old.size());
    EXPECT_EQ(rec.second.mProtoFmd.checksum(), Adler(old));
  }
}

TEST_F(ReplicaTruth, TruncationIsBoundByTheSizeLimitAndChecksummedWithoutReads)
{
  const std::string limit = "&mgm.maxsize=1000";
  // beyond the limit: refused like a write beyond it, nothing committed
  {
    const uint64_t fid = 0xc201;
    XrdCl::File f;
    ASSERT_TRUE(f.Open(Url(fid, Cap(fid, "create", limit)),
                       XrdCl::OpenFlags::New | XrdCl::OpenFlags::Update)
                  .IsOK());
    EXPECT_FALSE(f.Truncate(2000).IsOK());
    EXPECT_TRUE(f.Write(0, 3, "abc").IsOK());
    EXPECT_FALSE(f.Close().IsOK());
    const std::string q = mMgm.Queries();
    EXPECT_EQ(Count(q, "mgm.pcmd=commit"), 0u) << q;
    EXPECT_FALSE(std::filesystem::exists(mEnv.ReplicaPath(fid)));
  }
  // within it: a large sparse file whose checksum takes no read of its holes
  const uint64_t fid = 0xc202;
  const uint64_t size = 1ULL << 30;
  const std::string head = "abc";
  XrdCl::File f;
  ASSERT_TRUE(f.Open(Url(fid, Cap(fid, "create")),
                     XrdCl::OpenFlags::New | XrdCl::OpenFlags::Update)
                .IsOK());
  ASSERT_TRUE(f.Write(0, head.size(), head.data()).IsOK());
  ASSERT_TRUE(f.Truncate(size).IsOK());
  ASSERT_TRUE(f.Close().IsOK()) << mNode.Output();
  // Adler-32 of the bytes followed by zeros, from zlib's own combination
  // with the value of the zeros (first sum 1, second sum their count)
  const uint64_t n = size - head.size();
  const uLong zeros = ((n % 65521) << 16) | 1;
  const uLong bytes = adler32(adler32(0L, Z_NULL, 0),
                              reinterpret_cast<const Bytef*>(head.data()),
                              head.size());
  const std::string want = Hex8(adler32_combine64(bytes, zeros, n));
  const std::string q = mMgm.Queries();
  ASSERT_EQ(Count(q, "mgm.pcmd=commit"), 1u) << q;
  EXPECT_NE(q.find("&mgm.size=" + std::to_string(size) + "&"),
            std::string::npos) << q;
  EXPECT_NE(q.find("&mgm.checksum=" + want + "&"), std::string::npos) << q;
  EXPECT_EQ(mNode.Output().find("rescanned checksum"), std::string::npos);
}

TEST_F(ReplicaTruth, NewFileWithAWrongChecksumIsStillRemovedAndDropped)
{
  const uint64_t fid = 0xc301;
  std::string out;
  EXPECT_NE(Upload(Url(fid, Cap(fid, "create"), "&mgm.checksum=deadbeef"),
                   "new bytes", &out), 0) << out;
  EXPECT_FALSE(std::filesystem::exists(mEnv.ReplicaPath(fid)));
  const std::string q = mMgm.Queries();
  EXPECT_NE(q.find("mgm.pcmd=drop&mgm.fsid=7&mgm.fid=" + Hex8(fid) +
                   "&mgm.dropall=1"), std::string::npos) << q;
  EXPECT_EQ(Count(q, "mgm.pcmd=commit"), 0u) << q;
  auto db = StoredRecords();
  EXPECT_FALSE(db->LocalRetrieveFmd(fid, kFsid).first);
}

class SmallDiskReplicaTruth : public ReplicaTruth {
protected:
  void SetUp() override
  {
    mEnv.SetSmallFileSystem(1024 * 1024);
    // the test disk's free space must not count as full here: only the
    // small file system's own end limits the writes
    mNode.SetEnv("KIV_FS_FULL_SIZE_IN_GB", "0");
    StartNode();
  }
};

TEST_F(SmallDiskReplicaTruth, ShortWriteFailsTheUploadAndCommitsNothing)
{
  // one write larger than the file system: the disk stores a part of it
  const uint64_t fid = 0xc401;
  const std::string data(1536 * 1024, 'w');
  XrdCl::File f;
  ASSERT_TRUE(f.Open(Url(fid, Cap(fid, "create")),
                     XrdCl::OpenFlags::New | XrdCl::OpenFlags::Update)
                .IsOK());
  const XrdCl::XRootDStatus wrote = f.Write(0, data.size(), data.data());
  EXPECT_FALSE(wrote.IsOK());
  // the cause reaches the client (XRootD's code for ENOSPC)
  EXPECT_NE(wrote.ToString().find("no space left on device"), std::string::npos)
    << wrote.ToString();
  EXPECT_FALSE(f.Close().IsOK());
  const std::string q = mMgm.Queries();
  EXPECT_EQ(Count(q, "mgm.pcmd=commit"), 0u) << q;
  EXPECT_FALSE(std::filesystem::exists(mEnv.ReplicaPath(fid)));
}

TEST_F(SmallDiskReplicaTruth, FailedCreationLeavesNoRecordAndNoFile)
{
  const uint64_t fid = 0xc402;
  std::string out;
  // a booking the file system cannot hold
  std::string cap = Cap(fid, "create");
  const std::string none = "mgm.bookingsize=0";
  cap.replace(cap.find(none), none.size(), "mgm.bookingsize=8388608");
  EXPECT_NE(Upload(Url(fid, cap), "x", &out), 0) << out;
  EXPECT_FALSE(std::filesystem::exists(mEnv.ReplicaPath(fid)));
  auto db = StoredRecords();
  EXPECT_FALSE(db->LocalRetrieveFmd(fid, kFsid).first);
}

namespace {

//! The replica fixture with a node that can be killed and started again on
//! its directory, broker and manager
class ReplicaMark : public ReplicaTruth {
protected:
  //! Kill the node with SIGKILL (as a power cut or the OOM killer would end
  //! it) and start it again; "" once its file system booted again
  std::string CrashAndRestart()
  {
    mNode.Stop(SIGKILL, std::chrono::seconds(0));
    return StartAgain();
  }

  //! Start the stopped node again on its directory; "" once its file system
  //! booted again
  std::string StartAgain()
  {
    // the boot of the new server publishes "booted" again
    mNode.Broker().hset(mEnv.mFsQueue, "stat.boot", "down");
    const size_t boots = mNode.CountText(NodeLauncher::kBootDone);
    const std::string why = mNode.Start(mEnv.mNodePlugin);

    if (!why.empty()) {
      return why;
    }

    std::string status;

    for (int i = 0; i < 600 && status != "booted"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      mNode.Broker().hget(mEnv.mFsQueue, "stat.boot", status);
    }

    // the killed run's last message may have set the status after the reset
    return status == "booted" &&
           mNode.WaitForMoreText(NodeLauncher::kBootDone, boots,
                                 std::chrono::seconds(60))
           ? "" : "file system not booted again";
  }

  //! The published consistency counter once it reads want (bounded wait)
  std::string WaitForPublishedValue(const std::string& name,
                                    const std::string& want)
  {
    std::string value;

    for (int i = 0; i < 600 && value != want; ++i) {
      mNode.Broker().hget(mEnv.mFsQueue, "stat.fsck." + name, value);

      if (value != want) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }

    return value;
  }

  //! True once the replica of fid holds at least want bytes (the first of
  //! them first, unless first is 0): the upload under way reached the disk
  bool WaitForReplicaBytes(uint64_t fid, size_t want, char first = 0)
  {
    for (int i = 0; i < 600; ++i) {
      const std::string now = Slurp(mEnv.ReplicaPath(fid));

      const bool enough = !now.empty() && now.size() >= want;

      if (enough && (first == 0 || now[0] == first)) {
        return true;
      }

      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    return false;
  }

  //! The read open of fid is refused (what: the replica's state, for the
  //! failure message); one that opens reads a few bytes and closes
  void ExpectReadOpenRefused(uint64_t fid, const std::string& what)
  {
    XrdCl::File f;
    const bool opened =
      f.Open(Url(fid, Cap(fid, "read")), XrdCl::OpenFlags::Read).IsOK();
    EXPECT_FALSE(opened) << what << " was opened for reading";

    if (opened) {
      char buf[16];
      uint32_t got = 0;
      EXPECT_TRUE(f.Read(0, sizeof(buf), buf, got).IsOK());
      EXPECT_TRUE(f.Close().IsOK());
    }
  }

  //! An overwrite whose checksum the client asked for is wrong: the replica
  //! keeps other bytes than its record and is flagged
  void FlagByAFailedOverwrite(uint64_t fid, const std::string& old,
                              size_t flagged_before)
  {
    std::string out;
    ASSERT_EQ(Upload(Url(fid, Cap(fid, "create")), old, &out), 0) << out;
    EXPECT_NE(Upload(Url(fid, Cap(fid, "update"), "&mgm.checksum=deadbeef"),
                     "other bytes of the file", &out), 0) << out;
    ASSERT_TRUE(WaitForCount(kFlagged, flagged_before)) << mNode.Output();
  }
};

} // namespace

// A node killed while an overwrite writes the replica in place starts again
// with the replica flagged: reads are refused, the counter says so
TEST_F(ReplicaMark, OverwriteCutByANodeCrashStaysFlaggedAndCounted)
{
  PublishOften();
  const uint64_t fid = 0xc501;
  const std::string old(2 * 1024 * 1024, 'a');
  std::string out;
  ASSERT_EQ(Upload(Url(fid, Cap(fid, "create")), old, &out), 0) << out;
  Pipe in;
  Child client;
  client.pid = SpawnXrdcp(
    {"xrdcp", "-f", "-s", "-", Url(fid, Cap(fid, "update"))}, in.fd[0]);
  const std::string part(256 * 1024, 'b');
  ASSERT_EQ(write(in.fd[1], part.data(), part.size()),
            static_cast<ssize_t>(part.size()));
  ASSERT_TRUE(WaitForReplicaBytes(fid, 1, 'b')) << mNode.Output();
  ASSERT_EQ(CrashAndRestart(), "") << mNode.Output();
  client.Kill();
  // not even a ranged read of its first bytes is served
  ExpectReadOpenRefused(fid, "the half-written replica");
  bool ok = true;
  EXPECT_EQ(XrdClRead(fid, ok), "");
  EXPECT_FALSE(ok) << "the half-written replica was served";
  PublishOften();
  EXPECT_EQ(WaitForPublishedCount("d_cx_diff", 1), "1") << mNode.Output();
  // the manager was never told of other bytes
  EXPECT_EQ(Count(mMgm.Queries(), FidKey(fid)), 1u) << mMgm.Queries();
}

// A creation cut off by a crash of the node is never served as the file:
// nothing was committed for it
TEST_F(ReplicaMark, CreationCutByANodeCrashIsNotServed)
{
  const uint64_t fid = 0xc507;
  Pipe in;
  Child client;
  client.pid = SpawnXrdcp(
    {"xrdcp", "-f", "-s", "-", Url(fid, Cap(fid, "create"))}, in.fd[0]);
  const std::string part(256 * 1024, 'n');
  ASSERT_EQ(write(in.fd[1], part.data(), part.size()),
            static_cast<ssize_t>(part.size()));
  ASSERT_TRUE(WaitForReplicaBytes(fid, 1, 'n')) << mNode.Output();
  ASSERT_EQ(CrashAndRestart(), "") << mNode.Output();
  client.Kill();
  ExpectReadOpenRefused(fid, "a creation that never committed");
  EXPECT_EQ(Count(mMgm.Queries(), "mgm.pcmd=commit"), 0u) << mMgm.Queries();
}

// A flagged replica is refused to an update that would keep some of its
// bytes; a complete overwrite commits, clears the flag and the counter
TEST_F(ReplicaMark, OnlyACompleteOverwriteMakesAFlaggedReplicaGood)
{
  PublishOften();
  const uint64_t fid = 0xc502;
  const std::string old = "the old bytes of the file";
  FlagByAFailedOverwrite(fid, old, 0);
  EXPECT_EQ(WaitForPublishedCount("d_cx_diff", 1), "1") << mNode.Output();
  const std::string damaged = Slurp(mEnv.ReplicaPath(fid));
  // a one-byte update through XrdCl
  {
    XrdCl::File f;
    const XrdCl::XRootDStatus st =
      f.Open(Url(fid, Cap(fid, "update")), XrdCl::OpenFlags::Update);
    EXPECT_FALSE(st.IsOK()) << "update of a flagged replica let in";

    if (st.IsOK()) {
      EXPECT_TRUE(f.Write(0, 1, "x").IsOK());
      EXPECT_TRUE(f.Close().IsOK());
    }
  }
  EXPECT_EQ(Slurp(mEnv.ReplicaPath(fid)), damaged);
  EXPECT_EQ(Count(mMgm.Queries(), "mgm.pcmd=commit"), 1u) << mMgm.Queries();
  bool ok = true;
  XrdClRead(fid, ok);
  EXPECT_FALSE(ok);
  // a complete overwrite (truncated at its open) makes it good
  const std::string fresh = "a complete overwrite";
  std::string out;
  ASSERT_EQ(Upload(Url(fid, Cap(fid, "update")), fresh, &out), 0) << out;
  EXPECT_EQ(XrdClRead(fid, ok), fresh);
  EXPECT_TRUE(ok);
  EXPECT_EQ(WaitForPublishedValue("d_cx_diff", "0"), "0") << mNode.Output();
  auto db = StoredRecords();
  auto rec = db->LocalRetrieveFmd(fid, kFsid);
  ASSERT_TRUE(rec.first);
  EXPECT_EQ(rec.second.mProtoFmd.filecxerror(), 0u);
  EXPECT_EQ(rec.second.mProtoFmd.checksum(), Adler(fresh));
}

// An overwrite that ends shorter or longer than the manager's target size
// fails its close, commits nothing and stays flagged
TEST_F(ReplicaMark, TargetSizeErrorOfAnOverwriteFlagsTheReplica)
{
  const uint64_t fid = 0xc503;
  std::string out;
  ASSERT_EQ(Upload(Url(fid, Cap(fid, "create")), "old bytes", &out), 0)
    << out;
  EXPECT_NE(Upload(Url(fid, Cap(fid, "update", "&mgm.targetsize=100")),
                   "ten bytes!", &out), 0) << out;
  ASSERT_TRUE(WaitForCount(kFlagged, 0)) << mNode.Output();
  EXPECT_EQ(Count(mMgm.Queries(), "mgm.pcmd=commit"), 1u) << mMgm.Queries();
  EXPECT_EQ(Count(mMgm.Queries(), "mgm.pcmd=drop"), 0u) << mMgm.Queries();
  bool ok = true;
  XrdClRead(fid, ok);
  EXPECT_FALSE(ok);
  auto db = StoredRecords();
  auto rec = db->LocalRetrieveFmd(fid, kFsid);
  ASSERT_TRUE(rec.first);
  EXPECT_EQ(rec.second.mProtoFmd.filecxerror(), 1u);
  EXPECT_EQ(rec.second.mProtoFmd.checksum(), Adler("old bytes"));
}

// A read of the whole file that finds other bytes than the stored checksum
// flags the replica and reports it; sound replicas read so stay unflagged
TEST_F(ReplicaMark, CompleteReadWithAChecksumMismatchFlagsTheReplica)
{
  PublishOften();
  const uint64_t sound = 0xc504;
  const uint64_t rotten = 0xc505;
  const std::string data = "the bytes as they were written";
  std::string out;

  for (uint64_t fid : {sound, rotten}) {
    ASSERT_EQ(Upload(Url(fid, Cap(fid, "create")), data, &out), 0) << out;
  }

  bool ok = false;
  EXPECT_EQ(XrdClRead(sound, ok), data);
  EXPECT_TRUE(ok);
  {
    // the disk changed the bytes (same size, attributes kept)
    std::fstream f(mEnv.ReplicaPath(rotten),
                   std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(3);
    f.write("XYZ", 3);
  }
  XrdClRead(rotten, ok);
  EXPECT_FALSE(ok) << "a read of other bytes succeeded";
  ASSERT_TRUE(WaitForCount(kFlagged, 0)) << mNode.Output();
  // the next open refuses it, the counter shows it
  XrdClRead(rotten, ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(WaitForPublishedCount("d_cx_diff", 1), "1") << mNode.Output();
  EXPECT_EQ(XrdClRead(sound, ok), data);
  EXPECT_TRUE(ok);
  EXPECT_EQ(Count(mMgm.Queries(), "mgm.pcmd=drop"), 0u) << mMgm.Queries();
  auto db = StoredRecords();
  EXPECT_EQ(db->LocalRetrieveFmd(rotten, kFsid).second.mProtoFmd.filecxerror(),
            1u);
  EXPECT_EQ(db->LocalRetrieveFmd(sound, kFsid).second.mProtoFmd.filecxerror(),
            0u);
}

// A truncation the disk refuses fails the upload as a failed write does
TEST_F(ReplicaMark, FailedTruncateFailsTheUpload)
{
  const uint64_t fid = 0xc506;
  XrdCl::File f;
  ASSERT_TRUE(f.Open(Url(fid, Cap(fid, "create")),
                     XrdCl::OpenFlags::New | XrdCl::OpenFlags::Update)
                .IsOK());
  ASSERT_TRUE(f.Write(0, 3, "abc").IsOK());
  // beyond what the file system can hold in one file (EFBIG)
  EXPECT_FALSE(f.Truncate(1ULL << 62).IsOK());
  EXPECT_FALSE(f.Close().IsOK());
  const std::string q = mMgm.Queries();
  EXPECT_EQ(Count(q, "mgm.pcmd=commit"), 0u) << q;
  EXPECT_FALSE(std::filesystem::exists(mEnv.ReplicaPath(fid)));
}

namespace {

//! Records kept as attributes of the replicas, on a small ext4 disk whose
//! attributes each take a block
class FullDiskAttrStore : public ReplicaTruth {
protected:
  void SetUp() override
  {
    mEnv.SetSmallExt4FileSystem(4 * 1024 * 1024);
    mNode.AddConfigLine("fstofs.filemd_handler attr");
    mNode.SetEnv("KIV_FS_FULL_SIZE_IN_GB", "0");
    StartNode();
  }

  //! Take every free block of the disk (as root, the reserved ones too)
  void FillTheDisk()
  {
    const std::string filler = mEnv.mRoot + "/filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(65536, 'f');

    for (size_t len : {block.size(), size_t(1024), size_t(1)}) {
      while (::write(fd, block.data(), len) == static_cast<ssize_t>(len)) {
      }
    }

    ::fsync(fd);
    ::close(fd);
  }
};

} // namespace

// A new file whose record finds no room on the disk is refused at its open
// and leaves no file behind: nothing is committed for it
TEST_F(FullDiskAttrStore, EmptyCreationWithoutRoomForItsRecordLeavesNothing)
{
  const uint64_t fid = 0xc601;
  const std::string path = mEnv.ReplicaPath(fid);
  const std::string dir = path.substr(0, path.rfind('/'));
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(chown(dir.c_str(), NodeLauncher::kNodeUid, NodeLauncher::kNodeGid),
            0);
  FillTheDisk();
  std::string out;
  EXPECT_NE(Upload(Url(fid, Cap(fid, "create")), "", &out), 0) << out;
  // refused for its record, not for anything else of the full disk
  EXPECT_NE(out.find("unable to store the record of the new replica"),
            std::string::npos) << out << mNode.Output();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(Count(mMgm.Queries(), "mgm.pcmd=commit"), 0u) << mMgm.Queries();
}

namespace {

//! Uploads whose replica must end as the bytes of exactly one upload: a new
//! file over a committed one, a creation retried after a crash, two writers
//! under two paths, repairs, chunks, size rules and truncations
class OneUpload : public ReplicaMark {
protected:
  //! URL of fid opened under another path (as after a rename)
  std::string UrlAt(const std::string& path, uint64_t fid,
                    const std::string& cap, const std::string& opaque = "") const
  {
    const std::string url = Url(fid, cap, opaque);
    const std::string own = "//kiv/test/f" + std::to_string(fid) + "?";
    const size_t at = url.find(own);
    return url.substr(0, at) + "/" + path + "?" + url.substr(at + own.size());
  }

  //! The replica's "user.kiv.filecxerror" attribute ("" without one)
  std::string FlagAttr(uint64_t fid) const
  {
    char v[16] = {0};
    const ssize_t n = getxattr(mEnv.ReplicaPath(fid).c_str(),
                               "user.kiv.filecxerror", v, sizeof(v) - 1);
    return n > 0 ? std::string(v, n) : "";
  }

  //! Write data into the pipe a client reads; false once the client ended
  //! (or closed the pipe) before it took all of it
  static bool FeedClient(int fd, const std::string& data, pid_t client)
  {
    signal(SIGPIPE, SIG_IGN);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

    for (size_t at = 0; at < data.size();) {
      pollfd p{fd, POLLOUT, 0};

      if (poll(&p, 1, 100) == 1) {
        const ssize_t w = write(fd, data.data() + at, data.size() - at);

        if (w < 0 && errno != EAGAIN && errno != EINTR) {
          return false;
        }

        at += w > 0 ? static_cast<size_t>(w) : 0;
      } else {
        // ended? (left for its owner to reap)
        siginfo_t si{};

        if (waitid(P_PID, client, &si, WEXITED | WNOHANG | WNOWAIT) != 0 ||
            si.si_pid == client) {
          return false;
        }
      }
    }

    return true;
  }

  //! xrdcp of data from a pipe to url (extra arguments before the source),
  //! killed once the replica of fid holds at least want bytes that begin
  //! with first: a client that goes in the middle of its upload. Returns
  //! once the node closed the abandoned upload.
  void AbandonedXrdcp(const std::vector<std::string>& extra,
                      const std::string& url, uint64_t fid,
                      const std::string& data, size_t want, char first)
  {
    const size_t closes = Count(mNode.Output(), "msg=\"done close\"");
    Pipe in;
    Child client;
    std::vector<std::string> args = {"xrdcp", "-s"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"-", url});
    client.pid = SpawnXrdcp(args, in.fd[0]);
    // only the client reads: a client that ends early (its open refused)
    // ends the feeding instead of leaving it blocked on a full pipe
    close(in.fd[0]);
    in.fd[0] = -1;
    ASSERT_TRUE(FeedClient(in.fd[1], data, client.pid))
      << "the client ended before it took its data\n" << mNode.Output();
    ASSERT_TRUE(WaitForReplicaBytes(fid, want, first)) << mNode.Output();
    client.Kill();
    ASSERT_TRUE(WaitForCount("msg=\"done close\"", closes)) << mNode.Output();
  }
};

} // namespace

// A client that asks for a new file does not write over a committed one:
// refused as a plain XRootD server refuses it, the replica as it was. An
// open that asks to replace it ("delete") replaces it whole.
TEST_F(OneUpload, NewFileOverACommittedReplicaIsRefused)
{
  const std::string old(4096, 'o');
  const std::string fresh(100, 'n');
  struct Row {
    const char* name;
    uint64_t fid;
    std::function<std::string(const std::string& url)> run; // error or ""
    bool replaces;
  };
  auto xrdcl = [&](XrdCl::OpenFlags::Flags flags) {
    return [&, flags](const std::string& url) {
      XrdCl::File f;
      XrdCl::XRootDStatus st = f.Open(url, flags, XrdCl::Access::UR |
                                      XrdCl::Access::UW);

      if (st.IsOK() && (st = f.Write(0, fresh.size(), fresh.data())).IsOK()) {
        st = f.Close();
      }

      return st.IsOK() ? std::string() : st.ToStr();
    };
  };
  const std::vector<Row> rows = {
    {"xrdcp without -f", 0xe101,
     [&](const std::string& url) {
       const std::string local = mEnv.mScratch + "/fresh";
       std::ofstream(local, std::ios::binary) << fresh;
       std::string out;
       return RunCmd({"xrdcp", "-s", local, url}, &out) == 0 ? std::string() :
              out;
     },
     false},
    {"XrdCl new", 0xe102,
     xrdcl(static_cast<XrdCl::OpenFlags::Flags>(XrdCl::OpenFlags::New |
                                                XrdCl::OpenFlags::Update)),
     false},
    {"XrdCl delete", 0xe103, xrdcl(XrdCl::OpenFlags::Delete), true},
    // the XRootD server hands a "new" open on without its "delete": as
    // for a plain XRootD server, the new file is refused
    {"XrdCl new and delete", 0xe104,
     xrdcl(static_cast<XrdCl::OpenFlags::Flags>(XrdCl::OpenFlags::New |
                                                XrdCl::OpenFlags::Delete)),
     false},
  };

  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::string out;
    ASSERT_EQ(Upload(Url(r.fid, Cap(r.fid, "create")), old, &out), 0) << out;
    const std::string err = r.run(Url(r.fid, Cap(r.fid, "create")));
    const std::string q = mMgm.Queries();

    if (r.replaces) {
      EXPECT_EQ(err, "");
      EXPECT_TRUE(Slurp(mEnv.ReplicaPath(r.fid)) == fresh);
      EXPECT_NE(q.find(FidKey(r.fid)), std::string::npos);
      EXPECT_NE(q.find("&mgm.size=100&mgm.checksum=" + Adler(fresh) + "&"),
                std::string::npos) << q;
    } else {
      EXPECT_NE(err.find("file exists"), std::string::npos) << err;
      EXPECT_TRUE(Slurp(mEnv.ReplicaPath(r.fid)) == old);
      bool ok = false;
      EXPECT_TRUE(XrdClRead(r.fid, ok) == old);
      EXPECT_TRUE(ok);
      EXPECT_EQ(FlagAttr(r.fid), "0");
    }

    // the first upload's commit, and the replacing one's
    EXPECT_EQ(Count(q, "mgm.path=/kiv/test/f" + std::to_string(r.fid) + "&"),
              r.replaces ? 2u : 1u) << q;
  }
}

// A creation cut off by a node crash leaves bytes no commit describes; the
// client's retry writes a new file from an empty one: exactly its bytes are
// committed, none of the aborted upload's
TEST_F(OneUpload, CreationRetriedAfterACrashCommitsOnlyItsOwnBytes)
{
  const uint64_t fid = 0xe201;
  Pipe in;
  Child client;
  client.pid = SpawnXrdcp({"xrdcp", "-s", "-", Url(fid, Cap(fid, "create"))},
                          in.fd[0]);
  const std::string part(512 * 1024, 'c');
  ASSERT_EQ(write(in.fd[1], part.data(), part.size()),
            static_cast<ssize_t>(part.size()));
  ASSERT_TRUE(WaitForReplicaBytes(fid, 65536)) << mNode.Output();
  ASSERT_EQ(CrashAndRestart(), "") << mNode.Output();
  client.Kill();
  ASSERT_GE(Slurp(mEnv.ReplicaPath(fid)).size(), 65536u);
  // the retry, as xrdcp sends a new file (no -f)
  const std::string retry(100, 'r');
  const std::string local = mEnv.mScratch + "/retry";
  std::ofstream(local, std::ios::binary) << retry;
  std::string out;
  ASSERT_EQ(RunCmd({"xrdcp", "-s", local, Url(fid, Cap(fid, "create"))}, &out),
            0) << out << mNode.Output();
  EXPECT_TRUE(Slurp(mEnv.ReplicaPath(fid)) == retry);
  bool ok = false;
  EXPECT_TRUE(XrdClRead(fid, ok) == retry);
  EXPECT_TRUE(ok);
  const std::string q = mMgm.Queries();
  EXPECT_EQ(Count(q, "mgm.pcmd=commit"), 1u) << q;
  EXPECT_NE(q.find("&mgm.size=100&mgm.checksum=" + Adler(retry) + "&"),
            std::string::npos) << q;
  auto db = StoredRecords();
  auto rec = db->LocalRetrieveFmd(fid, kFsid);
  ASSERT_TRUE(rec.first);
  EXPECT_EQ(rec.second.mProtoFmd.size(), 100u);
  EXPECT_EQ(rec.second.mProtoFmd.checksum(), Adler(retry));
  EXPECT_EQ(rec.second.mProtoFmd.filecxerror(), 0u);
}

// One writer per replica: a second XRootD writer under another path (as
// after a rename) is refused while the first writes; the first commits its
// bytes alone, and the replica is free again after its close
TEST_F(OneUpload, SecondWriterUnderAnotherPathIsRefused)
{
  const uint64_t fid = 0xe301;
  std::string out;
  ASSERT_EQ(Upload(Url(fid, Cap(fid, "create")), std::string(3000, 'a'), &out),
            0) << out;
  const std::string first(3000, 'f');
  XrdCl::File writer;
  ASSERT_TRUE(writer.Open(Url(fid, Cap(fid, "update")),
                          XrdCl::OpenFlags::Update).IsOK());
  ASSERT_TRUE(writer.Write(0, 1000, first.data()).IsOK());
  const std::string other = UrlAt("/kiv/test/renamed", fid, Cap(fid, "update"));
  {
    XrdCl::File second;
    const XrdCl::XRootDStatus st = second.Open(other, XrdCl::OpenFlags::Update);
    EXPECT_FALSE(st.IsOK()) << "a second writer was let in";
    EXPECT_NE(st.ToStr().find("file is being written by another client"),
              std::string::npos) << st.ToStr();

    if (st.IsOK()) {
      EXPECT_TRUE(second.Write(0, 4, "XXXX").IsOK());
      EXPECT_TRUE(second.Close().IsOK());
    }
  }
  EXPECT_NE(Upload(other, "xrdcp -f under the other path", &out), 0) << out;
  ASSERT_TRUE(writer.Write(1000, 2000, first.data() + 1000).IsOK());
  ASSERT_TRUE(writer.Close().IsOK());
  EXPECT_TRUE(Slurp(mEnv.ReplicaPath(fid)) == first);
  const std::string q = mMgm.Queries();
  EXPECT_EQ(Count(q, "mgm.pcmd=commit"), 2u) << q;
  EXPECT_NE(q.find("&mgm.size=3000&mgm.checksum=" + Adler(first) + "&"),
            std::string::npos) << q;
  // the replica is free again: the other path writes it now
  const std::string next = "written under the other path";
  ASSERT_EQ(Upload(other, next, &out), 0) << out;
  bool ok = false;
  EXPECT_EQ(XrdClRead(fid, ok), next);
  EXPECT_TRUE(ok);
}

// A repair writes the whole replica: one that starts and goes leaves the
// flagged replica flagged and in place (nothing dropped); one that ends
// commits exactly its bytes and makes the replica good
TEST_F(OneUpload, RepairOfAFlaggedReplicaReplacesItWhole)
{
  PublishOften();
  const uint64_t fid = 0xe401;
  const std::string good(300000, 'g');
  FlagByAFailedOverwrite(fid, good, Count(mNode.Output(), kFlagged));
  const std::string damaged = Slurp(mEnv.ReplicaPath(fid));
  char hex[32];
  snprintf(hex, sizeof(hex), "%08llx", (unsigned long long) fid);
  const std::string repair = UrlAt(std::string("/replicate:") + hex, fid,
                                   Cap(fid, "create"));
  // a part of the bytes, then the client goes
  AbandonedXrdcp({}, repair, fid, std::string(100000, 'R'), 65536, 'R');
  EXPECT_EQ(FlagAttr(fid), "1");
  EXPECT_TRUE(std::filesystem::exists(mEnv.ReplicaPath(fid)));
  bool ok = true;
  XrdClRead(fid, ok);
  EXPECT_FALSE(ok) << "a replica a repair left half done was served";
  std::string q = mMgm.Queries();
  EXPECT_EQ(Count(q, "mgm.pcmd=drop"), 0u) << q;
  EXPECT_EQ(Count(q, "mgm.pcmd=commit"), 1u) << q;
  // a finished repair
  std::string out;
  ASSERT_EQ(Upload(repair, good, &out), 0) << out;
  EXPECT_TRUE(Slurp(mEnv.ReplicaPath(fid)) == good);
  EXPECT_TRUE(XrdClRead(fid, ok) == good);
  EXPECT_TRUE(ok);
  EXPECT_EQ(FlagAttr(fid), "0");
  q = mMgm.Queries();
  EXPECT_NE(q.find("&mgm.size=300000&mgm.checksum=" + Adler(good) + "&"),
            std::string::npos) << q;
  EXPECT_NE(q.find("mgm.replication=1"), std::string::npos) << q;
}

// An update carrying the keys of a chunked upload that its client abandons
// keeps the existing replica, flagged; only a creation is removed and
// dropped
TEST_F(OneUpload, AbandonedChunkUpdateKeepsTheReplicaFlagged)
{
  const uint64_t fid = 0xe501;
  const std::string old(200000, 'o');
  std::string out;
  ASSERT_EQ(Upload(Url(fid, Cap(fid, "create")), old, &out), 0) << out;
  const std::string chunk(100000, 'k');
  AbandonedXrdcp({}, Url(fid, Cap(fid, "update"),
                         "&oc-chunk-n=0&oc-chunk-max=2&oc-chunk-uuid=e501"),
                 fid, chunk, 4096, 'k');
  EXPECT_TRUE(std::filesystem::exists(mEnv.ReplicaPath(fid)));
  EXPECT_EQ(FlagAttr(fid), "1");
  bool ok = true;
  XrdClRead(fid, ok);
  EXPECT_FALSE(ok);
  const std::string q = mMgm.Queries();
  EXPECT_EQ(Count(q, "mgm.pcmd=drop"), 0u) << q;
  EXPECT_EQ(Count(q, "mgm.pcmd=commit"), 1u) << q;
  auto db = StoredRecords();
  auto rec = db->LocalRetrieveFmd(fid, kFsid);
  ASSERT_TRUE(rec.first);
  EXPECT_EQ(rec.second.mProtoFmd.filecxerror(), 1u);
  EXPECT_EQ(rec.second.mProtoFmd.checksum(), Adler(old));
}

// A creation that has not committed is no file for a reader, neither while
// its client writes nor after
TEST_F(OneUpload, ReadersOfACreationBeingWrittenAreRefused)
{
  const uint64_t fid = 0xe601;
  const std::string data(200000, 'w');
  XrdCl::File writer;
  ASSERT_TRUE(writer.Open(Url(fid, Cap(fid, "create")),
                          static_cast<XrdCl::OpenFlags::Flags>(
                            XrdCl::OpenFlags::New | XrdCl::OpenFlags::Update),
                          XrdCl::Access::UR | XrdCl::Access::UW).IsOK());
  ASSERT_TRUE(writer.Write(0, 100000, data.data()).IsOK());
  bool ok = true;
  EXPECT_EQ(XrdClRead(fid, ok), "");
  EXPECT_FALSE(ok) << "a reader got a creation in the middle";
  // under another path the XRootD server's own lock of the path is no help
  std::string out;
  EXPECT_NE(RunCmd({"xrdcp", "-f", "-s",
                    UrlAt("/kiv/test/other", fid, Cap(fid, "read")),
                    mEnv.mScratch + "/copy"}, &out), 0) << out;
  ASSERT_TRUE(writer.Write(100000, 100000, data.data() + 100000).IsOK());
  ASSERT_TRUE(writer.Close().IsOK());
  EXPECT_TRUE(XrdClRead(fid, ok) == data);
  EXPECT_TRUE(ok);
}

// A write open that changes nothing leaves no mark: a truncation to the
// size the replica has is no change, the replica stays readable
TEST_F(OneUpload, SameSizeTruncateLeavesTheReplicaUnmarked)
{
  const uint64_t fid = 0xe701;
  const std::string data(1000, 's');
  std::string out;
  ASSERT_EQ(Upload(Url(fid, Cap(fid, "create")), data, &out), 0) << out;
  {
    XrdCl::File f;
    ASSERT_TRUE(f.Open(Url(fid, Cap(fid, "update")), XrdCl::OpenFlags::Update)
                  .IsOK());
    EXPECT_TRUE(f.Truncate(data.size()).IsOK());
    EXPECT_TRUE(f.Close().IsOK());
  }
  bool ok = false;
  EXPECT_TRUE(XrdClRead(fid, ok) == data);
  EXPECT_TRUE(ok);
  EXPECT_EQ(FlagAttr(fid), "0");
  auto db = StoredRecords();
  auto rec = db->LocalRetrieveFmd(fid, kFsid);
  ASSERT_TRUE(rec.first);
  EXPECT_EQ(rec.second.mProtoFmd.filecxerror(), 0u);
}

// The minimum size holds for what an open makes whole (a new file, a
// truncating open), not for an update in place of a file that was below it
TEST_F(OneUpload, MinimumSizeHoldsForWholeFilesOnly)
{
  const uint64_t fid = 0xe801;
  const std::string data(1000, 'm');
  std::string out;
  ASSERT_EQ(Upload(Url(fid, Cap(fid, "create")), data, &out), 0) << out;
  const std::string limited = Cap(fid, "update", "&mgm.minsize=5000");
  std::string updated = data;
  updated.replace(0, 10, "0123456789");
  {
    XrdCl::File f;
    ASSERT_TRUE(f.Open(Url(fid, limited), XrdCl::OpenFlags::Update).IsOK());
    ASSERT_TRUE(f.Write(0, 10, updated.data()).IsOK());
    const XrdCl::XRootDStatus st = f.Close();
    EXPECT_TRUE(st.IsOK()) << st.ToStr();
  }
  bool ok = false;
  EXPECT_TRUE(XrdClRead(fid, ok) == updated);
  EXPECT_TRUE(ok);
  std::string q = mMgm.Queries();
  EXPECT_NE(q.find("&mgm.size=1000&mgm.checksum=" + Adler(updated) + "&"),
            std::string::npos) << q;
  // a whole new content below the minimum is refused, as a new file is
  EXPECT_NE(Upload(Url(fid, limited), "short", &out), 0) << out;
  EXPECT_TRUE(WaitForCount("is smaller than required minimum file size", 0))
    << mNode.Output();
  q = mMgm.Queries();
  EXPECT_EQ(q.find("&mgm.size=5&"), std::string::npos) << q;
}

// A replica whose file is gone while its committed record stayed (a removal
// a dead node cut between the two) is written anew by a creation: the new
// bytes are never read against the old record, also when a crash cuts the
// creation off in turn
TEST_F(OneUpload, CreationOverTheRecordOfAMissingReplicaIsNeverServedHalfDone)
{
  const uint64_t fid = 0xe901;
  const std::string old(2076, 'o');
  std::string out;
  ASSERT_EQ(Upload(Url(fid, Cap(fid, "create")), old, &out), 0) << out;
  ASSERT_EQ(::unlink(mEnv.ReplicaPath(fid).c_str()), 0);
  Pipe in;
  Child client;
  client.pid = SpawnXrdcp(
    {"xrdcp", "-f", "-s", "-", Url(fid, Cap(fid, "update"))}, in.fd[0]);
  const std::string part(512 * 1024, 'n');
  ASSERT_EQ(write(in.fd[1], part.data(), part.size()),
            static_cast<ssize_t>(part.size()));
  ASSERT_TRUE(WaitForReplicaBytes(fid, 65536)) << mNode.Output();
  ASSERT_EQ(CrashAndRestart(), "") << mNode.Output();
  client.Kill();
  ExpectReadOpenRefused(fid, "a creation cut off");
  bool ok = true;
  EXPECT_EQ(XrdClRead(fid, ok), "");
  EXPECT_FALSE(ok);
  // only the first upload was committed
  EXPECT_EQ(Count(mMgm.Queries(), "mgm.pcmd=commit"), 1u) << mMgm.Queries();
  auto db = StoredRecords();
  auto rec = db->LocalRetrieveFmd(fid, kFsid);
  ASSERT_TRUE(rec.first);
  EXPECT_EQ(rec.second.mProtoFmd.size(), kiv::common::FmdHelper::UNDEF);
}

// A repair writes the whole replica also where nothing flagged it: xrdcp
// of 100 bytes onto a committed replica of 1 MiB + 1 commits exactly those
// 100 bytes, and one the client leaves halfway leaves the replica flagged,
// refused and in place (nothing dropped)
TEST_F(OneUpload, RepairOfAnUnflaggedReplicaReplacesItWhole)
{
  const uint64_t fid = 0xea01;
  const std::string old(1024 * 1024 + 1, 'o');
  std::string out;
  ASSERT_EQ(Upload(Url(fid, Cap(fid, "create")), old, &out), 0) << out;
  const std::string repair =
    UrlAt("/replicate:" + Hex8(fid), fid, Cap(fid, "create"));
  const std::string fresh(100, 'r');
  const std::string local = mEnv.mScratch + "/fresh";
  std::ofstream(local, std::ios::binary) << fresh;
  // as the manager's repair sends it: no -f
  ASSERT_EQ(RunCmd({"xrdcp", "-s", local, repair}, &out), 0)
    << out << mNode.Output();
  EXPECT_EQ(Slurp(mEnv.ReplicaPath(fid)).size(), fresh.size());
  EXPECT_TRUE(Slurp(mEnv.ReplicaPath(fid)) == fresh);
  bool ok = false;
  EXPECT_TRUE(XrdClRead(fid, ok) == fresh);
  EXPECT_TRUE(ok);
  EXPECT_EQ(FlagAttr(fid), "0");
  std::string q = mMgm.Queries();
  EXPECT_NE(q.find("&mgm.size=100&mgm.checksum=" + Adler(fresh) + "&"),
            std::string::npos)
    << q;
  // a repair the client leaves halfway
  AbandonedXrdcp({}, repair, fid, std::string(300000, 'h'), 65536, 'h');
  EXPECT_EQ(FlagAttr(fid), "1");
  EXPECT_TRUE(std::filesystem::exists(mEnv.ReplicaPath(fid)));
  ExpectReadOpenRefused(fid, "a replica a repair left half done");
  q = mMgm.Queries();
  EXPECT_EQ(Count(q, "mgm.pcmd=drop"), 0u) << q;
  EXPECT_EQ(Count(q, "mgm.pcmd=commit"), 2u) << q;
  auto db = StoredRecords();
  auto rec = db->LocalRetrieveFmd(fid, kFsid);
  ASSERT_TRUE(rec.first);
  EXPECT_EQ(rec.second.mProtoFmd.filecxerror(), 1u);
  EXPECT_EQ(rec.second.mProtoFmd.checksum(), Adler(fresh));
}

namespace {

//! Committed replicas whose records the store lost while the node was
//! stopped: the LevelDB store here, the attribute store below
class LostRecord : public OneUpload {
protected:
  virtual bool AttrStore() const { return false; }

  //! The stored record of fid, read with the node stopped (false: none)
  std::pair<bool, kiv::common::FmdHelper> StoredRecord(uint64_t fid)
  {
    if (!AttrStore()) {
      kiv::fst::FmdDbMapHandler db;
      EXPECT_TRUE(db.SetDBFile(mNode.Dir() + "/md", kFsid));
      return db.LocalRetrieveFmd(fid, kFsid);
    }

    std::pair<bool, kiv::common::FmdHelper> out{false, {0, 0}};
    std::vector<char> v(65536);
    const ssize_t n = getxattr(mEnv.ReplicaPath(fid).c_str(), "user.kiv.fmd",
                               v.data(), v.size());
    out.first = n > 0 && out.second.mProtoFmd.ParseFromArray(
                           v.data(), static_cast<int>(n));
    return out;
  }

  //! Stop the node, remove the records of fids from its store, start it
  //! again
  void LoseRecords(const std::vector<uint64_t>& fids)
  {
    mNode.Stop(SIGTERM);

    if (AttrStore()) {
      for (uint64_t fid : fids) {
        ASSERT_EQ(removexattr(mEnv.ReplicaPath(fid).c_str(), "user.kiv.fmd"),
                  0);
      }
    } else {
      kiv::fst::FmdDbMapHandler db;
      ASSERT_TRUE(db.SetDBFile(mNode.Dir() + "/md", kFsid));

      for (uint64_t fid : fids) {
        db.LocalDeleteFmd(fid, kFsid, false);
      }
    }

    for (uint64_t fid : fids) {
      ASSERT_FALSE(StoredRecord(fid).first);
    }

    ASSERT_TRUE(mEnv.GiveRecordStoreBack());
    ASSERT_EQ(StartAgain(), "") << mNode.Output();
  }

  //! Writes of a committed file of 1 MiB + 1 whose record was lost: a 4 KiB
  //! update in place is written in place when the manager and the disk tell
  //! the committed bytes, and refused when they cannot; an overwrite its
  //! client leaves halfway leaves the replica flagged, never removed or
  //! dropped. Nothing is ever truncated because the record is missing, with
  //! a checksum (Adler-32) and without one (layout id 1, checksum "none":
  //! its commits leave no checksum attribute, only the size tells).
  void WritesAfterTheRecordWasLost(uint64_t fid_base, bool with_checksum)
  {
    enum class Then { kWritten, kRefused, kFlagged };
    enum class Listed { kNot, kCommit, kOtherSize };
    struct Row {
      const char* name;
      uint64_t fid;
      Listed listed; // what "getfmd" answers, else "not found"
      Then then;
    };
    const std::vector<Row> rows = {
      {"update, the manager lists the commit", fid_base + 1, Listed::kCommit,
       Then::kWritten},
      {"update, the manager does not know the file", fid_base + 2,
       Listed::kNot, Then::kRefused},
      {"xrdcp -f its client leaves halfway", fid_base + 3, Listed::kCommit,
       Then::kFlagged},
      {"update, the manager lists another size", fid_base + 4,
       Listed::kOtherSize, Then::kRefused},
    };
    const std::string lid = with_checksum ? "2" : "1";
    // the files' capabilities carry their layout
    const auto cap = [&](uint64_t fid, const std::string& access) {
      std::string c = Cap(fid, access);
      c.replace(c.find("&mgm.lid=2&"), 11, "&mgm.lid=" + lid + "&");
      return c;
    };
    const auto xs = [&](const std::string& data) {
      return with_checksum ? Adler(data) : std::string();
    };
    // the manager's record carries a checksum field for every file; the
    // node cuts it to the layout's length, nothing for type "none"
    const std::string listed_xs = with_checksum ? "" : "00000000";
    std::string old(1024 * 1024 + 1, '\0');

    for (size_t i = 0; i < old.size(); ++i) {
      old[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    }

    const std::string patch(4096, 'P');
    std::string updated = old;
    updated.replace(500000, patch.size(), patch);
    std::vector<uint64_t> fids;

    for (const auto& r : rows) {
      std::string out;
      ASSERT_EQ(Upload(Url(r.fid, cap(r.fid, "create")), old, &out), 0)
        << out;
      fids.push_back(r.fid);
      // a layout without a checksum leaves no checksum attribute
      char v[64];
      EXPECT_EQ(getxattr(mEnv.ReplicaPath(r.fid).c_str(), "user.kiv.checksum",
                         v, sizeof(v)) > 0,
                with_checksum);
    }

    LoseRecords(fids);

    for (const auto& r : rows) {
      SCOPED_TRACE(r.name);

      if (r.listed == Listed::kCommit) {
        mMgm.Reply(r.fid, kiv::test::CommittedFileReply(
                            r.fid, std::to_string(old.size()),
                            listed_xs.empty() ? xs(old) : listed_xs, lid));
      } else if (r.listed == Listed::kOtherSize) {
        mMgm.Reply(r.fid, kiv::test::CommittedFileReply(
                            r.fid, std::to_string(old.size() - 1),
                            listed_xs.empty() ? xs(old) : listed_xs, lid));
      }

      const size_t warnings =
        Count(mNode.Output(), "failed to get FMD record return recoverable "
              "error ENOENT(kXR_NotFound)");
      XrdCl::XRootDStatus st;

      if (r.then == Then::kFlagged) {
        AbandonedXrdcp({"-f"}, Url(r.fid, cap(r.fid, "update")), r.fid,
                       std::string(300000, 'x'), 65536, 'x');
      } else {
        XrdCl::File f;
        st = f.Open(Url(r.fid, cap(r.fid, "update")), XrdCl::OpenFlags::Update);

        if (st.IsOK() &&
            (st = f.Write(500000, patch.size(), patch.data())).IsOK()) {
          st = f.Close();
        }
      }

      const std::string now = Slurp(mEnv.ReplicaPath(r.fid));
      const std::string commits = CommitsOf(r.fid);

      switch (r.then) {
        case Then::kWritten: {
          EXPECT_TRUE(st.IsOK()) << st.ToStr() << mNode.Output();
          EXPECT_EQ(now.size(), old.size()) << "the replica was truncated";
          EXPECT_TRUE(now == updated);
          // the upload's commit and the update's, both of the whole size
          EXPECT_EQ(Count(commits, "&mgm.size=1048577&"), 2u) << commits;

          if (with_checksum) {
            EXPECT_NE(commits.find("&mgm.size=1048577&mgm.checksum=" +
                                   Adler(updated) + "&"),
                      std::string::npos)
              << commits;
          }

          bool ok = false;
          EXPECT_TRUE(XrdClRead(r.fid, ok) == updated.substr(0, 1 << 20));
          EXPECT_TRUE(ok);
          EXPECT_EQ(FlagAttr(r.fid), "0");
          break;
        }

        case Then::kRefused:
          EXPECT_FALSE(st.IsOK()) << "written without a record";
          EXPECT_NE(st.ToStr().find("no FMD record found"), std::string::npos)
            << st.ToStr();
          EXPECT_TRUE(now == old) << "the replica changed: " << now.size()
                                  << " bytes";
          EXPECT_NE(FlagAttr(r.fid), "1");
          EXPECT_EQ(Count(commits, "mgm.pcmd=commit"), 1u) << commits;
          // the node's log lines are written by its log thread: wait for it
          EXPECT_TRUE(WaitForCount("failed to get FMD record return recoverable "
                                   "error ENOENT(kXR_NotFound)",
                                   warnings))
            << mNode.Output();

          // a replica the manager does not list is refused to every
          // read: no read makes its record from the disk alone
          if (r.listed == Listed::kNot) {
            for (int read = 1; read <= 2; ++read) {
              bool ok = true;
              const size_t served = XrdClRead(r.fid, ok).size();
              EXPECT_FALSE(ok) << "read " << read << " served " << served
                               << " bytes";
            }
          }

          break;

        case Then::kFlagged:
          EXPECT_TRUE(std::filesystem::exists(mEnv.ReplicaPath(r.fid)));
          EXPECT_EQ(FlagAttr(r.fid), "1");
          ExpectReadOpenRefused(r.fid, "an overwrite left halfway");
          break;
      }
    }

    // only the first uploads and the update the manager could tell; no
    // replica dropped
    const std::string q = mMgm.Queries();
    EXPECT_EQ(Count(q, "mgm.pcmd=commit"), rows.size() + 1) << q;
    EXPECT_EQ(Count(q, "mgm.pcmd=drop"), 0u) << q;
    mNode.Stop(SIGTERM);

    for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      const auto rec = StoredRecord(r.fid);

      if (r.then == Then::kRefused) {
        // the store as the open found it
        EXPECT_FALSE(rec.first);
        continue;
      }

      ASSERT_TRUE(rec.first);
      const bool written = r.then == Then::kWritten;
      EXPECT_EQ(rec.second.mProtoFmd.size(), old.size());
      EXPECT_EQ(rec.second.mProtoFmd.checksum(), xs(written ? updated : old));
      EXPECT_EQ(rec.second.mProtoFmd.filecxerror(), written ? 0u : 1u);
    }
  }

  //! An update of an empty file whose record was lost, with a checksum
  //! (Adler-32): its commit left no checksum attribute (nothing was
  //! written), so only the sizes tell, and an empty replica is the empty
  //! file. The manager lists it: the update is written; it does not: the
  //! update is refused.
  void UpdatesOfAnEmptyFileAfterItsRecordWasLost(uint64_t fid_base)
  {
    const uint64_t listed = fid_base + 1;
    const uint64_t unknown = fid_base + 2;
    std::string out;

    for (uint64_t fid : {listed, unknown}) {
      ASSERT_EQ(Upload(Url(fid, Cap(fid, "create")), "", &out), 0) << out;
    }

    LoseRecords({listed, unknown});
    mMgm.Reply(listed, kiv::test::CommittedFileReply(listed, "0", "00000001"));
    const std::string patch(4096, 'P');

    for (uint64_t fid : {listed, unknown}) {
      SCOPED_TRACE(fid == listed ? "listed" : "unknown");
      XrdCl::File f;
      XrdCl::XRootDStatus st =
        f.Open(Url(fid, Cap(fid, "update")), XrdCl::OpenFlags::Update);

      if (st.IsOK() && (st = f.Write(0, patch.size(), patch.data())).IsOK()) {
        st = f.Close();
      }

      const std::string now = Slurp(mEnv.ReplicaPath(fid));

      if (fid == listed) {
        EXPECT_TRUE(st.IsOK()) << st.ToStr() << mNode.Output();
        EXPECT_TRUE(now == patch) << now.size();
        const std::string commits = CommitsOf(fid);
        EXPECT_NE(commits.find("&mgm.size=4096&mgm.checksum=" + Adler(patch) +
                               "&"),
                  std::string::npos)
          << commits;
      } else {
        EXPECT_FALSE(st.IsOK()) << "written without a record";
        EXPECT_TRUE(now.empty()) << now.size();
      }
    }
  }

  //! A client removes the replica (xrdfs rm with a deletion capability)
  //! while an XRootD update holds it and has written into it
  void RemoveWhileAnUpdateWrites(uint64_t fid)
  {
    const std::string old(1024 * 1024 + 1, 'o');
    std::string out;
    ASSERT_EQ(Upload(Url(fid, Cap(fid, "create")), old, &out), 0) << out;
    XrdCl::File writer;
    ASSERT_TRUE(writer.Open(Url(fid, Cap(fid, "update")),
                            XrdCl::OpenFlags::Update).IsOK());
    const std::string patch(4096, 'P');
    ASSERT_TRUE(writer.Write(500000, patch.size(), patch.data()).IsOK());
    // the removal as a client sends it with the manager's capability
    const std::string url =
      Url(fid, "mgm.access=delete&mgm.fid=" + Hex8(fid) +
          "&mgm.fsid=7&mgm.localprefix=" + mEnv.mRoot);
    const std::string path = url.substr(url.find("//kiv/") + 1);
    ASSERT_EQ(RunCmd({"xrdfs", mNode.HostPort(), "rm", path}, &out), 0)
      << out << mNode.Output();
    EXPECT_FALSE(std::filesystem::exists(mEnv.ReplicaPath(fid)));
    const XrdCl::XRootDStatus st = writer.Close();
    EXPECT_FALSE(st.IsOK()) << "a commit of a removed replica"
                            << mNode.Output();
    EXPECT_FALSE(std::filesystem::exists(mEnv.ReplicaPath(fid)));
    bool ok = true;
    EXPECT_EQ(XrdClRead(fid, ok), "");
    EXPECT_FALSE(ok);
    // the manager got the first commit only, and the drop of the removed
    // replica of this file system (never of all its replicas)
    const std::string q = mMgm.Queries();
    EXPECT_EQ(Count(q, "mgm.pcmd=commit"), 1u) << q;
    EXPECT_EQ(Count(q, "mgm.pcmd=drop&mgm.fsid=7&mgm.fid=" + Hex8(fid)), 1u)
      << q << mNode.Output();
    EXPECT_EQ(Count(q, "mgm.dropall"), 0u) << q;
    // no record of the removed replica is left
    mNode.Stop(SIGTERM);
    EXPECT_FALSE(StoredRecord(fid).first);
    EXPECT_FALSE(std::filesystem::exists(mEnv.ReplicaPath(fid)));
  }

  //! The manager's commit queries of fid, one a line
  std::string CommitsOf(uint64_t fid)
  {
    std::istringstream in(mMgm.Queries());
    std::string line;
    std::string out;
    const std::string key = FidKey(fid);

    while (std::getline(in, line)) {
      if (line.find(key) != std::string::npos &&
          line.find("mgm.pcmd=commit") != std::string::npos) {
        out += line + "\n";
      }
    }

    return out;
  }
};

class LostRecordAttrStore : public LostRecord {
protected:
  bool AttrStore() const override { return true; }

  void SetUp() override
  {
    mNode.AddConfigLine("fstofs.filemd_handler attr");
    StartNode();
  }
};

} // namespace

TEST_F(LostRecord, WritesOfAReplicaWhoseKeyWasLostNeverTruncateIt)
{
  WritesAfterTheRecordWasLost(0xeb00, true);
}

TEST_F(LostRecordAttrStore,
       WritesOfAReplicaWhoseRecordAttributeWasRemovedNeverTruncateIt)
{
  WritesAfterTheRecordWasLost(0xec00, true);
}

TEST_F(LostRecord, WritesOfAReplicaWithoutChecksumWhoseKeyWasLostNeverTruncateIt)
{
  WritesAfterTheRecordWasLost(0xeb80, false);
}

TEST_F(LostRecordAttrStore,
       WritesOfAReplicaWithoutChecksumWhoseRecordAttributeWasRemovedNeverTruncateIt)
{
  WritesAfterTheRecordWasLost(0xec80, false);
}

// Pieces of one chunked or ranged upload share a replica under one path
// only: a piece carrying the same upload identity under another path (as
// after a rename) is refused as any second writer is, and the first piece
// commits its bytes alone
TEST_F(OneUpload, PiecesOfOneUploadShareTheReplicaUnderOnePathOnly)
{
  struct Row {
    const char* name;
    uint64_t fid;
    std::string first;  // the first piece's keys
    std::string second; // the keys of the piece under another path
  };
  const std::vector<Row> rows = {
    {"ownCloud chunk", 0xf101, "&oc-chunk-n=0&oc-chunk-max=2&oc-chunk-uuid=p1",
     "&oc-chunk-n=1&oc-chunk-max=2&oc-chunk-uuid=p1"},
    {"ranged piece", 0xf102, "&x-upload-range=0-999&x-upload-totalsize=3000",
     "&x-upload-range=1000-1999&x-upload-totalsize=3000"},
  };

  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::string out;
    ASSERT_EQ(Upload(Url(r.fid, Cap(r.fid, "create")), std::string(3000, 'a'),
                     &out), 0) << out;
    const std::string piece(1000, 'f');
    XrdCl::File first;
    ASSERT_TRUE(first.Open(Url(r.fid, Cap(r.fid, "update"), r.first),
                           XrdCl::OpenFlags::Update).IsOK());
    ASSERT_TRUE(first.Write(0, piece.size(), piece.data()).IsOK());
    XrdCl::File second;
    const XrdCl::XRootDStatus st = second.Open(
      UrlAt("/kiv/test/renamed", r.fid, Cap(r.fid, "update"), r.second),
      XrdCl::OpenFlags::Update);
    EXPECT_FALSE(st.IsOK()) << "a piece under another path was let in";
    EXPECT_NE(st.ToStr().find("file is being written by another client"),
              std::string::npos) << st.ToStr();

    if (st.IsOK()) {
      EXPECT_TRUE(second.Write(1000, 4, "XXXX").IsOK());
    }

    ASSERT_TRUE(first.Close().IsOK()) << mNode.Output();
    const std::string want = piece + std::string(2000, 'a');
    bool ok = false;
    EXPECT_TRUE(XrdClRead(r.fid, ok) == want);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(Slurp(mEnv.ReplicaPath(r.fid)) == want);
    const std::string q = mMgm.Queries();
    EXPECT_NE(q.find("&mgm.size=3000&mgm.checksum=" + Adler(want) + "&"),
              std::string::npos) << q;

    if (st.IsOK()) {
      const auto closed = second.Close();
      (void) closed;
    }
  }
}

// Readers and writers of one replica never meet, whatever paths they
// opened it under: a writer is refused while a reader holds the replica
// under another path (as the XRootD server refuses it under one path), a
// reader while a writer holds it; no read returns bytes no commit describes
TEST_F(OneUpload, ReadersAndWritersUnderTwoPathsNeverMeet)
{
  const uint64_t fid = 0xf201;
  const std::string old(100000, 'o');
  std::string out;
  ASSERT_EQ(Upload(Url(fid, Cap(fid, "create")), old, &out), 0) << out;
  const std::string alias = "/kiv/test/alias";
  {
    XrdCl::File reader;
    ASSERT_TRUE(reader.Open(UrlAt(alias, fid, Cap(fid, "read")),
                            XrdCl::OpenFlags::Read).IsOK());
    std::vector<char> buf(old.size());
    uint32_t got = 0;
    ASSERT_TRUE(reader.Read(0, 10, buf.data(), got).IsOK());
    // an update of the file's own path, and xrdcp -f
    XrdCl::File writer;
    const XrdCl::XRootDStatus st = writer.Open(Url(fid, Cap(fid, "update")),
                                               XrdCl::OpenFlags::Update);
    EXPECT_FALSE(st.IsOK()) << "a writer was let in beside a reader";
    EXPECT_NE(st.ToStr().find("file is being read by another client"),
              std::string::npos) << st.ToStr();

    if (st.IsOK()) {
      EXPECT_TRUE(writer.Write(0, 5, "WWWWW").IsOK());
    }

    EXPECT_NE(Upload(Url(fid, Cap(fid, "update")), "xrdcp -f beside a reader",
                     &out), 0) << out;
    // whatever the reader reads now is the committed file, or fails
    const XrdCl::XRootDStatus rd = reader.Read(0, buf.size(), buf.data(), got);
    EXPECT_TRUE(!rd.IsOK() || std::string(buf.data(), got) == old)
      << "a reader was served bytes no commit describes";

    if (st.IsOK()) {
      const auto closed = writer.Close();
      (void) closed;
    }

    EXPECT_TRUE(reader.Close().IsOK());
  }
  EXPECT_EQ(FlagAttr(fid), "0");
  // the other way: a writer holds the file, a reader under another path
  // is refused
  XrdCl::File writer;
  ASSERT_TRUE(writer.Open(Url(fid, Cap(fid, "update")),
                          XrdCl::OpenFlags::Update).IsOK());
  {
    XrdCl::File reader;
    const XrdCl::XRootDStatus st =
      reader.Open(UrlAt(alias, fid, Cap(fid, "read")), XrdCl::OpenFlags::Read);
    EXPECT_FALSE(st.IsOK()) << "a reader was let in beside a writer";
    EXPECT_NE(st.ToStr().find("file is being written by another client"),
              std::string::npos) << st.ToStr();
  }
  ASSERT_TRUE(writer.Write(0, 5, "WWWWW").IsOK());
  ASSERT_TRUE(writer.Close().IsOK());
  // once both are gone the file reads as committed
  bool ok = false;
  EXPECT_TRUE(XrdClRead(fid, ok) == "WWWWW" + old.substr(5));
  EXPECT_TRUE(ok);
}

namespace {

//! Records kept as attributes of the replicas (on the normal disk)
class AttrStoreUpload : public OneUpload {
protected:
  void SetUp() override
  {
    mNode.AddConfigLine("fstofs.filemd_handler attr");
    StartNode();
  }
};

} // namespace

// A close never commits a record whose replica file is gone (or replaced)
// under the open: with the record kept on the replica file itself, such a
// commit would make a new empty file that claims the written bytes
TEST_F(AttrStoreUpload, CloseOverARemovedReplicaFileCommitsNothing)
{
  const uint64_t fid = 0xf301;
  std::string out;
  ASSERT_EQ(Upload(Url(fid, Cap(fid, "create")), std::string(5000, 'o'), &out),
            0) << out;
  XrdCl::File writer;
  ASSERT_TRUE(writer.Open(Url(fid, Cap(fid, "update")),
                          XrdCl::OpenFlags::Update).IsOK());
  const std::string data(12288, 'n');
  ASSERT_TRUE(writer.Write(0, data.size(), data.data()).IsOK());
  ASSERT_EQ(::unlink(mEnv.ReplicaPath(fid).c_str()), 0);
  const XrdCl::XRootDStatus st = writer.Close();
  EXPECT_FALSE(st.IsOK()) << "a commit over a removed replica file";
  EXPECT_FALSE(std::filesystem::exists(mEnv.ReplicaPath(fid)));
  const std::string q = mMgm.Queries();
  EXPECT_EQ(Count(q, "mgm.pcmd=commit"), 1u) << q;
  EXPECT_EQ(q.find("&mgm.size=12288&"), std::string::npos) << q;
  bool ok = true;
  EXPECT_EQ(XrdClRead(fid, ok), "");
  EXPECT_FALSE(ok);
}

TEST_F(LostRecord, UpdatesOfAnEmptyFileWhoseKeyWasLost)
{
  UpdatesOfAnEmptyFileAfterItsRecordWasLost(0xeba0);
}

TEST_F(LostRecordAttrStore, UpdatesOfAnEmptyFileWhoseRecordAttributeWasRemoved)
{
  UpdatesOfAnEmptyFileAfterItsRecordWasLost(0xeca0);
}

// A client removes the replica (xrdfs rm with the manager's deletion
// capability) while an XRootD update holds it and has written into it: the
// update's close fails, no record of the removed replica is left on either
// store, and the manager gets the drop of this file system's replica
TEST_F(LostRecord, RemovalDuringAnUpdateLeavesNoRecordOfTheReplica)
{
  RemoveWhileAnUpdateWrites(0xf401);
}

TEST_F(LostRecordAttrStore, RemovalDuringAnUpdateLeavesNoRecordOfTheReplica)
{
  RemoveWhileAnUpdateWrites(0xf402);
}

namespace {

//! Committed replicas that the disk holds shorter than their records (what
//! a power cut can leave) or longer (bytes no commit describes behind the
//! committed ones), read through XRootD and through the gateway; the
//! LevelDB store here, the attribute store below
class ShortReplica : public LostRecord {
protected:
  void SetUp() override
  {
    mHttpPort = mHttpHold.port();
    ASSERT_GT(mHttpPort, 0);
    mNode.SetEnv("KIV_FST_HTTP_PORT", std::to_string(mHttpPort));

    if (AttrStore()) {
      mNode.AddConfigLine("fstofs.filemd_handler attr");
    }

    StartNode();
  }

  std::string HttpUrl(uint64_t fid)
  {
    const std::string url = Url(fid, Cap(fid, "read"));
    return "http://127.0.0.1:" + std::to_string(mHttpPort) + "/kiv/test/f" +
           std::to_string(fid) + "?" +
           kiv::test::EncodeQuery(url.substr(url.find('?') + 1));
  }

  //! What a gateway GET (or HEAD) of fid answered: its HTTP code, and the
  //! body it sent
  std::pair<int, std::string> HttpRead(uint64_t fid, bool head)
  {
    const std::string body = mEnv.mScratch + "/got";
    std::filesystem::remove(body);
    std::vector<std::string> args = {"curl", "-sS", "-o", body, "-w",
                                     "%{http_code}"};

    if (head) {
      args.push_back("-I");
    }

    args.push_back(HttpUrl(fid));
    std::string code;
    RunCmd(args, &code);
    return {atoi(code.c_str()), Slurp(body)};
  }

  //! Whether an xrdcp download of fid succeeded; the bytes it left in got
  bool XrdcpRead(uint64_t fid, std::string& got)
  {
    const std::string copy = mEnv.mScratch + "/copy";
    std::filesystem::remove(copy);
    std::string out;
    const bool ok =
      RunCmd({"xrdcp", "-f", "-s", Url(fid, Cap(fid, "read")), copy}, &out) ==
      0;
    got = Slurp(copy);
    return ok;
  }

  //! Every road refuses fid before it serves a byte; first names the road
  //! that reads it first ("GET", "HEAD", "xrdcp", "XrdCl"), the others
  //! follow; that first road's refusal says why (why)
  void ExpectRefusedOnEveryRoad(uint64_t fid, const std::string& data,
                                const std::string& first,
                                const std::string& why)
  {
    std::vector<std::string> roads = {first};

    for (const char* r : {"GET", "HEAD", "xrdcp", "XrdCl"}) {
      if (first != r) {
        roads.push_back(r);
      }
    }

    // a few bytes of the file, as a client would see them served
    const std::string head = data.substr(0, 64);

    for (const auto& road : roads) {
      SCOPED_TRACE(road);

      if (road == "GET" || road == "HEAD") {
        const auto [code, body] = HttpRead(fid, road == "HEAD");
        EXPECT_GE(code, 400) << "answered " << code << " with " << body.size()
                             << " bytes";
        EXPECT_EQ(body.find(head), std::string::npos)
          << "bytes of the file were served";

        if (road == "GET" && road == first) {
          EXPECT_NE(body.find(why), std::string::npos) << body;
        }
      } else if (road == "xrdcp") {
        std::string got;
        EXPECT_FALSE(XrdcpRead(fid, got)) << "xrdcp got " << got.size()
                                          << " bytes";
        EXPECT_TRUE(got.empty()) << got.size();
      } else {
        XrdCl::File f;
        const XrdCl::XRootDStatus st =
          f.Open(Url(fid, Cap(fid, "read")), XrdCl::OpenFlags::Read);
        EXPECT_FALSE(st.IsOK()) << "opened for reading";

        if (st.IsOK()) {
          const auto closed = f.Close();
          (void) closed;
        } else if (road == first) {
          EXPECT_NE(st.ToStr().find(why), std::string::npos) << st.ToStr();
        }
      }
    }
  }

  //! A committed file of 1 MiB + 1 bytes whose replica the disk holds cut
  //! to 0 or 4096 bytes (longer: grown by 1 or 4096 bytes), read first
  //! through each road: refused before any reply on all of them, flagged
  //! (record and attribute, the disk's size stored) and counted for the
  //! manager; and a lost record rebuilt from the manager's listing over an
  //! empty (longer) replica, refused the same way
  void MisSizedReplicasAreNeverServed(uint64_t fid_base, bool longer)
  {
    PublishOften();
    struct Row {
      uint64_t fid;
      size_t change;     // the size cut to, or the bytes the disk gained
      const char* first; // the road that reads it first
      bool lostRecord;   // its record is rebuilt from the manager's listing
    };
    const size_t small = longer ? 1 : 0;
    const std::vector<Row> rows = {
      {fid_base + 1, small, "GET", false},
      {fid_base + 2, small, "HEAD", false},
      {fid_base + 3, small, "xrdcp", false},
      {fid_base + 4, 4096, "GET", false},
      {fid_base + 5, 4096, "HEAD", false},
      {fid_base + 6, 4096, "xrdcp", false},
      {fid_base + 7, small, "GET", true},
      {fid_base + 8, small, "XrdCl", true},
    };
    const std::string why = longer ? "replica is longer than its record"
                                   : "replica is shorter than its record";
    std::string data(1024 * 1024 + 1, '\0');

    for (size_t i = 0; i < data.size(); ++i) {
      data[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    }

    std::vector<uint64_t> lost;

    for (const auto& r : rows) {
      std::string out;
      ASSERT_EQ(Upload(Url(r.fid, Cap(r.fid, "create")), data, &out), 0)
        << out;

      if (r.lostRecord) {
        lost.push_back(r.fid);
      }
    }

    // every file is sound before its replica is cut
    bool ok = false;
    EXPECT_TRUE(XrdClRead(rows[0].fid, ok) == data.substr(0, 1 << 20));
    EXPECT_TRUE(ok);
    LoseRecords(lost);

    const auto diskSize = [&](const Row& r) {
      return longer ? data.size() + r.change : r.change;
    };

    for (const auto& r : rows) {
      if (longer) {
        // bytes appended behind the committed ones: same file, attributes
        // kept
        std::ofstream(mEnv.ReplicaPath(r.fid), std::ios::binary | std::ios::app)
          << std::string(r.change, 'Z');
        ASSERT_EQ(std::filesystem::file_size(mEnv.ReplicaPath(r.fid)),
                  diskSize(r));
      } else {
        // as truncate -s N leaves it: same file, attributes kept
        ASSERT_EQ(::truncate(mEnv.ReplicaPath(r.fid).c_str(),
                             static_cast<off_t>(r.change)), 0);
      }

      if (r.lostRecord) {
        mMgm.Reply(r.fid, kiv::test::CommittedFileReply(r.fid, data));
      }
    }

    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(r.first) + " first, " +
                   std::to_string(diskSize(r)) + " bytes on the disk" +
                   (r.lostRecord ? ", record rebuilt" : ""));
      ExpectRefusedOnEveryRoad(r.fid, data, r.first, why);
      EXPECT_EQ(FlagAttr(r.fid), "1");
      // the replica stays as the disk holds it: a read never drops it
      EXPECT_EQ(std::filesystem::file_size(mEnv.ReplicaPath(r.fid)),
                diskSize(r));
    }

    // each flagged once, by its first read (the node's log lines are
    // written by its log thread: waited for)
    EXPECT_TRUE(WaitForCount(kFlagged, rows.size() - 1)) << mNode.Output();
    EXPECT_EQ(Count(mNode.Output(), kFlagged), rows.size()) << mNode.Output();
    const std::string refused = std::string("msg=\"read of a replica ") +
                                (longer ? "longer" : "shorter") +
                                " than its record refused\"";
    EXPECT_GE(Count(mNode.Output(), refused), rows.size()) << mNode.Output();
    // the manager learns of each of them through the consistency counter
    EXPECT_EQ(WaitForPublishedCount("d_cx_diff", static_cast<int>(rows.size())),
              std::to_string(rows.size())) << mNode.Output();
    const std::string q = mMgm.Queries();
    EXPECT_EQ(Count(q, "mgm.pcmd=drop"), 0u) << q;
    EXPECT_EQ(Count(q, "mgm.pcmd=commit"), rows.size()) << q;
    mNode.Stop(SIGTERM);

    for (const auto& r : rows) {
      SCOPED_TRACE(r.fid);
      const auto rec = StoredRecord(r.fid);
      ASSERT_TRUE(rec.first);
      EXPECT_EQ(rec.second.mProtoFmd.filecxerror(), 1u);
      EXPECT_EQ(rec.second.mProtoFmd.disksize(), diskSize(r));
      // the committed values stay, as the manager knows them
      EXPECT_EQ(rec.second.mProtoFmd.size(), data.size());
      EXPECT_EQ(rec.second.mProtoFmd.checksum(), Adler(data));
    }
  }

  testpeers::PortReservation mHttpHold;
  int mHttpPort = 0;
};

class ShortReplicaAttrStore : public ShortReplica {
protected:
  bool AttrStore() const override { return true; }
};

} // namespace

// A replica the disk holds shorter than its record (cut to 0 B or 4 KiB, or
// empty under a record rebuilt from the manager's listing) is refused to
// every read on both roads before any reply, and flagged and counted
TEST_F(ShortReplica, ReplicaShorterThanItsRecordIsNeverServed)
{
  MisSizedReplicasAreNeverServed(0xf500, false);
}

TEST_F(ShortReplicaAttrStore, ReplicaShorterThanItsRecordIsNeverServed)
{
  MisSizedReplicasAreNeverServed(0xf600, false);
}

// A replica the disk holds longer than its record (bytes behind the
// committed ones, also under a record rebuilt from the manager's listing)
// is refused the same way, before any reply, and flagged and counted
TEST_F(ShortReplica, ReplicaLongerThanItsRecordIsNeverServed)
{
  MisSizedReplicasAreNeverServed(0xf700, true);
}

TEST_F(ShortReplicaAttrStore, ReplicaLongerThanItsRecordIsNeverServed)
{
  MisSizedReplicasAreNeverServed(0xf800, true);
}
