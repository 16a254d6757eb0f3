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
// 2. The address runtime does not hold its locks across fork() (newer
// runtimes do): a child forked while another thread of the server held one
// of them (a size class of the allocator being refilled, the thread
// registry, a bucket of the stack-trace store) inherits it held and waits for
// ever at its first use. The node's shell executor is such a child: forked at
// start-up by a server whose threads allocate, it then forks every command
// and allocates around each fork (XRootD's client library's fork handlers,
// the freed blocks' quarantine); once it hangs every command of the node
// hangs, and with them the node's publisher, which holds the file-system
// lock while it runs its commands: no file system registers or boots. The
// shim does what the newer runtimes do themselves: a fork handler takes the
// thread registry, every allocator lock and the stack-trace store just
// before the fork and lets go of them in both processes right after it, so
// the child starts with them free; it takes the lock of the quarantine of
// freed blocks as well, which no function of the runtime takes from outside
// (a child that inherited it held spun for ever at its first hand-over of
// freed blocks): that lock is found in the allocator object by the
// quarantine's limits stored in front of it. The runtime exports none of
// these; they are found by name in its symbol table. The thread runtime
// of g++ 12 leaves its allocator's locks free across fork() as well, but has
// no function that takes them; there nothing is done (its servers' children
// can still hang, as rarely as a fork meets another thread's refill).
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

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

using RuntimeCall = void (*)();

//! The runtime's own lock and unlock functions, taken in this order before
//! a fork and let go of in the reverse order after it (the order of the
//! newer runtimes' fork handler)
struct RuntimeLock {
  const char* lockName;
  const char* unlockName;
  RuntimeCall lock;
  RuntimeCall unlock;
};

RuntimeLock gLocks[] = {
  {"_ZN6__lsan18LockThreadRegistryEv", "_ZN6__lsan20UnlockThreadRegistryEv",
   nullptr, nullptr},
  {"_ZN6__lsan13LockAllocatorEv", "_ZN6__lsan15UnlockAllocatorEv", nullptr,
   nullptr},
  {"_ZN11__sanitizer17StackDepotLockAllEv",
   "_ZN11__sanitizer19StackDepotUnlockAllEv", nullptr, nullptr},
};

//! A symbol of the runtime as loaded: its address and size (0 and 0 when
//! the runtime's symbol table has no such symbol of that type)
struct Symbol {
  uintptr_t address = 0;
  size_t size = 0;
};

//! Symbol name of type (STT_FUNC, STT_OBJECT) in the loaded object whose file
//! is path and whose load address is base. Reads the file through a mapping
//! only: nothing is allocated.
Symbol FindInSymbolTable(const char* path, uintptr_t base, const char* name,
                         unsigned type)
{
  Symbol found;
  int fd = open(path, O_RDONLY | O_CLOEXEC);

  if (fd < 0) {
    return found;
  }

  struct stat st {};
  void* map = MAP_FAILED;

  if (fstat(fd, &st) == 0 && st.st_size > (off_t) sizeof(ElfW(Ehdr))) {
    map = mmap(nullptr, st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
  }

  close(fd);

  if (map == MAP_FAILED) {
    return found;
  }

  const auto* file = static_cast<const unsigned char*>(map);
  const size_t size = st.st_size;
  const auto* eh = reinterpret_cast<const ElfW(Ehdr)*>(file);

  if (memcmp(eh->e_ident, ELFMAG, SELFMAG) == 0 &&
      eh->e_shentsize == sizeof(ElfW(Shdr)) &&
      eh->e_shoff + eh->e_shnum * sizeof(ElfW(Shdr)) <= size) {
    const auto* sh = reinterpret_cast<const ElfW(Shdr)*>(file + eh->e_shoff);

    for (unsigned i = 0; i < eh->e_shnum && !found.address; ++i) {
      if (sh[i].sh_type != SHT_SYMTAB || sh[i].sh_link >= eh->e_shnum ||
          sh[i].sh_offset + sh[i].sh_size > size) {
        continue;
      }

      const ElfW(Shdr)& strtab = sh[sh[i].sh_link];

      if (strtab.sh_offset + strtab.sh_size > size) {
        continue;
      }

      const auto* sym = reinterpret_cast<const ElfW(Sym)*>(file +
                        sh[i].sh_offset);
      const char* names = reinterpret_cast<const char*>(file +
                          strtab.sh_offset);
      const size_t count = sh[i].sh_size / sizeof(ElfW(Sym));

      for (size_t k = 0; k < count; ++k) {
        if (ELF64_ST_TYPE(sym[k].st_info) == type && sym[k].st_value &&
            sym[k].st_name < strtab.sh_size &&
            strcmp(names + sym[k].st_name, name) == 0) {
          found.address = base + sym[k].st_value;
          found.size = sym[k].st_size;
          break;
        }
      }
    }
  }

  munmap(map, size);
  return found;
}

//! The lock of the allocator's quarantine that a thread holds while it hands
//! its freed blocks to the shared quarantine (one byte, 0 when free), found
//! in the allocator object "__asan::instance": the quarantine's limits stand
//! there as three words (its size, nine tenths of it, the size of a thread's
//! own part), followed by a cache line of padding and the lock. nullptr
//! unless exactly one place of the object looks so (also when the
//! quarantine is off: then nothing takes the lock).
unsigned char* FindQuarantineLock(const Symbol& allocator)
{
  const auto* word = reinterpret_cast<const uint64_t*>(allocator.address);
  const size_t words = allocator.size / sizeof(uint64_t);
  constexpr size_t kLockAfterLimits = 3 * sizeof(uint64_t) + 64;
  unsigned char* lock = nullptr;
  int seen = 0;

  for (size_t i = 0; i + 3 < words; ++i) {
    const uint64_t max = word[i];

    if (max != 0 && word[i + 1] == max / 10 * 9 && word[i + 2] != 0 &&
        word[i + 2] <= max &&
        (i * sizeof(uint64_t)) + kLockAfterLimits < allocator.size) {
      lock = reinterpret_cast<unsigned char*>(allocator.address) +
             i * sizeof(uint64_t) + kLockAfterLimits;
      ++seen;
    }
  }

  return seen == 1 ? lock : nullptr;
}

unsigned char* gQuarantineLock = nullptr;

//! Take and let go of the quarantine's lock as the runtime does (a byte
//! exchanged to 1 while it is held)
void LockQuarantine()
{
  while (__atomic_exchange_n(gQuarantineLock, 1, __ATOMIC_ACQUIRE) != 0) {
    sched_yield();
  }
}

void UnlockQuarantine()
{
  __atomic_store_n(gQuarantineLock, 0, __ATOMIC_RELEASE);
}

pthread_once_t gFindOnce = PTHREAD_ONCE_INIT;
bool gFound = false;

//! Find the runtime's locks (once, at the first fork: the constructor below
//! must not touch the files of a process whose runtime is not set up yet,
//! see 1.)
void FindLocks()
{
  void* init = dlsym(RTLD_DEFAULT, "__asan_init");
  Dl_info where {};

  if (!init || !dladdr(init, &where) || !where.dli_fname) {
    return;
  }

  const auto base = reinterpret_cast<uintptr_t>(where.dli_fbase);
  bool all = true;

  for (auto& l : gLocks) {
    l.lock = reinterpret_cast<RuntimeCall>(
      FindInSymbolTable(where.dli_fname, base, l.lockName, STT_FUNC).address);
    l.unlock = reinterpret_cast<RuntimeCall>(
      FindInSymbolTable(where.dli_fname, base, l.unlockName, STT_FUNC).address);
    all = all && l.lock && l.unlock;
  }

  gQuarantineLock = FindQuarantineLock(FindInSymbolTable(
    where.dli_fname, base, "_ZN6__asanL8instanceE", STT_OBJECT));

  if (!all || !gQuarantineLock) {
    static const char kFunctions[] =
      "sanitizer start shim: the address runtime's lock functions are not "
      "all in its symbol table; children forked by this server may hang\n";
    static const char kQuarantine[] =
      "sanitizer start shim: the lock of the address runtime's quarantine "
      "is not found (or the quarantine is off); children forked by this "
      "server may hang\n";
    const char* note = all ? kQuarantine : kFunctions;
    ssize_t r = write(STDERR_FILENO, note, strlen(note));
    (void) r;
  }

  gFound = all;
}

void LockRuntime()
{
  pthread_once(&gFindOnce, FindLocks);

  if (!gFound) {
    return;
  }

  for (auto& l : gLocks) {
    l.lock();
  }

  if (gQuarantineLock) {
    LockQuarantine();
  }
}

void UnlockRuntime()
{
  if (!gFound) {
    return;
  }

  if (gQuarantineLock) {
    UnlockQuarantine();
  }

  for (size_t i = sizeof(gLocks) / sizeof(gLocks[0]); i-- > 0;) {
    gLocks[i].unlock();
  }
}

__attribute__((constructor)) void RegisterForkHandlers()
{
  // registered before any library the server loads later: those libraries'
  // prepare handlers (which may allocate) run before this one, their
  // handlers after the fork run after this one
  if (dlsym(RTLD_DEFAULT, "__asan_init") != nullptr) {
    pthread_atfork(LockRuntime, UnlockRuntime, UnlockRuntime);
  }
}

} // namespace
