//------------------------------------------------------------------------------
// Parallel::For(from, to, fn): fn(i) for every i in [from, to), on as many
// threads as the machine has (8 when it reports none); returns when all calls
// have finished. Each thread handles one run of indices in increasing order.
//------------------------------------------------------------------------------
#pragma once

#include <cmath>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace kiv {

class Parallel {
public:
  template <typename Fn>
  static void For(int64_t from, int64_t to, Fn fn)
  {
    unsigned threads = std::thread::hardware_concurrency();

    if (threads == 0) {
      threads = 8;
    }

    int64_t slice = std::llround(static_cast<double>(to + 1) / threads);

    if (slice < 1) {
      slice = 1;
    }

    std::vector<std::thread> workers;
    std::exception_ptr error;
    std::mutex errorMtx;
    auto runRange = [&](int64_t begin, int64_t end) {
      try {
        for (int64_t i = begin; i < end; ++i) {
          fn(i);
        }
      } catch (...) {
        std::lock_guard<std::mutex> lock(errorMtx);

        if (!error) {
          error = std::current_exception();
        }
      }
    };
    int64_t next = from;

    while (workers.size() + 1 < threads && next < to) {
      int64_t end = std::min(to, next + slice);
      workers.emplace_back(runRange, next, end);
      next = end;
    }

    if (next < to) {
      workers.emplace_back(runRange, next, to);
    }

    for (auto& t : workers) {
      t.join();
    }

    // The first error of any thread reaches the caller after all joined
    if (error) {
      std::rethrow_exception(error);
    }
  }
};

} // namespace kiv
