#pragma once
//------------------------------------------------------------------------------
// Cancellation of the storage service's threads. The node's stop ends them
// with pthread_cancel. A cancellation acted on at any cancellation point can
// land inside a destructor or another frame that may not throw (a file's
// close, a log line written while a lock guard ends): unwinding out of such
// a frame ends the whole process (std::terminate), and the stop turns into a
// crash. These threads therefore run with cancellation held off and take it
// only where they idle, in frames of their own: their sleeps and the steps
// between the entries of their long walks.
//------------------------------------------------------------------------------
#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <chrono>

namespace kiv::fst {

//! The calling thread no longer acts on cancellations outside the points
//! below
inline void HoldCancellation()
{
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
}

//! Acts on a pending cancellation here; the thread's cancellation state is
//! left as it was (a thread that never held it off is not changed)
inline void CancellationPoint()
{
  int state;
  pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &state);
  pthread_testcancel();
  pthread_setcancelstate(state, nullptr);
}

//! Sleeps for d (the whole time, also when signals arrive); a cancellation
//! pending or arriving meanwhile is acted on here
template <class Rep, class Period>
void CancellableSleep(std::chrono::duration<Rep, Period> d)
{
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d);
  struct timespec left;
  left.tv_sec = static_cast<time_t>(ns.count() / 1000000000);
  left.tv_nsec = static_cast<long>(ns.count() % 1000000000);

  if (ns.count() <= 0) {
    left.tv_sec = 0;
    left.tv_nsec = 0;
  }

  int state;
  pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &state);
  pthread_testcancel();

  while (nanosleep(&left, &left) == -1 && errno == EINTR) {
  }

  pthread_setcancelstate(state, nullptr);
}

//! What a service thread runs: entry(arg)
struct ServiceThreadStart {
  void* (*entry)(void*);
  void* arg;
};

//! Thread function of every service thread (start it with a new
//! ServiceThreadStart, which it deletes): cancellation is held off before
//! the body runs
inline void* RunServiceThread(void* start)
{
  HoldCancellation();
  auto* s = static_cast<ServiceThreadStart*>(start);
  const ServiceThreadStart run = *s;
  delete s;
  return run.entry(run.arg);
}

} // namespace kiv::fst
