/*
 * Checks how a thread body is started, stopped and replaced through AssistedThread, and how the
 * ThreadAssistant handed to the body carries the stop request. The bodies loop on
 * terminationRequested() and sleep an hour per round, so a test finishes quickly only if the stop
 * wakes the sleeper. Tests wait for a sign that the body is running before they act on it, and
 * read plain, unlocked data only after join().
 */
#include "common/AssistedThread.hh"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

// The counters are atomic because the test polls them while the body runs.
struct Worker {
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::atomic<bool> sawStopAtStart{false};
  std::vector<int> order; // guarded by the join order of the bodies

  void Loop(ThreadAssistant& assistant)
  {
    // Notes a stop request left over from an earlier body, which would end the new one at once.
    if (assistant.terminationRequested()) {
      sawStopAtStart = true;
    }
    // Each run logs its number on entry and the negative on exit. Two runs in turn give 1, -1, 2,
    // -2; overlapping ones would put 2 before -1.
    const int me = ++started;
    order.push_back(me);
    while (!assistant.terminationRequested()) {
      assistant.wait_for(3600s);
    }
    order.push_back(-me);
    ++finished;
  }
};

} // namespace

TEST(AssistedThread, NeverStartedDestroysAtOnce)
{
  AssistedThread t;
  t.join();
  t.stop();
}

TEST(ThreadAssistant, WaitReturnsAtOnceWhenStoppedOrZero)
{
  ThreadAssistant stopped(true);
  EXPECT_TRUE(stopped.terminationRequested());
  stopped.wait_for(3600s); // returns at once: stop already requested

  ThreadAssistant running(false);
  running.wait_for(0s);
  running.wait_for(-5s);
  EXPECT_FALSE(running.terminationRequested());
}

TEST(AssistedThread, StopEndsLongSleepImmediately)
{
  Worker w;
  {
    AssistedThread t;
    t.reset(&Worker::Loop, &w);
    // Without this wait the stop could arrive before the body runs, and the sleep would never be
    // tested.
    while (w.started.load() == 0) {
      std::this_thread::sleep_for(1ms);
    }
    t.join(); // the body sleeps in wait_for(3600 s); the stop wakes it
    EXPECT_EQ(w.finished.load(), 1);
  }
}

TEST(AssistedThread, ResetStopsAndJoinsOldBodyFirst)
{
  Worker w;
  AssistedThread t;
  t.reset(&Worker::Loop, &w);
  while (w.started.load() == 0) {
    std::this_thread::sleep_for(1ms);
  }
  t.reset(&Worker::Loop, &w);
  while (w.started.load() < 2) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(w.sawStopAtStart.load());
  t.join();
  EXPECT_EQ(w.order, (std::vector<int>{1, -1, 2, -2}));
}

TEST(AssistedThread, CallbacksRunOnceInOrderOnStop)
{
  std::vector<int> calls;
  std::promise<void> ready;
  AssistedThread t;
  t.reset([&](ThreadAssistant& a) {
    ready.set_value();
    while (!a.terminationRequested()) {
      a.wait_for(3600s);
    }
  });
  ready.get_future().wait();
  t.registerCallback([&] { calls.push_back(1); });
  t.registerCallback([&] { calls.push_back(2); });
  t.stop();
  // The second stop() and the join() must not run the callbacks again.
  t.stop();
  t.join();
  EXPECT_EQ(calls, (std::vector<int>{1, 2}));
}

TEST(AssistedThread, PropagatesStopAndNamesThread)
{
  ThreadAssistant other(false);
  std::promise<std::string> name;
  std::promise<void> named;
  auto namedF = named.get_future().share();
  AssistedThread t;
  // The body waits for namedF so that it reads its name only after setName() is done.
  t.reset([&, namedF](ThreadAssistant& a) {
    namedF.wait();
    // Linux limits thread names to 15 characters and a NUL, so the 22-character name is cut to
    // "ScanDiskThreadN".
    char buf[16] = {0};
    pthread_getname_np(pthread_self(), buf, sizeof(buf));
    name.set_value(buf);
    while (!a.terminationRequested()) {
      a.wait_for(3600s);
    }
  });
  t.setName("ScanDiskThreadNameLong");
  named.set_value();
  EXPECT_EQ(name.get_future().get(), "ScanDiskThreadN");
  // Links the other assistant before the stop; the join() then requests termination on both.
  t.propagateTerminationSignal(other);
  t.join();
  EXPECT_TRUE(other.terminationRequested());
}

TEST(ThreadAssistant, DeadlineOfAnyLengthIsBoundedNeverWrapped)
{
  using Clock = std::chrono::system_clock;
  const Clock::time_point now = Clock::now();
  // The cap on any wait: 876000 hours, about 3.15e18 ns. Added to the present time it still fits a
  // 64-bit nanosecond clock, whereas seconds::max() would overflow it. Negative durations are
  // raised to zero and give now.
  const auto century = std::chrono::hours(24 * 365 * 100);
  struct Case {
    const char* name;
    Clock::time_point got;
    Clock::time_point want;
  } cases[] = {
    {"ordinary", ThreadAssistant::Deadline(now, 5s), now + 5s},
    {"zero", ThreadAssistant::Deadline(now, 0s), now},
    // settings from outside: any 64-bit number of seconds
    {"largest seconds",
     ThreadAssistant::Deadline(now, std::chrono::seconds::max()),
     now + century},
    {"largest hours", ThreadAssistant::Deadline(now, std::chrono::hours::max()),
     now + century},
    {"unsigned seconds",
     ThreadAssistant::Deadline(now,
                               std::chrono::duration<uint64_t>(UINT64_MAX)),
     now + century},
    {"smallest seconds",
     ThreadAssistant::Deadline(now, std::chrono::seconds::min()), now},
    {"negative", ThreadAssistant::Deadline(now, -3s), now},
  };

  for (const auto& c : cases) {
    EXPECT_TRUE(c.got == c.want) << c.name;
  }
}
