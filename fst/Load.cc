/*
 * Reads the kernel's counter files in passes and turns the difference between two passes into
 * rates per second. The thread started by Monitor runs MeasureOnce, whose two counter sets split
 * their files into fields and hand each usable line to StoreLine, which keeps the latest and
 * previous texts and computes the rates. Readers look these up under a shared lock. For disks,
 * DevMap first translates the path into a device name, using a process-wide map with a mutex of
 * its own.
 */
#include "fst/Load.hh"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace kiv::fst {

namespace {

struct timespec RealTime()
{
  struct timespec ts {0, 0};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

//! Split at blanks; runs of blanks yield no empty fields
std::vector<std::string> SplitBlanks(const std::string& line)
{
  std::vector<std::string> out;
  size_t pos = 0;

  while (pos < line.size()) {
    const size_t start = line.find_first_not_of(' ', pos);

    if (start == std::string::npos) {
      break;
    }

    size_t end = line.find(' ', start);

    if (end == std::string::npos) {
      end = line.size();
    }

    out.emplace_back(line, start, end - start);
    pos = end;
  }

  return out;
}

//! Process-wide path-to-device map, built from the mount table
struct DevMapState {
  std::mutex mutex_map;
  std::map<std::string, std::string> dev_map;
  time_t loadtime = 0;
  std::string source; // mount table the map was built from
};

DevMapState& DevMapInstance()
{
  static DevMapState state;
  return state;
}

} // namespace

//------------------------------------------------------------------------------
// Counter sets
//------------------------------------------------------------------------------
CounterSet::CounterSet(std::vector<std::string> tags)
  : mTags(std::move(tags)), mClock(RealTime)
{
}

double CounterSet::GetRate(const char* dev, const char* tag) const
{
  if (!dev || !tag) {
    return 0;
  }

  std::shared_lock<std::shared_mutex> lock(mMutexRW);
  // Lookups use find because operator[] could insert, which a shared lock does not permit.
  auto dit = mRates.find(dev);

  if (dit == mRates.end()) {
    return 0;
  }

  auto tit = dit->second.find(tag);
  return (tit == dit->second.end()) ? 0 : tit->second;
}

void CounterSet::StoreLine(const std::string& dev,
                           const std::vector<std::string>& fields, size_t first)
{
  // The time is taken for each line, while t1 moves only at the end of a pass, so all lines of a
  // pass are measured against the same earlier time.
  t2 = mClock();
  const size_t ntags = mTags.size();
  auto& now = values_t2[dev];

  for (size_t i = first; i < ntags && i < fields.size(); ++i) {
    now[mTags[i]] = fields[i];
  }

  auto& before = values_t1[dev];
  auto& rates = mRates[dev];

  if (t1.tv_sec != 0) {
    // The nanosecond part may be negative and is made up for by the seconds: from 10.9 s to 12.1 s
    // it is -800 + 2000 = 1200 ms. A counter going from 1000 to 1600 then gives 600 * 1000 / 1200
    // = 500 per second.
    const float elapsed_ms = (t2.tv_nsec - t1.tv_nsec) / 1000000.0 +
                             (t2.tv_sec - t1.tv_sec) * 1000.0;

    for (size_t i = first; i < ntags; ++i) {
      const std::string& tag = mTags[i];
      double rate = 0;

      // The real-time clock can be set back or show no progress; the rate is then 0, which avoids
      // a division by zero and a reversed sign.
      if (elapsed_ms > 0) {
        auto n2it = now.find(tag);
        auto n1it = before.find(tag);
        const long long n2 = (n2it == now.end()) ? 0 :
                             strtoll(n2it->second.c_str(), nullptr, 10);
        const long long n1 = (n1it == before.end()) ? 0 :
                             strtoll(n1it->second.c_str(), nullptr, 10);
        rate = static_cast<double>(static_cast<int64_t>(n2 - n1)) * 1000.0 /
               static_cast<double>(elapsed_ms);
      }

      rates[tag] = rate;
    }
  } else {
    // No pass has completed yet: every tag exists with the rate 0
    for (size_t i = 0; i < ntags; ++i) {
      rates[mTags[i]] = 0;
    }
  }

  // Has to come after the rates, which need the old texts. It also runs in the first pass, so that
  // the second has something to subtract.
  for (size_t i = first; i < ntags; ++i) {
    auto it = now.find(mTags[i]);

    if (it != now.end()) {
      before[mTags[i]] = it->second;
    }
  }
}

DiskStat::DiskStat()
  : CounterSet({"type", "number", "device", "readReq", "mergedReadReq",
                "readSectors", "millisRead", "writeReqs", "mergedWriteReq",
                "writeSectors", "millisWrite", "concurrentIO", "millisIO",
                "weightedMillisIO"})
{
}

bool DiskStat::Measure(const char* path)
{
  std::unique_lock<std::shared_mutex> lock(mMutexRW);
  std::ifstream in(path ? path : "");

  if (!in) {
    return false;
  }

  std::string line;
  bool parsed = false;

  while (std::getline(in, line)) {
    std::vector<std::string> fields = SplitBlanks(line);

    if (fields.size() < mTags.size()) {
      // Lines handled so far keep their values; t1 is not advanced
      return false;
    }

    // Tags and fields share their positions: index 2 is the device name and the counters start at
    // 3.
    StoreLine(fields[2], fields, 3);
    parsed = true;
  }

  if (parsed) {
    t1 = t2;
  }

  return parsed;
}

NetStat::NetStat()
  : CounterSet({"face", "rxbytes", "rxpackets", "rxerrs", "rxdrop", "rxfifo",
                "rxframe", "rxcompressed", "rxmulticast", "txbytes",
                "txpackets", "txerrs", "txdrop", "txfifo", "txframe",
                "txcompressed", "txrmulticast"})
{
}

bool NetStat::Measure(const char* path)
{
  FILE* fd = fopen(path ? path : "", "r");

  if (!fd) {
    return false;
  }

  std::unique_lock<std::shared_mutex> lock(mMutexRW);
  errno = 0;
  char line[1024];
  int lineno = 0;

  while (fgets(line, sizeof(line), fd)) {
    // The first counter may follow the colon directly, as in "eth0:123", and would otherwise be
    // read as part of the name.
    if (char* colon = strchr(line, ':')) {
      *colon = ' ';
    }

    if (lineno++ < 2) {
      continue; // the two header lines
    }

    char f[17][1024];
    const int n = sscanf(line, "%1023s %1023s %1023s %1023s %1023s %1023s "
                         "%1023s %1023s %1023s %1023s %1023s %1023s %1023s "
                         "%1023s %1023s %1023s %1023s",
                         f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8],
                         f[9], f[10], f[11], f[12], f[13], f[14], f[15], f[16]);

    if (n <= 0) {
      break; // a blank line ends the pass
    }

    // A full line is the name plus 16 counters. A shorter one is passed over here, whereas in
    // DiskStat it ends the pass with a failure.
    if (n < 17) {
      continue;
    }

    std::vector<std::string> fields(f, f + 17);

    if (!fields[0].empty() && fields[0].back() == ':') {
      fields[0].pop_back();
    }

    StoreLine(fields[0], fields, 1);
  }

  fclose(fd);
  t1 = t2;
  return true;
}

//------------------------------------------------------------------------------
// Load
//------------------------------------------------------------------------------
Load::Load(unsigned int interval) : mInterval(interval ? interval : 1) {}

Load::~Load()
{
  Stop();
}

bool Load::Monitor()
{
  // A thread counts as running until Stop has joined it, even if its loop has already ended.
  if (mThread.joinable()) {
    return false;
  }

  {
    // Stop leaves the flag set; without this reset a restarted thread would leave its loop at
    // once.
    std::lock_guard<std::mutex> lock(mStopMutex);
    mStop = false;
  }

  try {
    mThread = std::thread(&Load::Measure, this);
  } catch (const std::system_error&) {
    return false;
  }

  pthread_setname_np(mThread.native_handle(), "Scrubber");
  return true;
}

void Load::Stop()
{
  {
    // Changing the flag under the mutex keeps the notification from falling between the predicate
    // test and the wait in Measure, which would delay the stop by a whole interval.
    std::lock_guard<std::mutex> lock(mStopMutex);
    mStop = true;
  }
  mStopCv.notify_all();

  if (mThread.joinable()) {
    mThread.join();
  }
}

std::pair<bool, bool> Load::MeasureOnce()
{
  const bool disk_ok = fDiskStat.Measure(mDiskStatsPath.c_str());

  if (!disk_ok) {
    fprintf(stderr, "error: cannot get disk IO statistic\n");
  }

  const bool net_ok = fNetStat.Measure(mNetDevPath.c_str());

  if (!net_ok) {
    fprintf(stderr, "error: cannot get network IO statistic\n");
  }

  return {disk_ok, net_ok};
}

void Load::Measure()
{
  std::unique_lock<std::mutex> lock(mStopMutex);

  while (!mStop) {
    // The lock is dropped during the pass so that Stop can raise the flag meanwhile, and is
    // retaken before the flag is read again. The interval counts from the end of a pass.
    lock.unlock();
    MeasureOnce();
    lock.lock();
    mStopCv.wait_for(lock, std::chrono::seconds(mInterval),
                     [this] { return mStop; });
  }
}

double Load::GetDiskRate(const char* dev_path, const char* tag)
{
  if (!dev_path || !tag) {
    return 0;
  }

  {
    std::lock_guard<std::mutex> lock(mFixedMutex);
    // Matched on the exact path text before any device lookup: a value fixed for "/data" does not
    // apply to "/data/x".
    auto fixed = mFixed.find({dev_path, tag});

    if (fixed != mFixed.end()) {
      return fixed->second;
    }
  }

  const std::string dev = DevMap(dev_path, mMtabPath);
  return fDiskStat.GetRate(dev.c_str(), tag);
}

double Load::GetNetRate(const char* dev, const char* tag)
{
  return fNetStat.GetRate(dev, tag);
}

void Load::SetDiskRate(const std::string& dev_path, const std::string& tag,
                       double value)
{
  std::lock_guard<std::mutex> lock(mFixedMutex);
  mFixed[ {dev_path, tag}] = value;
}

void Load::ClearDiskRates()
{
  std::lock_guard<std::mutex> lock(mFixedMutex);
  mFixed.clear();
}

void Load::SetSources(const std::string& diskstats, const std::string& netdev,
                      const std::string& mtab)
{
  // Passes and GetDiskRate read these paths without a lock, so set them while no measuring thread
  // or query runs.
  mDiskStatsPath = diskstats;
  mNetDevPath = netdev;
  mMtabPath = mtab;
}

void Load::SetClock(const LoadClock& clock)
{
  fDiskStat.SetClock(clock);
  fNetStat.SetClock(clock);
}

std::string Load::DevMap(const std::string& path, const std::string& mtab)
{
  if (path.empty() || path[0] != '/') {
    return "";
  }

  DevMapState& st = DevMapInstance();
  std::lock_guard<std::mutex> lock(st.mutex_map);
  struct stat buf;

  // Reloads when the table's time or path differs from the last load; if stat fails, the earlier
  // map stays in use. The path is compared too because two tables can carry the same time in whole
  // seconds.
  if (!::stat(mtab.c_str(), &buf) &&
      (buf.st_mtime != st.loadtime || mtab != st.source)) {
    st.loadtime = buf.st_mtime;
    st.source = mtab;
    st.dev_map.clear();

    if (FILE* fd = fopen(mtab.c_str(), "r")) {
      char line[1024];

      while (fgets(line, sizeof(line), fd)) {
        char f[6][1024];

        if (sscanf(line, "%1023s %1023s %1023s %1023s %1023s %1023s", f[0],
                   f[1], f[2], f[3], f[4], f[5]) != 6) {
          continue;
        }

        std::string dev = f[0];
        const std::string mount = f[1];
        char target[1024];
        // A device may be listed through a link: one pointing to "../dm-3" is stored as "dm-3",
        // while a plain "/dev/sdb1" is no link and becomes "sdb1" further down. readlink writes no
        // terminating null, hence the explicit length in assign.
        const ssize_t len = readlink(dev.c_str(), target, sizeof(target) - 1);

        if (len > 0) {
          dev.assign(target, len);

          if (dev.rfind("../", 0) == 0) {
            st.dev_map[dev.substr(3)] = mount;
          }
        }

        // Sources that are not device paths, such as "proc", fit neither form and stay out of the
        // map.
        if (dev.rfind("/dev/", 0) == 0) {
          st.dev_map[dev.substr(5)] = mount;
        }
      }

      fclose(fd);
    }
  }

  // Longest mount path that is a character prefix of path; the first device
  // in name order wins between equal mount paths.
  std::string match_dev;
  size_t match_len = 0;

  for (const auto& [dev, mount] : st.dev_map) {
    // With "/" and "/data" mounted, "/data/fst" matches both, and length 5 beats length 1.
    if (path.compare(0, mount.size(), mount) == 0 &&
        (match_dev.empty() || mount.size() > match_len)) {
      match_dev = dev;
      match_len = mount.size();
    }
  }

  return match_dev;
}

} // namespace kiv::fst
