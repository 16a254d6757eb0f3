// The disk-health monitor: the smartctl verdict for every exit code (and for
// runs that were killed or found no program), run through a fake "smartctl"
// first on PATH; array states from /proc/mdstat fixtures; queries through the
// path-to-device map and the measuring thread.
#include "fst/Health.hh"
#include "tests/fst/monitors/MonitorTestUtil.hh"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

using kiv::fst::DiskHealth;
using kiv::fst::Health;
using kiv::fst::HealthMap;
using kiv::fst::ProgramStatus;
using kiv::fst::test::ScratchDir;

namespace {

//! A fake "smartctl" in a directory put first on PATH for the test's life.
//! It records its arguments and exits with the code written by SetCode, or
//! hangs when asked to.
class FakeSmartctl {
public:
  // Everything lives below the scratch directory, so that directory must outlive this object.
  explicit FakeSmartctl(const ScratchDir& dir) : bin(dir.path + "/bin")
  {
    mkdir(bin.c_str(), 0755);
    // The temporary stream closes at the end of the statement, so the script is complete before it
    // can run. It finds its files beside itself through $0, and exec makes the sleep take over the
    // shell's process, so killing that process ends the hang.
    std::ofstream(bin + "/smartctl") <<
      "#!/bin/sh\n"
      "d=$(dirname \"$0\")\n"
      "echo \"$*\" >> \"$d/args.log\"\n"
      "if [ -f \"$d/hang\" ]; then exec sleep 60; fi\n"
      "exit $(cat \"$d/code\")\n";
    // A file created through a stream has no execute permission, and the PATH search would pass
    // over it.
    chmod((bin + "/smartctl").c_str(), 0755);
    SetCode(0);
    const char* old = getenv("PATH");
    oldPath = old ? old : "";
    // The old PATH stays behind the new directory because the script itself needs dirname, cat and
    // sleep.
    setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
  }

  ~FakeSmartctl() { setenv("PATH", oldPath.c_str(), 1); }

  void SetCode(int code) const { std::ofstream(bin + "/code") << code << "\n"; }
  // The script tests only that the file exists, so from here on each run hangs, whatever code is
  // set.
  void Hang() const { std::ofstream(bin + "/hang") << "1\n"; }

  // Returns one line per run so far, with the arguments joined by blanks; the log is appended to
  // and not cleared between runs.
  std::string Args() const
  {
    std::ifstream in(bin + "/args.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string bin;
  std::string oldPath;
};

// The status of a program that started and ended by itself, so the verdict depends on the code
// alone.
ProgramStatus Exited(int code)
{
  ProgramStatus st;
  st.started = true;
  st.exited = true;
  st.exit_code = code;
  return st;
}

// In [n/m], n is the number of drives the array should have and m the number working. The blocks
// cover intact, recovering and broken arrays, levels without such a pair (md3, md6) and a level
// the parser does not know (md5).
const char* kMdstat =
  "Personalities : [raid1] [raid6] [raid5] [raid4] [raid0] [raid10]\n"
  "md0 : active raid1 sdb1[1] sda1[0]\n"
  "      1953382464 blocks super 1.2 [2/2] [UU]\n"
  "      bitmap: 0/15 pages [0KB], 65536KB chunk\n"
  "\n"
  "md1 : active raid1 sdd1[2] sdc1[0]\n"
  "      976630464 blocks super 1.2 [2/1] [U_]\n"
  "      [=>...................]  recovery =  8.5% (83561472/976630464) finish=74.2min speed=200548K/sec\n"
  "      \n"
  "md2 : active raid5 sdh1[3](F) sdg1[2](F) sdf1[1] sde1[0]\n"
  "      2929893888 blocks super 1.2 level 5, 512k chunk, algorithm 2 [4/2] [UU__]\n"
  "\n"
  "md3 : active raid0 sdj1[1] sdi1[0]\n"
  "      1953262592 blocks super 1.2 512k chunks\n"
  "\n"
  "md4 : active raid6 sdn1[3] sdm1[2] sdl1[1] sdk1[0]\n"
  "      3906764800 blocks super 1.2 level 6, 512k chunk, algorithm 2 [4/4] [UUUU]\n"
  "\n"
  "md5 : active raid4 sdp1[1] sdo1[0]\n"
  "      976630464 blocks super 1.2 [2/2] [UU]\n"
  "\n"
  "md6 : active linear sdq1[0]\n"
  "      976630464 blocks super 1.2\n"
  "\n"
  "md7 : active raid10 sdt1[3] sds1[2] sdr1[1] sdu1[0]\n"
  "      1953262592 blocks super 1.2 512K chunks 2 near-copies [4/3] [UUU_]\n"
  "\n"
  "unused devices: <none>\n";

} // namespace

TEST(HealthMonitor, VerdictOfEveryExitCode)
{
  // Codes are mostly read as bit sums: 24 is 16 + 8, and the 8 wins with FAILING. The value 127 is
  // taken whole, as the shell's code for a program not found. 128 alone is Check, but 192 (128 +
  // 64) is OK, and 256 does not fit an exit code.
  const struct {
    int code;
    const char* verdict;
  } cases[] = {
    {0, "OK"}, {1, "N/A"}, {2, "N/A"}, {3, "N/A"}, {4, "N/A"},
    {8, "FAILING"}, {16, "Check"}, {24, "FAILING"}, {32, "OK"}, {64, "OK"},
    {96, "OK"}, {128, "Check"}, {127, "no smartctl"}, {192, "OK"},
    {256, "invalid"},
  };

  for (const auto& c : cases) {
    EXPECT_EQ(DiskHealth::SmartctlVerdict(Exited(c.code)), c.verdict) << c.code;
  }

  ProgramStatus killed = Exited(0);
  // The exit code is still 0, which alone would read as OK; the way the program ended has to be
  // looked at first.
  killed.exited = false;
  killed.killed = true;
  EXPECT_EQ(DiskHealth::SmartctlVerdict(killed), "N/A");
  ProgramStatus missing;
  missing.not_found = true;
  EXPECT_EQ(DiskHealth::SmartctlVerdict(missing), "no smartctl");
  // A default status, neither started nor marked as not found, gives no verdict.
  EXPECT_EQ(DiskHealth::SmartctlVerdict(ProgramStatus{}), "N/A");
}

TEST(HealthMonitor, FakeSmartctlOnPath)
{
  ScratchDir dir;
  FakeSmartctl fake(dir);
  DiskHealth dh;
  // Repeats part of the table above through a real child process, so that starting the program and
  // collecting its exit code are covered too.
  const struct {
    int code;
    const char* verdict;
  } cases[] = {
    {0, "OK"}, {4, "N/A"}, {8, "FAILING"}, {16, "Check"}, {24, "FAILING"},
    {32, "OK"}, {64, "OK"}, {128, "Check"}, {127, "no smartctl"},
  };

  for (const auto& c : cases) {
    fake.SetCode(c.code);
    EXPECT_EQ(dh.smartctl("sdb"), c.verdict) << c.code;
  }

  fake.SetCode(0);
  // Device-mapper names get an additional --device=scsi, checked in the log below.
  EXPECT_EQ(dh.smartctl("dm-3"), "OK");
  const std::string args = fake.Args();
  // The newline in the pattern pins the end of the argument list, so nothing may follow the
  // device.
  EXPECT_NE(args.find("-q silent -a /dev/sdb\n"), std::string::npos);
  EXPECT_NE(args.find("-q silent --device=scsi -a /dev/dm-3\n"), std::string::npos);
  // a device text is one argument, never shell text
  EXPECT_EQ(dh.smartctl("sdb; touch " + dir.path + "/pwned"), "OK");
  EXPECT_FALSE(std::ifstream(dir.path + "/pwned").good());
  // a smartctl that hangs is killed at the time-out and says nothing
  fake.Hang();
  // Far shorter than the 60 s sleep. That sleep would end with code 0, so without the time-out the
  // verdict would come out as OK.
  dh.SetTimeout(std::chrono::milliseconds(200));
  EXPECT_EQ(dh.smartctl("sdb"), "N/A");
}

TEST(HealthMonitor, NoSmartctlOnPath)
{
  ScratchDir dir;
  const char* old = getenv("PATH");
  // Copied before PATH changes, because setenv may invalidate the pointer from getenv.
  const std::string saved = old ? old : "";
  // PATH holds just an empty directory, so a smartctl installed on the machine cannot be found.
  setenv("PATH", dir.path.c_str(), 1);
  DiskHealth dh;
  EXPECT_EQ(dh.smartctl("sdb"), "no smartctl");
  setenv("PATH", saved.c_str(), 1);
}

TEST(HealthMonitor, ArrayStatesFromMdstat)
{
  ScratchDir dir;
  const auto mdstat = dir.Write("mdstat", kMdstat);
  // The summary is healthy/total with the remaining margin, which is redundancy less failed
  // drives: md0 has 1 - 0 = +1, md2 has 1 - 2 = -1, md4 has 2 - 0 = +2. md1 and md7 both stand at
  // +0, but only md1, whose block has a recovery line, carries the "!" and indicator 1.
  const struct {
    const char* dev;
    HealthMap expected;
  } cases[] = {
    {"md0", {{"summary", "2/2 (+1)"}, {"redundancy_factor", "1"},
        {"drives_total", "2"}, {"drives_healthy", "2"},
        {"drives_failed", "0"}, {"indicator", "0"}}},
    {"md1", {{"summary", "! 1/2 (+0)"}, {"redundancy_factor", "1"},
        {"drives_total", "2"}, {"drives_healthy", "1"},
        {"drives_failed", "1"}, {"indicator", "1"}}},
    {"md2", {{"summary", "2/4 (-1)"}, {"redundancy_factor", "1"},
        {"drives_total", "4"}, {"drives_healthy", "2"},
        {"drives_failed", "2"}, {"indicator", "0"}}},
    {"md3", {{"summary", "no mdstat"}, {"redundancy_factor", "0"}}},
    {"md4", {{"summary", "4/4 (+2)"}, {"redundancy_factor", "2"},
        {"drives_total", "4"}, {"drives_healthy", "4"},
        {"drives_failed", "0"}, {"indicator", "0"}}},
    {"md5", {{"summary", "unknown raid"}}},
    {"md6", {{"summary", "no mdstat"}}},
    {"md7", {{"summary", "3/4 (+0)"}, {"redundancy_factor", "1"},
        {"drives_total", "4"}, {"drives_healthy", "3"},
        {"drives_failed", "1"}, {"indicator", "0"}}},
    {"md9", {{"summary", "no mdstat"}}},
  };

  for (const auto& c : cases) {
    EXPECT_EQ(DiskHealth::parse_mdstat(c.dev, mdstat), c.expected) << c.dev;
  }

  // An unreadable file gives the same answer as an array that is not listed.
  EXPECT_EQ(DiskHealth::parse_mdstat("md0", dir.path + "/missing"),
            (HealthMap{{"summary", "no mdstat"}}));
}

TEST(HealthMonitor, PartitionsNameTheirDisk)
{
  // For sd and vd names the trailing digits are the partition. nvme and mmcblk disks end in a
  // digit themselves, so only a "p" with its number is removed: nvme12n3p15 becomes nvme12n3,
  // while nvme0n1 stays whole. dm-3 is no partition and is kept.
  const struct {
    const char* part;
    const char* disk;
  } cases[] = {
    {"sdb1", "sdb"}, {"sdb", "sdb"}, {"sdaa12", "sdaa"}, {"dm-3", "dm-3"},
    {"nvme0n1p1", "nvme0n1"}, {"nvme0n1", "nvme0n1"}, {"nvme12n3p15", "nvme12n3"},
    {"mmcblk0p2", "mmcblk0"}, {"mmcblk0", "mmcblk0"}, {"vdb3", "vdb"},
  };

  for (const auto& c : cases) {
    EXPECT_EQ(DiskHealth::DiskOf(c.part), c.disk) << c.part;
  }
}

TEST(HealthMonitor, QueriesThroughTheDeviceMap)
{
  ScratchDir dir;
  FakeSmartctl fake(dir);
  const auto mtab = dir.Write("mtab", "/dev/sda1 / ext4 rw 0 0\n"
                              "/dev/md1 /raid xfs rw 0 0\n"
                              "/dev/sdb1 /data01 xfs rw 0 0\n"
                              "/dev/nvme0n1p1 /nv xfs rw 0 0\n");
  const auto mdstat = dir.Write("mdstat", kMdstat);
  // An interval of 0 is raised to one minute.
  Health health(0);
  EXPECT_EQ(health.IntervalMinutes(), 1u);
  health.mDiskHealth.SetSources(mtab, mdstat);
  // arrays are read at query time
  EXPECT_EQ(health.getDiskHealth("/raid/fs")["summary"], "! 1/2 (+0)");
  // An array is answered straight from the mdstat file, so no measuring pass is requested.
  EXPECT_FALSE(health.SkipRequested());
  // a device no pass has measured yet answers nothing and asks for a pass
  EXPECT_TRUE(health.getDiskHealth("/data01/fs").empty());
  EXPECT_TRUE(health.SkipRequested());
  EXPECT_TRUE(health.getDiskHealth("/nv/fs").empty());
  fake.SetCode(8);
  // Runs the pass on this thread; Monitor was not called, so the results are there when it
  // returns.
  health.mDiskHealth.Measure();
  EXPECT_EQ(health.getDiskHealth("/data01/fs"),
            (HealthMap{{"summary", "FAILING"}}));
  EXPECT_EQ(health.getDiskHealth("/nv/fs"), (HealthMap{{"summary", "FAILING"}}));
  const std::string args = fake.Args();
  // The map names the partition sdb1, but the disk is measured; the newline keeps "/dev/sdb1" from
  // matching.
  EXPECT_NE(args.find("/dev/sdb\n"), std::string::npos);
  EXPECT_NE(args.find("/dev/nvme0n1\n"), std::string::npos);
  // a relative path maps to no device
  EXPECT_TRUE(health.mDiskHealth.getHealth("data01").empty());
}

TEST(HealthMonitor, ThreadMeasuresAfterAnEmptyQuery)
{
  ScratchDir dir;
  FakeSmartctl fake(dir);
  fake.SetCode(16);
  const auto mtab = dir.Write("mtab", "/dev/sdc1 /data02 xfs rw 0 0\n");
  Health health(60);
  health.mDiskHealth.SetSources(mtab, dir.path + "/mdstat");
  // Sources and tick are set before Monitor starts the thread, so its first round already uses
  // them. The short tick lets it notice a request quickly.
  health.SetTick(std::chrono::milliseconds(5));
  health.Monitor();
  // Must come back empty: the thread makes no pass of its own at the start, and this query is what
  // asks for one.
  EXPECT_TRUE(health.getDiskHealth("/data02/fs").empty());
  // The hour-long interval is cut short by the query: wait for the pass
  HealthMap got;

  // Ends at the first result, or after 6000 waits of 5 ms, at least 30 s, so a slow machine passes
  // and a missing pass still fails.
  for (int i = 0; i < 6000 && got.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Asks the disk monitor directly, so the polling does not go through the query that requests a
    // pass.
    got = health.mDiskHealth.getHealth("/data02/fs");
  }

  EXPECT_EQ(got, (HealthMap{{"summary", "Check"}}));
  // Ends the measuring while the fake program and its directory still exist.
  health.Stop();
}
