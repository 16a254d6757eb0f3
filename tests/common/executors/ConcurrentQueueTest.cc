#include "common/ConcurrentQueue.hh"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

using kiv::common::ConcurrentQueue;

namespace {

// Consumers blocked in wait_pop while producers push one element at a time:
// every element is taken exactly once and every consumer gets its share, so
// no push leaves an element behind with a consumer still asleep.
TEST(ConcurrentQueue, EveryElementReachesOneWaitingConsumer)
{
  struct Case {
    int consumers;
    int producers;
    int perConsumer;
  };

  for (const Case c : {Case{1, 1, 2000}, Case{8, 1, 500}, Case{16, 4, 300},
                       Case{32, 8, 100}}) {
    ConcurrentQueue<int> q;
    const int total = c.consumers * c.perConsumer;
    std::vector<std::vector<int>> got(c.consumers);
    std::vector<std::thread> threads;

    for (int i = 0; i < c.consumers; ++i) {
      threads.emplace_back([&q, &got, i, &c] {
        for (int k = 0; k < c.perConsumer; ++k) {
          int v = -1;
          q.wait_pop(v);
          got[i].push_back(v);
        }
      });
    }

    for (int p = 0; p < c.producers; ++p) {
      threads.emplace_back([&q, p, total, &c] {
        for (int v = p; v < total; v += c.producers) {
          q.push(v);
        }
      });
    }

    for (auto& t : threads) {
      t.join();   // a lost wake-up leaves a consumer here for good
    }

    std::vector<int> all;

    for (const auto& g : got) {
      all.insert(all.end(), g.begin(), g.end());
    }

    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), static_cast<size_t>(total)) << c.consumers;

    for (int v = 0; v < total; ++v) {
      ASSERT_EQ(all[v], v) << "consumers=" << c.consumers;
    }

    EXPECT_TRUE(q.empty());
  }
}

// One producer, elements taken in the order they were pushed.
TEST(ConcurrentQueue, SingleConsumerTakesElementsInOrder)
{
  ConcurrentQueue<int> q;
  std::vector<int> got;
  std::thread consumer([&] {
    for (int k = 0; k < 1000; ++k) {
      int v = -1;
      q.wait_pop(v);
      got.push_back(v);
    }
  });

  for (int v = 0; v < 1000; ++v) {
    q.push(v);
  }

  consumer.join();

  for (int v = 0; v < 1000; ++v) {
    ASSERT_EQ(got[v], v);
  }
}

} // namespace
