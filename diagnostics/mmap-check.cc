// mmap-check <file>: maps a file read-only and shared, reads every page of
// the mapping once (so the whole file is cached and mapped in), reports the
// progress and then keeps the mapping alive for a very long time.
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr unsigned long long kSleepSeconds = 10000000ULL;

int usage() {
  fprintf(stderr, "usage: mmap-check <file>\n");
  return -1;
}

// Reads one byte of every page and prints "[mmap-check] NNN % cached\r" each
// time the part read so far passes another tenth of the file.
void walk(const char* map, long long size) {
  long page = sysconf(_SC_PAGESIZE);

  if (page <= 0) {
    page = 4096;
  }

  volatile char sink = 0;
  int last = 0;

  for (long long off = 0; off < size; off += page) {
    sink = sink + map[off];
    long long end = (off + page < size) ? off + page : size;
    int tenth = (int)(end * 10 / size) * 10;

    if (tenth > last) {
      printf("[mmap-check] %03d %% cached\r", tenth);
      fflush(stdout);
      last = tenth;
    }
  }
}

} // namespace

int main(int argc, char* argv[]) {
  if (argc != 2) {
    return usage();
  }

  int fd = open(argv[1], O_RDONLY);
  struct stat st;

  if (stat(argv[1], &st) != 0) {
    return usage();
  }

  if (fd >= 0) {
    long long size = (long long)st.st_size;
    printf("[mmap-check] mapping %lld bytes ...\n", size);
    fflush(stdout);
    void* map = (size > 0) ? mmap(nullptr, (size_t)size, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;

    if (map != MAP_FAILED) {
      walk(static_cast<const char*>(map), size);
    }
  }

  printf("\r[mmap-check] file is fully mmaped\n");
  fflush(stdout);

  // The descriptor and the mapping stay open while sleeping.
  struct timespec left = {(time_t)kSleepSeconds, 0};

  while (nanosleep(&left, &left) != 0) {
  }

  return 0;
}
