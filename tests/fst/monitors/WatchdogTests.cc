// Supervisor, monthly trim and /var monitor decisions with injected sleeps,
// clock and statvfs.
#include "fst/storage/Watchdogs.hh"
#include "standin/libKivCommon/RWMutex.hh"

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace kiv::fst;

namespace {

//! Hands out one snapshot per call, recording the sleeps between them
struct Script {
  std::vector<std::vector<SupervisedFs>> snapshots;
  size_t next = 0;
  std::vector<long> sleeps;

  bool Run()
  {
    // Each call for a snapshot takes the next one in the script. The bounds-checked at() throws
    // when the round asks for more than were scripted, so an extra look at the file systems fails
    // the test.
    return SupervisorRound([this] { return snapshots.at(next++); },
    [this](std::chrono::seconds s) { sleeps.push_back(s.count()); });
  }
};

SupervisedFs Fs(unsigned long id, bool down, bool serving, bool obj = true)
{
  SupervisedFs e;
  e.fsid = id;
  e.down = down;
  e.serving = serving;
  e.has_object = obj;
  return e;
}

//! A file system of the /var monitor tests
struct FakeFs {
  std::string configstatus;
  int sets = 0;
};

void SwitchRo(FakeFs*& fs)
{
  // Writes only on a real change, so the sets counter tells how often the status was switched and
  // stays 0 for a file system that was already read-only.
  if (fs->configstatus != "ro") {
    fs->configstatus = "ro";
    ++fs->sets;
  }
}

} // namespace

TEST(Supervisor, StopsOnlyWhenEveryFileSystemStaysDown)
{
  const auto down_rw = Fs(1, true, true);
  const auto down_rw2 = Fs(2, true, true);
  struct Case {
    const char* name;
    std::vector<std::vector<SupervisedFs>> snapshots;
    bool stop;
    std::vector<long> sleeps;
  } cases[] = {
    {"no file system", {{}}, false, {}},
    {"both down twice", {{down_rw, down_rw2}, {down_rw, down_rw2}}, true, {60, 10}},
    {"one boots within the minute", {{down_rw, down_rw2},
        {down_rw, Fs(2, false, true)}}, false, {60}},
    {"drain does not count", {{down_rw, Fs(2, true, false)},
        {down_rw, Fs(2, true, false)}}, false, {60}},
    {"all up", {{Fs(1, false, true)}}, false, {}},
    {"entry without object", {{down_rw, Fs(2, true, true, false)},
        {down_rw, Fs(2, true, true, false)}}, false, {60}},
    {"map emptied meanwhile", {{down_rw}, {}}, false, {60}},
  };

  for (auto& c : cases) {
    Script s;
    s.snapshots = c.snapshots;
    EXPECT_EQ(s.Run(), c.stop) << c.name;
    EXPECT_EQ(s.sleeps, c.sleeps) << c.name;
  }
}

TEST(MetaTrim, DueEveryThirtyDays)
{
  using namespace std::chrono;
  // The first trim is due a full period after the schedule is created, not at once. The period is
  // 30 times 86400, or 2592000 seconds, and is checked one second before its end and exactly at
  // it.
  const system_clock::time_point start{seconds(1700000000)};
  TrimSchedule t(start);
  EXPECT_FALSE(t.Due(start));
  EXPECT_FALSE(t.Due(start + seconds(2591999)));
  EXPECT_TRUE(t.Due(start + seconds(2592000)));
  const auto late = start + seconds(2592000 + 3600);
  // Done starts a new period, so the schedule that was due a moment ago is not due 29 days later
  // and is due again after 30.
  t.Done(late);
  EXPECT_FALSE(t.Due(late + hours(24 * 29)));
  EXPECT_TRUE(t.Due(late + hours(24 * 30)));
}

TEST(VarMonitor, ReadOnlyBelowFivePercent)
{
  FakeFs a{"rw"}, b{"ro"}, c{"wo"};
  std::vector<FakeFs*> fsv{&a, &b, &c};
  kiv::common::RWMutex lock;
  MonitorVarPartition<std::vector<FakeFs*>> mon(5.0, 30000000, "/var/");
  struct statvfs sv {};
  int rc = 0;
  std::string asked;
  // The lambda reads sv and rc by reference, so each change to them below sets the answer of the
  // next check. It sets errno on successful calls too, so the return code has to decide whether
  // the call failed.
  mon.SetStatvfs([&](const char* p, struct statvfs* out) {
    asked = p;
    *out = sv;
    errno = EIO;
    return rc;
  });
  sv.f_blocks = 1000;
  sv.f_bfree = 50; // exactly 5.0 %
  // The limit itself is still enough: 50 of 1000 blocks is 5.0 percent and nothing is switched.
  // One block less gives 4.9 percent, and CheckOnce then returns true.
  EXPECT_FALSE(mon.CheckOnce(fsv, lock, SwitchRo));
  EXPECT_EQ(asked, "/var/");
  EXPECT_EQ(a.configstatus, "rw");
  sv.f_bfree = 49; // 4.9 %
  EXPECT_TRUE(mon.CheckOnce(fsv, lock, SwitchRo));
  EXPECT_EQ(a.configstatus, "ro");
  EXPECT_EQ(c.configstatus, "ro");
  EXPECT_EQ(b.sets, 0);
  // freed space does not restore the status
  sv.f_bfree = 900;
  EXPECT_FALSE(mon.CheckOnce(fsv, lock, SwitchRo));
  EXPECT_EQ(a.configstatus, "ro");
  // a failing statvfs or a record without blocks changes nothing
  FakeFs d{"rw"};
  std::vector<FakeFs*> one{&d};
  // No free blocks would trigger the switch if the record were used, so the unchanged status shows
  // that a failed call is dropped before its numbers are looked at.
  sv.f_bfree = 0;
  rc = -1;
  EXPECT_FALSE(mon.CheckOnce(one, lock, SwitchRo));
  rc = 0;
  // With no blocks in total there is no percentage to compute, and the check must not take that
  // for a full partition.
  sv.f_blocks = 0;
  EXPECT_FALSE(mon.CheckOnce(one, lock, SwitchRo));
  EXPECT_EQ(d.configstatus, "rw");
}

TEST(VarMonitor, LoopWaitsTheIntervalUntilStopped)
{
  FakeFs a{"rw"};
  std::vector<FakeFs*> fsv{&a};
  kiv::common::RWMutex lock;
  MonitorVarPartition<std::vector<FakeFs*>> mon(5.0, 30000000, "/var/");
  int checks = 0;
  std::vector<long long> waits;
  mon.SetStatvfs([&](const char*, struct statvfs* out) {
    ++checks;
    *out = {};
    out->f_blocks = 100;
    // Only the second check sees too little space, 1 percent. The third sees 50 percent again, yet
    // the status stays read-only and has been set just once.
    out->f_bfree = (checks == 2) ? 1 : 50;
    return 0;
  });
  mon.SetWait([&](std::chrono::microseconds d) {
    waits.push_back(d.count());

    // Stopping from inside the third wait ends the loop without a fourth check, so there are as
    // many checks as waits. The interval given to the constructor is in microseconds, 30 seconds
    // here.
    if (waits.size() == 3) {
      mon.StopMonitoring();
    }
  });
  mon.Monitor(fsv, lock, SwitchRo);
  EXPECT_EQ(checks, 3);
  EXPECT_EQ(waits, (std::vector<long long>{30000000, 30000000, 30000000}));
  EXPECT_EQ(a.configstatus, "ro");
  EXPECT_EQ(a.sets, 1);
}
