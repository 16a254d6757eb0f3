// Pipelined SET and HSET throughput of one client against a local
// redis-server started here, next to redis-benchmark on the same server in
// the same run; prints the ratios.
//
// Like with like: one connection on both sides; the same commands as
// redis-benchmark sends without -r ("SET key:__rand_int__ <3 bytes>",
// "HSET myhash element:__rand_int__ <3 bytes>"), the key and field written
// once before the first timed run; the same number of requests per run; the
// same redis-server. redis-benchmark pipelines 64 requests at a time (-P 64);
// the client pipelines whatever its callers have staged, up to its
// back-pressure limit (printed below). Runs alternate their order from round
// to round (client first, then redis-benchmark first) and the ratio of each
// command is the median of its rounds' ratios.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "tclient/TClient.hh"
#include "tests/tclient/TestServers.hh"

using namespace tclient;

namespace {

constexpr int kReferencePipeline = 64;
// redis-benchmark's key and hash field when no -r is given.
constexpr const char* kKey = "key:__rand_int__";
constexpr const char* kField = "element:__rand_int__";

class CountingCallback : public TCallback {
public:
  void handleResponse(redisReplyPtr&& reply) override {
    if (!reply || reply->type == REDIS_REPLY_ERROR) failures++;
    if (++count == target) {
      std::lock_guard<std::mutex> lock(mtx);
      cv.notify_all();
    }
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mtx);
    cv.wait(lock, [&] { return count.load() >= target; });
  }
  std::atomic<size_t> count{0};
  std::atomic<size_t> failures{0};
  size_t target = 0;
  std::mutex mtx;
  std::condition_variable cv;
};

double clientRate(TClient& client, const std::string& command, size_t n) {
  CountingCallback cb;
  cb.target = n;
  const std::string key = kKey;
  const std::string field = kField;
  const std::string value(3, 'x');  // redis-benchmark's default 3-byte payload
  const bool set = command == "SET";
  auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < n; i++) {
    if (set) {
      client.execute(&cb, EncodedRequest::make("SET", key, value));
    } else {
      client.execute(&cb, EncodedRequest::make("HSET", "myhash", field, value));
    }
  }
  cb.wait();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (cb.failures > 0) std::cerr << command << ": " << cb.failures << " failed replies\n";
  return static_cast<double>(n) / secs;
}

// Requests per second that redis-benchmark reports for one test.
double benchmarkRate(int port, const std::string& test, size_t n) {
  std::string cmd = "redis-benchmark -h 127.0.0.1 -p " + std::to_string(port) + " -c 1 -P " +
                    std::to_string(kReferencePipeline) + " -d 3 -n " + std::to_string(n) + " -t " +
                    test + " --csv 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return 0;
  char line[512];
  double rate = 0;
  while (fgets(line, sizeof(line), p) != nullptr) {
    std::string l(line);
    // "SET","123456.79",...  (first line is the header)
    if (l.rfind("\"test\"", 0) == 0) continue;
    size_t q1 = l.find("\",\"");
    if (q1 == std::string::npos) continue;
    rate = std::atof(l.c_str() + q1 + 3);
  }
  pclose(p);
  return rate;
}

// Processor time (user + system) of this process, or of its waited-for
// children, in seconds.
double cpuSeconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The server's count of socket reads so far ("total_reads_processed" of
// INFO stats), -1 when it cannot be read.
double serverReads(TClient& client) {
  redisReplyPtr reply = client.exec("INFO", "stats").get();
  if (!reply || reply->type != REDIS_REPLY_STRING) return -1;
  std::string text(reply->str, reply->len);
  const std::string name = "total_reads_processed:";
  size_t pos = text.find(name);
  if (pos == std::string::npos) return -1;
  return std::atof(text.c_str() + pos + name.size());
}

double loadAverage() {
  double load = 0;
  FILE* f = std::fopen("/proc/loadavg", "r");
  if (f != nullptr) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  return load;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t m = v.size() / 2;
  return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 500000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (n == 0 || rounds <= 0) {
    std::cerr << "usage: tclient-bench [requests per run] [rounds]\n";
    return 2;
  }
  testpeers::RedisServer server;
  if (!server.start()) {
    std::cerr << "redis-server did not start\n";
    return 1;
  }
  Options opts;
  opts.retryStrategy = RetryStrategy::InfiniteRetries();
  const BackpressureStrategy backpressure = opts.backpressureStrategy;
  TClient client("127.0.0.1", server.port, std::move(opts));
  if (!client.checkConnection(std::chrono::seconds(10)).ok()) {
    std::cerr << "client could not connect\n";
    return 1;
  }
  // The key and the hash field exist before the first timed run; this is
  // also the client's warm-up.
  clientRate(client, "SET", n / 10 + 1);
  clientRate(client, "HSET", n / 10 + 1);

  std::printf(
      "%zu requests per run, one connection each side; redis-benchmark -P %d, client "
      "pipeline up to %s requests; load average %.2f\n",
      n, kReferencePipeline,
      backpressure.active() ? std::to_string(backpressure.getRequestLimit()).c_str() : "unbounded",
      loadAverage());
  // cpu ns: processor time per request of the client process (all its
  // threads) and of the redis-benchmark process. req/read: requests per
  // socket read of the server, i.e. how many requests arrived together.
  std::printf("%-5s %-6s %14s %18s %8s %6s %9s %9s %7s %7s\n", "round", "cmd", "tclient req/s",
              "redis-benchmark/s", "ratio", "load", "cpu ns/tc", "cpu ns/rb", "rq/rd tc",
              "rq/rd rb");
  const std::vector<std::string> commands = {"SET", "HSET"};
  std::vector<std::vector<double>> ratios(commands.size());
  for (int round = 1; round <= rounds; round++) {
    for (size_t c = 0; c < commands.size(); c++) {
      const std::string& cmd = commands[c];
      std::string test = cmd == "SET" ? "set" : "hset";
      double ours = 0;
      double ref = 0;
      double ourCpu = 0;
      double refCpu = 0;
      double ourReads = 0;
      double refReads = 0;
      auto runClient = [&] {
        double reads = serverReads(client);
        double before = cpuSeconds(RUSAGE_SELF);
        ours = clientRate(client, cmd, n);
        ourCpu = cpuSeconds(RUSAGE_SELF) - before;
        ourReads = serverReads(client) - reads;
      };
      auto runReference = [&] {
        double reads = serverReads(client);
        double before = cpuSeconds(RUSAGE_CHILDREN);
        ref = benchmarkRate(server.port, test, n);
        refCpu = cpuSeconds(RUSAGE_CHILDREN) - before;
        refReads = serverReads(client) - reads;
      };
      if (round % 2 == 1) {
        runClient();
        runReference();
      } else {
        runReference();
        runClient();
      }
      double ratio = ref > 0 ? ours / ref : 0.0;
      ratios[c].push_back(ratio);
      const double perRun = static_cast<double>(n);
      std::printf("%-5d %-6s %14.0f %18.0f %8.2f %6.2f %9.0f %9.0f %7.0f %7.0f\n", round,
                  cmd.c_str(), ours, ref, ratio, loadAverage(), ourCpu * 1e9 / perRun,
                  refCpu * 1e9 / perRun, ourReads > 0 ? perRun / ourReads : 0,
                  refReads > 0 ? perRun / refReads : 0);
      std::fflush(stdout);
    }
  }
  for (size_t c = 0; c < commands.size(); c++) {
    std::printf("median %-6s ratio %.2f over %d rounds\n", commands[c].c_str(), median(ratios[c]),
                rounds);
  }
  return 0;
}
