// Roads of the open, the close and the data operations through a real
// xrootd loading the node plug-in (test broker, scripted manager, LevelDB
// record store): refused and accepted opens, the manager's commit answers,
// a file system switched off under an open, the protection of a committed
// upload against a concurrent writer, checksum verdicts of reads and writes,
// and the file operations a client can send.
#include "fst/filemd/FmdDbMapHandler.hh"
#include "fst/filemd/FmdMgmHandler.hh"
#include "tests/fst/dataroad/DataRoadNode.hh"

#include <XrdCl/XrdClBuffer.hh>
#include <XrdCl/XrdClFile.hh>
#include <XrdCl/XrdClFileSystem.hh>

#include <gtest/gtest.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <zlib.h>

#include <fstream>

using kiv::test::MgmPeer;
using kiv::test::NodeLauncher;
using XrdCl::OpenFlags;

namespace {

constexpr uint32_t kFsid = kiv::test::DataRoadNode::kFsid;

using kiv::test::Adler;

using kiv::test::Slurp;

using kiv::test::Count;

std::string Pattern(size_t n, int seed)
{
  std::string s(n, '\0');

  for (size_t i = 0; i < n; ++i) {
    s[i] = static_cast<char>((i * 13 + seed) % 251);
  }

  return s;
}

std::string Hex(uint64_t fid)
{
  char buf[32];
  snprintf(buf, sizeof(buf), "%08llx", (unsigned long long) fid);
  return buf;
}

//! The capability with its booking size replaced
std::string WithBooking(std::string cap, const std::string& booking)
{
  const std::string key = "mgm.bookingsize=0";
  return cap.replace(cap.find(key), key.size(), "mgm.bookingsize=" + booking);
}

//! The capability with its layout id replaced
std::string WithLayout(std::string cap, const std::string& lid)
{
  const std::string key = "mgm.lid=2";
  return cap.replace(cap.find(key), key.size(), "mgm.lid=" + lid);
}

const auto kCreate =
  static_cast<OpenFlags::Flags>(OpenFlags::Delete | OpenFlags::Update);
//! The first piece of a chunked upload: it creates the file without
//! truncating what other pieces write
const auto kNewPiece =
  static_cast<OpenFlags::Flags>(OpenFlags::New | OpenFlags::Update);

class OpenCloseRoads : public ::testing::Test {
protected:
  void SetUp() override
  {
    if (geteuid() != 0) {
      GTEST_SKIP() << "node tests need root (xrootd runs as uid 2)";
    }

    // a node that does not finish its start-up fails the test
    ASSERT_EQ(mEnv.Start(), "") << mEnv.mNode.Output();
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

  //! URL of fid's capability under another path: xrootd itself lets one
  //! writer at a time open a path, a second writer of the same replica
  //! comes through a path of its own
  std::string UrlAt(const std::string& path, uint64_t fid,
                    const std::string& cap,
                    const std::string& opaque = "") const
  {
    const std::string url = mEnv.Url(fid, cap, opaque);
    return "root://" + mNode.HostPort() + "/" + path +
           url.substr(url.find('?'));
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

  //! The bytes xrdcp downloads from url ("" and the output in out on a
  //! failure)
  std::string Download(const std::string& url, std::string* out = nullptr)
  {
    const std::string local = mEnv.mScratch + "/down";
    std::remove(local.c_str());
    std::string text;

    if (RunCmd({"xrdcp", "-f", "-s", url, local}, &text) != 0) {
      if (out) {
        *out = text;
      }

      return "";
    }

    return Slurp(local);
  }

  //! Error text of an open followed by a close ("" when both succeed)
  static std::string OpenError(const std::string& url, OpenFlags::Flags flags)
  {
    XrdCl::File f;
    XrdCl::XRootDStatus st =
      f.Open(url, flags, XrdCl::Access::UR | XrdCl::Access::UW, 30);

    if (!st.IsOK()) {
      return st.ToStr();
    }

    XrdCl::XRootDStatus closed = f.Close(30);
    return closed.IsOK() ? "" : closed.ToStr();
  }

  //! Manager queries that name fid, once one of them holds needle (bounded
  //! wait: a query the node sends after the client has its answer)
  std::string QueriesOfOnce(uint64_t fid, const std::string& needle) const
  {
    std::string q = QueriesOf(fid);

    for (int i = 0; i < 600 && q.find(needle) == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      q = QueriesOf(fid);
    }

    return q;
  }

  //! Manager queries that name fid
  std::string QueriesOf(uint64_t fid) const
  {
    const std::string q = mMgm.Queries();
    std::string out;
    size_t from = 0;

    while (from < q.size()) {
      const size_t nl = q.find('\n', from);
      const std::string line =
        q.substr(from, nl == std::string::npos ? std::string::npos : nl - from);
      char dec[40];
      snprintf(dec, sizeof(dec), "mgm.fid=%llx&", (unsigned long long) fid);

      if (line.find(dec) != std::string::npos ||
          line.find("mgm.fid=" + Hex(fid)) != std::string::npos ||
          line.find("mgm.getfmd.fid=" + std::to_string(fid)) !=
            std::string::npos ||
          line.find("/kiv/test/f" + std::to_string(fid) + "&") !=
            std::string::npos) {
        out += line + "\n";
      }

      if (nl == std::string::npos) {
        break;
      }

      from = nl + 1;
    }

    return out;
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

  //! Set a key of the file system's hash and wait until the node has it.
  //! The node is not notified of every key; the broker hands the updates
  //! of one hash over in order, so the notification of the file-system id
  //! set again after it shows that the key arrived.
  void SetFsKey(const std::string& key, const std::string& value)
  {
    const std::string note = "subject=\"" + mEnv.mFsQueue + ";id\"";
    const size_t before = Count(mNode.Output(), note);
    ASSERT_TRUE(mNode.Broker().hset(mEnv.mFsQueue, key, value));
    ASSERT_TRUE(
      mNode.Broker().hset(mEnv.mFsQueue, "id", std::to_string(kFsid)));
    ASSERT_TRUE(WaitForCount(note, before)) << mNode.Output();
  }

  //! The record of fid in the LevelDB store, read once the node is stopped
  std::pair<bool, kiv::common::FmdHelper> StoredRecord(uint64_t fid)
  {
    mNode.Stop(SIGTERM);
    kiv::fst::FmdDbMapHandler db;
    EXPECT_TRUE(db.SetDBFile(mNode.Dir() + "/md", kFsid));
    return db.LocalRetrieveFmd(fid, kFsid);
  }

  //! Write a replica file straight onto the file system (no record)
  void PlaceReplica(uint64_t fid, const std::string& data)
  {
    const std::string path = ReplicaPath(fid);
    const std::string dir = path.substr(0, path.rfind('/'));
    mkdir(dir.c_str(), 0755);
    ASSERT_EQ(
      chown(dir.c_str(), NodeLauncher::kNodeUid, NodeLauncher::kNodeGid), 0);
    {
      std::ofstream o(path, std::ios::binary);
      o << data;
    }
    ASSERT_EQ(
      chown(path.c_str(), NodeLauncher::kNodeUid, NodeLauncher::kNodeGid), 0);
  }

  kiv::test::DataRoadNode mEnv;
  MgmPeer& mMgm = mEnv.mMgm;
  NodeLauncher& mNode = mEnv.mNode;
};

const std::string kDoneClose = "msg=\"done close\"";

} // namespace

// ---------------------------------------------------------------- open

TEST_F(OpenCloseRoads, CreationOpensCheckBookingTargetAndMinimumSizes)
{
  struct Row {
    const char* name;
    std::string booking;
    std::string extra;
    std::string error; // "" for an accepted creation
    std::string log;   // a line the node writes for the row
  };
  const std::vector<Row> rows = {
    {"booking that overflows", "99999999999999999999999", "",
     "open - invalid bookingsize in capability",
     "invalid bookingsize in capability bookingsize=99999999999999999999999"},
    {"booking that is no number", "1x", "",
     "open - invalid bookingsize in capability",
     "invalid bookingsize in capability bookingsize=1x"},
    {"target size that overflows", "0",
     "&mgm.targetsize=99999999999999999999999",
     "open - invalid targetsize in capability",
     "invalid targetsize in capability targetsize=99999999999999999999999"},
    {"booking below the minimum", "10", "&mgm.minsize=100",
     "open - bookingsize violates minimum allowed filesize",
     "violates minimum file size criteria"},
    // the open does not check a booking of 0, the close cleans the file
    {"no booking: the close checks the minimum", "0", "&mgm.minsize=100",
     "file has been cleaned because it is smaller than the required minimum "
     "file size",
     "reason=\"minimum file size criteria\""},
    {"priority and bandwidth", "0", "&mgm.iopriority=be:4&mgm.iobw=1000000", "",
     "msg=\"bandwidth limited\" bw=1000000"},
    {"priority without a level", "0", "&mgm.iopriority=idle", "", ""},
  };
  uint64_t fid = 0x11001;

  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string data = std::string("bytes of ") + r.name;
    std::string out;
    const int rc =
      Upload(Url(fid, WithBooking(Cap(fid, "create", r.extra), r.booking)),
             data, &out);

    if (r.error.empty()) {
      EXPECT_EQ(rc, 0) << out;
      EXPECT_EQ(Slurp(ReplicaPath(fid)), data);
      EXPECT_EQ(Count(QueriesOf(fid), "mgm.pcmd=commit&mgm.size=" +
                                        std::to_string(data.size()) + "&"),
                1u)
        << mMgm.Queries();
    } else {
      EXPECT_NE(rc, 0);
      EXPECT_NE(out.find(r.error), std::string::npos) << out;
      EXPECT_FALSE(std::filesystem::exists(ReplicaPath(fid)));

      if (r.error.rfind("open - ", 0) == 0) {
        // a refused open asks the manager nothing
        EXPECT_EQ(QueriesOf(fid), "") << mMgm.Queries();
      } else {
        // a cleaned creation is dropped, never committed
        EXPECT_EQ(Count(QueriesOf(fid), "mgm.pcmd=commit"), 0u);
        EXPECT_EQ(Count(QueriesOf(fid), "mgm.pcmd=drop&mgm.fsid=7&mgm.fid=" +
                                          Hex(fid) + "&mgm.dropall=1"),
                  1u)
          << mMgm.Queries();
      }
    }

    if (!r.log.empty()) {
      EXPECT_TRUE(mNode.WaitForText(r.log, std::chrono::seconds(30)));
    }

    ++fid;
  }
}

TEST_F(OpenCloseRoads, BookedCreationReadsBackByteForByte)
{
  const uint64_t fid = 0x12001;
  const std::string data = Pattern(5 * 1024 * 1024 + 3, 1);
  std::string out;
  ASSERT_EQ(
    Upload(Url(fid, WithBooking(Cap(fid, "create"), "8388608")), data, &out), 0)
    << out << mNode.Output();
  EXPECT_EQ(std::filesystem::file_size(ReplicaPath(fid)), data.size());
  EXPECT_TRUE(Download(Url(fid, Cap(fid, "read")), &out) == data) << out;
  EXPECT_NE(QueriesOf(fid).find(
              "mgm.pcmd=commit&mgm.size=" + std::to_string(data.size()) +
              "&mgm.checksum=" + Adler(data) + "&"),
            std::string::npos)
    << mMgm.Queries();
  auto rec = StoredRecord(fid);
  ASSERT_TRUE(rec.first);
  EXPECT_EQ(rec.second.mProtoFmd.size(), data.size());
  EXPECT_EQ(rec.second.mProtoFmd.checksum(), Adler(data));
}

TEST_F(OpenCloseRoads, ReplicationAndSyncReadsOfAFileBeingWrittenAreRefused)
{
  const uint64_t fid = 0x13001;
  const std::string data = "replicated bytes";
  std::string out;
  ASSERT_EQ(Upload(Url(fid, Cap(fid, "create")), data, &out), 0) << out;
  const std::string node = "root://" + mNode.HostPort();
  const std::string replication =
    node + "//replicate:" + Hex(fid) + "?" +
    Url(fid, Cap(fid, "read")).substr(Url(fid, "x").find('?') + 1);
  {
    // a writer holds the replica open
    XrdCl::File writer;
    ASSERT_TRUE(
      writer.Open(Url(fid, Cap(fid, "update")), OpenFlags::Update).IsOK());
    ASSERT_TRUE(writer.Write(0, 4, "REPL", 30).IsOK());
    const std::string e = OpenError(replication, OpenFlags::Read);
    EXPECT_NE(e.find("open - cannot replicate: file is opened in RW mode"),
              std::string::npos)
      << e;
    ASSERT_TRUE(writer.Close(30).IsOK());
  }
  // once the writer is gone the replication reads the file
  EXPECT_EQ(OpenError(replication, OpenFlags::Read), "");
  EXPECT_EQ(Slurp(ReplicaPath(fid)), "REPLicated bytes");
}

TEST_F(OpenCloseRoads, ReadOfAReplicaWithoutRecordResyncsFromTheManager)
{
  struct Row {
    const char* name;
    uint64_t fid;
    std::string reply; // the manager's answer to "getfmd"
    bool opens;
  };
  const std::string data = "a replica the store does not know";
  const auto record = [&](uint64_t fid, const std::string& xs) {
    return std::string(kiv::fst::FmdMgmHandler::sGetFmdOkPrefix) +
           "id=" + std::to_string(fid) +
           "&cid=5&ctime=1700000001&ctime_ns=1&mtime=1700000002&mtime_ns=2"
           "&size=" +
           std::to_string(data.size()) + "&checksum=" + xs +
           "&lid=2&uid=0&gid=0&location=7";
  };
  const std::vector<Row> rows = {
    {"manager answers with an error", 0x14001, "@error", false},
    {"manager does not know the file", 0x14002, "", false},
    {"manager knows the file", 0x14003, record(0x14003, Adler(data)), true},
  };

  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    PlaceReplica(r.fid, data);

    if (!r.reply.empty()) {
      mMgm.Reply(r.fid, r.reply);
    }

    std::string out;
    const std::string got = Download(Url(r.fid, Cap(r.fid, "read")), &out);
    const std::string q = QueriesOf(r.fid);
    EXPECT_NE(q.find("mgm.pcmd=getfmd"), std::string::npos) << mMgm.Queries();

    if (r.opens) {
      EXPECT_EQ(got, data) << out;
      EXPECT_TRUE(mNode.WaitForText("msg=\"resync ok\" fsid=7 fxid=" +
                                      Hex(r.fid).substr(3),
                                    std::chrono::seconds(30)));
    } else {
      EXPECT_NE(out.find("open - no FMD record found"), std::string::npos)
        << out;
    }

    // a read never deletes or drops, whatever the manager answered
    EXPECT_EQ(Slurp(ReplicaPath(r.fid)), data);
    EXPECT_EQ(Count(q, "mgm.pcmd=drop"), 0u) << q;
  }
}

TEST_F(OpenCloseRoads, CopyOnWriteKeepsTheOldBytesUnderTheCloneId)
{
  struct Row {
    const char* name;
    uint64_t fid;
    uint64_t clone;
    bool truncate; // rename road; copy road otherwise
    std::string log;
  };
  const std::vector<Row> rows = {
    {"update copies", 0x15001, 0x15101, false,
     "copy-on-write: cp --reflink=auto --preserve=xattr,ownership,mode "},
    {"truncate renames", 0x15002, 0x15102, true, "copy-on-write: rename "},
  };

  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string old = Pattern(300000, static_cast<int>(r.fid));
    std::string out;
    ASSERT_EQ(Upload(Url(r.fid, Cap(r.fid, "create")), old, &out), 0) << out;
    char clone[32];
    snprintf(clone, sizeof(clone), "&mgm.cloneFST=%08llx",
             (unsigned long long) r.clone);
    XrdCl::File f;
    const auto flags = r.truncate ? kCreate : OpenFlags::Update;
    ASSERT_TRUE(f.Open(Url(r.fid, Cap(r.fid, "update", clone)), flags).IsOK());
    ASSERT_TRUE(f.Write(0, 6, "NEWBYT", 30).IsOK());
    ASSERT_TRUE(f.Close(30).IsOK()) << mNode.Output();
    EXPECT_TRUE(mNode.WaitForText(r.log + ReplicaPath(r.fid) + " " +
                                    ReplicaPath(r.clone),
                                  std::chrono::seconds(30)))
      << mNode.Output();
    // the clone holds the bytes from before the open, the file the new ones
    EXPECT_TRUE(Slurp(ReplicaPath(r.clone)) == old);
    const std::string now = Slurp(ReplicaPath(r.fid));
    EXPECT_TRUE(
      now == (r.truncate ? std::string("NEWBYT") : "NEWBYT" + old.substr(6)));
    // a second open with the same clone id leaves the clone alone
    ASSERT_TRUE(
      f.Open(Url(r.fid, Cap(r.fid, "update", clone)), OpenFlags::Update)
        .IsOK());
    ASSERT_TRUE(f.Write(0, 3, "3RD", 30).IsOK());
    ASSERT_TRUE(f.Close(30).IsOK());
    EXPECT_TRUE(Slurp(ReplicaPath(r.clone)) == old);
  }

  // the clone records carry the checksum of the bytes they keep
  mNode.Stop(SIGTERM);
  kiv::fst::FmdDbMapHandler db;
  ASSERT_TRUE(db.SetDBFile(mNode.Dir() + "/md", kFsid));

  for (const auto& r : rows) {
    auto rec = db.LocalRetrieveFmd(r.clone, kFsid);
    ASSERT_TRUE(rec.first) << r.name;
    EXPECT_EQ(rec.second.mProtoFmd.checksum(),
              Adler(Pattern(300000, static_cast<int>(r.fid))))
      << r.name;
  }
}

TEST_F(OpenCloseRoads, ReplicaFlaggedWithAChecksumErrorIsNotRead)
{
  // a replica layout (type 1) with Adler-32 on one node
  const std::string lid = "18";
  struct Row {
    const char* name;
    uint64_t fid;
    const char* flag; // "user.kiv.filecxerror" of the replica, none if null
    bool reads;
  };
  const std::vector<Row> rows = {
    {"no flag", 0x16001, nullptr, true},
    {"flag cleared", 0x16002, "0", true},
    {"flag set", 0x16003, "1", false},
  };

  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string data = std::string("bytes with ") + r.name;
    std::string out;
    ASSERT_EQ(
      Upload(Url(r.fid, WithLayout(Cap(r.fid, "create"), lid)), data, &out), 0)
      << out << mNode.Output();

    if (r.flag) {
      ASSERT_EQ(setxattr(ReplicaPath(r.fid).c_str(), "user.kiv.filecxerror",
                         r.flag, strlen(r.flag), 0),
                0);
    }

    const std::string got =
      Download(Url(r.fid, WithLayout(Cap(r.fid, "read"), lid)), &out);

    if (r.reads) {
      EXPECT_EQ(got, data) << out;
    } else {
      EXPECT_NE(out.find("open - replica checksum mismatch"), std::string::npos)
        << out;
    }

    // the refusal keeps the replica and tells the manager nothing
    EXPECT_EQ(Slurp(ReplicaPath(r.fid)), data);
    EXPECT_EQ(Count(QueriesOf(r.fid), "mgm.pcmd=drop"), 0u);
  }
}

// Control bytes in the path or the opaque of an open never reach the node's
// log, where they could split or forge lines: the open is refused first
TEST_F(OpenCloseRoads, ControlBytesInTheRequestAreRefusedBeforeAnyLogLine)
{
  const uint64_t fid = 0x16101;
  std::string out;
  ASSERT_EQ(Upload(Url(fid, Cap(fid, "create")), "kept", &out), 0) << out;
  const std::string forged = "FORGED level=INFO msg=\"not from the node\"";
  const std::string read = Cap(fid, "read");
  struct Row {
    const char* name;
    std::string url;
  };
  const std::vector<Row> rows = {
    {"line feed in the path", UrlAt("/kiv/test/a\n" + forged, fid, read)},
    {"carriage return in the path", UrlAt("/kiv/test/b\r" + forged, fid, read)},
    {"escape byte in the path", UrlAt("/kiv/test/c\x1b[2J", fid, read)},
    {"control byte in the opaque", Url(fid, read, "&x=\x01" + forged)},
    {"line feed in the log id", Url(fid, read, "&mgm.logid=\n" + forged)},
    {"delete byte in the opaque", Url(fid, read, "&x=\x7f")},
  };

  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    XrdCl::File f;
    const XrdCl::XRootDStatus st = f.Open(r.url, OpenFlags::Read, {}, 30);
    EXPECT_FALSE(st.IsOK());
    EXPECT_NE(st.ToStr().find("control characters"), std::string::npos)
      << st.ToStr();
  }

  // the node's other client roads that log the request: remove and query
  XrdCl::FileSystem fs(XrdCl::URL("root://" + mNode.HostPort()));
  const std::string rmCap = Cap(fid, "delete");
  const std::string rmOpaque = rmCap.substr(rmCap.find('?') + 1);
  const XrdCl::XRootDStatus rm =
    fs.Rm("/kiv/test/d\n" + forged + "?" + rmOpaque, 30);
  EXPECT_FALSE(rm.IsOK());
  EXPECT_NE(rm.ToStr().find("control characters"), std::string::npos)
    << rm.ToStr();
  XrdCl::StatInfo* info = nullptr;
  const XrdCl::XRootDStatus stat =
    fs.Stat("/kiv/test/e\n" + forged, info, 30);
  delete info;
  EXPECT_FALSE(stat.IsOK());
  EXPECT_NE(stat.ToStr().find("control characters"), std::string::npos)
    << stat.ToStr();
  XrdCl::Buffer arg;
  arg.FromString("/?fst.pcmd=getfmd&fst.getfmd.fid=" + Hex(fid) +
                 "&fst.getfmd.fsid=7&x=\n" + forged);
  XrdCl::Buffer* answer = nullptr;
  const XrdCl::XRootDStatus q =
    fs.Query(XrdCl::QueryCode::OpaqueFile, arg, answer, 30);
  delete answer;
  EXPECT_FALSE(q.IsOK());
  EXPECT_NE(q.ToStr().find("control characters"), std::string::npos)
    << q.ToStr();

  const std::string log = mNode.Output();
  EXPECT_EQ(log.find("\n" + forged), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  EXPECT_EQ(log.find('\x01'), std::string::npos);
  EXPECT_EQ(log.find('\x7f'), std::string::npos);
  EXPECT_NE(log.find("path=/kiv/test/a\\x0aFORGED"), std::string::npos);
  // the replica and a proper read of it are untouched
  EXPECT_EQ(Download(Url(fid, read), &out), "kept") << out;
}

// --------------------------------------------------------------- close

TEST_F(OpenCloseRoads, CommitAnswersOfTheManagerDecideTheReplica)
{
  struct Row {
    int errc;
    std::string tag;    // how the manager names the errno in its answer
    std::string client; // text the client reads
    bool kept;          // replica and record stay; a manager that answered
                        // with a verdict knows the replica and is asked to
                        // drop it, one that gave no verdict is asked nothing
  };
  const std::vector<Row> rows = {
    {43, "[EIDRM]",
     "store file - file has been cleaned because of a client disconnect",
     false},
    {52, "[EBADE]",
     "store file - file has been cleaned because the stored file does not "
     "match the reference meta-data size/checksum",
     false},
    {53, "[EBADR]",
     "store file - file has been cleaned because the stored file does not "
     "match the reference meta-data size/checksum",
     false},
    // an answer the node cannot tell from a time-out keeps the file safe
    {5, "", "scripted commit failure", true},
  };
  uint64_t fid = 0x17001;

  for (const auto& r : rows) {
    SCOPED_TRACE(r.errc);
    char hex[32];
    snprintf(hex, sizeof(hex), "mgm.fid=%llx&", (unsigned long long) fid);
    mMgm.Rules("commit " + std::string(hex) + " error " +
               std::to_string(r.errc) + " " + r.tag +
               " scripted commit failure\n");
    const std::string data = "bytes answered with " + std::to_string(r.errc);
    std::string out;
    EXPECT_NE(Upload(Url(fid, Cap(fid, "create")), data, &out), 0);
    EXPECT_NE(out.find(r.client), std::string::npos) << out;
    EXPECT_EQ(std::filesystem::exists(ReplicaPath(fid)), r.kept);
    const std::string q = QueriesOf(fid);
    EXPECT_TRUE(mNode.WaitForText(r.kept ? std::string("commit returned an "
                                                       "uncatched error")
                                         : "info=\"unlinking fxid=" + Hex(fid),
                                  std::chrono::seconds(30)));
    EXPECT_EQ(Count(q, "mgm.pcmd=commit"), 1u) << q;
    EXPECT_EQ(Count(q, "mgm.pcmd=drop&mgm.fsid=7&mgm.fid=" + Hex(fid) +
                         "&mgm.dropall=1"),
              r.kept ? 0u : 1u)
      << q;
    ++fid;
  }

  mNode.Stop(SIGTERM);
  kiv::fst::FmdDbMapHandler db;
  ASSERT_TRUE(db.SetDBFile(mNode.Dir() + "/md", kFsid));
  fid = 0x17001;

  for (const auto& r : rows) {
    EXPECT_EQ(db.LocalRetrieveFmd(fid, kFsid).first, r.kept) << r.errc;
    ++fid;
  }
}

TEST_F(OpenCloseRoads, FileSystemSwitchedOffBeforeTheClose)
{
  const uint64_t readFid = 0x18001;
  const uint64_t writeFid = 0x18002;
  const std::string data = "bytes on a file system that goes off";
  std::string out;
  ASSERT_EQ(Upload(Url(readFid, Cap(readFid, "create")), data, &out), 0) << out;
  XrdCl::File reader, writer;
  ASSERT_TRUE(
    reader.Open(Url(readFid, Cap(readFid, "read")), OpenFlags::Read).IsOK());
  ASSERT_TRUE(writer
                .Open(Url(writeFid, Cap(writeFid, "create")), kCreate,
                      XrdCl::Access::UR | XrdCl::Access::UW)
                .IsOK());
  ASSERT_TRUE(writer.Write(0, data.size(), data.data(), 30).IsOK());
  SetFsKey("configstatus", "off");
  // the read closes as usual and removes nothing
  EXPECT_TRUE(reader.Close(30).IsOK());
  EXPECT_EQ(Slurp(ReplicaPath(readFid)), data);
  // the node's log reaches the test through a pipe: wait for the line
  EXPECT_TRUE(mNode.WaitForText("failing transfer because filesystem has "
                                "non-operational state\" path=/kiv/test/f" +
                                  std::to_string(readFid),
                                std::chrono::seconds(30)))
    << mNode.Output();
  // the new file is committed, then removed and dropped again
  XrdCl::XRootDStatus st = writer.Close(30);
  EXPECT_FALSE(st.IsOK());
  EXPECT_NE(st.ToStr().find("file has been cleaned"), std::string::npos)
    << st.ToStr();
  EXPECT_FALSE(std::filesystem::exists(ReplicaPath(writeFid)));
  const std::string q = QueriesOf(writeFid);
  const size_t commit = q.find("mgm.pcmd=commit");
  ASSERT_NE(commit, std::string::npos) << q;
  EXPECT_NE(q.find("mgm.pcmd=drop", commit), std::string::npos) << q;
  EXPECT_EQ(Count(QueriesOf(readFid), "mgm.pcmd=drop"), 0u);
  auto rec = StoredRecord(writeFid);
  EXPECT_FALSE(rec.first);
}

// Two pieces of one chunked upload under two paths: the second one is
// refused (the pieces of an upload share a replica under one path only, and
// there the XRootD server lets one writer in); the first one commits its
// bytes alone, and a file system switched off after it removes nothing
TEST_F(OpenCloseRoads, CommittedUploadIsProtectedAgainstAConcurrentWriter)
{
  const uint64_t fid = 0x19001;
  const std::string data = Pattern(100000, 3);
  const std::string keys = "&oc-chunk-max=2&oc-chunk-uuid=b1f3";
  XrdCl::File first, second;
  ASSERT_TRUE(first
                .Open(Url(fid, Cap(fid, "create"), keys + "&oc-chunk-n=0"),
                      kNewPiece, XrdCl::Access::UR | XrdCl::Access::UW)
                .IsOK())
    << mNode.Output();
  ASSERT_TRUE(first.Write(0, data.size(), data.data(), 30).IsOK());
  const XrdCl::XRootDStatus opened =
    second.Open(UrlAt("/kiv/test/second", fid, Cap(fid, "update"),
                      keys + "&oc-chunk-n=1"),
                OpenFlags::Update);
  EXPECT_FALSE(opened.IsOK()) << "a piece under another path was let in";
  EXPECT_NE(opened.ToStr().find("file is being written by another client"),
            std::string::npos) << opened.ToStr();
  ASSERT_TRUE(first.Close(30).IsOK()) << mNode.Output();
  EXPECT_EQ(Count(QueriesOf(fid), "mgm.pcmd=commit"), 1u);
  SetFsKey("configstatus", "off");

  if (opened.IsOK()) {
    const XrdCl::XRootDStatus closed = second.Close(30);
    (void) closed;
  }

  EXPECT_TRUE(Slurp(ReplicaPath(fid)) == data)
    << Slurp(ReplicaPath(fid)).size() << mNode.Output();
  EXPECT_EQ(Count(QueriesOf(fid), "mgm.pcmd=drop"), 0u) << mMgm.Queries();
}

// ---------------------------------------------------------- data operations

TEST_F(OpenCloseRoads, ReadChecksumVerdicts)
{
  const uint64_t fid = 0x1a001;
  const std::string data = Pattern(1024 * 1024, 5);
  std::string out;
  ASSERT_EQ(Upload(Url(fid, Cap(fid, "create")), data, &out), 0) << out;
  // one byte of the replica turns bad behind the node's back
  {
    std::fstream f(ReplicaPath(fid),
                   std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(1000);
    f.put(static_cast<char>(data[1000] ^ 0x55));
  }
  struct Read {
    uint64_t off;
    uint32_t len;
  };
  const uint32_t half = data.size() / 2;
  struct Row {
    const char* name;
    std::vector<Read> reads;
    bool writerOpen; // another client holds the file open for writing
    bool error;      // the read at the end and the close report a mismatch
  };
  const std::vector<Row> rows = {
    {"nothing read", {}, false, false},
    {"partial read", {{0, half}}, false, false},
    {"whole file out of order", {{half, half}, {0, half}}, false, false},
    // refused at its open: a reader never meets a writer
    {"whole file while being written", {{0, half}, {half, half}}, true, false},
    // last: the mismatch it finds flags the replica
    {"whole file in order", {{0, half}, {half, half}}, false, true},
  };

  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    XrdCl::File writer;

    if (r.writerOpen) {
      ASSERT_TRUE(writer
                    .Open(UrlAt("/kiv/test/writer", fid, Cap(fid, "update")),
                          OpenFlags::Update)
                    .IsOK());
    }

    XrdCl::File f;

    if (r.writerOpen) {
      const XrdCl::XRootDStatus st =
        f.Open(Url(fid, Cap(fid, "read")), OpenFlags::Read);
      EXPECT_FALSE(st.IsOK()) << "a reader was let in beside a writer";
      EXPECT_NE(st.ToStr().find("file is being written by another client"),
                std::string::npos) << st.ToStr();
      ASSERT_TRUE(writer.Close(30).IsOK());
      EXPECT_TRUE(std::filesystem::exists(ReplicaPath(fid)));
      continue;
    }

    ASSERT_TRUE(f.Open(Url(fid, Cap(fid, "read")), OpenFlags::Read).IsOK());
    std::string buf(half, '\0');

    for (size_t i = 0; i < r.reads.size(); ++i) {
      const auto& rd = r.reads[i];
      uint32_t got = 0;
      XrdCl::XRootDStatus st = f.Read(rd.off, rd.len, buf.data(), got, 30);

      if (r.error && i + 1 == r.reads.size()) {
        EXPECT_NE(st.ToStr().find("read file - wrong file checksum"),
                  std::string::npos)
          << st.ToStr();
      } else {
        ASSERT_TRUE(st.IsOK()) << st.ToStr();
        EXPECT_EQ(got, rd.len);
      }
    }

    XrdCl::XRootDStatus st = f.Close(30);
    EXPECT_EQ(st.IsOK(), !r.error) << st.ToStr();

    if (r.error) {
      EXPECT_NE(st.ToStr().find("verify checksum - checksum error"),
                std::string::npos)
        << st.ToStr();
    }

    // a read never removes or drops
    EXPECT_TRUE(std::filesystem::exists(ReplicaPath(fid)));
    EXPECT_EQ(Count(QueriesOf(fid), "mgm.pcmd=drop"), 0u);
  }

  // the replica whose whole bytes were found wrong is flagged: not read again
  XrdCl::File again;
  EXPECT_FALSE(again.Open(Url(fid, Cap(fid, "read")), OpenFlags::Read).IsOK());
}

TEST_F(OpenCloseRoads, WriteChecksumsOfOrderedHoledAndSharedWrites)
{
  const std::string a = Pattern(200000, 7);
  const std::string b = Pattern(200000, 8);
  struct Row {
    const char* name;
    std::string lid;
    std::string opaque;
    bool outOfOrder; // second half first
    bool twoWriters; // each half through its own client, as two pieces of
                     // one chunked upload (one after the other: the pieces
                     // of an upload share a replica under one path only,
                     // where the XRootD server lets one writer in)
    std::string xs;  // checksum the commit carries ("" for none)
  };
  const std::vector<Row> rows = {
    {"in order", "2", "", false, false, Adler(a + b)},
    {"out of order", "2", "", true, false, Adler(a + b)},
    {"two pieces of one upload", "2", "", false, true, Adler(a + b)},
    {"requested checksum disabled", "2", "&mgm.checksum=disable", false, false,
     Adler(a + b)},
    {"checksum type none", "1", "", false, false, ""},
  };
  uint64_t fid = 0x1b001;

  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string cap = WithLayout(Cap(fid, "create"), r.lid);
    XrdCl::File f, g;
    const std::string piece =
      r.twoWriters ? "&oc-chunk-max=2&oc-chunk-uuid=" + Hex(fid) : "";
    ASSERT_TRUE(f.Open(Url(fid, cap, r.opaque +
                                       (r.twoWriters ? piece + "&oc-chunk-n=0"
                                                     : "")),
                       r.twoWriters ? kNewPiece : kCreate,
                       XrdCl::Access::UR | XrdCl::Access::UW)
                  .IsOK())
      << mNode.Output();
    XrdCl::File* second = &f;

    if (r.outOfOrder) {
      ASSERT_TRUE(second->Write(a.size(), b.size(), b.data(), 30).IsOK());
      ASSERT_TRUE(f.Write(0, a.size(), a.data(), 30).IsOK());
    } else {
      ASSERT_TRUE(f.Write(0, a.size(), a.data(), 30).IsOK());

      if (r.twoWriters) {
        ASSERT_TRUE(f.Close(30).IsOK()) << mNode.Output();
        ASSERT_TRUE(g.Open(Url(fid, WithLayout(Cap(fid, "update"), r.lid),
                               piece + "&oc-chunk-n=1"),
                           OpenFlags::Update)
                      .IsOK());
        second = &g;
      }

      ASSERT_TRUE(second->Write(a.size(), b.size(), b.data(), 30).IsOK());
    }

    ASSERT_TRUE(second->Close(30).IsOK()) << mNode.Output();
    EXPECT_TRUE(Slurp(ReplicaPath(fid)) == a + b);
    const std::string q = QueriesOf(fid);
    const std::string commit =
      "mgm.pcmd=commit&mgm.size=" + std::to_string(a.size() + b.size()) + "&";
    const size_t at = q.find(commit);
    ASSERT_NE(at, std::string::npos) << q;
    const std::string line = q.substr(at, q.find('\n', at) - at);

    if (r.xs.empty()) {
      EXPECT_EQ(line.find("mgm.checksum="), std::string::npos) << line;
    } else {
      EXPECT_NE(line.find("mgm.checksum=" + r.xs + "&"), std::string::npos)
        << line;
    }

    ++fid;
  }
}

TEST_F(OpenCloseRoads, FileOperationsOfAnOpenReplica)
{
  const uint64_t fid = 0x1c001;
  const std::string data = Pattern(500000, 9);
  XrdCl::File f;
  ASSERT_TRUE(f.Open(Url(fid, Cap(fid, "create")), kCreate,
                     XrdCl::Access::UR | XrdCl::Access::UW)
                .IsOK());
  ASSERT_TRUE(f.Write(0, data.size(), data.data(), 30).IsOK());
  // stat through the open file: the size, and the inode made from the file
  // id rather than the replica's own
  XrdCl::StatInfo* info = nullptr;
  ASSERT_TRUE(f.Stat(true, info, 30).IsOK());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->GetSize(), data.size());
  // xrootd forms the id from the low halves of st_ino (high word) and st_dev
  // (low word): the inode is the file id shifted by 28 bits, st_dev the
  // modification nanoseconds with the top bit set
  const uint64_t id = std::stoull(info->GetId());
  EXPECT_EQ(id >> 32, (fid << 28) & 0xffffffffULL) << info->GetId();
  EXPECT_EQ(id & 0x80000000ULL, 0x80000000ULL) << info->GetId();
  delete info;
  // truncate shrinks the replica and the size the commit reports
  ASSERT_TRUE(f.Truncate(1000, 30).IsOK());
  EXPECT_EQ(std::filesystem::file_size(ReplicaPath(fid)), 1000u);
  // file controls: unknown ones are refused and leave the file open;
  // "nochecksum" drops the running checksum, so the commit carries none
  struct Ctl {
    std::string arg;
    bool ok;
  };

  for (const auto& c :
       std::vector<Ctl>{{"unknown-control", false}, {"nochecksum", true}}) {
    XrdCl::Buffer arg;
    arg.FromString(c.arg);
    XrdCl::Buffer* resp = nullptr;
    XrdCl::XRootDStatus st = f.Fcntl(arg, resp, 30);
    delete resp;
    EXPECT_EQ(st.IsOK(), c.ok) << c.arg << ": " << st.ToStr();
  }

  ASSERT_TRUE(f.Close(30).IsOK()) << mNode.Output();
  const std::string q = QueriesOf(fid);
  const size_t at = q.find("mgm.pcmd=commit&mgm.size=1000&");
  ASSERT_NE(at, std::string::npos) << q;
  EXPECT_EQ(q.substr(at, q.find('\n', at) - at).find("mgm.checksum="),
            std::string::npos)
    << q;
}

// ------------------------------------------- open roads of creations and reads

// What the node leaves of an open that creates a replica or reads one that is
// missing: the client's answer, the replica on disk and the manager's
// queries. A creation that fails once the client asked for create or
// truncate drops every replica of the file at the manager; a refusal before
// the replica is touched asks the manager nothing.
TEST_F(OpenCloseRoads, CreationAndEmptyReadRoadsOfTheOpen)
{
  enum class Disk { kAsIs, kDirIsAFile, kDirReadOnly };
  struct Row {
    const char* name;
    uint64_t fid; // fids of the two prepared rows have hash folders of their own
    bool read;    // a download, else an upload of a few bytes
    std::string extra;
    std::string booking;
    Disk disk;
    std::string error;  // "" for success
    bool replica;       // the replica exists afterwards
    bool dropAll;       // all replicas dropped at the manager
    std::string commit; // a text of the commit query ("" for no commit)
  };
  const std::vector<Row> rows = {
    // the read creates the file it does not find, empty, and asks the
    // manager to verify the commit
    {"empty read creates the replica", 0x20001, true, "&mgm.zerosize=1", "0",
     Disk::kAsIs, "", true, false,
     "mgm.pcmd=commit&mgm.size=0&"},
    {"space reservation fails", 0x20002, false, "", "1000000000000000000",
     Disk::kAsIs, "open - file allocation failed", false, true, ""},
    {"replica file cannot be created", 0x40001, false, "", "0",
     Disk::kDirReadOnly, "open - failed open", false, true, ""},
    {"existence check fails", 0x30001, false, "", "0", Disk::kDirIsAFile,
     "open - unable to check for existence of file", false, false, ""},
  };

  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string replica = ReplicaPath(r.fid);
    const std::string dir = replica.substr(0, replica.rfind('/'));

    if (r.disk == Disk::kDirIsAFile) {
      std::ofstream(dir) << "not a folder";
    } else if (r.disk == Disk::kDirReadOnly) {
      // owned by root: the node (uid 2) may look but not create
      ASSERT_EQ(mkdir(dir.c_str(), 0555), 0);
    }

    const std::string cap = WithBooking(
      Cap(r.fid, r.read ? "read" : "create", r.extra), r.booking);
    std::string out;
    int rc = 0;

    if (r.read) {
      const std::string local = mEnv.mScratch + "/down";
      std::remove(local.c_str());
      rc = RunCmd({"xrdcp", "-f", "-s", Url(r.fid, cap), local}, &out);

      if (r.error.empty()) {
        EXPECT_EQ(Slurp(local), "");
      }
    } else {
      rc = Upload(Url(r.fid, cap), "bytes of a new file", &out);
    }

    if (r.error.empty()) {
      EXPECT_EQ(rc, 0) << out << mNode.Output();
    } else {
      EXPECT_NE(rc, 0);
      EXPECT_NE(out.find(r.error), std::string::npos) << out;
    }

    EXPECT_EQ(std::filesystem::exists(replica), r.replica);

    if (r.replica) {
      EXPECT_EQ(std::filesystem::file_size(replica), 0u);
    }

    if (r.disk == Disk::kDirIsAFile) {
      EXPECT_EQ(Slurp(dir), "not a folder");
    }

    const std::string q = QueriesOf(r.fid);
    EXPECT_EQ(Count(q, "mgm.pcmd=drop&mgm.fid=" + Hex(r.fid) +
                         "&mgm.fsid=anyway&mgm.dropall=1"),
              r.dropAll ? 1u : 0u)
      << q;

    if (r.commit.empty()) {
      EXPECT_EQ(Count(q, "mgm.pcmd=commit"), 0u) << q;
    } else {
      EXPECT_EQ(Count(q, r.commit), 1u) << q;
    }

    if (!r.dropAll && r.commit.empty()) {
      EXPECT_EQ(q, "") << "a refusal asks the manager nothing";
    }
  }

  // the empty read's commit asks the manager to verify it
  const std::string q = QueriesOf(0x20001);
  EXPECT_NE(q.find("&mgm.commit.verify=1&mgm.add.fsid=7&"), std::string::npos)
    << q;
  // a creation that failed leaves no record behind
  mNode.Stop(SIGTERM);
  kiv::fst::FmdDbMapHandler db;
  ASSERT_TRUE(db.SetDBFile(mNode.Dir() + "/md", kFsid));
  auto rec = db.LocalRetrieveFmd(0x20001, kFsid);
  ASSERT_TRUE(rec.first);
  EXPECT_EQ(rec.second.mProtoFmd.size(), 0u);

  for (const auto& r : rows) {
    if (!r.error.empty()) {
      EXPECT_FALSE(db.LocalRetrieveFmd(r.fid, kFsid).first) << r.name;
    }
  }
}

// ------------------------------------------------- close roads of uploads

// How the close ends uploads that break a size rule, that ask for a sync at
// close, that replicate or that reconstruct a file, and reads that asked for
// a close event: the client's answer, the replica and the manager's queries
TEST_F(OpenCloseRoads, CloseRoadsOfSizesSyncsReplicationsAndEvents)
{
  const std::string data = "ten bytes!";
  struct Row {
    const char* name;
    uint64_t fid;
    std::string extra;  // capability keys
    std::string opaque; // client keys
    bool replicate;     // written through "/replicate:<fid>"
    std::string error;  // "" for success
    std::string commit; // text of the commit query ("" for no commit)
    std::string log;    // a line the node writes
  };
  const std::vector<Row> rows = {
    {"target size not reached", 0x21001, "&mgm.targetsize=100", "", false,
     "store file - file has been cleaned because the stored file does not "
     "match the provided targetsize",
     "", "reason=\"target size mismatch\""},
    {"maximum size exceeded", 0x21002, "&mgm.maxsize=5", "", false,
     "your file exceeds the maximum file size setting of bytes<= 5",
     "", "(unpersist): deleting file\" reason=\"write/policy error\""},
    {"sync at close", 0x21003, "&mgm.iotype=csync", "", false, "",
     "&mgm.commit.size=1&mgm.commit.checksum=1&mgm.logid=",
     "syncing layout for iotype=csync"},
    {"replication target", 0x21004, "", "", true, "",
     "&mgm.add.fsid=7&mgm.replication=1&mgm.verify.checksum=1&mgm.logid=", ""},
    {"reconstruction", 0x21005, "&mgm.rain.store=1&mgm.rain.size=10",
     "&kiv.pio.recfs=9", false, "",
     "&mgm.add.fsid=7&mgm.reconstruction=1&mgm.drop.fsid=9&mgm.logid=", ""},
  };

  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string cap = Cap(r.fid, "create", r.extra);
    const std::string url =
      r.replicate ? UrlAt("/replicate:" + Hex(r.fid), r.fid, cap, r.opaque)
                  : Url(r.fid, cap, r.opaque);
    std::string out;
    const int rc = Upload(url, data, &out);
    const std::string drop =
      "mgm.pcmd=drop&mgm.fsid=7&mgm.fid=" + Hex(r.fid) + "&mgm.dropall=1";
    // A write refused beyond the size limit ends xrdcp at once: the node's
    // close of the abandoned upload, which sends the drop, may come after
    const std::string q =
      r.error.empty() ? QueriesOf(r.fid) : QueriesOfOnce(r.fid, drop);

    if (r.error.empty()) {
      EXPECT_EQ(rc, 0) << out << mNode.Output();
      EXPECT_EQ(Slurp(ReplicaPath(r.fid)), data);
      EXPECT_EQ(Count(q, "mgm.pcmd=commit&mgm.size=10&"), 1u) << q;
      EXPECT_NE(q.find(r.commit), std::string::npos) << q;
      EXPECT_EQ(Count(q, "mgm.pcmd=drop"), 0u) << q;
    } else {
      EXPECT_NE(rc, 0);
      EXPECT_NE(out.find(r.error), std::string::npos) << out;
      EXPECT_FALSE(std::filesystem::exists(ReplicaPath(r.fid)));
      EXPECT_EQ(Count(q, "mgm.pcmd=commit"), 0u) << q;
      EXPECT_EQ(Count(q, drop), 1u) << q;
    }

    if (!r.log.empty()) {
      EXPECT_TRUE(mNode.WaitForText(r.log, std::chrono::seconds(30)))
        << mNode.Output();
    }
  }

  // a read that asked for the close event sends "closer" at its close
  const uint64_t fid = 0x21003;
  std::string out;
  EXPECT_EQ(Download(Url(fid, Cap(fid, "read"), "&mgm.event=closew"), &out),
            data)
    << out;
  const std::string q = QueriesOf(fid);
  EXPECT_EQ(Count(q, "&mgm.pcmd=event&mgm.event=closer&"), 1u) << q;
  EXPECT_EQ(Count(q, "mgm.event=closew&"), 0u) << q;
}

// A replication reads a replica that must stay as it was for the whole copy:
// a replica modified, or opened for writing, before the replication's close
// fails that close. The replica itself is never touched by it.
TEST_F(OpenCloseRoads, ReplicationOfAReplicaThatChangesMeanwhileFails)
{
  struct Row {
    const char* name;
    uint64_t fid;
    bool writer; // a writer tries to open the replica (it is refused while
                 // the replication reads), else its time changes
    std::string error; // "" when the replication ends well
  };
  const std::vector<Row> rows = {
    {"modified", 0x23001, false,
     "guarantee correctness -file has been modified during replication"},
    {"writer beside it", 0x23002, true, ""},
  };

  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string data = Pattern(4096, static_cast<int>(r.fid));
    std::string out;
    ASSERT_EQ(Upload(Url(r.fid, Cap(r.fid, "create")), data, &out), 0) << out;
    XrdCl::File source;
    ASSERT_TRUE(source
                  .Open(UrlAt("/replicate:" + Hex(r.fid), r.fid,
                              Cap(r.fid, "read")),
                        OpenFlags::Read)
                  .IsOK());
    std::string buf(data.size(), '\0');
    uint32_t got = 0;
    ASSERT_TRUE(source.Read(0, buf.size(), buf.data(), got, 30).IsOK());
    EXPECT_EQ(buf, data);
    XrdCl::File writer;

    if (r.writer) {
      const XrdCl::XRootDStatus wst = writer.Open(
        UrlAt("/kiv/test/writer", r.fid, Cap(r.fid, "update")),
        OpenFlags::Update);
      EXPECT_FALSE(wst.IsOK()) << "a writer was let in beside a replication";
      EXPECT_NE(wst.ToStr().find("file is being read by another client"),
                std::string::npos) << wst.ToStr();
    } else {
      const struct timeval times[2] = {{1600000000, 0}, {1600000000, 0}};
      ASSERT_EQ(utimes(ReplicaPath(r.fid).c_str(), times), 0);
    }

    const XrdCl::XRootDStatus st = source.Close(30);
    EXPECT_EQ(st.IsOK(), r.error.empty()) << st.ToStr();
    EXPECT_NE(st.ToStr().find(r.error), std::string::npos) << st.ToStr();

    EXPECT_TRUE(Slurp(ReplicaPath(r.fid)) == data);
    EXPECT_EQ(Count(QueriesOf(r.fid), "mgm.pcmd=drop"), 0u);
  }
}

// A file system unregistered while a client reads from it: the next read is
// refused, and the replica stays
TEST_F(OpenCloseRoads, ReadOnAFileSystemUnregisteredMeanwhileIsRefused)
{
  const uint64_t fid = 0x24001;
  const std::string data = Pattern(8192, 24);
  std::string out;
  ASSERT_EQ(Upload(Url(fid, Cap(fid, "create")), data, &out), 0) << out;
  XrdCl::File f;
  ASSERT_TRUE(f.Open(Url(fid, Cap(fid, "read")), OpenFlags::Read).IsOK());
  std::string buf(4096, '\0');
  uint32_t got = 0;
  ASSERT_TRUE(f.Read(0, 4096, buf.data(), got, 30).IsOK());
  ASSERT_TRUE(mNode.Broker().hdrop(mEnv.mFsQueue));
  ASSERT_TRUE(mNode.WaitForText("msg=\"deleting file system\" qpath=" +
                                  mEnv.mFsQueue,
                                std::chrono::seconds(30)))
    << mNode.Output();
  const XrdCl::XRootDStatus st = f.Read(4096, 4096, buf.data(), got, 30);
  EXPECT_FALSE(st.IsOK());
  EXPECT_NE(st.ToStr().find("read file - filesystem has been unregistered"),
            std::string::npos)
    << st.ToStr();
  EXPECT_TRUE(f.Close(30).IsOK());
  EXPECT_TRUE(Slurp(ReplicaPath(fid)) == data);
  EXPECT_EQ(Count(QueriesOf(fid), "mgm.pcmd=drop"), 0u);
}

// An upload whose replica layout failed to close asks the manager to make the
// missing replicas; a refusal leaves the client a failure that says the file
// is at risk, and keeps the committed replica
TEST_F(OpenCloseRoads, RefusedReplicaRepairLeavesTheFileAtRisk)
{
  const std::string nodeHash = "/config/testinst/node/" + mEnv.mHostPort;
  ASSERT_TRUE(mNode.Broker().hset(nodeHash, "error.simulation", "close"));
  ASSERT_TRUE(mNode.WaitForText("error.simulation", std::chrono::seconds(20)))
    << mNode.Output();
  mMgm.Rules("adjustreplica * error 5 scripted refusal\n");
  const uint64_t fid = 0x25001;
  const std::string data = "bytes of a file at risk";
  std::string out;
  EXPECT_NE(Upload(Url(fid, Cap(fid, "create")), data, &out), 0);
  EXPECT_NE(out.find("create all replicas - uploaded file is at risk - only "
                     "one replica has been successfully stored for fn="),
            std::string::npos)
    << out;
  const std::string q = QueriesOf(fid);
  EXPECT_EQ(Count(q, "mgm.pcmd=commit&mgm.size="), 1u) << q;
  EXPECT_EQ(Count(q, "mgm.pcmd=drop"), 0u) << q;
  // the repair request names the file by its path alone
  const std::string all = mMgm.Queries();
  const size_t commit = all.find("mgm.pcmd=commit&mgm.size=");
  EXPECT_NE(all.find("/?mgm.pcmd=adjustreplica&mgm.path=/kiv/test/f" +
                       std::to_string(fid) + "\n",
                     commit),
            std::string::npos)
    << all;
  EXPECT_TRUE(mNode.WaitForText("msg=\"failed adjustreplica\" path=/kiv/test/f" +
                                  std::to_string(fid),
                                std::chrono::seconds(30)));
  EXPECT_EQ(Slurp(ReplicaPath(fid)), data);
  EXPECT_TRUE(StoredRecord(fid).first);
}
