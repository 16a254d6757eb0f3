#include "standin/libKivCommon/RWMutex.hh"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using kiv::common::RWMutex;
using kiv::common::RWMutexReadLock;
using kiv::common::RWMutexWriteLock;

TEST(RWMutex, ReadersShareWritersExclude)
{
  RWMutex mtx;
  {
    RWMutexReadLock r1(mtx, __FUNCTION__, __FILE__, __LINE__);
    RWMutexReadLock r2(mtx, __FUNCTION__, __FILE__, __LINE__);
    EXPECT_FALSE(mtx.TryLockWrite());
  }
  RWMutexWriteLock wr(mtx, "writer", __FILE__, 42);
  EXPECT_STREQ(mtx.WriterFunction(), "writer");
  EXPECT_EQ(mtx.WriterLine(), 42);
  EXPECT_FALSE(mtx.TryLockRead());
  wr.Release();
  EXPECT_EQ(mtx.WriterFunction(), nullptr);
  EXPECT_TRUE(mtx.TryLockRead());
  mtx.UnLockRead();
}

TEST(RWMutex, GrabReleaseAreIdempotent)
{
  RWMutex mtx;
  RWMutexWriteLock wr;
  EXPECT_FALSE(wr.Holds());
  wr.Release(); // nothing held: harmless
  wr.Grab(mtx, __FUNCTION__, __FILE__, __LINE__);
  EXPECT_TRUE(wr.Holds());
  wr.Release();
  wr.Release();
  RWMutexReadLock rd;
  rd.Grab(mtx, __FUNCTION__, __FILE__, __LINE__);
  rd.Grab(mtx, __FUNCTION__, __FILE__, __LINE__); // re-grab releases first
  EXPECT_FALSE(mtx.TryLockWrite());
  rd.Release();
  EXPECT_TRUE(mtx.TryLockWrite());
  mtx.UnLockWrite();
}

TEST(RWMutex, WritersSerialiseUpdates)
{
  RWMutex mtx;
  long counter = 0;
  std::vector<std::thread> threads;

  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&]() {
      for (int i = 0; i < 10000; ++i) {
        RWMutexWriteLock wr(mtx, __FUNCTION__, __FILE__, __LINE__);
        ++counter;
      }
    });
  }

  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&]() {
      for (int i = 0; i < 10000; ++i) {
        RWMutexReadLock rd(mtx, __FUNCTION__, __FILE__, __LINE__);
        long v = counter;
        EXPECT_GE(v, 0);
      }
    });
  }

  for (auto& th : threads) {
    th.join();
  }

  EXPECT_EQ(counter, 40000);
  EXPECT_EQ(mtx.GetWriteLockCounter(), 40000u);
}

// A thread holding the read lock takes it again while a writer waits: the
// nested read must pass (a writer-preferring lock would deadlock here), new
// readers of other threads wait behind the writer.
TEST(RWMutex, NestedReadPassesWaitingWriter)
{
  RWMutex mtx;
  std::atomic<bool> writer_done {false};
  RWMutexReadLock outer(mtx, __FUNCTION__, __FILE__, __LINE__);
  std::thread writer([&]() {
    RWMutexWriteLock wr(mtx, __FUNCTION__, __FILE__, __LINE__);
    writer_done = true;
  });

  // wait until the writer is queued: a fresh thread's try-read then fails
  while (true) {
    bool other_reader_got_in = false;
    std::thread probe([&]() {
      if (mtx.TryLockRead()) {
        other_reader_got_in = true;
        mtx.UnLockRead();
      }
    });
    probe.join();

    if (!other_reader_got_in) {
      break;
    }

    std::this_thread::yield();
  }

  {
    RWMutexReadLock inner(mtx, __FUNCTION__, __FILE__, __LINE__);
    EXPECT_FALSE(writer_done.load());
  }
  outer.Release();
  writer.join();
  EXPECT_TRUE(writer_done.load());
  // the per-thread bookkeeping is clean again: a write lock is free
  EXPECT_TRUE(mtx.TryLockWrite());
  mtx.UnLockWrite();
}
