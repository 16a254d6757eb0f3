// Many 4 KiB files through one XRootD client process, the way a busy client
// loads a server: one XrdCl client with a fixed number of files in flight
// (open, write or read, close, then the next file), first uploaded, then
// read back. The storage node (every upload committed to the scripted
// manager) and a stock xrootd without plug-in serving a directory on the
// same disk are measured in the same run; prints files/s of both and the
// node/stock ratios.
//
// Every node upload waits at its close for the manager's commit, which the
// stock server does not do. The server handles the requests of one client
// connection one after the other, so each close holds the connection for a
// whole commit round trip. The commit queries the node sent in a round
// (taken from the scripted manager's log) are sent again by this program
// the way the node sends them (one XrdCl query each), one at a time: their
// round trip is taken from the node's time per upload, and what is left is
// the node's own time per upload (open, write, close without the commit),
// printed next to the stock server's whole time per file (goal: at most
// 2x). The commit's time per file with as many queries in flight as files
// is printed as well.
//
// Each file has bytes of its own (its number in front), as users' files do.
// With KIV_BENCH_SAME_CONTENT=1 all files hold the same bytes and so equal
// checksum attributes: ext4 then shares equal attribute blocks between
// files and frees a file's own block as its attributes change at the close,
// and mounted with "discard" it discards each freed block synchronously
// (measured here: 0.4 to 0.8 ms more per file for the attribute writes
// the close must do; the stock server writes no attributes).
//
// Then the system calls per upload of the node and of the stock server (all
// their threads), counted by "strace -f -c" over a fixed number of uploads
// (KIV_BENCH_CALL_FILES, default 200, same number in flight), so that each
// call can be named by the step that makes it. Each round also prints the
// processor time per upload of both servers (all threads, from /proc),
// which the machine's other load changes far less than the rates.
//
// Usage: kiv_dataroad_files_bench [files, default 500] [in flight, default
// 32] [rounds, default 3]. Needs root (the servers run as uid 2). With
// KIV_BENCH_PROFILE=<dir> the node is recorded with "perf record -g" during
// its uploads (see bench/http/WrkLoad.hh); KIV_BENCH_NODE_PLUGIN=<dir>/
// libkivfst.so loads another build of the node's plug-in (before/after).
#include "bench/dataroad/InFlightRun.hh"
#include "bench/dataroad/StockXrootd.hh"
#include "bench/http/WrkLoad.hh"
#include "tests/fst/dataroad/DataRoadNode.hh"

#include <XrdCl/XrdClFile.hh>
#include <XrdCl/XrdClFileSystem.hh>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using kiv::bench::FilesPerSecond;
using kiv::bench::StockServer;
using kiv::test::DataRoadNode;
using Clock = std::chrono::steady_clock;

namespace {

//! Sends opaque queries to a server the way the node sends its manager
//! calls (one XrdCl file-system object and query per call), a bounded
//! number in flight
class QueryRun {
public:
  QueryRun(const std::string& url, const std::vector<std::string>& queries,
           size_t inflight)
    : mUrl(url), mQueries(queries), mInflight(inflight),
      mFs(queries.size())
  {
  }

  //! Seconds the whole list took
  double Run()
  {
    const auto t0 = Clock::now();
    const size_t first = std::min(mInflight, mQueries.size());
    mNext = first;

    for (size_t i = 0; i < first; ++i) {
      Start(i);
    }

    std::unique_lock<std::mutex> lock(mMutex);
    mDoneCv.wait(lock, [this] { return mDone == mQueries.size(); });
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }

  size_t Failures() const { return mFailures; }

private:
  class Answer : public XrdCl::ResponseHandler {
  public:
    Answer(QueryRun* run) : mRun(run) {}

    void HandleResponse(XrdCl::XRootDStatus* status,
                        XrdCl::AnyObject* response) override
    {
      const bool ok = status && status->IsOK();
      delete status;
      delete response;
      mRun->Finish(ok);
      delete this;
    }

  private:
    QueryRun* mRun;
  };

  void Start(size_t i)
  {
    mFs[i] = std::make_unique<XrdCl::FileSystem>(XrdCl::URL(mUrl));
    XrdCl::Buffer arg;
    arg.FromString(mQueries[i]);
    auto st = mFs[i]->Query(XrdCl::QueryCode::OpaqueFile, arg,
                            new Answer(this), 60);

    if (!st.IsOK()) {
      Finish(false);
    }
  }

  void Finish(bool ok)
  {
    if (!ok) {
      mFailures++;
    }

    const size_t next = mNext++;

    if (next < mQueries.size()) {
      Start(next);
    }

    std::lock_guard<std::mutex> lock(mMutex);

    if (++mDone == mQueries.size()) {
      mDoneCv.notify_all();
    }
  }

  const std::string mUrl;
  const std::vector<std::string>& mQueries;
  const size_t mInflight;
  std::vector<std::unique_ptr<XrdCl::FileSystem>> mFs;
  std::atomic<size_t> mNext{0};
  std::atomic<size_t> mFailures{0};
  std::mutex mMutex;
  std::condition_variable mDoneCv;
  size_t mDone = 0;
};

//! Commit queries the scripted manager logged from byte `from` of its log on
std::vector<std::string> CommitQueries(const DataRoadNode& node, size_t from)
{
  std::vector<std::string> out;
  const std::string log = node.mMgm.Queries();
  std::istringstream in(from < log.size() ? log.substr(from) : "");

  for (std::string line; std::getline(in, line);) {
    if (line.find("mgm.pcmd=commit") != std::string::npos) {
      out.push_back(line);
    }
  }

  return out;
}

} // namespace

int main(int argc, char** argv)
{
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const unsigned long nfiles = argc > 1 ? std::stoul(argv[1]) : 500;
  const unsigned long inflight = argc > 2 ? std::stoul(argv[2]) : 32;
  const unsigned long rounds = argc > 3 ? std::stoul(argv[3]) : 3;

  if (geteuid() != 0) {
    fprintf(stderr, "needs root (the servers run as uid 2)\n");
    return 2;
  }

  DataRoadNode node;

  if (const char* plugin = getenv("KIV_BENCH_NODE_PLUGIN"); plugin && *plugin) {
    node.SetNodePlugin(plugin);
  }

  // KIV_BENCH_CALLGRIND=<dir>: the node runs under callgrind and the call
  // rows print its instructions per request instead of its system calls
  node.mNode.SetWrap(kiv::bench::CallgrindWrap());

  const std::string err = node.Start();

  if (!err.empty()) {
    fprintf(stderr, "node not ready: %s\n%s\n", err.c_str(),
            node.mNode.Output().c_str());
    return 1;
  }

  // the stock server serves a directory beside the node's file system
  const std::string stockDir = node.mNode.Dir() + "/stock";
  mkdir(stockDir.c_str(), 0755);
  const std::string stockData = node.mRoot + "/stock";
  mkdir(stockData.c_str(), 0755);
  chown(stockData.c_str(), 2, 2);
  StockServer stock(stockDir);
  stock.SetWrap(kiv::bench::CallgrindWrap("stock"));

  if (!stock.Start()) {
    fprintf(stderr, "stock xrootd did not start\n");
    return 1;
  }

  // Under callgrind only a fixed number of uploads to each server, each
  // row counted on its own (the counters are zeroed before and dumped
  // after): instructions and heap allocations per upload
  if (!kiv::bench::CallgrindWrap().empty()) {
    const char* callFiles = getenv("KIV_BENCH_CALL_FILES");
    const unsigned long n =
      std::max(1, callFiles && *callFiles ? atoi(callFiles) : 200);
    std::vector<std::string> warm, urls, stockUrls;

    for (unsigned long i = 0; i < n; ++i) {
      urls.push_back(node.Url(0x390000 + i, node.Cap(0x390000 + i, "create")));
      stockUrls.push_back(stock.Url(stockData + "/c" + std::to_string(i)));
    }

    for (unsigned long i = 0; i < 20; ++i) {
      warm.push_back(node.Url(0x380000 + i, node.Cap(0x380000 + i, "create")));
      warm.push_back(stock.Url(stockData + "/w" + std::to_string(i)));
    }

    // callgrind made its dump files before the servers dropped to their user
    chmod((std::string(getenv("KIV_BENCH_CALLGRIND")) + "/node." +
           std::to_string(node.mNode.Pid())).c_str(), 0666);
    chmod((std::string(getenv("KIV_BENCH_CALLGRIND")) + "/stock." +
           std::to_string(stock.Pid())).c_str(), 0666);
    bool ok = FilesPerSecond("warm-up", warm, true, inflight) > 0;
    const auto c = kiv::bench::CallgrindCount(node.mNode.Pid(), "uploads", [&] {
      return FilesPerSecond("node upload", urls, true, inflight) > 0;
    });
    const auto sc = kiv::bench::CallgrindCount(stock.Pid(), "uploads", [&] {
      return FilesPerSecond("stock upload", stockUrls, true, inflight) > 0;
    }, "stock");
    ok = ok && c.ok && sc.ok;
    node.mNode.Stop();
    printf("callgrind, %lu uploads of 4 KiB: node %.0f instructions and %.1f heap "
           "allocations per upload  stock xrootd %.0f instructions and %.1f "
           "allocations per file  ratio node/stock instructions %.2f allocations "
           "%.2f%s\n", n, c.instructions / n, c.allocations / n,
           sc.instructions / n, sc.allocations / n,
           sc.instructions > 0 ? c.instructions / sc.instructions : 0.0,
           sc.allocations > 0 ? c.allocations / sc.allocations : 0.0,
           ok ? "" : " (some failed)");
    // Where an upload's instructions go, by the step that needs them
    // (inclusive, so a log line inside a step counts in both)
    const std::vector<kiv::bench::CallgrindStep> steps = {
      {"open", "kiv::fst::XrdFstOfsFile::OpenSteps("},
      {"capability decryption and check",
       "kiv::common::SymKey::ExtractCapability("},
      {"record fetch or creation", "kiv::fst::XrdFstOfsFile::OpenGetRecord("},
      {"layout and replica file open",
       "kiv::fst::XrdFstOfsFile::OpenLayoutFile("},
      {"writes", "kiv::fst::XrdFstOfsFile::write("},
      {"close", "kiv::fst::XrdFstOfsFile::_close("},
      {"checksum verification and attributes",
       "kiv::fst::XrdFstOfsFile::VerifyChecksum("},
      {"record store", "kiv::fst::FmdDbMapHandler::Commit("},
      {"manager commit", "kiv::fst::XrdFstOfsFile::SendCommit("},
      {"log lines", "kiv::common::Logging::write("},
      {"report line build", "kiv::fst::XrdFstOfsFile::MakeReportEnv("},
      {"report line send", "kiv::mq::MessagingRealm::sendMessage("},
    };
    kiv::bench::PrintCallgrindSteps(
      "callgrind, instructions per upload by step (inclusive):", c.path,
      steps, n,
      "stock xrootd whole upload", sc.instructions);
    return ok ? 0 : 1;
  }

  // the manager as the node calls it
  const std::string mgmUrl =
    "root://" + node.mMgm.HostPort() + "//dummy?xrd.wantprot=sss";
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  printf("nproc=%u load=%.2f %.2f %.2f files=%lu x 4 KiB, %lu in flight, one "
         "XrdCl client\n",
         std::thread::hardware_concurrency(), load[0], load[1], load[2], nfiles,
         inflight);
  // The better of the rounds counts; each round uses new file names so every
  // upload creates (and, at the node, commits) a new file
  double best[4] = {0, 0, 0, 0};
  // seconds per file: commit at the node's concurrency, commit one at a
  // time, the node's own share of an upload (best of the rounds)
  double bestCommit = 0, bestRtt = 0, bestOwn = 0;

  for (unsigned long round = 0; round < rounds; ++round) {
    std::vector<std::string> stockUrls, nodeUp, nodeDown;

    for (unsigned long i = 0; i < nfiles; ++i) {
      const uint64_t fid = 0x300000 + round * nfiles + i;
      stockUrls.push_back(stock.Url(stockData + "/m" + std::to_string(fid)));
      // capabilities are sealed before the clock starts, as a manager
      // would have handed them out
      nodeUp.push_back(node.Url(fid, node.Cap(fid, "create")));
      nodeDown.push_back(node.Url(fid, node.Cap(fid, "read")));
    }

    const double sc0 = kiv::bench::CpuSeconds({stock.Pid()});
    const double stockUp = FilesPerSecond("stock upload", stockUrls, true,
                                          inflight);
    const double stockCpu =
      (kiv::bench::CpuSeconds({stock.Pid()}) - sc0) / nfiles;
    const size_t logFrom = node.mMgm.Queries().size();
    double nodeUpRate, nodeCpu;
    {
      kiv::bench::Profile prof(node.mNode.Pid(),
                               "node-upload-" + std::to_string(round + 1));
      const double nc0 = kiv::bench::CpuSeconds({node.mNode.Pid()});
      nodeUpRate = FilesPerSecond("node upload", nodeUp, true, inflight);
      nodeCpu = (kiv::bench::CpuSeconds({node.mNode.Pid()}) - nc0) / nfiles;
    }
    const std::vector<std::string> commits = CommitQueries(node, logFrom);

    if (commits.size() != nfiles) {
      fprintf(stderr, "the manager logged %zu commits for %lu uploads\n",
              commits.size(), nfiles);
      return 1;
    }

    QueryRun replay(mgmUrl, commits, inflight);
    const double commitSecs = replay.Run();
    // one at a time: the round trip of a single commit
    QueryRun single(mgmUrl, commits, 1);
    const double singleSecs = single.Run();

    if (replay.Failures() || single.Failures()) {
      fprintf(stderr, "commit replay: %zu queries failed\n",
              replay.Failures() + single.Failures());
      return 1;
    }

    const double r[4] = {
      stockUp, nodeUpRate,
      FilesPerSecond("stock download", stockUrls, false, inflight),
      FilesPerSecond("node download", nodeDown, false, inflight)};

    for (int k = 0; k < 4; ++k) {
      if (r[k] < 0) {
        return 1;
      }
    }

    const double commitPerFile = commitSecs / nfiles;
    const double rtt = singleSecs / commits.size();
    const double own = 1.0 / r[1] - rtt;

    if (round == 0 || r[1] > best[1]) {
      bestOwn = own;
      bestCommit = commitPerFile;
      bestRtt = rtt;
    }

    for (int k = 0; k < 4; ++k) {
      best[k] = std::max(best[k], r[k]);
    }

    printf("round %lu: upload stock %.0f node %.0f files/s (%.2f)  download "
           "stock %.0f node %.0f files/s (%.2f)  commit %.3f ms alone, %.3f "
           "ms/file in flight; node's own %.3f ms/upload = %.2fx stock's "
           "%.3f ms/file\n",
           round + 1, r[0], r[1], r[1] / r[0], r[2], r[3], r[3] / r[2],
           rtt * 1e3, commitPerFile * 1e3, own * 1e3, own * r[0], 1e3 / r[0]);
    printf("round %lu: processor time per upload: node %.1f us  stock %.1f "
           "us  ratio node/stock %.2f\n", round + 1, nodeCpu * 1e6,
           stockCpu * 1e6, stockCpu > 0 ? nodeCpu / stockCpu : 0.0);
  }

  printf("small upload:   stock %.0f files/s  node %.0f files/s  node/stock "
         "%.2f\n",
         best[0], best[1], best[1] / best[0]);
  printf("manager commit alone: round trip %.3f ms one at a time, %.3f ms per "
         "file with %lu in flight\n",
         bestRtt * 1e3, bestCommit * 1e3, inflight);
  printf("node's own time per upload (without the commit round trip): %.3f "
         "ms  stock's whole time per file: %.3f ms  ratio %.2f (goal <= 2)\n",
         bestOwn * 1e3, 1e3 / best[0], bestOwn * best[0]);
  printf("small download: stock %.0f files/s  node %.0f files/s  node/stock "
         "%.2f\n",
         best[2], best[3], best[3] / best[2]);
  // system calls per upload over a fixed number of new files
  const char* callFiles = getenv("KIV_BENCH_CALL_FILES");
  const unsigned long ncount =
    std::max(1, callFiles && *callFiles ? atoi(callFiles) : 200);
  std::vector<std::string> stockUrls, nodeUp;

  for (unsigned long i = 0; i < ncount; ++i) {
    const uint64_t fid = 0x380000 + i;
    stockUrls.push_back(stock.Url(stockData + "/c" + std::to_string(fid)));
    nodeUp.push_back(node.Url(fid, node.Cap(fid, "create")));
  }

  auto count = [&](const std::string& who, pid_t pid, const std::string& tag,
                   const std::vector<std::string>& urls) {
    const auto c = kiv::bench::CountCalls(
      {pid}, node.mScratch + "/calls-" + tag, [&] {
        return FilesPerSecond(who.c_str(), urls, true, inflight) > 0;
      });
    kiv::bench::PrintCalls(who, c, urls.size(), "upload");
  };
  count("node", node.mNode.Pid(), "node", nodeUp);
  count("stock xrootd", stock.Pid(), "stock", stockUrls);
  return 0;
}
