// GET through the storage node's HTTP gateway next to nginx serving the same
// replica files, in the same run, both fetched with curl: one large file and
// many 4 KiB files (one curl process per side for all small files, so the
// requests/s compare the servers). Prints times, rates and node/nginx ratios.
//
// Usage: kiv_http_bench [size in MiB, default 1024] [small files, default
// 300]. Needs root (the node runs as uid 2), xrdcp, curl and nginx on PATH.
#include "tests/fst/dataroad/DataRoadNode.hh"

#include <chrono>
#include <cstdio>
#include <fstream>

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

} // namespace

int main(int argc, char** argv)
{
  const long mib = argc > 1 ? atol(argv[1]) : 1024;
  const int small = argc > 2 ? atoi(argv[2]) : 300;
  const int httpPort = kiv::test::NodeLauncher::FreePort();
  const int nginxPort = kiv::test::NodeLauncher::FreePort();
  DataRoadNode env;
  env.mNode.SetEnv("KIV_FST_HTTP_PORT", std::to_string(httpPort));
  std::string err = env.Start();
  if (!err.empty()) {
    fprintf(stderr, "node: %s\n%s\n", err.c_str(), env.mNode.Output().c_str());
    return 1;
  }
  auto httpUrl = [&](uint64_t fid) {
    std::string url = env.Url(fid, env.Cap(fid, "read"));
    return "http://127.0.0.1:" + std::to_string(httpPort) + "/kiv/test/f" +
           std::to_string(fid) + "?" + Encode(url.substr(url.find('?') + 1));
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
  for (int i = 0; i < small; ++i) {
    if (upload(0x6000 + i, four) != 0) {
      fprintf(stderr, "small upload failed\n");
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
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::string nbase = "http://127.0.0.1:" + std::to_string(nginxPort);

  const double tn = TimeCurl({"curl", "-sS", "-f", "-o", "/dev/null",
                              httpUrl(0x5000)});
  const double tg = TimeCurl({"curl", "-sS", "-f", "-o", "/dev/null",
                              nbase + env.ReplicaPath(0x5000)});
  std::string kn = env.mScratch + "/node.curl", kg = env.mScratch + "/ng.curl";
  {
    std::ofstream a(kn), b(kg);
    for (int i = 0; i < small; ++i) {
      a << "url = \"" << httpUrl(0x6000 + i) << "\"\noutput = /dev/null\n";
      b << "url = \"" << nbase << env.ReplicaPath(0x6000 + i)
        << "\"\noutput = /dev/null\n";
    }
  }
  const double sn = TimeCurl({"curl", "-sS", "-f", "-K", kn});
  const double sg = TimeCurl({"curl", "-sS", "-f", "-K", kg});
  testpeers::StopChild(ng);
  if (tn <= 0 || tg <= 0 || sn <= 0 || sg <= 0) {
    return 1;
  }
  printf("large GET %ld MiB: node %.3f s (%.0f MiB/s)  nginx %.3f s (%.0f "
         "MiB/s)  ratio node/nginx throughput %.2f\n",
         mib, tn, mib / tn, tg, mib / tg, tg / tn);
  printf("small GET %d x 4 KiB: node %.0f req/s  nginx %.0f req/s  ratio "
         "%.2f\n",
         small, small / sn, small / sg, sg / sn);
  return 0;
}
