// Boot check 2 of a node file system: the LevelDB records are cleared, the
// disk is resynchronised and then the whole file system is resynchronised
// from the manager's metadata dump (the scripted manager's copy tool, first
// on PATH, hands out the dump).
#include "common/ShellCmd.hh"
#include "fst/Config.hh"
#include "fst/filemd/FmdDbMapHandler.hh"
#include "fst/node/XrdFstOfs.hh"
#include "fst/storage/FileSystem.hh"
#include "fst/storage/StorageService.hh"
#include "standin/libXrdMqClient/XrdMqMessaging.hh"
#include "tests/fst/filemd/TestLog.hh"
#include "tests/fst/storage/FsTestDir.hh"
#include "tests/fst/storage/StorageTestUtils.hh"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using kiv::common::BootStatus;
namespace fs = std::filesystem;

namespace {

const char* kUuid = "0b9e2f64-1111-4a2b-8c3d-abcdefabcdef";

//! Control directory of the scripted copy tool; PATH leads to the tool. Set
//! before the shell runner forks its executor (first command).
const std::string& FakeDir()
{
  static const std::string dir = [] {
    std::string d = kiv::test::FreshTestDir("fakemgm");
    setenv("KIV_FAKE_MGM_DIR", d.c_str(), 1);
    const char* path = getenv("PATH");
    std::string p = std::string(KIV_FAKE_MGM_BIN) + ":" + (path ? path : "");
    setenv("PATH", p.c_str(), 1);
    return d;
  }();
  return dir;
}

//! The shell runner's executor is forked before the tests start threads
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

std::string Line(uint64_t fid, uint64_t size, const std::string& loc)
{
  return "id=" + std::to_string(fid) + "&cid=3&ctime=10&ctime_ns=0&mtime=11"
         "&mtime_ns=0&size=" + std::to_string(size) + "&checksum=aabbccdd"
         "&lid=1048850&uid=5&gid=6&location=" + loc;
}

void WriteFile(const std::string& path, const std::string& content)
{
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string ReadAll(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class BootResyncTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_FALSE(FakeDir().empty());

    for (const char* f : {"calls.log", "proto.out", "proto.rc", "classic.out",
                          "classic.rc", "proto.dest", "classic.dest"}) {
      unlink((FakeDir() + "/" + f).c_str());
    }

    mDir = kiv::test::FreshTestDir("bootresync");
    mRoot = mDir + "/data07";
    mMeta = mDir + "/md";
    fs::create_directories(mRoot);
    fs::create_directories(mMeta);
    ASSERT_EQ(chown(mRoot.c_str(), 2, 2), 0);
    ASSERT_EQ(chmod(mRoot.c_str(), 0700), 0);
    WriteFile(mRoot + "/.kivfsuuid", std::string(kUuid) + '\0');
    kiv::fst::FileSystem::SetIoPingToolDir(mDir); // no tools there: 0 and 0
    mSaved = kiv::fst::gOFS.mFmdHandler;
    mDb = std::make_shared<kiv::fst::FmdDbMapHandler>();
    kiv::fst::gOFS.mFmdHandler = mDb;
    kiv::fst::gConfig.SetManager("127.0.0.1:1094");
    mRealm = std::make_unique<kiv::mq::MessagingRealm>(&mSom, nullptr, nullptr,
                                                        nullptr);
    mStorage = kiv::test::MakeStorage(mMeta);
    mFs = kiv::test::RegisterFs(*mStorage, 7, mRoot, mRealm.get(), kUuid);
  }

  void TearDown() override
  {
    mStorage->Shutdown();
    mStorage.reset();
    kiv::fst::gOFS.mFmdHandler = mSaved;
    mDb.reset();
    kiv::fst::gConfig.SetManager("");
    kiv::fst::FileSystem::SetIoPingToolDir("");
    std::error_code ec;
    fs::remove_all(mDir, ec);
  }

  //! A record of fid stored before the boot (the database attached)
  void StoreOldRecord(uint64_t fid)
  {
    ASSERT_TRUE(mDb->SetDBFile(mMeta.c_str(), 7));
    auto fmd = kiv::fst::FmdHandler::make_fmd_helper(fid, 7, 0, 0, 0);
    ASSERT_TRUE(mDb->Commit(fmd.get(), true));
    ASSERT_TRUE(mDb->LocalRetrieveFmd(fid, 7).first);
  }

  std::string mDir, mRoot, mMeta;
  XrdMqSharedObjectManager mSom;
  std::unique_ptr<kiv::mq::MessagingRealm> mRealm;
  std::unique_ptr<kiv::fst::Storage> mStorage;
  kiv::fst::FileSystem* mFs {nullptr};
  std::shared_ptr<kiv::fst::FmdDbMapHandler> mDb;
  std::shared_ptr<kiv::fst::FmdHandler> mSaved;
};

} // namespace

TEST_F(BootResyncTest, BootcheckTwoClearsAndResyncsFromTheManager)
{
  StoreOldRecord(0x20);
  WriteFile(FakeDir() + "/proto.out", Line(0x10, 42, "7"));
  mFs->SetString("bootcheck", "2", false);
  kiv::test::LogWatch log;
  mStorage->Boot(mFs);
  ASSERT_EQ(mFs->GetStatus(), BootStatus::kBooted) << log.Dump();
  EXPECT_EQ(mFs->GetString("bootcheck"), "0");
  EXPECT_TRUE(log.Has(LOG_INFO, "msg=\"finished disk synchronisation\" "
                      "fsid=7"));
  EXPECT_TRUE(log.Has(LOG_INFO, "msg=\"start mgm synchronisation\" fsid=7"));
  EXPECT_TRUE(log.Has(LOG_INFO, "msg=\"finished mgm synchronization\" "
                      "fsid=7"));
  // the old record was cleared, the manager's one arrived
  EXPECT_FALSE(mDb->LocalRetrieveFmd(0x20, 7).first);
  auto [found, fmd] = mDb->LocalRetrieveFmd(0x10, 7);
  ASSERT_TRUE(found);
  EXPECT_EQ(fmd.mProtoFmd.mgmsize(), 42u);
  // the dump was asked of the known manager for this file system
  const std::string calls = ReadAll(FakeDir() + "/calls.log");
  EXPECT_NE(calls.find("127.0.0.1:1094"), std::string::npos) << calls;
}

TEST_F(BootResyncTest, FailedManagerDumpFailsTheBoot)
{
  WriteFile(FakeDir() + "/proto.rc", "1");
  WriteFile(FakeDir() + "/classic.rc", "1");
  mFs->SetString("bootcheck", "2", false);
  mStorage->Boot(mFs);
  EXPECT_EQ(mFs->GetStatus(), BootStatus::kBootFailure);
  EXPECT_EQ(mFs->GetString("stat.errc"), "14");
  EXPECT_EQ(mFs->GetString("stat.errmsg"), "cannot resync the mgm meta data");
  // the key was reset before the resync: the next boot is a plain one
  EXPECT_EQ(mFs->GetString("bootcheck"), "0");
  mStorage->Boot(mFs);
  EXPECT_EQ(mFs->GetStatus(), BootStatus::kBooted);
}
