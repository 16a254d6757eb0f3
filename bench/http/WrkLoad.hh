#pragma once
// Load rows of the gateway benchmark as users measure a web server: wrk as
// the loopback load client (its own ceiling lies far above both servers)
// and nginx with "worker_processes auto" serving the same bytes.
// Optionally "perf record -g" of a process while one row runs.
#include "tests/peers/Spawn.hh"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace kiv::bench {

//! What wrk reported for one row
struct WrkResult {
  double rate = 0;        // "Requests/sec"
  uint64_t requests = 0;  // requests completed
  uint64_t bad = 0;       // non-2xx/3xx answers plus socket errors
  std::string output;     // wrk's whole output (for a failed row)
  bool ok = false;        // wrk ran and printed its rate
};

namespace detail {

inline uint64_t NumberAfter(const std::string& text, const std::string& key,
                            size_t from = 0)
{
  const size_t pos = text.find(key, from);
  return pos == std::string::npos
         ? 0
         : strtoull(text.c_str() + pos + key.size(), nullptr, 10);
}

} // namespace detail

//! Parse wrk's summary
inline WrkResult ParseWrk(const std::string& out)
{
  WrkResult r;
  r.output = out;
  const size_t rate = out.find("Requests/sec:");

  if (rate == std::string::npos) {
    return r;
  }

  r.rate = strtod(out.c_str() + rate + 13, nullptr);
  // "   123456 requests in 10.00s, 500.00MB read"
  const size_t reqs = out.find(" requests in ");

  if (reqs != std::string::npos) {
    size_t start = out.rfind('\n', reqs);
    start = start == std::string::npos ? 0 : start + 1;
    r.requests = strtoull(out.c_str() + start, nullptr, 10);
  }

  r.bad = detail::NumberAfter(out, "Non-2xx or 3xx responses:");
  const size_t sock = out.find("Socket errors:");

  if (sock != std::string::npos) {
    for (const char* k : {"connect ", "read ", "write ", "timeout "}) {
      r.bad += detail::NumberAfter(out, k, sock);
    }
  }

  r.ok = true;
  return r;
}

//! A wrk script that walks a list of request targets, each wrk thread
//! starting at its own place in the list
inline bool WriteWalkScript(const std::string& file,
                            const std::vector<std::string>& targets)
{
  std::ofstream s(file);
  s << "local paths = {\n";

  for (const auto& t : targets) {
    s << "  \"" << t << "\",\n";   // targets are percent-encoded: no quotes
  }

  s << "}\n"
       "local nthreads = 0\n"
       "function setup(thread)\n"
       "  thread:set(\"tno\", nthreads)\n"
       "  nthreads = nthreads + 1\n"
       "end\n"
       "local i = 0\n"
       "function init(args)\n"
       "  i = ((tno or 0) * 997) % #paths\n"
       "end\n"
       "function request()\n"
       "  i = i + 1\n"
       "  if i > #paths then i = 1 end\n"
       "  return wrk.format(\"GET\", paths[i])\n"
       "end\n";
  return static_cast<bool>(s);
}

//! Run "wrk -t<threads> -c<conns> -d<secs>s [-s script] url"
inline WrkResult RunWrk(const std::string& url, int threads, int conns,
                        int secs, const std::string& script = "")
{
  std::vector<std::string> args = {"wrk", "-t" + std::to_string(threads),
                                   "-c" + std::to_string(conns),
                                   "-d" + std::to_string(secs) + "s"};

  if (!script.empty()) {
    args.insert(args.end(), {"-s", script});
  }

  args.push_back(url);
  auto [status, text] = testpeers::RunCollectingOutput({.args = args});
  WrkResult r = ParseWrk(text);

  if (testpeers::ExitCode(status) != 0) {
    r.ok = false;
  }

  return r;
}

//! nginx serving "/" on a loopback port with as many worker processes as
//! the machine has processors, as it is packaged and commonly run; stopped
//! by its master's pid when the object goes
class Nginx {
public:
  Nginx(const std::string& dir, int port) : mDir(dir), mPort(port) {}
  ~Nginx() { testpeers::StopChild(mPid); }

  //! Start and wait until `probe` (a target on it) answers 200
  bool Start(const std::string& probe)
  {
    mkdir(mDir.c_str(), 0755);
    {
      std::ofstream c(mDir + "/nginx.conf");
      c << "user root;\ndaemon off;\nworker_processes auto;\n"
        << "error_log " << mDir << "/error.log;\npid " << mDir
        << "/nginx.pid;\nevents { worker_connections 4096; }\nhttp {\n"
        << " access_log off;\n sendfile on;\n tcp_nopush on;\n"
        << " keepalive_requests 1000000;\n client_body_temp_path " << mDir
        << ";\n proxy_temp_path " << mDir << ";\n fastcgi_temp_path " << mDir
        << ";\n uwsgi_temp_path " << mDir << ";\n scgi_temp_path " << mDir
        << ";\n server { listen 127.0.0.1:" << mPort << "; root / ; }\n}\n";
    }
    // spawned, never forked: see tests/peers/Spawn.hh
    mPid = testpeers::Spawn({.args = {"nginx", "-c", mDir + "/nginx.conf"}});

    if (mPid < 0) {
      return false;
    }

    // ready once it answers (bounded: curl's own retries on refusal)
    auto [status, text] = testpeers::RunCollectingOutput(
      {.args = {"curl", "-sS", "-f", "-o", "/dev/null", "--retry", "50",
                "--retry-connrefused", "--retry-delay", "0",
                "--retry-max-time", "30", Url(probe)}});
    return testpeers::ExitCode(status) == 0;
  }

  std::string Url(const std::string& target) const
  {
    return "http://127.0.0.1:" + std::to_string(mPort) + target;
  }

private:
  std::string mDir;
  int mPort;
  pid_t mPid = -1;
};

//! "perf record -g -p pid" for the life of the object when the variable
//! KIV_BENCH_PROFILE names a directory (its report lands there as
//! <name>.data); nothing otherwise. KIV_BENCH_CALL_GRAPH=dwarf unwinds
//! through libraries built without frame pointers (larger files);
//! KIV_BENCH_PERF_EVENT=<event> records that event instead of the clock
//! (sched:sched_switch shows where the node's threads wait).
class Profile {
public:
  Profile(pid_t pid, const std::string& name)
  {
    const char* dir = getenv("KIV_BENCH_PROFILE");

    if (!dir || !*dir || pid <= 0) {
      return;
    }

    mFile = std::string(dir) + "/" + name + ".data";
    const char* graph = getenv("KIV_BENCH_CALL_GRAPH");
    std::vector<std::string> args = {"perf", "record", "-q", "-o", mFile};

    if (const char* ev = getenv("KIV_BENCH_PERF_EVENT"); ev && *ev) {
      args.insert(args.end(), {"-e", ev});
    }

    if (graph && *graph) {
      args.insert(args.end(), {"--call-graph", graph});
    } else {
      args.push_back("-g");
    }

    args.insert(args.end(), {"-p", std::to_string(pid)});
    mPid = testpeers::Spawn(
      {.args = args,
       .stdoutFile = mFile + ".out",
       .stderrFile = mFile + ".out"});
    // perf attaches within a moment; its first line tells when it did not
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }

  ~Profile()
  {
    // SIGINT lets perf write its file out
    testpeers::StopChild(mPid, std::chrono::seconds(30), SIGINT);

    if (!mFile.empty()) {
      fprintf(stderr, "profile written to %s\n", mFile.c_str());
    }
  }

private:
  std::string mFile;
  pid_t mPid = -1;
};

} // namespace kiv::bench
