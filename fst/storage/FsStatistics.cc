/*
 * Turns measured values into the string maps that describe a file system or the node, and decides
 * when a file system counts as full. BuildFsStatistics and BuildNodeStatistics take inputs
 * gathered beforehand and fill one StatMap, with the insert functions adding groups of keys to it.
 * Small readers supply such inputs from attribute lists, the environment, the disk load and a
 * process stat file, and report unusable input by an empty optional, false or an unset ok flag.
 * JudgeFullness is a rule without stored state; FsFullness keeps its latest verdicts per file
 * system under one mutex.
 */
#include "fst/storage/FsStatistics.hh"

#include "common/Logging.hh"
#include "fst/Load.hh"

#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kiv::fst {

namespace {

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

std::string Format(const char* fmt, ...)
{
  // vsnprintf cuts the text at 127 characters, so this suits single numbers and short pieces;
  // longer texts are joined from several calls.
  char buf[128];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  return buf;
}

//! Whole decimal number without sign or trailing text
bool ParseUnsigned(const char* text, uint64_t& out)
{
  // strtoull would itself accept leading blanks and a sign, and turn "-1" into a huge number.
  // Demanding a digit first rules that out.
  if (!text || !isdigit(static_cast<unsigned char>(*text))) {
    return false;
  }

  // strtoull sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = strtoull(text, &end, 10);

  // Text after the digits is refused too: for "5GB" the end pointer stops at "G".
  if (errno || *end) {
    return false;
  }

  out = v;
  return true;
}

constexpr uint64_t kGiB = 1073741824ull;

} // namespace

void insertStatfs(const struct statfs* sfs, StatMap& map)
{
  // Unsigned copies make the products and differences below 64-bit; the differences rely on the
  // free counts not exceeding the totals.
  const uint64_t blocks = sfs->f_blocks;
  const uint64_t bfree = sfs->f_bfree;
  const uint64_t bsize = static_cast<uint64_t>(sfs->f_bsize);
  const uint64_t files = sfs->f_files;
  const uint64_t ffree = sfs->f_ffree;
  map["stat.statfs.type"] = Format("%ld", static_cast<long>(sfs->f_type));
  map["stat.statfs.bsize"] = Format("%ld", static_cast<long>(sfs->f_bsize));
  map["stat.statfs.blocks"] = Format("%" PRIu64, blocks);
  map["stat.statfs.bfree"] = Format("%" PRIu64, bfree);
  map["stat.statfs.bavail"] = Format("%" PRIu64, static_cast<uint64_t>(sfs->f_bavail));
  map["stat.statfs.files"] = Format("%" PRIu64, files);
  map["stat.statfs.ffree"] = Format("%" PRIu64, ffree);
  map["stat.statfs.namelen"] = Format("%ld", static_cast<long>(sfs->f_namelen));
  map["stat.statfs.freebytes"] = Format("%" PRIu64, bfree * bsize);
  map["stat.statfs.usedbytes"] = Format("%" PRIu64, (blocks - bfree) * bsize);
  // The added 1 avoids a division by zero for a file system that reports no blocks. With 999
  // blocks and 499 free this gives 500 / 1000 * 100 = 50.000000.
  map["stat.statfs.filled"] = Format("%f", static_cast<double>(blocks - bfree) /
                                     (static_cast<double>(blocks) + 1) * 100.0);
  map["stat.statfs.capacity"] = Format("%" PRIu64, blocks * bsize);
  // Used inodes; BuildFsStatistics also takes this entry as the file count when no database count
  // is given.
  map["stat.statfs.fused"] = Format("%" PRIu64, files - ffree);
}

std::string HotFilesToString(const std::vector<HotFile>& entries)
{
  // A single blank keeps the published value from being empty.
  if (entries.empty()) {
    return " ";
  }

  std::string out;

  for (const auto& e : entries) {
    // Use count in decimal, file id in hex padded to eight digits, then a blank: 3 uses of id 31
    // give "3:0000001f ". The last entry has the blank as well.
    out += Format("%" PRIu64 ":%08llx ", e.uses,
                  static_cast<unsigned long long>(e.fid));
  }

  return out;
}

bool ParseKeyValueList(const std::string& text, StatMap& map)
{
  if (text.empty()) {
    return false;
  }

  // Collected apart from the result, so that a piece that does not parse leaves the caller's map
  // unchanged.
  StatMap parsed;
  size_t pos = 0;

  // The comparison includes the end position on purpose: after a trailing comma, as in "a=1,", one
  // more empty piece is examined and the list refused for lack of "=". A list without one ends
  // because pos then lies one past the size.
  while (pos <= text.size()) {
    size_t end = text.find(',', pos);

    if (end == std::string::npos) {
      end = text.size();
    }

    const std::string piece = text.substr(pos, end - pos);
    const size_t eq = piece.find('=');

    if (eq == std::string::npos) {
      return false;
    }

    // Split at the first "=", so "a=b=c" gives key "a" with value "b=c". A repeated key keeps its
    // last value.
    parsed[piece.substr(0, eq)] = piece.substr(eq + 1);
    pos = end + 1;
  }

  for (auto& kv : parsed) {
    map[kv.first] = kv.second;
  }

  return true;
}

bool IoTypeHasAttributeStats(const std::string& io_type)
{
  // These two types are sent to the fallback sources; another type name is expected to offer the
  // attributes.
  return io_type != "XrdIo" && io_type != "ZepixIo";
}

std::optional<DiskRates> DiskRatesFromAttribute(const std::string& text)
{
  StatMap kv;

  // An unreadable list gives no rates at all, whereas a readable one without a key gives 0 for
  // that rate.
  if (!ParseKeyValueList(text, kv)) {
    return std::nullopt;
  }

  auto num = [&kv](const char* key) {
    auto it = kv.find(key);
    return (it == kv.end()) ? 0.0 : strtod(it->second.c_str(), nullptr);
  };
  DiskRates r;
  r.readMb = num("read-mb-second");
  r.writeMb = num("write-mb-second");
  r.load = num("load");
  return r;
}

DiskRates DiskRatesFromLoad(Load& load, const std::string& path)
{
  DiskRates r;
  // Sectors count 512 bytes and megabytes are decimal: 20000 sectors per second make 10.24.
  r.readMb = load.GetDiskRate(path.c_str(), "readSectors") * 512.0 / 1000000.0;
  r.writeMb = load.GetDiskRate(path.c_str(), "writeSectors") * 512.0 / 1000000.0;
  // Milliseconds of I/O per second become a fraction of time: 250 gives 0.25.
  r.load = load.GetDiskRate(path.c_str(), "millisIO") / 1000.0;
  return r;
}

void insertDiskRates(const DiskRates& rates, StatMap& map)
{
  map["stat.disk.readratemb"] = Format("%f", rates.readMb);
  map["stat.disk.writeratemb"] = Format("%f", rates.writeMb);
  map["stat.disk.load"] = Format("%f", rates.load);
}

void insertHealth(const HealthMap& health, StatMap& map)
{
  // Missing keys get defaults that describe one intact drive of unknown condition, so the five
  // entries exist even for an empty health map.
  auto get = [&health](const char* key, const char* dflt) {
    auto it = health.find(key);
    return (it == health.end()) ? std::string(dflt) : it->second;
  };
  map["stat.health"] = get("summary", "N/A");
  map["stat.health.indicator"] = get("indicator", "N/A");
  map["stat.health.drives_total"] = get("drives_total", "1");
  map["stat.health.drives_failed"] = get("drives_failed", "0");
  map["stat.health.redundancy_factor"] = get("redundancy_factor", "1");
}

// The environment is read anew on each call. Unset or unusable text gives 5 GiB, that is
// 5368709120 bytes.
uint64_t FullLimitBytes()
{
  const char* env = getenv("KIV_FS_FULL_SIZE_IN_GB");

  if (!env) {
    return 5 * kGiB;
  }

  uint64_t gb = 0;

  // The upper bound keeps the multiplication below within 64 bits. 0 is accepted and means that no
  // amount of free space, not even 0 bytes, counts as full.
  if (!ParseUnsigned(env, gb) || gb > INT32_MAX) {
    kiv_static_err("msg=\"ignoring KIV_FS_FULL_SIZE_IN_GB, not a whole number "
                   "of GiB\" value=\"%s\"", env);
    return 5 * kGiB;
  }

  return gb * kGiB;
}

std::optional<FullnessVerdict> JudgeFullness(int64_t free_bytes,
    bool free_defined, int64_t headroom)
{
  // Zero free bytes in a published value is a real measurement and is judged as full; just the
  // undefined case gives no verdict.
  if (free_bytes == 0 && !free_defined) {
    kiv_static_info("%s", "msg=\"stat.statfs.freebytes has not yet been "
                    "defined, not setting file system fill status\"");
    return std::nullopt;
  }

  const uint64_t limit = FullLimitBytes();
  FullnessVerdict v;
  // A negative free value (never published by a node) counts as full
  v.full = free_bytes < 0 || static_cast<uint64_t>(free_bytes) < limit;
  // Not nearly full takes at least 1 GiB free and more than the headroom. With the default limit,
  // 8 GiB free and 10 GiB headroom is nearly full but not full, while 3 GiB free and no headroom
  // is full but not nearly full: the two flags are independent.
  v.nearly_full = !(free_bytes > 1073741823 && headroom < free_bytes);
  return v;
}

bool FsFullness::Check(uint32_t fsid, int64_t free_bytes, bool free_defined,
                       int64_t headroom)
{
  const auto v = JudgeFullness(free_bytes, free_defined, headroom);

  // Without a verdict the stored ones stay as they were.
  if (!v) {
    return false;
  }

  std::lock_guard<std::mutex> lock(mFsFullMapMutex);
  mFsFullMap[fsid] = v->full;
  mFsFullWarnMap[fsid] = v->nearly_full;
  return true;
}

bool FsFullness::IsFull(uint32_t fsid) const
{
  std::lock_guard<std::mutex> lock(mFsFullMapMutex);
  auto it = mFsFullMap.find(fsid);
  // A file system not judged so far counts as not full.
  return it != mFsFullMap.end() && it->second;
}

bool FsFullness::IsNearlyFull(uint32_t fsid) const
{
  std::lock_guard<std::mutex> lock(mFsFullMapMutex);
  auto it = mFsFullWarnMap.find(fsid);
  return it != mFsFullWarnMap.end() && it->second;
}

std::string GetNetworkInterface()
{
  const char* env = getenv("KIV_FST_NETWORK_INTERFACE");
  return env ? env : "eth0";
}

std::optional<uint64_t> NetworkSpeedFromEnv()
{
  const char* env = getenv("KIV_FST_NETWORK_SPEED");
  uint64_t speed = 0;

  // A missing variable and one that is not a plain decimal number are treated alike, leaving the
  // caller to find the speed elsewhere.
  if (!env || !ParseUnsigned(env, speed)) {
    return std::nullopt;
  }

  return speed;
}

std::string NetRateMib(double bytes_per_second)
{
  std::ostringstream out;
  // Default stream formatting gives up to six significant digits without trailing zeros: 1572864
  // bytes per second become "1.5".
  out << bytes_per_second / 1024.0 / 1024.0;
  return out.str();
}

std::string DebugStateName(int priority)
{
  static const char* kNames[] = {"emerg", "alert", "crit ", "error",
                                 "warn ", "note ", "info ", "debug"
                                };

  // Must come before the range test, which would turn this value into "none ".
  if (priority == 0xffff) {
    return "";
  }

  if (priority < 0 || priority > 7) {
    return "none ";
  }

  return kNames[priority];
}

std::string XrdVersionTail(const std::string& version)
{
  // Drops the first word and its blank; a text without a blank is returned whole.
  const size_t blank = version.find(' ');
  return (blank == std::string::npos) ? version : version.substr(blank + 1);
}

ProcStat ReadProcStat(const std::string& path)
{
  ProcStat st;
  std::ifstream in(path);
  std::string text;

  if (!in || !std::getline(in, text)) {
    return st;
  }

  // The command name is in parentheses and may hold blanks: the numbers
  // follow the last ')'. Field 3 (state) comes first after it.
  const size_t close = text.rfind(')');

  if (close == std::string::npos) {
    return st;
  }

  // The state is a letter, so it is taken off as a word before the numbers are read.
  std::istringstream rest(text.substr(close + 1));
  std::string state;
  rest >> state;
  std::vector<uint64_t> nums; // fields 4 onwards
  std::string word;

  // Some fields (the resident-size limit) exceed the signed 64-bit range
  while (nums.size() < 38 && rest >> word) {
    nums.push_back(strtoull(word.c_str(), nullptr, 10));
  }

  // A short line is refused as a whole, so ok is not set and the figures keep their initial
  // values. 38 numbers cover fields 4 to 41, more than the three used here.
  if (nums.size() < 38) {
    return st;
  }

  // field n (1-based) is nums[n - 4]
  st.threads = nums[20 - 4];
  st.vsize = nums[23 - 4];
  // Field 24 counts pages, turned into bytes at 4096 each; field 23 is in bytes already.
  st.rss = nums[24 - 4] * 4096;
  st.ok = true;
  return st;
}

StatMap BuildFsStatistics(const FsStatInputs& in)
{
  StatMap map;

  if (in.booted) {
    for (const auto& [name, value] : in.fsck) {
      map["stat.fsck." + name] = value;
    }
  }

  // Has to run before the file count below, which may look up an entry made here.
  if (in.statfs) {
    insertStatfs(&*in.statfs, map);
  }

  insertDiskRates(in.rates, map);
  insertHealth(in.health, map);
  map["stat.ropen"] = Format("%lld", in.ropen);
  map["stat.wopen"] = Format("%lld", in.wopen);

  // The database count wins over the inode count. With neither a database nor a statfs sample the
  // key is left out.
  if (in.db_files) {
    map["stat.usedfiles"] = Format("%lld", *in.db_files);
  } else {
    auto fused = map.find("stat.statfs.fused");

    if (fused != map.end()) {
      map["stat.usedfiles"] = fused->second;
    }
  }

  map["stat.boot"] = in.boot_status;
  map["stat.geotag"] = in.geotag;
  map["stat.publishtimestamp"] = Format("%ld", in.publish_ms);
  map["stat.balancer.running"] = Format("%lu", in.balancer_running);
  map["stat.disk.iops"] = Format("%d", in.iops);
  map["stat.disk.bw"] = Format("%lld", in.seq_bandwidth);
  map["stat.http.port"] = Format("%d", in.http_port);
  map["stat.ropen.hotfiles"] = HotFilesToString(in.hot_read);
  map["stat.wopen.hotfiles"] = HotFilesToString(in.hot_write);
  return map;
}

StatMap BuildNodeStatistics(const NodeStatInputs& in)
{
  StatMap map;
  map["stat.sys.kernel"] = in.kernel;
  map["stat.sys.vsize"] = std::to_string(in.proc.vsize);
  map["stat.sys.rss"] = std::to_string(in.proc.rss);
  map["stat.sys.threads"] = std::to_string(in.proc.threads);
  map["stat.sys.kiv.version"] = in.kiv_version;
  // Publishes the version without its first word, unlike the node's own version above, which goes
  // out unchanged.
  map["stat.sys.xrootd.version"] = XrdVersionTail(in.xrootd_version);
  map["stat.sys.keytab"] = in.keytab;
  map["stat.sys.uptime"] = in.uptime;
  map["stat.sys.sockets"] = in.sockets;
  map["stat.sys.kiv.start"] = in.start;
  map["stat.geotag"] = in.geotag;
  map["http.port"] = std::to_string(in.http_port);
  map["debug.state"] = DebugStateName(in.priority);
  // The interface speed and the two traffic rates are formatted differently: std::to_string here,
  // the shorter stream form of NetRateMib for the rates.
  map["stat.net.ethratemib"] = std::to_string(EthRateMib(in.net_speed));
  map["stat.net.inratemib"] = NetRateMib(in.rx_bytes);
  map["stat.net.outratemib"] = NetRateMib(in.tx_bytes);
  map["stat.publishtimestamp"] = std::to_string(in.publish_ms);
  return map;
}

} // namespace kiv::fst
