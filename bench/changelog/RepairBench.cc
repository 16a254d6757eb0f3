//------------------------------------------------------------------------------
// Repair bench: time of a change-log repair on logs made of nothing but
// 4-byte-aligned record magics (every word a possible record start and end)
// next to the repair of a sound log of the same size, for doubling sizes.
// A repair with bounded work per byte shows a ratio magics/sound that stays
// about flat, and a time per doubling of about 2.
//
// Usage: changelog_repair_bench [--max-kib N] [--dir DIR]
//------------------------------------------------------------------------------
#include "namespace/ns_in_memory/ChangeLogFile.hh"
#include "namespace/utils/DataHelper.hh"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

using namespace kiv;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kHeader("\x47\x48\x43\x45\x01\x01\x00\x00", 8);

//! One framed record of a 4-byte multiple payload
std::string
frame(const std::string& payload)
{
  char seqType[12] = {0};
  seqType[8] = 1;
  uint32_t crc = DataHelper::updateCRC32(DataHelper::computeCRC32(seqType, 12),
                                         payload.data(), payload.size());
  std::string out;
  uint16_t magic = RECORD_MAGIC, size = static_cast<uint16_t>(payload.size());
  out.append(reinterpret_cast<const char*>(&magic), 2);
  out.append(reinterpret_cast<const char*>(&size), 2);
  out.append(reinterpret_cast<const char*>(&crc), 4);
  out.append(seqType, 12);
  out += payload;
  out.append(reinterpret_cast<const char*>(&crc), 4);
  return out;
}

void
writeAll(const std::string& path, const std::string& data)
{
  FILE* f = fopen(path.c_str(), "wb");

  if (!f || fwrite(data.data(), 1, data.size(), f) != data.size() || fclose(f)) {
    fprintf(stderr, "cannot write %s\n", path.c_str());
    exit(1);
  }
}

//! Seconds of one repair of old into a fresh new log; its discard lines go
//! to /dev/null
double
timeRepair(const std::string& old, const std::string& dir, LogRepairStats& stats)
{
  std::string repaired = dir + "/repaired.log";
  unlink(repaired.c_str());
  fflush(stderr);
  int saved = dup(2);
  int null = open("/dev/null", O_WRONLY);
  dup2(null, 2);
  close(null);
  auto t0 = Clock::now();
  ChangeLogFile::repair(old, repaired, stats, nullptr);
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  unlink(repaired.c_str());
  return s;
}

} // namespace

int
main(int argc, char** argv)
{
  uint64_t maxKib = 1024;
  std::string dir;

  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--max-kib")) {
      maxKib = strtoull(argv[i + 1], nullptr, 10);
    } else if (!strcmp(argv[i], "--dir")) {
      dir = argv[i + 1];
    }
  }

  if (dir.empty()) {
    char tmpl[] = "/tmp/kiv_repair_bench_XXXXXX";

    if (!mkdtemp(tmpl)) {
      perror("mkdtemp");
      return 1;
    }

    dir = tmpl;
  }

  printf("%10s %12s %12s %12s %10s %14s\n", "size KiB", "magics s", "sound s",
         "magics/sound", "records", "magics growth");
  double previous = 0;

  for (uint64_t kib = 64; kib <= maxKib; kib *= 2) {
    uint64_t bytes = kib * 1024;
    // Magics: "RERE" words, then one sound record that must survive
    std::string magics = kHeader;
    magics.reserve(bytes + 64);

    while (magics.size() < bytes) {
      magics += "RERE";
    }

    magics += frame(std::string(32, 'x'));
    std::string sound = kHeader;

    for (uint32_t i = 0; sound.size() < bytes; ++i) {
      std::string payload(40, 'a' + i % 26);
      std::memcpy(&payload[0], &i, 4);
      sound += frame(payload);
    }

    std::string oldMagics = dir + "/magics.log", oldSound = dir + "/sound.log";
    writeAll(oldMagics, magics);
    writeAll(oldSound, sound);
    LogRepairStats ms, ss;
    double tm = timeRepair(oldMagics, dir, ms);
    double ts = timeRepair(oldSound, dir, ss);

    if (ms.healthy != 1 || ss.healthy != ss.scanned) {
      fprintf(stderr, "unexpected repair result: healthy %lu / %lu\n",
              static_cast<unsigned long>(ms.healthy),
              static_cast<unsigned long>(ss.healthy));
      return 1;
    }

    char growth[32] = "-";

    if (previous > 0) {
      snprintf(growth, sizeof(growth), "x%.2f", tm / previous);
    }

    printf("%10lu %12.3f %12.4f %12.1f %10lu %14s\n",
           static_cast<unsigned long>(kib), tm, ts, tm / ts,
           static_cast<unsigned long>(ss.healthy), growth);
    fflush(stdout);
    previous = tm;
    unlink(oldMagics.c_str());
    unlink(oldSound.c_str());
  }

  std::filesystem::remove_all(dir);
  return 0;
}
