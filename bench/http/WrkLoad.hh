#pragma once
// Load rows of the gateway benchmark as users measure a web server: wrk as
// the loopback load client (its own ceiling lies far above both servers)
// and nginx with "worker_processes auto" serving the same bytes.
// Optionally "perf record -g" of a process while one row runs.
#include "tests/peers/Spawn.hh"

#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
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

  //! The master and its workers (the workers serve the requests)
  std::vector<pid_t> Pids() const
  {
    std::vector<pid_t> out;

    if (mPid <= 0) {
      return out;
    }

    out.push_back(mPid);
    std::ifstream in("/proc/" + std::to_string(mPid) + "/task/" +
                     std::to_string(mPid) + "/children");

    for (pid_t p; in >> p;) {
      out.push_back(p);
    }

    return out;
  }

private:
  std::string mDir;
  int mPort;
  pid_t mPid = -1;
};

//! Processor time (user and system, all threads) the processes used so
//! far, in seconds; read before and after a row it gives the time per
//! request, which the machine's other load changes far less than the rate
inline double CpuSeconds(const std::vector<pid_t>& pids, double* user = nullptr)
{
  static const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  double total = 0;

  if (user) {
    *user = 0;
  }

  for (pid_t p : pids) {
    std::ifstream in("/proc/" + std::to_string(p) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // fields after the command name (in parentheses, may hold blanks)
    const size_t close = text.rfind(')');

    if (close == std::string::npos) {
      continue;
    }

    std::istringstream f(text.substr(close + 2));
    std::string field;

    // state is field 3; utime and stime are fields 14 and 15
    for (int i = 3; i < 14 && (f >> field); ++i) {
    }

    unsigned long long utime = 0, stime = 0;
    f >> utime >> stime;
    total += (utime + stime) / tick;

    if (user) {
      *user += utime / tick;
    }
  }

  return total;
}

//! The system calls some processes (all their threads) made over a fixed
//! piece of work, as "strace -f -c" counted them
struct CallCount {
  bool ok = false;
  uint64_t total = 0;
  uint64_t futex = 0;
  uint64_t futexErrors = 0;
  //! calls per system call, most frequent first
  std::vector<std::pair<std::string, uint64_t>> calls;
};

//! Parse the summary table of "strace -c"
inline CallCount ParseStraceSummary(const std::string& text)
{
  CallCount c;
  std::istringstream in(text);

  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::vector<std::string> tok;

    for (std::string t; f >> t;) {
      tok.push_back(t);
    }

    // "% time seconds usecs/call calls [errors] syscall"
    if (tok.size() < 5 || tok.size() > 6 || tok.back() == "total" ||
        tok.back() == "syscall" ||
        !isdigit(static_cast<unsigned char>(tok[0][0]))) {
      continue;
    }

    const uint64_t calls = strtoull(tok[3].c_str(), nullptr, 10);
    const uint64_t errors =
      tok.size() == 6 ? strtoull(tok[4].c_str(), nullptr, 10) : 0;
    c.calls.emplace_back(tok.back(), calls);
    c.total += calls;

    if (tok.back() == "futex") {
      c.futex += calls;
      c.futexErrors += errors;
    }

    c.ok = true;
  }

  std::sort(c.calls.begin(), c.calls.end(),
            [](const auto& a, const auto& b) { return a.second > b.second; });
  return c;
}

//! Count the system calls of pids (every thread, and threads they start)
//! while work runs: "strace -f -c" attached before work starts and stopped
//! after it returned. file: where strace writes its table. With
//! KIV_BENCH_STRACE_FULL=<dir> strace writes every call with its thread and
//! time into that directory instead (for a few requests; nothing is counted
//! then), with KIV_BENCH_STRACE_STACKS=1 also the call stacks.
inline CallCount CountCalls(const std::vector<pid_t>& pids,
                            const std::string& file,
                            const std::function<bool()>& work)
{
  std::vector<std::string> args = {"strace", "-f", "-c", "-o", file};

  const char* full = getenv("KIV_BENCH_STRACE_FULL");

  if (full && *full) {
    args = {"strace", "-f", "-tt", "-o",
            std::string(full) + file.substr(file.rfind('/'))};

    if (const char* k = getenv("KIV_BENCH_STRACE_STACKS"); k && *k == '1') {
      args.push_back("-k");
    }
  }

  for (pid_t p : pids) {
    args.insert(args.end(), {"-p", std::to_string(p)});
  }

  const std::string err = file + ".err";
  pid_t pid = testpeers::Spawn(
    {.args = args, .stdoutFile = err, .stderrFile = err});

  if (pid < 0) {
    return {};
  }

  // strace names each thread it attached to; the list settles quickly
  size_t seen = 0;

  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(err);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    size_t n = 0;

    for (size_t p = 0; (p = text.find("attached", p)) != std::string::npos;
         ++p) {
      ++n;
    }

    if (n > 0 && n == seen) {
      break;
    }

    seen = n;
  }

  const bool worked = work();
  // SIGINT makes strace detach and write its table
  testpeers::StopChild(pid, std::chrono::seconds(30), SIGINT);
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  CallCount c = ParseStraceSummary(text);
  c.ok = c.ok && worked && !(full && *full);
  return c;
}

//! "who: 17.2 calls per GET (futex 3.1, 1.0 of them failed): recvfrom 1.0,
//! ..." for a count over n pieces of work
inline void PrintCalls(const std::string& who, const CallCount& c, double n,
                       const std::string& unit)
{
  if (!c.ok || n <= 0) {
    printf("%s: system calls not counted (strace failed)\n", who.c_str());
    return;
  }

  std::string line;
  char b[96];

  for (const auto& [name, calls] : c.calls) {
    if (calls / n < 0.05) {
      break;
    }

    snprintf(b, sizeof(b), "%s%s %.2f", line.empty() ? "" : ", ",
             name.c_str(), calls / n);
    line += b;
  }

  printf("%s: %.1f system calls per %s, futex %.1f (%.1f failed): %s\n",
         who.c_str(), c.total / n, unit.c_str(), c.futex / n,
         c.futexErrors / n, line.c_str());
}

//! The command words that run a server under callgrind when the variable
//! KIV_BENCH_CALLGRIND names a directory (writable by the server's user;
//! its dumps land there), none otherwise. The machine's other load does not
//! change the instructions a request takes, unlike its time.
inline std::vector<std::string> CallgrindWrap(const std::string& name = "node")
{
  const char* dir = getenv("KIV_BENCH_CALLGRIND");

  if (!dir || !*dir) {
    return {};
  }

  // vgdb lets CallgrindCount zero the counters and dump them around a
  // fixed number of requests
  std::vector<std::string> words = {
    "valgrind", "--tool=callgrind", "--vgdb=yes",
    std::string("--callgrind-out-file=") + dir + "/" + name + ".%p"};
  // KIV_BENCH_CALLGRIND_CALLERS=<n>: each function is counted apart per
  // chain of its n callers, so that every allocation can be named by the
  // call site that makes it (callgrind's --separate-callers)
  if (const char* n = getenv("KIV_BENCH_CALLGRIND_CALLERS"); n && *n) {
    words.push_back(std::string("--separate-callers=") + n);
  }
  return words;
}

//! What a server under callgrind did for a number of requests: its
//! instructions and its heap allocations (calls of malloc, calloc and
//! realloc, operator new included), all its threads
struct CallgrindCounts {
  bool ok = false;
  double instructions = 0;
  double allocations = 0;
  std::string path; // the dump they were read from
};

//! Inclusive instructions (the function and all it calls, every thread) of
//! the first function of the dump at path whose name contains each text,
//! as callgrind_annotate reports them; -1 for a text no function matches
inline std::vector<double> CallgrindInclusive(
  const std::string& path, const std::vector<std::string>& texts)
{
  std::vector<double> out(texts.size(), -1);
  FILE* p = popen(("callgrind_annotate --inclusive=yes --threshold=100 "
                   "--auto=no '" + path + "' 2>/dev/null").c_str(), "r");

  if (!p) {
    return out;
  }

  char buf[8192];

  while (fgets(buf, sizeof(buf), p)) {
    const std::string line = buf;
    std::string count;
    size_t i = line.find_first_not_of(' ');

    for (; i < line.size() && (isdigit((unsigned char) line[i]) || line[i] == ',');
         ++i) {
      if (line[i] != ',') {
        count += line[i];
      }
    }

    if (count.empty()) {
      continue;
    }

    for (size_t t = 0; t < texts.size(); ++t) {
      if (out[t] < 0 && line.find(texts[t]) != std::string::npos) {
        out[t] = strtod(count.c_str(), nullptr);
      }
    }
  }

  pclose(p);
  return out;
}

//! The counts of the dump file path (callgrind's own format: "fn=" and
//! "cfn=" name functions, by "(id) name" the first time and "(id)" after,
//! "calls=<n>" precedes the cost of the call it counts)
inline CallgrindCounts ReadCallgrindDump(const std::string& path)
{
  CallgrindCounts c;
  std::ifstream in(path);
  std::map<std::string, std::string> names;
  bool toAlloc = false;

  for (std::string line; std::getline(in, line);) {
    if (line.rfind("totals:", 0) == 0 || line.rfind("summary:", 0) == 0) {
      c.instructions = strtod(line.c_str() + line.find(':') + 1, nullptr);
      c.ok = true;
    } else if (line.rfind("cfn=", 0) == 0) {
      const std::string ref = line.substr(4);
      const size_t close = ref.find(')');
      std::string name = ref;

      if (ref[0] == '(' && close != std::string::npos) {
        const std::string id = ref.substr(0, close + 1);

        if (close + 2 <= ref.size()) {
          names[id] = ref.substr(close + 2);
        }

        name = names[id];
      }

      // "malloc'caller'..." with separate callers
      name = name.substr(0, name.find('\''));
      toAlloc = name == "malloc" || name == "calloc" || name == "realloc";
    } else if (line.rfind("fn=", 0) == 0) {
      const std::string ref = line.substr(3);
      const size_t close = ref.find(')');

      if (ref[0] == '(' && close != std::string::npos && close + 2 <= ref.size()) {
        names[ref.substr(0, close + 1)] = ref.substr(close + 2);
      }
    } else if (line.rfind("calls=", 0) == 0) {
      if (toAlloc) {
        c.allocations += strtod(line.c_str() + 6, nullptr);
      }

      toAlloc = false;
    }
  }

  return c;
}

//! A step of a request and the function whose inclusive cost is that step
struct CallgrindStep {
  const char* step;
  const char* function;
};

//! Prints, after what, the inclusive instructions per request (count
//! requests in the dump at path) of each step, then the anchor's whole
//! request
inline void PrintCallgrindSteps(const char* what, const std::string& path,
                                const std::vector<CallgrindStep>& steps,
                                double count, const char* anchor,
                                double anchorInstructions)
{
  std::vector<std::string> functions;

  for (const auto& st : steps) {
    functions.push_back(st.function);
  }

  const auto cost = CallgrindInclusive(path, functions);
  printf("%s", what);

  for (size_t i = 0; i < functions.size(); ++i) {
    printf("%s %s %.0f", i ? ";" : "", steps[i].step,
           cost[i] < 0 ? -1.0 : cost[i] / count);
  }

  printf("  %s %.0f\n", anchor, anchorInstructions / count);
}

//! Counts of the server pid (running under CallgrindWrap) for what run
//! makes it do: its counters are zeroed before and dumped after
//! (callgrind_control), so the counts hold nothing else
inline CallgrindCounts CallgrindCount(pid_t pid, const std::string& label,
                                      const std::function<bool()>& run,
                                      const std::string& name = "node")
{
  const char* dir = getenv("KIV_BENCH_CALLGRIND");
  const std::string who = std::to_string(pid);
  CallgrindCounts c;

  if (!dir) {
    return c;
  }

  // valgrind made its pipes for vgdb before the server dropped to its
  // user: they are handed to that user
  struct stat st;

  if (stat(("/proc/" + who).c_str(), &st) == 0) {
    glob_t g;

    if (glob(("/tmp/vgdb-pipe-*-" + who + "-by-*").c_str(), 0, nullptr, &g) == 0) {
      for (size_t i = 0; i < g.gl_pathc; ++i) {
        if (chown(g.gl_pathv[i], st.st_uid, st.st_gid) != 0) {
          perror(g.gl_pathv[i]);
        }
      }

      globfree(&g);
    }
  }

  if (system(("callgrind_control --zero " + who + " >/dev/null 2>&1").c_str()) != 0) {
    return c;
  }

  const bool ran = run();

  if (system(("callgrind_control --dump=" + label + " " + who + " >/dev/null 2>&1").c_str()) !=
      0) {
    return c;
  }

  // the newest dump of the process: node.<pid>.<part>
  std::string newest;
  int best = 0;

  for (int part = 1; part < 1000; ++part) {
    const std::string path = std::string(dir) + "/" + name + "." + who + "." +
                             std::to_string(part);

    if (access(path.c_str(), R_OK) == 0) {
      newest = path;
      best = part;
    } else if (part > best + 1) {
      break;
    }
  }

  c = ReadCallgrindDump(newest);
  c.path = newest;
  c.ok = c.ok && ran;
  return c;
}

//! The instructions of the process pid in the dump callgrind wrote when
//! it ended (KIV_BENCH_CALLGRIND's directory), -1 when there is none
inline double CallgrindTotal(pid_t pid)
{
  const char* dir = getenv("KIV_BENCH_CALLGRIND");
  std::ifstream in(std::string(dir ? dir : ".") + "/node." +
                   std::to_string(pid));

  for (std::string line; std::getline(in, line);) {
    if (line.rfind("totals:", 0) == 0 || line.rfind("summary:", 0) == 0) {
      return strtod(line.c_str() + line.find(':') + 1, nullptr);
    }
  }

  return -1;
}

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
