// Request rate limiter driven by a fake clock: no test sleeps.
#include "standin/libKivCommon/RequestRateLimit.hh"
#include "tests/fst/filemd/TestLog.hh"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

using kiv::common::RequestRateLimit;
using kiv::common::SteadyClock;
using namespace std::chrono;

namespace {
void StartAt(RequestRateLimit& rl, seconds s)
{
  rl.GetClock().setTime(SteadyClock::time_point{s});
}
}

TEST(RequestRateLimit, SetRateTable)
{
  struct Case {
    unsigned long long set;
    uint64_t rate;
    uint64_t interval_us;
  };
  const std::vector<Case> cases = {
    {0, 1, 1000000},        // 0 becomes 1
    {1, 1, 1000000},
    {50, 50, 20000},
    {3, 3, 333333},         // integer division
    {1000000, 1000000, 1},  // the largest accepted rate
  };

  for (const auto& c : cases) {
    RequestRateLimit rl(true);
    rl.SetRatePerSecond(c.set);
    EXPECT_EQ(rl.GetRatePerSecond(), c.rate) << c.set;
    EXPECT_EQ(rl.GetRateIntervalUs(), c.interval_us) << c.set;
  }
}

TEST(RequestRateLimit, TooHighRateRefusedWithErrorLine)
{
  kiv::test::LogWatch watch;
  RequestRateLimit rl(true);
  rl.SetRatePerSecond(50);
  rl.SetRatePerSecond(1000001);
  EXPECT_EQ(rl.GetRatePerSecond(), 50u);
  EXPECT_EQ(rl.GetRateIntervalUs(), 20000u);
  EXPECT_TRUE(watch.Has(LOG_ERR, "msg=\"attempt to set very high rate "
                        "discarded\" current_rate=50 failed_rate=1000001"))
      << watch.Dump();
}

// Delays answered by Allow for a sequence of (time advance, expected delay)
// steps; the fake clock never lets Allow sleep.
TEST(RequestRateLimit, FakeClockDelayTable)
{
  struct Step {
    microseconds advance;
    int64_t delay_us; // exact delay; <= 0 written as 0 means "goes at once"
  };
  struct Case {
    uint64_t rate;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
    // 50 per second: back-to-back requests queue 20 ms apart
    {50, {{0us, 0}, {0us, 20000}, {0us, 40000}, {0us, 60000}}},
    // time passing between requests uses up the wait
    {50, {{0us, 0}, {5000us, 15000}, {20000us, 15000}, {1s, 0}}},
    // 1 per second
    {1, {{0us, 0}, {0us, 1000000}, {500ms, 1500000}, {3s, 0}, {999ms, 1000}}},
    // requests spaced wider than the interval never wait
    {10, {{0us, 0}, {100ms, 0}, {150ms, 0}, {1s, 0}}},
  };

  for (size_t ci = 0; ci < cases.size(); ++ci) {
    RequestRateLimit rl(true);
    rl.SetRatePerSecond(cases[ci].rate);
    StartAt(rl, 100s);

    for (size_t si = 0; si < cases[ci].steps.size(); ++si) {
      const auto& st = cases[ci].steps[si];
      rl.GetClock().advance(st.advance);
      const int64_t delay = rl.Allow(1);

      if (st.delay_us == 0) {
        EXPECT_LE(delay, 0) << "case " << ci << " step " << si;
      } else {
        EXPECT_EQ(delay, st.delay_us) << "case " << ci << " step " << si;
      }
    }
  }
}

// Over a simulated second no more than rate requests go ahead at once:
// the n-th back-to-back request waits (n-1) intervals.
TEST(RequestRateLimit, NoMoreThanRatePerSecond)
{
  RequestRateLimit rl(true);
  rl.SetRatePerSecond(100);
  StartAt(rl, 10s);
  int immediate = 0;
  int64_t last = -1;

  for (int i = 0; i < 300; ++i) {
    const int64_t d = rl.Allow(1);

    if (d <= 0) {
      ++immediate;
    }

    EXPECT_GT(d, last);
    last = d;
    EXPECT_EQ(d, int64_t(i) * 10000);
  }

  EXPECT_EQ(immediate, 1);
}

// A rate change applies to the next request.
TEST(RequestRateLimit, RateChangeTakesEffect)
{
  RequestRateLimit rl(true);
  rl.SetRatePerSecond(1);
  StartAt(rl, 10s);
  EXPECT_LE(rl.Allow(1), 0);
  rl.GetClock().advance(2s);
  rl.SetRatePerSecond(1000);
  EXPECT_LE(rl.Allow(1), 0);
  EXPECT_EQ(rl.Allow(1), 1000);
}

// Concurrent requests get distinct slots (the bookkeeping is serialised).
TEST(RequestRateLimit, ConcurrentRequestsGetDistinctSlots)
{
  RequestRateLimit rl(true);
  rl.SetRatePerSecond(1000);
  StartAt(rl, 10s);
  std::vector<std::vector<int64_t>> got(4);
  std::vector<std::thread> threads;

  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 250; ++i) {
        got[t].push_back(rl.Allow(1));
      }
    });
  }

  for (auto& th : threads) {
    th.join();
  }

  std::set<int64_t> all;

  for (const auto& v : got) {
    for (int64_t d : v) {
      all.insert(d < 0 ? 0 : d);
    }
  }

  ASSERT_EQ(all.size(), 1000u);
  EXPECT_EQ(*all.rbegin(), 999 * 1000);
}

// The real clock sleeps: a rate of 1000 per second, five requests, the last
// one waited (bounded; no time is asserted).
TEST(RequestRateLimit, RealClockAllowReturns)
{
  RequestRateLimit rl(false);
  rl.SetRatePerSecond(1000);

  for (int i = 0; i < 5; ++i) {
    EXPECT_LE(rl.Allow(1), 1000);
  }
}
