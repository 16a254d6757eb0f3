// Threads that log in a loop while the process ends: main returns, main
// calls exit(), or another thread calls exit(). The lines logged before the
// exit must reach standard error; lines logged once the facility has been
// torn down are dropped, and the threads logging them neither crash nor
// block.
//
// usage: kiv-logging-late-writer-helper <how> <road>
//   how:  return (exit code 0) | exit (exit(5) from main) |
//         exit-thread (exit(6) from a thread while main waits)
//   road: ring (lines for standard error alone: the writer's line ring) |
//         pooled (a fan-out copy of every line on standard output: the
//         lines travel in pooled buffers)
//
// Every writer thread logs "msg=\"late writer\" writer=<w> n=<n>" with n
// counting from 0, a silent line (in-memory ring only) and an error line
// of one statement again and again (the rate limiter); one more thread
// reads the in-memory rings under their lock and replaces the function
// filters. The exiting thread waits until every writer has logged
// kBeforeExit lines, logs "msg=\"before exit\"" and ends the process.
//
// An exit handler registered before any static object of the process runs
// after all their destructors, the logging facility's teardown included: it
// waits until every thread has gone through its loop twice more and then
// logs a line itself, which must be dropped (else it ends with code 3).
#include "common/Logging.hh"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

constexpr int kWriters = 4;
//! Lines every writer has logged before the process ends
constexpr uint64_t kBeforeExit = 200;

//! Loops completed by each writer and (last) by the ring reader
constinit std::atomic<uint64_t> sLoops[kWriters + 1];
constinit std::atomic<bool> sStarted{false};

void Writer(int w)
{
  for (uint64_t n = 0;; ++n) {
    kiv_static_info("msg=\"late writer\" writer=%d n=%lu", w,
                    (unsigned long) n);

    if (n % 8 == 0) {
      kiv_static_silent("msg=\"late silent\" writer=%d n=%lu", w,
                        (unsigned long) n);
    }

    if (n % 16 == 0) {
      kiv_static_err("msg=\"late error\" writer=%d", w);
    }

    sLoops[w].store(n + 1, std::memory_order_release);
  }
}

void RingReader()
{
  using kiv::common::gLogging;

  for (uint64_t n = 0;; ++n) {
    {
      std::lock_guard<kiv::common::LogRingMutex> g(gLogging.gMutex);
      std::string copy = gLogging.gLogMemory[LOG_INFO][n % 16];
      (void) copy;
    }

    gLogging.SetFilter(n % 2 ? "NotAWriter,Nor" : "NotAWriterEither");
    sLoops[kWriters].store(n + 1, std::memory_order_release);
  }
}

//! Every thread has gone through its loop twice more since this call began:
//! at least one whole loop started after it
void WaitTwoLoops()
{
  for (auto& loops : sLoops) {
    const uint64_t seen = loops.load(std::memory_order_acquire);

    while (loops.load(std::memory_order_acquire) < seen + 2) {
      std::this_thread::yield();
    }
  }
}

void AfterEverything()
{
  if (!sStarted.load()) {
    return;
  }

  WaitTwoLoops();

  if (!kiv::common::gLogging
         .log(__FUNCTION__, __FILE__, __LINE__, kiv::common::kStaticLogId,
              kiv::common::gLogging.gZeroVid, "", LOG_NOTICE,
              "msg=\"after teardown\"")
         .empty()) {
    _exit(3);
  }
}

// Registered before every static object's constructor (priority 101 runs
// before the default), so it runs after every static destructor.
__attribute__((constructor(101))) void RegisterExitHandler()
{
  atexit(&AfterEverything);
}

void BeforeExit()
{
  for (int w = 0; w < kWriters; ++w) {
    while (sLoops[w].load(std::memory_order_acquire) < kBeforeExit) {
      std::this_thread::yield();
    }
  }

  kiv_static_notice("msg=\"before exit\"");
}

} // namespace

int main(int argc, char** argv)
{
  using kiv::common::gLogging;

  if (argc != 3) {
    fprintf(stderr, "usage: %s return|exit|exit-thread ring|pooled\n", argv[0]);
    return 2;
  }

  const std::string how = argv[1];
  const std::string road = argv[2];
  gLogging.SetLogPriority(LOG_INFO);
  gLogging.SetUnit("late-writer");
  gLogging.EnableRateLimiter();
  gLogging.SetFilter("NotAWriter");

  if (road == "pooled") {
    gLogging.AddFanOut("*", stdout);
  } else if (road != "ring") {
    return 2;
  }

  sStarted = true;

  for (int w = 0; w < kWriters; ++w) {
    std::thread(Writer, w).detach();
  }

  std::thread(RingReader).detach();

  if (how == "return") {
    BeforeExit();
    return 0;
  }

  if (how == "exit") {
    BeforeExit();
    exit(5);
  }

  if (how == "exit-thread") {
    std::thread([] {
      BeforeExit();
      exit(6);
    }).detach();

    for (;;) {
      pause();
    }
  }

  return 2;
}
