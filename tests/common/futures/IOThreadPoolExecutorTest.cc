/*
 * Checks how the executor names and counts its threads and how it shuts down. Tasks record into
 * locals declared before the executor, which are read only after its destructor or join() has run
 * whatever was queued. Once joined, it refuses further tasks with an exception.
 */
#include "common/futures/IOThreadPoolExecutor.hh"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

using kiv::futures::IOThreadPoolExecutor;

TEST(IOThreadPoolExecutor, ThreadsAreNamedFromPrefix)
{
  constexpr std::size_t kN = 4;
  std::set<std::string> names;
  {
    IOThreadPoolExecutor ex(kN);
    EXPECT_EQ(ex.numThreads(), kN);
    std::latch all(kN); // each task blocks until kN run at once: one per thread
    std::mutex m;
    for (std::size_t i = 0; i < kN; ++i) {
      ex.add([&] {
        char buf[16] = {0};
        pthread_getname_np(pthread_self(), buf, sizeof(buf));
        {
          // Workers insert concurrently, and std::set does not synchronise itself.
          std::lock_guard lk(m);
          names.insert(buf);
        }
        all.arrive_and_wait();
      });
    }
  }
  EXPECT_EQ(names, (std::set<std::string>{"IOThreadPool0", "IOThreadPool1",
                                          "IOThreadPool2", "IOThreadPool3"}));
}

TEST(IOThreadPoolExecutor, NamesFitTheSystemLimit)
{
  EXPECT_EQ(IOThreadPoolExecutor::threadName("IOThreadPool", 7), "IOThreadPool7");
  // The 12-letter prefix leaves room for three digits within 15 characters, so 12345 is cut to 123
  // and large indices may share a name.
  EXPECT_EQ(IOThreadPoolExecutor::threadName("IOThreadPool", 12345), "IOThreadPool123");
  EXPECT_EQ(IOThreadPoolExecutor::threadName("AVeryLongPrefixName", 1).size(), 15u);
}

TEST(IOThreadPoolExecutor, ZeroThreadsStillRunsTasks)
{
  std::atomic<int> ran{0};
  {
    IOThreadPoolExecutor ex(0);
    // Zero is raised to one, otherwise the task would never run.
    EXPECT_EQ(ex.numThreads(), 1u);
    ex.add([&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 1);
}

TEST(IOThreadPoolExecutor, JoinRunsQueuedTasksThenRefuses)
{
  std::atomic<int> ran{0};
  IOThreadPoolExecutor ex(2);
  for (int i = 0; i < 500; ++i) {
    ex.add([&] { ++ran; });
  }
  ex.add([] { throw std::runtime_error("task error is reported, not fatal"); });
  ex.add([&] { ++ran; });
  ex.join();
  // 500 tasks plus the one queued after the throwing task, which must not stop its worker.
  EXPECT_EQ(ran.load(), 501);
  EXPECT_EQ(ex.pendingTasks(), 0u);
  EXPECT_THROW(ex.add([] {}), std::runtime_error);
  ex.join(); // second join does nothing
}
