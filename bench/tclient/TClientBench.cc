// Pipelined SET and HSET throughput of one client against a local
// redis-server started here, next to redis-benchmark (-P 64, one
// connection) on the same server in the same run; prints the ratios.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "tclient/TClient.hh"
#include "tests/tclient/TestServers.hh"

using namespace tclient;

namespace {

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
  std::string value(3, 'x');  // redis-benchmark's default 3-byte payload
  auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < n; i++) {
    std::string key = "key:" + std::to_string(i % 100000);
    if (command == "SET") {
      client.execute(&cb, EncodedRequest::make("SET", key, value));
    } else {
      client.execute(&cb, EncodedRequest::make("HSET", "myhash", key, value));
    }
  }
  cb.wait();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (cb.failures > 0) std::cerr << command << ": " << cb.failures << " failed replies\n";
  return static_cast<double>(n) / secs;
}

// Requests per second that redis-benchmark reports for one test.
double benchmarkRate(int port, const std::string& test, size_t n) {
  std::string cmd = "redis-benchmark -h 127.0.0.1 -p " + std::to_string(port) +
                    " -c 1 -P 64 -n " + std::to_string(n) + " -t " + test + " --csv 2>/dev/null";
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

}  // namespace

int main(int argc, char** argv) {
  size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 500000;
  testpeers::RedisServer server;
  if (!server.start()) {
    std::cerr << "redis-server did not start\n";
    return 1;
  }
  Options opts;
  opts.retryStrategy = RetryStrategy::InfiniteRetries();
  TClient client("127.0.0.1", server.port, std::move(opts));
  if (!client.checkConnection(std::chrono::seconds(10)).ok()) {
    std::cerr << "client could not connect\n";
    return 1;
  }
  clientRate(client, "SET", n / 10);  // warm-up

  std::printf("%-6s %14s %18s %8s\n", "cmd", "tclient req/s", "redis-benchmark/s", "ratio");
  for (std::string cmd : {"SET", "HSET"}) {
    double ours = clientRate(client, cmd, n);
    std::string test = cmd == "SET" ? "set" : "hset";
    double ref = benchmarkRate(server.port, test, n);
    std::printf("%-6s %14.0f %18.0f %8.2f\n", cmd.c_str(), ours, ref, ref > 0 ? ours / ref : 0.0);
  }
  return 0;
}
