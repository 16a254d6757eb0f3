//------------------------------------------------------------------------------
// Change-log bench: scan and compaction of a large log of small records next
// to a plain sequential read of the same (page-cached) file, and CRC-32C
// throughput of every method next to ISA-L on the same buffer.
//
// The compactor program runs as a child on the same log: its time and its
// peak memory are shown too. --ids sets how many distinct ids the log's
// records name (the live ids, and so the compactor's memory, follow it).
//
// The plain read and the scans are timed --runs times (default 3) and the
// best time counts, so a busy machine disturbs the ratios less.
//
// --log FILE scans and compacts FILE, generating it first when it does not
// exist, and keeps it, so that repeated runs skip the generation.
//
// --scans-only leaves out the compaction and the CRC-32C figures,
// --compaction-only the scans and the CRC-32C figures.
//
// Usage: changelog_bench [--size-mib N] [--dir DIR] [--crc-mib N] [--ids N]
//                        [--runs N] [--log FILE] [--scans-only]
//                        [--compaction-only] [--scan-helpers N]
//
// --scan-helpers N fixes the scan's helper threads of the compactions.
//------------------------------------------------------------------------------
#include "common/crc32c/crc32c.hh"
#include "namespace/ns_in_memory/ChangeLogFile.hh"
#include "namespace/ns_in_memory/LogManager.hh"
#include "namespace/utils/DataHelper.hh"

#include <isa-l/crc.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace kiv;
using Clock = std::chrono::steady_clock;

namespace {

double
secondsSince(Clock::time_point t0)
{
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

//! Appends one framed record, as the change-log writer does
void
appendRecord(std::string& out, char type, const char* payload, uint16_t len)
{
  uint16_t size = (len + 3) & ~3u;
  char frame[20];
  uint16_t magic = RECORD_MAGIC;
  uint64_t seq = 0;
  uint32_t type32 = static_cast<uint32_t>(static_cast<int32_t>(type));
  std::memcpy(frame, &magic, 2);
  std::memcpy(frame + 2, &size, 2);
  std::memcpy(frame + 8, &seq, 8);
  std::memcpy(frame + 16, &type32, 4);
  char padded[256] = {0};
  std::memcpy(padded, payload, len);
  uint32_t crc = DataHelper::computeCRC32(frame + 8, 12);
  crc = DataHelper::updateCRC32(crc, padded, size);
  std::memcpy(frame + 4, &crc, 4);
  out.append(frame, 20);
  out.append(padded, size);
  out.append(reinterpret_cast<const char*>(&crc), 4);
}

//! Writes a log of small update/delete records of about targetBytes
uint64_t
generateLog(const std::string& path, uint64_t targetBytes, uint64_t maxId,
            uint64_t& records)
{
  ChangeLogFile log;
  log.open(path, ChangeLogFile::Create, FILE_LOG_MAGIC);
  log.close();
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
  std::mt19937_64 gen(42);
  uint64_t written = 8;
  std::string chunk;
  chunk.reserve(8 << 20);
  char payload[128];
  records = 0;

  while (written < targetBytes) {
    chunk.clear();

    while (chunk.size() < (8u << 20) && written + chunk.size() < targetBytes) {
      uint64_t r = gen();
      uint64_t id = 1 + r % maxId;
      std::memcpy(payload, &id, 8);
      bool del = (r >> 40) % 10 == 0;
      uint16_t len = 8;

      if (!del) {
        len = 8 + 24 + (r >> 48) % 40;

        for (uint16_t i = 8; i < len; ++i) {
          payload[i] = 'a' + (i + id) % 26;
        }
      }

      appendRecord(chunk, del ? DELETE_RECORD_MAGIC : UPDATE_RECORD_MAGIC, payload, len);
      ++records;
    }

    if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
      perror("write");
      exit(1);
    }

    written += chunk.size();
  }

  ::close(fd);
  return written;
}

//! Reads the whole file sequentially in 1 MiB blocks
double
sequentialRead(const std::string& path)
{
  std::vector<char> buf(1 << 20);
  int fd = ::open(path.c_str(), O_RDONLY);
  auto t0 = Clock::now();
  ssize_t r;
  uint64_t sum = 0;

  while ((r = ::read(fd, buf.data(), buf.size())) > 0) {
    sum += buf[0];
  }

  double s = secondsSince(t0);
  ::close(fd);

  if (sum == 42) {
    fprintf(stderr, " ");
  }

  return s;
}

class CountingScanner : public ILogRecordScanner {
public:
  bool processRecord(uint64_t, char type, const Buffer& buffer) override
  {
    ++count;
    bytes += buffer.getSize() + type;
    return true;
  }
  uint64_t count = 0;
  uint64_t bytes = 0;
};

//! Thread CPU time of the calling thread, in seconds
double
threadCpu()
{
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

//! CPU time of the whole process so far, in seconds
double
processCpu()
{
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
         ru.ru_stime.tv_usec / 1e6;
}

//! Notes when the compaction's stages start: the scan's end (copy
//! preparation), the first record copied and the last one, and the CPU time
//! the calling thread (which scans and copies) has taken by then
class StageClock : public ILogCompactingFeedback {
public:
  Clock::time_point scanEnd, copyStart, copyEnd;
  double cpuScanEnd = 0, cpuCopyStart = 0, cpuCopyEnd = 0;
  bool seenPrep = false, seenCopy = false;

  void reportProgress(LogCompactingStats&, Stage stage) override
  {
    if (stage == CopyPreparation && !seenPrep) {
      seenPrep = true;
      scanEnd = Clock::now();
      cpuScanEnd = threadCpu();
    } else if (stage == RecordCopying) {
      if (!seenCopy) {
        seenCopy = true;
        copyStart = Clock::now();
        cpuCopyStart = threadCpu();
      }

      // Every few thousand records: the clock is dear next to a record
      if ((++mCopied & 4095) == 1) {
        copyEnd = Clock::now();
      }
    }
  }

  //! After the compaction: the copy's end and CPU time
  void finish()
  {
    copyEnd = Clock::now();
    cpuCopyEnd = threadCpu();
  }

private:
  uint64_t mCopied = 0;
};

//! Silences standard error (scan progress lines) while alive
class QuietStderr {
public:
  QuietStderr()
  {
    fflush(stderr);
    mSaved = dup(2);
    int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 2);
    ::close(null);
  }
  ~QuietStderr()
  {
    fflush(stderr);
    dup2(mSaved, 2);
    ::close(mSaved);
  }

private:
  int mSaved;
};

double
timeScan(const std::string& path, bool mapped, bool verify, uint64_t& count)
{
  if (!verify) {
    setenv("KIV_NS_BOOT_NOCRC32", "1", 1);
  }

  ChangeLogFile log;
  log.open(path, ChangeLogFile::ReadOnly);
  CountingScanner sc;
  double s;
  {
    QuietStderr quiet;
    auto t0 = Clock::now();

    if (mapped) {
      log.mmap();
    }

    log.scanAllRecords(&sc, false);

    if (mapped) {
      log.munmap();
    }

    s = secondsSince(t0);
  }
  log.close();
  unsetenv("KIV_NS_BOOT_NOCRC32");
  count = sc.count;
  return s;
}

//! Runs the compactor program on log (its output to /dev/null); returns the
//! wall time and the child's peak resident memory in KiB
double
runCompactor(const std::string& log, const std::string& out, long& maxRssKiB)
{
  auto t0 = Clock::now();
  // Forked, not spawned: a spawned child shares this process's memory until
  // its exec, and the peak resident size the kernel reports for it then
  // includes this process's own peak (the mapped scans map the whole log).
  // This process links no library with fork handlers, and the child only
  // redirects its output and runs the program.
  pid_t pid = fork();

  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl(KIV_CL_COMPACTOR, KIV_CL_COMPACTOR, log.c_str(), out.c_str(), (char*)nullptr);
    _exit(127);
  }

  int status = 0;
  rusage ru{};

  if (pid < 0 || wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    fprintf(stderr, "changelog-compactor failed\n");
    exit(1);
  }

  maxRssKiB = ru.ru_maxrss;
  return secondsSince(t0);
}

void
crcBench(size_t mib)
{
  size_t len = mib << 20;
  std::vector<unsigned char> buf(len);
  std::mt19937 gen(1);

  for (auto& b : buf) {
    b = gen() & 0xff;
  }

  auto isal = [&](uint32_t crc) {
    const size_t step = 1u << 30;

    for (size_t off = 0; off < len; off += step) {
      int n = static_cast<int>(std::min(step, len - off));
      crc = crc32_iscsi(buf.data() + off, n, crc);
    }

    return crc;
  };

  // Reference first, measured best of three
  auto best = [&](auto fn) {
    double b = 1e9;
    uint32_t v = 0;

    for (int i = 0; i < 3; ++i) {
      auto t0 = Clock::now();
      v = fn();
      b = std::min(b, secondsSince(t0));
    }

    return std::make_pair(b, v);
  };

  auto [tIsal, vIsal] = best([&] { return isal(0xFFFFFFFFu); });
  double gbIsal = len / tIsal / 1e9;
  printf("\nCRC-32C on %zu MiB (best of 3)\n", mib);
  printf("  %-22s %8.2f GB/s  ratio 1.00  crc %08x\n", "ISA-L crc32_iscsi", gbIsal, ~vIsal);

  struct {
    const char* name;
    checksum::crc32c_fn fn;
    bool hw;
  } methods[] = {
    {"crc32cHardware64", &checksum::crc32cHardware64, true},
    {"crc32cHardware32", &checksum::crc32cHardware32, true},
    {"crc32cSlicingBy8", &checksum::crc32cSlicingBy8, false},
    {"crc32cSlicingBy4", &checksum::crc32cSlicingBy4, false},
    {"crc32cSarwate", &checksum::crc32cSarwate, false},
  };

  for (const auto& m : methods) {
    if (m.hw && !checksum::cpuHasSSE42()) {
      printf("  %-22s (no SSE4.2)\n", m.name);
      continue;
    }

    auto [t, v] = best([&] { return m.fn(0xFFFFFFFFu, buf.data(), len); });
    printf("  %-22s %8.2f GB/s  ratio %.2f  crc %08x%s\n", m.name, len / t / 1e9,
           (len / t / 1e9) / gbIsal, ~v, v == vIsal ? "" : "  MISMATCH");
  }

  auto [tSel, vSel] = best([&] { return checksum::crc32c(0xFFFFFFFFu, buf.data(), len); });
  printf("  %-22s %8.2f GB/s  ratio %.2f  (%s)\n", "checksum::crc32c", len / tSel / 1e9,
         (len / tSel / 1e9) / gbIsal,
         checksum::crc32c.get() == &checksum::crc32cHardware64 ? "hardware 64" : "slicing-by-8");
  auto [tZ, vZ] = best([&] {
    uLong c = crc32(0L, Z_NULL, 0);
    const size_t step = 1u << 30;

    for (size_t off = 0; off < len; off += step) {
      c = crc32(c, buf.data() + off, static_cast<uInt>(std::min(step, len - off)));
    }

    return static_cast<uint32_t>(c);
  });
  (void)vZ;
  printf("  %-22s %8.2f GB/s  ratio %.2f  (record checksum, for comparison)\n",
         "zlib crc32", len / tZ / 1e9, (len / tZ / 1e9) / gbIsal);
}

} // namespace

int
main(int argc, char** argv)
{
  uint64_t sizeMiB = 1024;
  size_t crcMiB = 256;
  uint64_t maxId = 4000000;
  int runs = 3;
  std::string base = std::filesystem::temp_directory_path();
  std::string keptLog;
  bool scansOnly = false;
  bool compactionOnly = false;
  int scanHelpers = -1;

  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];

    if (a == "--size-mib" && i + 1 < argc) {
      sizeMiB = std::stoull(argv[++i]);
    } else if (a == "--dir" && i + 1 < argc) {
      base = argv[++i];
    } else if (a == "--crc-mib" && i + 1 < argc) {
      crcMiB = std::stoul(argv[++i]);
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::stoi(argv[++i]));
    } else if (a == "--log" && i + 1 < argc) {
      keptLog = argv[++i];
    } else if (a == "--scans-only") {
      scansOnly = true;
    } else if (a == "--compaction-only") {
      compactionOnly = true;
    } else if (a == "--scan-helpers" && i + 1 < argc) {
      scanHelpers = std::stoi(argv[++i]);
    } else if (a == "--ids" && i + 1 < argc) {
      maxId = std::max<uint64_t>(1, std::stoull(argv[++i]));
    } else {
      fprintf(stderr, "usage: %s [--size-mib N] [--dir DIR] [--crc-mib N] [--ids N] "
              "[--runs N] [--log FILE] [--scans-only] [--compaction-only] "
              "[--scan-helpers N]\n", argv[0]);
      return 1;
    }
  }

  std::string tmpl = base + "/kiv_changelog_bench_XXXXXX";
  std::vector<char> t(tmpl.begin(), tmpl.end());
  t.push_back('\0');

  if (!mkdtemp(t.data())) {
    perror("mkdtemp");
    return 1;
  }

  std::string dir = t.data();
  std::string log = dir + "/bench.log", out = dir + "/compacted.log";
  uint64_t records = 0;
  uint64_t bytes = 0;

  if (!keptLog.empty() && std::filesystem::exists(keptLog)) {
    log = keptLog;
    bytes = std::filesystem::file_size(log);
    printf("Using %s: %.1f MiB\n", log.c_str(), bytes / 1048576.0);
  } else {
    if (!keptLog.empty()) {
      log = keptLog;
    }

    auto t0 = Clock::now();
    bytes = generateLog(log, sizeMiB << 20, maxId, records);
    printf("Generated %s: %.1f MiB, %llu records, in %.1f s\n", log.c_str(),
           bytes / 1048576.0, (unsigned long long)records, secondsSince(t0));
  }

  double mb = bytes / 1e6;

  sequentialRead(log);   // warm the page cache
  double tRead = sequentialRead(log);

  for (int r = 1; r < runs; ++r) {
    tRead = std::min(tRead, sequentialRead(log));
  }

  printf("\nChange-log scan and compaction (page-cached file)\n");
  printf("  %-34s %8.1f MB/s  ratio 1.00\n", "sequential read (1 MiB blocks)", mb / tRead);

  // Helper threads: -1 as by default (after the cores, at most 3), else
  // that many
  struct {
    const char* name;
    bool mapped, verify;
    int helpers;
  } scans[] = {
    {"scan, read window, CRC-32 verified", false, true, -1},
    {"  the same without helper threads", false, true, 0},
    {"  the same with one helper thread", false, true, 1},
    {"scan, mapped, CRC-32 verified", true, true, -1},
    {"scan, mapped, no CRC-32", true, false, -1},
  };

  for (const auto& s : scans) {
    uint64_t count = 0;

    if (compactionOnly) {
      break;
    }

    if (s.helpers >= 0) {
      ChangeLogFile::setScanAhead(s.helpers, 4u << 20, 1u << 20);
    }

    double ts = timeScan(log, s.mapped, s.verify, count);

    for (int r = 1; r < runs; ++r) {
      ts = std::min(ts, timeScan(log, s.mapped, s.verify, count));
    }

    printf("  %-34s %8.1f MB/s  ratio %.2f  (%llu records)\n", s.name, mb / ts,
           (mb / ts) / (mb / tRead), (unsigned long long)count);

    if (s.helpers >= 0) {
      ChangeLogFile::resetScanAhead();
    }
  }

  if (scansOnly) {
    std::filesystem::remove_all(dir);
    return 0;
  }

  if (scanHelpers >= 0) {
    ChangeLogFile::setScanAhead(scanHelpers, 4u << 20, 1u << 20);
  }

  LogCompactingStats stats;
  double tc;
  {
    QuietStderr quiet;
    auto t1 = Clock::now();
    LogManager::compactLog(log, out, stats, nullptr);
    tc = secondsSince(t1);
  }
  printf("  %-34s %8.1f MB/s  ratio %.2f  (kept %llu of %llu, %.1f MiB written)\n",
         "compaction", mb / tc, (mb / tc) / (mb / tRead),
         (unsigned long long)stats.recordsKept, (unsigned long long)stats.recordsTotal,
         std::filesystem::file_size(out) / 1048576.0);

  // The copy's helper threads and the id map's threads forced to a count
  // whatever the load (-1: map threads as the copy's helpers imply)
  struct {
    int helpers;
    int mapThreads;
  } forced[] = {{0, 0}, {0, 4}, {3, 0}, {3, -1}};

  for (const auto& f : forced) {
    std::filesystem::remove(out);
    LogCompactingStats hs;
    double th;
    StageClock clock;
    Clock::time_point t1;
    double cpu0 = 0, all0 = 0, all1 = 0;
    {
      QuietStderr quiet;
      LogManager::setCopyHelpers(f.helpers);
      LogManager::setMapThreads(f.mapThreads);
      cpu0 = threadCpu();
      all0 = processCpu();
      t1 = Clock::now();
      LogManager::compactLog(log, out, hs, &clock);
      clock.finish();
      th = secondsSince(t1);
      all1 = processCpu();
      LogManager::setCopyHelpers(-1);
      LogManager::setMapThreads(-1);
    }
    char label[64];

    if (f.mapThreads < 0) {
      snprintf(label, sizeof(label), "  %d copy helpers, map threads as set", f.helpers);
    } else {
      snprintf(label, sizeof(label), "  %d copy helpers, %d map threads", f.helpers,
               f.mapThreads);
    }

    auto sec = [](Clock::time_point a, Clock::time_point b) {
      return std::chrono::duration<double>(b - a).count();
    };
    printf("  %-34s %8.1f MB/s  ratio %.2f  (s: scan %.2f, sort %.2f, copy %.2f, "
           "close %.2f)\n", label, mb / th, (mb / th) / (mb / tRead),
           sec(t1, clock.scanEnd), sec(clock.scanEnd, clock.copyStart),
           sec(clock.copyStart, clock.copyEnd), th - sec(t1, clock.copyEnd));
    printf("  %-34s %8s       %5s       (CPU s: scanning thread %.2f, copying thread "
           "%.2f, all threads %.2f)\n", "", "", "", clock.cpuScanEnd - cpu0,
           clock.cpuCopyEnd - clock.cpuCopyStart, all1 - all0);
  }

  std::filesystem::remove(out);
  long rss = 0;
  double tp = runCompactor(log, out, rss);
  printf("  %-34s %8.1f MB/s  ratio %.2f  (peak memory %.1f MiB)\n",
         "changelog-compactor program", mb / tp, (mb / tp) / (mb / tRead), rss / 1024.0);

  std::filesystem::remove_all(dir);

  if (!compactionOnly) {
    crcBench(crcMiB);
  }

  return 0;
}
