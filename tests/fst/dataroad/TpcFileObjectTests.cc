// Copy keys of the per-open file object, run in process: which role an open
// plays, the registrations and their refusals, the source read that takes
// over a registered open, the key clean-up, and the destination's sync when
// the source cannot be reached.
#include "fst/TpcKeys.hh"
#include "fst/XrdFstOfsFile.hh"

#include "fst/storage/StorageService.hh"
#include "tests/fst/filemd/MemFmdHandler.hh"

#include <XrdCl/XrdClDefaultEnv.hh>
#include <XrdSec/XrdSecEntity.hh>
#include <XrdSys/XrdSysError.hh>
#include <XrdSys/XrdSysLogger.hh>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

extern XrdSysError OfsEroute;

namespace {

struct TpcLoggerEnv : ::testing::Environment {
  void SetUp() override
  {
    OfsEroute.logger(&mLogger);
    // an unreachable source fails at once instead of after the client's
    // connection window
    XrdCl::DefaultEnv::GetEnv()->PutInt("ConnectionWindow", 1);
    XrdCl::DefaultEnv::GetEnv()->PutInt("ConnectionRetry", 1);
  }
  XrdSysLogger mLogger;
};
const auto* sTpcEnv = ::testing::AddGlobalTestEnvironment(new TpcLoggerEnv);

using kiv::fst::DataRoadServices;
using kiv::fst::NodeFsView;
using kiv::fst::XrdFstOfsFile;
using kiv::fst::gOFS;

constexpr uint32_t kFsid = 7;

std::string EnvText(const kiv::fst::OpaqueEnv* env)
{
  return env ? env->Text() : std::string();
}

class TpcFile : public ::testing::Test {
protected:
  void SetUp() override
  {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    mRoot = std::string(KIV_DATAROAD_TEST_DIR) + "/tpc-" + info->name();
    std::filesystem::remove_all(mRoot);
    std::filesystem::create_directories(mRoot);
    mStore = std::make_shared<kiv::test::MemFmdHandler>();
    gOFS.mFmdHandler = mStore;
    mSaved = XrdFstOfsFile::Services();
    auto& s = XrdFstOfsFile::Services();
    // the capability of an opaque is the text after "cap=" with ',' for '&'
    s.extractCapability = [this](const kiv::fst::OpaqueEnv & env,
    std::unique_ptr<kiv::fst::OpaqueEnv>& out) {
      if (mCapRc) {
        return mCapRc;
      }

      std::string text(env.LastValue("cap").value_or(""));

      for (auto& ch : text) {
        ch = ch == ',' ? '&' : ch;
      }

      out = std::make_unique<kiv::fst::OpaqueEnv>(
              kiv::fst::OpaqueEnv::EnvForm(text));
      return 0;
    };
    s.callManager = [this](XrdOucErrInfo*, const char*, const char*,
    const std::string & q, std::string*, uint16_t, bool, bool) {
      mCommits += q.find("mgm.pcmd=commit") != std::string::npos;
      mDrops += q.find("mgm.pcmd=drop") != std::string::npos;
      return 0;
    };
    s.fileSystem = [this](uint32_t fsid) -> std::optional<NodeFsView> {
      if (fsid == kFsid) {
        return NodeFsView{mRoot, false, "rw"};
      }

      return std::nullopt;
    };
    s.fsRegistered = nullptr;
    mClient.tident = "alice.1:7@client.example.org";
    mClient.name = const_cast<char*>("alice");
    mClient.host = const_cast<char*>("client.example.org");
    ClearMaps();
  }

  void TearDown() override
  {
    XrdFstOfsFile::Services() = mSaved;
    gOFS.mFmdHandler.reset();
    ClearMaps();
    std::queue<std::string>().swap(gOFS.ReportQueue);
    std::filesystem::remove_all(mRoot);
  }

  static void ClearMaps()
  {
    XrdSysMutexHelper lock(gOFS.TpcMapMutex);
    gOFS.TpcMap[0].clear();
    gOFS.TpcMap[1].clear();
  }

  static bool InMap(int idx, const std::string& key)
  {
    XrdSysMutexHelper lock(gOFS.TpcMapMutex);
    return gOFS.TpcMap[idx].count(key) != 0;
  }

  //! Capability (sent as "cap=" with ',' separators) of file fid
  static std::string Cap(const std::string& access, uint64_t fid = 0x1234)
  {
    char hex[32];
    snprintf(hex, sizeof(hex), "%llx", (unsigned long long) fid);
    return std::string("cap=mgm.path=/kiv/test/f1,mgm.manager=127.0.0.1:1094,"
                       "mgm.fid=") + hex + ",mgm.cid=5,mgm.sec=krb5|alice|client|||||,"
           "mgm.lid=2,mgm.ruid=1000,"
           "mgm.rgid=1000,mgm.uid=1000,mgm.gid=1000,mgm.fsid=7,"
           "mgm.bookingsize=0,mgm.access=" + access;
  }

  int Open(XrdFstOfsFile& f, int mode, const std::string& opaque,
           const XrdSecEntity* client = nullptr)
  {
    const std::string o = "mgm.logid=tpc-test&" + opaque;
    return f.open("/kiv/test/f1", mode, 0644, client ? client : &mClient,
                  o.c_str());
  }

  std::string ReplicaPath() const { return mRoot + "/00000000/00001234"; }

  void Upload(const std::string& data)
  {
    XrdFstOfsFile f("alice.1:7@client");
    ASSERT_EQ(Open(f, SFS_O_CREAT | SFS_O_RDWR, Cap("create")), 0)
        << f.error.getErrText();
    ASSERT_EQ(f.write(0, data.data(), data.size()), (int) data.size());
    ASSERT_EQ(f.close(), 0) << f.error.getErrText();
  }

  std::string mRoot;
  std::shared_ptr<kiv::test::MemFmdHandler> mStore;
  DataRoadServices mSaved;
  int mCapRc = 0;
  int mCommits = 0;
  int mDrops = 0;
  XrdSecEntity mClient {"krb5"};
};

} // namespace

TEST_F(TpcFile, RolesAndRefusalsOfTheCopyKeys)
{
  struct Case {
    const char* name;
    std::string opaque;
    int mode;
    int rc;                 // 0, -1, or a stall
    int role;               // mTpcFlag after the open
    const char* text;       // error text (part of it) for rc -1
  };
  const std::vector<Case> cases = {
    {"ordinary read", Cap("read"), SFS_O_RDONLY, 0, XrdFstOfsFile::kTpcNone, ""},
    {"placement probe", Cap("read") + "&tpc.stage=placement", SFS_O_RDONLY, 0,
     XrdFstOfsFile::kTpcSrcCanDo, ""},
    {"source registration", Cap("read") + "&tpc.stage=copy&tpc.key=K1"
     "&tpc.dst=nodeb:1095", SFS_O_RDONLY, 0, XrdFstOfsFile::kTpcSrcSetup, ""},
    {"source key replayed", Cap("read") + "&tpc.stage=copy&tpc.key=K1"
     "&tpc.dst=nodeb:1095", SFS_O_RDONLY, -1, XrdFstOfsFile::kTpcSrcSetup,
     "open - tpc key replayed"},
    {"destination registration", Cap("create", 0x1235) +
     "&tpc.stage=copy&tpc.key=K1&tpc.src=nodea:1095&tpc.lfn=/kiv/test/f1",
     SFS_O_CREAT | SFS_O_RDWR, 0, XrdFstOfsFile::kTpcDstSetup, ""},
    {"destination key replayed", Cap("create", 0x1235) +
     "&tpc.stage=copy&tpc.key=K1&tpc.src=nodea:1095&tpc.lfn=/kiv/test/f1",
     SFS_O_CREAT | SFS_O_RDWR, -1, XrdFstOfsFile::kTpcDstSetup,
     "open - tpc key replayed"},
    {"destination without lfn", Cap("create", 0x1236) +
     "&tpc.stage=copy&tpc.key=K2&tpc.src=nodea:1095", SFS_O_CREAT | SFS_O_RDWR,
     -1, XrdFstOfsFile::kTpcDstSetup, "open - tpc lfn missing"},
    {"copy stage without source or destination", Cap("read") +
     "&tpc.stage=copy&tpc.key=K3", SFS_O_RDONLY, 0, XrdFstOfsFile::kTpcNone, ""},
  };
  std::vector<std::unique_ptr<XrdFstOfsFile>> open;

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);

    if (std::string(c.name) == "ordinary read") {
      Upload("0123456789");
    }

    auto f = std::make_unique<XrdFstOfsFile>("alice.1:7@client");
    const int rc = Open(*f, c.mode, c.opaque);
    EXPECT_EQ(rc, c.rc) << f->error.getErrText();
    EXPECT_EQ(f->mTpcFlag, c.role);

    if (c.rc == -1) {
      EXPECT_NE(std::string(f->error.getErrText()).find(c.text),
                std::string::npos) << f->error.getErrText();
    }

    // the copy keys never reach the decoded request
    EXPECT_EQ(EnvText(f->mOpenOpaque.get()).find("tpc."), std::string::npos)
        << EnvText(f->mOpenOpaque.get());
    open.push_back(std::move(f));
  }

  // the registrations hold their keys until they are closed
  EXPECT_TRUE(InMap(0, "K1"));
  EXPECT_TRUE(InMap(1, "K1"));
  EXPECT_EQ(open[2]->mFstTpcInfo.dst, "nodeb:1095");
  EXPECT_EQ(open[2]->mFstTpcInfo.org, "alice.1@client.example.org");
  EXPECT_EQ(open[4]->mFstTpcInfo.lfn, "/kiv/test/f1");
  EXPECT_EQ(open[4]->mFstTpcInfo.src, "nodea:1095");

  for (auto& f : open) {
    f->close();
  }

  EXPECT_FALSE(InMap(0, "K1"));
  EXPECT_FALSE(InMap(1, "K1"));
  // the capability check of a placement probe writes no report line, the
  // destination registration one with its copy description
  bool dst_line = false;

  while (!gOFS.ReportQueue.empty()) {
    const std::string line = gOFS.ReportQueue.front();
    gOFS.ReportQueue.pop();
    dst_line = dst_line || line.find("&tpc.src=nodea:1095&tpc.src_lfn=") !=
               std::string::npos;
  }

  EXPECT_TRUE(dst_line);
}

TEST_F(TpcFile, CapabilityKeyMissingStallsOrRefuses)
{
  mCapRc = ENOKEY;
  XrdFstOfsFile plain("alice.1:7@client");
  EXPECT_EQ(Open(plain, SFS_O_RDONLY, Cap("read")), 10);
  EXPECT_NE(std::string(plain.error.getErrText()).find(
              "FST still misses the required capability key; come back in 10"),
            std::string::npos) << plain.error.getErrText();
  XrdFstOfsFile src("alice.1:7@client");
  EXPECT_EQ(Open(src, SFS_O_RDONLY, Cap("read") +
                 "&tpc.stage=copy&tpc.key=K9&tpc.dst=nodeb:1095"), -1);
  EXPECT_EQ(src.error.getErrInfo(), ENOKEY);
  EXPECT_NE(std::string(src.error.getErrText()).find("open - missing capability"),
            std::string::npos) << src.error.getErrText();
  mCapRc = EBADMSG;
  XrdFstOfsFile bad("alice.1:7@client");
  EXPECT_EQ(Open(bad, SFS_O_RDONLY, Cap("read")), -1);
  EXPECT_NE(std::string(bad.error.getErrText()).find("open - capability illegal"),
            std::string::npos) << bad.error.getErrText();
}

TEST_F(TpcFile, SourceReadTakesOverTheRegisteredOpenOnce)
{
  std::string data;

  for (int i = 0; i < 50000; ++i) {
    data += static_cast<char>('a' + i % 23);
  }

  Upload(data);
  XrdFstOfsFile reg("alice.1:7@client");
  ASSERT_EQ(Open(reg, SFS_O_RDONLY, Cap("read") + "&tpc.stage=copy&tpc.key=RK"
                 "&tpc.dst=nodeb:1095"), 0) << reg.error.getErrText();
  ASSERT_TRUE(InMap(0, "RK"));
  // the destination's node reads without any capability of its own, under
  // another path
  XrdSecEntity node("unix");
  node.tident = "daemon.9:3@nodeb.example.org";
  node.host = const_cast<char*>("nodeb.example.org");
  struct Refusal {
    const char* name;
    std::string org;
    const char* text;
  };
  const std::vector<Refusal> refusals = {
    {"foreign origin", "alice.1@other.example.org", "open - tpc origin mismatch"},
    {"origin without host", "alice.1@", "open - tpc origin parse error"},
  };

  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    XrdFstOfsFile f("daemon.9:3@nodeb");
    EXPECT_EQ(f.open("/other/name", SFS_O_RDONLY, 0, &node,
                     ("tpc.key=RK&tpc.org=" + r.org).c_str()), -1);
    EXPECT_EQ(f.error.getErrInfo(), EPERM);
    EXPECT_NE(std::string(f.error.getErrText()).find(r.text), std::string::npos)
        << f.error.getErrText();
  }

  XrdFstOfsFile rd("daemon.9:3@nodeb");
  ASSERT_EQ(rd.open("/other/name", SFS_O_RDONLY, 0, &node,
                    "tpc.key=RK&tpc.org=alice.1@client.example.org"), 0)
      << rd.error.getErrText();
  EXPECT_EQ(rd.mTpcFlag, XrdFstOfsFile::kTpcSrcRead);
  EXPECT_EQ(rd.mNsPath, "/kiv/test/f1");
  std::string back(data.size(), '\0');
  ASSERT_EQ(rd.read(0, &back[0], data.size()), (int) data.size())
      << rd.error.getErrText();
  EXPECT_TRUE(back == data);
  // one read per key
  XrdFstOfsFile again("daemon.9:3@nodeb");
  EXPECT_EQ(again.open("/other/name", SFS_O_RDONLY, 0, &node,
                       "tpc.key=RK&tpc.org=alice.1@client.example.org"), -1);
  EXPECT_NE(std::string(again.error.getErrText()).find("open - tpc key expired"),
            std::string::npos) << again.error.getErrText();
  // the client closes its registration: the read stops at its next check
  ASSERT_EQ(reg.close(), 0);
  EXPECT_FALSE(InMap(0, "RK"));
  int rc = 0;

  for (int i = 0; i < 10 && rc >= 0; ++i) {
    rc = rd.read(0, &back[0], 100);
  }

  EXPECT_EQ(rc, -1);
  EXPECT_EQ(rd.error.getErrInfo(), EINTR);
  EXPECT_NE(std::string(rd.error.getErrText()).find(
              "read - tpc transfer interrupted by client disconnect"),
            std::string::npos) << rd.error.getErrText();
  rd.close();
  bool read_line = false;

  while (!gOFS.ReportQueue.empty()) {
    const std::string line = gOFS.ReportQueue.front();
    gOFS.ReportQueue.pop();

    if (line.find("&tpc.dst=nodeb:1095&tpc.src_lfn=") != std::string::npos) {
      read_line = read_line || line.find("sec.app=tpc") != std::string::npos;
    }
  }

  EXPECT_TRUE(read_line);
}

TEST_F(TpcFile, ExpiredKeysAreRefusedAndOldOnesCleanedUp)
{
  Upload("some bytes");
  const time_t now = time(nullptr);
  {
    XrdSysMutexHelper lock(gOFS.TpcMapMutex);
    kiv::fst::TpcInfo rec;
    rec.key = "OLD";
    rec.org = "alice.1@client.example.org";
    rec.path = "/kiv/test/f1";
    rec.capability = "mgm.fid=1234";
    rec.expires = now - 1;
    gOFS.TpcMap[0]["OLD"] = rec;
    rec.key = "ANCIENT";
    rec.expires = now - 14401;
    gOFS.TpcMap[0]["ANCIENT"] = rec;
    rec.key = "RECENT";
    rec.expires = now - 14000;
    gOFS.TpcMap[0]["RECENT"] = rec;
  }
  XrdFstOfsFile f("alice.1:7@client");
  EXPECT_EQ(f.open("/kiv/test/f1", SFS_O_RDONLY, 0, &mClient,
                   "tpc.key=OLD&tpc.org=alice.1@client.example.org"), -1);
  EXPECT_NE(std::string(f.error.getErrText()).find("open - tpc key expired"),
            std::string::npos) << f.error.getErrText();
  // a copy open on the node drops keys four hours past their expiry
  XrdFstOfsFile probe("alice.1:7@client");
  EXPECT_EQ(Open(probe, SFS_O_RDONLY, Cap("read") + "&tpc.stage=placement"), 0)
      << probe.error.getErrText();
  EXPECT_FALSE(InMap(0, "ANCIENT"));
  EXPECT_TRUE(InMap(0, "RECENT"));
  EXPECT_TRUE(InMap(0, "OLD"));
  // a registered key without a capability admits no read
  {
    XrdSysMutexHelper lock(gOFS.TpcMapMutex);
    gOFS.TpcMap[0]["RECENT"].expires = now + 100;
    gOFS.TpcMap[0]["RECENT"].capability.clear();
  }
  XrdFstOfsFile nocap("alice.1:7@client");
  EXPECT_EQ(nocap.open("/kiv/test/f1", SFS_O_RDONLY, 0, &mClient,
                       "tpc.key=RECENT&tpc.org=alice.1@client.example.org"), -1);
  EXPECT_EQ(nocap.error.getErrInfo(), EINVAL);
  EXPECT_NE(std::string(nocap.error.getErrText()).find(
              "open - capability not found for tpc key %s"), std::string::npos)
      << nocap.error.getErrText();
  EXPECT_EQ(std::string(nocap.error.getErrText()).find("RECENT"),
            std::string::npos) << nocap.error.getErrText();
}

TEST_F(TpcFile, UnknownKeyStallsWithoutHoldingTheThread)
{
  // nothing has vouched for the read: it is told to come back instead of
  // waiting on the server thread for a registration that may never come
  for (int ask = 0; ask < 3; ++ask) {
    XrdFstOfsFile f("alice.1:7@client");
    EXPECT_EQ(f.open("/kiv/test/f1", SFS_O_RDONLY, 0, &mClient,
                     "tpc.key=NEVER&tpc.org=alice.1@client.example.org"),
              kiv::fst::kTpcReadStallSec);
    EXPECT_NE(std::string(f.error.getErrText())
                .find("tpc key not registered "
                      "yet; come back in 1 seconds!"),
              std::string::npos)
      << f.error.getErrText();
  }
}

TEST_F(TpcFile, ReadArrivingBeforeTheRegistrationIsToldToComeBack)
{
  Upload("early bird bytes");
  XrdSecEntity node("unix");
  node.tident = "daemon.9:3@nodeb.example.org";
  node.host = const_cast<char*>("nodeb.example.org");
  const char* read_opaque = "tpc.key=LATE&tpc.org=alice.1@client.example.org";
  XrdFstOfsFile early("daemon.9:3@nodeb");
  EXPECT_EQ(early.open("/x", SFS_O_RDONLY, 0, &node, read_opaque),
            kiv::fst::kTpcReadStallSec)
    << early.error.getErrText();
  XrdFstOfsFile reg("alice.1:7@client");
  const int reg_rc = Open(reg, SFS_O_RDONLY,
                          Cap("read") + "&tpc.stage=copy"
                                        "&tpc.key=LATE&tpc.dst=nodeb:1095");
  ASSERT_EQ(reg_rc, 0) << reg.error.getErrText();
  // the client comes back and finds the registration
  XrdFstOfsFile rd("daemon.9:3@nodeb");
  EXPECT_EQ(rd.open("/x", SFS_O_RDONLY, 0, &node, read_opaque), 0)
    << rd.error.getErrText();
  char buf[64];
  EXPECT_EQ(rd.read(0, buf, sizeof(buf)), 16);
  rd.close();
  reg.close();
}

TEST_F(TpcFile, DestinationSyncReportsAFailedPullAndCloseJoins)
{
  // the source does not answer: the pull ends with the open failure, which
  // every later sync reports
  XrdFstOfsFile dst("alice.1:7@client");
  ASSERT_EQ(Open(dst, SFS_O_CREAT | SFS_O_RDWR, Cap("create", 0x1235) +
                 "&tpc.stage=copy&tpc.key=DK&tpc.src=127.0.0.1:1"
                 "&tpc.lfn=/kiv/test/f1"), 0) << dst.error.getErrText();
  EXPECT_EQ(dst.sync(), 0);

  for (int i = 0; i < 600; ++i) {
    {
      std::lock_guard<std::mutex> lock(dst.mTpcJobMutex);

      if (dst.mTpcState == XrdFstOfsFile::kTpcDone) {
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(dst.sync(), -1);
    EXPECT_EQ(dst.error.getErrInfo(), EFAULT);
    EXPECT_EQ(std::string(dst.error.getErrText()),
              "sync - TPC open failed for src_url=root://127.0.0.1:1//kiv/test/f1"
              "?fst.readahead=true");
  }

  dst.close();
  EXPECT_FALSE(InMap(1, "DK"));
  // nothing of a failed copy stays or is committed
  EXPECT_FALSE(std::filesystem::exists(mRoot + "/00000000/00001235"));
  EXPECT_EQ(mCommits, 0);
  EXPECT_GE(mDrops, 1);
}

TEST_F(TpcFile, DestinationClosedBeforeItsFirstSync)
{
  XrdFstOfsFile dst("alice.1:7@client");
  ASSERT_EQ(Open(dst, SFS_O_CREAT | SFS_O_RDWR, Cap("create", 0x1235) +
                 "&tpc.stage=copy&tpc.key=NK&tpc.src=127.0.0.1:1"
                 "&tpc.lfn=/kiv/test/f1"), 0) << dst.error.getErrText();
  EXPECT_TRUE(InMap(1, "NK"));
  EXPECT_EQ(dst.close(), 0) << dst.error.getErrText();
  EXPECT_FALSE(InMap(1, "NK"));
}
