// Records per second of the LevelDB record store (writes through Commit,
// reads through LocalGetFmd) next to plain LevelDB Put/Get of values of the
// same size, measured in the same run on the same machine.
//
// Usage: kiv_fmddb_bench [records] [work-dir]   (default 100000, $TMPDIR or /tmp)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <leveldb/db.h>

#include "fst/filemd/FmdDbMapHandler.hh"

using kiv::common::FmdHelper;
using kiv::fst::FmdDbMapHandler;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point a, Clock::time_point b)
{
  return std::chrono::duration<double>(b - a).count();
}

FmdHelper MakeRecord(uint64_t fid, uint32_t fsid)
{
  FmdHelper f(fid, static_cast<int32_t>(fsid));
  auto& p = f.mProtoFmd;
  p.set_cid(fid / 100);
  p.set_size(fid * 13);
  p.set_disksize(fid * 13);
  p.set_mgmsize(fid * 13);
  p.set_checksum("0a1b2c3d");
  p.set_diskchecksum("0a1b2c3d");
  p.set_mgmchecksum("0a1b2c3d");
  p.set_lid(0x100112);
  p.set_uid(1000);
  p.set_gid(1000);
  p.set_locations("1,7,12,");
  return f;
}

struct Rates {
  double write;
  double read;
};

Rates RunStore(const std::string& dir, uint64_t n, bool cached)
{
  if (cached) {
    setenv("KIV_FST_CACHE_LEVELDB", "1", 1);
  } else {
    unsetenv("KIV_FST_CACHE_LEVELDB");
  }

  FmdDbMapHandler h;

  if (!h.SetDBFile(dir.c_str(), 1)) {
    fprintf(stderr, "error: cannot attach the store database under %s\n", dir.c_str());
    exit(1);
  }

  unsetenv("KIV_FST_CACHE_LEVELDB");
  // One record object reused for every write: the cost measured is the
  // store's, not the making of record objects (each carries a log identity).
  FmdHelper f = MakeRecord(1, 1);
  auto t0 = Clock::now();

  for (uint64_t fid = 1; fid <= n; ++fid) {
    f.mProtoFmd.set_fid(fid);
    f.mProtoFmd.set_size(fid * 13);
    f.mProtoFmd.set_disksize(fid * 13);
    f.mProtoFmd.set_mgmsize(fid * 13);

    if (!h.Commit(&f)) {
      fprintf(stderr, "error: commit of %llu failed\n", (unsigned long long) fid);
      exit(1);
    }
  }

  auto t1 = Clock::now();
  uint64_t found = 0;

  for (uint64_t fid = 1; fid <= n; ++fid) {
    found += (h.LocalGetFmd(fid, 1) != nullptr);
  }

  auto t2 = Clock::now();

  if (found != n) {
    fprintf(stderr, "error: read back %llu of %llu records\n",
            (unsigned long long) found, (unsigned long long) n);
    exit(1);
  }

  return {n / Seconds(t0, t1), n / Seconds(t1, t2)};
}

Rates RunRaw(const std::string& dir, uint64_t n)
{
  leveldb::Options o;
  o.create_if_missing = true;
  leveldb::DB* raw = nullptr;

  if (!leveldb::DB::Open(o, dir, &raw).ok()) {
    fprintf(stderr, "error: cannot open %s\n", dir.c_str());
    exit(1);
  }

  std::unique_ptr<leveldb::DB> db(raw);
  // Same key and a value of the same size as the store writes: a serialised
  // record wrapped in the store's value layout.
  std::string value;
  MakeRecord(n, 1).mProtoFmd.SerializePartialToString(&value);
  value.append(1 + 8 + 4 * 4 + 29 + 20, 'x');
  auto t0 = Clock::now();

  for (uint64_t fid = 1; fid <= n; ++fid) {
    db->Put(leveldb::WriteOptions(), FmdDbMapHandler::FidToKey(fid), value);
  }

  auto t1 = Clock::now();
  uint64_t found = 0;
  std::string out;

  for (uint64_t fid = 1; fid <= n; ++fid) {
    found += db->Get(leveldb::ReadOptions(), FmdDbMapHandler::FidToKey(fid), &out).ok();
  }

  auto t2 = Clock::now();

  if (found != n) {
    fprintf(stderr, "error: raw read back %llu of %llu\n",
            (unsigned long long) found, (unsigned long long) n);
    exit(1);
  }

  return {n / Seconds(t0, t1), n / Seconds(t1, t2)};
}

} // namespace

int main(int argc, char** argv)
{
  uint64_t n = argc > 1 ? strtoull(argv[1], nullptr, 10) : 100000;

  if (n == 0) {
    fprintf(stderr, "usage: %s [records>0] [work-dir]\n", argv[0]);
    return 1;
  }

  const char* tmp = getenv("TMPDIR");
  std::string base = argc > 2 ? argv[2] : (tmp && *tmp ? tmp : "/tmp");
  std::string work = base + "/kiv_fmddb_bench_" + std::to_string(getpid());
  std::filesystem::create_directories(work + "/ooc");
  std::filesystem::create_directories(work + "/cached");
  Rates raw = RunRaw(work + "/raw.LevelDB", n);
  Rates ooc = RunStore(work + "/ooc", n, false);
  Rates cached = RunStore(work + "/cached", n, true);
  std::filesystem::remove_all(work);
  printf("records: %llu\n", (unsigned long long) n);
  printf("%-34s %12s %12s\n", "", "writes/s", "reads/s");
  printf("%-34s %12.0f %12.0f\n", "raw LevelDB Put/Get", raw.write, raw.read);
  printf("%-34s %12.0f %12.0f\n", "store, out of core (default)", ooc.write, ooc.read);
  printf("%-34s %12.0f %12.0f\n", "store, KIV_FST_CACHE_LEVELDB", cached.write, cached.read);
  printf("ratio store/raw, out of core:      writes %.3f  reads %.3f\n",
         ooc.write / raw.write, ooc.read / raw.read);
  printf("ratio store/raw, cached:           writes %.3f  reads %.3f\n",
         cached.write / raw.write, cached.read / raw.read);
  return 0;
}
