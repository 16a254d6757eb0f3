// GET through the storage node's HTTP gateway next to nginx serving the same
// replica files, in the same run:
//  - one 4 KiB file fetched over many concurrent keep-alive connections by
//    the bench's own loopback load client (one thread per connection),
//  - many distinct 4 KiB files fetched the same way (each connection walks
//    the file list from its own starting point),
//  - one large file fetched with curl, five rounds (median ratio).
// Prints requests/s, times and node/nginx ratios.
//
// Usage: kiv_http_bench [size in MiB, default 1024] [small files, default
// 1000] [connections, default 32] [seconds per load row, default 5]. Needs
// root (the node runs as uid 2), xrdcp, curl and nginx on PATH.
#include "tests/fst/dataroad/DataRoadNode.hh"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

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

//! One keep-alive HTTP/1.1 connection to 127.0.0.1:port.
class LoadConnection {
public:
  explicit LoadConnection(int port) : mPort(port) {}
  ~LoadConnection() { Close(); }

  //! GET target (path and query) and read the whole reply; false on any
  //! failure or a status other than 200.
  bool Get(const std::string& target)
  {
    if (mFd < 0 && !Connect()) {
      return false;
    }
    const std::string req = "GET " + target +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                            "User-Agent: kiv-load\r\n\r\n";
    if (!SendAll(req)) {
      Close();
      return false;
    }
    return ReadReply();
  }

private:
  bool Connect()
  {
    mFd = socket(AF_INET, SOCK_STREAM, 0);
    if (mFd < 0) {
      return false;
    }
    int one = 1;
    setsockopt(mFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(mPort));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(mFd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
      Close();
      return false;
    }
    mBuf.clear();
    return true;
  }

  void Close()
  {
    if (mFd >= 0) {
      close(mFd);
      mFd = -1;
    }
  }

  bool SendAll(const std::string& data)
  {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = send(mFd, data.data() + done, data.size() - done,
                       MSG_NOSIGNAL);
      if (n <= 0) {
        return false;
      }
      done += static_cast<size_t>(n);
    }
    return true;
  }

  bool Fill()
  {
    char tmp[65536];
    ssize_t n = recv(mFd, tmp, sizeof(tmp), 0);
    if (n <= 0) {
      return false;
    }
    mBuf.append(tmp, static_cast<size_t>(n));
    return true;
  }

  bool ReadReply()
  {
    size_t end;
    while ((end = mBuf.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) {
        Close();
        return false;
      }
    }
    const std::string head = mBuf.substr(0, end);
    size_t length = 0;
    bool closeAfter = false;
    for (size_t pos = head.find("\r\n"); pos != std::string::npos;
         pos = head.find("\r\n", pos + 2)) {
      const std::string line = head.substr(pos + 2, head.find("\r\n", pos + 2) -
                                                        (pos + 2));
      if (strncasecmp(line.c_str(), "content-length:", 15) == 0) {
        length = strtoull(line.c_str() + 15, nullptr, 10);
      } else if (strncasecmp(line.c_str(), "connection: close", 17) == 0) {
        closeAfter = true;
      }
    }
    const bool ok = head.compare(0, 12, "HTTP/1.1 200") == 0;
    while (mBuf.size() < end + 4 + length) {
      if (!Fill()) {
        Close();
        return false;
      }
    }
    mBuf.erase(0, end + 4 + length);
    if (closeAfter) {
      Close();
    }
    return ok;
  }

  int mPort;
  int mFd = -1;
  std::string mBuf;
};

struct LoadResult {
  uint64_t ok = 0;
  uint64_t failed = 0;
  double seconds = 0;
  double Rate() const { return seconds > 0 ? ok / seconds : 0; }
};

//! conns threads, each with one keep-alive connection, GET targets in turn
//! (thread i starts at target i) for the given time.
LoadResult RunLoad(int port, const std::vector<std::string>& targets,
                   int conns, double seconds)
{
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> ok{0}, failed{0};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int i = 0; i < conns; ++i) {
    threads.emplace_back([&, i] {
      LoadConnection c(port);
      uint64_t good = 0, bad = 0;
      for (size_t k = static_cast<size_t>(i); !stop.load(std::memory_order_relaxed);
           ++k) {
        if (c.Get(targets[k % targets.size()])) {
          ++good;
        } else {
          ++bad;
        }
      }
      ok += good;
      failed += bad;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) {
    t.join();
  }
  LoadResult r;
  r.ok = ok;
  r.failed = failed;
  r.seconds = Secs(start, Clock::now());
  return r;
}

} // namespace

int main(int argc, char** argv)
{
  const long mib = argc > 1 ? atol(argv[1]) : 1024;
  const int small = argc > 2 ? atoi(argv[2]) : 1000;
  const int conns = argc > 3 ? atoi(argv[3]) : 32;
  const double loadSecs = argc > 4 ? atof(argv[4]) : 5.0;
  if (small < 1 || conns < 1 || loadSecs <= 0) {
    fprintf(stderr, "usage: %s [MiB] [small files] [connections] [seconds]\n",
            argv[0]);
    return 2;
  }
  const int httpPort = kiv::test::NodeLauncher::FreePort();
  const int nginxPort = kiv::test::NodeLauncher::FreePort();
  DataRoadNode env;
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
  const std::string ndir = env.mScratch + "/nginx";
  mkdir(ndir.c_str(), 0755);
  {
    std::ofstream c(ndir + "/nginx.conf");
    c << "user root;\ndaemon off;\nworker_processes 1;\nerror_log " << ndir
      << "/error.log;\npid " << ndir << "/nginx.pid;\nevents {}\nhttp {\n"
      << " access_log off;\n sendfile on;\n client_body_temp_path " << ndir
      << ";\n proxy_temp_path " << ndir << ";\n fastcgi_temp_path " << ndir
      << ";\n uwsgi_temp_path " << ndir << ";\n scgi_temp_path " << ndir
      << ";\n server { listen 127.0.0.1:" << nginxPort << "; root / ; }\n}\n";
  }
  // spawned, never forked: see tests/peers/Spawn.hh
  pid_t ng = testpeers::Spawn({.args = {"nginx", "-c", ndir + "/nginx.conf"}});
  // ready once it answers a request (bounded wait)
  for (auto until = Clock::now() + std::chrono::seconds(30);
       !LoadConnection(nginxPort).Get(env.ReplicaPath(0x6000));) {
    if (Clock::now() > until) {
      fprintf(stderr, "nginx did not answer\n");
      testpeers::StopChild(ng);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string nbase = "http://127.0.0.1:" + std::to_string(nginxPort);

  std::vector<std::string> nodeOne{httpTarget(0x6000)};
  std::vector<std::string> ngOne{env.ReplicaPath(0x6000)};
  std::vector<std::string> nodeMany, ngMany;
  for (int i = 0; i < small; ++i) {
    nodeMany.push_back(httpTarget(0x6000 + i));
    ngMany.push_back(env.ReplicaPath(0x6000 + i));
  }
  // each side warmed up by one pass over its files
  RunLoad(httpPort, nodeMany, 1, 0.2);
  RunLoad(nginxPort, ngMany, 1, 0.2);
  const LoadResult oneN = RunLoad(httpPort, nodeOne, conns, loadSecs);
  const LoadResult oneG = RunLoad(nginxPort, ngOne, conns, loadSecs);
  const LoadResult manyN = RunLoad(httpPort, nodeMany, conns, loadSecs);
  const LoadResult manyG = RunLoad(nginxPort, ngMany, conns, loadSecs);
  // The large GET takes well under a second on a quiet machine, where one
  // scheduling hiccup moves a single pair's ratio by a tenth: five rounds,
  // the side that goes first alternating, and the median of their ratios.
  std::vector<double> tns, tgs, ratios;
  for (int round = 0; round < 5; ++round) {
    auto node = [&] {
      return TimeCurl({"curl", "-sS", "-f", "-o", "/dev/null", httpUrl(0x5000)});
    };
    auto nginx = [&] {
      return TimeCurl({"curl", "-sS", "-f", "-o", "/dev/null",
                       nbase + env.ReplicaPath(0x5000)});
    };
    double n, g;
    if (round % 2 == 0) {
      n = node();
      g = nginx();
    } else {
      g = nginx();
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
  testpeers::StopChild(ng);
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  printf("machine load %.1f %.1f %.1f, %u cpus\n", load[0], load[1], load[2],
         std::thread::hardware_concurrency());
  auto row = [&](const char* name, const LoadResult& n, const LoadResult& g) {
    printf("%s, %d connections: node %.0f req/s (%llu failed)  nginx %.0f "
           "req/s (%llu failed)  ratio %.3f\n",
           name, conns, n.Rate(), static_cast<unsigned long long>(n.failed),
           g.Rate(), static_cast<unsigned long long>(g.failed),
           g.Rate() > 0 ? n.Rate() / g.Rate() : 0.0);
  };
  row("GET one 4 KiB file", oneN, oneG);
  char many[64];
  snprintf(many, sizeof(many), "GET %d distinct 4 KiB files", small);
  row(many, manyN, manyG);
  if (tn <= 0 || tg <= 0 || oneN.failed || manyN.failed || oneG.failed ||
      manyG.failed) {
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
