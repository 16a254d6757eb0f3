// The storage service's threads are ended with pthread_cancel. A cancellation
// that arrives while such a thread sits in a cancellation point inside a
// destructor (a close, a sleep, a log write) must not end the process: the
// thread finishes the destructor and ends at its next idle point.
#include "fst/utils/ServiceThread.hh"

#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

using kiv::fst::CancellableSleep;
using kiv::fst::CancellationPoint;
using kiv::fst::RunServiceThread;
using kiv::fst::ServiceThreadStart;

namespace {

struct Loop {
  bool idle_is_sleep = true;
  std::atomic<bool> in_destructor{false};
  std::atomic<int> rounds{0};
};

//! Ends every round of the loop below: sleeps 200 ms inside its destructor
struct SlowEnd {
  Loop* loop;
  ~SlowEnd()
  {
    loop->in_destructor = true;
    ::usleep(200000);
  }
};

void* LoopBody(void* arg)
{
  auto* loop = static_cast<Loop*>(arg);

  while (true) {
    {
      SlowEnd end{loop};
    }

    ++loop->rounds;

    if (loop->idle_is_sleep) {
      CancellableSleep(std::chrono::hours(1));
    } else {
      CancellationPoint();
    }
  }

  return nullptr;
}

} // namespace

TEST(ServiceThread, ACancellationInsideADestructorIsTakenAtTheNextIdlePoint)
{
  for (const bool idle_is_sleep : {true, false}) {
    SCOPED_TRACE(idle_is_sleep ? "idle point: sleep" :
                 "idle point: cancellation point");
    Loop loop;
    loop.idle_is_sleep = idle_is_sleep;
    pthread_t tid;
    ASSERT_EQ(pthread_create(&tid, nullptr, RunServiceThread,
                             new ServiceThreadStart{LoopBody, &loop}), 0);

    while (!loop.in_destructor) {
      std::this_thread::yield();
    }

    // the thread sleeps in its destructor: the cancellation waits for the
    // idle point after it instead of unwinding out of the destructor
    ASSERT_EQ(pthread_cancel(tid), 0);
    void* result = nullptr;
    ASSERT_EQ(pthread_join(tid, &result), 0);
    EXPECT_EQ(result, PTHREAD_CANCELED);
    EXPECT_EQ(loop.rounds.load(), 1);
  }
}

TEST(ServiceThread, ACancellationPointLeavesAThreadThatNeverHeldCancellation)
{
  int state = -1;
  CancellationPoint();
  ASSERT_EQ(pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &state), 0);
  EXPECT_EQ(state, PTHREAD_CANCEL_ENABLE);
}
