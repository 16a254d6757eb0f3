#include "fst/Load.hh"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace kiv::fst {

void Load::SetDiskRate(const std::string& dev_path, const std::string& tag,
                       double value)
{
  std::lock_guard<std::mutex> lock(mMutex);
  mFixed[ {dev_path, tag}] = value;
}

void Load::ClearDiskRates()
{
  std::lock_guard<std::mutex> lock(mMutex);
  mFixed.clear();
}

bool Load::ReadDeviceCounters(dev_t dev, std::map<std::string, uint64_t>& out)
{
  std::ostringstream spath;
  spath << "/sys/dev/block/" << major(dev) << ":" << minor(dev) << "/stat";
  std::ifstream in(spath.str());

  if (!in) {
    return false;
  }

  // Fields: reads, reads merged, sectors read, ms reading, writes, writes
  // merged, sectors written, ms writing, in flight, ms doing I/O, ...
  std::vector<uint64_t> fields;
  uint64_t v = 0;

  while (in >> v) {
    fields.push_back(v);
  }

  if (fields.size() < 10) {
    return false;
  }

  out["readSectors"] = fields[2];
  out["writeSectors"] = fields[6];
  out["millisIO"] = fields[9];
  return true;
}

double Load::GetDiskRate(const char* dev_path, const char* tag)
{
  if (!dev_path || !tag) {
    return 0;
  }

  std::lock_guard<std::mutex> lock(mMutex);
  auto fixed = mFixed.find({dev_path, tag});

  if (fixed != mFixed.end()) {
    return fixed->second;
  }

  struct stat st;

  if (::stat(dev_path, &st)) {
    return 0;
  }

  std::map<std::string, uint64_t> now_counters;

  if (!ReadDeviceCounters(st.st_dev, now_counters)) {
    return 0;
  }

  const auto now = std::chrono::steady_clock::now();
  auto last = mLast.find(st.st_dev);

  if (last != mLast.end()) {
    const double secs = std::chrono::duration<double>(now - last->second.when).count();

    // Measure over at least a tenth of a second, else keep the last rates.
    if (secs >= 0.1) {
      auto& rates = mRates[st.st_dev];

      for (const auto& [name, value] : now_counters) {
        const uint64_t before = last->second.counters[name];
        rates[name] = (value >= before) ? (value - before) / secs : 0.0;
      }

      last->second.when = now;
      last->second.counters = now_counters;
    }
  } else {
    mLast[st.st_dev] = Sample{now, now_counters};
  }

  auto rit = mRates.find(st.st_dev);

  if (rit == mRates.end()) {
    return 0;
  }

  auto vit = rit->second.find(tag);
  return (vit == rit->second.end()) ? 0 : vit->second;
}

} // namespace kiv::fst
