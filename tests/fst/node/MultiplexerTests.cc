// Transfer queues and the multiplexer: slots, the next job after one ends,
// Stop only when idle, slot and bandwidth changes.
#include "fst/node/XrdFstOfs.hh"
#include "fst/txqueue/TransferJob.hh"
#include "fst/txqueue/TransferMultiplexer.hh"
#include "fst/txqueue/TransferQueue.hh"

#include <Xrd/XrdScheduler.hh>
#include <XrdSys/XrdSysError.hh>
#include <XrdSys/XrdSysLogger.hh>
#include <XrdSys/XrdSysTrace.hh>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

using kiv::fst::gOFS;
using kiv::fst::TransferJob;
using kiv::fst::TransferMultiplexer;

namespace {

//! Jobs that block until the test releases them, counted while they run
class Gate {
public:
  void Run(const kiv::common::TransferJob& job, uint64_t bw)
  {
    std::unique_lock<std::mutex> lk(mMtx);
    ++mRunning;
    mStarted.push_back(job.GetDescription());
    mBandwidths.insert(bw);
    mCv.notify_all();
    mCv.wait(lk, [&] { return mReleased > 0; });
    --mReleased;
    --mRunning;
  }

  void Release(int n)
  {
    std::lock_guard<std::mutex> lk(mMtx);
    mReleased += n;
    mCv.notify_all();
  }

  //! Wait until exactly `count` jobs have started (bounded wait)
  bool WaitStarted(size_t count)
  {
    std::unique_lock<std::mutex> lk(mMtx);
    return mCv.wait_for(lk, std::chrono::seconds(30),
                        [&] { return mStarted.size() >= count; });
  }

  size_t Started()
  {
    std::lock_guard<std::mutex> lk(mMtx);
    return mStarted.size();
  }

  std::set<uint64_t> Bandwidths()
  {
    std::lock_guard<std::mutex> lk(mMtx);
    return mBandwidths;
  }

private:
  std::mutex mMtx;
  std::condition_variable mCv;
  int mRunning {0};
  int mReleased {0};
  std::vector<std::string> mStarted;
  std::set<uint64_t> mBandwidths;
};

class MultiplexerTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    // the scheduler reports through an error route and a trace object, as
    // the node's does
    static XrdSysLogger logger;
    static XrdSysError eroute(&logger, "test_");
    static XrdSysTrace trace("test", &logger);
    gOFS.TransferScheduler = std::make_unique<XrdScheduler>(&eroute, &trace, 8,
                             128, 60);
    gOFS.TransferScheduler->Start();
    TransferJob::SetRunner([this](const kiv::common::TransferJob& j,
    uint64_t bw) {
      mGate.Run(j, bw);
    });
  }

  void TearDown() override
  {
    TransferJob::SetRunner({});
    // the scheduler's workers are left running: XrdScheduler cannot be
    // destroyed safely while its threads exist
    gOFS.TransferScheduler.release();
  }

  //! Polls (bounded) until pred holds
  template <typename Pred>
  static bool Eventually(Pred pred)
  {
    for (int i = 0; i < 3000; ++i) {
      if (pred()) {
        return true;
      }

      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    return false;
  }

  Gate mGate;
};

} // namespace

TEST_F(MultiplexerTest, RunsAtMostItsSlotsAndRefillsAfterAJobEnds)
{
  kiv::common::TransferQueue shared("/kiv/node:1095/fst/txqueue/test");
  kiv::common::TransferQueue* sp = &shared;
  kiv::fst::TransferQueue queue(&sp, 2, 100);

  for (int i = 0; i < 5; ++i) {
    shared.Add("job" + std::to_string(i));
  }

  TransferMultiplexer mux;
  mux.mPassWait = std::chrono::milliseconds(5);
  mux.Add(&queue);
  mux.Run();
  ASSERT_TRUE(mGate.WaitStarted(2));
  // several passes later still only two run
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(mGate.Started(), 2u);
  EXPECT_EQ(queue.GetRunning(), 2u);
  EXPECT_EQ(shared.Size(), 3u);
  EXPECT_EQ(queue.GetRunningAndQueued(), 5u);
  mGate.Release(1);
  ASSERT_TRUE(mGate.WaitStarted(3));
  EXPECT_TRUE(Eventually([&] { return queue.GetDone() == 1; }));
  EXPECT_EQ(queue.GetRunning(), 2u);
  // slots below the running count: nothing new until enough ended
  queue.SetSlots(1);
  mGate.Release(1);
  EXPECT_TRUE(Eventually([&] { return queue.GetDone() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(mGate.Started(), 3u);
  mGate.Release(1);
  ASSERT_TRUE(mGate.WaitStarted(4));
  mGate.Release(10);
  EXPECT_TRUE(Eventually([&] { return queue.GetDone() == 5; }));
  mux.Stop();
  EXPECT_EQ(queue.GetRunning(), 0u);
}

TEST_F(MultiplexerTest, StopReturnsOnlyWhenIdle)
{
  kiv::common::TransferQueue shared("/q");
  kiv::common::TransferQueue* sp = &shared;
  kiv::fst::TransferQueue queue(&sp, 2, 100);
  shared.Add("a");
  TransferMultiplexer mux;
  mux.mPassWait = std::chrono::milliseconds(5);
  mux.Add(&queue);
  mux.Run();
  ASSERT_TRUE(mGate.WaitStarted(1));
  std::atomic<bool> stopped {false};
  std::thread stopper([&] {
    mux.Stop();
    stopped = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(stopped.load()); // the job still runs
  mGate.Release(1);
  stopper.join();
  EXPECT_TRUE(stopped.load());
  EXPECT_EQ(queue.GetDone(), 1u);
}

TEST_F(MultiplexerTest, StopWithoutRunAndRestart)
{
  TransferMultiplexer idle;
  idle.Stop(); // never ran: returns at once
  kiv::common::TransferQueue shared("/q");
  kiv::common::TransferQueue* sp = &shared;
  kiv::fst::TransferQueue queue(&sp, 1, 100);
  TransferMultiplexer mux;
  mux.mPassWait = std::chrono::milliseconds(5);
  mux.Add(&queue);
  mux.Run();
  mux.Run(); // restarts once
  mux.SetBandwidth(7);
  EXPECT_EQ(queue.GetBandwidth(), 7u);
  shared.Add("b");
  ASSERT_TRUE(mGate.WaitStarted(1));
  EXPECT_EQ(mGate.Bandwidths(), (std::set<uint64_t> {7}));
  mux.SetSlots(3);
  EXPECT_EQ(queue.GetSlots(), 3u);
  mGate.Release(1);
  mux.Stop();
  EXPECT_EQ(queue.GetDone(), 1u);
}

TEST(TransferQueue, JobEndSignal)
{
  kiv::common::TransferQueue* none = nullptr;
  kiv::fst::TransferQueue queue(&none, 2, 100);
  XrdSysCondVar cond(0); // the test takes and releases the mutex itself
  queue.SetJobEndCallback(&cond);
  queue.IncRunning();
  cond.Lock();
  std::thread t([&] {
    cond.Lock(); // only possible once the test waits: no lost signal
    queue.DecRunning();
    cond.UnLock();
  });
  EXPECT_EQ(cond.Wait(30), 0); // signalled, not timed out
  cond.UnLock();
  t.join();
  EXPECT_EQ(queue.GetRunning(), 0u);
  EXPECT_EQ(queue.GetDone(), 1u);
  EXPECT_EQ(queue.GetRunningAndQueued(), 0u);
}
