// The per-open file object run in process on a directory of the build tree
// (ext4, user attributes): uploads and downloads through open, write, read
// and close, the refusals of the open with their client-visible texts, the
// close verdicts with their clean-ups, and the report line.
#include "fst/XrdFstOfsFile.hh"

#include "fst/storage/StorageService.hh"
#include "fst/utils/FileId.hh"
#include "tests/fst/filemd/MemFmdHandler.hh"
#include "tests/fst/filemd/TestLog.hh"

#include <XrdSec/XrdSecEntity.hh>
#include <XrdSfs/XrdSfsAio.hh>
#include <XrdSys/XrdSysError.hh>
#include <XrdSys/XrdSysLogger.hh>

#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <zlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

// Drives the file object directly, without a server. The DataRoad fixture replaces hooks in
// XrdFstOfsFile::Services() with lambdas that hand out a capability string, record the queries
// sent to the manager and map a file system id to a scratch directory. A test sets mCap, opens and
// moves bytes through Open or Upload, closes, and then compares the replica on disk, the records
// of the in-memory store and the recorded queries. The hooks, gOFS and its queues are shared by
// the whole process, so SetUp and TearDown swap the hooks in and out, and tests that look at a
// queue empty it themselves. The plain tests check helpers and the close decisions on tables of
// facts, without an open.
extern XrdSysError OfsEroute;

namespace {

// OfsEroute keeps the pointer it is given, so the logger is a member here: it lives as long as the
// environment, which outlasts the tests.
struct ErrorRouteLogger : ::testing::Environment {
  void SetUp() override { OfsEroute.logger(&mLogger); }
  XrdSysLogger mLogger;
};
// The static initialiser registers the environment before the test run starts. Googletest takes
// ownership of the object and deletes it, so nothing here may do so.
const auto* sLoggerEnv =
  ::testing::AddGlobalTestEnvironment(new ErrorRouteLogger);

using kiv::fst::DataRoadServices;
using kiv::fst::NodeFsView;
using kiv::fst::XrdFstOfs;
using kiv::fst::XrdFstOfsFile;
using kiv::fst::gOFS;

constexpr uint32_t kFsid = 7;
// Capabilities carry this id in hexadecimal as "1234", the replica's file name pads it to
// "00001234", and the report line prints it in decimal as 4660. A change here has to be carried
// into those literals.
constexpr uint64_t kFid = 0x1234;

// Gives the checksum in the text form the records use: eight lower-case hexadecimal digits with
// leading zeros. The first adler32 call, on a null buffer, returns the start value 1, so empty
// data yields "00000001".
std::string Adler(const std::string& data)
{
  uLong a = adler32(0L, Z_NULL, 0);
  a = adler32(a, reinterpret_cast<const Bytef*>(data.data()), data.size());
  char buf[16];
  snprintf(buf, sizeof(buf), "%08lx", a);
  return buf;
}

// A missing file also reads as an empty string, so a test that must tell the two apart has to
// check existence as well.
std::string ReadFile(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Xattr(const std::string& path, const char* name)
{
  char buf[256];
  ssize_t n = getxattr(path.c_str(), name, buf, sizeof(buf));
  return n < 0 ? std::string("<none>") : std::string(buf, n);
}

// One call to the manager as the fixture's hook saw it. The opaque part keeps its leading "/?",
// which readers of it have to skip before parsing.
struct Query {
  std::string path;
  std::string manager;
  std::string opaque;
};

// The hooks read mCap, mCapRc, mRegistered and mAnswers when they are called, not when they are
// installed. A test can therefore change a member between two opens, or between two writes of one
// open, and the next call sees the new value.
class DataRoad : public ::testing::Test {
protected:
  void SetUp() override
  {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The directory carries the test's name, so tests run side by side in separate processes do
    // not share replicas. It is wiped first because a run that was aborted leaves its files
    // behind.
    mRoot = std::string(KIV_DATAROAD_TEST_DIR) + "/" + info->name();
    std::filesystem::remove_all(mRoot);
    std::filesystem::create_directories(mRoot);
    mStore = std::make_shared<kiv::test::MemFmdHandler>();
    gOFS.mFmdHandler = mStore;
    // The copy has to be taken before the first hook is replaced below, as Services() returns a
    // reference to the one shared table that TearDown puts back.
    mSaved = XrdFstOfsFile::Services();
    auto& s = XrdFstOfsFile::Services();
    // The signed values in the open's opaque are ignored: whatever they hold, the result is mCap.
    // A non-zero mCapRc returns before the output is set, which is how the tests play an
    // undecodable capability or a missing key.
    s.extractCapability = [this](const kiv::fst::OpaqueEnv&,
    std::unique_ptr<kiv::fst::OpaqueEnv>& out) {
      if (mCapRc) {
        return mCapRc;
      }

      out = std::make_unique<kiv::fst::OpaqueEnv>(
              kiv::fst::OpaqueEnv::EnvForm(mCap));
      return 0;
    };
    // The query is recorded before the answer is chosen, so a command that the manager refuses
    // still appears in Pcmds(). The answer is looked up by the command in "mgm.pcmd"; a command
    // without an entry succeeds with 0, and an errno from mAnswers is turned into an error text in
    // the caller's error object.
    s.callManager = [this](XrdOucErrInfo * err, const char* path,
                           const char* mgr, const std::string & q,
                           std::string*, uint16_t, bool, bool) {
      mQueries.push_back({path ? path : "", mgr ? mgr : "", q});
      // Skips the leading "/?" so that the first key parses under its own name. A query shorter
      // than two characters would make substr throw.
      kiv::fst::OpaqueEnv env(q.substr(2));
      const std::string_view* pcmd = env.Get("mgm.pcmd");
      auto it = mAnswers.find(pcmd ? std::string(*pcmd) : std::string());

      if (it != mAnswers.end()) {
        return XrdFstOfs::Emsg("CallManager", *err, it->second, "answer",
                               path ? path : "");
      }

      return 0;
    };
    // Only kFsid resolves, to the scratch directory, and only while mRegistered holds. Clearing
    // the flag in the middle of an upload makes the file system vanish for the following calls.
    s.fileSystem = [this](uint32_t fsid) -> std::optional<NodeFsView> {
      if (fsid == kFsid && mRegistered) {
        return NodeFsView{mRoot, false, "rw"};
      }

      return std::nullopt;
    };
    s.fsRegistered = nullptr;
    s.obfuscate = [](char* buf, size_t len, uint64_t off,
    const kiv::fst::HmacKeys & key, bool) {
      for (size_t i = 0; i < len; ++i) {
        buf[i] ^= key.key[(off + i) % key.key.size()] ^ 0x5a;
      }
    };
    // This identity does double duty: the report line prints it as "td", and
    // gOFS.filesPerConnection counts open files under it, which is why the counting tests ask for
    // mClient.tident and not for the name given to the constructor.
    mClient.tident = "alice.1:7@client.example.org";
    mClient.name = const_cast<char*>("alice");
    mClient.host = const_cast<char*>("client.example.org");
  }

  void TearDown() override
  {
    // The hooks capture this fixture, so they have to be gone before it is destroyed. The
    // simulated write error is switched off as well, or the uploads of the next test would fail.
    // gOFS.ReportQueue is not emptied here; tests that count its lines drain it first.
    XrdFstOfsFile::Services() = mSaved;
    gOFS.mFmdHandler.reset();
    gOFS.mSimIoWriteErr = false;
    gOFS.mSimErrIoWriteOff = 0;
    std::filesystem::remove_all(mRoot);
  }

  //! A capability for kFid on kFsid with the given access and more keys
  std::string Cap(const std::string& access, const std::string& extra = "",
                  unsigned lid = 2)
  {
    // Builds the capability in a fixed key order, and the commit query is later expected to repeat
    // it verbatim. The file id is hexadecimal, while the layout id is written in decimal: 0x32
    // goes out as 50. Tests that need a booking replace the text "mgm.bookingsize=0", which is 17
    // characters long.
    std::string cap = "mgm.path=/kiv/test/f1&mgm.manager=127.0.0.1:1094"
                      "&mgm.fid=1234&mgm.cid=5&mgm.sec=krb5|alice|client|||||"
                      "&mgm.lid=" + std::to_string(lid) +
                      "&mgm.ruid=1000&mgm.rgid=1000&mgm.uid=1000&mgm.gid=1000"
                      "&mgm.fsid=7&mgm.bookingsize=0";

    // An empty access leaves the key out altogether instead of sending it without a value, which
    // is what the refusal case without an access key needs.
    if (!access.empty()) {
      cap += "&mgm.access=" + access;
    }

    return cap + extra;
  }

  std::string ReplicaPath() const
  {
    // The directory is the file id divided by 10000, in eight hexadecimal digits: 0x1234 is 4660,
    // and 4660 / 10000 is 0. The file name is the id itself, padded to eight digits.
    return mRoot + "/00000000/00001234";
  }

  int Open(XrdFstOfsFile& f, int mode, const std::string& opaque = "")
  {
    // The symbolic key and the message can be any text, because the capability hook does not look
    // at them. The log id matters: the commit query has to end with it. Further keys are appended
    // as they are, so they must begin with "&".
    const std::string o = "cap.sym=abc&cap.msg=def&mgm.logid=test-log" + opaque;
    return f.open("/kiv/test/f1", mode, 0644, &mClient, o.c_str());
  }

  //! Upload data in pieces of chunk bytes; the close result
  int Upload(const std::string& data, size_t chunk = 7,
             const std::string& opaque = "")
  {
    XrdFstOfsFile f("alice.1:7@client");
    int rc = Open(f, SFS_O_CREAT | SFS_O_RDWR, opaque);

    // The object goes out of scope unclosed here, and the caller gets the open's own return code,
    // which may be a positive stall time and not only -1.
    if (rc) {
      ADD_FAILURE() << "open: " << f.error.getErrText();
      return rc;
    }

    // The last piece may be shorter than the others, and empty data makes no write at all. A chunk
    // of 0 would not advance the offset, so it must be at least 1.
    for (size_t off = 0; off < data.size(); off += chunk) {
      const std::string piece = data.substr(off, chunk);

      // A failed or short write ends the upload, but the close still runs: the clean-up and the
      // final verdict happen there. mLastText therefore ends up with the text of the close. Should
      // that close return 0, the result is still -1, so a broken write cannot look like a success.
      if (f.write(off, piece.data(), piece.size()) !=
          static_cast<int>(piece.size())) {
        mLastText = f.error.getErrText();
        rc = f.close();
        mLastText = f.error.getErrText();
        return rc ? rc : -1;
      }
    }

    rc = f.close();
    mLastText = f.error.getErrText();
    return rc;
  }

  std::vector<std::string> Pcmds() const
  {
    // Lists the commands in the order they were sent, which lets a test require "commit" before
    // "drop". A query without a command gives an empty entry and is not skipped, so unexpected
    // calls also break the comparison.
    std::vector<std::string> out;

    for (const auto& q : mQueries) {
      kiv::fst::OpaqueEnv env(q.opaque.substr(2));
      const std::string_view* p = env.Get("mgm.pcmd");
      out.push_back(p ? std::string(*p) : std::string());
    }

    return out;
  }

  std::string mRoot;
  std::shared_ptr<kiv::test::MemFmdHandler> mStore;
  DataRoadServices mSaved;
  // The capability the next open will see, in its decoded form.
  std::string mCap;
  // An errno other than 0 makes the extraction of the capability fail with it.
  int mCapRc = 0;
  bool mRegistered = true;
  std::vector<Query> mQueries;
  // Errno answers of the manager by command name, for example "commit" to EREMCHG. An empty map
  // means that the manager accepts everything.
  std::map<std::string, int> mAnswers;
  XrdSecEntity mClient {"krb5"};
  // The error text left by the last close in Upload. It is kept here because the file object that
  // held it is gone once Upload returns.
  std::string mLastText;
};

TEST(FileObjectHelpers, ExtractLogIdHostAndTagFilter)
{
  XrdFstOfsFile f("u");
  EXPECT_EQ(f.ExtractLogId("a=1&mgm.logid=abc&b=2"), "abc");
  EXPECT_EQ(f.ExtractLogId("a=1&mgm.logid=abc"), "abc");
  EXPECT_EQ(f.ExtractLogId("a=1"), "unknown");
  EXPECT_EQ(f.ExtractLogId(nullptr), "unknown");
  // a key of its own only, also after "?"; never from inside a value
  EXPECT_EQ(f.ExtractLogId("authz=xmgm.logid=secret&a=1"), "unknown");
  EXPECT_EQ(f.ExtractLogId("authz=secret-mgm.logid=s2&mgm.logid=id1"), "id1");
  EXPECT_EQ(f.ExtractLogId("xrd.wantprot=sss?mgm.logid=id2&b=1"), "id2");
  EXPECT_EQ(f.ExtractLogId("amgm.logid=x"), "unknown");
  std::string host;
  // A trace identity with nothing after the "@" is a failure and leaves the host empty. Otherwise
  // the host is cut at its first dot, so "node.example.org" gives "node".
  EXPECT_FALSE(XrdFstOfsFile::GetHostFromTident("user.1:2@", host));
  EXPECT_EQ(host, "");
  EXPECT_TRUE(XrdFstOfsFile::GetHostFromTident("user.1:2@node", host));
  EXPECT_EQ(host, "node");
  EXPECT_TRUE(XrdFstOfsFile::GetHostFromTident("u@node.example.org", host));
  EXPECT_EQ(host, "node");
  // Removing a tag must also remove its separator. The doubled "&" near the start and the one at
  // the end disappear too, leaving a clean list of the two keys that remain.
  std::string o = "a=1&&xrdcl.secuid=5&b=2&xrdcl.secgid=7&";
  XrdFstOfsFile::FilterTagsInPlace(o, {"xrdcl.secuid", "xrdcl.secgid"});
  EXPECT_EQ(o, "a=1&b=2");
}

TEST(FileObjectHelpers, KeyFingerprintNeverShowsTheKey)
{
  const std::string key = "0123456789abcdef";
  const std::string fp = XrdFstOfsFile::KeyFingerprint(key);
  EXPECT_EQ(fp.find(key), std::string::npos);
  // Searching backwards from position 0 can only match at the very start, so a result of 0 means
  // that the text begins with the prefix. Two more properties follow: the same key gives the same
  // fingerprint, and a key longer by one character gives another.
  EXPECT_EQ(fp.rfind("sha256:", 0), 0u);
  EXPECT_EQ(fp, XrdFstOfsFile::KeyFingerprint(key));
  EXPECT_NE(fp, XrdFstOfsFile::KeyFingerprint(key + "x"));
}

TEST_F(DataRoad, UploadStoresReplicaRecordAttributesAndCommitsInOrder)
{
  mCap = Cap("create");
  std::string data;

  // 1000 bytes in pieces of 7 make 142 full writes and a last one of 6 bytes, so the running
  // checksum has to hold across uneven pieces.
  for (int i = 0; i < 1000; ++i) {
    data += static_cast<char>('a' + i % 26);
  }

  ASSERT_EQ(Upload(data), 0) << mLastText;
  EXPECT_EQ(ReadFile(ReplicaPath()), data);
  const std::string xs = Adler(data);
  // record
  auto it = mStore->mRecords.find({kFid, kFsid});
  ASSERT_NE(it, mStore->mRecords.end());
  EXPECT_EQ(it->second.size(), data.size());
  EXPECT_EQ(it->second.checksum(), xs);
  // checksum attributes on the replica
  EXPECT_EQ(Xattr(ReplicaPath(), "user.kiv.checksumtype"), "adler");
  EXPECT_EQ(Xattr(ReplicaPath(), "user.kiv.filecxerror"), "0");
  EXPECT_EQ(Xattr(ReplicaPath(), "user.kiv.blockcxerror"), "0");
  EXPECT_EQ(Xattr(ReplicaPath(), "user.kiv.lfn"), "/kiv/test/f1");
  // one commit with the keys in their order
  ASSERT_EQ(Pcmds(), std::vector<std::string> {"commit"});
  const std::string& q = mQueries[0].opaque;
  EXPECT_EQ(mQueries[0].path, "/kiv/test/f1");
  EXPECT_EQ(mQueries[0].manager, "127.0.0.1:1094");
  // The start of the query can be compared literally up to the modification time, which differs
  // from run to run. The rest is matched by the pattern below, whose "$" also proves that no key
  // follows the log id.
  EXPECT_EQ(q.rfind("/?&" + mCap + "&mgm.pcmd=commit&mgm.size=1000&mgm.checksum=" +
                    xs + "&mgm.mtime=", 0), 0u) << q << "\n" << mCap;
  const std::regex tail("&mgm.mtime=[0-9]+&mgm.mtime_ns=[0-9]+&mgm.modified=1"
                        "&mgm.add.fsid=7&mgm.commit.size=1"
                        "&mgm.commit.checksum=1&mgm.logid=test-log$");
  EXPECT_TRUE(std::regex_search(q, tail)) << q;
  // the kept upload's record goes to the manager syncer
  {
    // The queue is shared with other code, so it is read under its mutex. Only the newest entry is
    // examined, because earlier tests of the same process may have left theirs. Swapping with an
    // empty queue clears it, as std::queue has no clear().
    XrdSysMutexHelper lock(gOFS.WrittenFilesQueueMutex);
    ASSERT_FALSE(gOFS.WrittenFilesQueue.empty());
    EXPECT_EQ(gOFS.WrittenFilesQueue.back().mProtoFmd.checksum(), xs);
    std::queue<kiv::common::FmdHelper>().swap(gOFS.WrittenFilesQueue);
  }
  // the report line is queued
  ASSERT_FALSE(gOFS.ReportQueue.empty());
  const std::string report = gOFS.ReportQueue.back();
  std::queue<std::string>().swap(gOFS.ReportQueue);
  EXPECT_NE(report.find("&fid=4660&fsid=7&"), std::string::npos) << report;
  EXPECT_NE(report.find("&wb=1000&"), std::string::npos) << report;
  EXPECT_NE(report.find("&delete_on_close=0&"), std::string::npos) << report;
}

TEST_F(DataRoad, DownloadReturnsTheStoredBytes)
{
  mCap = Cap("create");
  const std::string data(100000, 'x');
  ASSERT_EQ(Upload(data, 4096), 0) << mLastText;
  mCap = Cap("read");
  XrdFstOfsFile f("alice.1:7@client");
  ASSERT_EQ(Open(f, SFS_O_RDONLY), 0) << f.error.getErrText();
  std::string back(data.size(), '\0');

  // 100000 bytes in steps of 8192 take 12 full reads, 98304 bytes, and a last read of 1696. The
  // length is cut to what is left, so a short final read is expected exactly and not merely
  // tolerated.
  for (size_t off = 0; off < data.size(); off += 8192) {
    const int n = std::min<size_t>(8192, data.size() - off);
    ASSERT_EQ(f.read(off, &back[off], n), n) << f.error.getErrText();
  }

  EXPECT_EQ(back, data);
  struct stat st;
  ASSERT_EQ(f.stat(&st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(data.size()));
  EXPECT_EQ(f.close(), 0) << f.error.getErrText();
}

TEST_F(DataRoad, DownloadOfACorruptedReplicaFailsAtTheEnd)
{
  mCap = Cap("create");
  const std::string data(5000, 'q');
  ASSERT_EQ(Upload(data, 1000), 0) << mLastText;
  {
    // Opening for both input and output keeps the existing content, whereas output alone would
    // truncate the file. One changed byte at offset 10 leaves the size at 5000, so only the
    // checksum can reveal the damage.
    std::fstream out(ReplicaPath(), std::ios::in | std::ios::out |
                     std::ios::binary);
    out.seekp(10);
    out.put('Z');
  }
  mCap = Cap("read");
  XrdFstOfsFile f("alice.1:7@client");
  ASSERT_EQ(Open(f, SFS_O_RDONLY), 0) << f.error.getErrText();
  std::string back(data.size(), '\0');
  // The first read covers the damaged byte and still succeeds, since the checksum of the file is
  // only complete once its last byte has been read. The second read goes from 4000 to the end at
  // 5000, and there the mismatch turns into EIO.
  EXPECT_EQ(f.read(0, &back[0], 4000), 4000);
  EXPECT_EQ(f.read(4000, &back[4000], 1000), -1);
  EXPECT_EQ(f.error.getErrInfo(), EIO);
  EXPECT_NE(std::string(f.error.getErrText()).find(
              "read file - wrong file checksum fn="), std::string::npos);
  f.close();
}

TEST_F(DataRoad, OpenRefusalsCarryTheirTexts)
{
  struct Case {
    const char* name;
    std::string cap;
    int mode;
    std::string opaque;
    int capRc;
    int rc;
    int code;
    std::string text;
  };
  const int wr = SFS_O_CREAT | SFS_O_RDWR;
  // Each row spoils one thing about an otherwise acceptable open. The booking row calls Cap twice
  // with the same arguments, once for the text and once to find the position in it, so both
  // strings must stay identical for the replacement to hit the 17 characters of
  // "mgm.bookingsize=0". The missing replica row is a plain read, showing that reading does not
  // create the file.
  const std::vector<Case> cases = {
    {"no access key", Cap(""), wr, "", 0, -1, EPERM,
     "open - capability does not allow to create/write/update this file"},
    {"read-only capability writing", Cap("read"), wr, "", 0, -1, EPERM,
     "open - capability does not allow to create/write/update this file"},
    {"no file id", "mgm.access=create&mgm.cid=5", wr, "", 0, -1, EINVAL,
     "open - no file id in capability"},
    {"expired validity", Cap("create"), wr, "&fst.valid=1000", 0, -1, EINVAL,
     "open - fst validity expired"},
    {"booking size missing", "mgm.path=/kiv/test/f1&mgm.manager=m:1094"
     "&mgm.fid=1234&mgm.cid=5&mgm.sec=krb5|a|h|||||&mgm.lid=2&mgm.ruid=1"
     "&mgm.rgid=1&mgm.uid=1&mgm.gid=1&mgm.fsid=7&mgm.access=create", wr, "", 0,
     -1, EINVAL, "open - no booking size in capability"},
    {"booking over maxsize", Cap("create", "&mgm.maxsize=100").replace(
       Cap("create", "&mgm.maxsize=100").find("mgm.bookingsize=0"), 17,
       "mgm.bookingsize=500"), wr, "", 0, -1, ENOSPC,
     "open - bookingsize violates maximum allowed filesize"},
    {"tampered capability", Cap("create"), wr, "", EBADMSG, -1, EBADMSG,
     "open - capability illegal"},
    {"striped layout", Cap("create", "", 0x32), wr, "", 0, -1, EINVAL,
     "open - illegal layout specified "},
    {"prefix of another directory", Cap("create"), wr,
     "&mgm.fsprefix=/tmp", 0, -1, EINVAL,
     "open - cannot determine the prefix path to use for the given filesystem id"},
    {"read of a missing replica", Cap("read"), SFS_O_RDONLY, "", 0, -1, ENOENT,
     "open, file does not exist "},
    {"copy destination without a source name", Cap("create"), wr,
     "&tpc.stage=copy&tpc.key=k&tpc.src=nodea:1095", 0, -1, EINVAL,
     "open - tpc lfn missing"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mCap = c.cap;
    mCapRc = c.capRc;
    XrdFstOfsFile f("alice.1:7@client");
    EXPECT_EQ(Open(f, c.mode, c.opaque), c.rc);
    EXPECT_EQ(f.error.getErrInfo(), c.code);
    const std::string text = f.error.getErrText();
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    EXPECT_EQ(text.find("mgm.obfuscate.key=s"), std::string::npos);
    // A refused open must leave no replica behind, whichever check refused it. Closing the object
    // afterwards is harmless and returns 0. No row may leave a record either, which is checked
    // once after the loop.
    EXPECT_FALSE(std::filesystem::exists(ReplicaPath()));
    EXPECT_EQ(f.close(), 0);
  }

  EXPECT_TRUE(mStore->mRecords.empty());
}

TEST_F(DataRoad, MissingNodeKeyStallsTenSeconds)
{
  mCapRc = ENOKEY;
  XrdFstOfsFile f("alice.1:7@client");
  // A positive result of an open is not an error code but a number of seconds after which the
  // client should try again. The node can thus wait for its key instead of failing the client.
  EXPECT_EQ(Open(f, SFS_O_CREAT | SFS_O_RDWR), 10);
  EXPECT_NE(std::string(f.error.getErrText()).find(
              "FST still misses the required capability key"),
            std::string::npos);
}

TEST_F(DataRoad, UnregisteredFileSystemIsRefused)
{
  mRegistered = false;
  mCap = Cap("create");
  XrdFstOfsFile f("alice.1:7@client");
  // The opaque names the very directory the hook would have returned. It is still refused, so a
  // prefix sent by the client cannot take the place of a registered file system.
  EXPECT_EQ(Open(f, SFS_O_CREAT | SFS_O_RDWR, "&mgm.fsprefix=" + mRoot), -1);
  EXPECT_NE(std::string(f.error.getErrText()).find(
              "open - cannot determine the prefix path"), std::string::npos);
}

TEST_F(DataRoad, ChecksumMismatchCleansTheReplicaAndDrops)
{
  mCap = Cap("create");
  // The expected checksum comes from the client and does not fit the data. The comparison runs
  // before the manager is told anything, so the only command recorded is the drop and no commit
  // precedes it.
  EXPECT_EQ(Upload("hello world", 4, "&mgm.checksum=00000000"), -1);
  EXPECT_NE(mLastText.find("store file - file has been cleaned because of a "
                           "checksum error "), std::string::npos) << mLastText;
  EXPECT_FALSE(std::filesystem::exists(ReplicaPath()));
  EXPECT_EQ(Pcmds(), std::vector<std::string> {"drop"});
  EXPECT_NE(mQueries[0].opaque.find("mgm.fsid=7&mgm.fid=00001234"
                                    "&mgm.dropall=1"), std::string::npos);
}

TEST_F(DataRoad, OverlappingUploadAnswerRemovesReplicaAndDrops)
{
  mCap = Cap("create");
  // This answer means that another upload has won. The commit has to be sent first, as the node
  // learns about the overlap only from the reply; after that the replica is removed and a drop
  // follows.
  mAnswers["commit"] = EREMCHG;
  EXPECT_EQ(Upload("some data"), -1);
  EXPECT_NE(mLastText.find("store file - file has been cleaned because of an "
                           "overlapping atomic upload and we are not the last "
                           "uploader"), std::string::npos) << mLastText;
  EXPECT_FALSE(std::filesystem::exists(ReplicaPath()));
  EXPECT_EQ(Pcmds(), (std::vector<std::string> {"commit", "drop"}));
}

TEST_F(DataRoad, UntaggedCommitFailureKeepsTheReplica)
{
  mCap = Cap("create");
  // An answer that does not say what to do with the file makes the close fail but gives no ground
  // to delete data: the manager might have recorded the commit. Compare the test above, where a
  // specific errno leads to the removal.
  mAnswers["commit"] = ECOMM;
  EXPECT_EQ(Upload("some data"), -1);
  EXPECT_TRUE(std::filesystem::exists(ReplicaPath()));
  EXPECT_EQ(Pcmds(), std::vector<std::string> {"commit"});
}

TEST_F(DataRoad, SimulatedWriteErrorRemovesTheNewReplica)
{
  mCap = Cap("create");
  gOFS.mSimIoWriteErr = true;
  // The 16 bytes go out at the offsets 0, 7 and 14, and the simulated error is set at offset 7.
  // The replica was created by this very upload, so it is removed, and the manager gets a drop
  // instead of a commit.
  gOFS.mSimErrIoWriteOff = 7;
  EXPECT_EQ(Upload("0123456789abcdef", 7), -1);
  EXPECT_NE(mLastText.find("simulated IO error"), std::string::npos)
      << mLastText;
  EXPECT_FALSE(std::filesystem::exists(ReplicaPath()));
  EXPECT_EQ(Pcmds(), std::vector<std::string> {"drop"});
}

TEST_F(DataRoad, FailedLocalRecordCommitIsOnlyLogged)
{
  mCap = Cap("create");
  XrdFstOfsFile f("alice.1:7@client");
  ASSERT_EQ(Open(f, SFS_O_CREAT | SFS_O_RDWR), 0);
  ASSERT_EQ(f.write(0, "abc", 3), 3);
  // Switched on only after the open and the write, so the failure meets the storing of the record
  // at the close and not an earlier step.
  mStore->mFailPuts = true;
  // the manager holds the truth: its commit decides the close
  EXPECT_EQ(f.close(), 0);
  EXPECT_EQ(Pcmds(), std::vector<std::string> {"commit"});
  EXPECT_TRUE(std::filesystem::exists(ReplicaPath()));
}

TEST_F(DataRoad, ClientGoneDuringUploadRemovesReplica)
{
  mCap = Cap("create");
  {
    // The inner block ends without a close, so the destructor has to notice the unfinished upload
    // and clean up, as happens when a connection breaks. The checks stand after the block because
    // the replica is still there before it.
    XrdFstOfsFile f("alice.1:7@client");
    ASSERT_EQ(Open(f, SFS_O_CREAT | SFS_O_RDWR), 0);
    ASSERT_EQ(f.write(0, "abc", 3), 3);
  }
  EXPECT_FALSE(std::filesystem::exists(ReplicaPath()));
  EXPECT_EQ(Pcmds(), std::vector<std::string> {"drop"});
}

TEST_F(DataRoad, ObfuscatedUploadStoresOtherBytesAndReadsBackTheOriginal)
{
  mCap = Cap("create", "&mgm.obfuscate.key=secretkey&mgm.encryption.key=ek");
  const std::string data = "plain text that must not be stored as it is";
  // Pieces of 5 bytes are stored, while the read below uses 10 bytes and then the remaining 33. It
  // comes out right only if both directions derive the key position from the file offset. The
  // stored size must equal the plain size, as offsets are used unchanged.
  ASSERT_EQ(Upload(data, 5), 0) << mLastText;
  const std::string stored = ReadFile(ReplicaPath());
  ASSERT_EQ(stored.size(), data.size());
  EXPECT_NE(stored, data);
  mCap = Cap("read", "&mgm.obfuscate.key=secretkey&mgm.encryption.key=ek");
  XrdFstOfsFile f("alice.1:7@client");
  ASSERT_EQ(Open(f, SFS_O_RDONLY), 0) << f.error.getErrText();
  std::string back(data.size(), '\0');
  ASSERT_EQ(f.read(0, &back[0], 10), 10);
  ASSERT_EQ(f.read(10, &back[10], data.size() - 10),
            static_cast<int>(data.size() - 10));
  EXPECT_EQ(back, data);
  EXPECT_EQ(f.close(), 0) << f.error.getErrText();
}

TEST_F(DataRoad, FailedVectorReadIsAFailure)
{
  mCap = Cap("create");
  ASSERT_EQ(Upload("0123456789"), 0);
  mCap = Cap("read");
  XrdFstOfsFile f("alice.1:7@client");
  ASSERT_EQ(Open(f, SFS_O_RDONLY), 0);
  char a[4], b[4];
  // The file holds 10 bytes. The two valid pieces cover the bytes 0 to 3 and 6 to 9, and the
  // result is their sum, 8. The later vector asks for the bytes 8 to 11, of which only two exist,
  // and this must be an error, not a short count.
  XrdOucIOVec ok[2] = {{0, 4, 0, a}, {6, 4, 0, b}};
  EXPECT_EQ(f.readv(ok, 2), 8);
  EXPECT_EQ(std::string(b, 4), "6789");
  XrdOucIOVec beyond[1] = {{8, 4, 0, a}};
  EXPECT_EQ(f.readv(beyond, 1), -1);
  f.close();
}

TEST_F(DataRoad, ReportLineOfAKnownReadSequence)
{
  mCap = Cap("create");
  ASSERT_EQ(Upload(std::string(60, 'r'), 60), 0);
  // The upload has queued a report line of its own. It is thrown away so that the check for
  // exactly one line after the close sees only the read.
  std::queue<std::string>().swap(gOFS.ReportQueue);
  mCap = Cap("read");
  XrdFstOfsFile f("alice.1:7@client");
  ASSERT_EQ(Open(f, SFS_O_RDONLY), 0);
  char buf[64];
  ASSERT_EQ(f.read(0, buf, 10), 10);
  ASSERT_EQ(f.read(10, buf, 20), 20);
  ASSERT_EQ(f.read(30, buf, 30), 30);
  ASSERT_EQ(f.close(), 0);
  ASSERT_EQ(gOFS.ReportQueue.size(), 1u);
  // Only times may be masked. The pattern wants the start of the line or "&" before a key and "="
  // after it, so "wt" does not match inside "lwt", nor "ot" inside "iot".
  std::string line = gOFS.ReportQueue.front();
  std::queue<std::string>().swap(gOFS.ReportQueue);
  // times vary from run to run: mask them
  line = std::regex_replace(line, std::regex("(^|&)(log|ots|otms|cts|ctms|usage|"
                            "iot|idt|lrt|lrvt|lwt|ot|ct|rt|rvt|wt)=[^&]*"),
                            "$1$2=*");
  // The reads of 10, 20 and 30 bytes sum to 60 and have a mean of 20. Their mean squared deviation
  // is (100 + 0 + 100) / 3, about 66.67, whose root is printed as 8.16. Each read begins where the
  // one before it ended, so the seek counters stay 0. The order of the keys is part of what is
  // compared.
  EXPECT_EQ(line,
            "log=*&path=/kiv/test/f1&fstpath=" + ReplicaPath() +
            "&ruid=1000&rgid=1000&td=alice.1:7@client.example.org&host=&lid=2"
            "&fid=4660&fsid=7&ots=*&otms=*&cts=*&ctms=*&nrc=3&nwc=0&rb=60"
            "&rb_min=10&rb_max=30&rb_sigma=8.16&rv_op=0&rvb_min=0&rvb_max=0"
            "&rvb_sum=0&rvb_sigma=0.00&rs_op=0&rsb_min=0&rsb_max=0&rsb_sum=0"
            "&rsb_sigma=0.00&rc_min=0&rc_max=0&rc_sum=0&rc_sigma=0.00&wb=0"
            "&wb_min=0&wb_max=0&wb_sigma=0.00&sfwdb=0&sbwdb=0&sxlfwdb=0"
            "&sxlbwdb=0&nfwds=0&nbwds=0&nxlfwds=0&nxlbwds=0&usage=*&iot=*&idt=*"
            "&lrt=*&lrvt=*&lwt=*&ot=*&ct=*&rt=*&rvt=*&wt=*&osize=60&csize=60"
            "&delete_on_close=0&prio_c=2&prio_l=4&prio_d=1&forced_bw=0"
            "&ms_sleep=0&sec.prot=krb5&sec.name=alice&sec.host=client"
            "&sec.vorg=&sec.grps=&sec.role=&sec.info=&sec.app=");
}

TEST_F(DataRoad, SinkDiscardsAndReportsHighestOffset)
{
  mCap = Cap("create");
  XrdFstOfsFile f("alice.1:7@client");
  // This path opens a sink: the bytes are counted and dropped. Writing 3 bytes at offset 100 makes
  // the reported size 103, the highest offset reached and not the number of bytes received. There
  // is nothing to read back, hence the refusal of a read open with EIO.
  ASSERT_EQ(f.open("/replicate:0", SFS_O_RDWR, 0, &mClient,
                   "cap.sym=a&cap.msg=b"), 0);
  EXPECT_EQ(f.write(100, "abc", 3), 3);
  struct stat st {};
  EXPECT_EQ(f.stat(&st), 0);
  EXPECT_EQ(st.st_size, 103);
  EXPECT_EQ(f.close(), 0);
  XrdFstOfsFile r("alice.1:7@client");
  EXPECT_EQ(r.open("/replicate:0", SFS_O_RDONLY, 0, &mClient,
                   "cap.sym=a&cap.msg=b"), -1);
  EXPECT_EQ(r.error.getErrInfo(), EIO);
}

TEST_F(DataRoad, CopyOnWriteKeepsTheOldContentUnderTheCloneId)
{
  mCap = Cap("create");
  ASSERT_EQ(Upload("original"), 0) << mLastText;
  // The checksum is taken now because the overwrite replaces the record under kFid; afterwards it
  // can only be found under the id of the clone.
  const std::string xs = mStore->mRecords[std::make_pair(kFid, kFsid)].checksum();
  mCap = Cap("update", "&mgm.cloneFST=abcd");
  XrdFstOfsFile f("alice.1:7@client");
  ASSERT_EQ(Open(f, SFS_O_RDWR), 0) << f.error.getErrText();
  // Both texts are 8 bytes long, so the overwrite replaces the whole content and the new checksum
  // is that of "CHANGED!" alone, with no rest of the old text behind it.
  ASSERT_EQ(f.write(0, "CHANGED!", 8), 8);
  EXPECT_EQ(f.close(), 0) << f.error.getErrText();
  // 0xabcd / 10000 = 4: the clone lives in another directory
  const std::string clone = mRoot + "/00000004/abcd";
  EXPECT_EQ(ReadFile(clone), "original");
  EXPECT_EQ(ReadFile(ReplicaPath()), "CHANGED!");
  auto it = mStore->mRecords.find({0xabcd, kFsid});
  ASSERT_NE(it, mStore->mRecords.end());
  EXPECT_EQ(it->second.checksum(), xs);
  const auto key = std::make_pair(kFid, kFsid);
  EXPECT_EQ(mStore->mRecords[key].checksum(), Adler("CHANGED!"));
}

//! Records the reply of a background close
struct CloseReply : XrdOucEICB {
  void Done(int& result, XrdOucErrInfo* info, const char* path) override
  {
    {
      // The result is stored before the flag is set, under one lock, so a waiter that sees the
      // flag also sees the result. The lock is released before the replying side is called back,
      // which keeps foreign code from running under it.
      std::lock_guard<std::mutex> lock(mtx);
      rc = result;
      code = info->getErrInfo();
      done = true;
      cv.notify_all();
    }

    // as the server does: tell the replying side that the reply went out
    if (XrdOucEICB* back = info->getErrCB(); back && back != this) {
      back->Done(result, info, path);
    }
  }
  int Same(unsigned long long, unsigned long long) override { return 0; }
  bool Wait()
  {
    std::unique_lock<std::mutex> lock(mtx);
    // The condition is checked before sleeping and after each wake-up, so a reply that came early
    // is not missed and a spurious wake-up does not count. A reply that stays away gives false
    // after 60 seconds instead of hanging the run.
    return cv.wait_for(lock, std::chrono::seconds(60), [this] { return done; });
  }
  std::mutex mtx;
  std::condition_variable cv;
  bool done = false;
  // The start values are ones that no expected reply carries, so a reply that never came cannot
  // pass for SFS_OK.
  int rc = 99;
  int code = -1;
};

TEST_F(DataRoad, UploadsAboveTwoGiBCloseInTheBackground)
{
  setenv("KIV_FST_ASYNC_CLOSE", "1", 1);
  // checksum type "none": the sparse replica is not rescanned
  mCap = Cap("create", "", 1);
  struct Case {
    uint64_t offset;
    bool background;
  };

  // One byte written at 2147483647 ends the file at exactly 2^31 bytes, and such a close still
  // answers directly. One byte further on, the size is 2^31 + 1 and the close moves to the
  // background. The files are sparse, so the test needs next to no disk space.
  for (const Case c : {Case{2147483647ULL, false}, Case{2147483648ULL, true}}) {
    SCOPED_TRACE(c.offset);
    // Replica and record are removed so that both cases are creations; otherwise the second would
    // be an overwrite of the first.
    std::filesystem::remove(ReplicaPath());
    mStore->mRecords.clear();
    CloseReply reply;
    auto f = std::make_unique<XrdFstOfsFile>("alice.1:7@client");
    ASSERT_EQ(Open(*f, SFS_O_CREAT | SFS_O_RDWR), 0) << f->error.getErrText();
    ASSERT_EQ(f->write(c.offset, "x", 1), 1);
    // Without a callback the client could not be answered later, so this has to be set before the
    // close.
    f->error.setErrCB(&reply);
    const int rc = f->close();

    if (c.background) {
      EXPECT_EQ(rc, SFS_STARTED);

      // as the server does once the client was told to wait: signal the
      // callback set up by the close
      if (XrdOucEICB* cb = f->error.getErrCB(); cb && cb != &reply) {
        // The close leaves its own callback in the error object in place of the test's. The
        // background part counts on hearing that the "started" answer has gone out, so the test
        // has to play this step of the server before it waits for the reply.
        int started = SFS_STARTED;
        cb->Done(started, &f->error);
      }

      ASSERT_TRUE(reply.Wait());
      EXPECT_EQ(reply.rc, SFS_OK);
    } else {
      EXPECT_EQ(rc, SFS_OK) << f->error.getErrText();
    }

    // The reply object lives on the stack of this iteration, so the file object must let go of it
    // before either is destroyed.
    f->error.setErrCB(nullptr);
    f.reset();
    auto it = mStore->mRecords.find({kFid, kFsid});
    ASSERT_NE(it, mStore->mRecords.end());
    EXPECT_EQ(it->second.size(), c.offset + 1);
  }

  unsetenv("KIV_FST_ASYNC_CLOSE");
}

TEST(BackgroundClose, OnlyFinishedLargeUploadsWithAHandleAmongTheFirst16)
{
  using kiv::fst::BackgroundCloseAllowed;
  using kiv::fst::BackgroundCloseFacts;
  using Change = std::function<void(BackgroundCloseFacts&)>;
  // A set of facts that just allows a background close. The rows below change one fact at a time,
  // so each refusal proves that this fact alone is enough.
  BackgroundCloseFacts all;
  all.setting = "1";
  // The limit itself does not qualify, so one byte more is the smallest size that does. The row
  // with exactly the limit checks the other side of this edge.
  all.maxOffsetWritten = XrdFstOfsFile::msMinSizeAsyncClose + 1;
  all.rw = true;
  all.amongFirstHandles = true;
  all.callbackAllowed = true;
  struct Case {
    const char* name;
    Change change;
    bool allowed;
  };
  const std::vector<Case> cases = {
    {"finished upload above 2 GiB", [](auto&) {}, true},
    {"setting unset", [](auto& f) { f.setting = nullptr; }, false},
    {"setting 0", [](auto& f) { f.setting = "0"; }, false},
    {"setting empty", [](auto& f) { f.setting = ""; }, false},
    {"written up to 2 GiB",
     [](auto& f) { f.maxOffsetWritten = XrdFstOfsFile::msMinSizeAsyncClose; },
     false},
    {"nothing written", [](auto& f) { f.maxOffsetWritten = 0; }, false},
    {"client gone or delete on close", [](auto& f) { f.viaDelete = true; },
     false},
    {"failed write", [](auto& f) { f.wrDelete = true; }, false},
    {"upload cut off", [](auto& f) { f.incomplete = true; }, false},
    {"read-only open", [](auto& f) { f.rw = false; }, false},
    {"replication sink", [](auto& f) { f.devNull = true; }, false},
    {"handle beyond the first 16", [](auto& f) { f.amongFirstHandles = false; },
     false},
    {"client cannot be answered later",
     [](auto& f) { f.callbackAllowed = false; }, false},
  };

  for (const auto& c : cases) {
    BackgroundCloseFacts f = all;
    c.change(f);
    EXPECT_EQ(BackgroundCloseAllowed(f), c.allowed) << c.name;
  }
}

//! Sets "KIV_FST_ASYNC_CLOSE" for one test
struct AsyncCloseSetting {
  // Tied to the object's lifetime, so that the variable is also removed when a failed ASSERT
  // leaves the test early and does not change the closes of later tests.
  AsyncCloseSetting() { setenv("KIV_FST_ASYNC_CLOSE", "1", 1); }
  ~AsyncCloseSetting() { unsetenv("KIV_FST_ASYNC_CLOSE"); }
};

//! Counts the files of its connection when the close's reply goes out
struct CountingCloseReply : CloseReply {
  void Done(int& result, XrdOucErrInfo* info, const char* path) override
  {
    // The count is taken before the base class wakes the waiting test. In the other order the test
    // could read atReply before it is written.
    atReply = gOFS.filesPerConnection.Count(tident);
    CloseReply::Done(result, info, path);
  }
  std::string tident;
  unsigned atReply = 99;
};

// A file counts at its client's connection from its successful open until
// its close was answered: a failed open never, a close answered later until
// its reply, a file destroyed without a close until its destruction
TEST_F(DataRoad, FilesCountAtTheirConnectionUntilTheirCloseIsAnswered)
{
  const std::string conn = mClient.tident;
  auto& counter = gOFS.filesPerConnection;
  ASSERT_EQ(counter.Count(conn), 0u);
  mCap = Cap("create", "", 1);
  {
    // The failing extraction refuses the open at an early stage. The code is reset inside the
    // block, before the upload below needs a working capability.
    mCapRc = EINVAL;
    XrdFstOfsFile failed("alice.1:7@client");
    EXPECT_NE(Open(failed, SFS_O_CREAT | SFS_O_RDWR), 0);
    EXPECT_EQ(counter.Count(conn), 0u);
    mCapRc = 0;
  }
  EXPECT_EQ(counter.Count(conn), 0u);
  // a committed file, so that readers may open it (a creation is no file
  // for a reader before its commit)
  ASSERT_EQ(Upload("first"), 0) << mLastText;
  EXPECT_EQ(counter.Count(conn), 0u);
  {
    XrdFstOfsFile a("alice.1:7@client");
    ASSERT_EQ(Open(a, SFS_O_RDWR), 0) << a.error.getErrText();
    EXPECT_EQ(counter.Count(conn), 1u);
    {
      // a reader beside the writer is refused (it would be served bytes no
      // commit describes): it never counts
      XrdFstOfsFile refused("alice.1:7@client");
      EXPECT_NE(Open(refused, 0), 0);
      EXPECT_EQ(counter.Count(conn), 1u);
    }
    ASSERT_EQ(a.write(0, "abc", 3), 3);
    EXPECT_EQ(a.close(), SFS_OK) << a.error.getErrText();
    EXPECT_EQ(counter.Count(conn), 0u);
  }
  {
    XrdFstOfsFile a("alice.1:7@client");
    ASSERT_EQ(Open(a, 0), 0) << a.error.getErrText();
    EXPECT_EQ(counter.Count(conn), 1u);
    {
      // The inner reader is left without a close on purpose: its destructor has to take it off the
      // count, bringing it from 2 back to 1 while the outer file stays open.
      XrdFstOfsFile reader("alice.1:7@client");
      ASSERT_EQ(Open(reader, 0), 0) << reader.error.getErrText();
      EXPECT_EQ(counter.Count(conn), 2u);
      // destroyed without a close: the server drops a connection's files
    }
    EXPECT_EQ(counter.Count(conn), 1u);
    EXPECT_EQ(a.close(), SFS_OK) << a.error.getErrText();
    EXPECT_EQ(counter.Count(conn), 0u);
  }
  EXPECT_EQ(counter.Count(conn), 0u);
  // a close answered later keeps counting until its reply is out
  AsyncCloseSetting async;
  // With the replica gone, the open below creates a new one for the large upload instead of
  // writing into the committed file.
  std::filesystem::remove(ReplicaPath());
  CountingCloseReply reply;
  reply.tident = conn;
  auto f = std::make_unique<XrdFstOfsFile>("alice.1:7@client");
  ASSERT_EQ(Open(*f, SFS_O_CREAT | SFS_O_RDWR), 0) << f->error.getErrText();
  ASSERT_EQ(f->write(XrdFstOfsFile::msMinSizeAsyncClose, "x", 1), 1);
  f->error.setErrCB(&reply);
  ASSERT_EQ(f->close(), SFS_STARTED);

  if (XrdOucEICB* cb = f->error.getErrCB(); cb && cb != &reply) {
    int started = SFS_STARTED;
    cb->Done(started, &f->error);
  }

  ASSERT_TRUE(reply.Wait());
  EXPECT_EQ(reply.rc, SFS_OK);
  // A count of 1 while the reply is being delivered shows that the file still held its place then,
  // although close() had returned long before.
  EXPECT_EQ(reply.atReply, 1u);
  f->error.setErrCB(nullptr);
  f.reset();
  // the count goes once the reply returned, after the file object may
  // already be gone
  const auto until =
    std::chrono::steady_clock::now() + std::chrono::seconds(60);

  // The count drops on another thread some time after the reply, so the test polls for it. The
  // loop gives up after 60 seconds, and the check behind it then reports the count that remained.
  while (counter.Count(conn) != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }

  EXPECT_EQ(counter.Count(conn), 0u);
}

// The server gives an open the lowest free handle of its connection and
// mishandles later answered closes of handles past the first 16: a large
// upload opened while its connection had 16 files holding a handle closes at
// once, one opened when a handle became free again closes in the background
TEST_F(DataRoad, LargeUploadBeyondSixteenOpenFilesOfItsConnectionClosesAtOnce)
{
  AsyncCloseSetting async;
  const std::string conn = mClient.tident;
  // checksum type "none": the sparse replica is not rescanned
  mCap = Cap("create", "", 1);
  std::vector<std::unique_ptr<XrdFstOfsFile>> sinks;

  // Sinks hold a handle of the connection like any other file but write no replica, so 16 of them
  // can be open at once under the same path without getting in each other's way.
  for (int i = 0; i < 16; ++i) {
    sinks.push_back(std::make_unique<XrdFstOfsFile>("alice.1:7@client"));
    ASSERT_EQ(sinks.back()->open("/replicate:0", SFS_O_CREAT | SFS_O_RDWR, 0644,
                                 &mClient,
                                 "cap.sym=abc&cap.msg=def&mgm.logid=sink"),
              SFS_OK)
      << sinks.back()->error.getErrText();
  }

  ASSERT_EQ(gOFS.filesPerConnection.Count(conn), 16u);
  struct Case {
    bool freeOne; // close one of the 16 first
    int rc;
  };

  // The order of the two cases matters. In the first, 16 sinks are open and the upload is the 17th
  // file, so its close answers directly. For the second, one sink is closed and not reopened: 15
  // remain, the upload takes a handle among the first 16, and its close returns SFS_STARTED.
  for (const Case c : {Case{false, SFS_OK}, Case{true, SFS_STARTED}}) {
    SCOPED_TRACE(c.freeOne);

    if (c.freeOne) {
      ASSERT_EQ(sinks.back()->close(), SFS_OK);
      sinks.pop_back();
    }

    std::filesystem::remove(ReplicaPath());
    mStore->mRecords.clear();
    CloseReply reply;
    auto f = std::make_unique<XrdFstOfsFile>("alice.1:7@client");
    ASSERT_EQ(Open(*f, SFS_O_CREAT | SFS_O_RDWR), 0) << f->error.getErrText();
    ASSERT_EQ(f->write(XrdFstOfsFile::msMinSizeAsyncClose, "x", 1), 1);
    f->error.setErrCB(&reply);
    const int rc = f->close();
    EXPECT_EQ(rc, c.rc) << f->error.getErrText();

    if (rc == SFS_STARTED) {
      if (XrdOucEICB* cb = f->error.getErrCB(); cb && cb != &reply) {
        int started = SFS_STARTED;
        cb->Done(started, &f->error);
      }

      ASSERT_TRUE(reply.Wait());
      EXPECT_EQ(reply.rc, SFS_OK);
    }

    f->error.setErrCB(nullptr);
    f.reset();
    auto it = mStore->mRecords.find({kFid, kFsid});
    ASSERT_NE(it, mStore->mRecords.end());
    EXPECT_EQ(it->second.size(), XrdFstOfsFile::msMinSizeAsyncClose + 1);
  }

  // The remaining sinks are destroyed without a close and must leave the count by that path. The
  // wait is needed because the reply of the background close can still be on its way back when the
  // loop ends.
  sinks.clear();
  const auto until =
    std::chrono::steady_clock::now() + std::chrono::seconds(60);

  while (gOFS.filesPerConnection.Count(conn) != 0 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }

  EXPECT_EQ(gOFS.filesPerConnection.Count(conn), 0u);
}

TEST_F(DataRoad, FileSystemUnregisteredWhileWritingCleansTheUpload)
{
  mCap = Cap("create");
  XrdFstOfsFile f("alice.1:7@client");
  ASSERT_EQ(Open(f, SFS_O_CREAT | SFS_O_RDWR), 0);
  ASSERT_EQ(f.write(0, "abc", 3), 3);
  // The first write has succeeded, so there is a replica to clean. The hook reads the flag at each
  // call, which is how the very next write notices. The close then reports its own text about the
  // cleaning, so the error object must be examined once after the write and once after the close.
  mRegistered = false;
  EXPECT_EQ(f.write(3, "def", 3), -1);
  EXPECT_NE(std::string(f.error.getErrText()).find(
              "write file - filesystem has been unregistered"),
            std::string::npos) << f.error.getErrText();
  EXPECT_EQ(f.close(), -1);
  EXPECT_NE(std::string(f.error.getErrText()).find(
              "store file - file has been cleaned because the target "
              "filesystem has been unregistered"), std::string::npos)
      << f.error.getErrText();
  EXPECT_FALSE(std::filesystem::exists(ReplicaPath()));
}

TEST_F(DataRoad, FullFileSystemRefusesCreationsAndWrites)
{
  kiv::fst::Storage storage((mRoot + "/md").c_str(),
                            kiv::fst::Storage::NoThreads{});
  gOFS.Storage = &storage;
  // The storage runs without threads, so nothing updates the map and the test sets the full flag
  // by hand. The object is local to this test, which is why gOFS.Storage is put back to null at
  // the end.
  storage.mFsFullMap[kFsid] = true;
  // a booked creation at the entry server: ENODEV and all replicas dropped
  std::string booked = Cap("create");
  booked.replace(booked.find("mgm.bookingsize=0"), 17, "mgm.bookingsize=4096");
  mCap = booked;
  {
    XrdFstOfsFile f("alice.1:7@client");
    EXPECT_EQ(Open(f, SFS_O_CREAT | SFS_O_RDWR), -1);
    EXPECT_EQ(f.error.getErrInfo(), ENODEV);
    EXPECT_NE(std::string(f.error.getErrText()).find("open - not enough space"),
              std::string::npos) << f.error.getErrText();
  }
  ASSERT_EQ(Pcmds(), std::vector<std::string> {"drop"});
  // This drop names no single file system but "anyway" together with "dropall", unlike the drop
  // after a failed checksum, which carries the id 7.
  EXPECT_NE(mQueries[0].opaque.find("mgm.fid=00001234&mgm.fsid=anyway"
                                    "&mgm.dropall=1"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(ReplicaPath()));
  // without a booking every write past 0 bytes hits the headroom
  mQueries.clear();
  mCap = Cap("create");
  {
    XrdFstOfsFile f("alice.1:7@client");
    // With a booking of 0 there is no space to ask for, so the open passes even on a full file
    // system. The first write meets the limit instead, and the close has to remove the replica
    // that the open created.
    ASSERT_EQ(Open(f, SFS_O_CREAT | SFS_O_RDWR), 0);
    EXPECT_EQ(f.write(0, "abc", 3), -1);
    EXPECT_NE(std::string(f.error.getErrText()).find(
                "write file - disk space (headroom) exceeded fn="),
              std::string::npos) << f.error.getErrText();
    EXPECT_EQ(f.close(), -1);
    EXPECT_NE(std::string(f.error.getErrText()).find(
                "because the target disk filesystem got full"),
              std::string::npos) << f.error.getErrText();
  }
  EXPECT_FALSE(std::filesystem::exists(ReplicaPath()));
  gOFS.Storage = nullptr;
}

//! Close facts with the named ones set
kiv::fst::CloseFacts facts(
  std::initializer_list<bool kiv::fst::CloseFacts::*> on)
{
  // The list holds pointers to members, so a table row can name just the facts it sets. Facts that
  // are not named keep the defaults of the structure.
  kiv::fst::CloseFacts f;

  for (auto m : on) {
    f.*m = true;
  }

  return f;
}

} // namespace

// The close commits only the bytes of the replica file it wrote: the file
// at the replica's path must be that file. A piece of the same upload that
// grew it between the close's look through its open file and its look at
// the path leaves it the same file; one removed, replaced or turned into a
// link does not.
TEST(CloseDecision, TheReplicaWrittenIsKnownByItsInodeNotItsSize)
{
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(::testing::TempDir()) /
                       ("same-replica-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = (dir / "replica").string();
  const auto write = [](const std::string& p, const std::string& data) {
    // Opens in append mode, so a second call on the same path grows the same file and keeps its
    // inode, which is what the test relies on for the added piece.
    std::ofstream(p, std::ios::binary | std::ios::app) << data;
  };
  write(path, std::string(1000, 'a'));
  struct stat opened {};
  // Stands for what the close saw through its open file. It is kept at a size of 1000 while the
  // file changes at the path.
  ASSERT_EQ(::stat(path.c_str(), &opened), 0);
  struct stat disk {};
  EXPECT_TRUE(XrdFstOfsFile::SameReplicaFile(path.c_str(), opened, disk));

  // another piece grows it after the close looked through its open file
  write(path, std::string(24000, 'b'));
  EXPECT_TRUE(XrdFstOfsFile::SameReplicaFile(path.c_str(), opened, disk));
  // The call also fills in the state found at the path: 1000 + 24000 bytes. The size differs from
  // the one seen before, and the file still counts as the same.
  EXPECT_EQ(disk.st_size, 25000);

  // replaced by another file under the same name
  const std::string other = (dir / "other").string();
  // The new file has the 1000 bytes recorded in the earlier look, so a comparison of sizes would
  // accept it. It is created while the old one still exists, so the two cannot share an inode
  // number.
  write(other, std::string(1000, 'a'));
  fs::rename(other, path);
  EXPECT_FALSE(XrdFstOfsFile::SameReplicaFile(path.c_str(), opened, disk));

  // a link to the file written is no replica file
  ASSERT_EQ(::stat(path.c_str(), &opened), 0);
  const std::string moved = (dir / "moved").string();
  fs::rename(path, moved);
  fs::create_symlink(moved, path);
  EXPECT_FALSE(XrdFstOfsFile::SameReplicaFile(path.c_str(), opened, disk));

  // gone
  fs::remove(path);
  EXPECT_FALSE(XrdFstOfsFile::SameReplicaFile(path.c_str(), opened, disk));
  fs::remove_all(dir);
}

TEST(CloseDecision, UploadsThatDidNotFinishAreNeverCommitted)
{
  using kiv::fst::CloseFacts;
  using kiv::fst::CloseRoad;
  using kiv::fst::DecideCloseRoad;
  struct Case {
    const char* name;
    CloseFacts facts;
    CloseRoad road;
  };
  using F = CloseFacts;
  // The rows spell out the order of the decisions. Without rw the outcome is a commit, whatever
  // else is set. An unfinished creation is deleted; an unfinished overwrite is kept, and flagged
  // only if it had modified bytes: rw with viaDelete gives kKeepUncommitted, adding modified gives
  // kKeepFlagged. Then shared turns even the deletion of a creation into keeping it flagged, and
  // removed overrides the others for a file that is not a creation.
  const std::vector<Case> cases = {
    {"finished upload", facts({&F::rw, &F::creation}), CloseRoad::kCommit},
    {"finished overwrite", facts({&F::rw}), CloseRoad::kCommit},
    {"read", facts({}), CloseRoad::kCommit},
    {"read asked to delete", facts({&F::viaDelete}), CloseRoad::kCommit},
    {"read with chunk key gone", facts({&F::viaDelete, &F::ocChunk}),
     CloseRoad::kCommit},
    {"read with injection key gone", facts({&F::viaDelete, &F::injection}),
     CloseRoad::kCommit},
    {"creation whose client went", facts({&F::rw, &F::creation, &F::viaDelete}),
     CloseRoad::kDeleteNow},
    {"creation with a write error", facts({&F::rw, &F::creation, &F::wrDelete}),
     CloseRoad::kDeleteNow},
    {"creation cut off", facts({&F::rw, &F::creation, &F::incomplete}),
     CloseRoad::kDeleteNow},
    {"replication that created its target gone",
     facts({&F::rw, &F::creation, &F::modified, &F::viaDelete}),
     CloseRoad::kDeleteNow},
    {"injection gone", facts({&F::rw, &F::injection, &F::viaDelete}),
     CloseRoad::kDeleteNow},
    {"overwrite whose client went", facts({&F::rw, &F::viaDelete}),
     CloseRoad::kKeepUncommitted},
    {"overwrite with a write error", facts({&F::rw, &F::wrDelete}),
     CloseRoad::kKeepUncommitted},
    {"overwrite cut off", facts({&F::rw, &F::incomplete}),
     CloseRoad::kKeepUncommitted},
    {"overwrite that wrote, then its client went",
     facts({&F::rw, &F::modified, &F::viaDelete}), CloseRoad::kKeepFlagged},
    {"overwrite that wrote, then a write failed",
     facts({&F::rw, &F::modified, &F::wrDelete}), CloseRoad::kKeepFlagged},
    {"overwrite that wrote, then was cut off",
     facts({&F::rw, &F::modified, &F::incomplete}), CloseRoad::kKeepFlagged},
    {"creation that wrote, then its client went",
     facts({&F::rw, &F::modified, &F::creation, &F::viaDelete}),
     CloseRoad::kDeleteNow},
    {"finished overwrite that wrote", facts({&F::rw, &F::modified}),
     CloseRoad::kCommit},
    // an existing replica is never removed for an upload into it that did
    // not finish, whatever the upload (a chunk, a repair)
    {"chunk into an existing replica gone",
     facts({&F::rw, &F::ocChunk, &F::viaDelete}), CloseRoad::kKeepUncommitted},
    {"chunk that wrote into an existing replica, then its client went",
     facts({&F::rw, &F::ocChunk, &F::modified, &F::viaDelete}),
     CloseRoad::kKeepFlagged},
    {"chunk cut off",
     facts({&F::rw, &F::ocChunk, &F::incomplete, &F::viaDelete}),
     CloseRoad::kKeepUncommitted},
    {"first chunk cut off",
     facts({&F::rw, &F::ocChunk, &F::creation, &F::incomplete}),
     CloseRoad::kDeleteNow},
    {"FUSE creation gone",
     facts({&F::rw, &F::tarvex, &F::creation, &F::viaDelete}),
     CloseRoad::kKeepUncommitted},
    // pieces of the upload wrote the replica beside this one: their bytes
    // stay, flagged to the upload, whatever this piece did
    {"first chunk gone while other chunks shared the replica",
     facts({&F::rw, &F::ocChunk, &F::creation, &F::modified, &F::viaDelete,
            &F::shared}),
     CloseRoad::kKeepFlagged},
    {"first chunk cut off before writing, other chunks shared the replica",
     facts({&F::rw, &F::ocChunk, &F::creation, &F::incomplete, &F::shared}),
     CloseRoad::kKeepFlagged},
    {"chunk that wrote nothing gone beside other chunks",
     facts({&F::rw, &F::ocChunk, &F::viaDelete, &F::shared}),
     CloseRoad::kKeepFlagged},
    {"finished chunk beside other chunks",
     facts({&F::rw, &F::ocChunk, &F::creation, &F::shared}),
     CloseRoad::kCommit},
    // an existing replica removed while it was written: nothing to commit
    // or flag, whatever the write did; a creation goes as any other
    {"finished overwrite of a removed replica",
     facts({&F::rw, &F::modified, &F::removed}), CloseRoad::kRemoved},
    {"overwrite of a removed replica whose client went",
     facts({&F::rw, &F::modified, &F::viaDelete, &F::removed}),
     CloseRoad::kRemoved},
    {"chunk into a removed replica beside other chunks",
     facts({&F::rw, &F::ocChunk, &F::modified, &F::shared, &F::removed}),
     CloseRoad::kRemoved},
    {"creation removed while written",
     facts({&F::rw, &F::creation, &F::modified, &F::removed}),
     CloseRoad::kCommit},
    {"read of a removed replica", facts({&F::removed}), CloseRoad::kCommit},
  };

  // The name goes into the message because the rows run in one loop and a bare mismatch would not
  // tell which one failed.
  for (const auto& c : cases) {
    EXPECT_EQ(DecideCloseRoad(c.facts), c.road) << c.name;
  }
}

TEST(CloseDecision, VerificationFailureRemovesOnlyNewFiles)
{
  using kiv::fst::CloseFacts;
  using kiv::fst::CloseRoad;
  using kiv::fst::DecideVerifiedRoad;
  using F = CloseFacts;
  // The second decision, for the time after the bytes were verified. A failure deletes only a file
  // that this upload created and nobody shared; bytes in an older or shared replica stay and are
  // flagged. A read goes on to the commit road even with a checksum error, as it has written
  // nothing that could be taken back.
  const struct {
    const char* name;
    CloseFacts facts;
    CloseRoad road;
  } cases[] = {
    {"verified upload", facts({&F::rw, &F::creation}), CloseRoad::kCommit},
    {"verified overwrite", facts({&F::rw, &F::modified}), CloseRoad::kCommit},
    {"read with a checksum error", facts({&F::verifyFailed}),
     CloseRoad::kCommit},
    {"new file failed", facts({&F::rw, &F::creation, &F::verifyFailed}),
     CloseRoad::kDeleteNow},
    {"overwrite failed", facts({&F::rw, &F::modified, &F::verifyFailed}),
     CloseRoad::kKeepFlagged},
    {"replication over an existing replica failed",
     facts({&F::rw, &F::modified, &F::verifyFailed}),
     CloseRoad::kKeepFlagged},
    {"first chunk failed beside other chunks",
     facts({&F::rw, &F::creation, &F::verifyFailed, &F::shared}),
     CloseRoad::kKeepFlagged},
  };

  for (const auto& c : cases) {
    EXPECT_EQ(DecideVerifiedRoad(c.facts), c.road) << c.name;
  }
}

TEST_F(DataRoad, OverwriteAbandonedByItsClientCommitsNothingAndFails)
{
  mCap = Cap("create");
  ASSERT_EQ(Upload("first version"), 0) << mLastText;
  auto before = mStore->LocalGetFmd(kFid, kFsid, false, false, 0, 0, 2);
  ASSERT_TRUE(before);
  // Forgets the commit of the first upload, so that the empty list checked below speaks for the
  // second one only.
  mQueries.clear();
  mCap = Cap("update");
  XrdFstOfsFile f("alice.1:7@client");
  ASSERT_EQ(Open(f, SFS_O_RDWR), 0) << f.error.getErrText();
  ASSERT_EQ(f.write(0, "SECOND", 6), 6);
  // The client's request to delete arrives as a control call with the plain word and its length,
  // 6. It only marks the open file and returns 0; the consequence shows at the close, which fails
  // although the write itself had succeeded.
  ASSERT_EQ(f.fctl(SFS_FCTL_SPEC1, 6, "delete", nullptr), 0);
  EXPECT_EQ(f.close(), -1);
  EXPECT_NE(std::string(f.error.getErrText())
              .find("store file - upload did not complete, nothing has been "
                    "committed"),
            std::string::npos)
    << f.error.getErrText();
  // the replica stays, nothing reaches the manager, the record is unchanged
  EXPECT_TRUE(std::filesystem::exists(ReplicaPath()));
  EXPECT_TRUE(Pcmds().empty());
  auto after = mStore->LocalGetFmd(kFid, kFsid, false, false, 0, 0, 2);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->mProtoFmd.size(), before->mProtoFmd.size());
  EXPECT_EQ(after->mProtoFmd.checksum(), before->mProtoFmd.checksum());
}

// XRootD answers an open of the replica file with a number of seconds while
// its lock table is busy: the open waits that long and asks again with the
// same arguments, for as long as XRootD asks; its final answer, a success or
// a failure with its error, is returned as it came.
TEST_F(DataRoad, ReplicaFileOpenWaitsWhileXrootdLockTableIsBusy)
{
  struct Row {
    const char* name;
    std::vector<int> answers; // XRootD's answer to each attempt
    int rc;                   // what the open of the replica file returns
  };
  const std::vector<Row> rows = {
    {"opened at once", {0}, 0},
    {"refused at once", {-1}, -1},
    {"busy twice, then opened", {1, 1, 0}, 0},
    {"busy, then refused", {1, -1}, -1},
  };
  struct Call {
    std::string path;
    int mode;
    mode_t createMode;
    const XrdSecEntity* client;
    std::string opaque;
  };
  const std::string path = ReplicaPath();
  const int mode = SFS_O_CREAT | SFS_O_RDWR;
  const mode_t createMode = 0644 | SFS_O_MKPTH;
  const char* opaque = "mgm.lid=2&mgm.bookingsize=0";

  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    XrdFstOfsFile f("alice.1:7@client");
    std::vector<Call> calls;
    // The hook refers to the file object, the call list and the row of this iteration. It is
    // therefore cleared again inside the loop, right after the open, and not left to TearDown.
    XrdFstOfsFile::Services().ofsOpen = [&](const char* p, int m, mode_t c,
                                            const XrdSecEntity* cl,
                                            const char* o) {
      calls.push_back({p, m, c, cl, o ? o : ""});

      // One attempt too many is reported and answered with a final -1. That ends the retrying, and
      // it keeps the index below within the scripted answers.
      if (calls.size() > r.answers.size()) {
        ADD_FAILURE() << "attempt beyond XRootD's answers";
        return -1;
      }

      const int answer = r.answers[calls.size() - 1];

      if (answer < 0) {
        f.error.setErrInfo(EACCES, "scripted refusal of the replica file");
      }

      return answer;
    };
    int delays = 0;

    // Only positive answers are waiting times, so {1, 1, 0} gives 2 and {1, -1} gives 1. As the
    // busy answers are all 1 second, this sum is also the number of notices expected in the log;
    // an answer of 2 seconds would break that equality.
    for (int a : r.answers) {
      delays += std::max(a, 0);
    }

    kiv::test::LogWatch log;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(f.openofs(path.c_str(), mode, createMode, &mClient, opaque),
              r.rc);
    const auto waited = std::chrono::steady_clock::now() - start;
    XrdFstOfsFile::Services().ofsOpen = nullptr;
    // one attempt per answer, each with the caller's arguments
    ASSERT_EQ(calls.size(), r.answers.size());

    for (const auto& c : calls) {
      EXPECT_EQ(c.path, path);
      EXPECT_EQ(c.mode, mode);
      EXPECT_EQ(c.createMode, createMode);
      EXPECT_EQ(c.client, &mClient);
      EXPECT_EQ(c.opaque, opaque);
    }

    // one notice per busy answer, and the open waited what XRootD asked
    EXPECT_EQ(log.Count(LOG_NOTICE,
                        "msg\"xrootd-lock-table busy - snoozing & retry\" "
                        "delay=1 errno="),
              static_cast<size_t>(delays))
      << log.Dump();
    EXPECT_GE(waited, std::chrono::seconds(delays));

    if (r.rc < 0) {
      EXPECT_EQ(f.error.getErrInfo(), EACCES);
      EXPECT_STREQ(f.error.getErrText(),
                   "scripted refusal of the replica file");
    }

    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

namespace {

//! An asynchronous request that records whether it was ever completed
struct RecordingAio : XrdSfsAio {
  // The result starts at a value that no operation would return, so any write to it shows.
  explicit RecordingAio(char* buffer, size_t length)
  {
    sfsAio.aio_buf = buffer;
    sfsAio.aio_nbytes = length;
    sfsAio.aio_offset = 0;
    Result = -12345;
  }
  void doneRead() override { ++completions; }
  void doneWrite() override { ++completions; }
  // Only counts, as the object lives on the test's stack and must not be freed or handed back to a
  // pool.
  void Recycle() override { ++recycles; }
  int completions = 0;
  int recycles = 0;
};

} // namespace

// The asynchronous entry points refuse every request with ENOTSUP and touch
// neither the request nor the replica: the node moves all bytes through the
// synchronous ones, where checksum, obfuscation and accounting live. A
// server does not reach them: XRootD switches its asynchronous I/O off for a
// storage layer without it, even under "xrootd.async force" ("Config
// asynchronous I/O has been disabled!" in the node's log).
TEST_F(DataRoad, AsynchronousRequestsAreRefusedAndDoNothing)
{
  mCap = Cap("create");
  const std::string data(5000, 'a');
  ASSERT_EQ(Upload(data, 1000), 0) << mLastText;
  mCap = Cap("update");
  XrdFstOfsFile f("alice.1:7@client");
  ASSERT_EQ(Open(f, SFS_O_RDWR), 0) << f.error.getErrText();
  struct Row {
    const char* name;
    std::function<int(XrdSfsAio*)> call;
    std::string text;
  };
  // The page variants share their texts with the plain read and write, so the message alone does
  // not tell them apart; the row's name does.
  const std::vector<Row> rows = {
    {"read", [&](XrdSfsAio* a) { return f.read(a); },
     "read aio - operation not supported"},
    {"write", [&](XrdSfsAio* a) { return f.write(a); },
     "write aio - operation not supported"},
    {"sync", [&](XrdSfsAio* a) { return f.sync(a); },
     "sync aio - operation not supported"},
    {"page read", [&](XrdSfsAio* a) { return f.pgRead(a, 0); },
     "read aio - operation not supported"},
    {"page write", [&](XrdSfsAio* a) { return f.pgWrite(a, 0); },
     "write aio - operation not supported"},
  };

  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    char buffer[] = "ZZZZZZZZ";
    RecordingAio aio(buffer, 8);
    // Wipes the error of the previous row. Without this, an entry point that failed silently would
    // pass on the code and text left by the one before it.
    f.error.setErrInfo(0, "");
    EXPECT_EQ(r.call(&aio), SFS_ERROR);
    // On Linux EOPNOTSUPP and ENOTSUP are the same number, so either name matches.
    EXPECT_EQ(f.error.getErrInfo(), EOPNOTSUPP);
    const std::string text = f.error.getErrText();
    EXPECT_NE(text.find(r.text), std::string::npos) << text;
    // the request is neither completed nor recycled, its buffer untouched
    EXPECT_EQ(aio.completions, 0);
    EXPECT_EQ(aio.recycles, 0);
    EXPECT_EQ(aio.Result, -12345);
    EXPECT_STREQ(buffer, "ZZZZZZZZ");
  }

  // the replica and its record are as they were, and the open still serves
  // a plain read
  EXPECT_EQ(ReadFile(ReplicaPath()), data);
  char back[4] = {};
  EXPECT_EQ(f.read(0, back, 4), 4);
  EXPECT_EQ(std::string(back, 4), "aaaa");
  // The open had the right to write but wrote nothing. Its close must not disturb the replica, and
  // the record still shows the size and checksum of the upload.
  EXPECT_EQ(f.close(), 0) << f.error.getErrText();
  EXPECT_EQ(ReadFile(ReplicaPath()), data);
  auto after = mStore->LocalGetFmd(kFid, kFsid, false, false, 0, 0, 2);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->mProtoFmd.size(), data.size());
  EXPECT_EQ(after->mProtoFmd.checksum(), Adler(data));
}

// The modification time an open reports (the HTTP gateway's Last-Modified):
// a read open with "mgm.mtime" in its opaque reports that time; otherwise,
// and for every write open, the time of the replica's record; 0 without a
// record.
TEST_F(DataRoad, ModificationTimeOfAnOpen)
{
  mCap = Cap("create");
  ASSERT_EQ(Upload("dated bytes"), 0) << mLastText;
  constexpr time_t kRecordTime = 1500000000;
  // Overwrites the time stored by the upload with a fixed one, so that the rows can expect exact
  // values.
  mStore->mRecords[{kFid, kFsid}].set_mtime(kRecordTime);
  struct Row {
    const char* name;
    std::string access; // "" for an object that was never opened
    int mode;
    std::string opaque;
    time_t mtime;
  };
  // The row with a forced time of 0 separates a key that is present with the value 0 from an
  // absent key: the first reports 0, the second falls back to the time of the record. In the last
  // row nothing is opened, so the object has seen neither the opaque nor a record and reports 0.
  const std::vector<Row> rows = {
    {"read with a forced time", "read", SFS_O_RDONLY, "&mgm.mtime=1600000000",
     1600000000},
    {"read with a forced time of 0", "read", SFS_O_RDONLY, "&mgm.mtime=0", 0},
    {"read without a forced time", "read", SFS_O_RDONLY, "", kRecordTime},
    {"write ignores a forced time", "update", SFS_O_RDWR,
     "&mgm.mtime=1600000000", kRecordTime},
    {"write without a forced time", "update", SFS_O_RDWR, "", kRecordTime},
    {"no open, no record", "", SFS_O_RDONLY, "&mgm.mtime=1600000000", 0},
  };

  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    {
      XrdFstOfsFile f("alice.1:7@client");

      if (!r.access.empty()) {
        mCap = Cap(r.access);
        ASSERT_EQ(Open(f, r.mode, r.opaque), 0) << f.error.getErrText();
      }

      EXPECT_EQ(f.GetMtime(), r.mtime);
    }
    // the close of a write open stores the record again: back to the
    // known time for the next row
    mStore->mRecords[{kFid, kFsid}].set_mtime(kRecordTime);
  }
}

// A replication creates its replica for another node: a full file system or
// a failed space reservation refuses it with ENOSPC, and the manager is not
// asked to drop anything (the entry server decides about the file)
TEST_F(DataRoad, ReplicationCreationWithoutSpaceIsRefusedWithoutDrop)
{
  kiv::fst::Storage storage((mRoot + "/md").c_str(),
                            kiv::fst::Storage::NoThreads{});
  // The global pointer refers to an object on this test's stack and has to be cleared before the
  // test returns.
  gOFS.Storage = &storage;
  struct Row {
    const char* name;
    bool full;
    std::string booking;
    std::string error;
  };
  // The first row fails on the full flag. The second clears that flag to get past the check and
  // asks for 10^18 bytes, far more than ext4 can hold in one file, so the reservation itself
  // fails.
  const std::vector<Row> rows = {
    {"file system full", true, "4096",
     "create file - disk space (headroom) exceeded fn="},
    {"reservation fails", false, "1000000000000000000",
     "open - cannot allocate required space"},
  };

  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    storage.mFsFullMap[kFsid] = r.full;
    mQueries.clear();
    mCap = Cap("create");
    mCap.replace(mCap.find("mgm.bookingsize=0"), 17,
                 "mgm.bookingsize=" + r.booking);
    XrdFstOfsFile f("alice.1:7@client");
    // The path carries the file id in hexadecimal, the same one as in the capability. The prefix
    // is what makes this a replication and not a client's creation, and it changes the outcome: a
    // booked client creation on a full file system gets ENODEV and sends a drop.
    EXPECT_EQ(f.open("/replicate:00001234", SFS_O_CREAT | SFS_O_RDWR, 0644,
                     &mClient, "cap.sym=abc&cap.msg=def&mgm.logid=test-log"),
              -1);
    EXPECT_EQ(f.error.getErrInfo(), ENOSPC);
    EXPECT_NE(std::string(f.error.getErrText()).find(r.error),
              std::string::npos)
      << f.error.getErrText();
    EXPECT_TRUE(Pcmds().empty());
    // neither the replica nor a record of it stays behind
    EXPECT_FALSE(std::filesystem::exists(ReplicaPath()));
    EXPECT_EQ(mStore->mRecords.count({kFid, kFsid}), 0u);
  }

  gOFS.Storage = nullptr;
}

// The disk I/O priority a capability asks for: class and level, a level out
// of range counts as 0, a value without ":" changes nothing
TEST_F(DataRoad, IoPriorityOfTheCapability)
{
  mCap = Cap("create");
  ASSERT_EQ(Upload("prioritised bytes"), 0) << mLastText;
  struct Row {
    std::string value;
    int cls;
    int level;
  };
  // Class and level are judged separately. "rt:9" keeps its class 1 and loses only the level,
  // which is out of range, while "other:3" has no known class but keeps level 3. A missing,
  // negative or non-numeric level becomes 0. "idle" without a colon sets neither, although
  // "idle:7" gives class 3.
  const std::vector<Row> rows = {
    {"be:4", 2, 4}, {"rt:9", 1, 0}, {"idle:7", 3, 7}, {"idle", 0, 0},
    {"other:3", 0, 3}, {"be:", 2, 0}, {"be:-1", 2, 0}, {"be:x", 2, 0},
  };

  for (const auto& r : rows) {
    SCOPED_TRACE(r.value);
    mCap = Cap("read", "&mgm.iopriority=" + r.value);
    XrdFstOfsFile f("alice.1:7@client");
    ASSERT_EQ(Open(f, SFS_O_RDONLY), 0) << f.error.getErrText();
    EXPECT_EQ(f.mIoPriorityClass, r.cls);
    EXPECT_EQ(f.mIoPriorityValue, r.level);
    char buf[32];
    // The buffer of 32 bytes is larger than the file, so the read returns the 17 bytes of the
    // text, and the priority does not affect the result.
    EXPECT_EQ(f.read(0, buf, sizeof(buf)), 17);
    EXPECT_EQ(f.close(), 0);
  }
}

// Seek statistics of the report line: a jump beyond 128 KiB counts also as a
// large seek; reads and writes share the counters
TEST_F(DataRoad, SeekStatisticsOfTheReportLine)
{
  mCap = Cap("create");
  ASSERT_EQ(Upload(std::string(400000, 's'), 100000), 0) << mLastText;
  struct Io {
    uint64_t off;
    size_t len;
  };
  struct Row {
    const char* name;
    bool write;
    std::vector<Io> ios;
    std::string counters;
  };
  // A seek is measured from the end of the previous request, and the first request from 0. In the
  // first row the write ends at 1000 and the next starts at 300000, a jump of 299000, above 131072
  // and so also large. In the second row 100000 forward and 101000 back both stay below that
  // limit. In the third row the last read starts at 1000, where the one before it ended, and adds
  // nothing.
  const std::vector<Row> rows = {
    {"large forward write", true, {{0, 1000}, {300000, 1000}},
     "sfwdb=299000&sbwdb=0&sxlfwdb=299000&sxlbwdb=0&nfwds=1&nbwds=0"
     "&nxlfwds=1&nxlbwds=0"},
    {"short jumps read", false, {{100000, 1000}, {0, 1000}},
     "sfwdb=100000&sbwdb=101000&sxlfwdb=0&sxlbwdb=0&nfwds=1&nbwds=1"
     "&nxlfwds=0&nxlbwds=0"},
    {"long jumps read", false, {{200000, 1000}, {0, 1000}, {1000, 1000}},
     "sfwdb=200000&sbwdb=201000&sxlfwdb=200000&sxlbwdb=201000&nfwds=1"
     "&nbwds=1&nxlfwds=1&nxlbwds=1"},
  };

  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Drops the lines of the upload and of earlier rows, so that the close below leaves exactly
    // one.
    std::queue<std::string>().swap(gOFS.ReportQueue);
    mCap = Cap(r.write ? "update" : "read");
    XrdFstOfsFile f("alice.1:7@client");
    ASSERT_EQ(Open(f, r.write ? SFS_O_RDWR : SFS_O_RDONLY), 0)
      << f.error.getErrText();
    // The buffer serves both directions, so no request in the table may be longer than 1000 bytes.
    std::string buf(1000, 'w');

    for (const auto& io : r.ios) {
      if (r.write) {
        ASSERT_EQ(f.write(io.off, buf.data(), io.len), (int) io.len);
      } else {
        ASSERT_EQ(f.read(io.off, buf.data(), io.len), (int) io.len);
      }
    }

    ASSERT_EQ(f.close(), 0) << f.error.getErrText();
    ASSERT_EQ(gOFS.ReportQueue.size(), 1u);
    const std::string line = gOFS.ReportQueue.front();
    std::queue<std::string>().swap(gOFS.ReportQueue);
    // The "&" on both sides makes the last counter match as a whole: without it "nxlbwds=1" would
    // also be found in "nxlbwds=10".
    EXPECT_NE(line.find("&" + r.counters + "&"), std::string::npos) << line;
  }
}
