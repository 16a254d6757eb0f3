#include "common/ThreadPool.hh"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

using kiv::common::ThreadPool;
using namespace std::chrono_literals;

namespace {

//! Bound of a wait for something that must happen: only a fault makes a
//! test wait that long, and it then fails instead of hanging
constexpr auto kHangGuard = 120s;

//! Tasks wait on open until Open() or the end of the object's life (a
//! failed assertion must not leave a pool's workers blocked for ever)
struct Gate {
  std::promise<void> release;
  std::shared_future<void> open = release.get_future().share();
  bool opened = false;
  void Open()
  {
    if (!opened) {
      opened = true;
      release.set_value();
    }
  }
  ~Gate() { Open(); }
};

//! Polls cond every millisecond until it holds, for a state that once
//! reached stays; a hang shows up as a failure instead of a stuck test.
bool eventually(const std::function<bool()>& cond)
{
  const auto end = std::chrono::steady_clock::now() + kHangGuard;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) {
      return true;
    }
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

//! A starter that fails the calls for which fail(n) is true (n counts from
//! 0) and starts a real thread otherwise.
ThreadPool::WorkerStarter failingStarter(std::function<bool(int)> fail,
                                         std::shared_ptr<std::atomic<int>> calls)
{
  return [fail, calls](std::function<void()> loop) {
    const int n = calls->fetch_add(1);
    if (fail(n)) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "injected");
    }
    return std::async(std::launch::async, std::move(loop));
  };
}

} // namespace

struct ResizeCase {
  const char* name;
  double avg;
  std::uint32_t count, min, max, perThread;
  ThreadPool::Resize expected;
};

[[maybe_unused]] static void PrintTo(const ResizeCase& c, std::ostream* os) { *os << c.name; }


class ThreadPoolResize : public ::testing::TestWithParam<ResizeCase> {};

TEST_P(ThreadPoolResize, Decision)
{
  const auto& c = GetParam();
  EXPECT_EQ(ThreadPool::ComputeResize(c.avg, c.count, c.min, c.max, c.perThread),
            c.expected)
      << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    MaintainerTable, ThreadPoolResize,
    ::testing::Values(
        ResizeCase{"grow_by_truncated_avg", 35, 2, 2, 8, 10, {3, 0}},
        ResizeCase{"shrink_to_truncated_avg", 3.9, 6, 2, 8, 10, {0, 3}},
        ResizeCase{"shrink_to_min_when_idle", 0, 6, 2, 8, 10, {0, 4}},
        ResizeCase{"growth_capped_by_max", 25, 4, 1, 5, 10, {1, 0}},
        ResizeCase{"at_max_no_growth", 100, 5, 1, 5, 10, {0, 0}},
        ResizeCase{"avg_above_count_below_one_new_worker", 5, 2, 2, 8, 10, {0, 0}},
        ResizeCase{"steady", 4, 4, 2, 8, 10, {0, 0}},
        ResizeCase{"min_zero_stops_at_one_worker", 0, 3, 0, 4, 10, {0, 2}},
        ResizeCase{"min_zero_single_worker_kept", 0, 1, 0, 4, 10, {0, 0}},
        ResizeCase{"per_thread_zero_counts_as_one", 3.5, 1, 1, 8, 0, {3, 0}},
        ResizeCase{"above_max_shrinks_to_max", 2, 7, 1, 5, 10, {0, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

//! One sample of the maintainer: the queue length it reads, the workers it
//! counts, and the decision it makes (none before a round is complete)
struct SampleStep {
  std::size_t queue;
  std::uint32_t count;
  std::optional<ThreadPool::Resize> expected;
};

struct SamplingCase {
  const char* name;
  std::uint32_t samplingNumber, perThread, min, max;
  std::vector<SampleStep> steps;
};

[[maybe_unused]] static void PrintTo(const SamplingCase& c, std::ostream* os)
{
  *os << c.name;
}

class ThreadPoolSampling : public ::testing::TestWithParam<SamplingCase> {};

TEST_P(ThreadPoolSampling, DecisionsAtEachSample)
{
  const auto& c = GetParam();
  ThreadPool::Sampler sampler(c.samplingNumber, c.perThread);

  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const auto& s = c.steps[i];
    EXPECT_EQ(sampler.Add(s.queue, s.count, c.min, c.max), s.expected)
      << c.name << ", sample " << i + 1;
  }
}

constexpr std::nullopt_t kNone = std::nullopt;

INSTANTIATE_TEST_SUITE_P(
  MaintainerRounds, ThreadPoolSampling,
  ::testing::Values(
    // a round of 12 samples averaging 35 waiting tasks: one new worker
    // per 10 of them
    SamplingCase{"twelfth_sample_decides",
                 12,
                 10,
                 2,
                 8,
                 {{35, 2, kNone},
                  {35, 2, kNone},
                  {35, 2, kNone},
                  {35, 2, kNone},
                  {35, 2, kNone},
                  {35, 2, kNone},
                  {35, 2, kNone},
                  {35, 2, kNone},
                  {35, 2, kNone},
                  {35, 2, kNone},
                  {35, 2, kNone},
                  {35, 2, ThreadPool::Resize{3, 0}}}},
    // the average of the round counts, not its last sample: 15 / 4
    // waiting tasks keep three of six workers
    SamplingCase{"average_of_the_round_truncated",
                 4,
                 10,
                 2,
                 8,
                 {{3, 6, kNone},
                  {4, 6, kNone},
                  {4, 6, kNone},
                  {4, 6, ThreadPool::Resize{0, 3}}}},
    // a decision starts a new round: its samples alone make the next
    SamplingCase{"each_round_starts_from_nothing",
                 2,
                 1,
                 1,
                 8,
                 {{30, 1, kNone},
                  {30, 1, ThreadPool::Resize{7, 0}},
                  {0, 8, kNone},
                  {0, 8, ThreadPool::Resize{0, 7}},
                  {2, 1, kNone},
                  {1, 1, ThreadPool::Resize{1, 0}}}},
    // Every worker blocked on its task, seven tasks, one sample per
    // decision: a shrink's stop task waits behind the blocked tasks and
    // the next sample counts it as waiting, so the pool grows again.
    // The workers counted never pass the maximum, while the workers
    // alive (blocked ones plus those a queued stop task has not
    // reached yet) may.
    SamplingCase{"blocked_pool_shrinks_and_grows_again",
                 1,
                 1,
                 1,
                 4,
                 {{6, 1, ThreadPool::Resize{3, 0}},
                  {3, 4, ThreadPool::Resize{0, 1}},
                  {4, 3, ThreadPool::Resize{1, 0}},
                  {3, 4, ThreadPool::Resize{0, 1}}}},
    // as many blocked workers as waiting tasks: neither grows nor
    // shrinks, so the waiting tasks wait for a worker to come free
    SamplingCase{
      "waiting_as_many_as_workers_is_steady",
      1,
      1,
      1,
      4,
      {{2, 2, ThreadPool::Resize{0, 0}}, {2, 2, ThreadPool::Resize{0, 0}}}}),
  [](const auto& info) { return std::string(info.param.name); });

TEST(ThreadPool, ConstructionBounds)
{
  ThreadPool zero(0, 0, 10, 12, 10, "zero");
  EXPECT_EQ(zero.GetSize(), 1u);
  EXPECT_EQ(zero.GetThreadCount(), 1u);
  EXPECT_FALSE(zero.HasMaintainer());

  ThreadPool inverted(4, 2, 10, 12, 10, "inverted");
  EXPECT_EQ(inverted.GetMaxThreads(), 4u);
  EXPECT_EQ(inverted.GetSize(), 4u);
  EXPECT_FALSE(inverted.HasMaintainer());

  ThreadPool ranged(2, 8, 10, 12, 10, "ranged");
  EXPECT_EQ(ranged.GetSize(), 2u);
  EXPECT_TRUE(ranged.HasMaintainer());
}

TEST(ThreadPool, StopRunsEveryQueuedTask)
{
  ThreadPool pool(1, 1, 10, 12, 10, "stop");
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<int> ran{0};
  pool.PushTask([open] { open.wait(); });
  std::vector<std::future<void>> futs;
  for (int i = 0; i < 100; ++i) {
    futs.push_back(pool.PushTask([&] { ++ran; }));
  }
  EXPECT_EQ(pool.GetQueueSize() >= 99u, true); // worker holds at most one
  std::thread stopper([&] { pool.Stop(); });
  gate.set_value();
  stopper.join();
  EXPECT_EQ(ran.load(), 100);
  for (auto& f : futs) {
    EXPECT_NO_THROW(f.get());
  }
  pool.Stop(); // second Stop does nothing

  // After Stop a task is not queued: its future reports a broken promise.
  auto late = pool.PushTask([] { return true; });
  try {
    late.get();
    FAIL() << "late task ran";
  } catch (const std::future_error& e) {
    EXPECT_EQ(e.code(), std::make_error_code(std::future_errc::broken_promise));
  }
}

TEST(ThreadPool, TaskExceptionComesBackAndWorkerSurvives)
{
  ThreadPool pool(1, 1, 10, 12, 10, "throw");
  auto bad = pool.PushTask([]() -> bool { throw std::runtime_error("task failed"); });
  auto good = pool.PushTask([] { return true; });
  EXPECT_THROW(
      {
        try {
          bad.get();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "task failed");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_TRUE(good.get());

  auto pt = std::make_shared<std::packaged_task<int()>>([] { return 5; });
  EXPECT_EQ(pool.PushTask(pt).get(), 5);
}

TEST(ThreadPool, MaintainerGrowsToMaxAndShrinksToMin)
{
  // One sample per decision, every 5 ms, one new worker per waiting task.
  // Seven tasks that block: whatever the order of pushes, samples and
  // worker starts, the pool ends with at least four of them running at
  // once, while the workers it counts never pass four (more may be alive
  // for a while: see blocked_pool_shrinks_and_grows_again above). With
  // fewer tasks it may stop growing early (waiting_as_many_as_workers...).
  ThreadPool pool(1, 4, 5ms, 1, 1, "grow");
  Gate gate; // opened at the end of the test at the latest, before Stop
  std::atomic<int> running{0};
  std::promise<void> fourRun;
  std::vector<std::future<void>> futs;
  for (int i = 0; i < 7; ++i) {
    futs.push_back(pool.PushTask([&, open = gate.open] {
      if (++running == 4) {
        fourRun.set_value();
      }
      open.wait();
    }));
  }
  ASSERT_EQ(fourRun.get_future().wait_for(kHangGuard),
            std::future_status::ready)
    << running.load() << " tasks ran at once";
  EXPECT_LE(pool.GetThreadCount(), 4u);
  gate.Open();
  for (auto& f : futs) {
    f.get();
  }
  // idle: the pool settles at its minimum and stays there
  EXPECT_TRUE(eventually([&] { return pool.GetThreadCount() == 1 && pool.GetSize() == 1; }));
}

TEST(ThreadPool, ShrinkNeverLeavesZeroWorkers)
{
  ThreadPool pool(0, 3, 2ms, 1, 1, "floor");
  const auto start = pool.GetMaintainerRounds();
  EXPECT_TRUE(eventually([&] { return pool.GetMaintainerRounds() >= start + 5; }));
  EXPECT_EQ(pool.GetThreadCount(), 1u);
  auto f = pool.PushTask([] { return 42; });
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(f.get(), 42);
}

TEST(ThreadPool, FailedStartIsRetried)
{
  auto calls = std::make_shared<std::atomic<int>>(0);
  // Every worker fails twice before it starts.
  ThreadPool pool(3, 3, 10ms, 1, 1, "retry",
                  failingStarter([](int n) { return n % 3 != 2; }, calls));
  EXPECT_EQ(pool.GetThreadCount(), 3u);
  EXPECT_EQ(calls->load(), 9);
  EXPECT_TRUE(pool.PushTask([] { return true; }).get());
}

TEST(ThreadPool, NoWorkerAtAllFailsConstruction)
{
  auto calls = std::make_shared<std::atomic<int>>(0);
  EXPECT_THROW(ThreadPool(2, 2, 10ms, 1, 1, "dead",
                          failingStarter([](int) { return true; }, calls)),
               std::runtime_error);
  // Each of the two workers was tried a bounded number of times.
  EXPECT_EQ(calls->load(), 2 * static_cast<int>(ThreadPool::kStartAttempts));
}

TEST(ThreadPool, GrowthGivesUpOnPersistentStartFailure)
{
  auto calls = std::make_shared<std::atomic<int>>(0);
  ThreadPool pool(1, 4, 2ms, 1, 1, "stuck",
                  failingStarter([](int n) { return n > 0; }, calls));
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::vector<std::future<void>> futs;
  for (int i = 0; i < 5; ++i) {
    futs.push_back(pool.PushTask([open] { open.wait(); }));
  }
  const auto start = pool.GetMaintainerRounds();
  EXPECT_TRUE(eventually([&] { return pool.GetMaintainerRounds() >= start + 3; }));
  EXPECT_EQ(pool.GetThreadCount(), 1u);
  gate.set_value();
  for (auto& f : futs) {
    f.get();
  }
  pool.Stop();
}

TEST(ThreadPool, ConcurrentPushers)
{
  ThreadPool pool(2, 6, 2ms, 2, 2, "push");
  std::atomic<long> sum{0};
  std::vector<std::thread> pushers;
  std::vector<std::vector<std::future<void>>> futs(4);
  for (int t = 0; t < 4; ++t) {
    pushers.emplace_back([&, t] {
      for (int i = 1; i <= 500; ++i) {
        futs[t].push_back(pool.PushTask([&sum, i] { sum += i; }));
      }
    });
  }
  for (auto& p : pushers) {
    p.join();
  }
  for (auto& v : futs) {
    for (auto& f : v) {
      f.get();
    }
  }
  EXPECT_EQ(sum.load(), 4L * 500 * 501 / 2);
}
