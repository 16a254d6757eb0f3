// Whole file system from the manager: the metadata dump (run through the
// shell runner against a scripted copy tool put first on PATH) and the
// parsing of the dump by ResyncAllMgm, malformed lines included.
#include "common/ShellCmd.hh"
#include "fst/Config.hh"
#include "fst/filemd/FmdMgmHandler.hh"
#include "proto/ConsoleRequest.pb.h"
#include "standin/libKivCommon/SymKey.hh"
#include "tests/fst/filemd/TestLog.hh"
#include "tests/fst/filemd/resync_TestStore.hh"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

using kiv::common::FmdHelper;
using kiv::fst::FmdMgmHandler;
using kiv::test::LogWatch;
using kiv::test::ResyncTestStore;
namespace fs = std::filesystem;

namespace {

//! Directory of the scripted copy tool's control files, removed at exit.
//! The shell runner's executor child takes the environment when it is forked
//! (at the first command), so PATH and the directory are set before any
//! command runs: only these tests run commands, and they call this first.
class FakeManagerDir {
public:
  FakeManagerDir()
  {
    char tmpl[] = "/tmp/kiv_fakemgm.XXXXXX";

    if (mkdtemp(tmpl)) {
      mDir = tmpl;
    }

    setenv("KIV_FAKE_MGM_DIR", mDir.c_str(), 1);
    const char* path = getenv("PATH");
    std::string p = std::string(KIV_FAKE_MGM_BIN) + ":" + (path ? path : "");
    setenv("PATH", p.c_str(), 1);
  }

  ~FakeManagerDir()
  {
    if (!mDir.empty()) {
      std::error_code ec;
      fs::remove_all(mDir, ec);
    }
  }

  std::string mDir;
};

const std::string& FakeDir()
{
  static const FakeManagerDir dir;
  return dir.mDir;
}

//! Runs one command before any test, so that the shell runner's executor
//! child is forked while the test process has no other threads yet (later
//! tests start XRootD client threads; a child forked after that may not
//! start threads of its own under ThreadSanitizer).
class ForkShellExecutorFirst : public ::testing::Environment {
public:
  void SetUp() override
  {
    FakeDir();
    kiv::common::ShellCmd cmd("true");
    cmd.wait(60);
  }
};

const auto* const gForkShellExecutorFirst =
  ::testing::AddGlobalTestEnvironment(new ForkShellExecutorFirst);

std::string ReadFile(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text)
{
  std::ofstream o(path, std::ios::binary | std::ios::trunc);
  o << text;
}

std::vector<std::string> Split(const std::string& s, char sep)
{
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);

  while (std::getline(in, cur, sep)) {
    out.push_back(cur);
  }

  return out;
}

class DumpTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_FALSE(FakeDir().empty());
    for (const char* f : {"calls.log", "proto.out", "proto.rc", "classic.out",
                          "classic.rc", "proto.dest", "classic.dest"}) {
      unlink((FakeDir() + "/" + f).c_str());
    }
  }

  void TearDown() override
  {
    kiv::fst::gConfig.SetManager("");
  }

  //! Copy-tool calls so far, each split at "|": XrdSecPROTOCOL, arguments
  std::vector<std::vector<std::string>> Calls() const
  {
    std::vector<std::vector<std::string>> calls;

    for (const auto& line : Split(ReadFile(FakeDir() + "/calls.log"), '\n')) {
      calls.push_back(Split(line, '|'));
    }

    return calls;
  }

  void Script(const char* form, const std::string& out, int rc)
  {
    WriteFile(FakeDir() + "/" + form + ".out", out);
    WriteFile(FakeDir() + "/" + form + ".rc", std::to_string(rc));
  }
};

} // namespace

TEST_F(DumpTest, RequestFormCopiesTheDump)
{
  Script("proto", "id=1&x=y\n", 0);
  std::string fn;
  LogWatch log;
  ASSERT_TRUE(FmdMgmHandler::ExecuteDumpmd("127.0.0.1:1094", 42, fn));
  ASSERT_EQ(fn.rfind("/tmp/kfstd.", 0), 0u) << fn;
  EXPECT_EQ(fn.size(), strlen("/tmp/kfstd.XXXXXX"));
  EXPECT_EQ(ReadFile(fn), "id=1&x=y\n");
  unlink(fn.c_str());
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].size(), 5u);
  EXPECT_EQ(calls[0][0], "sss");
  EXPECT_EQ(calls[0][1], "-f");
  EXPECT_EQ(calls[0][2], "-s");
  EXPECT_EQ(calls[0][4], fn);
  const std::string prefix = "root://127.0.0.1:1094//proc/admin/?mgm.cmd.proto=";
  ASSERT_EQ(calls[0][3].rfind(prefix, 0), 0u) << calls[0][3];
  std::string bytes;
  ASSERT_TRUE(kiv::common::SymKey::Base64Decode(
                calls[0][3].substr(prefix.size()), bytes));
  kiv::console::RequestProto req;
  ASSERT_TRUE(req.ParseFromString(bytes));
  EXPECT_EQ(req.format(), kiv::console::RequestProto::FUSE);
  ASSERT_TRUE(req.has_fs());
  ASSERT_TRUE(req.fs().has_dumpmd());
  EXPECT_EQ(req.fs().dumpmd().fsid(), 42u);
  EXPECT_EQ(req.fs().dumpmd().display(), kiv::console::DumpMdProto::MONITOR);
  EXPECT_TRUE(log.Has(LOG_DEBUG, "executed successfully"));
}

TEST_F(DumpTest, ClassicFormAfterAFailedRequestForm)
{
  Script("proto", "partial", 3);
  Script("classic", "id=2\n", 0);
  std::string fn;
  LogWatch log;
  ASSERT_TRUE(FmdMgmHandler::ExecuteDumpmd("mgm.example.org:1094", 7, fn));
  EXPECT_EQ(ReadFile(fn), "id=2\n");
  unlink(fn.c_str());
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_EQ(calls[1].size(), 5u);
  EXPECT_EQ(calls[1][3], "root://mgm.example.org:1094//proc/admin/?&mgm.format="
            "fuse&mgm.cmd=fs&mgm.subcmd=dumpmd&mgm.dumpmd.option=m&mgm.fsid=7");
  EXPECT_EQ(calls[1][4], fn);
  EXPECT_TRUE(log.Has(LOG_ERR, " returned 3"));
  EXPECT_TRUE(log.Has(LOG_INFO, "msg=\"falling back to classic dumpmd command\""));
}

TEST_F(DumpTest, BothFormsFailLeavesNoFile)
{
  Script("proto", "x", 1);
  Script("classic", "y", 2);
  std::string fn = "stale";
  LogWatch log;
  EXPECT_FALSE(FmdMgmHandler::ExecuteDumpmd("127.0.0.1:1094", 7, fn));
  EXPECT_EQ(fn, "");
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(fs::exists(calls[1][4])) << calls[1][4];
  EXPECT_TRUE(log.Has(LOG_ERR, " returned 2"));
}

TEST_F(DumpTest, ManagerAddressIsCheckedBeforeAnyCommand)
{
  std::string fn;
  LogWatch log;

  for (const char* bad : {"x\"; touch /tmp/kiv_pwned; \"", "$(id)", "h:1 -x",
                          "h/../p"}) {
    EXPECT_FALSE(FmdMgmHandler::ExecuteDumpmd(bad, 7, fn)) << bad;
  }

  // neither given nor configured
  EXPECT_FALSE(FmdMgmHandler::ExecuteDumpmd("", 7, fn));
  EXPECT_TRUE(Calls().empty());
  EXPECT_TRUE(log.Has(LOG_ERR, "invalid manager address for dumpmd"));
  EXPECT_TRUE(log.Has(LOG_ERR, "no manager info available"));
  // the configured one when none is given
  Script("proto", "", 0);
  kiv::fst::gConfig.SetManager("cfgmgm:2000");
  ASSERT_TRUE(FmdMgmHandler::ExecuteDumpmd("", 7, fn));
  unlink(fn.c_str());
  ASSERT_EQ(Calls().size(), 1u);
  EXPECT_EQ(Calls()[0][3].rfind("root://cfgmgm:2000//proc/admin/", 0), 0u);
}

namespace {
std::string Line(uint64_t fid, uint64_t size, const std::string& loc)
{
  return "id=" + std::to_string(fid) + "&cid=3&ctime=10&ctime_ns=0&mtime=11"
         "&mtime_ns=0&size=" + std::to_string(size) + "&checksum=aabbccdd"
         "&lid=1048850&uid=5&gid=6&location=" + loc;
}
}

TEST_F(DumpTest, ResyncAllMgmAppliesEveryLineAndReportsBadOnes)
{
  const uint32_t fsid = 4;
  const uint64_t U = FmdHelper::UNDEF;
  ResyncTestStore store;
  // what the disk pass left: two replicas seen on disk, both flagged orphan
  store.PutDiskRecord(0x100, fsid, 50, FmdHelper::kOrphan);
  store.PutDiskRecord(0x101, fsid, 60, FmdHelper::kOrphan);
  // an old manager view that must be forgotten
  {
    FmdHelper f(0x101, fsid);
    f.mProtoFmd = store.Rec(0x101, fsid);
    f.mProtoFmd.set_mgmsize(999);
    f.mProtoFmd.set_locations("4,");
    store.mRecords[{0x101, fsid}] = f.mProtoFmd;
  }
  store.PutDiskRecord(0x104, fsid, 80);
  store.mFailPuts.insert(0x104);  // stored, but refuses the update
  store.mFailPuts.insert(0x107);  // cannot even be created
  const std::string nul_line = Line(0x105, 1, "4") + std::string(1, '\0') +
                               "&gid=1";
  const std::string dump =
    Line(0x100, 50, "4,5") + "\n" +         // on disk and listed
    "garbage without pairs\n" +
    Line(0x102, 70, "4") + "\n" +           // listed, not on disk
    "\n" +                                   // empty line
    "id=7&cid=3&size=1\n" +                 // required keys missing
    Line(0x103, 0, "!4,5") + "\n" +         // zero size, unlinked here
    Line(0, 5, "4") + "\n" +                // no file id
    Line(0x104, 80, "4") + "\n" +           // the store refuses the update
    Line(0x107, 80, "4") + "\n" +           // the store cannot create it
    nul_line + "\n" +
    Line(0x106, 90, "4");                   // last line without newline
  Script("proto", dump, 0);
  LogWatch log;
  ASSERT_TRUE(store.ResyncAllMgm(fsid, "127.0.0.1:1094"));
  EXPECT_FALSE(store.mSyncing.at(fsid));
  // the dump file is gone
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(fs::exists(calls[0][4]));
  struct Expect {
    uint64_t fid;
    int64_t layouterror;
    uint64_t mgmsize;
    uint64_t disksize;
  } expect[] = {
    {0x100, 0, 50, 50},
    {0x101, FmdHelper::kOrphan, U, 60},      // not listed: stays an orphan
    {0x102, FmdHelper::kMissing, 70, U},
    {0x103, FmdHelper::kUnregistered | FmdHelper::kMissing, 0, U},
    {0x106, FmdHelper::kMissing, 90, U},
  };

  for (const auto& e : expect) {
    SCOPED_TRACE(e.fid);
    ASSERT_TRUE(store.Has(e.fid, fsid));
    const auto& r = store.Rec(e.fid, fsid);
    EXPECT_EQ(r.layouterror(), e.layouterror);
    EXPECT_EQ(r.mgmsize(), e.mgmsize);
    EXPECT_EQ(r.disksize(), e.disksize);
  }

  EXPECT_EQ(store.Rec(0x101, fsid).locations(), "");
  EXPECT_EQ(store.Rec(0x100, fsid).locations(), "4,5,");
  EXPECT_EQ(store.Rec(0x100, fsid).mgmchecksum(), "aabbccdd");
  EXPECT_EQ(store.Rec(0x103, fsid).locations(), "5,");
  EXPECT_FALSE(store.Has(0, fsid));
  EXPECT_FALSE(store.Has(7, fsid));
  EXPECT_FALSE(store.Has(0x105, fsid));
  // every bad line is named in an error line
  EXPECT_EQ(log.Count(LOG_ERR, "msg=\"failed to convert\""), 5u) << log.Dump();
  EXPECT_TRUE(log.Has(LOG_ERR, "entry=\"garbage without pairs\""));
  EXPECT_TRUE(log.Has(LOG_ERR, "entry=\"id=7&cid=3&size=1\""));
  EXPECT_TRUE(log.Has(LOG_ERR, "entry=\"\""));
  EXPECT_TRUE(log.Has(LOG_ERR, "msg=\"failed to update fmd\" entry=\"" +
                      Line(0x104, 80, "4") + "\""));
  EXPECT_TRUE(log.Has(LOG_ERR, "msg=\"failed to get/create fmd\" enrty=\"" +
                      Line(0x107, 80, "4") + "\""));
  EXPECT_FALSE(store.Has(0x107, fsid));
  EXPECT_EQ(store.Rec(0x104, fsid).mgmsize(), U);
  EXPECT_EQ(log.Count(LOG_WARNING, "found missing replica"), 3u);
}

TEST_F(DumpTest, ResyncAllMgmFailures)
{
  {
    ResyncTestStore store;
    store.mFailReset = true;
    Script("proto", Line(0x5, 10, "2") + "\n", 0);
    LogWatch log;
    EXPECT_FALSE(store.ResyncAllMgm(2, "127.0.0.1:1094"));
    EXPECT_FALSE(store.mSyncing.at(2));
    EXPECT_TRUE(log.Has(LOG_ERR, "failed to reset the mgm information"));
    EXPECT_FALSE(store.Has(0x5, 2));
  }
  {
    ResyncTestStore store;
    store.PutDiskRecord(0x5, 2, 10);
    store.mSyncing[2] = true;
    Script("proto", "", 9);
    Script("classic", "", 9);
    EXPECT_FALSE(store.ResyncAllMgm(2, "127.0.0.1:1094"));
    EXPECT_FALSE(store.mSyncing.at(2));
    EXPECT_EQ(store.Rec(0x5, 2).disksize(), 10u);
  }
}

TEST_F(DumpTest, ResyncAllMgmProgressLines)
{
  ResyncTestStore store;
  std::string dump;

  for (uint64_t fid = 1; fid <= 20000; ++fid) {
    dump += Line(fid, fid, "1") + "\n";
  }

  Script("proto", dump, 0);
  LogWatch log;
  ASSERT_TRUE(store.ResyncAllMgm(1, "127.0.0.1:1094"));
  EXPECT_EQ(store.mRecords.size(), 20000u);
  EXPECT_TRUE(log.Has(LOG_INFO, "msg=\"synced files so far\" nfiles=10000 fsid=1"));
  EXPECT_TRUE(log.Has(LOG_INFO, "msg=\"synced files so far\" nfiles=20000 fsid=1"));
}

// A resync that got no usable dump forgets nothing of the manager view and
// fails: the copy tool reports success but the dump vanished, or is no
// readable file.
TEST_F(DumpTest, ResyncAllMgmWithoutDumpKeepsTheManagerView)
{
  for (const char* dest : {"missing", "directory"}) {
    SCOPED_TRACE(dest);
    ResyncTestStore store;
    const uint32_t fsid = 2;
    store.PutDiskRecord(0x5, fsid, 10);
    FmdHelper f(0x5, fsid);
    f.mProtoFmd = store.Rec(0x5, fsid);
    f.mProtoFmd.set_mgmsize(10);
    f.mProtoFmd.set_locations("2,");
    ASSERT_TRUE(store.LocalPutFmd(0x5, fsid, f));
    store.mSyncing[fsid] = true;
    Script("proto", Line(0x5, 10, "2") + "\n", 0);
    WriteFile(FakeDir() + "/proto.dest", dest);
    LogWatch log;
    EXPECT_FALSE(store.ResyncAllMgm(fsid, "127.0.0.1:1094"));
    EXPECT_FALSE(store.mSyncing.at(fsid));
    EXPECT_EQ(store.Rec(0x5, fsid).mgmsize(), 10u);
    EXPECT_EQ(store.Rec(0x5, fsid).locations(), "2,");
    EXPECT_TRUE(log.Has(LOG_ERR, "metadata dump")) << log.Dump();
    auto calls = Calls();
    ASSERT_FALSE(calls.empty());
    const std::string fn = calls.back().back();
    std::error_code ec;
    fs::remove(fn, ec);
  }
}
