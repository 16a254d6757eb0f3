// Logging throughput: cost of a log statement whose priority is masked out
// (next to an empty non-inlined call measured in the same run), lines per
// second printed to /dev/null with 1 and 8 logging threads, log ids made per
// second (next to libuuid's time-based generator), and the time a program
// run that logs one line takes, next to one that does not log at all (the
// difference is what the log shutdown adds to every program).
//
// "kiv_logging_bench --instructions" runs this program under callgrind
// (valgrind on PATH) twice, logging a GET's info lines (same formats, same
// kind of arguments, one object's identity) a fixed number of times after
// the rings are warm, and prints the instructions one line costs its thread
// to format and queue (the log statement inclusive, counted with
// --toggle-collect; the writer thread's printing is not in it).
#include "common/LogBuffer.hh"
#include "common/Logging.hh"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

using namespace kiv::common;
using Clock = std::chrono::steady_clock;

namespace {

__attribute__((noinline)) void EmptyCall(int i)
{
  asm volatile("" : : "r"(i) : "memory");
}

double Seconds(Clock::time_point a, Clock::time_point b)
{
  return std::chrono::duration<double>(b - a).count();
}

void WaitIdle()
{
  LogBuffer& lb = *gLogging.LB;

  for (;;) {
    {
      std::lock_guard<std::mutex> g(lb.log_buffer_mutex);

      if (lb.log_buffer_in_q == 0 && lb.log_buffer_free == lb.log_buffer_total &&
          lb.ring_idle()) {
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

//! Processor time of the whole process so far (all threads, the writer
//! included), seconds
double ProcessCpuSeconds()
{
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double PrintedLinesPerSecond(int threads, int lines_per_thread,
                             double* cpu_ns_per_line = nullptr)
{
  gLogging.SetLogPriority(LOG_INFO);
  const double c0 = ProcessCpuSeconds();
  auto t0 = Clock::now();
  std::vector<std::thread> th;

  for (int t = 0; t < threads; ++t) {
    th.emplace_back([t, lines_per_thread] {
      for (int i = 0; i < lines_per_thread; ++i) {
        kiv_static_info("msg=\"bench line\" thread=%d i=%d fxid=%08x", t, i, i);
      }
    });
  }

  for (auto& x : th) {
    x.join();
  }

  WaitIdle();   // count until every line has reached /dev/null
  auto t1 = Clock::now();
  const double lines = threads * (double)lines_per_thread;

  if (cpu_ns_per_line) {
    *cpu_ns_per_line = (ProcessCpuSeconds() - c0) * 1e9 / lines;
  }

  return lines / Seconds(t0, t1);
}

double Median(std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

//! Reference for what the machine gives to 8 threads right now: the same
//! message formatted into a local buffer (no logger), lines per second.
double FormattedOnlyLinesPerSecond(int threads, int lines_per_thread)
{
  auto t0 = Clock::now();
  std::vector<std::thread> th;

  for (int t = 0; t < threads; ++t) {
    th.emplace_back([t, lines_per_thread] {
      char buf[512];

      for (int i = 0; i < lines_per_thread; ++i) {
        snprintf(buf, sizeof(buf), "msg=\"bench line\" thread=%d i=%d fxid=%08x", t, i, i);
        EmptyCall(buf[0]);
      }
    });
  }

  for (auto& x : th) {
    x.join();
  }

  return threads * (double)lines_per_thread / Seconds(t0, Clock::now());
}

//! Wall time of running this program with one argument, best of rounds.
double ProgramRunSeconds(const char* self, const char* arg, int rounds)
{
  double best = 1e30;

  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    pid_t pid = fork();

    if (pid == 0) {
      execl(self, self, arg, (char*)nullptr);
      _exit(127);
    }

    int st = 0;
    waitpid(pid, &st, 0);
    best = std::min(best, Seconds(t0, Clock::now()));
  }

  return best;
}

//! A storage-node object's identity as a GET's lines carry it
class GetLines : public LogId {
public:
  GetLines()
  {
    SetLogId("3f2a1c7e-0b9d-11ef-9a3c-0242ac120002");
    snprintf(cident, sizeof(cident), "%s", "daemon.24117:31@localhost.localdomain");
    vid.prot = "sss";
    vid.name = "daemon";
    vid.uid = 2;
    vid.gid = 2;
  }

  //! The info lines one GET writes, in its order (the formats of the
  //! gateway, the open, the replica's I/O and the close, with arguments of
  //! the sizes a GET gives them)
  void Write(uint64_t fid)
  {
    const char* path = "/kiv/test/f24576";
    const char* fst = "/var/tmp/kiv-bench/fs1/00000000/00006000";
    const char* logid = "3f2a1c7e-0b9d-11ef-9a3c-0242ac120002";
    kiv_static_info("msg=\"Matched HTTP protocol for request\"");
    kiv_info("path=%s info=%s open_mode=%x", path,
             "cap.sym=<masked:28>&cap.msg=<masked:512>&mgm.logid=3f2a1c7e-0b9d-11ef-"
             "9a3c-0242ac120002&mgm.replicaindex=0&mgm.replicahead=0&mgm.id=00006000&"
             "mgm.mtime=1700000000&mgm.fsprefix=/var/tmp/kiv-bench/fs1", 0);
    kiv_static_info("logid=%s %s", logid,
                    "msg=\"capability decoded\" fid=24576 fsid=1 lid=1048578 "
                    "manager=localhost:1094 ruid=2 rgid=2");
    kiv_static_info("logid=%s %s", logid,
                    "msg=\"replica located\" fsid=1 prefix=/var/tmp/kiv-bench/fs1");
    kiv_info("ns_path=%s fst_path=%s", path, fst);
    kiv_info("flags=%x path=%s", 0, fst);
    kiv_info("fst_path=%s open-mode=%x create-mode=%x layout-name=%s "
             "oss-opaque=%s", fst, 0, 0x1b0, "plain",
             "&mgm.lid=1048578&mgm.bookingsize=0&mgm.targetsize=0");
    kiv_info("msg=\"layout size\" disk_size=%zu db_size= %llu", (size_t)4096,
             4096ULL);
    kiv_info("open-duration=%sms path='%s' fxid=%08llx %s", "0.412", path,
             (unsigned long long)fid,
             "path::print=0.004ms creation::barrier=0.002ms layout::exists=0.011ms "
             "get::localfmd=0.034ms resync::localfmd=0.001ms clone::fst=0.001ms "
             "layout::open=0.051ms layout::opened=0.002ms layout::stat=0.005ms "
             "fileio::object=0.003ms open::accountingt=0.002ms end=0.004ms open=0.412ms");
    kiv_info("msg=\"read checksum info\" xs_type=%s xs_computed=%s xs_local=%s "
             "fxid=%08llx fsid=%lu", "adler", "1c8e0b2d", "1c8e0b2d",
             (unsigned long long)fid, 1UL);
    kiv_info("msg=\"checksum verified\" xs_type=%s xs=%s fxid=%08llx", "adler",
             "1c8e0b2d", (unsigned long long)fid);
    kiv_info("msg=\"done close\" rc=%i errc=%d", 0, 0);
    kiv_info("viaDelete=%d writeDelete=%d", 0, 0);
    kiv_static_info("msg=\"http connection disconnect\" reason=\"Request %s\" ",
                    "completed");
  }

  static constexpr int kLinesPerGet = 14;
};

//! "--instructions-run <gets>": the GET's lines after the rings are warm
int InstructionsRun(int gets)
{
  gLogging.SetUnit("fst@localhost.localdomain:1095");
  gLogging.SetLogPriority(LOG_INFO);
  GetLines lines;

  // The ring's slots keep their strings' memory: after this many lines
  // every slot has held each of the lines (the ring's size and the GET's
  // line count have no common divisor) and allocates no more
  const int warm = (int)gLogging.gCircularIndexSize * (GetLines::kLinesPerGet + 1) /
                   GetLines::kLinesPerGet;

  for (int i = 0; i < warm; ++i) {
    lines.Write(0x6000 + i);
  }

  for (int i = 0; i < gets; ++i) {
    lines.Write(0x6000 + i);
  }

  WaitIdle();
  return 0;
}

//! Instructions counted inside the log statements of one callgrind run
double CountedInstructions(const char* self, int gets, const std::string& out)
{
  std::string cmd = std::string("valgrind --tool=callgrind --callgrind-out-file=") + out +
                    " --toggle-collect='kiv::common::Logging::write*' " + self +
                    " --instructions-run " + std::to_string(gets) + " 2>/dev/null";

  if (system(cmd.c_str()) != 0) {
    return -1;
  }

  std::ifstream in(out);
  std::string line;

  while (std::getline(in, line)) {
    if (line.rfind("totals:", 0) == 0) {
      return atof(line.c_str() + 7);
    }
  }

  return -1;
}

} // namespace

int main(int argc, char** argv)
{
  if (argc > 2 && !strcmp(argv[1], "--instructions-run")) {
    // stderr stays as it is: the caller sends it to /dev/null
    return InstructionsRun(atoi(argv[2]));
  }

  if (argc > 1 && !strcmp(argv[1], "--instructions")) {
    // two counts of GETs: the difference leaves out the warm-up and the
    // program's start and end
    char dir[] = "/tmp/kiv-logging-bench-XXXXXX";

    if (!mkdtemp(dir)) {
      perror("mkdtemp");
      return 1;
    }

    // this program's own file (a shell would take /proc/self/exe as itself)
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);

    if (n <= 0) {
      perror("/proc/self/exe");
      return 1;
    }

    self[n] = '\0';
    const int a = 1000, b = 3000;
    const double ia = CountedInstructions(self, a, std::string(dir) + "/a");
    const double ib = CountedInstructions(self, b, std::string(dir) + "/b");
    unlink((std::string(dir) + "/a").c_str());
    unlink((std::string(dir) + "/b").c_str());
    rmdir(dir);

    if (ia < 0 || ib < 0) {
      fprintf(stderr, "callgrind run failed (valgrind on PATH?)\n");
      return 1;
    }

    const double perLine = (ib - ia) / ((b - a) * (double)GetLines::kLinesPerGet);
    printf("a GET's %d info lines, callgrind: %.0f instructions per line to format "
           "and queue (goal 1500), %.0f per GET\n", GetLines::kLinesPerGet, perLine,
           perLine * GetLines::kLinesPerGet);
    return 0;
  }

  // Program runs measured by the parent: log one line and end, or just end.
  if (argc > 1 && !strcmp(argv[1], "--run-one-line")) {
    gLogging.SetLogPriority(LOG_INFO);
    kiv_static_info("msg=\"one line\"");
    return 0;
  }

  if (argc > 1 && !strcmp(argv[1], "--run-nothing")) {
    return 0;
  }

  const long n = argc > 1 ? atol(argv[1]) : 50000000L;   // masked-out calls
  const int lines = argc > 2 ? atoi(argv[2]) : 200000;   // printed lines, total

  // Printed lines go to /dev/null; results go to standard output.
  int devnull = open("/dev/null", O_WRONLY);

  if (devnull < 0 || dup2(devnull, 2) < 0) {
    perror("/dev/null");
    return 1;
  }

  close(devnull);
  gLogging.SetUnit("bench");

  // Reference: an empty call that the compiler may not inline or drop.
  auto t0 = Clock::now();

  for (long i = 0; i < n; ++i) {
    EmptyCall((int)i);
  }

  auto t1 = Clock::now();
  const double empty_ns = Seconds(t0, t1) * 1e9 / n;

  // Masked-out statement: priority DEBUG while only up to NOTICE is on.
  gLogging.SetLogPriority(LOG_NOTICE);
  t0 = Clock::now();

  for (long i = 0; i < n; ++i) {
    kiv_static_debug("msg=\"never formatted\" i=%ld", i);
  }

  t1 = Clock::now();
  const double filtered_ns = Seconds(t0, t1) * 1e9 / n;

  // Printed to /dev/null through the writer thread: 1 and 8 threads in
  // turn, kRounds times, medians (a single pair swings with the machine's
  // other load).
  constexpr int kRounds = 3;
  PrintedLinesPerSecond(1, 20000);   // warm the pool and the writer
  std::vector<double> r1, r8, c1, c8;

  for (int r = 0; r < kRounds; ++r) {
    double c = 0;
    r1.push_back(PrintedLinesPerSecond(1, lines, &c));
    c1.push_back(c);
    r8.push_back(PrintedLinesPerSecond(8, lines / 8, &c));
    c8.push_back(c);
  }

  const double lps1 = Median(r1);
  const double lps8 = Median(r8);
  const double printed_ns = 1e9 / lps1;
  const double ref1 = FormattedOnlyLinesPerSecond(1, lines * 4);
  const double ref8 = FormattedOnlyLinesPerSecond(8, lines / 2);

  // Log ids: the logger's own time-based ids next to libuuid's generator.
  const int kIds = 200000;
  t0 = Clock::now();

  for (int i = 0; i < kIds; ++i) {
    LogId id;
    EmptyCall(id.logId[0]);
  }

  t1 = Clock::now();
  const double logid_ns = Seconds(t0, t1) * 1e9 / kIds;
  t0 = Clock::now();

  for (int i = 0; i < kIds / 10; ++i) {
    uuid_t u;
    char text[37];
    uuid_generate_time(u);
    uuid_unparse(u, text);
    EmptyCall(text[0]);
  }

  t1 = Clock::now();
  const double uuid_ns = Seconds(t0, t1) * 1e9 / (kIds / 10);

  // A whole program run that logs one line, next to one that logs nothing.
  const double run_line = ProgramRunSeconds("/proc/self/exe", "--run-one-line", 15);
  const double run_none = ProgramRunSeconds("/proc/self/exe", "--run-nothing", 15);

  printf("empty non-inlined call        : %8.2f ns/call\n", empty_ns);
  printf("masked-out log statement      : %8.2f ns/call  (%.2fx empty call)\n",
         filtered_ns, empty_ns > 0 ? filtered_ns / empty_ns : 0.0);
  printf("printed to /dev/null, 1 thread: %10.0f lines/s (%.0f ns/line, %.0fx masked-out)\n",
         lps1, printed_ns, filtered_ns > 0 ? printed_ns / filtered_ns : 0.0);
  printf("printed to /dev/null, 8 threads: %9.0f lines/s (%.2fx 1 thread)\n", lps8,
         lps8 / lps1);
  printf("processor time per printed line: %.0f ns with 1 thread, %.0f ns with 8 "
         "(all threads, writer included; medians of %d rounds)\n",
         Median(c1), Median(c8), kRounds);
  printf("machine reference, 8 vs 1 thread: %.2fx (message formatting alone, no logger)\n",
         ref8 / ref1);
  printf("LogId object                   : %8.0f ns/id  (uuid_generate_time+unparse: %.0f ns, %.1fx)\n",
         logid_ns, uuid_ns, logid_ns > 0 ? uuid_ns / logid_ns : 0.0);
  printf("program run logging one line  : %8.2f ms (not logging: %.2f ms, shutdown adds %.2f ms)\n",
         run_line * 1e3, run_none * 1e3, (run_line - run_none) * 1e3);
  gLogging.SetLogPriority(-1);
  return 0;
}
