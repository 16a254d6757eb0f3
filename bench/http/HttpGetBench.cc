// GET through the storage node's HTTP gateway next to a stock xrootd with
// its own HTTP protocol and nginx, both serving the same replica files, in
// the same run, measured as users compare web servers: wrk (4 threads) as
// the loopback load client, the stock xrootd as a user would run it instead
// of the gateway (no authentication) and nginx with "worker_processes auto":
//  - one 4 KiB file over 32 keep-alive connections,
//  - many distinct 4 KiB files the same way (each wrk thread walks the file
//    list from its own starting point),
//  - one large file fetched with curl, five rounds (median ratio).
// Prints requests/s and the ratios node/stock (goal of the small rows: 1.0)
// and node/nginx (goal 0.5). Then the system calls per GET of each server
// (all its threads), counted by "strace -f -c" over a fixed number of GETs
// on one keep-alive connection (KIV_BENCH_CALL_GETS, default 300), so that
// each call can be named by the step that makes it. The processor time per
// GET of each server (all threads, from /proc) is printed for the load rows:
// it changes far less with the machine's other load than the rates. Then
// what clearing a connection's memory before every request costs at 64 KiB
// (the gateway's) and at 288 KiB, beside the node's time per GET.
//
// Usage: kiv_http_bench [size in MiB, default 1024] [small files, default
// 1000] [connections, default 32] [seconds per load row, default 10]
// [wrk threads, default 4]. Needs root (the node runs as uid 2), xrdcp,
// curl, wrk and nginx on PATH. With KIV_BENCH_PROFILE=<dir> the node is
// recorded with "perf record -g" during each of its load rows (see
// bench/http/WrkLoad.hh); KIV_BENCH_NODE_PLUGIN=<dir>/libkivfst.so loads
// another build of the node's plug-in (before/after). With
// KIV_BENCH_CALLGRIND=<dir> (writable by uid 2) the node and the stock
// xrootd run under callgrind and the bench makes only KIV_BENCH_CALL_GETS
// GETs of one file and as many of distinct files of each, and prints the
// instructions and heap allocations per GET of both (their counters are
// zeroed before and dumped after each row with callgrind_control). With
// KIV_BENCH_CALLGRIND_CALLERS=<n> as well, each function is kept apart per
// chain of its n callers in the dumps, so that every allocation can be
// named by its call site.
#include "bench/dataroad/StockXrootd.hh"
#include "bench/http/WrkLoad.hh"
#include "tests/fst/dataroad/DataRoadNode.hh"
#include "tests/peers/PortReservation.hh"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>

using kiv::bench::Nginx;
using kiv::bench::RunWrk;
using kiv::bench::WrkResult;
using kiv::test::DataRoadNode;
using Clock = std::chrono::steady_clock;

namespace {

double Secs(Clock::time_point a, Clock::time_point b)
{
  return std::chrono::duration<double>(b - a).count();
}

std::string Encode(const std::string& q)
{
  std::string out;
  for (unsigned char c : q) {
    if (isalnum(c) || strchr("&=._-~", c)) {
      out += static_cast<char>(c);
    } else {
      char b[4];
      snprintf(b, sizeof(b), "%%%02X", c);
      out += b;
    }
  }
  return out;
}

//! GET every url in turn with one curl (one keep-alive connection)
bool CurlAll(const std::string& configFile,
             const std::vector<std::string>& urls)
{
  {
    std::ofstream c(configFile);

    for (const auto& u : urls) {
      c << "url = \"" << u << "\"\noutput = \"/dev/null\"\n";
    }
  }
  std::string out;
  return DataRoadNode::RunCmd({"curl", "-sS", "-f", "-K", configFile}, &out) ==
         0;
}

double TimeCurl(const std::vector<std::string>& args)
{
  auto a = Clock::now();
  std::string out;
  int rc = DataRoadNode::RunCmd(args, &out);
  auto b = Clock::now();
  if (rc != 0) {
    fprintf(stderr, "curl failed: %s\n", out.c_str());
    return -1;
  }
  return Secs(a, b);
}

//! Microseconds one clear of a connection's memory of size bytes takes,
//! the memories of n connections cleared in turn (mapped as the library
//! maps them)
double ClearMicros(size_t size, int n)
{
  std::vector<char*> pools;

  for (int i = 0; i < n; ++i) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);

    if (p == MAP_FAILED) {
      break;
    }

    memset(p, 1, size);
    pools.push_back(static_cast<char*>(p));
  }

  if (pools.empty()) {
    return 0;
  }

  const int rounds = 20000;
  auto a = Clock::now();

  for (int i = 0; i < rounds; ++i) {
    char* p = pools[i % pools.size()];
    memset(p, 0, size);
    // the request then writes its head at the start
    asm volatile("" : : "r"(p) : "memory");
  }

  const double us = Secs(a, Clock::now()) * 1e6 / rounds;

  for (char* p : pools) {
    munmap(p, size);
  }

  return us;
}

} // namespace

int main(int argc, char** argv)
{
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const long mib = argc > 1 ? atol(argv[1]) : 1024;
  const int small = argc > 2 ? atoi(argv[2]) : 1000;
  const int conns = argc > 3 ? atoi(argv[3]) : 32;
  const int loadSecs = argc > 4 ? atoi(argv[4]) : 10;
  const int wrkThreads = argc > 5 ? atoi(argv[5]) : 4;

  if (small < 1 || conns < 1 || loadSecs < 1 || wrkThreads < 1 ||
      wrkThreads > conns) {
    fprintf(stderr, "usage: %s [MiB] [small files] [connections] [seconds] "
            "[wrk threads]\n", argv[0]);
    return 2;
  }

  // both held until the end: the servers bind them beside these sockets
  const testpeers::PortReservation httpHold;
  const testpeers::PortReservation nginxHold;
  const int httpPort = httpHold.port();
  const int nginxPort = nginxHold.port();
  DataRoadNode env;

  if (const char* plugin = getenv("KIV_BENCH_NODE_PLUGIN"); plugin && *plugin) {
    env.SetNodePlugin(plugin);
  }

  // KIV_BENCH_CALLGRIND=<dir>: the node runs under callgrind and the call
  // rows print its instructions per request instead of its system calls
  env.mNode.SetWrap(kiv::bench::CallgrindWrap());

  env.mNode.SetEnv("KIV_FST_HTTP_PORT", std::to_string(httpPort));
  std::string err = env.Start();

  if (!err.empty()) {
    fprintf(stderr, "node: %s\n%s\n", err.c_str(), env.mNode.Output().c_str());
    return 1;
  }

  auto httpTarget = [&](uint64_t fid) {
    std::string url = env.Url(fid, env.Cap(fid, "read"));
    return "/kiv/test/f" + std::to_string(fid) + "?" +
           Encode(url.substr(url.find('?') + 1));
  };
  auto httpUrl = [&](uint64_t fid) {
    return "http://127.0.0.1:" + std::to_string(httpPort) + httpTarget(fid);
  };
  auto upload = [&](uint64_t fid, const std::string& local) {
    std::string out;
    return DataRoadNode::RunCmd({"xrdcp", "-f", "-s", local,
                                 env.Url(fid, env.Cap(fid, "create"))}, &out);
  };
  const std::string big = env.mScratch + "/big";
  {
    std::ofstream o(big, std::ios::binary);
    std::string block(1 << 20, 0);
    for (size_t i = 0; i < block.size(); ++i) block[i] = char(i * 7 % 251);
    for (long i = 0; i < mib; ++i) o << block;
  }
  const std::string four = env.mScratch + "/four";
  {
    std::ofstream o(four, std::ios::binary);
    o << std::string(4096, 'k');
  }
  if (upload(0x5000, big) != 0) {
    fprintf(stderr, "upload failed\n");
    return 1;
  }
  {
    // uploads on a few threads: one xrdcp process per file
    std::atomic<int> next{0}, bad{0};
    std::vector<std::thread> up;
    for (int t = 0; t < 8; ++t) {
      up.emplace_back([&] {
        for (int i; (i = next++) < small;) {
          if (upload(0x6000 + i, four) != 0) {
            ++bad;
          }
        }
      });
    }
    for (auto& t : up) {
      t.join();
    }
    if (bad) {
      fprintf(stderr, "small uploads failed: %d\n", bad.load());
      return 1;
    }
  }
  // nginx serving the replica root
  Nginx nginx(env.mScratch + "/nginx", nginxPort);

  if (!nginx.Start(env.ReplicaPath(0x6000))) {
    fprintf(stderr, "nginx did not answer\n");
    return 1;
  }

  // the stock xrootd's own HTTP serving the node's file system root
  kiv::bench::StockServer stock(env.mScratch + "/stock");
  mkdir((env.mScratch + "/stock").c_str(), 0755);
  stock.ServeHttp(env.mRoot);
  stock.SetWrap(kiv::bench::CallgrindWrap("stock"));

  if (!stock.Start()) {
    fprintf(stderr, "stock xrootd (HTTP) did not start\n");
    return 1;
  }

  auto below = [&](uint64_t fid) {
    return env.ReplicaPath(fid).substr(env.mRoot.size());
  };

  if (TimeCurl({"curl", "-sS", "-f", "-o", "/dev/null",
                stock.HttpUrl(below(0x6000))}) < 0) {
    return 1;
  }

  // the node answers the small file before the load starts
  if (TimeCurl({"curl", "-sS", "-f", "-o", "/dev/null", httpUrl(0x6000)}) < 0) {
    return 1;
  }

  // Under callgrind only a fixed number of GETs (one file, then distinct
  // files), each counted on its own: the counters are zeroed before and
  // dumped after, so the instructions and allocations per GET hold nothing
  // else.
  if (!kiv::bench::CallgrindWrap().empty()) {
    const char* callGets = getenv("KIV_BENCH_CALL_GETS");
    const int n = std::max(1, callGets && *callGets ? atoi(callGets) : 300);
    std::vector<std::string> warm, one, distinct;

    for (int i = 0; i < n; ++i) {
      one.push_back(httpUrl(0x6000));
      distinct.push_back(httpUrl(0x6000 + i % small));
    }

    // The warm-up fills the log's in-memory ring once (a GET writes about a
    // dozen lines into a ring of 10000): a slot keeps the memory of its
    // lines, so the rows see the steady state of a running node
    for (int i = 0; i < 1000; ++i) {
      warm.push_back(httpUrl(0x6000 + i % small));
    }

    // callgrind made its dump file before the node dropped to its user
    chmod((std::string(getenv("KIV_BENCH_CALLGRIND")) + "/node." +
           std::to_string(env.mNode.Pid())).c_str(), 0666);
    chmod((std::string(getenv("KIV_BENCH_CALLGRIND")) + "/stock." +
           std::to_string(stock.Pid())).c_str(), 0666);
    std::vector<std::string> stockWarm, stockOne, stockDistinct;

    for (int i = 0; i < n; ++i) {
      stockOne.push_back(stock.HttpUrl(below(0x6000)));
      stockDistinct.push_back(stock.HttpUrl(below(0x6000 + i % small)));
    }

    for (int i = 0; i < 20; ++i) {
      stockWarm.push_back(stock.HttpUrl(below(0x6000 + i % small)));
    }

    bool ok = CurlAll(env.mScratch + "/curl-warm", warm) &&
              CurlAll(env.mScratch + "/curl-stock-warm", stockWarm);
    // A minute after each upload the node asks the manager for the file's
    // record (its written-files syncer): the rows wait until the manager
    // got that query for every file uploaded, and no more come, so that
    // they count the GETs' own work only
    {
      auto resyncs = [&env] {
        const std::string q = env.mMgm.Queries();
        size_t count = 0;
        for (size_t at = q.find("pcmd=getfmd"); at != std::string::npos;
             at = q.find("pcmd=getfmd", at + 1)) {
          ++count;
        }
        return count;
      };
      const size_t want = static_cast<size_t>(small) + 1;
      size_t seen = resyncs();
      const auto until = Clock::now() + std::chrono::seconds(900);
      for (size_t before = 0;
           (seen < want || seen != before) && Clock::now() < until;) {
        before = seen;
        std::this_thread::sleep_for(std::chrono::seconds(2));
        seen = resyncs();
      }
      if (seen < want) {
        fprintf(stderr,
                "note: the manager got %zu of %zu record queries of "
                "the uploads before the rows\n",
                seen, want);
      }
    }
    const pid_t pid = env.mNode.Pid();
    // Each GET's close queues a report line that the node's report thread
    // sends to the broker on its own time: a row ends once the broker got
    // as many messages more as the row made GETs, so that it counts their
    // sending too
    auto getsAndReports = [&](const std::string& out,
                              const std::vector<std::string>& urls) {
      auto& broker = env.mNode.Broker();
      const size_t before = broker.sent().size();
      const bool ran = CurlAll(out, urls);

      if (broker.waitSent(before + urls.size()).size() < before + urls.size()) {
        fprintf(stderr, "note: the broker got fewer messages than GETs in "
                "the row's time\n");
      }

      return ran;
    };
    const auto cOne = kiv::bench::CallgrindCount(pid, "one", [&] {
      return getsAndReports(env.mScratch + "/curl-one", one);
    });
    const auto cMany = kiv::bench::CallgrindCount(pid, "distinct", [&] {
      return getsAndReports(env.mScratch + "/curl-many", distinct);
    });
    const auto sOne = kiv::bench::CallgrindCount(stock.Pid(), "one", [&] {
      return CurlAll(env.mScratch + "/curl-stock-one", stockOne);
    }, "stock");
    const auto sMany = kiv::bench::CallgrindCount(stock.Pid(), "distinct", [&] {
      return CurlAll(env.mScratch + "/curl-stock-many", stockDistinct);
    }, "stock");
    ok = ok && cOne.ok && cMany.ok && sOne.ok && sMany.ok;
    env.mNode.Stop();
    const struct {
      const char* what;
      kiv::bench::CallgrindCounts node, stock;
    } rows[] = {{"one file", cOne, sOne}, {"distinct files", cMany, sMany}};

    for (const auto& r : rows) {
      printf("callgrind, %d GETs (%s): node %.0f instructions and %.1f heap "
             "allocations per GET  stock xrootd HTTP %.0f instructions and %.1f "
             "allocations per GET  ratio node/stock instructions %.2f "
             "allocations %.2f%s\n", n, r.what, r.node.instructions / n,
             r.node.allocations / n, r.stock.instructions / n,
             r.stock.allocations / n,
             r.stock.instructions > 0 ? r.node.instructions / r.stock.instructions : 0.0,
             r.stock.allocations > 0 ? r.node.allocations / r.stock.allocations : 0.0,
             ok ? "" : " (some failed)");
    }

    // Where a GET's instructions go, by the step that needs them (one file;
    // inclusive, so a log line inside a step counts in both)
    const std::vector<kiv::bench::CallgrindStep> steps = {
      {"whole request in the node's handlers",
       "kiv::common::HttpServer::StaticHandler("},
      {"end of request (close, report line)",
       "kiv::common::HttpServer::StaticCompleteHandler("},
      {"replica open", "kiv::fst::XrdFstOfsFile::OpenSteps("},
      {"capability decryption and check",
       "kiv::common::SymKey::ExtractCapability("},
      {"capability keys", "kiv::fst::XrdFstOfsFile::ProcessCapOpaque("},
      {"record fetch", "kiv::fst::XrdFstOfsFile::OpenGetRecord("},
      {"layout and replica file open",
       "kiv::fst::XrdFstOfsFile::OpenLayoutFile("},
      {"open's timing line", "kiv::common::Timing::Dump"},
      {"log lines", "kiv::common::Logging::write("},
      {"report line build", "kiv::fst::XrdFstOfsFile::MakeReportEnv("},
      {"report line send", "kiv::mq::MessagingRealm::sendMessage("},
      {"connection memory clearing (one per byte under valgrind)",
       "memset"},
    };
    kiv::bench::PrintCallgrindSteps(
      "callgrind, instructions per GET by step (one file, inclusive):",
      cOne.path, steps, n,
      "stock xrootd HTTP whole GET", sOne.instructions);
    return ok ? 0 : 1;
  }

  std::vector<std::string> nodeMany, ngMany, stockMany;
  for (int i = 0; i < small; ++i) {
    nodeMany.push_back(httpTarget(0x6000 + i));
    ngMany.push_back(env.ReplicaPath(0x6000 + i));
    stockMany.push_back(below(0x6000 + i));
  }
  const std::string nodeScript = env.mScratch + "/node-walk.lua";
  const std::string ngScript = env.mScratch + "/nginx-walk.lua";
  const std::string stockScript = env.mScratch + "/stock-walk.lua";

  if (!kiv::bench::WriteWalkScript(nodeScript, nodeMany) ||
      !kiv::bench::WriteWalkScript(ngScript, ngMany) ||
      !kiv::bench::WriteWalkScript(stockScript, stockMany)) {
    fprintf(stderr, "cannot write the wrk scripts\n");
    return 1;
  }

  const std::string nodeBase = "http://127.0.0.1:" + std::to_string(httpPort);
  // each side warmed up by one short pass over its files
  RunWrk(nodeBase + "/", 1, 1, 1, nodeScript);
  RunWrk(nginx.Url("/"), 1, 1, 1, ngScript);
  RunWrk(stock.HttpUrl("/"), 1, 1, 1, stockScript);
  // node, stock and nginx rows one after the other, so that a change of the
  // machine's load between rows falls on both sides of a ratio alike
  // processor time per GET of each server's rows, in microseconds
  double cpuNode[2] = {0, 0}, cpuStock[2] = {0, 0};
  // the user-space share of it
  std::map<const double*, double> userShare;
  auto timed = [&](const std::vector<pid_t>& pids, double& perGet,
                   const std::function<WrkResult()>& run) {
    double u0 = 0, u1 = 0;
    const double c0 = kiv::bench::CpuSeconds(pids, &u0);
    WrkResult r = run();
    const double c1 = kiv::bench::CpuSeconds(pids, &u1);
    perGet = r.requests ? (c1 - c0) * 1e6 / r.requests : 0;
    userShare[&perGet] = c1 > c0 ? (u1 - u0) / (c1 - c0) : 0;
    return r;
  };
  auto nodeRow = [&](const char* name, const std::string& url,
                     const std::string& script, double& perGet) {
    kiv::bench::Profile prof(env.mNode.Pid(), name);
    return timed({env.mNode.Pid()}, perGet, [&] {
      return RunWrk(url, wrkThreads, conns, loadSecs, script);
    });
  };
  auto stockRow = [&](const std::string& url, const std::string& script,
                      double& perGet) {
    return timed({stock.Pid()}, perGet, [&] {
      return RunWrk(url, wrkThreads, conns, loadSecs, script);
    });
  };
  const WrkResult oneN = nodeRow("node-http-get-one", httpUrl(0x6000), "",
                                 cpuNode[0]);
  const WrkResult oneS = stockRow(stock.HttpUrl(below(0x6000)), "",
                                  cpuStock[0]);
  const WrkResult oneG = RunWrk(nginx.Url(env.ReplicaPath(0x6000)), wrkThreads,
                                conns, loadSecs);
  const WrkResult manyN = nodeRow("node-http-get-many", nodeBase + "/",
                                  nodeScript, cpuNode[1]);
  const WrkResult manyS = stockRow(stock.HttpUrl("/"), stockScript,
                                   cpuStock[1]);
  const WrkResult manyG = RunWrk(nginx.Url("/"), wrkThreads, conns, loadSecs,
                                 ngScript);
  // The large GET takes well under a second on a quiet machine, where one
  // scheduling hiccup moves a single pair's ratio by a tenth: five rounds,
  // the side that goes first alternating, and the median of their ratios.
  std::vector<double> tns, tgs, ratios;
  for (int round = 0; round < 5; ++round) {
    auto node = [&] {
      return TimeCurl({"curl", "-sS", "-f", "-o", "/dev/null", httpUrl(0x5000)});
    };
    auto ng = [&] {
      return TimeCurl({"curl", "-sS", "-f", "-o", "/dev/null",
                       nginx.Url(env.ReplicaPath(0x5000))});
    };
    double n, g;
    if (round % 2 == 0) {
      n = node();
      g = ng();
    } else {
      g = ng();
      n = node();
    }
    if (n <= 0 || g <= 0) {
      tns.assign(1, -1);
      break;
    }
    tns.push_back(n);
    tgs.push_back(g);
    ratios.push_back(g / n);
  }
  const double tn = tns.empty() ? -1 : tns.front();
  const double tg = tgs.empty() ? -1 : tgs.front();
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  printf("machine load %.1f %.1f %.1f, %u cpus; wrk -t%d -c%d -d%ds; nginx "
         "worker_processes auto\n", load[0], load[1], load[2],
         std::thread::hardware_concurrency(), wrkThreads, conns, loadSecs);
  bool failed = false;
  auto row = [&](const char* name, const WrkResult& n, const WrkResult& s,
                 const WrkResult& g, int k) {
    printf("%s, %d connections: node %.0f req/s (%llu bad)  stock xrootd "
           "HTTP %.0f req/s (%llu bad)  nginx %.0f req/s (%llu bad)  ratio "
           "node/stock %.3f (goal 1.0)  node/nginx %.3f (goal 0.5)\n",
           name, conns, n.rate, static_cast<unsigned long long>(n.bad),
           s.rate, static_cast<unsigned long long>(s.bad),
           g.rate, static_cast<unsigned long long>(g.bad),
           s.rate > 0 ? n.rate / s.rate : 0.0,
           g.rate > 0 ? n.rate / g.rate : 0.0);
    printf("%s: processor time per GET: node %.1f us (%.0f %% user)  stock "
           "xrootd HTTP %.1f us (%.0f %% user)  ratio stock/node %.3f\n", name,
           cpuNode[k], 100 * userShare[&cpuNode[k]], cpuStock[k],
           100 * userShare[&cpuStock[k]],
           cpuNode[k] > 0 ? cpuStock[k] / cpuNode[k] : 0.0);
    for (const WrkResult* r : {&n, &s, &g}) {
      if (!r->ok || r->bad || r->requests == 0) {
        fprintf(stderr, "%s: wrk run failed or had bad answers:\n%s\n", name,
                r->output.c_str());
        failed = true;
      }
    }
  };
  row("GET one 4 KiB file", oneN, oneS, oneG, 0);
  char many[64];
  snprintf(many, sizeof(many), "GET %d distinct 4 KiB files", small);
  row(many, manyN, manyS, manyG, 1);
  // What the size of a connection's memory costs a GET: libmicrohttpd
  // clears all of it before every request of a keep-alive connection
  // (measured as it happens under the load rows: the memories of as many
  // connections, cleared in turn)
  for (size_t kib : {size_t(64), size_t(288)}) {
    const double us = ClearMicros(kib * 1024, conns);
    printf("connection memory %zu KiB: cleared in %.2f us, %.1f %% of the node's "
           "processor time per GET (one file)\n", kib, us,
           cpuNode[0] > 0 ? 100 * us / cpuNode[0] : 0.0);
  }
  // system calls per GET over a fixed number of GETs on one connection
  const char* callGets = getenv("KIV_BENCH_CALL_GETS");
  const int ngets = std::max(1, callGets && *callGets ? atoi(callGets) : 300);
  auto countRow = [&](const std::string& who, const std::vector<pid_t>& pids,
                      const std::string& tag,
                      const std::function<std::string(int)>& url) {
    std::vector<std::string> urls;
    for (int i = 0; i < ngets; ++i) {
      urls.push_back(url(i));
    }
    const auto c = kiv::bench::CountCalls(
      pids, env.mScratch + "/calls-" + tag, [&] {
        return CurlAll(env.mScratch + "/curl-" + tag, urls);
      });
    kiv::bench::PrintCalls(who, c, ngets, "GET");
  };
  for (bool distinct : {false, true}) {
    auto fid = [&](int i) { return 0x6000 + (distinct ? i % small : 0); };
    const std::string what = distinct ? " (distinct files)" : " (one file)";
    const std::string tag = distinct ? "many" : "one";
    countRow("node" + what, {env.mNode.Pid()}, "node-" + tag,
             [&](int i) { return httpUrl(fid(i)); });
    countRow("stock xrootd HTTP" + what, {stock.Pid()}, "stock-" + tag,
             [&](int i) { return stock.HttpUrl(below(fid(i))); });
    countRow("nginx" + what, nginx.Pids(), "nginx-" + tag, [&](int i) {
      return nginx.Url(env.ReplicaPath(fid(i)));
    });
  }
  if (tn <= 0 || tg <= 0 || failed) {
    return 1;
  }
  for (size_t i = 0; i < ratios.size(); ++i) {
    printf("large GET %ld MiB (curl) round %zu: node %.3f s (%.0f MiB/s)  "
           "nginx %.3f s (%.0f MiB/s)  ratio node/nginx speed %.3f\n",
           mib, i + 1, tns[i], mib / tns[i], tgs[i], mib / tgs[i], ratios[i]);
  }
  std::sort(ratios.begin(), ratios.end());
  printf("large GET %ld MiB (curl): median ratio node/nginx speed %.3f over "
         "%zu rounds\n",
         mib, ratios[ratios.size() / 2], ratios.size());
  return 0;
}
