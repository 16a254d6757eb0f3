//------------------------------------------------------------------------------
// Tree-size and sync-time accountings over an in-memory directory service
//------------------------------------------------------------------------------
#include "namespace/ns_in_memory/ContainerMD.hh"
#include "namespace/ns_in_memory/FileMD.hh"
#include "namespace/ns_telddb/accounting/ContainerAccounting.hh"
#include "namespace/ns_telddb/accounting/SyncTimeAccounting.hh"
#include "standin/libKivCommon/RWMutex.hh"
#include "tests/namespace/nsmd/NsmdTestUtils.hh"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>


using namespace kiv;

namespace {

class AccountingTest : public ::testing::Test {
protected:
  //! Directory id with parent; the root (1) is its own parent
  std::shared_ptr<ContainerMD> addDir(uint64_t id, uint64_t parent)
  {
    auto c = std::make_shared<ContainerMD>(id, &files, &conts);
    c->setParentId(parent);
    conts.conts[id] = c;
    return c;
  }

  void SetUp() override { addDir(1, 1); }

  test::FakeFileSvc files;
  test::FakeContSvc conts;
  common::RWMutex nsMutex{false};
};

class CountingStats : public INamespaceStats {
public:
  void Add(const std::string& tag, uid_t, gid_t, unsigned long long v) override
  {
    adds.emplace_back(tag, v);
  }
  void AddExec(const std::string& tag, float) override { execs.push_back(tag); }
  std::vector<std::pair<std::string, unsigned long long>> adds;
  std::vector<std::string> execs;
};

timespec ts(long s) { return timespec{s, 0}; }

//! Thread ids of this process
std::set<std::string> threadIds()
{
  std::set<std::string> ids;

  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.insert(e.path().filename().string());
  }

  return ids;
}

//! Members of a not in b
std::set<std::string> minus(const std::set<std::string>& a,
                            const std::set<std::string>& b)
{
  std::set<std::string> out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(),
                      std::inserter(out, out.begin()));
  return out;
}

} // namespace

TEST_F(AccountingTest, TreeSizeQueueAndPass)
{
  auto d3 = addDir(3, 1);
  auto d5 = addDir(5, 3);
  auto d7 = addDir(7, 1);
  TeldContainerAccounting acc(&conts, &nsMutex, 0);
  FileMD file(10, &files);
  file.setContainerId(5);
  IFileMDChangeListener::Event plus(&file, IFileMDChangeListener::SizeChange, 100);
  IFileMDChangeListener::Event minus(&file, IFileMDChangeListener::SizeChange, -40);
  IFileMDChangeListener::Event other(&file, IFileMDChangeListener::Updated, 999);
  acc.fileMDChanged(&plus);
  acc.fileMDChanged(&minus);
  acc.fileMDChanged(&other);
  EXPECT_EQ(acc.getQueued(), (std::unordered_map<uint64_t, int64_t>{{5, 60}, {3, 60}}));

  // A file without container: the event's location names the directory
  FileMD orphan(11, &files);
  IFileMDChangeListener::Event byLoc(&orphan, IFileMDChangeListener::SizeChange, 5, 7);
  acc.fileMDChanged(&byLoc);
  acc.RemoveTree(d3.get(), 50);
  acc.QueueForUpdate(1, 1000);
  acc.QueueForUpdate(0, 1000);
  acc.QueueForUpdate(99, 1000); // unknown: nothing
  EXPECT_EQ(acc.getQueued(),
            (std::unordered_map<uint64_t, int64_t>{{5, 60}, {3, 10}, {7, 5}}));

  acc.PropagateUpdates(nullptr);
  EXPECT_EQ(d5->getTreeSize(), 60u);
  EXPECT_EQ(d3->getTreeSize(), 10u);
  EXPECT_EQ(d7->getTreeSize(), 5u);
  EXPECT_EQ(conts.conts[1]->getTreeSize(), 0u);
  EXPECT_TRUE(acc.getQueued().empty());
  // The pass took the namespace lock for writing
  EXPECT_EQ(nsMutex.GetWriteLockCounter(), 1u);
  // A second pass has nothing left to apply
  acc.PropagateUpdates(nullptr);
  EXPECT_EQ(d5->getTreeSize(), 60u);
}

TEST_F(AccountingTest, TreeSizeWalkStopsAfter255Levels)
{
  const uint64_t depth = 300;

  for (uint64_t id = 2; id < 2 + depth; ++id) {
    addDir(id, id - 1);
  }

  TeldContainerAccounting acc(&conts, nullptr, 0);
  uint64_t leaf = 1 + depth;
  acc.QueueForUpdate(leaf, 1);
  auto queued = acc.getQueued();
  EXPECT_EQ(queued.size(), 255u);
  EXPECT_TRUE(queued.count(leaf));
  EXPECT_TRUE(queued.count(leaf - 254));
  EXPECT_FALSE(queued.count(leaf - 255));
}

TEST_F(AccountingTest, BackgroundThreadsStopOnDestruction)
{
  using Clock = std::chrono::steady_clock;
  addDir(3, 1);
  // A runtime may start helper threads of its own at the process's first
  // thread creation (ThreadSanitizer does): create and join one thread
  // first, so that the threads the objects start are the only new ones.
  std::thread([] {}).join();
  const auto before = threadIds();
  std::set<std::string> started;
  Clock::time_point destroyed;
  {
    // Hour-long intervals: destruction must end the wait instead of sitting
    // it out
    auto acc = std::make_unique<TeldContainerAccounting>(&conts, &nsMutex, 3600);
    auto sync = std::make_unique<TeldSyncTimeAccounting>(&conts, &nsMutex, 3600);
    acc->QueueForUpdate(3, 5);
    sync->QueueForUpdate(3);
    started = minus(threadIds(), before);
    EXPECT_EQ(started.size(), 2u);
    const auto t0 = Clock::now();
    acc.reset();
    sync.reset();
    destroyed = Clock::now();
    EXPECT_LT(destroyed - t0, std::chrono::seconds(60));
  }
  // Both threads were joined: none of them is left and no other thread
  // appeared (a joined thread may linger in the task list for a moment).
  auto now = threadIds();
  while (now != before &&
         Clock::now() - destroyed < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    now = threadIds();
  }
  EXPECT_EQ(minus(started, now).size(), started.size())
      << "a background thread outlived its object";
  EXPECT_EQ(now, before);
}

TEST_F(AccountingTest, SyncTimePropagation)
{
  auto d4 = addDir(4, 1);
  auto d8 = addDir(8, 4);
  auto d9 = addDir(9, 4);
  auto d6 = addDir(6, 4); // no propagation attribute

  for (auto& d : {d4, d8, d9}) {
    d->setAttribute("sys.mtime.propagation", "1");
  }

  conts.conts[1]->setAttribute("sys.mtime.propagation", "1");
  d9->setAttribute("sys.tmp.etag", "x");
  d4->setMTime(ts(10));
  d8->setMTime(ts(100));
  d9->setMTime(ts(200));
  d6->setMTime(ts(300));
  TeldSyncTimeAccounting acc(&conts, &nsMutex, 0);
  CountingStats stats;
  acc.setNamespaceStats(&stats);
  acc.containerMDChanged(d8.get(), IContainerMDChangeListener::MTimeChange);
  acc.containerMDChanged(d9.get(), IContainerMDChangeListener::MTimeChange);
  acc.containerMDChanged(d6.get(), IContainerMDChangeListener::Updated);
  acc.QueueForUpdate(6);
  acc.QueueForUpdate(8); // again: moves to the most recent end
  acc.QueueForUpdate(0);
  EXPECT_EQ(acc.getQueued(), (std::vector<uint64_t>{9, 6, 8, 0}));
  acc.PropagateUpdates(nullptr);

  timespec t{};
  d8->getTMTime(t);
  EXPECT_EQ(t.tv_sec, 100);
  // 8 was walked first and reached 4; 9's walk stopped at 4
  d4->getTMTime(t);
  EXPECT_EQ(t.tv_sec, 100);
  d9->getTMTime(t);
  EXPECT_EQ(t.tv_sec, 200);
  EXPECT_FALSE(d9->hasAttribute("sys.tmp.etag"));
  // No attribute: no tree time, even for the changed directory itself
  d6->getTMTime(t);
  EXPECT_EQ(t.tv_sec, 0);
  // The root is never touched
  conts.conts[1]->getTMTime(t);
  EXPECT_EQ(t.tv_sec, 0);
  EXPECT_TRUE(acc.getQueued().empty());
  ASSERT_EQ(stats.adds.size(), 1u);
  EXPECT_EQ(stats.adds[0], std::make_pair(std::string("TeldSyncTimeAccounting"), 4ull));
  EXPECT_EQ(stats.execs, std::vector<std::string>{"TeldSyncTimeAccounting"});
  // The sync-time pass takes no namespace lock
  EXPECT_EQ(nsMutex.GetWriteLockCounter(), 0u);
}
