// Logging throughput: cost of a log statement whose priority is masked out
// (next to an empty non-inlined call measured in the same run), lines per
// second printed to /dev/null with 1 and 8 logging threads, log ids made per
// second (next to libuuid's time-based generator), and the time a program
// run that logs one line takes, next to one that does not log at all (the
// difference is what the log shutdown adds to every program).
#include "common/LogBuffer.hh"
#include "common/Logging.hh"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <chrono>
#include <cstdio>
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

} // namespace

int main(int argc, char** argv)
{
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
