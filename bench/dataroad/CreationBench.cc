// The node's time per small creation, this build next to another build of
// the node's plug-in (the one before a change), measured in the same run on
// the same disk: two nodes, each with its scripted manager, take turns
// creating new files of 4 KiB through one XrdCl client with a fixed number
// of files in flight (every creation committed to its manager). Prints the
// time per creation of each round, the median of each build and their
// ratio, the processor time per creation of each node, and the disk syncs
// (fsync, fdatasync, sync_file_range, syncfs) and system calls per
// creation, counted by "strace -f -c" over a fixed number of creations.
//
// Usage: KIV_BENCH_BEFORE_PLUGIN=<dir>/libkivfst.so kiv_creation_bench
// [files, default 500] [in flight, default 32] [rounds, default 5]. Needs
// root (the nodes run as uid 2). Without KIV_BENCH_BEFORE_PLUGIN this build
// is measured alone. A build of another revision: a worktree of it
// ("git worktree add /tmp/before <revision>"), configured as this one and
// built with "--target kivfst"; its plug-in is then
// /tmp/before/build/plugins/libkivfst.so.
#include "bench/dataroad/InFlightRun.hh"
#include "bench/http/WrkLoad.hh"
#include "tests/fst/dataroad/DataRoadNode.hh"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using kiv::bench::FilesPerSecond;
using kiv::test::DataRoadNode;

namespace {

//! One build's node and what was measured of it
struct Build {
  explicit Build(const std::string& n) : name(n) {}

  std::string name;
  std::unique_ptr<DataRoadNode> node = std::make_unique<DataRoadNode>();
  std::vector<double> msPerCreation;
  std::vector<double> cpuUsPerCreation;
};

double Median(std::vector<double> v)
{
  if (v.empty()) {
    return 0;
  }

  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2]
                      : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

//! Calls per creation of the names given, from a count over n creations
double PerCreation(const kiv::bench::CallCount& c,
                   const std::vector<std::string>& names, double n)
{
  uint64_t sum = 0;

  for (const auto& [name, calls] : c.calls) {
    if (std::find(names.begin(), names.end(), name) != names.end()) {
      sum += calls;
    }
  }

  return sum / n;
}

//! New files (fid from first on) of a node under capabilities sealed
//! before the clock starts, as a manager would have handed them out
std::vector<std::string> NewFiles(const DataRoadNode& node, uint64_t first,
                                  unsigned long n)
{
  std::vector<std::string> urls;

  for (unsigned long i = 0; i < n; ++i) {
    urls.push_back(node.Url(first + i, node.Cap(first + i, "create")));
  }

  return urls;
}

} // namespace

int main(int argc, char** argv)
{
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const unsigned long nfiles = argc > 1 ? std::stoul(argv[1]) : 500;
  const unsigned long inflight = argc > 2 ? std::stoul(argv[2]) : 32;
  const unsigned long rounds = argc > 3 ? std::stoul(argv[3]) : 5;

  if (geteuid() != 0) {
    fprintf(stderr, "needs root (the nodes run as uid 2)\n");
    return 2;
  }

  std::vector<Build> builds;
  const char* before = getenv("KIV_BENCH_BEFORE_PLUGIN");

  if (before && *before) {
    builds.emplace_back("before");
    builds.back().node->SetNodePlugin(before);
  }

  builds.emplace_back("this build");

  for (auto& b : builds) {
    const std::string err = b.node->Start();

    if (!err.empty()) {
      fprintf(stderr, "%s: node not ready: %s\n%s\n", b.name.c_str(),
              err.c_str(), b.node->mNode.Output().c_str());
      return 1;
    }
  }

  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  printf("nproc=%u load=%.2f %.2f %.2f: %lu creations of 4 KiB a round, %lu "
         "in flight, one XrdCl client; %s\n",
         std::thread::hardware_concurrency(), load[0], load[1], load[2],
         nfiles, inflight,
         builds.size() == 2 ? "the builds take turns"
                            : "no KIV_BENCH_BEFORE_PLUGIN: this build alone");

  // a warm-up round each, then the rounds in turns; every round creates
  // new files
  uint64_t next = 0x600000;

  for (auto& b : builds) {
    if (FilesPerSecond("warm-up", NewFiles(*b.node, next, 100), true,
                       inflight) < 0) {
      return 1;
    }
  }

  next += 100;

  for (unsigned long round = 0; round < rounds; ++round) {
    std::string line = "round " + std::to_string(round + 1) + ":";

    for (auto& b : builds) {
      const auto urls = NewFiles(*b.node, next, nfiles);
      const pid_t pid = b.node->mNode.Pid();
      const double cpu0 = kiv::bench::CpuSeconds({pid});
      const double rate = FilesPerSecond(b.name.c_str(), urls, true, inflight);

      if (rate < 0) {
        return 1;
      }

      const double cpu = (kiv::bench::CpuSeconds({pid}) - cpu0) / nfiles;
      b.msPerCreation.push_back(1e3 / rate);
      b.cpuUsPerCreation.push_back(cpu * 1e6);
      char part[160];
      snprintf(part, sizeof(part), "  %s %.3f ms/creation (%.0f us processor)",
               b.name.c_str(), 1e3 / rate, cpu * 1e6);
      line += part;
    }

    next += nfiles;
    printf("%s\n", line.c_str());
  }

  printf("time per small creation, median of %lu rounds:", rounds);

  for (const auto& b : builds) {
    printf("  %s %.3f ms (processor %.0f us)", b.name.c_str(),
           Median(b.msPerCreation), Median(b.cpuUsPerCreation));
  }

  if (builds.size() == 2) {
    const double ratio =
      Median(builds[1].msPerCreation) / Median(builds[0].msPerCreation);
    printf("  ratio this build/before %.3f (goal <= 1.05)", ratio);
  }

  printf("\n");
  // the disk syncs and system calls of a fixed number of creations
  const char* callFiles = getenv("KIV_BENCH_CALL_FILES");
  const unsigned long ncount =
    std::max(1, callFiles && *callFiles ? atoi(callFiles) : 200);

  for (auto& b : builds) {
    const auto c = kiv::bench::CountCalls(
      {b.node->mNode.Pid()}, b.node->mScratch + "/calls", [&] {
        return FilesPerSecond(b.name.c_str(), NewFiles(*b.node, next, ncount),
                              true, inflight) > 0;
      });

    if (c.ok) {
      printf("%s: disk syncs per creation %.2f (fsync %.2f, fdatasync %.2f, "
             "sync_file_range %.2f, syncfs %.2f)\n",
             b.name.c_str(),
             PerCreation(c, {"fsync", "fdatasync", "sync_file_range", "syncfs"},
                         ncount),
             PerCreation(c, {"fsync"}, ncount),
             PerCreation(c, {"fdatasync"}, ncount),
             PerCreation(c, {"sync_file_range"}, ncount),
             PerCreation(c, {"syncfs"}, ncount));
    }

    kiv::bench::PrintCalls(b.name, c, ncount, "creation");
  }

  next += ncount;
  return 0;
}
