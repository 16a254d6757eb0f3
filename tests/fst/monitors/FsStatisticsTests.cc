// File-system statistics pieces and the full / nearly-full verdicts, with and
// without "KIV_FS_FULL_SIZE_IN_GB"; node statistics computations.
#include "fst/Load.hh"
#include "fst/storage/FsStatistics.hh"
#include "tests/fst/monitors/MonitorTestUtil.hh"

#include <stdlib.h>

#include <cstring>
#include <optional>

#include <gtest/gtest.h>

using namespace kiv::fst;

namespace {

// The 64-bit type matters: a row such as 2000 * kGiB is 2147483648000, far beyond 32 bits.
constexpr int64_t kGiB = 1073741824ll;

//! Sets or clears an environment variable for one scope
class EnvVar {
public:
  // Keeps the name pointer without copying the text, so the name must outlive the object; the
  // string literals used here do. A null value means the variable is removed for the scope.
  EnvVar(const char* name, const char* value) : mName(name)
  {
    const char* old = getenv(name);

    if (old) {
      // Copied into a string because the setenv or unsetenv below may invalidate what getenv
      // returned.
      mOld = old;
    }

    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }

  ~EnvVar()
  {
    // An empty optional means the variable did not exist before, so it is removed again. A
    // variable that was set to an empty text is put back as empty.
    if (mOld) {
      setenv(mName, mOld->c_str(), 1);
    } else {
      unsetenv(mName);
    }
  }

private:
  const char* mName;
  std::optional<std::string> mOld;
};

} // namespace

TEST(FsStatistics, StatfsKeys)
{
  struct statfs sfs;
  memset(&sfs, 0, sizeof(sfs));
  sfs.f_type = 0x58465342;
  sfs.f_bsize = 4096;
  sfs.f_blocks = 3000000000ull; // 12 TB: products beyond 32 bits
  // bfree and bavail differ by one block, so the expected free bytes tell which one is used:
  // 1000000000 * 4096 = 4096000000000, whereas bavail would give 4096 bytes less.
  sfs.f_bfree = 1000000000ull;
  sfs.f_bavail = 999999999ull;
  sfs.f_files = 500;
  sfs.f_ffree = 120;
  sfs.f_namelen = 255;
  StatMap map;
  insertStatfs(&sfs, map);
  // Derived values: used bytes are (3000000000 - 1000000000) * 4096 = 8192000000000, filled is the
  // used share of the blocks in percent, and fused is 500 - 120 = 380. Comparing the whole map
  // also catches a surplus key.
  const StatMap expected = {
    {"stat.statfs.type", "1481003842"},
    {"stat.statfs.bsize", "4096"},
    {"stat.statfs.blocks", "3000000000"},
    {"stat.statfs.bfree", "1000000000"},
    {"stat.statfs.bavail", "999999999"},
    {"stat.statfs.files", "500"},
    {"stat.statfs.ffree", "120"},
    {"stat.statfs.namelen", "255"},
    {"stat.statfs.freebytes", "4096000000000"},
    {"stat.statfs.usedbytes", "8192000000000"},
    {"stat.statfs.filled", "66.666667"},
    {"stat.statfs.capacity", "12288000000000"},
    {"stat.statfs.fused", "380"},
  };
  EXPECT_EQ(map, expected);
  // an empty record: filled 0, no division by zero
  memset(&sfs, 0, sizeof(sfs));
  StatMap empty;
  insertStatfs(&sfs, empty);
  EXPECT_EQ(empty["stat.statfs.filled"], "0.000000");
  // An all-zero record still publishes the full set of 13 keys, not a shorter map.
  EXPECT_EQ(empty.size(), 13u);
}

TEST(FsStatistics, HotFilesText)
{
  // No files gives one blank rather than an empty text.
  EXPECT_EQ(HotFilesToString({}), " ");
  // Each entry is the count, a colon, the id in hex and a closing blank. Ids are padded to eight
  // digits but not cut: 0x123456789 keeps its nine.
  EXPECT_EQ(HotFilesToString({{12, 0xabc}, {3, 0x123456789ull}, {1, 0}}),
            "12:00000abc 3:123456789 1:00000000 ");
}

TEST(FsStatistics, DiskRatesAndHealthKeys)
{
  EXPECT_TRUE(IoTypeHasAttributeStats("FsIo"));
  EXPECT_FALSE(IoTypeHasAttributeStats("XrdIo"));
  EXPECT_FALSE(IoTypeHasAttributeStats("ZepixIo"));
  // The write rate is absent from the text and must read as 0, while a text without usable values
  // gives no result at all.
  auto r = DiskRatesFromAttribute("read-mb-second=12.5,load=0.25");
  ASSERT_TRUE(r.has_value());
  EXPECT_DOUBLE_EQ(r->readMb, 12.5);
  EXPECT_DOUBLE_EQ(r->writeMb, 0);
  EXPECT_DOUBLE_EQ(r->load, 0.25);
  EXPECT_FALSE(DiskRatesFromAttribute("").has_value());
  EXPECT_FALSE(DiskRatesFromAttribute("garbage").has_value());
  // from the load monitor: sectors to MB, milliseconds to a fraction
  Load load;
  // Sectors count as 512 bytes and a MB as 1000000: 2000000 * 512 / 1000000 = 1024. The 250 ms of
  // I/O become 250 / 1000 = 0.25.
  load.SetDiskRate("/data01", "readSectors", 2000000);
  load.SetDiskRate("/data01", "writeSectors", 1000000);
  load.SetDiskRate("/data01", "millisIO", 250);
  StatMap map;
  insertDiskRates(DiskRatesFromLoad(load, "/data01"), map);
  EXPECT_EQ(map["stat.disk.readratemb"], "1024.000000");
  EXPECT_EQ(map["stat.disk.writeratemb"], "512.000000");
  EXPECT_EQ(map["stat.disk.load"], "0.250000");
  StatMap defaults;
  // With no health data the keys are still published, with defaults that describe a single drive
  // without failures.
  insertHealth({}, defaults);
  EXPECT_EQ(defaults, (StatMap{{"stat.health", "N/A"},
    {"stat.health.indicator", "N/A"}, {"stat.health.drives_total", "1"},
    {"stat.health.drives_failed", "0"},
    {"stat.health.redundancy_factor", "1"}
  }));
  StatMap raid;
  insertHealth({{"summary", "! 1/2 (+0)"}, {"indicator", "1"},
    {"drives_total", "2"}, {"drives_healthy", "1"}, {"drives_failed", "1"},
    {"redundancy_factor", "1"}}, raid);
  EXPECT_EQ(raid["stat.health"], "! 1/2 (+0)");
  EXPECT_EQ(raid["stat.health.indicator"], "1");
  EXPECT_EQ(raid["stat.health.drives_failed"], "1");
  // The healthy count is an input only and is not published. The check uses count because
  // operator[] would insert the key.
  EXPECT_EQ(raid.count("stat.health.drives_healthy"), 0u);
}

TEST(FsStatistics, FullAndNearlyFullVerdicts)
{
  const struct {
    const char* env;     // KIV_FS_FULL_SIZE_IN_GB, null: unset
    int64_t free;
    // Bytes that count against the nearly-full verdict: 2 GiB free is nearly full with 3 GiB of
    // headroom, but not with 1 GiB.
    int64_t headroom;
    bool full;
    // Independent of the full verdict: with a limit of 0 and 1 byte free, the file system is
    // nearly full but not full. Without headroom the edge lies between 1 GiB - 1 (nearly full) and
    // 1 GiB (not).
    bool nearly;
  } cases[] = {
    {nullptr, 6 * kGiB, 0, false, false},
    {nullptr, 4 * kGiB, 0, true, false},
    {"10", 6 * kGiB, 0, true, false},
    {"10", 11 * kGiB, 0, false, false},
    {"3000", 2000 * kGiB, 0, true, false},   // 64-bit limit
    {"0", 1, 0, false, true},
    {"ten", 4 * kGiB, 0, true, false},       // unusable value: 5 GiB kept
    {"-1", 6 * kGiB, 0, false, false},
    {nullptr, 2 * kGiB, 3 * kGiB, true, true},
    {nullptr, kGiB / 2, 0, true, true},
    {nullptr, 2 * kGiB, kGiB, true, false},
    {nullptr, kGiB - 1, 0, true, true},      // not above 1 GiB - 1
    {nullptr, kGiB, 0, true, false},
    {nullptr, 0, 0, true, true},             // published as 0
  };

  for (const auto& c : cases) {
    // Set before the FsFullness exists and restored at the end of each pass, so the value is in
    // place for construction and check and no row leaks into the next.
    EnvVar env("KIV_FS_FULL_SIZE_IN_GB", c.env);
    // A fresh object per row, since verdicts are remembered by file-system id.
    FsFullness v;
    EXPECT_TRUE(v.Check(7, c.free, true, c.headroom));
    EXPECT_EQ(v.IsFull(7), c.full) << (c.env ? c.env : "-") << " " << c.free;
    EXPECT_EQ(v.IsNearlyFull(7), c.nearly) << (c.env ? c.env : "-") << " " << c.free;
  }

  // a key never published changes nothing
  FsFullness v;
  EXPECT_TRUE(v.Check(3, 4 * kGiB, true, 0));
  // The third argument says whether the free space was published. When it is false, Check returns
  // false and the 4 GiB verdict of the call before stays.
  EXPECT_FALSE(v.Check(3, 0, false, 0));
  EXPECT_TRUE(v.IsFull(3));
  // An id that was never checked counts as neither full nor nearly full.
  EXPECT_FALSE(v.IsFull(4));
  EXPECT_FALSE(v.IsNearlyFull(4));
}

TEST(NodeStatistics, EnvironmentAndTexts)
{
  {
    EnvVar speed("KIV_FST_NETWORK_SPEED", "10000000000");
    ASSERT_TRUE(NetworkSpeedFromEnv().has_value());
    // The speed is in bits per second and the result is whole MiB per second, rounded down:
    // 10000000000 / 8 / 1048576 = 1192.09, so 1192.
    EXPECT_EQ(EthRateMib(*NetworkSpeedFromEnv()), 1192u);
  }
  {
    EnvVar speed("KIV_FST_NETWORK_SPEED", nullptr);
    // An unset variable gives no value instead of a default speed, so the caller has to choose
    // one.
    EXPECT_FALSE(NetworkSpeedFromEnv().has_value());
    EXPECT_EQ(EthRateMib(1000000000ull), 119u);
  }
  {
    EnvVar face("KIV_FST_NETWORK_INTERFACE", nullptr);
    EXPECT_EQ(GetNetworkInterface(), "eth0");
  }
  {
    EnvVar face("KIV_FST_NETWORK_INTERFACE", "bond0");
    EXPECT_EQ(GetNetworkInterface(), "bond0");
  }
  EXPECT_EQ(NetRateMib(1048576.0 * 3), "3");
  // Bytes are divided by 1048576 and printed with six significant digits: 1.177374... becomes
  // 1.17737, and a whole number has no decimals.
  EXPECT_EQ(NetRateMib(1234567.0), "1.17737");
  // Names are padded with a blank to five characters. Priorities 9 and -1 give "none ", but 0xffff
  // gives an empty text.
  const struct {
    int prio;
    const char* name;
  } names[] = {{0, "emerg"}, {2, "crit "}, {4, "warn "}, {5, "note "},
    {6, "info "}, {7, "debug"}, {9, "none "}, {-1, "none "}, {0xffff, ""}
  };

  for (const auto& n : names) {
    EXPECT_EQ(DebugStateName(n.prio), n.name) << n.prio;
  }

  // Only the part after the product name is kept; a text that is already bare passes unchanged.
  EXPECT_EQ(XrdVersionTail("XRootD v5.5.3"), "v5.5.3");
  EXPECT_EQ(XrdVersionTail("v5.5.3"), "v5.5.3");
}

TEST(NodeStatistics, ProcessStatFile)
{
  kiv::fst::test::ScratchDir dir;
  // a command name with blanks and parentheses
  std::string line = "4242 (kiv (fst) x) S";

  // Fields are numbered from 1, and the three above are pid, name and state. Other fields carry
  // their own number, so reading a neighbour shows up: field 19 would give 19 threads instead of
  // 17.
  for (int field = 4; field <= 52; ++field) {
    line += " " + std::to_string(field == 20 ? 17 : field == 23 ? 987654321 :
                                 field == 24 ? 1000 : field);
  }

  const ProcStat st = ReadProcStat(dir.Write("stat", line + "\n"));
  EXPECT_TRUE(st.ok);
  EXPECT_EQ(st.threads, 17u);
  EXPECT_EQ(st.vsize, 987654321u);
  // The file gives resident memory in pages: 1000 pages of 4096 bytes. The expectation holds on
  // machines with that page size.
  EXPECT_EQ(st.rss, 4096000u);
  // The line ends after six fields, before the thread count in field 20, so the read must fail and
  // leave the numbers at 0.
  const ProcStat bad = ReadProcStat(dir.Write("short", "1 (x) S 1 2 3\n"));
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.rss, 0u);
  EXPECT_FALSE(ReadProcStat(dir.path + "/missing").ok);
  EXPECT_TRUE(ReadProcStat().ok);
}

TEST(FsStatistics, WholeMapOfOneFileSystem)
{
  FsStatInputs in;
  // Gates the fsck counters, which are published for a booted file system only.
  in.booted = true;
  in.fsck = {{"mem_n", "3"}, {"d_mem_sz_diff", "1"}};
  struct statfs sfs;
  memset(&sfs, 0, sizeof(sfs));
  sfs.f_bsize = 4096;
  sfs.f_blocks = 100;
  sfs.f_bfree = 40;
  sfs.f_files = 50;
  sfs.f_ffree = 8;
  in.statfs = sfs;
  in.rates = {1.5, 2.5, 0.125};
  in.health = {{"summary", "OK"}};
  in.ropen = 2;
  in.wopen = 1;
  in.boot_status = "booted";
  in.geotag = "site::rack1";
  in.publish_ms = 1765700000123;
  in.balancer_running = 4;
  in.iops = 150;
  in.seq_bandwidth = 250;
  in.http_port = 8001;
  in.hot_read = {{5, 0x1f}};
  StatMap map = BuildFsStatistics(in);
  EXPECT_EQ(map["stat.fsck.mem_n"], "3");
  EXPECT_EQ(map["stat.fsck.d_mem_sz_diff"], "1");
  EXPECT_EQ(map["stat.statfs.freebytes"], "163840");
  EXPECT_EQ(map["stat.disk.readratemb"], "1.500000");
  EXPECT_EQ(map["stat.disk.load"], "0.125000");
  EXPECT_EQ(map["stat.health"], "OK");
  EXPECT_EQ(map["stat.health.indicator"], "N/A");
  EXPECT_EQ(map["stat.ropen"], "2");
  EXPECT_EQ(map["stat.wopen"], "1");
  // 50 inodes less 8 free ones; db_files is not set yet, so the statfs record supplies the number.
  EXPECT_EQ(map["stat.usedfiles"], "42"); // attribute store: inodes in use
  EXPECT_EQ(map["stat.boot"], "booted");
  EXPECT_EQ(map["stat.geotag"], "site::rack1");
  EXPECT_EQ(map["stat.publishtimestamp"], "1765700000123");
  EXPECT_EQ(map["stat.balancer.running"], "4");
  EXPECT_EQ(map["stat.disk.iops"], "150");
  EXPECT_EQ(map["stat.disk.bw"], "250");
  EXPECT_EQ(map["stat.http.port"], "8001");
  EXPECT_EQ(map["stat.ropen.hotfiles"], "5:0000001f ");
  EXPECT_EQ(map["stat.wopen.hotfiles"], " ");
  // The terms are fsck, statfs, disk rates, health and the remaining single keys. It also guards
  // the lookups above, since operator[] silently adds a key that is missing.
  EXPECT_EQ(map.size(), 2u + 13u + 3u + 5u + 12u);
  // not booted: no counters; no statfs: no statfs keys and, with the
  // attribute store, no used files; with the LevelDB store its count
  in.booted = false;
  in.statfs.reset();
  map = BuildFsStatistics(in);
  // count is used for absent keys, as operator[] would create them.
  EXPECT_EQ(map.count("stat.fsck.mem_n"), 0u);
  EXPECT_EQ(map.count("stat.statfs.freebytes"), 0u);
  EXPECT_EQ(map.count("stat.usedfiles"), 0u);
  // A count from the database is enough for the key, even though the statfs record is still
  // absent.
  in.db_files = 77;
  EXPECT_EQ(BuildFsStatistics(in)["stat.usedfiles"], "77");
}

TEST(NodeStatistics, WholeNodeMap)
{
  NodeStatInputs in;
  in.kernel = "6.1.0-28-amd64";
  in.proc.vsize = 1000;
  in.proc.rss = 8192;
  in.proc.threads = 12;
  in.kiv_version = "5.2.0-1";
  // Published without the product name, as v5.5.3.
  in.xrootd_version = "XRootD v5.5.3";
  in.keytab = "0a1b2c3d";
  in.uptime = " 10:00:00 up 1 day";
  in.sockets = "17";
  in.start = "Mon Dec 14 10:00:00 2026";
  in.geotag = "site";
  in.http_port = 8001;
  // Published by name, with the padding blank: "info ".
  in.priority = 6;
  in.net_speed = 10000000000ull;
  // Two MiB received, published as "2"; the zero sent is published as "0" rather than left out.
  in.rx_bytes = 2 * 1048576.0;
  in.tx_bytes = 0;
  in.publish_ms = 42;
  const StatMap expected = {
    {"stat.sys.kernel", "6.1.0-28-amd64"}, {"stat.sys.vsize", "1000"},
    {"stat.sys.rss", "8192"}, {"stat.sys.threads", "12"},
    {"stat.sys.kiv.version", "5.2.0-1"}, {"stat.sys.xrootd.version", "v5.5.3"},
    {"stat.sys.keytab", "0a1b2c3d"}, {"stat.sys.uptime", " 10:00:00 up 1 day"},
    {"stat.sys.sockets", "17"}, {"stat.sys.kiv.start", "Mon Dec 14 10:00:00 2026"},
    {"stat.geotag", "site"}, {"http.port", "8001"}, {"debug.state", "info "},
    {"stat.net.ethratemib", "1192"}, {"stat.net.inratemib", "2"},
    {"stat.net.outratemib", "0"}, {"stat.publishtimestamp", "42"},
  };
  // Full equality: a missing, renamed or additional key fails the test as well as a wrong value.
  EXPECT_EQ(BuildNodeStatistics(in), expected);
}
