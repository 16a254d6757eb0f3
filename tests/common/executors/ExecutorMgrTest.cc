/*
 * Runs the same tasks through both executor types behind ExecutorMgr and checks that callers see
 * the same behaviour. A task goes in through PushTask(), and its result or exception comes back
 * through an OpaqueFuture, which can be read once. The parameterized suites cover selection by
 * name, results, shutdown and destruction; the single tests at the end cover thread names and
 * managers without an executor.
 */
#include "common/ExecutorMgr.hh"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

using kiv::common::ExecutorMgr;
using kiv::common::ExecutorType;
using kiv::common::OpaqueFuture;

namespace {

// Passes only if op throws a future_error with the code no_state. FAIL() returns from the function
// instead of throwing, so the catch below does not swallow it.
void expectNoState(const std::function<void()>& op)
{
  try {
    op();
    FAIL() << "no exception";
  } catch (const std::future_error& e) {
    EXPECT_EQ(e.code(), std::make_error_code(std::future_errc::no_state));
  }
}

} // namespace

struct NameCase {
  const char* name;
  ExecutorType expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the struct.
[[maybe_unused]] static void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }


class ExecutorByName : public ::testing::TestWithParam<NameCase> {};

TEST_P(ExecutorByName, SelectsExecutor)
{
  // The match is exact and case-sensitive: only "folly" selects the Folly executor, and "Folly",
  // "folly2" or an empty name fall back to the thread pool.
  EXPECT_EQ(kiv::common::GetExecutorType(GetParam().name), GetParam().expected);
  ExecutorMgr mgr(std::string(GetParam().name), 2);
  EXPECT_EQ(mgr.GetType(), GetParam().expected);
  EXPECT_TRUE(mgr.PushTask([] { return true; }).getValue());
}

INSTANTIATE_TEST_SUITE_P(
    Names, ExecutorByName,
    ::testing::Values(NameCase{"folly", ExecutorType::kFollyExecutor},
                      NameCase{"std", ExecutorType::kThreadPool},
                      NameCase{"STD", ExecutorType::kThreadPool},
                      NameCase{"Folly", ExecutorType::kThreadPool},
                      NameCase{"folly2", ExecutorType::kThreadPool},
                      NameCase{"", ExecutorType::kThreadPool}),
    [](const auto& info) {
      // GoogleTest does not accept an empty test name, so the empty case gets a word of its own.
      std::string n = info.param.name;
      return n.empty() ? std::string("empty") : n;
    });

class ExecutorMgrBoth : public ::testing::TestWithParam<ExecutorType> {};

TEST_P(ExecutorMgrBoth, ResultsExceptionsAndConsumedFuture)
{
  ExecutorMgr mgr(GetParam(), 3);

  auto f = mgr.PushTask([] { return 7; });
  EXPECT_TRUE(f.valid());
  f.wait();
  EXPECT_TRUE(f.ready());
  EXPECT_EQ(f.getValue(), 7);
  // getValue() uses up the future. From here on it is invalid, and each further call must throw
  // instead of blocking.
  EXPECT_FALSE(f.valid());
  expectNoState([&] { f.getValue(); });
  expectNoState([&] { f.ready(); });
  expectNoState([&] { f.wait(); });

  // The return type is spelled out because a body that only throws would be deduced as void. The
  // exception is kept in the future and rethrown by getValue().
  auto bad = mgr.PushTask([]() -> bool { throw std::runtime_error("task error"); });
  EXPECT_THROW(bad.getValue(), std::runtime_error);

  std::atomic<int> ran{0};
  auto v = mgr.PushTask([&] { ++ran; });
  // There is no value to fetch, but the call waits for the task, so the counter can be checked
  // right after it.
  v.getValue();
  EXPECT_EQ(ran.load(), 1);
}

TEST_P(ExecutorMgrBoth, ManyTasksAndDestructionRunsQueued)
{
  std::atomic<long> sum{0};
  // Declared outside the block so that the futures outlive the manager; their results must stay
  // readable after it is gone.
  std::vector<OpaqueFuture<bool>> futs;
  {
    ExecutorMgr mgr(GetParam(), 2);
    for (int i = 1; i <= 1000; ++i) {
      futs.push_back(mgr.PushTask([&sum, i] {
        sum += i;
        return i % 2 == 0;
      }));
    }
  } // last holder: every queued task runs before the executor ends
  // 1 + 2 + ... + 1000 = 500500; a smaller sum would mean that queued tasks were dropped on
  // destruction. Half of the numbers are even, hence the 500 below.
  EXPECT_EQ(sum.load(), 1000L * 1001 / 2);
  int even = 0;
  for (auto& f : futs) {
    even += f.getValue() ? 1 : 0;
  }
  EXPECT_EQ(even, 500);
}

TEST_P(ExecutorMgrBoth, ZeroThreadsStillRuns)
{
  ExecutorMgr mgr(GetParam(), 0);
  // A count of zero is raised to at least one thread, otherwise the task below would wait forever.
  EXPECT_GE(mgr.GetThreadCount(), 1u);
  EXPECT_EQ(mgr.PushTask([] { return 3; }).getValue(), 3);
}

TEST_P(ExecutorMgrBoth, TasksAfterShutdownFail)
{
  ExecutorMgr mgr(GetParam(), 1);
  mgr.Shutdown();
  // After a shutdown the push itself does not throw; the refusal reaches the caller through the
  // future.
  auto f = mgr.PushTask([] { return 1; });
  EXPECT_ANY_THROW(f.getValue());
}

INSTANTIATE_TEST_SUITE_P(Types, ExecutorMgrBoth,
                         ::testing::Values(ExecutorType::kThreadPool,
                                           ExecutorType::kFollyExecutor),
                         [](const auto& info) {
                           return std::string(info.param == ExecutorType::kThreadPool
                                                  ? "ThreadPool"
                                                  : "IOThreadPool");
                         });

TEST(ExecutorMgr, FollyThreadsAreNamed)
{
  ExecutorMgr mgr(ExecutorType::kFollyExecutor, 2);
  EXPECT_EQ(mgr.GetThreadCount(), 2u);
  // The name is read inside the task because it belongs to the worker thread. The check compares
  // only the prefix, as the rest of the name may differ per thread.
  auto name = mgr.PushTask([] {
                   char buf[16] = {0};
                   pthread_getname_np(pthread_self(), buf, sizeof(buf));
                   return std::string(buf);
                 }).getValue();
  EXPECT_EQ(name.rfind("IOThreadPool", 0), 0u) << name;
}

TEST(ExecutorMgr, InvalidExecutorRefusesTasks)
{
  // 7 matches neither executor type, so the manager is built without an executor and GetType() is
  // empty. Here PushTask() throws directly and returns no future.
  ExecutorMgr bogus(static_cast<ExecutorType>(7), 2);
  EXPECT_FALSE(bogus.GetType().has_value());
  try {
    bogus.PushTask([] { return true; });
    FAIL() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Invalid executor type");
  }

  ExecutorMgr src(ExecutorType::kThreadPool, 1);
  // The move takes the executor along: src is left like the invalid manager above and refuses
  // tasks, while dst runs them.
  ExecutorMgr dst(std::move(src));
  EXPECT_THROW(src.PushTask([] { return true; }), std::runtime_error);
  EXPECT_TRUE(dst.PushTask([] { return true; }).getValue());
}
