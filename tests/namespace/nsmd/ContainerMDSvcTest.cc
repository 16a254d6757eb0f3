//------------------------------------------------------------------------------
// Directory service on the change log: boot of generated logs, lost+found,
// id rules, listeners, compaction, following and promotion
//------------------------------------------------------------------------------
#include "namespace/ns_in_memory/ChangeLogContainerMDSvc.hh"
#include "namespace/ns_in_memory/ContainerMD.hh"
#include "tests/namespace/nsmd/NsmdTestUtils.hh"

#include <chrono>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <thread>

using namespace kiv;
using namespace kiv::test;

namespace {

// Builds the spec of one directory record for the log generator. The text in extra is pasted in
// just before the closing brace, so it must bring its own leading comma. For example dirSpec(3, 2,
// "b", ",\"mtime\":[5,6]") gives c:{"id":3,"parent":2,"name":"b","mtime":[5,6]}. The name is not
// escaped, so it must hold no quote or backslash.
std::string
dirSpec(uint64_t id, uint64_t parent, const std::string& name,
        const std::string& extra = "")
{
  return "c:{\"id\":" + std::to_string(id) + ",\"parent\":" +
         std::to_string(parent) + ",\"name\":\"" + name + "\"" + extra + "}";
}

//! The directory at a path below the root ("" is the root)
IContainerMDPtr
lookup(IContainerMDSvc& svc, const std::string& path)
{
  IContainerMDPtr cur = svc.getContainerMD(1);
  size_t pos = 0;

  // A missing component makes cur null, which ends the walk and is returned, so callers test for
  // absence without catching anything. With "a/b2" the first round takes "a" and sets pos to 2,
  // the second finds no slash, takes "b2" and sets pos to 4, the end of the path.
  while (cur && pos < path.size()) {
    size_t slash = path.find('/', pos);
    std::string part = path.substr(pos, slash == std::string::npos ?
                                   std::string::npos : slash - pos);
    cur = cur->findContainer(part);
    pos = slash == std::string::npos ? path.size() : slash + 1;
  }

  return cur;
}

// One service with what it needs around it. Members are initialized in order of declaration, so
// tmp must stay ahead of log, whose path is made from it. A test may change log or set further
// hooks on svc, as long as it does so before boot().
struct ContFixture {
  TempDir tmp;
  std::string log = tmp.file("directories.mdlog");
  FakeFileSvc files;
  ChangeLogContainerMDSvc svc;
  ContainerEventRecorder rec;
  TestLock lock;

  // The file service and the slave lock are set first because initialize() throws without the
  // former, and in slave mode without the latter. The listener is added early too, since booting
  // already raises events that the tests check.
  void boot(ServiceConfig extra = {})
  {
    ServiceConfig cfg = {{"changelog_path", log}};
    cfg.insert(extra.begin(), extra.end());
    svc.setFileMDService(&files);
    svc.setSlaveLock(&lock);
    svc.addChangeListener(&rec);
    svc.configure(cfg);
    svc.initialize();
  }
};

//! Waits (at most 10 s) until cond holds under the owner's lock
template <typename Cond>
bool
waitFor(TestLock& lock, Cond cond)
{
  for (int i = 0; i < 2000; ++i) {
    {
      // The lock is held only while the condition is checked and is given back before the sleep.
      // Holding it across the sleep would keep the follower from applying the very records that
      // are being waited for.
      std::lock_guard<std::shared_mutex> g(lock.mtx);

      if (cond()) {
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  return false;
}

} // namespace

TEST(ContainerMDSvc, EmptyLogBootCreatesRootAndLostFound)
{
  ContFixture f;
  writeLog(f.log, CONTAINER_LOG_MAGIC, {});
  f.boot();
  EXPECT_EQ(5u, f.svc.getFirstFreeId());
  EXPECT_EQ(4u, f.svc.getNumContainers());
  auto root = f.svc.getContainerMD(1);
  // The root is its own parent, so code that climbs towards the root has to stop at id 1 and not
  // wait for a parent of 0.
  EXPECT_EQ(1u, root->getParentId());
  EXPECT_EQ("", root->getName());
  EXPECT_EQ(2u, lookup(f.svc, "lost+found")->getId());
  EXPECT_EQ(3u, lookup(f.svc, "lost+found/orphans")->getId());
  EXPECT_EQ(4u, lookup(f.svc, "lost+found/name_conflicts")->getId());
  // Each new directory is stored after its parent, in the order of the ids, and the log below must
  // show the same four updates.
  EXPECT_EQ((std::vector<std::string> {"Updated 1", "Updated 2", "Updated 3",
                                       "Updated 4"
                                      }), f.rec.take());
  f.svc.finalize();
  auto recs = readAll(f.log);
  ASSERT_EQ(4u, recs.size());

  for (uint64_t i = 0; i < 4; ++i) {
    EXPECT_EQ(UPDATE_RECORD_MAGIC, recs[i].type);
    // An update payload starts with the container id in 8 bytes, so the id can be checked without
    // decoding the rest.
    EXPECT_EQ(le(i + 1, 8), recs[i].payload.substr(0, 8));
  }

  // A second boot finds everything in place and writes nothing
  ChangeLogContainerMDSvc again;
  // Neither lock nor listener is set here: a service that is not a slave boots without them.
  again.setFileMDService(&f.files);
  again.configure({{"changelog_path", f.log}});
  again.initialize();
  EXPECT_EQ(4u, again.getNumContainers());
  EXPECT_EQ(4u, lookup(again, "lost+found/name_conflicts")->getId());
  again.finalize();
  EXPECT_EQ(4u, readAll(f.log).size());
}

TEST(ContainerMDSvc, BootRebuildsTreeWithOrphansAndNameConflicts)
{
  // Both ways of booting must meet the same expectations. The null pointer stands for the serial
  // run with the variable not set.
  for (const char* parallel : {
         (const char*) nullptr, "1"
       }) {
    SCOPED_TRACE(parallel ? "parallel" : "serial");
    ScopedEnv env("KIV_NS_BOOT_PARALLEL", parallel);
    ContFixture f;
    // The log holds each case once. Id 3 is written twice and the later record has to win, id 6 is
    // created and then deleted, id 4 names a parent 99 that does not exist, and ids 2 and 5 both
    // claim the name "a" below the root.
    std::vector<LogEntry> entries = {
      upd(dirSpec(1, 1, "")),
      upd(dirSpec(2, 1, "a")),
      upd(dirSpec(3, 2, "b", ",\"mtime\":[5,6]")),
      upd(dirSpec(4, 99, "x")),
      upd(dirSpec(5, 1, "a")),
      upd(dirSpec(6, 1, "gone")),
      upd(dirSpec(3, 2, "b2", ",\"mtime\":[7,8]")),
      del(6),
    };

    // Many more so that a parallel boot has chunks on every thread
    for (uint64_t id = 100; id < 140; ++id) {
      entries.push_back(upd(dirSpec(id, 2, "n" + std::to_string(id))));
    }

    writeLog(f.log, CONTAINER_LOG_MAGIC, entries);
    f.boot();
    // 139 is the largest id; five directories are created below lost+found
    EXPECT_EQ(145u, f.svc.getFirstFreeId());
    EXPECT_THROW(f.svc.getContainerMD(6), MDException);
    // The test does not fix whether 2 or 5 keeps the name "a". Directory b2 is a child of 2 and
    // moves along with it, so it has to be looked for in both places.
    auto b2 = lookup(f.svc, "a/b2");

    if (!b2) {
      // Directory 5 won the name "a"; 2 went to name_conflicts
      b2 = lookup(f.svc, "lost+found/name_conflicts/1/a.2/b2");
    }

    ASSERT_TRUE(b2);
    timespec t;
    b2->getMTime(t);
    EXPECT_EQ(7, t.tv_sec);
    EXPECT_EQ(8, t.tv_nsec);
    // An orphan is filed under a directory named after its missing parent, and its own id is added
    // to its name: "x" with id 4 becomes "x.4". The id keeps orphans of the same name apart.
    auto orphan = lookup(f.svc, "lost+found/orphans/99/x.4");
    ASSERT_TRUE(orphan);
    EXPECT_EQ(lookup(f.svc, "lost+found/orphans/99")->getId(),
              orphan->getParentId());
    auto winner = lookup(f.svc, "a");
    ASSERT_TRUE(winner);
    uint64_t loser = winner->getId() == 2 ? 5 : 2;
    auto moved = lookup(f.svc, "lost+found/name_conflicts/1/a." +
                        std::to_string(loser));
    ASSERT_TRUE(moved);
    EXPECT_EQ(loser, moved->getId());
    // Directory 2 holds the 40 generated children and b2, which makes 41. It is fetched by id, so
    // the check holds whether or not it lost its name.
    EXPECT_EQ(40u, f.svc.getContainerMD(2)->getNumContainers() - 1);
    // Every loaded directory was announced once, then the new ones stored
    auto events = f.rec.take();
    std::multiset<std::string> mtime;

    for (auto& e : events) {
      if (e.rfind("MTimeChange", 0) == 0) {
        mtime.insert(e);
      }
    }

    // The ids 1 to 5 and the 40 from 100 to 139 make 45. The deleted id 6 is not announced, and
    // the second record of id 3 adds no second event.
    EXPECT_EQ(45u, mtime.size());
    EXPECT_EQ(1u, mtime.count("MTimeChange 1"));
    EXPECT_EQ((std::vector<std::string>(events.end() - 5, events.end())),
              (std::vector<std::string> {"Updated 140", "Updated 141",
                                         "Updated 142", "Updated 143",
                                         "Updated 144"
                                        }));
    f.svc.finalize();
  }
}

TEST(ContainerMDSvc, IdRulesAndErrors)
{
  ContFixture f;
  writeLog(f.log, CONTAINER_LOG_MAGIC, {});
  f.boot(); // ids 1..4, first free 5
  f.rec.take();
  // An explicit id at or above the first free one moves that to id + 1, so 5 gives 6 and 9 gives
  // 10. The unused id 7 lies below it and changes nothing, and the call without an id then takes
  // 10.
  f.svc.createContainer(5);
  EXPECT_EQ(6u, f.svc.getFirstFreeId());
  f.svc.createContainer(9);
  EXPECT_EQ(10u, f.svc.getFirstFreeId());
  f.svc.createContainer(7);
  EXPECT_EQ(10u, f.svc.getFirstFreeId());
  EXPECT_EQ(10u, f.svc.createContainer()->getId());

  try {
    // Id 7 was created but never stored, and it still counts as taken.
    f.svc.createContainer(7);
    FAIL();
  } catch (MDException& e) {
    EXPECT_EQ(EEXIST, e.getErrno());
    EXPECT_STREQ("Container #7 exists", e.what());
  }

  // This object knows the service, but the service did not create it. Updating and removing must
  // both refuse it, or records would reach the log for a directory that the service does not hold.
  ContainerMD stranger(77, &f.files, &f.svc);

  for (int op = 0; op < 2; ++op) {
    try {
      op ? f.svc.removeContainer(&stranger) : f.svc.updateStore(&stranger);
      FAIL();
    } catch (MDException& e) {
      EXPECT_EQ(ENOENT, e.getErrno());
      EXPECT_STREQ("Container #77 not found. The object was not created in "
                   "this store!", e.what());
    }
  }

  try {
    f.svc.getContainerMD(77);
    FAIL();
  } catch (MDException& e) {
    EXPECT_STREQ("Container #77 not found", e.what());
  }

  EXPECT_TRUE(f.rec.take().empty()); // creation is silent
  auto c = f.svc.getContainerMD(9);
  f.svc.updateStore(c.get());
  uint64_t clock = 0;
  f.svc.getContainerMD(9, &clock);
  // The clock is the log offset of the directory's latest record. Four records were written at
  // boot ahead of this one, so it must lie beyond 8, the offset where the records begin.
  EXPECT_GT(clock, 8u);
  f.svc.removeContainer(c.get());
  EXPECT_EQ((std::vector<std::string> {"Updated 9", "Deleted 9"}),
            f.rec.take());
  auto recs = readAll(f.log);
  EXPECT_EQ(DELETE_RECORD_MAGIC, recs.back().type);
  // A delete record carries the 8 bytes of the id and nothing else.
  EXPECT_EQ(le(9, 8), recs.back().payload);
  f.svc.finalize();
}

TEST(ContainerMDSvc, ConfigurationAndInitializeErrors)
{
  ChangeLogContainerMDSvc svc;

  try {
    svc.configure({});
    FAIL();
  } catch (MDException& e) {
    EXPECT_EQ(EINVAL, e.getErrno());
    EXPECT_STREQ("changelog_path not specified", e.what());
  }

  // configure() takes a path that cannot be opened without complaint. The error from initialize()
  // below is about the file service, which shows that this is checked before the log is opened.
  svc.configure({{"changelog_path", "/nonexistent/x"}, {"auto_repair", "TRUE"},
    {"poll_interval_us", "0x10"}
  });

  try {
    svc.initialize();
    FAIL();
  } catch (MDException& e) {
    EXPECT_STREQ("ContainerMDSvc: No FileMDSvc set!", e.what());
  }

  FakeFileSvc files;
  svc.setFileMDService(&files);
  // The file service is now set, so the next check is reached: slave mode demands a lock, again
  // before the log is opened.
  svc.configure({{"changelog_path", "/nonexistent/x"}, {"slave_mode", "true"}});

  try {
    svc.initialize();
    FAIL();
  } catch (MDException& e) {
    EXPECT_STREQ("ContainerMDSvc: slave lock not set", e.what());
  }

  ChangeLogContainerMDSvc master;

  try {
    master.startSlave();
    FAIL();
  } catch (MDException& e) {
    EXPECT_NE(0, e.getErrno());
    EXPECT_STREQ("ContainerMDSvc: not in slave mode", e.what());
  }
}

TEST(ContainerMDSvc, SlaveLoadsOnlyCompactedPart)
{
  ContFixture plain;
  writeLog(plain.log, CONTAINER_LOG_MAGIC, {upd(dirSpec(1, 1, ""))});
  plain.boot({{"slave_mode", "true"}});
  // Without the compacted flag a slave loads nothing at boot. Its follow offset stays at 8, so the
  // root record is left to the follower.
  EXPECT_EQ(0u, plain.svc.getNumContainers());
  EXPECT_EQ(8u, plain.svc.getFollowOffset());
  plain.svc.finalize();
  ContFixture compacted;
  // With the flag set, everything up to the stamp is loaded, here the ids 1 and 7. Directory 2
  // comes after the stamp and is left to the follower, which is why the follow offset equals
  // offsets[3].
  auto offsets = writeLog(compacted.log, CONTAINER_LOG_MAGIC, {
    upd(dirSpec(1, 1, "")), upd(dirSpec(7, 99, "o")), stamp(),
    upd(dirSpec(2, 1, "later"))
  }, LOG_FLAG_COMPACTED);
  compacted.boot({{"slave_mode", "true"}});
  EXPECT_EQ(2u, compacted.svc.getNumContainers());
  EXPECT_EQ(offsets[3], compacted.svc.getFollowOffset());
  // A slave leaves broken directories alone and creates nothing
  EXPECT_EQ(nullptr, lookup(compacted.svc, "lost+found"));
  compacted.svc.finalize();
  EXPECT_EQ(4u, readAll(compacted.log).size());
}

TEST(ContainerMDSvc, CompactionEqualsTheExpectedCompaction)
{
  ContFixture f;
  writeLog(f.log, CONTAINER_LOG_MAGIC, {
    upd(dirSpec(1, 1, "")), upd(dirSpec(2, 1, "a")), upd(dirSpec(3, 1, "b")),
    upd(dirSpec(2, 1, "a", ",\"uid\":5")), del(3), upd(dirSpec(8, 1, "c")),
  });
  f.boot();
  f.svc.createContainer(); // never stored: left out with a warning
  // The expected result from every record of the log as it is now
  std::vector<std::string> specs;

  // The log is read after boot so that the records of the lost+found directories are part of the
  // input too. Each record is handed on as its type and raw bytes, which spares the generator from
  // decoding it.
  for (const auto& r : readAll(f.log)) {
    specs.push_back("x:" + std::to_string(r.type) + ":" + toHex(r.payload));
  }

  std::string expected = f.tmp.file("expected.mdlog");
  ASSERT_EQ(0, generate("compact", expected, specs, {"--content", "2"}).exitCode);
  std::string out = f.tmp.file("compacted.mdlog");
  // The three steps must run in this order, and the pointer from compactPrepare() ties them
  // together. Only after the commit does the service use the new file.
  void* data = f.svc.compactPrepare(out);
  f.svc.compact(data);
  f.svc.compactCommit(data);
  EXPECT_EQ(readFile(expected), readFile(out));
  EXPECT_EQ(out, f.svc.getChangeLogPath());
  // The service appends to the new log at the right offsets afterwards
  auto c = f.svc.getContainerMD(8);
  c->setName("c2");
  f.svc.updateStore(c.get());
  uint64_t clock = 0;
  f.svc.getContainerMD(8, &clock);
  auto recs = readAll(out);
  // A clock still counted in the old file would not match here, so this shows that appends and
  // offsets both refer to the new log.
  EXPECT_EQ(clock, recs.back().offset);
  f.svc.finalize();
  ChangeLogContainerMDSvc again;
  again.setFileMDService(&f.files);
  again.configure({{"changelog_path", out}});
  again.initialize();
  EXPECT_EQ("c2", again.getContainerMD(8)->getName());
  // Directory 2 had two records, and only the later one carried uid 5, so compaction must have
  // kept the last state.
  EXPECT_EQ(5u, again.getContainerMD(2)->getCUid());
  again.finalize();
}

TEST(ContainerMDSvc, CompactionKeepsRecordsWrittenMeanwhile)
{
  ContFixture f;
  writeLog(f.log, CONTAINER_LOG_MAGIC, {upd(dirSpec(1, 1, "")),
                                        upd(dirSpec(5, 1, "x")), upd(dirSpec(6, 1, "y"))
                                       });
  f.boot();
  std::string out = f.tmp.file("compacted.mdlog");
  void* data = f.svc.compactPrepare(out);
  // These two changes fall between the snapshot and the commit, so they reach the old log first
  // and have to be carried over. If they were not, the new log would bring back the old name of 5
  // and the deleted directory 6.
  auto x = f.svc.getContainerMD(5);
  x->setName("x2");
  f.svc.updateStore(x.get());
  f.svc.removeContainer(6);
  f.svc.compact(data);
  f.svc.compactCommit(data);
  auto recs = readAll(out);
  // snapshot (1, 5, 6, 7, 8, 9), then the update of 5, the delete of 6, stamp
  ASSERT_EQ(9u, recs.size());
  EXPECT_EQ(le(5, 8), recs[6].payload.substr(0, 8));
  EXPECT_EQ(DELETE_RECORD_MAGIC, recs[7].type);
  EXPECT_EQ(le(6, 8), recs[7].payload);
  EXPECT_EQ(COMPACT_STAMP_RECORD_MAGIC, recs[8].type);
  uint64_t clock = 0;
  f.svc.getContainerMD(5, &clock);
  // Directory 5 is now in the new log twice, at index 1 from the snapshot and at index 6 with its
  // new name. Its clock must point at the later record.
  EXPECT_EQ(recs[6].offset, clock);
  f.svc.finalize();

  try {
    void* none = nullptr;
    f.svc.compact(none);
    FAIL();
  } catch (MDException& e) {
    EXPECT_STREQ("Compacting data incorrect", e.what());
  }
}

TEST(ContainerMDSvc, FollowerAppliesCreateRenameMoveDelete)
{
  ContFixture f;
  writeLog(f.log, CONTAINER_LOG_MAGIC, {upd(dirSpec(1, 1, "")),
                                        upd(dirSpec(2, 1, "a")), stamp()
                                       }, LOG_FLAG_COMPACTED);
  FileEventRecorder accounting;
  f.svc.setContainerAccounting(&accounting);
  f.boot({{"slave_mode", "true"}, {"poll_interval_us", "1000"}});
  ASSERT_EQ(2u, f.svc.getNumContainers());
  f.svc.startSlave();
  f.rec.take();
  // Each parent comes before its child, and the wait is for the last record, "d", so once it shows
  // up the two before it have been applied as well.
  appendLog(f.log, {upd(dirSpec(3, 2, "b")), upd(dirSpec(4, 1, "c")),
                    upd(dirSpec(5, 3, "d"))
                   });
  ASSERT_TRUE(waitFor(f.lock, [&] { return lookup(f.svc, "a/b/d") != nullptr; }));
  EXPECT_EQ(6u, f.svc.getFirstFreeId());
  // rename b -> b2: the new record takes over the children
  appendLog(f.log, {upd(dirSpec(3, 2, "b2"))});
  ASSERT_TRUE(waitFor(f.lock, [&] { return lookup(f.svc, "a/b2/d") != nullptr; }));
  EXPECT_FALSE(lookup(f.svc, "a/b"));
  // move b2 under c
  appendLog(f.log, {upd(dirSpec(3, 4, "b2"))});
  ASSERT_TRUE(waitFor(f.lock, [&] { return lookup(f.svc, "c/b2/d") != nullptr; }));
  EXPECT_FALSE(lookup(f.svc, "a/b2"));
  EXPECT_EQ(4u, f.svc.getContainerMD(3)->getParentId());
  // Deletions of non-empty directories wait until their children are gone
  appendLog(f.log, {del(4), del(3)});
  // Deletions that are held back change nothing visible, so there is no condition to wait for. The
  // pause covers about 50 poll intervals of 1 ms, enough for the follower to have met both
  // records.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(waitFor(f.lock, [&] { return f.svc.getFollowOffset() > 0; }));
  {
    std::lock_guard<std::shared_mutex> g(f.lock.mtx);
    EXPECT_TRUE(lookup(f.svc, "c/b2/d"));
  }
  // Directory 5 is a leaf and goes at once. That empties 3, whose removal in turn empties 4, so
  // the two waiting deletions complete and only 1 and 2 remain.
  appendLog(f.log, {del(5)});
  ASSERT_TRUE(waitFor(f.lock, [&] { return f.svc.getNumContainers() == 2; }));
  EXPECT_FALSE(lookup(f.svc, "c"));
  auto events = accounting.take();
  // Only the move from 2 to 4 is reported to the accounting, not the creations, the rename below
  // the same parent or the deletions. The size is 0 because the tree holds no files.
  EXPECT_EQ((std::vector<std::string> {"AddTree 4 0", "RemoveTree 2 0"}),
            events);
  f.svc.stopSlave();

  try {
    f.svc.stopSlave();
    FAIL();
  } catch (MDException& e) {
    EXPECT_STREQ("ContainerMDSvc: not in slave mode", e.what());
  }

  EXPECT_FALSE(f.svc.followerFailed());
  f.svc.finalize();
}

TEST(ContainerMDSvc, PromotionMovesTheLogAndKeepsACopy)
{
  for (bool keepCopy : {
         false, true
       }) {
    SCOPED_TRACE(keepCopy);
    ScopedEnv env("KIV_MGM_CP_ON_FAILOVER", keepCopy ? "1" : nullptr);
    ContFixture f;
    // A path with a quote and a blank reaches the copy command intact
    std::string dir = f.tmp.file("it's here");
    ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
    // The path has to be replaced before boot(), which copies it into the configuration.
    f.log = dir + "/dirs.mdlog";
    writeLog(f.log, CONTAINER_LOG_MAGIC, {upd(dirSpec(1, 1, "")), stamp()},
             LOG_FLAG_COMPACTED);
    std::string before = readFile(f.log);
    f.boot({{"slave_mode", "true"}});
    ServiceConfig same = {{"changelog_path", f.log}};

    // The refused call leaves the service a working slave, since it is started and promoted with
    // another path below.
    try {
      f.svc.slave2Master(same);
      FAIL();
    } catch (MDException& e) {
      EXPECT_STREQ("changelog_path must differ from the original changelog_path",
                   e.what());
    }

    f.svc.startSlave();
    std::string newPath = dir + "/new.mdlog";
    ServiceConfig cfg = {{"changelog_path", newPath}};
    f.svc.slave2Master(cfg);
    auto c = f.svc.createContainer();
    f.svc.updateStore(c.get());
    f.svc.finalize();
    // The three records are the root, the stamp and the directory just created. The old content
    // has thus moved to the new path and new records go there, while the promotion itself adds
    // none.
    EXPECT_EQ(3u, readAll(newPath).size());
    struct stat st;

    if (keepCopy) {
      // The copy holds the log as it was before the promotion, without the directory created
      // afterwards.
      EXPECT_EQ(before, readFile(f.log));
    } else {
      EXPECT_NE(0, stat(f.log.c_str(), &st));
    }
  }
}
