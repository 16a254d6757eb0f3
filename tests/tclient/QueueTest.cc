#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tclient/ThreadSafeQueue.hh"

using tclient::ThreadSafeQueue;
using tclient::WaitableQueue;

namespace {
// Counts live instances, so that in-place construction and destruction can
// be checked.
struct Tracked {
  static std::atomic<int> live;
  int64_t value;
  std::string text;
  Tracked(int64_t v, std::string t) : value(v), text(std::move(t)) { live++; }
  ~Tracked() { live--; }
};
std::atomic<int> Tracked::live{0};
}  // namespace

TEST(ThreadSafeQueue, BlockBoundariesAndSequenceNumbers) {
  constexpr size_t N = 4;
  {
    ThreadSafeQueue<Tracked, N> q;
    auto it = q.begin();
    EXPECT_EQ(it.seq(), 0);
    for (int64_t i = 0; i < 10; i++) {
      EXPECT_EQ(q.emplace_back(i, "v" + std::to_string(i)), i);
    }
    EXPECT_EQ(q.size(), 10u);
    EXPECT_EQ(Tracked::live.load(), 10);
    EXPECT_EQ(q.getNextSequenceNumber(), 10);

    // Iterator walks across block boundaries (slot N-1 -> slot 0 of next).
    for (int64_t i = 0; i < 10; i++) {
      EXPECT_EQ(it.seq(), i);
      EXPECT_EQ(it.item().value, i);
      EXPECT_EQ(it.item().text, "v" + std::to_string(i));
      it.next();
    }
    // Pops free emptied blocks; numbering continues without a gap.
    for (int64_t i = 0; i < 6; i++) {
      EXPECT_EQ(q.front().value, i);
      q.pop_front();
    }
    EXPECT_EQ(q.size(), 4u);
    EXPECT_EQ(q.begin().seq(), 6);
    EXPECT_EQ(q.begin().item().value, 6);
    EXPECT_EQ(Tracked::live.load(), 4);

    // The iterator kept from before the pops is still valid.
    EXPECT_EQ(q.emplace_back(10, "v10"), 10);
    EXPECT_EQ(it.item().value, 10);

    q.reset();
    EXPECT_EQ(Tracked::live.load(), 0);
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.emplace_back(99, "x"), 0);
    EXPECT_EQ(q.begin().item().value, 99);
  }
  EXPECT_EQ(Tracked::live.load(), 0);  // destructor destroys what is left
}

TEST(ThreadSafeQueue, ExactlyNItemsLinksNextBlock) {
  ThreadSafeQueue<int, 3> q;
  auto it = q.begin();
  q.emplace_back(1);
  q.emplace_back(2);
  q.emplace_back(3);
  for (int i = 0; i < 3; i++) it.next();
  // Stepping past the last slot lands in the freshly linked block.
  q.emplace_back(4);
  EXPECT_EQ(it.item(), 4);
  EXPECT_EQ(it.seq(), 3);
  for (int i = 0; i < 3; i++) q.pop_front();
  EXPECT_EQ(q.front(), 4);
}

TEST(WaitableQueue, BlockingModeAndReset) {
  WaitableQueue<int, 2> q;
  q.setBlockingMode(false);
  auto it = q.begin();
  EXPECT_FALSE(it.itemHasArrived());
  EXPECT_EQ(it.getItemBlockOrNull(), nullptr);  // returns at once

  q.setBlockingMode(true);
  std::thread producer([&] { q.emplace_back(7); });
  int* item = it.getItemBlockOrNull();  // sleeps until the push
  producer.join();
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(*item, 7);
  it.next();

  // A sleeping consumer is released by switching blocking mode off.
  std::atomic<bool> gotNull{false};
  std::thread consumer([&] { gotNull = (it.getItemBlockOrNull() == nullptr); });
  q.setBlockingMode(false);
  consumer.join();
  EXPECT_TRUE(gotNull.load());

  q.reset();
  EXPECT_EQ(q.size(), 0u);
  auto fresh = q.begin();
  EXPECT_EQ(fresh.seq(), 0);
  EXPECT_FALSE(fresh.itemHasArrived());  // highest sequence back to -1
  EXPECT_EQ(q.emplace_back(3), 0);
  EXPECT_TRUE(fresh.itemHasArrived());
}

// Several producers push tagged items; one consumer walks with an iterator
// and pops behind it, across many small blocks. Every producer's items must
// arrive complete and in that producer's order.
TEST(WaitableQueue, ConcurrentProducersKeepOrderAcrossBlocks) {
  constexpr int kProducers = 4;
  constexpr int64_t kPerProducer = 5000;
  WaitableQueue<std::pair<int, int64_t>, 7> q;
  auto it = q.begin();

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; p++) {
    producers.emplace_back([&q, p] {
      for (int64_t i = 0; i < kPerProducer; i++) q.emplace_back(p, i);
    });
  }

  std::vector<int64_t> nextExpected(kProducers, 0);
  int64_t total = 0;
  bool ordered = true;
  while (total < kProducers * kPerProducer) {
    auto* item = it.getItemBlockOrNull();
    ASSERT_NE(item, nullptr);
    ASSERT_EQ(it.seq(), total);
    if (item->second != nextExpected[item->first]) ordered = false;
    nextExpected[item->first] = item->second + 1;
    it.next();
    q.pop_front();
    total++;
  }
  for (auto& t : producers) t.join();
  EXPECT_TRUE(ordered);
  for (int p = 0; p < kProducers; p++) EXPECT_EQ(nextExpected[p], kPerProducer);
  EXPECT_EQ(q.size(), 0u);
}

// Two consumer positions on one queue (like "next to write" and "next to
// acknowledge"): a trailing consumer pops only what the leading one passed.
TEST(WaitableQueue, TwoPositionsWithConcurrentPops) {
  constexpr int64_t kItems = 20000;
  WaitableQueue<std::unique_ptr<int64_t>, 13> lead;
  ThreadSafeQueue<int64_t, 13> handoff;
  WaitableQueue<int64_t, 13> passed;

  std::thread producer([&] {
    for (int64_t i = 0; i < kItems; i++) lead.emplace_back(std::make_unique<int64_t>(i));
  });
  std::thread leader([&] {
    auto it = lead.begin();
    for (int64_t i = 0; i < kItems; i++) {
      auto* item = it.getItemBlockOrNull();
      if (item == nullptr || **item != i) return;
      it.next();
      passed.emplace_back(i);
    }
  });
  auto pit = passed.begin();
  int64_t popped = 0;
  while (popped < kItems) {
    auto* v = pit.getItemBlockOrNull();
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(*v, popped);
    ASSERT_EQ(*lead.front(), popped);
    lead.pop_front();
    pit.next();
    passed.pop_front();
    handoff.emplace_back(popped);
    popped++;
  }
  producer.join();
  leader.join();
  EXPECT_EQ(lead.size(), 0u);
  EXPECT_EQ(handoff.size(), static_cast<size_t>(kItems));
}

// Plain queue: one thread pushes, another pops; sizes read under both locks.
TEST(ThreadSafeQueue, ConcurrentPushAndPop) {
  constexpr int64_t kItems = 30000;
  ThreadSafeQueue<int64_t, 11> q;
  std::thread producer([&] {
    for (int64_t i = 0; i < kItems; i++) q.emplace_back(i);
  });
  int64_t expected = 0;
  while (expected < kItems) {
    if (q.size() == 0) {
      std::this_thread::yield();
      continue;
    }
    ASSERT_EQ(q.front(), expected);
    q.pop_front();
    expected++;
  }
  producer.join();
  EXPECT_TRUE(q.empty());
}

// A producer pushes runs of items without waking the consumer and wakes it
// once after each run; the consumer, which sleeps whenever it has caught up,
// must still receive every item in order (a lost wake-up leaves it asleep
// and the bounded wait below fails).
TEST(WaitableQueue, QuietRunsWakeTheConsumerOncePerRun) {
  constexpr int kItems = 20000;
  WaitableQueue<int, 7> q;
  std::promise<int> received;
  std::future<int> receivedFuture = received.get_future();
  std::thread consumer([&] {
    auto it = q.begin();
    int expected = 0;
    while (expected < kItems) {
      int* item = it.getItemBlockOrNull();
      if (item == nullptr) break;  // blocking mode switched off: give up
      if (*item != expected) break;
      expected++;
      it.next();
      q.pop_front();
    }
    received.set_value(expected);
  });
  int next = 0;
  int run = 1;
  while (next < kItems) {
    for (int i = 0; i < run && next < kItems; i++) {
      q.emplaceQuietly(next++);
    }
    q.wakeConsumer();
    run = run % 13 + 1;
    if (run == 1) std::this_thread::yield();  // let the consumer catch up and sleep
  }
  bool done = receivedFuture.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!done) q.setBlockingMode(false);  // release the consumer before failing
  consumer.join();
  ASSERT_TRUE(done) << "consumer still asleep with items published";
  EXPECT_EQ(receivedFuture.get(), kItems);
}

// An item pushed quietly is visible to a consumer that looks without
// sleeping; one the consumer sleeps for arrives with the wake.
TEST(WaitableQueue, QuietPushIsPublishedAtOnce) {
  WaitableQueue<int, 2> q;
  auto it = q.begin();
  EXPECT_EQ(q.emplaceQuietly(5), 0);
  EXPECT_TRUE(it.itemHasArrived());
  ASSERT_NE(it.getItemBlockOrNull(), nullptr);
  EXPECT_EQ(it.item(), 5);
  it.next();
  std::promise<int> got;
  std::future<int> gotFuture = got.get_future();
  std::thread consumer([&] {
    int* item = it.getItemBlockOrNull();
    got.set_value(item != nullptr ? *item : -1);
  });
  q.emplaceQuietly(6);
  q.wakeConsumer();
  bool done = gotFuture.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!done) q.setBlockingMode(false);
  consumer.join();
  ASSERT_TRUE(done);
  EXPECT_EQ(gotFuture.get(), 6);
}

// A run moved in under one push lock gets consecutive sequence numbers
// across block boundaries, keeps its order, and leaves its sources moved
// from; popping n items at once destroys exactly those n.
namespace {
struct Movable {
  static int live;
  std::unique_ptr<int> value;
  explicit Movable(int v) : value(new int(v)) { live++; }
  Movable(Movable&& other) noexcept : value(std::move(other.value)) { live++; }
  ~Movable() { live--; }
};
int Movable::live = 0;
}  // namespace

TEST(WaitableQueue, RunsMoveInAndPopOutInOrder) {
  WaitableQueue<Movable, 3> q;
  auto it = q.begin();
  std::vector<Movable> run;
  run.reserve(7);
  for (int i = 0; i < 7; i++) run.emplace_back(i);
  EXPECT_EQ(q.moveQuietly(run.begin(), run.begin()), -1);  // empty run: nothing published
  EXPECT_FALSE(it.itemHasArrived());
  EXPECT_EQ(q.moveQuietly(run.begin(), run.end()), 6);
  EXPECT_EQ(Movable::live, 14);
  for (const Movable& m : run) EXPECT_EQ(m.value, nullptr);  // moved from
  run.clear();
  EXPECT_EQ(q.emplaceQuietly(7), 7);
  for (int i = 0; i < 8; i++) {
    ASSERT_TRUE(it.itemHasArrived()) << i;
    EXPECT_EQ(it.seq(), i);
    EXPECT_EQ(*it.item().value, i);
    it.next();
  }
  EXPECT_FALSE(it.itemHasArrived());
  EXPECT_EQ(Movable::live, 8);
  q.pop_front(5);
  EXPECT_EQ(Movable::live, 3);
  EXPECT_EQ(q.size(), 3u);
  EXPECT_EQ(*q.front().value, 5);
  q.pop_front(3);
  EXPECT_EQ(q.size(), 0u);
  EXPECT_EQ(Movable::live, 0);
}
