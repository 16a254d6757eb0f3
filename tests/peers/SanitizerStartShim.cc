// Preloaded right after the sanitizer runtime into a test server of a
// sanitizer build (tests/peers/ServerSanitizer.hh); never instrumented.
// It works around two faults of the runtimes of g++ 12 as they meet the
// packaged xrootd; it changes nothing the server itself does.
//
// 1. A preloaded runtime is initialised by the first memory allocation of
// the process, and in the packaged xrootd that allocation comes from the
// constructor of libgpg-error, inside bindtextdomain, which holds the C
// library's message-catalogue lock for writing. During its initialisation
// the runtime looks up the optional demangler hook "swift_demangle" and
// clears the failed lookup's message with dlerror(), which translates the
// message under the same lock: the lock's state breaks, and the next
// bindtextdomain (libgnutls's constructor, loaded with the node plug-in)
// waits for ever. With the hook defined here the lookup succeeds, no
// message is made, and the lock is left alone. The hook demangles nothing:
// a null result makes the runtime fall back to its own demangling.
//
// 2. The address runtime does not hold its allocator's locks across fork(),
// and the fork handler of XRootD's client library allocates in the child:
// when another thread of the server was refilling its cache of the same
// size class at the fork, the child waits for ever for a lock nobody will
// release (the node's shell executor, forked at start-up and for commands,
// then never answers and the node hangs). Just before each fork the forking
// thread takes a few blocks of every small size class, which leaves its
// cache of each class filled; the child inherits that cache and its first
// allocations need no lock. The blocks are given back after the fork. The
// thread runtime locks its allocator around fork() itself, and takes that
// lock before the fork handlers run, so there nothing is done.
#include <dlfcn.h>
#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" __attribute__((visibility("default"))) char* swift_demangle(
  const char* mangled, size_t mangledLength, char* out, size_t* outLength,
  uint32_t flags)
{
  (void) mangled;
  (void) mangledLength;
  (void) out;
  (void) outLength;
  (void) flags;
  return nullptr;
}

namespace {

// sizes up to 4 KiB: every small size class the child's first allocations
// (log set-up, strings, the executor's buffers) fall into
constexpr size_t kMaxSize = 4096;
constexpr size_t kStep = 16;
constexpr int kPerSize = 2;
void* gBlocks[kMaxSize / kStep][kPerSize];

void FillCacheBeforeFork()
{
  for (size_t i = 0; i < kMaxSize / kStep; ++i) {
    for (int j = 0; j < kPerSize; ++j) {
      gBlocks[i][j] = malloc((i + 1) * kStep);
    }
  }
}

void GiveBlocksBack()
{
  for (auto& row : gBlocks) {
    for (auto& b : row) {
      free(b);
      b = nullptr;
    }
  }
}

__attribute__((constructor)) void RegisterForkHandlers()
{
  if (dlsym(RTLD_DEFAULT, "__asan_init") != nullptr) {
    pthread_atfork(FillCacheBeforeFork, GiveBlocksBack, GiveBlocksBack);
  }
}

} // namespace
