// Report and error-report threads: receivers, queue draining with refused
// sends, the error-log collector over the logging rings, and both loops
// against the loopback test broker (refusal while it is down).
#include "common/Logging.hh"
#include "fst/storage/ReportThreads.hh"
#include "standin/libXrdMqClient/XrdMqMessaging.hh"
#include "tests/peers/MqBroker.hh"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

using namespace kiv::fst;

namespace {

// The queue is taken by value, so emptying it here leaves the caller's queue as it was and a test
// can look at the content between two calls that drain it for real. The texts come out oldest
// first.
std::vector<std::string> Drain(std::queue<std::string> q)
{
  std::vector<std::string> out;

  while (!q.empty()) {
    out.push_back(q.front());
    q.pop();
  }

  return out;
}

// Matches a substring, so a caller names just the message and need not know what else a collected
// log line holds.
bool Contains(const std::vector<std::string>& v, const std::string& text)
{
  for (const auto& s : v) {
    if (s.find(text) != std::string::npos) {
      return true;
    }
  }

  return false;
}

} // namespace

TEST(ReportThreads, ReceiverReplacesEveryManagerPattern)
{
  // Each star pattern ending in mgm gets its last part replaced by the kind, so both names in the
  // comma-separated case change. A name without the star comes back unchanged even when it ends in
  // /mgm, and an empty queue name gives an empty receiver.
  struct Case {
    const char* queue;
    const char* kind;
    const char* want;
  } cases[] = {
    {"/kiv/*/mgm", "report", "/kiv/*/report"},
    {"/kiv/*/mgm", "errorreport", "/kiv/*/errorreport"},
    {"/a*/mgm,/b*/mgm", "report", "/a*/report,/b*/report"},
    {"/kiv/host:1094/fst", "report", "/kiv/host:1094/fst"},
    {"/kiv/mgm", "report", "/kiv/mgm"},
    {"", "report", ""},
  };

  for (const auto& c : cases) {
    EXPECT_EQ(ReportReceiver(c.queue, c.kind), c.want) << c.queue;
  }
}

TEST(ReportThreads, RefusedTextStaysFirstAndIsSentOnceAfterSuccess)
{
  XrdSysMutex mtx;
  std::queue<std::string> q;

  for (const char* t : {"a", "b", "c"}) {
    q.push(t);
  }

  int refusals_left = 2;
  std::vector<std::string> tries, taken, logged;
  // Refuses b twice and takes everything else. The first call sends a and stops at b, the second
  // stops at b again without trying c, and the third sends b and c. That makes the attempts a, b,
  // b, b, c, while each text is taken once.
  auto send = [&](const std::string & t) {
    tries.push_back(t);

    if (t == "b" && refusals_left > 0) {
      --refusals_left;
      return false;
    }

    taken.push_back(t);
    return true;
  };
  auto log = [&](const std::string & t) { logged.push_back(t); };
  EXPECT_FALSE(DrainReportQueue(mtx, q, send, log));
  EXPECT_EQ(Drain(q), (std::vector<std::string> {"b", "c"}));
  EXPECT_FALSE(DrainReportQueue(mtx, q, send, log));
  EXPECT_TRUE(DrainReportQueue(mtx, q, send, log));
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(taken, (std::vector<std::string> {"a", "b", "c"}));
  EXPECT_EQ(tries, (std::vector<std::string> {"a", "b", "b", "b", "c"}));
  // The log callback runs for each attempt, refused ones included, so a refused text is logged
  // again when it is retried.
  EXPECT_EQ(logged, tries);
}

TEST(ReportThreads, SkippedTextsAreRemovedUnsent)
{
  XrdSysMutex mtx;
  std::queue<std::string> q;

  for (const char* t : {"x [NB] y", "plain", "[NB]"}) {
    q.push(t);
  }

  std::vector<std::string> taken;
  // A text with the [NB] mark, alone or inside a longer text, is removed without reaching send,
  // and the call still reports success. The log callback may be null.
  EXPECT_TRUE(DrainReportQueue(mtx, q, [&](const std::string & t) {
    taken.push_back(t);
    return true;
  }, nullptr, IsNotForBroadcast));
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(taken, std::vector<std::string> {"plain"});
}

TEST(ReportThreads, ReportLoopWaitsTenSecondsAfterRefusalOneOtherwise)
{
  XrdSysMutex mtx;
  std::queue<std::string> q;
  q.push("r1");
  q.push("r2");
  int refusals_left = 2;
  std::vector<std::string> taken;
  std::vector<long> sleeps;
  ReportLoopOps ops;
  ops.send = [&](const std::string & t) {
    if (refusals_left > 0) {
      --refusals_left;
      return false;
    }

    taken.push_back(t);
    return true;
  };
  ops.sleep = [&](std::chrono::seconds s) { sleeps.push_back(s.count()); };
  // The recorded sleeps also end the loop, after four passes. Passes one and two are refused at r1
  // and sleep 10 each, pass three sends r1 and r2 and sleeps 1, and pass four finds the queue
  // empty and sleeps 1 as well.
  ops.running = [&] { return sleeps.size() < 4; };
  RunReportLoop(mtx, q, ops);
  EXPECT_EQ(taken, (std::vector<std::string> {"r1", "r2"}));
  EXPECT_EQ(sleeps, (std::vector<long> {10, 10, 1, 1}));
}

//------------------------------------------------------------------------------
// Error-log collector over the logging facility's rings
//------------------------------------------------------------------------------
class ErrorLogTest : public ::testing::Test {
protected:
  // Lets even debug lines into the logging facility. With a stricter level the less severe lines
  // would be missing for that reason alone, and their absence from a collection would prove
  // nothing about the collector.
  void SetUp() override
  {
    mPrevious = kiv::common::gLogging.GetPriorityLevel();
    kiv::common::gLogging.SetLogPriority(LOG_DEBUG);
  }

  // The logging facility is shared by the whole process, so the former level has to be put back
  // for the tests that follow.
  void TearDown() override
  {
    kiv::common::gLogging.SetLogPriority(mPrevious);
  }

  int mPrevious = LOG_INFO;
};

TEST_F(ErrorLogTest, CollectsOnlyTheFourMostSeverePrioritiesLoggedAfterStart)
{
  kiv_static_err("%s", "collector-before-start");
  // Construction marks the point from which lines count, so the collector has to exist before the
  // lines it should find are logged.
  ErrorLogCollector collector;
  kiv_static_emerg("%s", "collector-p0");
  kiv_static_alert("%s", "collector-p1");
  kiv_static_crit("%s", "collector-p2");
  kiv_static_err("%s", "collector-p3-a");
  kiv_static_warning("%s", "collector-p4");
  kiv_static_notice("%s", "collector-p5");
  kiv_static_info("%s", "collector-p6");
  kiv_static_debug("%s", "collector-p7");
  kiv_static_err("%s", "collector-p3-b");
  XrdSysMutex mtx;
  std::queue<std::string> q;
  // Five of the nine lines logged since construction qualify: one each of priorities 0, 1 and 2,
  // and two of priority 3. The return value counts the lines added by this call, not the queue's
  // length, which is why a second call can return 0 while these five are still queued.
  EXPECT_EQ(collector.Collect(mtx, q), 5u);
  const auto lines = Drain(q);
  ASSERT_EQ(lines.size(), 5u);
  const char* want[] = {"collector-p0", "collector-p1", "collector-p2",
                        "collector-p3-a", "collector-p3-b"
                       };

  for (size_t i = 0; i < 5; ++i) {
    EXPECT_NE(lines[i].find(want[i]), std::string::npos) << lines[i];
  }

  EXPECT_FALSE(Contains(lines, "collector-before-start"));
  // nothing new: nothing collected again
  EXPECT_EQ(collector.Collect(mtx, q), 0u);
}

TEST_F(ErrorLogTest, OverwrittenRingLinesAreNotCollectedTwice)
{
  // a small ring, so that overrunning it takes few lines
  auto& lg = kiv::common::gLogging;
  const uint64_t ring = 16;
  const uint64_t saved = lg.gCircularIndexSize;
  // Changes the size and the rings together under the facility's own mutex, because a logging
  // thread that saw the new size with the old vectors could index past the end of one. All lines
  // stored so far are lost.
  auto resize = [&](uint64_t n) {
    std::lock_guard lock(lg.gMutex);
    lg.gCircularIndexSize = n;

    for (auto& r : lg.gLogMemory) {
      r.assign(n, std::string());
    }
  };
  resize(ring);
  ErrorLogCollector collector;

  // Logs 19 lines into 16 places, so numbers 0 to 2 are overwritten and 3 to 18 remain to be
  // collected.
  for (uint64_t i = 0; i < ring + 3; ++i) {
    kiv_static_err("overflow-%llu", (unsigned long long) i);
  }

  XrdSysMutex mtx;
  std::queue<std::string> q;
  EXPECT_EQ(collector.Collect(mtx, q), ring);
  const auto lines = Drain(q);
  ASSERT_EQ(lines.size(), ring);
  // the three oldest lines were overwritten; the rest come once, in order
  EXPECT_NE(lines.front().find("overflow-3"), std::string::npos) << lines.front();
  EXPECT_NE(lines.back().find("overflow-" + std::to_string(ring + 2)),
            std::string::npos) << lines.back();
  // The number in each line makes it distinct, so a set smaller than the list would mean that some
  // line was collected twice.
  std::set<std::string> unique(lines.begin(), lines.end());
  EXPECT_EQ(unique.size(), lines.size());
  resize(saved);
}

//------------------------------------------------------------------------------
// Both loops against the loopback test broker
//------------------------------------------------------------------------------
class ReportBrokerTest : public ErrorLogTest {
protected:
  // The broker has to be up before its url is asked for and the client connects. A failed
  // assertion here keeps the test body from running, but TearDown still runs.
  void SetUp() override
  {
    ErrorLogTest::SetUp();
    ASSERT_TRUE(mBroker.start(KIV_MQ_BROKER));
    ASSERT_TRUE(mClient.AddBroker(mBroker.url(kQueue)));
    ASSERT_TRUE(mClient.Connect());
  }

  // The loop sends through mClient, so its thread is joined before the client is disconnected.
  void TearDown() override
  {
    StopLoop();
    mClient.Disconnect();
    ErrorLogTest::TearDown();
  }

  ReportLoopOps Ops(const std::string& kind)
  {
    const std::string receiver = ReportReceiver("/kiv/*/mgm", kind);
    ReportLoopOps ops;
    // The receiver and kind are captured by value because they are local to Ops, while the
    // callbacks live on in the loop. The fixture itself is captured by pointer and must outlive
    // the loop. A status of 0 is the only result taken as sent.
    ops.send = [this, kind, receiver](const std::string & t) {
      const bool ok = mRealm.sendMessage(kind, t, receiver, true).status == 0;

      if (!ok) {
        mRefusals++;
      }

      return ok;
    };
    // short pauses: the test only cares about order and delivery
    ops.sleep = [this](std::chrono::seconds) {
      mSleeps++;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    ops.running = [this] { return mRunning.load(); };
    return ops;
  }

  // May be called twice: the tests stop the loop before their last checks and TearDown stops it
  // again, when there is no longer a thread to join. Nothing sets mRunning back to true, so a
  // fixture runs one loop.
  void StopLoop()
  {
    mRunning = false;

    if (mLoop.joinable()) {
      mLoop.join();
    }
  }

  //! Messages the broker got from the test's queue to receiver
  std::vector<std::string> SentTo(const std::string& receiver, size_t n)
  {
    std::vector<std::string> out;

    // Polls for up to 500 times 20 ms, about ten seconds, and then returns what there is, which
    // can be fewer than n. It can also return more than n. With n of 0 it looks once and returns
    // without waiting.
    for (int i = 0; i < 500; ++i) {
      // The broker's list is read from the start on each pass, so messages found in the pass
      // before must be dropped or they would be counted again.
      out.clear();

      for (const auto& s : mBroker.sent()) {
        if (s.size() == 3 && s[1] == receiver) {
          out.push_back(s[2]);
        }
      }

      if (out.size() >= n) {
        break;
      }

      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    return out;
  }

  static constexpr const char* kQueue = "/kiv/reporter.test:1095/fst";
  testpeers::MqBroker mBroker;
  XrdMqClient mClient;
  kiv::mq::MessagingRealm mRealm {nullptr, nullptr, &mClient, nullptr};
  std::atomic<bool> mRunning {true};
  std::atomic<int> mSleeps {0};
  std::atomic<int> mRefusals {0};
  // A std::thread that is still joinable when destroyed ends the process, hence the join in
  // TearDown.
  std::thread mLoop;
};

TEST_F(ReportBrokerTest, ReportsQueuedWhileBrokerIsDownArriveInOrderAfterItReturns)
{
  XrdSysMutex mtx;
  std::queue<std::string> q;
  q.push("report-1");
  mLoop = std::thread([&] { RunReportLoop(mtx, q, Ops("report")); });
  ASSERT_EQ(SentTo("/kiv/*/report", 1),
            std::vector<std::string> {"report-1"});
  const int port = mBroker.port;
  mBroker.stop();

  // the client has seen the broker go (sends are refused from now on)
  for (int i = 0; i < 500 && mClient.IsConnected(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  ASSERT_FALSE(mClient.IsConnected());
  {
    // The loop thread works on the same queue, so each access from the test needs the mutex until
    // that thread has been joined.
    XrdSysMutexHelper lock(mtx);
    q.push("report-2");
  }
  // refused at least twice: the text is still first in the queue
  for (int i = 0; i < 500 && mRefusals < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  {
    XrdSysMutexHelper lock(mtx);
    ASSERT_EQ(q.size(), 1u);
    q.push("report-3");
  }
  // back at the same address (the port stayed reserved meanwhile)
  ASSERT_TRUE(mBroker.start(KIV_MQ_BROKER));
  ASSERT_EQ(mBroker.port, port);
  // the new broker has seen only what came after its start
  EXPECT_EQ(SentTo("/kiv/*/report", 2),
            (std::vector<std::string> {"report-2", "report-3"}));
  // Joining first lets the loop finish its current pass, so the text the broker has just received
  // is also off the queue, and the queue can then be read without the mutex.
  StopLoop();
  EXPECT_TRUE(q.empty());
}

TEST_F(ReportBrokerTest, ErrorLinesReachTheErrorReportQueueOthersNever)
{
  ErrorLogCollector collector;
  kiv_static_warning("%s", "brk-warning-line");
  kiv_static_err("%s", "brk-error-line [NB] private");
  kiv_static_info("%s", "brk-info-line");
  kiv_static_err("%s", "brk-error-line-1");
  kiv_static_crit("%s", "brk-crit-line");
  kiv_static_err("%s", "brk-error-line-2");
  XrdSysMutex mtx;
  std::queue<std::string> q;
  // The loop starts after all six lines are logged, so its first collection holds them together.
  // Had it run earlier, the lines could be split over two collections and the critical line could
  // arrive behind an error line.
  mLoop = std::thread([&] {
    RunErrorReportLoop(collector, mtx, q, Ops("errorreport"));
  });
  const auto bodies = SentTo("/kiv/*/errorreport", 3);
  StopLoop();
  // Checks the size before the indexing below, since SentTo returns a shorter list when its time
  // runs out.
  ASSERT_GE(bodies.size(), 3u);
  // one collection: by priority, in logging order within a priority
  EXPECT_NE(bodies[0].find("brk-crit-line"), std::string::npos) << bodies[0];
  EXPECT_NE(bodies[1].find("brk-error-line-1"), std::string::npos) << bodies[1];
  EXPECT_NE(bodies[2].find("brk-error-line-2"), std::string::npos) << bodies[2];
  // The marked line is an error and so severe enough to be collected. Its absence shows that the
  // loop drops marked texts before sending.
  EXPECT_FALSE(Contains(bodies, "[NB]"));
  EXPECT_FALSE(Contains(bodies, "brk-warning-line"));
  EXPECT_FALSE(Contains(bodies, "brk-info-line"));
  // the error lines went nowhere else
  EXPECT_TRUE(SentTo("/kiv/*/report", 0).empty());
}
