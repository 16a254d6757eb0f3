// The load monitor over fixture files: rates from two passes, the first-pass
// and short-line rules, the interface table with its header lines, and the
// path-to-device map with its character-prefix match.
#include "fst/Load.hh"
#include "tests/fst/monitors/MonitorTestUtil.hh"

#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

using kiv::fst::DiskStat;
using kiv::fst::Load;
using kiv::fst::NetStat;
using kiv::fst::test::ScratchDir;

namespace {

//! A clock the test moves by hand
struct FakeClock {
  struct timespec now {1000, 0};
  kiv::fst::LoadClock Fn()
  {
    return [this] { return now; };
  }
};

std::string DiskLine(const std::string& dev, long long read_sectors,
                     long long write_sectors, long long millis_io)
{
  // major minor name reads merged sectors ms writes merged sectors ms
  // inflight msio weighted, then the discard/flush fields of newer kernels
  return "   8       1 " + dev + " 10 0 " + std::to_string(read_sectors) +
         " 7 20 0 " + std::to_string(write_sectors) + " 9 0 " +
         std::to_string(millis_io) + " 30 0 0 0 0 0 0\n";
}

const char* kNetHeader =
  "Inter-|   Receive                                                |  Transmit\n"
  " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n";

std::string NetLine(const std::string& face, long long rx, long long tx,
                    bool glued = false)
{
  return "  " + face + (glued ? ":" : ": ") + std::to_string(rx) +
         " 5 0 0 0 0 0 0 " + std::to_string(tx) + " 6 0 0 0 0 0 0\n";
}

} // namespace

TEST(LoadMonitor, DiskRatesFromTwoPasses)
{
  ScratchDir dir;
  FakeClock clock;
  DiskStat ds;
  ds.SetClock(clock.Fn());
  const auto p1 = dir.Write("d1", DiskLine("sda", 1000, 500, 100) +
                            DiskLine("sdb", 10, 10, 10));
  ASSERT_TRUE(ds.Measure(p1.c_str()));
  // after one pass every tag exists with the rate 0
  EXPECT_EQ(ds.GetRate("sda", "readSectors"), 0);
  EXPECT_EQ(ds.GetRate("sda", "device"), 0);
  clock.now = {1010, 0};
  // sdb counter went backwards; sdc is new on this pass
  const auto p2 = dir.Write("d2", DiskLine("sda", 21000, 1500, 5100) +
                            DiskLine("sdb", 0, 10, 10) +
                            DiskLine("sdc", 100, 0, 0));
  ASSERT_TRUE(ds.Measure(p2.c_str()));
  EXPECT_DOUBLE_EQ(ds.GetRate("sda", "readSectors"), 2000.0);
  EXPECT_DOUBLE_EQ(ds.GetRate("sda", "writeSectors"), 100.0);
  EXPECT_DOUBLE_EQ(ds.GetRate("sda", "millisIO"), 500.0);
  EXPECT_DOUBLE_EQ(ds.GetRate("sda", "weightedMillisIO"), 0.0);
  EXPECT_DOUBLE_EQ(ds.GetRate("sdb", "readSectors"), -1.0);
  EXPECT_DOUBLE_EQ(ds.GetRate("sdc", "readSectors"), 10.0);
  // unknown device or tag: 0
  EXPECT_EQ(ds.GetRate("sdz", "readSectors"), 0);
  EXPECT_EQ(ds.GetRate("sda", "noSuchTag"), 0);
  EXPECT_EQ(ds.GetRate(nullptr, "readSectors"), 0);
  // a third pass with the clock set back stores 0 rates
  clock.now = {1005, 0};
  const auto p3 = dir.Write("d3", DiskLine("sda", 99000, 1500, 5100));
  ASSERT_TRUE(ds.Measure(p3.c_str()));
  EXPECT_EQ(ds.GetRate("sda", "readSectors"), 0);
}

TEST(LoadMonitor, DiskPassFailures)
{
  ScratchDir dir;
  FakeClock clock;
  DiskStat ds;
  ds.SetClock(clock.Fn());
  EXPECT_FALSE(ds.Measure((dir.path + "/missing").c_str()));
  EXPECT_FALSE(ds.Measure(dir.Write("empty", "").c_str()));
  // a short line fails the pass and does not complete it
  const auto shortp = dir.Write("short", DiskLine("sda", 1000, 0, 0) +
                                "   8 2 sda2 1 2 3\n");
  EXPECT_FALSE(ds.Measure(shortp.c_str()));
  clock.now = {1010, 0};
  ASSERT_TRUE(ds.Measure(dir.Write("d2", DiskLine("sda", 2000, 0, 0)).c_str()));
  // no pass had completed: this one only sets the first values
  EXPECT_EQ(ds.GetRate("sda", "readSectors"), 0);
  clock.now = {1020, 0};
  ASSERT_TRUE(ds.Measure(dir.Write("d3", DiskLine("sda", 3000, 0, 0)).c_str()));
  EXPECT_DOUBLE_EQ(ds.GetRate("sda", "readSectors"), 100.0);
}

TEST(LoadMonitor, NetRatesFromTwoPasses)
{
  ScratchDir dir;
  FakeClock clock;
  NetStat ns;
  ns.SetClock(clock.Fn());
  EXPECT_FALSE(ns.Measure((dir.path + "/missing").c_str()));
  const auto p1 = dir.Write("n1", std::string(kNetHeader) +
                            NetLine("lo", 100, 100) +
                            NetLine("eth0", 1000, 2000, true));
  ASSERT_TRUE(ns.Measure(p1.c_str()));
  EXPECT_EQ(ns.GetRate("eth0", "rxbytes"), 0);
  clock.now = {1002, 500000000};
  // a short line is skipped, a blank line ends the pass
  const auto p2 = dir.Write("n2", std::string(kNetHeader) +
                            NetLine("lo", 100, 100) + "  bad: 1 2 3\n" +
                            NetLine("eth0", 3500, 7000, true) + "\n" +
                            NetLine("eth1", 5000, 5000));
  ASSERT_TRUE(ns.Measure(p2.c_str()));
  EXPECT_DOUBLE_EQ(ns.GetRate("eth0", "rxbytes"), 1000.0);
  EXPECT_DOUBLE_EQ(ns.GetRate("eth0", "txbytes"), 2000.0);
  EXPECT_DOUBLE_EQ(ns.GetRate("lo", "rxbytes"), 0.0);
  EXPECT_EQ(ns.GetRate("bad", "rxbytes"), 0);
  EXPECT_EQ(ns.GetRate("eth1", "rxbytes"), 0);
  EXPECT_EQ(ns.GetRate("eth0", "face"), 0);
}

TEST(LoadMonitor, DevMapPrefixAndLinks)
{
  ScratchDir dir;
  // a device-mapper style link pointing to ../dm-3
  const std::string link = dir.path + "/vg-lv";
  ASSERT_EQ(symlink("../dm-3", link.c_str()), 0);
  const auto mtab = dir.Write("mtab",
                              "/dev/sda1 / ext4 rw 0 0\n"
                              "/dev/sdb1 /data01 xfs rw 0 0\n"
                              "/dev/sdc1 /data0 xfs rw 0 0\n"
                              "tmpfs /run tmpfs rw 0 0\n"
                              "short line\n"
                              "/dev/sde1 /same xfs rw 0 0\n"
                              "/dev/sdd1 /same xfs rw 0 0\n" +
                              link + " /lvm xfs rw 0 0\n");
  struct Case {
    const char* path;
    const char* dev;
  } cases[] = {
    {"/data01/x", "sdb1"}, {"/home", "sda1"}, {"/data0x/y", "sdc1"},
    {"/data0", "sdc1"}, {"/same/f", "sdd1"}, {"/lvm/a", "dm-3"},
    {"/run/x", "sda1"}, {"", ""}, {"relative/path", ""},
  };

  for (const auto& c : cases) {
    EXPECT_EQ(Load::DevMap(c.path, mtab), c.dev) << c.path;
  }

  // an unreadable mount table keeps the map
  EXPECT_EQ(Load::DevMap("/data01/x", dir.path + "/missing"), "sdb1");
}

TEST(LoadMonitor, LoadAnswersThroughTheDeviceMap)
{
  ScratchDir dir;
  FakeClock clock;
  const auto mtab = dir.Write("mtab", "/dev/sda1 / ext4 rw 0 0\n"
                              "/dev/sdb1 /data01 xfs rw 0 0\n");
  const auto disk = dir.path + "/diskstats";
  const auto net = dir.path + "/netdev";
  Load load(0);
  EXPECT_EQ(load.Interval(), 1u);
  load.SetSources(disk, net, mtab);
  load.SetClock(clock.Fn());
  dir.Write("diskstats", DiskLine("sda1", 0, 0, 0) + DiskLine("sdb1", 0, 0, 0));
  dir.Write("netdev", std::string(kNetHeader) + NetLine("eth0", 0, 0));
  EXPECT_EQ(load.MeasureOnce(), std::make_pair(true, true));
  clock.now = {1004, 0};
  dir.Write("diskstats", DiskLine("sda1", 0, 0, 400) +
            DiskLine("sdb1", 8000, 0, 3600));
  dir.Write("netdev", std::string(kNetHeader) + NetLine("eth0", 4096, 0));
  EXPECT_EQ(load.MeasureOnce(), std::make_pair(true, true));
  EXPECT_DOUBLE_EQ(load.GetDiskRate("/data01/fs1", "millisIO"), 900.0);
  EXPECT_DOUBLE_EQ(load.GetDiskRate("/data01/fs1", "readSectors"), 2000.0);
  EXPECT_DOUBLE_EQ(load.GetDiskRate("/var", "millisIO"), 100.0);
  EXPECT_DOUBLE_EQ(load.GetNetRate("eth0", "rxbytes"), 1024.0);
  EXPECT_EQ(load.GetNetRate("eth9", "rxbytes"), 0);
  // a fixed answer wins over measurement until cleared
  load.SetDiskRate("/data01/fs1", "millisIO", 5);
  EXPECT_EQ(load.GetDiskRate("/data01/fs1", "millisIO"), 5);
  load.ClearDiskRates();
  EXPECT_DOUBLE_EQ(load.GetDiskRate("/data01/fs1", "millisIO"), 900.0);
  // missing counter files fail both passes and keep the rates
  load.SetSources(dir.path + "/none1", dir.path + "/none2", mtab);
  EXPECT_EQ(load.MeasureOnce(), std::make_pair(false, false));
  EXPECT_DOUBLE_EQ(load.GetDiskRate("/data01/fs1", "millisIO"), 900.0);
}

TEST(LoadMonitor, ThreadStartsAndStops)
{
  ScratchDir dir;
  Load load(3600);
  load.SetSources(dir.Write("d", DiskLine("sda", 1, 1, 1)),
                  dir.Write("n", std::string(kNetHeader)), dir.path + "/m");
  ASSERT_TRUE(load.Monitor());
  EXPECT_FALSE(load.Monitor());
  // the stop wakes the thread out of its hour-long wait
  load.Stop();
  ASSERT_TRUE(load.Monitor());
}

TEST(LoadMonitor, ReadersDuringPasses)
{
  ScratchDir dir;
  FakeClock clock;
  const auto mtab = dir.Write("mtab", "/dev/sdb1 /data01 xfs rw 0 0\n");
  Load load;
  load.SetSources(dir.Write("d", DiskLine("sdb1", 5, 5, 5)),
                  dir.Write("n", std::string(kNetHeader) + NetLine("eth0", 1, 1)),
                  mtab);
  load.SetClock(clock.Fn());
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      EXPECT_EQ(load.GetDiskRate("/data01/x", "readSectors"), 0);
      EXPECT_EQ(load.GetNetRate("eth0", "rxbytes"), 0);
    }
  });

  // the clock stands still: every pass stores rates of 0
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(load.MeasureOnce(), std::make_pair(true, true));
  }

  done = true;
  reader.join();
}
