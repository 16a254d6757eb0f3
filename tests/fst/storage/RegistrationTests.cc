// File-system registration in-process: partial, deferred and full
// registration, duplicates, unregistration (also while a boot runs), and the
// errors of file-system key changes without a file system.
#include "common/Logging.hh"
#include "fst/Config.hh"
#include "fst/ScanDir.hh"
#include "fst/node/XrdFstOfs.hh"
#include "fst/storage/FileSystem.hh"
#include "fst/storage/StorageService.hh"
#include "standin/libXrdMqClient/XrdMqMessaging.hh"
#include "tests/fst/storage/StorageTestUtils.hh"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

using kiv::common::BootStatus;
using kiv::fst::FileSystem;
using kiv::fst::gOFS;

namespace {

//! Every line the logging facility kept in its rings since the mark
class LogMark {
public:
  // Copies the line counters of the rings at construction, so lines logged before the mark stay
  // out of what Since() returns.
  LogMark() : mStart(Count()) {}

  // Joins the new lines ring by ring, so lines of different rings don't appear in the order they
  // were logged. The tests therefore only search the text for single messages. Calling it again
  // returns the same lines plus newer ones, because the mark doesn't move.
  std::string Since() const
  {
    auto& log = kiv::common::gLogging;
    std::lock_guard lock(log.gMutex);
    std::string all;

    for (int r = 0; r < kiv::common::Logging::kNumRings; ++r) {
      const uint64_t end = log.gLogCircularIndex[r];
      const uint64_t size = log.gCircularIndexSize;
      uint64_t from = mStart[r];

      // The counters run on without wrapping and a slot is the counter modulo the ring size. If
      // more lines came than the ring holds, the oldest were overwritten: with size 100, a mark at
      // 10 and an end at 150, reading starts at 50 and visits each slot once.
      if (end - from > size) {
        from = end - size;
      }

      for (uint64_t i = from; i < end; ++i) {
        all += log.gLogMemory[r][i % size] + "\n";
      }
    }

    return all;
  }

private:
  static kiv::common::Logging::LogCircularIndex Count()
  {
    auto& log = kiv::common::gLogging;
    std::lock_guard lock(log.gMutex);
    return log.gLogCircularIndex;
  }

  kiv::common::Logging::LogCircularIndex mStart;
};

// The storage path of a file system is what follows "/fst" in its queue path, here "/data01".
const std::string kQ1 = "/kiv/localhost:1095/fst/data01";
const std::string kQ2 = "/kiv/localhost:1095/fst/data02";

class Registration : public ::testing::Test {
protected:
  void SetUp() override
  {
    kiv::common::gLogging.SetLogPriority(LOG_INFO);
    char tmpl[] = "/var/tmp/kiv_fsreg.XXXXXX";
    // mkdtemp writes the chosen name over the X's, so tmpl has to be a writable array and not a
    // pointer to a literal.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    mDir = tmpl;
    // This storage starts no threads, so registrations and key changes happen only when a test
    // calls for them.
    mStorage = kiv::test::MakeStorage(mDir);
    // the node's realm over a shared-object manager of the test
    mSavedRealm = std::move(gOFS.mMessagingRealm);
    // The realm is handed the address of mSom, a fixture member, so it must not stay in the global
    // gOFS after the fixture is gone. TearDown takes it out again.
    gOFS.mMessagingRealm = std::make_unique<kiv::mq::MessagingRealm>(&mSom,
                           nullptr, nullptr, nullptr);
  }

  void TearDown() override
  {
    // The storage ends first, while the realm that was in place during its registrations still
    // exists. Putting the saved realm back afterwards destroys the test's own. Tests that call
    // Shutdown() themselves make this the second call on the same object.
    mStorage->Shutdown();
    mStorage.reset();
    gOFS.mMessagingRealm = std::move(mSavedRealm);
    // With an error code, a failed cleanup doesn't throw out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(mDir, ec);
  }

  //! The manager's side: a key of a file system's hash
  void Set(const std::string& queue, const std::string& key,
           const std::string& value)
  {
    // The hash has to exist before GetHash() is dereferenced below. Tests call this repeatedly for
    // one queue, and keys set earlier must survive. To play the change notification, they follow
    // it with ProcessFsConfigChange().
    mSom.CreateSharedHash(queue, "");
    std::shared_lock<std::shared_mutex> lock(mSom.HashMutex);
    mSom.GetHash(queue)->Set(key, value, false);
  }

  // Counts partially registered file systems too, unlike GetFSCount(), which stays 0 until one is
  // fully registered.
  size_t VectSize()
  {
    kiv::common::RWMutexReadLock rd(mStorage->mFsMutex, __FUNCTION__,
                                    __FILE__, __LINE__);
    return mStorage->mFsVect.size();
  }

  // The lock is released on return, so the pointer stays usable only because no other thread
  // unregisters file systems here. It is null when no fully registered file system has the id.
  FileSystem* Mapped(uint32_t id)
  {
    kiv::common::RWMutexReadLock rd(mStorage->mFsMutex, __FUNCTION__,
                                    __FILE__, __LINE__);
    return mStorage->GetFileSystemById(id);
  }

  std::string mDir;
  XrdMqSharedObjectManager mSom;
  std::unique_ptr<kiv::mq::MessagingRealm> mSavedRealm;
  std::unique_ptr<kiv::fst::Storage> mStorage;
};

} // namespace

// Walks one file system through its stages: without id and uuid it is only in the vector, with the
// id alone full registration is deferred, and the uuid then completes it and puts it in the map.
TEST_F(Registration, PartialThenDeferredThenFull)
{
  LogMark mark;
  // This key is neither id nor uuid, so registration sees fsid=0 and an empty uuid and stops at
  // the partial stage.
  Set(kQ1, "configstatus", "rw");
  mStorage->RegisterFileSystem(kQ1);
  EXPECT_EQ(VectSize(), 1u);
  EXPECT_EQ(mStorage->GetFSCount(), 0u);
  // the id alone does not register it fully
  Set(kQ1, "id", "5");
  mStorage->ProcessFsConfigChange(kQ1, "id");
  EXPECT_EQ(mStorage->GetFSCount(), 0u);
  Set(kQ1, "uuid", "uuid-5");
  mStorage->ProcessFsConfigChange(kQ1, "uuid");
  EXPECT_EQ(mStorage->GetFSCount(), 1u);
  FileSystem* fs = Mapped(5);
  ASSERT_NE(fs, nullptr);
  EXPECT_EQ(fs->getQueuePath(), kQ1);
  EXPECT_EQ(fs->GetLocalUuid(), "uuid-5");
  EXPECT_EQ(fs->GetStatus(), BootStatus::kDown);
  // the same queue path again changes nothing
  mStorage->RegisterFileSystem(kQ1);
  EXPECT_EQ(VectSize(), 1u);
  const std::string log = mark.Since();

  for (const std::string& line : {
         "msg=\"attempt file system registration\" qpath=\"" + kQ1 +
         "\" fsid=0 uuid=\"\"",
         "msg=\"partially register file system\" qpath=\"" + kQ1 + "\"",
         "msg=\"attempt file system registration\" qpath=\"" + kQ1 +
         "\" fsid=5 uuid=\"\"",
         "msg=\"defer file system registration\" qpath=\"" + kQ1 + "\"",
         "msg=\"fully register file system\" qpath=" + kQ1 +
         " fsid=5 uuid=\"uuid-5\"",
         "msg=\"process modification\" qpath=\"" + kQ1 + "\" key=\"uuid\"",
         "msg=\"file system is already registered\" qpath=" + kQ1}) {
    // Each message is looked up in the whole text, so this proves that it was logged, not in which
    // order.
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

// Two queue paths claim id 5. The first keeps the map entry and the second stays in the vector
// only, so removal must go by the object and not just by the id, or dropping the second would
// unmap the first.
TEST_F(Registration, DuplicateIdStaysPartialAndUnregistersAlone)
{
  Set(kQ1, "id", "5");
  Set(kQ1, "uuid", "uuid-a");
  Set(kQ2, "id", "5");
  Set(kQ2, "uuid", "uuid-b");
  mStorage->RegisterFileSystem(kQ1);
  LogMark mark;
  mStorage->RegisterFileSystem(kQ2);
  EXPECT_NE(mark.Since().find("msg=\"trying to register an already existing "
                              "file system\" fsid=5 uuid=\"uuid-b\""),
            std::string::npos) << mark.Since();
  EXPECT_EQ(VectSize(), 2u);
  ASSERT_NE(Mapped(5), nullptr);
  EXPECT_EQ(Mapped(5)->getQueuePath(), kQ1);
  // removing the duplicate leaves the registered one
  LogMark mark2;
  // Id 5 is in the map but belongs to the object of kQ1, which is why this removal reports its
  // file system as missing from the map and still deletes it.
  mStorage->UnregisterFileSystem(kQ2);
  EXPECT_NE(mark2.Since().find("msg=\"file system missing from map\" qpath=" +
                               kQ2), std::string::npos) << mark2.Since();
  EXPECT_NE(mark2.Since().find("msg=\"deleting file system\" qpath=" + kQ2),
            std::string::npos);
  EXPECT_EQ(VectSize(), 1u);
  ASSERT_NE(Mapped(5), nullptr);
  EXPECT_EQ(Mapped(5)->getQueuePath(), kQ1);
  mStorage->UnregisterFileSystem(kQ1);
  EXPECT_EQ(VectSize(), 0u);
  EXPECT_EQ(mStorage->GetFSCount(), 0u);
  LogMark mark3;
  // Removing a path that is no longer registered only logs a message.
  mStorage->UnregisterFileSystem(kQ1);
  EXPECT_NE(mark3.Since().find("msg=\"file system is already removed\" qpath=" +
                               kQ1), std::string::npos);
}

TEST_F(Registration, UnparsableQueuePathRegistersNothing)
{
  // The three paths fail for different reasons: no storage path after "/fst", no host:port pair,
  // and a port above the 16-bit limit of 65535.
  for (const std::string q : {"/kiv/localhost:1095/fst", "/kiv/nohostport/fst/a",
                              "/kiv/localhost:99999/fst/a"}) {
    LogMark mark;
    mStorage->RegisterFileSystem(q);
    EXPECT_NE(mark.Since().find("msg=\"failed to parse queuepath\" qpath=" + q),
              std::string::npos) << q;
  }

  EXPECT_EQ(VectSize(), 0u);
}

TEST_F(Registration, KeyChangesWithoutFileSystem)
{
  LogMark mark;
  mStorage->ProcessFsConfigChange(kQ1, "scanrate");
  // Even the id key, which can complete a registration, doesn't create a file system for a queue
  // path that was never registered. It has a message of its own.
  mStorage->ProcessFsConfigChange(kQ1, "id");
  const std::string log = mark.Since();
  EXPECT_NE(log.find("msg=\"no file system for modification\" qpath=\"" + kQ1 +
                     "\" key=\"scanrate\""), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"no file system for id modification\" qpath=\"" +
                     kQ1 + "\" key=\"id\""), std::string::npos) << log;
  // a registered file system whose hash lacks the key
  Set(kQ1, "id", "6");
  Set(kQ1, "uuid", "uuid-6");
  mStorage->RegisterFileSystem(kQ1);
  LogMark mark2;
  mStorage->ProcessFsConfigChange(kQ1, "bootsenttime");
  EXPECT_NE(mark2.Since().find("msg=\"no such key in hash\" qpath=\"" + kQ1 +
                               "\" key=\"bootsenttime\""), std::string::npos)
      << mark2.Since();
}

TEST_F(Registration, BootRequestOnBootedFileSystemWithoutBootcheckSkips)
{
  Set(kQ1, "id", "8");
  Set(kQ1, "uuid", "uuid-8");
  mStorage->RegisterFileSystem(kQ1);
  FileSystem* fs = Mapped(8);
  ASSERT_NE(fs, nullptr);
  // The status is set directly, without a boot, so that the request below meets a booted file
  // system. It shows up as status=3 in the log line.
  fs->SetStatus(BootStatus::kBooted);
  // bootcheck must be in the hash before bootsenttime is processed, because the boot request reads
  // it to decide whether a booted file system is checked again.
  Set(kQ1, "bootcheck", "0");
  Set(kQ1, "bootsenttime", "1700000000");
  LogMark mark;
  mStorage->ProcessFsConfigChange(kQ1, "bootsenttime");
  EXPECT_NE(mark.Since().find("queue=" + kQ1 + " status=3 check=0 msg='skip "
                              "boot - we are already booted'"),
            std::string::npos) << mark.Since();
  EXPECT_EQ(fs->GetString("stat.boot"), "booted");
  // no boot thread was started
  std::lock_guard<std::mutex> lock(mStorage->mBootingMutex);
  EXPECT_TRUE(mStorage->mBootingSet.empty());
}

TEST_F(Registration, FileSystemOfRunningBootIsDeletedAfterTheBoot)
{
  Set(kQ1, "id", "9");
  Set(kQ1, "uuid", "uuid-9");
  mStorage->RegisterFileSystem(kQ1);
  FileSystem* fs = Mapped(9);
  ASSERT_NE(fs, nullptr);
  {
    // as RunBootThread marks a running boot
    std::lock_guard<std::mutex> lock(mStorage->mBootingMutex);
    // No thread runs here: the id in the set alone makes the storage treat the file system as
    // booting.
    mStorage->mBootingSet.insert(9);
  }
  // The file system leaves the vector and the map at once, but its object is parked in mRetiredFs
  // because a boot thread could still be using it.
  mStorage->UnregisterFileSystem(kQ1);
  EXPECT_EQ(VectSize(), 0u);
  EXPECT_EQ(mStorage->GetFSCount(), 0u);
  {
    kiv::common::RWMutexReadLock rd(mStorage->mFsMutex, __FUNCTION__,
                                    __FILE__, __LINE__);
    ASSERT_EQ(mStorage->mRetiredFs.size(), 1u);
    EXPECT_EQ(mStorage->mRetiredFs[0], fs);
    // still a valid object for its boot thread
    EXPECT_EQ(fs->getQueuePath(), kQ1);
  }
  {
    std::lock_guard<std::mutex> lock(mStorage->mBootingMutex);
    mStorage->mBootingSet.erase(9);
  }
  // the next registration change frees it
  mStorage->UnregisterFileSystem(kQ2);
  kiv::common::RWMutexReadLock rd(mStorage->mFsMutex, __FUNCTION__, __FILE__,
                                  __LINE__);
  // kQ2 was never registered, so the call above had nothing of its own to remove. It still swept
  // the retired list and found that id 9 is no longer booting.
  EXPECT_TRUE(mStorage->mRetiredFs.empty());
}

TEST_F(Registration, ScannerKeysIgnoredOnRemoteAndWhenNegative)
{
  struct Case {
    std::string queue;
    uint32_t id;
    const char* value;
  } cases[] = {
    // a remote file system has no scanner
    {"/kiv/localhost:1095/fstroot://remote.example//data", 21, "5"},
    // a negative value is ignored
    {"/kiv/localhost:1095/fst" + mDir + "/local", 22, "-1"},
  };

  for (const auto& c : cases) {
    Set(c.queue, "id", std::to_string(c.id));
    Set(c.queue, "uuid", "uuid-" + std::to_string(c.id));
    mStorage->RegisterFileSystem(c.queue);
    FileSystem* fs = Mapped(c.id);
    ASSERT_NE(fs, nullptr) << c.queue;

    // All five keys are tried because each is a scanner setting that could bring a scanner into
    // being.
    for (const char* key : {"scanrate", "scaninterval", "scan_disk_interval",
                            "scan_ns_interval", "scan_ns_rate"}) {
      Set(c.queue, key, c.value);
      mStorage->ProcessFsConfigChange(c.queue, key);
    }

    EXPECT_EQ(fs->mScanDir, nullptr) << c.queue;
  }
}

// A file system's scanner lives exactly as long as the file system: it is
// stopped and waited for when the file system is removed or the node stops,
// and a path registered again has one scanner, never two.
TEST_F(Registration, ScannerEndsWithItsFileSystem)
{
  const std::string q = "/kiv/localhost:1095/fst" + mDir + "/scanned";
  std::filesystem::create_directories(mDir + "/scanned");
  Set(q, "id", "31");
  Set(q, "uuid", "uuid-31");
  Set(q, "scanrate", "10");
  // The instance count covers the whole process, so the test compares against its value at the
  // start instead of against zero.
  const size_t before = kiv::fst::ScanDir::Instances();
  // ASSERT_NE returns from the lambda only, so a failure in here is recorded but doesn't end the
  // test body.
  const auto register_with_scanner = [&] {
    mStorage->RegisterFileSystem(q);
    mStorage->ProcessFsConfigChange(q, "scanrate");
    FileSystem* fs = Mapped(31);
    ASSERT_NE(fs, nullptr);
    EXPECT_TRUE(fs->HasScanner());
  };

  // The hash is filled once and outlives each removal, so every round registers again from the
  // same keys.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    register_with_scanner();
    // a second registration of the same path and another key make none
    mStorage->RegisterFileSystem(q);
    mStorage->ProcessFsConfigChange(q, "scanrate");
    EXPECT_EQ(kiv::fst::ScanDir::Instances(), before + 1);
    mStorage->UnregisterFileSystem(q);
    EXPECT_EQ(Mapped(31), nullptr);
    // The count is read right after the removal with no waiting, so UnregisterFileSystem() has to
    // finish the scanner before it returns.
    EXPECT_EQ(kiv::fst::ScanDir::Instances(), before);
  }

  // the node's stop ends the scanners of every file system
  register_with_scanner();
  const std::string q2 = "/kiv/localhost:1095/fst" + mDir + "/scanned2";
  std::filesystem::create_directories(mDir + "/scanned2");
  Set(q2, "id", "32");
  Set(q2, "uuid", "uuid-32");
  Set(q2, "scanrate", "10");
  mStorage->RegisterFileSystem(q2);
  mStorage->ProcessFsConfigChange(q2, "scanrate");
  EXPECT_EQ(kiv::fst::ScanDir::Instances(), before + 2);
  mStorage->Shutdown();
  EXPECT_EQ(kiv::fst::ScanDir::Instances(), before);
  EXPECT_EQ(mStorage->GetFSCount(), 0u);
}

TEST_F(Registration, ScannerOfABootingFileSystemStopsAtRemoval)
{
  const std::string q = "/kiv/localhost:1095/fst" + mDir + "/booting";
  std::filesystem::create_directories(mDir + "/booting");
  Set(q, "id", "33");
  Set(q, "uuid", "uuid-33");
  Set(q, "scanrate", "10");
  Set(q, "scan_disk_interval", "100");
  const size_t before = kiv::fst::ScanDir::Instances();
  mStorage->RegisterFileSystem(q);
  mStorage->ProcessFsConfigChange(q, "scanrate");
  FileSystem* fs = Mapped(33);
  ASSERT_NE(fs, nullptr);
  ASSERT_TRUE(fs->HasScanner());
  {
    std::lock_guard<std::mutex> lock(mStorage->mBootingMutex);
    // With id 33 marked as booting, the removal retires the object instead of deleting it, which
    // keeps fs valid for the checks that follow.
    mStorage->mBootingSet.insert(33);
  }
  mStorage->UnregisterFileSystem(q);
  // kept for its boot thread, but its scanner was told to stop and no key
  // starts its threads again
  EXPECT_TRUE(fs->mScanDir->StopRequested());
  fs->ConfigScanner(nullptr, "scan_disk_interval", 100);
  EXPECT_TRUE(fs->mScanDir->StopRequested());
  {
    std::lock_guard<std::mutex> lock(mStorage->mBootingMutex);
    // The pretended boot has to end before Shutdown(), or id 33 would still count as running.
    mStorage->mBootingSet.erase(33);
  }
  // the node's stop deletes the retired file system and its scanner
  mStorage->Shutdown();
  EXPECT_EQ(kiv::fst::ScanDir::Instances(), before);
}
