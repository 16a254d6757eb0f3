#include "fst/storage/BalancerCycle.hh"

#include <gtest/gtest.h>
#include <map>

using namespace kiv::fst;

TEST(BalancerCycle, SettingsAndFillTest)
{
  EXPECT_EQ(BalanceRate(0), 25u);
  EXPECT_EQ(BalanceRate(80), 80u);
  struct { double nominal, filled, threshold; bool in; } cases[] = {
    {0, 50, 50, false},     // no nominal fill: never
    {10, 50, 45, true},
    {10, 50, 40, false},    // exactly the nominal distance is out
    {10, 40, 45, true},
    {10, 20, 45, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BalanceFillTest(c.nominal, c.filled, c.threshold), c.in)
      << c.nominal << " " << c.filled << " " << c.threshold;
  }
  EXPECT_EQ(UnfinishedBalanceJobs(10, 4), 6u);
  EXPECT_EQ(UnfinishedBalanceJobs(4, 10), 0u);
}

TEST(BalancerCycle, QueryAndAnswer)
{
  EXPECT_EQ(BalanceQuery(7, 123456789012ULL, "abc"),
            "/?mgm.pcmd=schedule2balance&mgm.target.fsid=7"
            "&mgm.target.freebytes=123456789012&mgm.logid=abc");
  EXPECT_TRUE(BalanceJobScheduled(0, "submitted"));
  EXPECT_FALSE(BalanceJobScheduled(0, ""));
  EXPECT_FALSE(BalanceJobScheduled(0, "submitted\n"));
  // A failed call is never read as a scheduled transfer.
  EXPECT_FALSE(BalanceJobScheduled(5, "submitted"));
}

TEST(BalancerCycle, OneRequestPerFreeSlotAndCandidate)
{
  // Three candidates, five slots: passes go round in list order.
  std::vector<size_t> order;
  auto all = [&](size_t pos) { order.push_back(pos); return true; };
  EXPECT_EQ(RunBalanceCycle({2, 0, 1}, 5, all), 5u);
  EXPECT_EQ(order, (std::vector<size_t>{2, 0, 1, 2, 0}));

  // A refusing candidate is asked once per cycle; the others fill the slots.
  order.clear();
  std::map<size_t, bool> ok{{0, true}, {1, false}, {2, true}};
  auto some = [&](size_t pos) { order.push_back(pos); return ok[pos]; };
  EXPECT_EQ(RunBalanceCycle({0, 1, 2}, 4, some), 4u);
  EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2, 0, 2}));

  // All refuse: one request each, then the cycle ends.
  order.clear();
  EXPECT_EQ(RunBalanceCycle({0, 1}, 3, [&](size_t p) { order.push_back(p); return false; }),
            0u);
  EXPECT_EQ(order.size(), 2u);

  // No free slot: nothing is asked.
  EXPECT_EQ(RunBalanceCycle({0, 1}, 0, [](size_t) { ADD_FAILURE(); return true; }), 0u);
}

TEST(BalancerCycle, NegativeSettingsAreRefused)
{
  struct {
    const char* text;
    std::optional<uint64_t> value;
  } cases[] = {
    {"4", 4},
    {"  12", 12},
    {"7x", 7},
    {"", 0}, // no digits: 0, as every node setting
    {"abc", 0},
    {"0", 0},
    {"-1", std::nullopt},
    {" -30", std::nullopt},
    {"4294967295", std::nullopt}, // -1 as a 32-bit number
    {"2147483647", 2147483647u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BalanceSettingValue(c.text), c.value) << "'" << c.text << "'";
  }
}

TEST(BalancerCycle, FreeSlotWaitAndHourlyCounterReset)
{
  struct Row {
    const char* name;
    uint64_t nparallel;
    uint64_t scheduled;
    uint64_t executed;     // what the queues report as done, fixed
    int finishAfterSleeps; // executed catches up after this many sleeps (-1 never)
    uint64_t result;
    int sleeps;
    int resets;
    uint64_t scheduledAfter;
  };
  const Row rows[] = {
    {"a slot is free at once", 2, 5, 4, -1, 1, 0, 0, 5},
    {"more finished than scheduled", 1, 3, 9, -1, 0, 0, 0, 3},
    {"a transfer ends after 10 s", 2, 6, 4, 10, 1, 10, 0, 6},
    // transfers that never finish: after 3601 one-second sleeps the scheduled
    // counter goes back to the executed one, and the wait starts over
    {"transfers never finish", 2, 9, 4, -1, 0, 3601, 1, 4},
  };

  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    uint64_t scheduled = r.scheduled;
    uint64_t executed = 0;
    int sleeps = 0;
    std::vector<std::pair<uint64_t, uint64_t>> resets;
    const uint64_t n = WaitFreeBalanceSlot(
      r.nparallel, scheduled, executed,
      [&](uint64_t s, uint64_t& e) {
        e = (r.finishAfterSleeps >= 0 && sleeps >= r.finishAfterSleeps)
              ? r.executed + 1
              : r.executed;
        return UnfinishedBalanceJobs(s, e);
      },
      [&] { ++sleeps; }, [&](uint64_t o, uint64_t nv) {
        resets.emplace_back(o, nv);
      });
    EXPECT_EQ(n, r.result);
    EXPECT_EQ(sleeps, r.sleeps);
    ASSERT_EQ(resets.size(), static_cast<size_t>(r.resets));
    EXPECT_EQ(scheduled, r.scheduledAfter);

    if (r.resets) {
      EXPECT_EQ(resets[0], std::make_pair(r.scheduled, r.executed));
    }
  }
}
