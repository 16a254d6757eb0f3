// Test helper carrying the node library: a node object whose storage
// service holds one registered file system (so the stop's watchdog waits
// 5 seconds), one thread kept busy in the way the first argument names, and
// the stop signal sent to that very thread while it is busy:
//   log    the thread holds the logging facility's lock (sleeping in it)
//   alloc  the thread allocates and frees blocks in a loop
//   exit   no busy thread: the main thread gets the signal and returns from
//          main at once, racing the stop with the process's normal exit
// The second argument is a scratch directory for the file system's path.
// The node's stop sequence must still run to its end and kill the process.
#include "common/Logging.hh"
#include "fst/node/XrdFstOfs.hh"
#include "tests/fst/storage/StorageTestUtils.hh"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

std::atomic<bool> gBusy {false};

void* HoldLogLock(void*)
{
  auto& log = kiv::common::gLogging;

  while (true) {
    {
      std::lock_guard lock(log.gMutex);
      gBusy = true;
      struct timespec hold {0, 50 * 1000 * 1000};
      nanosleep(&hold, nullptr);
    }
    struct timespec gap {0, 1000 * 1000};
    nanosleep(&gap, nullptr);
  }

  return nullptr;
}

void* Allocate(void*)
{
  unsigned seed = 1;

  while (true) {
    // above the allocator's per-thread caches, below its mmap threshold:
    // every call takes an arena lock
    const size_t size = 2048 + rand_r(&seed) % (96 * 1024);
    auto* p = static_cast<volatile char*>(malloc(size));
    p[0] = 1;
    p[size - 1] = 2;
    free((void*) p);
    gBusy = true;
  }

  return nullptr;
}

} // namespace

int main(int argc, char** argv)
{
  if (argc < 3) {
    fprintf(stderr, "usage: %s log|alloc <scratch-dir>\n", argv[0]);
    return 2;
  }

  const std::string mode = argv[1];
  const std::string dir = argv[2];
  // the stop's lines are warnings; the node sets its level at configuration
  kiv::common::gLogging.SetLogPriority(LOG_INFO);
  auto storage = kiv::test::MakeStorage(dir + "/md");
  kiv::test::RegisterFs(*storage, 1, dir + "/fs1");
  kiv::fst::gOFS.Storage = storage.release();
  if (mode == "exit") {
    raise(SIGTERM);
    return 0;
  }

  pthread_t busy;

  if (pthread_create(&busy, nullptr, mode == "log" ? HoldLogLock : Allocate,
                     nullptr)) {
    return 3;
  }

  while (!gBusy) {
    struct timespec wait {0, 1000 * 1000};
    nanosleep(&wait, nullptr);
  }

  if (mode == "alloc") {
    // let it run a while, then catch it in the middle of its work
    struct timespec run {0, 100 * 1000 * 1000};
    nanosleep(&run, nullptr);
  }

  pthread_kill(busy, SIGTERM);

  // the stop sequence ends the process
  while (true) {
    pause();
  }
}
