// Files per second of the file-system conversion (LevelDB records into the
// "user.kiv.fmd" attribute of each data file), run as fst-metadata-tool runs
// it (INFO logging into a log file), next to a floor measured in the same
// run: the same number of raw LevelDB gets plus setxattr calls, made by a
// minimal loop with the same number of threads.
//
// Usage: kiv_converter_bench [files] [work-dir] [log-level] [threads] [rounds]
//        (default 100000 files; threads: one thread count instead of 1, 8
//        and 32, e.g. to compare peak memory for different file counts;
//        work-dir: $TMPDIR, else /var/tmp, else /tmp,
//        it must support user extended attributes; log-level "info" as the
//        tool, or "err" to see what the per-file INFO lines cost; rounds:
//        default 3)
//
// Floor and conversion run interleaved: each round measures the floor and
// the conversion with each executor (the floor first in odd rounds, last in
// even ones), on the same files, each run starting
// from the same state (no attribute on any file, no marker, the file
// system's dirty data written out by syncfs, which is not timed). Every
// round is printed; the summary line per thread count takes the median time
// of the floor and of each conversion over the rounds, so that one slow run
// does not decide the ratio. Floor and conversion do the same work: the
// floor visits the files the conversion converts (found by the same walk
// beforehand, not timed) in the order the walk yields them, reads each
// record by the file id in the file's name and stores it with one setxattr;
// neither syncs.
//
// It also prints how many record objects (each with its own log identity)
// one thread makes per second: the stores make two or three per file.
//
// Each conversion runs in a child process (this program again, in its child
// mode "--convert-child"), so that the peak resident memory printed for it
// is the conversion's own, as fst-metadata-tool would show it: the bench
// process itself also builds the database and runs the floor's raw LevelDB
// reads, which map the tables. The child's time is measured inside it, from
// the start of the conversion to its end, as before.
#include "common/ExecutorMgr.hh"
#include "common/Logging.hh"
#include "fst/filemd/FmdAttrHandler.hh"
#include "fst/filemd/FmdConverter.hh"
#include "fst/filemd/FmdDbMapHandler.hh"
#include "fst/utils/FSPathHandler.hh"

#include <leveldb/db.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using kiv::common::FmdHelper;
using kiv::fst::FmdAttrHandler;
using kiv::fst::FmdConverter;
using kiv::fst::FmdDbMapHandler;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kFsid = 7;

double Seconds(Clock::time_point a, Clock::time_point b)
{
  return std::chrono::duration<double>(b - a).count();
}

[[noreturn]] void Die(const std::string& what)
{
  fprintf(stdout, "error: %s\n", what.c_str());
  exit(1);
}

//! Data file path of fid under root, as the converter's target stores it.
std::string DataPath(const std::string& root, uint64_t fid)
{
  char buf[64];
  snprintf(buf, sizeof(buf), "/%08llx/%08llx", (unsigned long long)(fid / 10000),
           (unsigned long long) fid);
  return root + buf;
}

bool SupportsXattr(const std::string& dir)
{
  const std::string probe = dir + "/.probe";
  std::ofstream(probe) << "";
  const bool ok = setxattr(probe.c_str(), "user.kiv.probe", "1", 1, 0) == 0;
  fs::remove(probe);
  return ok;
}

//! Run fn(first, step) on threads threads, interleaving the file ids.
template <typename F>
double OnThreads(unsigned threads, F fn)
{
  std::vector<std::thread> ts;
  const auto t0 = Clock::now();

  for (unsigned t = 0; t < threads; ++t) {
    ts.emplace_back(fn, t + 1, threads);
  }

  for (auto& t : ts) {
    t.join();
  }

  return Seconds(t0, Clock::now());
}

//! Remove every attribute and the marker, then write the file system's
//! dirty data out: the next run starts from scratch, with no write-back of
//! an earlier run going on under it. Removing an attribute that lives in a
//! block of its own is slow on some disks: many threads share the work.
void Reset(const std::string& root, uint64_t n, unsigned threads)
{
  OnThreads(std::max(threads, 16u), [&](uint64_t first, uint64_t step) {
    for (uint64_t fid = first; fid <= n; fid += step) {
      removexattr(DataPath(root, fid).c_str(), kiv::fst::gFmdAttrName);
    }
  });
  fs::remove(root + "/.kivattrconverted");
  const int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);

  if (fd < 0 || syncfs(fd) != 0) {
    Die("cannot write out the file system under " + root);
  }

  close(fd);
}

struct DataFile {
  std::string path;
  uint64_t fid;
};

//! The files a conversion of root converts, in the order its walk yields
//! them: no hidden entry (nor anything under a hidden directory), regular
//! files only, no checksum maps; the file id is the name read as hex.
std::vector<DataFile> WalkOrder(const std::string& root)
{
  std::vector<DataFile> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied,
                                      ec);

  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();

    if (!name.empty() && name[0] == '.') {
      it.disable_recursion_pending();
      continue;
    }

    std::error_code type_ec;

    if (it->is_regular_file(type_ec) && it->path().extension() != ".xsmap") {
      files.push_back(DataFile{it->path().string(), strtoull(name.c_str(), nullptr, 16)});
    }
  }

  if (ec) {
    Die("walk of " + root + " failed: " + ec.message());
  }

  return files;
}

//! Files carrying the attribute.
uint64_t Converted(const std::string& root, uint64_t n)
{
  uint64_t c = 0;

  for (uint64_t fid = 1; fid <= n; ++fid) {
    c += getxattr(DataPath(root, fid).c_str(), kiv::fst::gFmdAttrName, nullptr, 0) > 0;
  }

  return c;
}

//! Raw floor: LevelDB Get of the record plus setxattr of the value, for
//! the files in walk order, thread t taking every threads-th file.
double Floor(const std::string& dbpath, const std::vector<DataFile>& files,
             unsigned threads)
{
  leveldb::DB* raw = nullptr;

  if (!leveldb::DB::Open(leveldb::Options(), dbpath, &raw).ok()) {
    Die("cannot open " + dbpath);
  }

  std::unique_ptr<leveldb::DB> db(raw);
  std::atomic<uint64_t> done{0};
  const double secs = OnThreads(threads, [&](uint64_t first, uint64_t step) {
    std::string value;
    uint64_t ok = 0;

    for (uint64_t i = first - 1; i < files.size(); i += step) {
      const DataFile& f = files[i];

      if (db->Get(leveldb::ReadOptions(), FmdDbMapHandler::FidToKey(f.fid), &value).ok() &&
          setxattr(f.path.c_str(), kiv::fst::gFmdAttrName, value.data(), value.size(),
                   0) == 0) {
        ++ok;
      }
    }

    done += ok;
  });

  if (done != files.size()) {
    Die("floor stored " + std::to_string(done.load()) + " of " +
        std::to_string(files.size()));
  }

  return secs;
}

double Median(std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

double Convert(FmdDbMapHandler& db, const std::string& root, unsigned threads,
               const char* executor)
{
  FmdAttrHandler attr(std::make_unique<kiv::fst::FixedFSPathHandler>(root));
  const auto t0 = Clock::now();
  {
    FmdConverter conv(&db, &attr, threads, executor);
    conv.ConvertFS(root, kFsid);
  }
  const double secs = Seconds(t0, Clock::now());

  if (!fs::exists(root + "/.kivattrconverted")) {
    Die("conversion left no marker");
  }

  return secs;
}

constexpr const char* kChildMode = "--convert-child";

//! Peak resident set of this process image ("VmHWM"), in KiB; -1 when
//! unknown. Read from the process itself: the resource usage a parent gets
//! for a spawned child may carry the parent's own peak from before the exec.
long PeakRssKb()
{
  std::ifstream status("/proc/self/status");
  std::string line;

  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) {
      return strtol(line.c_str() + 6, nullptr, 10);
    }
  }

  return -1;
}

//! Child mode: attach the database, convert, print the seconds the
//! conversion took and the process's peak resident set on standard output.
int ConvertChild(int argc, char** argv)
{
  if (argc != 7) {
    Die("child mode needs <root> <meta> <threads> <executor> <log-level>");
  }

  const std::string root = argv[2];
  const std::string meta = argv[3];
  const unsigned threads = static_cast<unsigned>(strtoul(argv[4], nullptr, 10));
  const std::string level = argv[6];
  kiv::common::gLogging.SetLogPriority(level == "err" ? LOG_ERR : LOG_INFO);
  kiv::common::gLogging.SetUnit("KIVFileMD");
  FmdDbMapHandler db;

  if (!db.SetDBFile(meta.c_str(), kFsid)) {
    Die("cannot attach the record database under " + meta);
  }

  const double secs = Convert(db, root, threads, argv[5]);
  db.ShutdownDB(kFsid, true);
  printf("%.9f %ld\n", secs, PeakRssKb());
  return 0;
}

struct ChildRun {
  double secs;
  long peakKb; //!< the child's peak resident set
};

//! Run one conversion in a child process; dies when the child fails.
ChildRun ConvertInChild(const std::string& root, const std::string& meta,
                        unsigned threads, const char* executor,
                        const std::string& level)
{
  int out[2];

  if (pipe2(out, O_CLOEXEC) != 0) {
    Die("pipe failed");
  }

  const std::string threadText = std::to_string(threads);
  const char* args[] = {"kiv_converter_bench", kChildMode, root.c_str(), meta.c_str(),
                        threadText.c_str(), executor, level.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr,
                             const_cast<char* const*>(args), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);

  if (rc != 0) {
    close(out[0]);
    Die("cannot start the conversion child: " + std::string(strerror(rc)));
  }

  std::string text;
  char buf[256];
  ssize_t got;

  while ((got = read(out[0], buf, sizeof(buf))) != 0) {
    if (got > 0) {
      text.append(buf, static_cast<size_t>(got));
    } else if (errno != EINTR) {
      break;
    }
  }

  close(out[0]);
  int status = 0;

  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      Die("wait for the conversion child failed");
    }
  }

  char* end = nullptr;
  const double secs = strtod(text.c_str(), &end);
  char* peakEnd = nullptr;
  const long peakKb = strtol(end, &peakEnd, 10);

  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || end == text.c_str() ||
      peakEnd == end) {
    Die("conversion child failed: " + text);
  }

  return ChildRun{secs, peakKb};
}

} // namespace

int main(int argc, char** argv)
{
  if (argc > 1 && std::string(argv[1]) == kChildMode) {
    return ConvertChild(argc, argv);
  }

  const uint64_t n = argc > 1 ? strtoull(argv[1], nullptr, 10) : 100000;

  if (n == 0) {
    fprintf(stderr, "usage: %s [files>0] [work-dir] [log-level] [threads] [rounds]\n", argv[0]);
    return 1;
  }

  std::vector<std::string> bases;

  if (argc > 2 && argv[2][0] != '\0') {
    bases.push_back(argv[2]);
  } else {
    if (const char* t = getenv("TMPDIR"); t && *t) {
      bases.push_back(t);
    }

    bases.push_back("/var/tmp");
    bases.push_back("/tmp");
  }

  std::string work;

  for (const auto& b : bases) {
    std::string w = b + "/kiv_converter_bench_" + std::to_string(getpid());
    std::error_code ec;
    fs::create_directories(w, ec);

    if (!ec && SupportsXattr(w)) {
      work = w;
      break;
    }

    fs::remove_all(w, ec);
  }

  if (work.empty()) {
    Die("no work directory with user extended attributes");
  }

  const std::string root = work + "/fs";
  const std::string meta = work + "/md";
  fs::create_directories(meta);
  std::ofstream(root + "/.kivfsid") << kFsid;

  // Log as the tool does: INFO, every line into a log file.
  const std::string logPath = work + "/convert.log";
  const int logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);

  if (logFd < 0 || dup2(logFd, STDERR_FILENO) < 0) {
    Die("cannot redirect the log into " + logPath);
  }

  close(logFd);
  const std::string level = argc > 3 ? argv[3] : "info";
  kiv::common::gLogging.SetLogPriority(level == "err" ? LOG_ERR : LOG_INFO);
  kiv::common::gLogging.SetUnit("KIVFileMD");

  // The file system: empty data files, one record each.
  const auto t0 = Clock::now();
  FmdDbMapHandler db;

  if (!db.SetDBFile(meta.c_str(), kFsid)) {
    Die("cannot attach the record database under " + meta);
  }

  for (uint64_t fid = 1; fid <= n; ++fid) {
    const std::string path = DataPath(root, fid);

    if (fid == 1 || fid % 10000 == 0) {
      fs::create_directories(fs::path(path).parent_path());
    }

    if (int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644); fd >= 0) {
      close(fd);
    } else {
      Die("cannot create " + path);
    }

    FmdHelper f(fid, kFsid);
    auto& p = f.mProtoFmd;
    p.set_cid(fid / 100 + 1);
    p.set_size(fid * 13);
    p.set_disksize(fid * 13);
    p.set_mgmsize(fid * 13);
    p.set_checksum("0a1b2c3d");
    p.set_diskchecksum("0a1b2c3d");
    p.set_mgmchecksum("0a1b2c3d");
    p.set_lid(0x100112);
    p.set_uid(1000);
    p.set_gid(1000);
    p.set_locations("1,7,12,");

    if (!db.Commit(&f)) {
      Die("commit of a record failed");
    }
  }

  printf("files: %llu (set up in %.1f s), work dir %s\n", (unsigned long long) n,
         Seconds(t0, Clock::now()), work.c_str());
  {
    const uint64_t m = 100000;
    const auto r0 = Clock::now();

    for (uint64_t i = 0; i < m; ++i) {
      FmdHelper f(i + 1, kFsid);
      asm volatile("" : : "r"(&f) : "memory");
    }

    printf("record objects made by one thread: %.0f/s\n", m / Seconds(r0, Clock::now()));
  }
  printf("log level: %s\n", level.c_str());
  const std::string dbpath = FmdDbMapHandler::DbFileName(meta.c_str(), kFsid);

  std::vector<unsigned> threadCounts = {1u, 8u, 32u};

  if (argc > 4 && strtoul(argv[4], nullptr, 10) > 0) {
    threadCounts = {static_cast<unsigned>(strtoul(argv[4], nullptr, 10))};
  }

  const unsigned rounds = argc > 5 && strtoul(argv[5], nullptr, 10) > 0 ?
                          static_cast<unsigned>(strtoul(argv[5], nullptr, 10)) : 3;
  // The floor and the conversion children open the database themselves.
  db.ShutdownDB(kFsid, true);
  {
    // Every timed run finds the database in one shape, its records in
    // compacted tables: no recovery of a write log at open and no
    // compaction running beside the first runs.
    leveldb::DB* raw = nullptr;

    if (!leveldb::DB::Open(leveldb::Options(), dbpath, &raw).ok()) {
      Die("cannot open " + dbpath);
    }

    raw->CompactRange(nullptr, nullptr);
    delete raw;
  }
  const std::vector<DataFile> files = WalkOrder(root);

  if (files.size() != n) {
    Die("walk found " + std::to_string(files.size()) + " of " + std::to_string(n) +
        " files");
  }

  printf("rounds: %u (floor and each executor interleaved, the floor first in odd "
         "rounds and last in even ones; medians last)\n", rounds);
  printf("%-8s %-9s %-7s %14s %14s %12s %14s\n", "threads", "executor", "round",
         "convert f/s", "floor f/s", "time ratio", "conv peak MB");
  const char* const executors[] = {"folly", "std"};
  std::vector<std::string> summary;

  // Warm-up, not counted: the first run after the set-up finds caches in
  // another state than the runs after it.
  Reset(root, n, threadCounts.front());
  Floor(dbpath, files, threadCounts.front());

  for (unsigned threads : threadCounts) {
    std::vector<double> floorSecs;
    std::vector<double> convSecs[2];
    long peakKb[2] = {0, 0};

    for (unsigned r = 1; r <= rounds; ++r) {
      // Odd rounds measure the floor first, even rounds last: whatever the
      // run before leaves behind (caches, write-back, a busy neighbour)
      // falls on both sides alike over the rounds.
      const bool floorFirst = r % 2 == 1;

      if (floorFirst) {
        Reset(root, n, threads);
        floorSecs.push_back(Floor(dbpath, files, threads));
      }

      std::vector<ChildRun> runs;

      for (size_t e = 0; e < 2; ++e) {
        Reset(root, n, threads);
        const ChildRun run = ConvertInChild(root, meta, threads, executors[e], level);
        const uint64_t converted = Converted(root, n);

        if (converted != n) {
          Die("conversion stored " + std::to_string(converted) + " of " + std::to_string(n));
        }

        convSecs[e].push_back(run.secs);
        peakKb[e] = std::max(peakKb[e], run.peakKb);
        runs.push_back(run);
      }

      if (!floorFirst) {
        Reset(root, n, threads);
        floorSecs.push_back(Floor(dbpath, files, threads));
      }

      for (size_t e = 0; e < 2; ++e) {
        const ChildRun& run = runs[e];
        printf("%-8u %-9s %-7u %14.0f %14.0f %12.2f %14.1f\n", threads, executors[e], r,
               n / run.secs, n / floorSecs.back(), run.secs / floorSecs.back(),
               run.peakKb / 1024.0);
      }

      fflush(stdout);
    }

    const double floorMed = Median(floorSecs);

    for (size_t e = 0; e < 2; ++e) {
      const double convMed = Median(convSecs[e]);
      char line[160];
      snprintf(line, sizeof(line), "%-8u %-9s %-7s %14.0f %14.0f %12.2f %14.1f", threads,
               executors[e], "median", n / convMed, n / floorMed, convMed / floorMed,
               peakKb[e] / 1024.0);
      printf("%s\n", line);
      summary.push_back(line);
    }

    fflush(stdout);
  }

  printf("summary (median times of %u rounds; conv peak MB: highest of the rounds)\n",
         rounds);

  for (const auto& line : summary) {
    printf("%s\n", line.c_str());
  }

  // Files without their attribute block go much faster (see Reset)
  Reset(root, n, 16);
  fs::remove_all(work);
  struct rusage self {};
  getrusage(RUSAGE_SELF, &self);
  printf("time ratio = conversion time / floor time; aim: at most 1.5 (2 at 32 threads)\n");
  printf("conv peak MB = peak resident memory of the conversion's own process; "
         "bench process peak (database build, floor): %.1f MB\n",
         self.ru_maxrss / 1024.0);
  return 0;
}
