// Boot of a node file system in-process: the boot checks and refusals, the
// label files, the record store attach or conversion, the resync steps, the
// directories the boot makes and the boot thread management.
//
// Every scratch directory lies on the root device here, so the boot's
// root-partition rule applies: a root needs its ".kivfsuuid" label first.
// The boot demands roots owned by uid 2 with owner rwx: the tests chown their
// roots (they run as root).
#include "fst/Config.hh"
#include "fst/filemd/FmdAttrHandler.hh"
#include "fst/filemd/FmdDbMapHandler.hh"
#include "fst/node/XrdFstOfs.hh"
#include "fst/storage/FileSystem.hh"
#include "fst/storage/StorageService.hh"
#include "fst/utils/FSPathHandler.hh"
#include "standin/libXrdMqClient/XrdMqMessaging.hh"
#include "tests/fst/filemd/TestLog.hh"
#include "tests/fst/storage/FsTestDir.hh"
#include "tests/fst/storage/StorageTestUtils.hh"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

using kiv::common::BootStatus;
using kiv::fst::FileSystem;
using kiv::fst::Storage;
namespace fs = std::filesystem;

namespace {

// Both the registered file system and the matching label files take their uuid from here, so a
// test spoils the match by writing different label text.
const char* kUuid = "5f1c7e9a-3b2d-4c11-9a0e-1234567890ab";

// Reads raw bytes past any NUL, which matters because the uuid label ends in one. A file that
// cannot be opened yields an empty string, so a missing label shows up as a failed comparison.
std::string ReadAll(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream is a temporary, closed at the end of the statement, so the content is in the file
// before the next boot reads it. Old content is truncated.
void WriteFile(const std::string& path, const std::string& content)
{
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Gives each test a data root, a metadata directory and a storage with file system 7 registered
// but not yet booted. The boot also reads process-wide state (the record handler, the manager
// name, the tool directory), so SetUp replaces it and TearDown puts it back for the tests that
// follow.
class BootTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    mDir = kiv::test::FreshTestDir("boot");
    ASSERT_FALSE(mDir.empty());
    mRoot = mDir + "/data07";
    mMeta = mDir + "/md";
    fs::create_directories(mRoot);
    fs::create_directories(mMeta);
    ASSERT_EQ(chown(mRoot.c_str(), 2, 2), 0);
    ASSERT_EQ(chmod(mRoot.c_str(), 0700), 0);
    mTools = mDir + "/tools";
    fs::create_directories(mTools);
    kiv::test::WriteTool(mTools + "/kiv-iobw", "echo 300\n");
    kiv::test::WriteTool(mTools + "/kiv-iops", "echo 900\n");
    FileSystem::SetIoPingToolDir(mTools);
    // Kept before the swap, since TearDown has to hand this same handler back to the global
    // object.
    mSavedHandler = kiv::fst::gOFS.mFmdHandler;
    kiv::fst::gOFS.mFmdHandler = std::make_shared<kiv::fst::FmdDbMapHandler>();
    // With a manager already known the boot does not sit in its wait for one; the manager wait
    // test clears the name again.
    kiv::fst::gConfig.SetManager("localhost:1094");
    mRealm = std::make_unique<kiv::mq::MessagingRealm>(&mSom, nullptr, nullptr,
                                                        nullptr);
    mStorage = kiv::test::MakeStorage(mMeta);
    mFs = kiv::test::RegisterFs(*mStorage, 7, mRoot, mRealm.get(), kUuid);
  }

  void TearDown() override
  {
    // The storage goes first, while the handler and manager its file systems booted with are still
    // in place.
    mStorage->Shutdown();
    mStorage.reset();
    kiv::fst::gOFS.mFmdHandler = mSavedHandler;
    kiv::fst::gConfig.SetManager("");
    FileSystem::SetIoPingToolDir("");
    std::error_code ec;
    // The error_code overload does not throw on a filesystem error, so a leftover file cannot turn
    // a passed test into a failed one.
    fs::remove_all(mDir, ec);
  }

  // Writes the text byte for byte, so the caller chooses the ending: a NUL, a line feed or
  // nothing.
  void UuidLabel(const std::string& text)
  {
    WriteFile(mRoot + "/.kivfsuuid", text);
  }

  // Checks the status value and the published keys together, because a failed boot must report the
  // same outcome through both. The keys hold text, hence the conversion of errc.
  void ExpectFailure(int errc, const std::string& msg)
  {
    EXPECT_EQ(mFs->GetStatus(), BootStatus::kBootFailure);
    EXPECT_EQ(mFs->GetString("stat.boot"), "bootfailure");
    EXPECT_EQ(mFs->GetString("stat.errc"), std::to_string(errc));
    EXPECT_EQ(mFs->GetString("stat.errmsg"), msg);
  }

  std::string mDir, mRoot, mMeta, mTools;
  // Declared ahead of the realm that is built on its address: members are destroyed in reverse
  // order, so the realm goes first.
  XrdMqSharedObjectManager mSom;
  std::unique_ptr<kiv::mq::MessagingRealm> mRealm;
  std::unique_ptr<Storage> mStorage;
  // Owned by mStorage, whose Shutdown() deletes it; the pointer must not be used after that call.
  FileSystem* mFs {nullptr};
  std::shared_ptr<kiv::fst::FmdHandler> mSavedHandler;
};

} // namespace

TEST_F(BootTest, BootsALabelledRoot)
{
  UuidLabel(std::string(kUuid) + '\0');
  // "0" asks for a plain boot with neither resync; the two skip messages below confirm that both
  // steps were passed over.
  mFs->SetString("bootcheck", "0", false);
  kiv::test::LogWatch log;
  mStorage->Boot(mFs);
  EXPECT_EQ(mFs->GetStatus(), BootStatus::kBooted) << log.Dump();
  EXPECT_EQ(mFs->GetString("stat.boot"), "booted");
  EXPECT_EQ(mFs->GetString("stat.errc"), "0");
  EXPECT_EQ(mFs->GetString("bootcheck"), "0");
  EXPECT_NE(mFs->GetLongLong("stat.bootdonetime"), 0);
  EXPECT_EQ(ReadAll(mRoot + "/.kivfsid"), "7");
  EXPECT_EQ(ReadAll(mRoot + "/.kivfsuuid"), std::string(kUuid) + '\0');

  for (const char* d : {"/.kivtransaction", "/.kivorphans"}) {
    struct stat st;
    // lstat does not follow links, so a symlink to a directory would fail the S_ISDIR check.
    ASSERT_EQ(lstat((mRoot + d).c_str(), &st), 0) << d;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask keeps the setuid, setgid and sticky bits, so a stray special bit fails the
    // comparison too.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << d;
    EXPECT_EQ(st.st_uid, 2u);
    EXPECT_EQ(st.st_gid, 2u);
  }

  EXPECT_TRUE(fs::is_directory(mMeta + "/fmd.0007.LevelDB"));
  EXPECT_EQ(mFs->getSeqBandwidth(), 300);
  EXPECT_EQ(mFs->getIOPS(), 900);
  EXPECT_TRUE(log.Has(LOG_INFO, "msg=\"manager known\" "
                      "manager=\"localhost:1094\""));
  EXPECT_TRUE(log.Has(LOG_INFO, "msg=\"skipped disk synchronisization\" "
                      "fsid=7"));
  EXPECT_TRUE(log.Has(LOG_INFO, "msg=\"skip mgm resynchronization\" fsid=7"));
  EXPECT_TRUE(log.Has(LOG_INFO, "msg=\"finished boot procedure\" fsid=7"));
  {
    // The map is shared state of the global object, so it is read under its own mutex; the braces
    // release the lock before the next boot.
    XrdSysMutexHelper lock(kiv::fst::gOFS.OpenFidMutex);
    EXPECT_EQ(kiv::fst::gOFS.WNoDeleteOnCloseFid.count(7), 1u);
  }
  // a second boot of the booted file system keeps the labels and boots again
  mStorage->Boot(mFs);
  // The first boot wrote the id label, so this one has two labels to compare instead of the uuid
  // alone.
  EXPECT_EQ(mFs->GetStatus(), BootStatus::kBooted);
  EXPECT_EQ(ReadAll(mRoot + "/.kivfsid"), "7");
}

TEST_F(BootTest, AccessRefusals)
{
  UuidLabel(std::string(kUuid) + '\0');
  // Each row makes the root unusable in its own way. Owner 3 with mode 0777 is still refused
  // although anyone could write there: ownership itself is checked, not just whether access would
  // work. Owner 2 with 0500 lacks the owner write bit and gives EPERM.
  struct Case {
    uid_t uid;
    mode_t mode;
    int errc;
  } cases[] = {
    {0, 0700, ENOTCONN},
    {2, 0500, EPERM},
    {0, 0500, EPERM}, // both: the permission error wins
    {3, 0777, ENOTCONN},
  };

  for (const auto& c : cases) {
    ASSERT_EQ(chown(mRoot.c_str(), c.uid, 2), 0);
    ASSERT_EQ(chmod(mRoot.c_str(), c.mode), 0);
    mStorage->Boot(mFs);
    SCOPED_TRACE(c.uid);
    ExpectFailure(c.errc, "cannot have <rw> access");
  }

  // After four refused boots there is still no id label, so the access check comes before any
  // label is written.
  EXPECT_FALSE(fs::exists(mRoot + "/.kivfsid"));
}

TEST_F(BootTest, RootPartitionNeedsTheUuidLabel)
{
  // no label at all: refused on the root device
  mStorage->Boot(mFs);
  ExpectFailure(5, "filesystem is on the root partition without or wrong "
                "<uuid> label file .kivfsuuid");
  // A refused boot must not create the labels itself, or simply repeating it would get past the
  // root partition rule.
  EXPECT_FALSE(fs::exists(mRoot + "/.kivfsid"));
  EXPECT_FALSE(fs::exists(mRoot + "/.kivfsuuid"));
  // a wrong uuid: the same, label untouched
  UuidLabel("other-uuid");
  mStorage->Boot(mFs);
  ExpectFailure(5, "filesystem is on the root partition without or wrong "
                "<uuid> label file .kivfsuuid");
  EXPECT_EQ(ReadAll(mRoot + "/.kivfsuuid"), "other-uuid");
  // the uuid with a trailing line feed matches, without an id file
  UuidLabel(std::string(kUuid) + "\n");
  mStorage->Boot(mFs);
  EXPECT_EQ(mFs->GetStatus(), BootStatus::kBooted);
}

TEST_F(BootTest, DifferentIdLabelOnTheRootDevice)
{
  // on the root device the uuid rule compares an existing id label too
  UuidLabel(std::string(kUuid) + '\0');
  // The uuid label is right and only the id differs, 8 against 7, yet the boot reports the same
  // root partition message as for a missing uuid.
  WriteFile(mRoot + "/.kivfsid", "8");
  mStorage->Boot(mFs);
  ExpectFailure(5, "filesystem is on the root partition without or wrong "
                "<uuid> label file .kivfsuuid");
  EXPECT_EQ(ReadAll(mRoot + "/.kivfsid"), "8");
  EXPECT_FALSE(fs::exists(mRoot + "/.kivtransaction"));
}

TEST_F(BootTest, DifferentLabelOffTheRootDeviceFailsAndStays)
{
  // Another device is needed for the label step itself: the memory file
  // system of /dev/shm serves (no direct I/O or attributes are used before
  // the label step)
  struct stat root_st, shm_st;

  // The label step is reached only on a device other than the root one. If either stat fails or
  // both device numbers are equal, the root partition rule would answer first and the test would
  // prove nothing.
  if (stat("/", &root_st) || stat("/dev/shm", &shm_st) ||
      root_st.st_dev == shm_st.st_dev) {
    GTEST_SKIP() << "no second device for the label test";
  }

  char tmpl[] = "/dev/shm/kivboot.XXXXXX";
  // mkdtemp writes the generated name into the array, so tmpl must be writable and is copied to
  // root only afterwards.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  ASSERT_EQ(chown(root.c_str(), 2, 2), 0);
  ASSERT_EQ(chmod(root.c_str(), 0700), 0);
  auto* other = kiv::test::RegisterFs(*mStorage, 9, root, mRealm.get(), kUuid);

  // Each pair spoils one label and keeps the other right: id 8 with the matching uuid, then id 9
  // with a foreign uuid. The expected message names the configured values both times, not the ones
  // found on disk.
  for (const auto& [id, uuid] : std::vector<std::pair<std::string,
       std::string>> {{"8", std::string(kUuid) + '\0'}, {"9", "other-uuid"}}) {
    WriteFile(root + "/.kivfsid", id);
    WriteFile(root + "/.kivfsuuid", uuid);
    mStorage->Boot(other);
    EXPECT_EQ(other->GetStatus(), BootStatus::kBootFailure);
    EXPECT_EQ(other->GetString("stat.errc"), "14");
    EXPECT_EQ(other->GetString("stat.errmsg"), std::string(
                "filesystem has a different label (fsid=9, uuid=") + kUuid +
              ") than the configuration");
    // The labels must survive the refusal: if the boot rewrote them, the next one would accept a
    // disk that belongs to another file system.
    EXPECT_EQ(ReadAll(root + "/.kivfsid"), id);
    EXPECT_EQ(ReadAll(root + "/.kivfsuuid"), uuid);
    EXPECT_FALSE(fs::exists(root + "/.kivtransaction"));
  }

  // without labels it passes and writes them
  fs::remove(root + "/.kivfsid");
  // Both files have to go, since the last pair left a foreign uuid that would fail this boot as
  // well.
  fs::remove(root + "/.kivfsuuid");
  mStorage->Boot(other);
  EXPECT_EQ(other->GetStatus(), BootStatus::kBooted);
  EXPECT_EQ(ReadAll(root + "/.kivfsid"), "9");
  EXPECT_EQ(ReadAll(root + "/.kivfsuuid"), std::string(kUuid) + '\0');
  std::error_code ec;
  // This root lies outside mDir, so TearDown does not remove it.
  fs::remove_all(root, ec);
}

TEST_F(BootTest, LabelFileSymlinkIsNotFollowed)
{
  UuidLabel(std::string(kUuid) + '\0');
  const std::string target = mDir + "/elsewhere";
  // The target holds the correct id, so a boot that followed the link would find a match and
  // succeed. The failure therefore comes from the link itself.
  WriteFile(target, "7");
  ASSERT_EQ(symlink(target.c_str(), (mRoot + "/.kivfsid").c_str()), 0);
  mStorage->Boot(mFs);
  EXPECT_EQ(mFs->GetStatus(), BootStatus::kBootFailure);
  EXPECT_EQ(ReadAll(target), "7");
}

TEST(BootLabels, CheckLabelTable)
{
  const std::string dir = kiv::test::FreshTestDir("labels");
  struct Case {
    const char* id;      // nullptr: no file
    const char* uuid;    // nullptr: no file (bytes up to the first NUL given)
    // Bytes to write, counting the terminator: "u-1" with 4 includes its NUL, and "u-1\0junk" with
    // 8 puts four bytes behind the NUL that the comparison must ignore.
    size_t uuid_len;
    // The two flags matter only when their file is missing. With no id file, fail_nouuid alone
    // still passes because the uuid file exists, while fail_noid turns the same files into a
    // failure.
    bool fail_noid;
    bool fail_nouuid;
    bool expect;
  } cases[] = {
    {"12", "u-1", 4, false, false, true},
    {"12\n", "u-1\n", 4, false, false, true},
    {"12", "u-1\0junk", 8, false, false, true},
    {"13", "u-1", 4, false, false, false},
    {"12", "u-2", 4, false, false, false},
    {nullptr, "u-1", 4, false, true, true},
    {nullptr, "u-1", 4, true, false, false},
    {"12", nullptr, 0, false, false, true},
    {"12", nullptr, 0, false, true, false},
    {nullptr, nullptr, 0, false, false, true},
  };
  int n = 0;

  for (const auto& c : cases) {
    // A fresh directory per row (c0, c1, ...) keeps the label of one row from standing in for a
    // file the next row leaves out.
    const std::string root = dir + "/c" + std::to_string(n++);
    fs::create_directories(root);

    if (c.id) {
      WriteFile(root + "/.kivfsid", c.id);
    }

    if (c.uuid) {
      // The constructor with a length is needed here; the plain one would stop at the first NUL
      // and drop the bytes after it.
      WriteFile(root + "/.kivfsuuid", std::string(c.uuid, c.uuid_len));
    }

    EXPECT_EQ(Storage::CheckLabel(root, 12, "u-1", c.fail_noid,
                                  c.fail_nouuid), c.expect) << root;
  }

  // remote paths have no labels
  EXPECT_TRUE(Storage::CheckLabel("root://h//x", 12, "u-1", true, true));
  EXPECT_TRUE(Storage::FsLabel("root://h//x", 12, "u-1"));
  // FsLabel writes what is missing and keeps what exists
  const std::string root = dir + "/write";
  fs::create_directories(root);
  WriteFile(root + "/.kivfsid", "99");
  EXPECT_TRUE(Storage::FsLabel(root, 12, "u-1"));
  // FsLabel returns true although 99 differs from the 12 it was given: it does not judge existing
  // labels, which is the job of CheckLabel.
  EXPECT_EQ(ReadAll(root + "/.kivfsid"), "99");
  EXPECT_EQ(ReadAll(root + "/.kivfsuuid"), std::string("u-1\0", 4));
  EXPECT_FALSE(Storage::FsLabel(dir + "/missing", 12, "u-1"));
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST_F(BootTest, BootcheckOneResyncsFromDiskAndIsReset)
{
  UuidLabel(std::string(kUuid) + '\0');
  mFs->SetString("bootcheck", "1", false);
  kiv::test::LogWatch log;
  mStorage->Boot(mFs);
  EXPECT_EQ(mFs->GetStatus(), BootStatus::kBooted) << log.Dump();
  // The boot resets the key itself, so the disk resync is requested once and the next boot is a
  // plain one.
  EXPECT_EQ(mFs->GetString("bootcheck"), "0");
  EXPECT_TRUE(log.Has(LOG_INFO, "msg=\"finished disk synchronisation\" "
                      "fsid=7"));
  EXPECT_TRUE(log.Has(LOG_INFO, "msg=\"skip mgm resynchronization\" fsid=7"));
}

TEST_F(BootTest, AttributeStoreConvertsBeforeBooting)
{
  UuidLabel(std::string(kUuid) + '\0');
  // Replaces the database handler of the fixture before the boot, so the boot finds records kept
  // in attributes and has to convert them. The assertion below makes sure this starting point
  // holds.
  kiv::fst::gOFS.mFmdHandler = std::make_shared<kiv::fst::FmdAttrHandler>(
                                 new kiv::fst::FixedFSPathHandler(mRoot));
  ASSERT_FALSE(kiv::fst::gOFS.FmdOnDb());
  mStorage->Boot(mFs);
  EXPECT_EQ(mFs->GetStatus(), BootStatus::kBooted);
  // The conversion leaves its marker in the data root, while the resulting database goes to the
  // metadata directory.
  EXPECT_TRUE(fs::exists(mRoot + "/.kivattrconverted"));
  EXPECT_TRUE(fs::is_directory(mMeta + "/fmd.0007.LevelDB"));
}

TEST_F(BootTest, IdZeroStaysBooting)
{
  mFs->SetLocalId(0);
  mStorage->Boot(mFs);
  // No uuid label was written, so a boot that went on to the label check would end in
  // kBootFailure. Staying at kBooting shows that id 0 stops it earlier.
  EXPECT_EQ(mFs->GetStatus(), BootStatus::kBooting);
  // The file system was registered under 7, so its id is put back before TearDown shuts the
  // storage down.
  mFs->SetLocalId(7);
}

TEST_F(BootTest, BootThreadsOneAtATime)
{
  UuidLabel(std::string(kUuid) + '\0');
  EXPECT_FALSE(mStorage->RunBootThread(nullptr));
  {
    // a boot in progress: the request is discarded
    std::lock_guard<std::mutex> lock(mStorage->mBootingMutex);
    // Entering the id by hand imitates a running boot without a thread, which makes the refusal
    // below independent of timing.
    mStorage->mBootingSet.insert(7);
  }
  kiv::test::LogWatch log;
  EXPECT_FALSE(mStorage->RunBootThread(mFs));
  EXPECT_TRUE(log.Has(LOG_WARNING, "discard boot request: filesytem fsid=7 is "
                      "currently booting"));
  {
    std::lock_guard<std::mutex> lock(mStorage->mBootingMutex);
    // Without this the real request below would be discarded as well.
    mStorage->mBootingSet.erase(7);
  }
  ASSERT_TRUE(mStorage->RunBootThread(mFs));
  EXPECT_TRUE(log.Has(LOG_NOTICE, "msg=\"started boot thread\" fsid=7"));

  // wait until the boot thread has left the booting set (generous bound)
  for (int i = 0; i < 6000; ++i) {
    {
      // Taken anew in each pass and released before the sleep, because the boot thread needs the
      // same mutex to remove its id. The bound is 6000 passes of 10 ms, about a minute.
      std::lock_guard<std::mutex> lock(mStorage->mBootingMutex);

      if (mStorage->mBootingSet.empty()) {
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  {
    std::lock_guard<std::mutex> lock(mStorage->mBootingMutex);
    // The loop also ends when its bound runs out, so this tells a finished boot from a timeout.
    ASSERT_TRUE(mStorage->mBootingSet.empty());
  }
  {
    std::lock_guard<std::mutex> lock(mStorage->mThreadsMutex);
    // Checked without a further wait, so the boot thread has to leave mThreadSet no later than it
    // leaves mBootingSet.
    EXPECT_TRUE(mStorage->mThreadSet.empty());
  }
  EXPECT_EQ(mFs->GetStatus(), BootStatus::kBooted);
}

TEST_F(BootTest, ShutdownDeletesEveryFileSystem)
{
  // one fully registered file system (from the fixture) and one partially
  // registered one (vector only)
  auto* partial = new FileSystem(
    kiv::common::FileSystemLocator("localhost", 1095, mDir + "/partial"),
    mRealm.get());
  {
    kiv::common::RWMutexWriteLock wr(mStorage->mFsMutex, __FUNCTION__,
                                     __FILE__, __LINE__);
    // Handing the pointer to the vector also hands over ownership: Shutdown() deletes it, so the
    // test does not.
    mStorage->mFsVect.push_back(partial);
  }
  // The vector now holds two entries but the count stays at 1, so a partially registered file
  // system is not counted.
  EXPECT_EQ(mStorage->GetFSCount(), 1u);
  EXPECT_EQ(mStorage->GetStoragePath(7), mRoot);
  mFs->SetString("configstatus", "rw", false);
  EXPECT_EQ(mStorage->GetFileSystemConfig(7, "configstatus"), "rw");
  // An id that is not registered gives an empty string, not an error.
  EXPECT_EQ(mStorage->GetFileSystemConfig(8, "configstatus"), "");
  kiv::test::LogWatch log;
  mStorage->Shutdown();
  EXPECT_EQ(log.Count(LOG_WARNING, "msg=\"deleting file system\""), 2u)
      << log.Dump();
  EXPECT_TRUE(log.Has(LOG_WARNING, "msg=\"deleting file system\" fsid=7"));
  // The partial file system was never given an id, so it is logged as 0.
  EXPECT_TRUE(log.Has(LOG_WARNING, "msg=\"deleting file system\" fsid=0"));
  EXPECT_EQ(mStorage->GetFSCount(), 0u);
  EXPECT_EQ(mStorage->GetStoragePath(7), "");
  EXPECT_TRUE(mStorage->mFsVect.empty());
}

TEST_F(BootTest, MetadataOnTheDataDisk)
{
  UuidLabel(std::string(kUuid) + '\0');
  setenv("KIV_FST_FMD_ON_DATA_DISK", "1", 1);
  mStorage->Boot(mFs);
  // Boot runs in the calling thread, so the variable can be dropped as soon as it returns; left
  // set, it would redirect the metadata of later tests in this process.
  unsetenv("KIV_FST_FMD_ON_DATA_DISK");
  EXPECT_EQ(mFs->GetStatus(), BootStatus::kBooted);
  struct stat st;
  ASSERT_EQ(lstat((mRoot + "/.kivmd").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_TRUE(fs::is_directory(mRoot + "/.kivmd/fmd.0007.LevelDB"));
  // This absence also gives the last check its meaning: the database found there must come from
  // the second boot.
  EXPECT_FALSE(fs::exists(mMeta + "/fmd.0007.LevelDB"));
  // any other value keeps the node's metadata directory
  setenv("KIV_FST_FMD_ON_DATA_DISK", "yes", 1);
  mStorage->Boot(mFs);
  unsetenv("KIV_FST_FMD_ON_DATA_DISK");
  EXPECT_TRUE(fs::is_directory(mMeta + "/fmd.0007.LevelDB"));
}

TEST_F(BootTest, ManagerWaitStopsTheNodeAfterTwentyOnePasses)
{
  UuidLabel(std::string(kUuid) + '\0');
  kiv::fst::gConfig.SetManager("");
  // Shortens the pause of each waiting pass to 1 ms, so all twenty-one passes take a fraction of a
  // second.
  mStorage->mBootManagerWait = std::chrono::milliseconds(1);
  std::vector<int> stops;
  // the node's stop would end the process; here it records the call and
  // the manager becomes known, so the wait goes on and the boot completes
  mStorage->mBootStopHandler = [&stops](int sig) {
    stops.push_back(sig);
    kiv::fst::gConfig.SetManager("late.example:1094");
  };
  kiv::test::LogWatch log;
  mStorage->Boot(mFs);
  // One call with argument 1 is expected: naming the manager in the handler must end the wait, or
  // further passes could stop the node again.
  ASSERT_EQ(stops, std::vector<int> {1});
  EXPECT_EQ(log.Count(LOG_INFO, "msg=\"waiting to know manager\""), 21u);
  EXPECT_TRUE(log.Has(LOG_ALERT, "msg=\"didn't receive manager name, "
                      "aborting\""));
  EXPECT_TRUE(log.Has(LOG_INFO, "msg=\"manager known\" "
                      "manager=\"late.example:1094\""));
  EXPECT_EQ(mFs->GetStatus(), BootStatus::kBooted);
}
