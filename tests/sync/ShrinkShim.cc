// Preloaded into a follower by the tests: makes `fstat` report a regular
// file as larger than it is, as if the file had shrunk right after its size
// was taken. Deterministic stand-in for a source truncated while a follower
// sends it.
//
// Environment:
//   KIV_TEST_SHRINK_NAME   base name of the file to affect (required)
//   KIV_TEST_SHRINK_BY     bytes added to the reported size (required)
//   KIV_TEST_SHRINK_TIMES  how many fstat calls on that file are affected
//                          (default 1); later calls report the truth.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::atomic<long> sAffected{0};

template <class Stat>
void Inflate(int fd, Stat* st)
{
  const char* name = getenv("KIV_TEST_SHRINK_NAME");
  const char* by = getenv("KIV_TEST_SHRINK_BY");

  if (!name || !by || !S_ISREG(st->st_mode)) {
    return;
  }

  char link[64];
  char path[4096];
  snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof(path) - 1);

  if (n <= 0) {
    return;
  }

  path[n] = 0;
  const char* base = strrchr(path, '/');
  base = base ? base + 1 : path;

  if (strcmp(base, name) != 0) {
    return;
  }

  const char* times = getenv("KIV_TEST_SHRINK_TIMES");
  const long limit = times ? atol(times) : 1;

  if (sAffected.fetch_add(1) < limit) {
    st->st_size += atol(by);
  }
}

} // namespace

extern "C" int fstat(int fd, struct stat* st)
{
  using Fn = int (*)(int, struct stat*);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fstat"));
  int rc = real(fd, st);

  if (rc == 0) {
    Inflate(fd, st);
  }

  return rc;
}

extern "C" int fstat64(int fd, struct stat64* st)
{
  using Fn = int (*)(int, struct stat64*);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fstat64"));
  int rc = real(fd, st);

  if (rc == 0) {
    Inflate(fd, st);
  }

  return rc;
}
