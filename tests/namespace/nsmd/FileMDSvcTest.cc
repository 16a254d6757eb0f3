//------------------------------------------------------------------------------
// File service on the change log: boot of generated logs (updates, deletes,
// orphans, name conflicts), events in order, id rules, compaction, following
//------------------------------------------------------------------------------
#include "namespace/ns_in_memory/ChangeLogContainerMDSvc.hh"
#include "namespace/ns_in_memory/ChangeLogFileMDSvc.hh"
#include "namespace/ns_in_memory/FileMD.hh"
#include "tests/namespace/nsmd/NsmdTestUtils.hh"

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <tuple>

using namespace kiv;
using namespace kiv::test;

namespace {

// The name goes between the quotes unescaped, so it must hold no quote or backslash. Callers make
// the root by passing id 1, parent 1 and an empty name.
std::string
fileTestDirSpec(uint64_t id, uint64_t parent, const std::string& name)
{
  return "c:{\"id\":" + std::to_string(id) + ",\"parent\":" +
         std::to_string(parent) + ",\"name\":\"" + name + "\"}";
}

// The text in extra is pasted behind the name as it is, so it must begin with a comma and hold
// valid JSON members. With ",\"size\":7" the result ends in "name":"a","size":7}.
std::string
fileSpec(uint64_t id, uint64_t cid, const std::string& name,
         const std::string& extra = "")
{
  return "f:{\"id\":" + std::to_string(id) + ",\"cid\":" + std::to_string(cid) +
         ",\"name\":\"" + name + "\"" + extra + "}";
}

// Walks down from directory 1 one name at a time. A name that is not found makes cur null, which
// ends the loop, and the caller gets null. The path must not begin with a slash, as that would
// look up an empty name first. For "lost+found/orphans/99" pos goes 0, 11, 19 and then 21, the
// length, which stops the walk.
IContainerMDPtr
lookupDir(IContainerMDSvc& svc, const std::string& path)
{
  IContainerMDPtr cur = svc.getContainerMD(1);
  size_t pos = 0;

  while (cur && pos < path.size()) {
    size_t slash = path.find('/', pos);
    std::string part = path.substr(pos, slash == std::string::npos ?
                                   std::string::npos : slash - pos);
    cur = cur->findContainer(part);
    pos = slash == std::string::npos ? path.size() : slash + 1;
  }

  return cur;
}

// The temporary directory comes first because the two paths are made from it, and so it is also
// destroyed last, after the services that use its files. The paths are plain members, so a test
// can point a second fixture at existing logs as long as it does so before boot().
struct Fixture {
  TempDir tmp;
  std::string dirLog = tmp.file("directories.mdlog");
  std::string fileLog = tmp.file("files.mdlog");
  ChangeLogContainerMDSvc conts;
  ChangeLogFileMDSvc files;
  FileEventRecorder rec;
  TestLock lock;

  // The services are wired to each other, to the lock and to the recorder before anything is
  // initialized, so events raised while the logs load are recorded too. Directories are
  // initialized first, because loading the files attaches them to directories that must already be
  // there. The logs have to be written before this call.
  void boot(bool slave = false)
  {
    ServiceConfig dc = {{"changelog_path", dirLog}};
    ServiceConfig fc = {{"changelog_path", fileLog}};

    if (slave) {
      dc["slave_mode"] = fc["slave_mode"] = "true";
    }

    conts.setFileMDService(&files);
    conts.setSlaveLock(&lock);
    files.setContMDService(&conts);
    files.setSlaveLock(&lock);
    files.addChangeListener(&rec);
    conts.configure(dc);
    files.configure(fc);
    conts.initialize();
    files.initialize();
  }

  // Goes in the reverse of the boot order: the file service is shut down while the directories its
  // files hang in still exist.
  void finalize()
  {
    files.finalize();
    conts.finalize();
  }
};

// Polls up to 2000 times with a pause of 5 ms, so it gives up after roughly ten seconds. The
// condition runs with the namespace lock held exclusively, which lets it read what the follower
// thread changes. It must not take that lock itself, since a std::shared_mutex cannot be locked
// twice by one thread.
template <typename Cond>
bool
fileTestWaitFor(TestLock& lock, Cond cond)
{
  for (int i = 0; i < 2000; ++i) {
    {
      // The inner block gives the lock back before the pause. Held through the sleep, it would
      // keep the follower from making the very change that is waited for.
      std::lock_guard<std::shared_mutex> g(lock.mtx);

      if (cond()) {
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  return false;
}

// One object plays both the quota statistics and the quota node of each registered directory. That
// puts the calls for different nodes into a single log in the order they came, and lets a test
// recognise a found node by comparing it with the address of this object.
class RecordingQuota : public IQuotaStats, public IQuotaNode {
public:
  void configure(const ServiceConfig&) override {}
  // The set of nodes starts empty, so the answer is null until registerNewNode() has been called
  // with that id. Asking does not register anything.
  IQuotaNode* getQuotaNode(uint64_t id) override
  {
    return nodes.count(id) ? this : nullptr;
  }
  IQuotaNode* registerNewNode(uint64_t id) override
  {
    nodes.insert(id);
    return this;
  }
  void removeNode(uint64_t) override {}
  std::unordered_set<uint64_t> getAllIds() override { return {}; }
  uint64_t getUsedSpaceByUser(uid_t) override { return 0; }
  uint64_t getUsedSpaceByGroup(gid_t) override { return 0; }
  uint64_t getPhysicalSpaceByUser(uid_t) override { return 0; }
  uint64_t getPhysicalSpaceByGroup(gid_t) override { return 0; }
  uint64_t getNumFilesByUser(uid_t) override { return 0; }
  uint64_t getNumFilesByGroup(gid_t) override { return 0; }
  // The directory id is read at the moment of the call, so the log shows where the file was when
  // it was counted. Removals log the file id alone.
  void addFile(const IFileMD* f) override
  {
    log.push_back("add " + std::to_string(f->getId()) + " " +
                  std::to_string(f->getContainerId()));
  }
  void removeFile(const IFileMD* f) override
  {
    log.push_back("remove " + std::to_string(f->getId()));
  }
  void meld(const IQuotaNode*) override {}
  std::vector<uint64_t> getUids() override { return {}; }
  std::vector<uint64_t> getGids() override { return {}; }
  void replaceCore(const QuotaNodeCore&) override {}
  void updateCore(const QuotaNodeCore&) override {}

  std::set<uint64_t> nodes;
  std::vector<std::string> log;
};

} // namespace

TEST(FileMDSvc, BootAttachesFilesAndFilesBrokenOnesUnderLostFound)
{
  for (const char* parallel : {
         (const char*) nullptr, "1"
       }) {
    SCOPED_TRACE(parallel ? "parallel, unmapped" : "serial, mapped");
    ScopedEnv env("KIV_NS_BOOT_PARALLEL", parallel);
    // The parallel variant also reads the log without a memory map
    ScopedEnv nommap("KIV_NS_BOOT_NOMMAP", parallel);
    Fixture f;
    writeLog(f.dirLog, CONTAINER_LOG_MAGIC, {upd(fileTestDirSpec(1, 1, "")),
                                             upd(fileTestDirSpec(2, 1, "d"))
                                            });
    // Files 10 and 11 want the same name in directory 2, file 12 names directory 99, which has no
    // record, and file 13 has no directory. File 14 is written and later deleted. File 10 is
    // written twice, and its last record, with size 100, is the one that counts.
    std::vector<LogEntry> entries = {
      upd(fileSpec(10, 2, "a", ",\"size\":7")),
      upd(fileSpec(11, 2, "a", ",\"size\":5")),
      upd(fileSpec(12, 99, "b")),
      upd(fileSpec(13, 0, "z")),
      upd(fileSpec(14, 2, "gone")),
      upd(fileSpec(10, 2, "a", ",\"size\":100,\"loc\":[1,2]")),
      del(14),
    };

    for (uint64_t id = 100; id < 140; ++id) {
      entries.push_back(upd(fileSpec(id, 2, "n" + std::to_string(id),
                                     ",\"size\":1")));
    }

    writeLog(f.fileLog, FILE_LOG_MAGIC, entries);
    f.boot();
    // The highest id in the log is 139, so the next free one is 140. The 44 files are 10 to 13 and
    // the forty from 100 to 139; 14 is gone.
    EXPECT_EQ(140u, f.files.getFirstFreeId());
    EXPECT_EQ(44u, f.files.getNumFiles());
    EXPECT_THROW(f.files.getFileMD(14), MDException);
    EXPECT_FALSE(f.files.hasFileMD(FileIdentifier(14)).get());
    EXPECT_TRUE(f.files.hasFileMD(FileIdentifier(13)).get());
    // cid 0: reachable by id, in no directory
    EXPECT_EQ(0u, f.files.getFileMD(13)->getContainerId());
    EXPECT_EQ("z", f.files.getFileMD(13)->getName());
    auto d = f.conts.getContainerMD(2);
    auto holder = d->findFile("a");
    ASSERT_TRUE(holder);
    // The test leaves open which of the two files keeps the name "a". The other one must have
    // moved to name_conflicts/<directory id> with its own id added to the name: if 10 stays, 11
    // becomes "a.11".
    uint64_t loser = holder->getId() == 10 ? 11 : 10;
    auto conflicts = lookupDir(f.conts, "lost+found/name_conflicts/2");
    ASSERT_TRUE(conflicts);
    auto moved = conflicts->findFile("a." + std::to_string(loser));
    ASSERT_TRUE(moved);
    EXPECT_EQ(conflicts->getId(), moved->getContainerId());
    auto orphans = lookupDir(f.conts, "lost+found/orphans/99");
    ASSERT_TRUE(orphans);
    ASSERT_TRUE(orphans->findFile("b.12"));
    EXPECT_EQ(100u, f.files.getFileMD(10)->getSize());
    // Events: one fileMDRead and one SizeChange per attached file
    auto events = f.rec.take();
    // File 13 is among the 44 reads although it is attached nowhere. It differs from the others in
    // having no SizeChange, while the orphan 12 gets one even with size 0.
    EXPECT_EQ(44, std::count_if(events.begin(), events.end(), [](auto & e) {
      return e.rfind("Read ", 0) == 0;
    }));
    EXPECT_EQ(1, std::count(events.begin(), events.end(), "SizeChange 10 100"));
    EXPECT_EQ(1, std::count(events.begin(), events.end(), "SizeChange 12 0"));
    EXPECT_EQ(0, std::count(events.begin(), events.end(), "SizeChange 13 0"));

    // Only the serial boot has a fixed order of events. As file 13 raises no SizeChange, its read
    // must be followed directly by the read of another file, or by nothing if it came last.
    if (!parallel) {
      // Serial boot: every file is read, then attached, one after the other
      auto first = std::find(events.begin(), events.end(), "Read 13");
      ASSERT_NE(events.end(), first);
      EXPECT_TRUE(first + 1 == events.end() ||
                  first[1].rfind("Read ", 0) == 0);
    }

    f.finalize();
    // The master boot stamped the log; a second boot adds nothing
    auto recs = readAll(f.fileLog);
    EXPECT_EQ(COMPACT_STAMP_RECORD_MAGIC, recs.back().type);
    ChangeLogFile log;
    log.open(f.fileLog, ChangeLogFile::ReadOnly);
    EXPECT_EQ(LOG_FLAG_COMPACTED, log.getUserFlags());
    log.close();
    std::string before = readFile(f.fileLog);
    // The second fixture makes its own directory but has its paths turned to the logs of the first
    // before it boots. Comparing the raw bytes before and after shows that a log which already
    // carries its stamp is not stamped again.
    Fixture g;
    g.dirLog = f.dirLog;
    g.fileLog = f.fileLog;
    g.boot();
    g.finalize();
    EXPECT_EQ(before, readFile(f.fileLog));
  }
}

TEST(FileMDSvc, CreateUpdateRemoveEventsAndErrors)
{
  Fixture f;
  writeLog(f.dirLog, CONTAINER_LOG_MAGIC, {});
  writeLog(f.fileLog, FILE_LOG_MAGIC, {});
  f.boot();
  EXPECT_EQ(1u, f.files.getFirstFreeId());
  // On an empty log ids start at 1. The setters raise their events at once, before updateStore(),
  // and setName() raises none.
  auto file = f.files.createFile();
  EXPECT_EQ(1u, file->getId());
  file->setName("x");
  file->addLocation(3);
  file->setSize(10);
  f.files.updateStore(file.get());
  // An explicit id moves the next free id just past itself if it is higher: 5 gives 6 and 9 gives
  // 10. The later 7 fills a gap and leaves the next free id at 10, so automatic ids cannot run
  // into ids already given out.
  f.files.createFile(5);
  EXPECT_EQ(6u, f.files.getFirstFreeId());
  f.files.createFile(9);
  f.files.createFile(7);
  EXPECT_EQ(10u, f.files.getFirstFreeId());

  try {
    f.files.createFile(7);
    FAIL();
  } catch (MDException& e) {
    EXPECT_EQ(EEXIST, e.getErrno());
    EXPECT_STREQ("File #7 exists", e.what());
  }

  // Asks the service for the file from inside the Deleted event. The file must still be found
  // there, which means that listeners are told before the id is dropped, and that they may call
  // hasFileMD() from the callback.
  struct Checker : IFileMDChangeListener {
    ChangeLogFileMDSvc* svc;
    bool foundAtDelete = false;
    void fileMDChanged(Event* e) override
    {
      if (e->action == Deleted) {
        foundAtDelete = svc->hasFileMD(FileIdentifier(e->file->getId())).get();
      }
    }
    void fileMDRead(IFileMD*) override {}
    bool fileMDCheck(IFileMD*) override { return true; }
    void AddTree(IContainerMD*, int64_t) override {}
    void RemoveTree(IContainerMD*, int64_t) override {}
  } checker;
  checker.svc = &f.files;
  f.files.addChangeListener(&checker);
  f.files.removeFile(file.get());
  EXPECT_TRUE(checker.foundAtDelete);
  // Files 5, 9 and 7 have no Updated event because they were created but not stored. The refused
  // second creation of 7 leaves no event either.
  EXPECT_EQ((std::vector<std::string> {"Created 1", "LocationAdded 1 3",
                                       "SizeChange 1 10", "Updated 1", "Created 5", "Created 9",
                                       "Created 7", "Deleted 1"
                                      }), f.rec.take());

  try {
    f.files.getFileMD(1);
    FAIL();
  } catch (MDException& e) {
    EXPECT_EQ(ENOENT, e.getErrno());
    EXPECT_STREQ("File #1 not found", e.what());
  }

  // Giving the record a pointer to the service does not make it known there. updateStore() goes by
  // the id, and 77 was never handed out by createFile().
  FileMD stranger(77, &f.files);

  try {
    f.files.updateStore(&stranger);
    FAIL();
  } catch (MDException& e) {
    EXPECT_STREQ("File #77 not found. The object was not created in this "
                 "store!", e.what());
  }

  // A copy handed back is re-bound to the service on lookup
  auto five = f.files.getFileMD(5);
  five->setFileMDSvc(nullptr);
  EXPECT_EQ(&f.files, f.files.getFileMD(5)->getFileMDSvc());
  f.finalize();
}

// Both checks must come before the log is opened: the path does not exist, yet the errors speak of
// the service and the lock. The first case does set a container service, but the file service
// accepts only the change log kind and reports any other as not set.
TEST(FileMDSvc, InitializeErrors)
{
  ChangeLogFileMDSvc svc;
  FakeContSvc fake;
  svc.setContMDService(&fake);
  svc.configure({{"changelog_path", "/nonexistent/f"}});

  try {
    svc.initialize();
    FAIL();
  } catch (MDException& e) {
    EXPECT_EQ(EINVAL, e.getErrno());
    EXPECT_STREQ("FileMDSvc: container service not set", e.what());
  }

  ChangeLogContainerMDSvc conts;
  svc.setContMDService(&conts);
  svc.configure({{"changelog_path", "/nonexistent/f"}, {"slave_mode", "true"}});

  try {
    svc.initialize();
    FAIL();
  } catch (MDException& e) {
    EXPECT_STREQ("FileMDSvc: slave lock not set", e.what());
  }
}

TEST(FileMDSvc, DamagedLogFailsTheBoot)
{
  Fixture f;
  writeLog(f.dirLog, CONTAINER_LOG_MAGIC, {upd(fileTestDirSpec(1, 1, ""))});
  // A record whose payload is cut short inside its name
  writeLog(f.fileLog, FILE_LOG_MAGIC, {upd(fileSpec(3, 1, "ok"))});
  // Writes a raw record of type 1 with only eight bytes of payload. The good record before it does
  // not save the boot: one unreadable payload makes the whole initialization throw.
  generate("append", f.fileLog, {"x:1:0400000000000000"}, {"--delay", "0"});

  try {
    f.boot();
    FAIL();
  } catch (MDException& e) {
    EXPECT_EQ(EINVAL, e.getErrno());
    EXPECT_STREQ("Not enough data to fulfil the request", e.what());
  }
}

// The independent generator compacts the same records, and the two results must agree byte for
// byte. Of the five records two files are left: 3 with its later size 9, and 6. File 4 was
// deleted.
TEST(FileMDSvc, CompactionEqualsTheExpectedCompaction)
{
  Fixture f;
  writeLog(f.dirLog, CONTAINER_LOG_MAGIC, {upd(fileTestDirSpec(1, 1, ""))});
  writeLog(f.fileLog, FILE_LOG_MAGIC, {
    upd(fileSpec(3, 1, "a")), upd(fileSpec(4, 1, "b")),
    upd(fileSpec(3, 1, "a", ",\"size\":9")), del(4), upd(fileSpec(6, 1, "c")),
  });
  f.boot();
  f.files.createFile(); // never stored: left out silently
  std::vector<std::string> specs;

  // The log is read after the boot, so the records handed to the generator include the stamp that
  // the boot added. They are passed as type and raw bytes, which keeps them from being encoded
  // anew.
  for (const auto& r : readAll(f.fileLog)) {
    specs.push_back("x:" + std::to_string(r.type) + ":" + toHex(r.payload));
  }

  std::string expected = f.tmp.file("expected.mdlog");
  ASSERT_EQ(0, generate("compact", expected, specs, {"--content", "1"}).exitCode);
  std::string out = f.tmp.file("compacted.mdlog");
  // The three steps share one handle and belong in this order. After the commit the service works
  // on the new file, as the path check below shows.
  void* data = f.files.compactPrepare(out);
  f.files.compact(data);
  f.files.compactCommit(data);
  EXPECT_EQ(readFile(expected), readFile(out));
  EXPECT_EQ(out, f.files.getChangeLogPath());
  f.finalize();
}

// The log has neither the compacted flag nor a stamp. A slave then leaves the existing record
// unread instead of loading it, and unlike a master it adds no stamp, so the log still holds one
// record at the end.
TEST(FileMDSvc, SlaveOnLogNeverCompactedLoadsNothing)
{
  Fixture f;
  writeLog(f.dirLog, CONTAINER_LOG_MAGIC, {upd(fileTestDirSpec(1, 1, ""))});
  writeLog(f.fileLog, FILE_LOG_MAGIC, {upd(fileSpec(3, 1, "a"))});
  f.boot(true);
  EXPECT_EQ(0u, f.files.getNumFiles());
  EXPECT_EQ(8u, f.files.getFollowOffset());
  f.finalize();
  EXPECT_EQ(1u, readAll(f.fileLog).size());
}

TEST(FileMDSvc, FollowerAppliesFilesInOrderWithTheirDirectories)
{
  Fixture f;
  // Both logs carry the stamp and the compacted flag; without them the slave boot would load
  // nothing, as the test above shows. Directory 2 has flag 1, which makes it a quota node.
  writeLog(f.dirLog, CONTAINER_LOG_MAGIC, {upd(fileTestDirSpec(1, 1, "")),
                                           upd("c:{\"id\":2,\"parent\":1,\"name\":\"q\",\"flags\":1}"), stamp()
                                          }, LOG_FLAG_COMPACTED);
  writeLog(f.fileLog, FILE_LOG_MAGIC, {stamp()}, LOG_FLAG_COMPACTED);
  RecordingQuota quota;
  // File 20 sits in directory 3 below q. It is counted on arrival, taken out and counted again by
  // the update, and taken out by the move. The root has no quota node, so neither the move into it
  // nor the deletion there adds a line to the log.
  f.files.setQuotaStats(&quota);
  f.boot(true);
  f.conts.startSlave();
  f.files.startSlave();
  // A file whose directory arrives later waits
  appendLog(f.fileLog, {upd(fileSpec(20, 3, "f", ",\"size\":4,\"loc\":[5,6]"))});
  ASSERT_TRUE(fileTestWaitFor(f.lock, [&] { return f.files.getFollowPending() == 1; }));
  {
    // the follower inserts under the namespace lock
    std::lock_guard<std::shared_mutex> g(f.lock.mtx);
    EXPECT_EQ(0u, f.files.getNumFiles());
  }
  appendLog(f.dirLog, {upd(fileTestDirSpec(3, 2, "sub"))});
  ASSERT_TRUE(fileTestWaitFor(f.lock, [&] { return f.files.getNumFiles() == 1; }));
  EXPECT_EQ(0u, f.files.getFollowPending());
  EXPECT_EQ((std::vector<std::string> {"SizeChange 20 4", "Created 20",
                                       "LocationAdded 20 5", "LocationAdded 20 6"
                                      }), f.rec.take());
  // One more replica, then a move to the root, then the deletion
  appendLog(f.fileLog, {upd(fileSpec(20, 3, "f", ",\"size\":4,\"loc\":[5,6,7]"))});
  // Each change is awaited before the next is appended, so that the follower handles them one by
  // one and the order of events below is fixed.
  ASSERT_TRUE(fileTestWaitFor(f.lock, [&] { return f.files.getFileMD(20)->getNumLocation() == 3; }));
  // Location 9 comes in already unlinked, without having been attached to this file before. The
  // record changes name and directory at once, so the old entry "f" has to vanish from directory
  // 3.
  appendLog(f.fileLog, {upd(fileSpec(20, 1, "g", ",\"size\":4,\"loc\":[5,6,7],\"unlinked\":[9]"))});
  ASSERT_TRUE(fileTestWaitFor(f.lock, [&] { return f.conts.getContainerMD(1)->findFile("g") != nullptr; }));
  {
    std::lock_guard<std::shared_mutex> g(f.lock.mtx);
    EXPECT_EQ(nullptr, f.conts.getContainerMD(3)->findFile("f"));
  }
  appendLog(f.fileLog, {del(20)});
  ASSERT_TRUE(fileTestWaitFor(f.lock, [&] { return f.files.getNumFiles() == 0; }));
  // An update first takes the file's size out of its directory and then puts it back, even if
  // neither changed. On deletion 5, 6 and 7 are unlinked and then removed. Location 9 was unlinked
  // before, so it gets only the removal, after the others.
  EXPECT_EQ((std::vector<std::string> {
    // same directory: taken out and put back in
    "SizeChange 20 -4", "LocationAdded 20 7", "SizeChange 20 4", "Updated 20",
    // moved to the root
    "SizeChange 20 -4", "LocationUnlinked 20 9", "SizeChange 20 4", "Updated 20",
    // deleted
    "SizeChange 20 -4", "LocationUnlinked 20 5", "LocationUnlinked 20 6",
    "LocationUnlinked 20 7", "LocationRemoved 20 5", "LocationRemoved 20 6",
    "LocationRemoved 20 7", "LocationRemoved 20 9", "Deleted 20"
  }), f.rec.take());
  // The quota node of q (flag 1) saw the file arrive and leave
  EXPECT_EQ((std::vector<std::string> {"add 20 3", "remove 20", "add 20 3",
                                       "remove 20"
                                      }), quota.log);
  f.files.stopSlave();
  f.conts.stopSlave();
  EXPECT_FALSE(f.files.followerFailed());
  f.finalize();
}

TEST(FileMDSvc, PromotionCopyFailureStopsBeforeAnyRename)
{
  ScopedEnv env("KIV_MGM_CP_ON_FAILOVER", "1");
  Fixture f;
  writeLog(f.dirLog, CONTAINER_LOG_MAGIC, {upd(fileTestDirSpec(1, 1, "")), stamp()},
           LOG_FLAG_COMPACTED);
  writeLog(f.fileLog, FILE_LOG_MAGIC, {upd(fileSpec(3, 1, "a")), stamp()},
           LOG_FLAG_COMPACTED);
  f.boot(true);
  ASSERT_EQ(1u, f.files.getNumFiles());
  // The promotion itself ends the follower, so one must be running; the last part of the test
  // shows what happens otherwise.
  f.files.startSlave();
  // The copy cannot be written: its directory is read-only for the copy
  // (a file named like the copy's target that is a directory)
  std::string tmpTarget = f.fileLog + ".tmp";
  // The copy's target is blocked by a directory. The second one inside it takes the name of the
  // log, so a copy that lands within the first directory is blocked as well.
  ASSERT_EQ(0, mkdir(tmpTarget.c_str(), 0700));
  ASSERT_EQ(0, mkdir((tmpTarget + "/files.mdlog").c_str(), 0700));
  ServiceConfig cfg = {{"changelog_path", f.tmp.file("new.mdlog")}};

  try {
    f.files.slave2Master(cfg);
    FAIL();
  } catch (MDException& e) {
    EXPECT_EQ(EIO, e.getErrno());
    EXPECT_EQ("Failed to copy the current change log file <" + f.fileLog + ">",
              e.what());
  }

  // The failure comes before anything is renamed: the service still uses the old path and the new
  // file does not exist. The follower goes on running, which is why the same call can succeed
  // below.
  EXPECT_EQ(f.fileLog, f.files.getChangeLogPath());
  struct stat st;
  EXPECT_NE(0, stat(f.tmp.file("new.mdlog").c_str(), &st));
  // The inner directory goes first, because rmdir() removes only empty directories.
  rmdir((tmpTarget + "/files.mdlog").c_str());
  rmdir(tmpTarget.c_str());
  // Now it works: the old path keeps a copy, the service appends at the new
  f.files.slave2Master(cfg);
  // One file stored after the promotion tells the two logs apart. The old path keeps its two
  // records, file 3 and the stamp, while the new path has those two and the new file, three in
  // all.
  auto file = f.files.createFile();
  f.files.updateStore(file.get());
  f.finalize();
  EXPECT_EQ(2u, readAll(f.fileLog).size());
  EXPECT_EQ(3u, readAll(f.tmp.file("new.mdlog")).size());

  // Without a running follower the renames happen, then the stop fails
  Fixture g;
  writeLog(g.dirLog, CONTAINER_LOG_MAGIC, {upd(fileTestDirSpec(1, 1, "")), stamp()},
           LOG_FLAG_COMPACTED);
  writeLog(g.fileLog, FILE_LOG_MAGIC, {stamp()}, LOG_FLAG_COMPACTED);
  g.boot(true);
  ServiceConfig cfg2 = {{"changelog_path", g.tmp.file("moved.mdlog")}};

  // This failure differs from the one above: the renames are already done when it is thrown. The
  // service is left on the new path, and a caller that catches the error must not expect the old
  // one.
  try {
    g.files.slave2Master(cfg2);
    FAIL();
  } catch (MDException& e) {
    EXPECT_STREQ("FileMDSvc: the slave follower is not started", e.what());
  }

  EXPECT_EQ(g.tmp.file("moved.mdlog"), g.files.getChangeLogPath());
  g.finalize();
}

TEST(FileMDSvc, FollowerStopsVisiblyOnADamagedRecord)
{
  Fixture f;
  writeLog(f.dirLog, CONTAINER_LOG_MAGIC, {upd(fileTestDirSpec(1, 1, "")), stamp()},
           LOG_FLAG_COMPACTED);
  writeLog(f.fileLog, FILE_LOG_MAGIC, {stamp()}, LOG_FLAG_COMPACTED);
  f.boot(true);
  f.files.startSlave();
  // With directory id 0 the file has nothing to wait for and is applied at once. It shows that the
  // follower was working before the damaged record came.
  appendLog(f.fileLog, {upd(fileSpec(4, 0, "fine"))});
  ASSERT_TRUE(fileTestWaitFor(f.lock, [&] { return f.files.getNumFiles() == 1; }));
  // A well-framed record whose payload is cut inside the file record
  generate("append", f.fileLog, {"x:1:0500000000000000"}, {"--delay", "0"});

  for (int i = 0; i < 2000 && !f.files.followerFailed(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  ASSERT_TRUE(f.files.followerFailed());
  auto warnings = f.files.getWarningMessages();
  // The error ends the follower thread and cannot reach the caller as an exception. It is seen
  // only through followerFailed() and this one message, which carries the text of the original
  // error.
  ASSERT_EQ(1u, warnings.size());
  EXPECT_NE(std::string::npos, warnings[0].find("error: file follower stopped"));
  EXPECT_NE(std::string::npos,
            warnings[0].find("Not enough data to fulfil the request"));
  // The lock is free again and the file applied before stays
  EXPECT_TRUE(fileTestWaitFor(f.lock, [&] { return f.files.getNumFiles() == 1; }));
  f.files.stopSlave();
  f.finalize();
}

TEST(FileMDSvc, VisitSeesEveryFileOnce)
{
  Fixture f;
  writeLog(f.dirLog, CONTAINER_LOG_MAGIC, {upd(fileTestDirSpec(1, 1, ""))});
  writeLog(f.fileLog, FILE_LOG_MAGIC, {upd(fileSpec(3, 1, "a")),
                                       upd(fileSpec(4, 1, "b")), upd(fileSpec(5, 0, "c"))
                                      });
  f.boot();
  // The set alone would hide a file that is visited twice, so the calls are counted too. File 5 is
  // in no directory, which a walk over the directory tree would miss.
  struct Visitor : IFileVisitor {
    void visitFile(IFileMD* file) override { ids.insert(file->getId()); ++calls; }
    std::set<uint64_t> ids;
    int calls = 0;
  } visitor;
  f.files.visit(&visitor);
  EXPECT_EQ((std::set<uint64_t> {3, 4, 5}), visitor.ids);
  EXPECT_EQ(3, visitor.calls);
  f.finalize();
}

TEST(FileMDSvc, QuotaWalksStopAfter255Levels)
{
  // Quota node 2 below the root, then a chain 2 <- 3 <- ... <- 301: a walk
  // from a directory visits at most 255 directories, itself included
  Fixture f;
  std::vector<LogEntry> dirs = {upd(fileTestDirSpec(1, 1, "")),
                                upd("c:{\"id\":2,\"parent\":1,\"name\":\"q\",\"flags\":1}")
                               };

  for (uint64_t id = 3; id <= 301; ++id) {
    dirs.push_back(upd(fileTestDirSpec(id, id - 1, "d")));
  }

  writeLog(f.dirLog, CONTAINER_LOG_MAGIC, dirs);
  writeLog(f.fileLog, FILE_LOG_MAGIC, {});
  f.boot();
  RecordingQuota quota;
  f.conts.setQuotaStats(&quota);
  f.files.setQuotaStats(&quota);
  // Each follower has its own walk up to the quota node, so both are asked about the same
  // directories and must stop at the same depth.
  FileMDFollower fileWalk(&f.files);
  ContainerMDFollower contWalk(&f.conts);

  // From 256 the walk visits 256 down to 2, which is exactly 255 directories, and so still reaches
  // the quota node.
  for (uint64_t id : {2u, 3u, 100u, 256u}) {
    SCOPED_TRACE(id);
    auto dir = f.conts.getContainerMD(id);
    EXPECT_EQ(fileWalk.getQuotaNode(dir.get()), &quota);
    EXPECT_EQ(contWalk.getQuotaNode(dir.get()), &quota);
  }

  // From 257 the 255 directories end at 3, one short of the node, and the answer is null although
  // a node exists further up.
  for (uint64_t id : {257u, 258u, 301u}) {
    SCOPED_TRACE(id);
    auto dir = f.conts.getContainerMD(id);
    EXPECT_EQ(fileWalk.getQuotaNode(dir.get()), nullptr);
    EXPECT_EQ(contWalk.getQuotaNode(dir.get()), nullptr);
  }

  f.finalize();
}

TEST(FileMDSvc, FileOfADirectoryCreatedDuringTheAttachIsAnOrphan)
{
  // The directory boot creates the root's lost+found tree (ids 2 to 4), so
  // the directories that filing orphans creates (lost+found/orphans/<old
  // id>) take the ids 5, 6, 7. Files naming directories 5 and 6, unknown
  // when the attach began, are orphans as well, whatever the order of the
  // attach: none of them becomes a plain file of such a directory.
  for (const char* parallel : {
         (const char*) nullptr, "1"
       }) {
    SCOPED_TRACE(parallel ? "parallel" : "serial");
    ScopedEnv env("KIV_NS_BOOT_PARALLEL", parallel);
    Fixture f;
    writeLog(f.dirLog, CONTAINER_LOG_MAGIC, {upd(fileTestDirSpec(1, 1, ""))});
    std::vector<LogEntry> files = {upd(fileSpec(10, 6, "a")),
                                   upd(fileSpec(11, 999, "b")),
                                   upd(fileSpec(12, 5, "c"))
                                  };

    // Enough files for the parallel boot to run on every thread
    for (uint64_t id = 100; id < 164; ++id) {
      files.push_back(upd(fileSpec(id, 1, "n" + std::to_string(id))));
    }

    writeLog(f.fileLog, FILE_LOG_MAGIC, files);
    f.boot();

    for (const auto& [id, oldCid, name] : std::vector<std::tuple<uint64_t, uint64_t, std::string>> {
           {10, 6, "a.10"}, {11, 999, "b.11"}, {12, 5, "c.12"}
         }) {
      SCOPED_TRACE(name);
      // An orphan gets its old id added to its name, so "a" becomes "a.10". Its container id is
      // changed from the unknown directory to the one created for it, and that directory must hand
      // out the very same object as the lookup by id.
      auto file = f.files.getFileMD(id);
      EXPECT_EQ(file->getName(), name);
      auto lost = lookupDir(f.conts, "lost+found/orphans/" + std::to_string(oldCid));
      ASSERT_TRUE(lost);
      EXPECT_EQ(file->getContainerId(), lost->getId());
      EXPECT_EQ(lost->findFile(name), file);
    }

    f.finalize();
  }
}

TEST(FileMDSvc, DirectoryLookupsAndCreationsRunConcurrently)
{
  // Readers look directories up while another thread creates many (the id
  // map grows and rehashes under them): every lookup finds its own record
  Fixture f;
  writeLog(f.dirLog, CONTAINER_LOG_MAGIC, {upd(fileTestDirSpec(1, 1, ""))});
  writeLog(f.fileLog, FILE_LOG_MAGIC, {});
  f.boot();
  // The list is complete before the first reader starts and does not change afterwards, so the
  // threads can share it without a lock. The lookups take no lock either, which leaves the
  // protection of the id map to the service.
  std::vector<uint64_t> known;

  for (int i = 0; i < 64; ++i) {
    known.push_back(f.conts.createContainer()->getId());
  }

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> wrong{0};
  std::vector<std::thread> readers;

  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      // Each reader starts at a different place in the list, so the threads do not all ask for the
      // same id in step.
      size_t i = t;

      while (!stop) {
        uint64_t id = known[i++ % known.size()];
        // A lookup that throws leaves c null and is counted as wrong just like a record with
        // another id. The exception must not leave the thread function, as that would end the
        // whole program.
        IContainerMDPtr c;

        try {
          c = f.conts.getContainerMD(id);
        } catch (MDException&) {
        }

        if (!c || c->getId() != id) {
          ++wrong;
        }
      }
    });
  }

  for (int i = 0; i < 10000; ++i) {
    f.conts.createContainer();
  }

  // The readers refer to local variables of the test, so they have to be joined before those are
  // checked and destroyed.
  stop = true;

  for (auto& r : readers) {
    r.join();
  }

  EXPECT_EQ(wrong.load(), 0u);
  // The 4 stands for the root and the three directories of the lost+found tree that the boot
  // creates.
  EXPECT_EQ(f.conts.getNumContainers(), 4u + 64u + 10000u);
  f.finalize();
}
