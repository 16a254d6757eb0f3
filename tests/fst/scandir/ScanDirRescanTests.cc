// Rescan decisions and smeared check times, driven by the fake clock.
#include "tests/fst/scandir/ScanDirTestUtil.hh"

using kiv::common::SteadyClock;
using kiv::fst::ScanDir;

namespace {

constexpr uint64_t kNow = 1700000000;

std::unique_ptr<ScanDir> FgScanner(long interval, uint64_t now = kNow)
{
  auto sd = std::make_unique<ScanDir>("/tmp", 1, nullptr, false, interval, 0,
                                      true);
  sd->GetClock().setTime(SteadyClock::time_point{std::chrono::seconds(now)});
  return sd;
}

} // namespace

TEST(ScanDirRescan, DecisionTable)
{
  struct Case {
    long interval;
    std::string ts;
    bool due;
  };
  const std::string now = std::to_string(kNow);
  const std::vector<Case> cases = {
    {3600, "", true},                                   // never checked
    {3600, std::to_string(kNow - 3600), true},          // one interval old
    {3600, std::to_string(kNow - 3599), false},         // a second younger
    {3600, now, false},                                 // just checked
    {3600, std::to_string(kNow + 100), true},           // in the future
    {3600, "0", true},                                  // epoch
    {3600, "garbage", true},                            // not a number
    {3600, std::to_string(kNow - 7200) + "xyz", true},  // leading digits count
    {3600, std::to_string(kNow - 60) + "xyz", false},
    {1, std::to_string(kNow - 1), true},
    {1, now, false},
    {0, "", false},                                     // rescan off
    {0, std::to_string(kNow - 100000), false},
    {0, std::to_string(kNow + 100), false},
  };

  for (const auto& c : cases) {
    auto sd = FgScanner(c.interval);
    EXPECT_EQ(sd->DoRescan(c.ts), c.due) << "interval=" << c.interval
                                         << " ts=\"" << c.ts << "\"";
  }
}

// The decision follows the clock and the configured interval.
TEST(ScanDirRescan, FollowsClockAndInterval)
{
  auto sd = FgScanner(3600);
  const std::string ts = std::to_string(kNow);
  EXPECT_FALSE(sd->DoRescan(ts));
  sd->GetClock().advance(std::chrono::seconds(3599));
  EXPECT_FALSE(sd->DoRescan(ts));
  sd->GetClock().advance(std::chrono::seconds(1));
  EXPECT_TRUE(sd->DoRescan(ts));
  sd->SetConfig("scaninterval", 7200);
  EXPECT_FALSE(sd->DoRescan(ts));
  sd->SetConfig("scaninterval", 0);
  EXPECT_FALSE(sd->DoRescan(""));
}

// Smeared time stamps stay within 20% of the interval around now, are
// spread, and never wrap below 0.
TEST(ScanDirRescan, SmearedTimestamps)
{
  struct Case {
    long interval;
    uint64_t now;
  };

  for (const auto& c : std::vector<Case>{{1000, kNow}, {0, kNow}, {100000, 50}}) {
    auto sd = FgScanner(c.interval, c.now);
    std::set<uint64_t> seen;

    for (int i = 0; i < 200; ++i) {
      const std::string s = sd->GetTimestampSmearedSec();
      ASSERT_FALSE(s.empty());
      ASSERT_EQ(s.find_first_not_of("0123456789"), std::string::npos) << s;
      const uint64_t ts = std::stoull(s);
      EXPECT_GE(ts + c.interval / 5, c.now) << s;
      EXPECT_LE(ts, c.now + c.interval / 5) << s;
      seen.insert(ts);
    }

    if (c.interval == 0) {
      EXPECT_EQ(seen, std::set<uint64_t>{c.now});
    } else if (c.now > (uint64_t) c.interval) {
      EXPECT_GT(seen.size(), 50u) << "not spread";
    }
  }
}
