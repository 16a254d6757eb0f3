// The scanner's namespace pass asks the manager to drop ghost entries for
// real: the command goes through the node services' manager command call to
// the scripted manager (a real xrootd serving the command interface).
#include "console/commands/FsHelper.hh"
#include "standin/libKivCommon/SymKey.hh"
#include "tests/fst/filemd/TestLog.hh"
#include "tests/peers/ServerStart.hh"
#include "tests/fst/filemd/resync_MgmPeer.hh"
#include "tests/fst/scandir/ScanDirTestUtil.hh"

#include <XrdCl/XrdClDefaultEnv.hh>

#include <cstdlib>
#include <sstream>

using kiv::console::FsProto;
using kiv::console::RequestProto;
using kiv::fst::ScanDir;
using kiv::test::LogWatch;
using kiv::test::MgmPeer;
namespace fs = std::filesystem;

namespace {

constexpr kiv::fst::fsid_t kFsid = 3;

//! Recording services whose manager commands really go to a manager
class ManagerServices : public kiv::test::RecordingServices {
public:
  std::string GetManager() override { return manager; }

  int ExecuteManagerCommand(ICmdHelper& cmd) override
  {
    RecordingServices::ExecuteManagerCommand(cmd);
    return kiv::fst::ScanDirServices::ExecuteManagerCommand(cmd);
  }

  std::string manager;
};

//! Requests of the command-interface opens logged by the manager, in order
std::vector<RequestProto> Requests(const std::string& log)
{
  std::vector<RequestProto> out;
  std::istringstream in(log);
  std::string line;

  while (std::getline(in, line)) {
    const std::string tag = "mgm.cmd.proto=";
    const size_t p = line.find(tag);

    if (p == std::string::npos) {
      continue;
    }

    const size_t from = p + tag.size();
    const size_t to = line.find('&', from);
    std::string bytes;
    RequestProto req;

    if (kiv::common::SymKey::Base64Decode(
          line.substr(from, to == std::string::npos ? to : to - from),
          bytes) && req.ParseFromString(bytes)) {
      out.push_back(req);
    }
  }

  return out;
}

class ScanDirDropGhosts : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    auto* env = XrdCl::DefaultEnv::GetEnv();
    env->PutInt("ConnectionWindow", 1);
    env->PutInt("ConnectionRetry", 1);
    env->PutInt("StreamErrorWindow", 0);
    env->PutInt("RequestTimeout", 30);
  }

  void SetUp() override
  {
    unsetenv("KIVAUTHZ");
    mRoot = kiv::test::MakeXattrDir("kivdropghosts");

    if (mRoot.empty()) {
      GTEST_SKIP() << "no file system with user extended attributes";
    }

    const std::string err = mPeer.Start();

    if (!err.empty()) {
      KIV_SERVER_DID_NOT_START("scripted manager unavailable: " << err);
    }

    mHandler = std::make_unique<kiv::test::ScanRecordingHandler>(mRoot);
    mServices = std::make_shared<ManagerServices>();
    mServices->handler = mHandler.get();
    mServices->manager = mPeer.HostPort();
    mScanner = std::make_unique<ScanDir>(mRoot.c_str(), kFsid, nullptr, false,
                                         60, 0, true, mServices);
  }

  void TearDown() override
  {
    mScanner.reset();

    if (!mRoot.empty()) {
      fs::remove_all(mRoot);
    }
  }

  std::string mRoot;
  MgmPeer mPeer;
  std::unique_ptr<kiv::test::ScanRecordingHandler> mHandler;
  std::shared_ptr<ManagerServices> mServices;
  std::unique_ptr<ScanDir> mScanner;
};

} // namespace

// A file the namespace places here but no longer knows, missing on disk:
// one "fs dropghosts" request for this file system and file reaches the
// manager's administrator entry
TEST_F(ScanDirDropGhosts, AttachedGhostReachesManager)
{
  LogWatch watch;
  mPeer.ProcReply("mgm.proc.stdout=&mgm.proc.stderr=&mgm.proc.retc=0");
  mServices->sets["fsview:3:files"] = {0x25};
  mScanner->AccountMissing();
  const std::string log = mPeer.ProcLog();
  EXPECT_EQ(log.rfind("/proc/admin/?mgm.cmd.proto=", 0), 0u) << log;
  const auto reqs = Requests(log);
  ASSERT_EQ(reqs.size(), 1u) << log;
  ASSERT_EQ(reqs[0].fs().subcmd_case(), FsProto::kDropghosts);
  EXPECT_EQ(reqs[0].fs().dropghosts().fsid(), kFsid);
  ASSERT_EQ(reqs[0].fs().dropghosts().fids_size(), 1);
  EXPECT_EQ(reqs[0].fs().dropghosts().fids(0), 0x25u);
  EXPECT_FALSE(watch.Has(LOG_ERR, "msg=\"failed to drop ghost entry\""));
  EXPECT_FALSE(watch.Has(LOG_ERR, "failed to parse fs dropghosts command"));
}

// An unlinked replica the namespace no longer knows: removed locally and
// dropped at the manager
TEST_F(ScanDirDropGhosts, UnlinkedGhostReachesManager)
{
  mPeer.ProcReply("mgm.proc.stdout=&mgm.proc.stderr=&mgm.proc.retc=0");
  const std::string ghost = kiv::test::MakeDataFile(mRoot, 0x43, "c");
  mServices->sets["fsview:3:unlinked"] = {0x43};
  mScanner->CleanupUnlinked();
  EXPECT_FALSE(fs::exists(ghost));
  const auto reqs = Requests(mPeer.ProcLog());
  ASSERT_EQ(reqs.size(), 1u) << mPeer.ProcLog();
  EXPECT_EQ(reqs[0].fs().dropghosts().fsid(), kFsid);
  ASSERT_EQ(reqs[0].fs().dropghosts().fids_size(), 1);
  EXPECT_EQ(reqs[0].fs().dropghosts().fids(0), 0x43u);
}

// The manager refuses or cannot be reached: the drop is a failure, logged
TEST_F(ScanDirDropGhosts, RefusalAndFailureAreLogged)
{
  LogWatch watch;
  mPeer.ProcReply("mgm.proc.stdout=&mgm.proc.stderr=no such fs"
                  "&mgm.proc.retc=2");
  mServices->sets["fsview:3:files"] = {0x31};
  mScanner->AccountMissing();
  EXPECT_TRUE(watch.Has(LOG_ERR, "msg=\"failed to drop ghost entry\" "
                        "fxid=00000031 fsid=3"));
  EXPECT_EQ(Requests(mPeer.ProcLog()).size(), 1u);
  mPeer.ProcReply("@error 5 broken");
  EXPECT_FALSE(mScanner->DropGhostFid(kFsid, 0x31));
  mPeer.ProcReply("mgm.proc.stdout=&mgm.proc.stderr=&mgm.proc.retc=0");
  EXPECT_TRUE(mScanner->DropGhostFid(kFsid, 0x31));
  mPeer.Stop();
  EXPECT_FALSE(mScanner->DropGhostFid(kFsid, 0x31));
}
