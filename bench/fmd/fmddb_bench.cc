// Records per second of the two record stores, each next to the plain calls
// it is built on, measured in the same run on the same machine and disk:
//  - the LevelDB store (writes through Commit, reads through LocalGetFmd)
//    next to plain LevelDB Put/Get of values of the same size;
//  - the attribute store (the same calls) next to plain setxattr/getxattr of
//    a value of the same size on the same data files.
//
// Usage: kiv_fmddb_bench [records] [--dir DIR]
//   records  number of records (default 100000)
//   --dir    directory for the data files and databases; it must support user
//            extended attributes (tmpfs often does not). Default: the build
//            directory, then the current directory. A second plain argument
//            is taken as the directory too.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <leveldb/db.h>

#include "fst/filemd/FmdAttrHandler.hh"
#include "fst/filemd/FmdDbMapHandler.hh"

#ifndef KIV_BENCH_DEFAULT_DIR
#define KIV_BENCH_DEFAULT_DIR "."
#endif

using kiv::common::FmdHelper;
using kiv::fst::FixedFSPathHandler;
using kiv::fst::FmdAttrHandler;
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

//! The data files of the attribute runs: one empty file per record at the
//! path the attribute store computes for it (fid / 10000 prefix
//! directories), as replicas would lie on a file system.
std::vector<std::string> MakeDataFiles(const std::string& root, uint64_t n)
{
  FixedFSPathHandler ph(root);
  std::vector<std::string> paths;
  paths.reserve(n);

  for (uint64_t fid = 1; fid <= n; ++fid) {
    paths.push_back(ph.GetPath(fid, 1));
    const std::string& p = paths.back();
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream f(p);

    if (!f) {
      fprintf(stderr, "error: cannot create %s\n", p.c_str());
      exit(1);
    }
  }

  return paths;
}

//! Plain setxattr/getxattr of "user.kiv.fmd" on the given files, each with
//! its own value of the size the store writes (a serialised record with its
//! commit times). Values differ per file as records do: identical values
//! would let the file system share one attribute block among many files
//! (ext4 does), which the store never gets. Paths and values are made before
//! the clock starts.
Rates RunRawXattr(const std::vector<std::string>& paths)
{
  const uint64_t n = paths.size();
  std::vector<std::string> values(n);
  FmdHelper rec = MakeRecord(1, 1);
  rec.mProtoFmd.set_mtime(1700000000);
  rec.mProtoFmd.set_mtime_ns(999999000);
  rec.mProtoFmd.set_atime(1700000000);
  rec.mProtoFmd.set_atime_ns(999999000);

  for (uint64_t fid = 1; fid <= n; ++fid) {
    rec.mProtoFmd.set_fid(fid);
    rec.mProtoFmd.set_size(fid * 13);
    rec.mProtoFmd.set_disksize(fid * 13);
    rec.mProtoFmd.set_mgmsize(fid * 13);
    rec.mProtoFmd.SerializePartialToString(&values[fid - 1]);
  }

  auto t0 = Clock::now();

  for (uint64_t i = 0; i < n; ++i) {
    const std::string& p = paths[i];

    if (setxattr(p.c_str(), kiv::fst::gFmdAttrName, values[i].data(),
                 values[i].size(), 0)) {
      fprintf(stderr, "error: setxattr %s: %s\n", p.c_str(), strerror(errno));
      exit(1);
    }
  }

  auto t1 = Clock::now();
  uint64_t found = 0;
  char buf[4096];

  for (uint64_t i = 0; i < n; ++i) {
    found += getxattr(paths[i].c_str(), kiv::fst::gFmdAttrName, buf, sizeof(buf)) ==
             static_cast<ssize_t>(values[i].size());
  }

  auto t2 = Clock::now();

  if (found != n) {
    fprintf(stderr, "error: raw getxattr read back %llu of %llu\n",
            (unsigned long long) found, (unsigned long long) n);
    exit(1);
  }

  return {n / Seconds(t0, t1), n / Seconds(t1, t2)};
}

//! The attribute store over the same files: Commit of every record, then
//! LocalGetFmd of every record.
Rates RunAttrStore(const std::string& root, uint64_t n)
{
  FmdAttrHandler h(std::make_unique<FixedFSPathHandler>(root));
  FmdHelper f = MakeRecord(1, 1);
  auto t0 = Clock::now();

  for (uint64_t fid = 1; fid <= n; ++fid) {
    f.mProtoFmd.set_fid(fid);
    f.mProtoFmd.set_size(fid * 13);
    f.mProtoFmd.set_disksize(fid * 13);
    f.mProtoFmd.set_mgmsize(fid * 13);

    if (!h.Commit(&f)) {
      fprintf(stderr, "error: attribute commit of %llu failed\n", (unsigned long long) fid);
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
    fprintf(stderr, "error: attribute store read back %llu of %llu records\n",
            (unsigned long long) found, (unsigned long long) n);
    exit(1);
  }

  return {n / Seconds(t0, t1), n / Seconds(t1, t2)};
}

//! True when files in dir accept a user extended attribute.
bool SupportsUserXattr(const std::string& dir)
{
  const std::string probe = dir + "/.kiv_bench_xattr_probe_" + std::to_string(getpid());
  {
    std::ofstream f(probe);

    if (!f) {
      return false;
    }
  }
  const bool ok = setxattr(probe.c_str(), "user.kiv.probe", "1", 1, 0) == 0;
  unlink(probe.c_str());
  return ok;
}

void Usage(const char* prog)
{
  fprintf(stderr, "usage: %s [records>0] [--dir DIR]\n"
          "  DIR must support user extended attributes (default: %s, then the\n"
          "  current directory)\n", prog, KIV_BENCH_DEFAULT_DIR);
}

bool ParseCount(const char* text, uint64_t& n)
{
  if (text == nullptr || *text < '0' || *text > '9') {
    return false;
  }

  errno = 0;
  char* end = nullptr;
  n = strtoull(text, &end, 10);
  return errno == 0 && *end == '\0' && n > 0;
}

void Row(const char* name, const Rates& r, const Rates& ref)
{
  printf("%-38s %12.0f %12.0f %9.3f %9.3f\n", name, r.write, r.read,
         r.write / ref.write, r.read / ref.read);
}

} // namespace

int main(int argc, char** argv)
{
  uint64_t n = 100000;
  bool have_count = false;
  std::string dir;

  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];

    if (a == "-h" || a == "--help") {
      Usage(argv[0]);
      return 0;
    } else if (a == "--dir" || a.rfind("--dir=", 0) == 0) {
      if (a == "--dir" && i + 1 >= argc) {
        fprintf(stderr, "error: --dir needs a directory\n");
        Usage(argv[0]);
        return 1;
      }

      dir = (a == "--dir") ? argv[++i] : a.substr(6);
    } else if (!have_count && !a.empty() && a[0] != '-') {
      if (!ParseCount(argv[i], n)) {
        fprintf(stderr, "error: records must be a whole number above 0, not '%s'\n",
                argv[i]);
        Usage(argv[0]);
        return 1;
      }

      have_count = true;
    } else if (have_count && dir.empty() && !a.empty() && a[0] != '-') {
      dir = a;
    } else {
      fprintf(stderr, "error: unexpected argument '%s'\n", argv[i]);
      Usage(argv[0]);
      return 1;
    }
  }

  if (dir.empty()) {
    for (const char* cand : {KIV_BENCH_DEFAULT_DIR, "."}) {
      if (SupportsUserXattr(cand)) {
        dir = cand;
        break;
      }
    }

    if (dir.empty()) {
      fprintf(stderr, "error: neither %s nor the current directory supports user "
              "extended attributes; pass --dir DIR\n", KIV_BENCH_DEFAULT_DIR);
      return 1;
    }
  } else if (!std::filesystem::is_directory(dir)) {
    fprintf(stderr, "error: %s is not a directory\n", dir.c_str());
    return 1;
  } else if (!SupportsUserXattr(dir)) {
    fprintf(stderr, "error: %s does not support user extended attributes "
            "(tmpfs often does not); pass another --dir\n", dir.c_str());
    return 1;
  }

  std::string work = dir + "/kiv_fmddb_bench_" + std::to_string(getpid());
  std::error_code ec;
  std::filesystem::create_directories(work + "/ooc", ec);

  if (!ec) {
    std::filesystem::create_directories(work + "/cached", ec);
  }

  if (ec) {
    fprintf(stderr, "error: cannot create %s: %s\n", work.c_str(),
            ec.message().c_str());
    return 1;
  }

  Rates raw = RunRaw(work + "/raw.LevelDB", n);
  Rates ooc = RunStore(work + "/ooc", n, false);
  Rates cached = RunStore(work + "/cached", n, true);
  // Both attribute runs work on the same data files. The raw attributes are
  // removed before the store's run (not timed), so each run creates the
  // attribute rather than replaces it.
  const std::string root = work + "/fs";
  std::vector<std::string> paths = MakeDataFiles(root, n);
  Rates rawx = RunRawXattr(paths);

  for (const auto& p : paths) {
    removexattr(p.c_str(), kiv::fst::gFmdAttrName);
  }

  Rates attr = RunAttrStore(root, n);
  printf("records: %llu   directory: %s\n", (unsigned long long) n, dir.c_str());
  printf("%-38s %12s %12s %9s %9s\n", "", "writes/s", "reads/s", "w ratio",
         "r ratio");
  Row("raw LevelDB Put/Get", raw, raw);
  Row("LevelDB store, out of core (default)", ooc, raw);
  Row("LevelDB store, KIV_FST_CACHE_LEVELDB", cached, raw);
  Row("raw setxattr/getxattr", rawx, rawx);
  Row("attribute store Commit/LocalGetFmd", attr, rawx);
  printf("ratios: each store against the raw line of its kind, same run, same "
         "disk\n");
  printf("attribute store / LevelDB store (out of core): writes %.3f  reads %.3f\n",
         attr.write / ooc.write, attr.read / ooc.read);
  fflush(stdout);
  // Files with an attribute block each are slow to delete on some file
  // systems: the table is out before the clean-up starts.
  fprintf(stderr, "removing %s ...\n", work.c_str());
  std::filesystem::remove_all(work, ec);

  if (ec) {
    fprintf(stderr, "warning: could not remove %s: %s\n", work.c_str(),
            ec.message().c_str());
  }

  return 0;
}
