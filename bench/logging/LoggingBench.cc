// Logging throughput: cost of a log statement whose priority is masked out
// (next to an empty non-inlined call measured in the same run), and lines per
// second printed to /dev/null with 1 and 8 logging threads.
#include "common/LogBuffer.hh"
#include "common/Logging.hh"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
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

      if (lb.log_buffer_in_q == 0 && lb.log_buffer_free == lb.log_buffer_total) {
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

double PrintedLinesPerSecond(int threads, int lines_per_thread)
{
  gLogging.SetLogPriority(LOG_INFO);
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
  return threads * (double)lines_per_thread / Seconds(t0, t1);
}

} // namespace

int main(int argc, char** argv)
{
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

  // Printed to /dev/null through the writer thread.
  PrintedLinesPerSecond(1, 20000);   // warm the pool and the writer
  const double lps1 = PrintedLinesPerSecond(1, lines);
  const double lps8 = PrintedLinesPerSecond(8, lines / 8);
  const double printed_ns = 1e9 / lps1;

  printf("empty non-inlined call        : %8.2f ns/call\n", empty_ns);
  printf("masked-out log statement      : %8.2f ns/call  (%.2fx empty call)\n",
         filtered_ns, empty_ns > 0 ? filtered_ns / empty_ns : 0.0);
  printf("printed to /dev/null, 1 thread: %10.0f lines/s (%.0f ns/line, %.0fx masked-out)\n",
         lps1, printed_ns, filtered_ns > 0 ? printed_ns / filtered_ns : 0.0);
  printf("printed to /dev/null, 8 threads: %9.0f lines/s (%.2fx 1 thread)\n", lps8,
         lps8 / lps1);
  gLogging.SetLogPriority(-1);
  return 0;
}
