// First-in-first-out queues built from linked blocks of N in-place items.
// Pushes and pops have separate locks; iterators are plain positions that
// stay valid while items behind them are popped.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

namespace tclient {

template <typename T, size_t N>
struct MemoryBlock {
  static_assert(N > 0, "blocks hold at least one item");

  MemoryBlock() = default;
  MemoryBlock(const MemoryBlock&) = delete;
  MemoryBlock& operator=(const MemoryBlock&) = delete;

  T* getObject(size_t i) { return std::launder(reinterpret_cast<T*>(contents + i * sizeof(T))); }

  std::unique_ptr<MemoryBlock> next;
  // Raw storage for placement construction; left uninitialised on purpose
  // (a block holds thousands of items).
  alignas(T) unsigned char contents[N * sizeof(T)];
};

template <typename T, size_t N>
class ThreadSafeQueue {
  using Block = MemoryBlock<T, N>;

public:
  class Iterator {
  public:
    Iterator() = default;
    Iterator(Block* block, size_t pos, int64_t seq)
        : currentBlock(block), nextPos(pos), sequenceNumber(seq) {}

    T& item() { return *currentBlock->getObject(nextPos); }
    int64_t seq() const { return sequenceNumber; }

    void next() {
      sequenceNumber++;
      nextPos++;
      if (nextPos == N) {
        // The next block was linked when this block's last slot was filled.
        currentBlock = currentBlock->next.get();
        nextPos = 0;
      }
    }

  private:
    Block* currentBlock = nullptr;
    size_t nextPos = 0;
    int64_t sequenceNumber = 0;
  };

  ThreadSafeQueue() : root(new Block), lastBlock(root.get()) {}

  ~ThreadSafeQueue() { reset(); }

  ThreadSafeQueue(const ThreadSafeQueue&) = delete;
  ThreadSafeQueue& operator=(const ThreadSafeQueue&) = delete;

  template <typename... Args>
  int64_t emplace_back(Args&&... args) {
    std::lock_guard<std::mutex> lock(pushMutex);
    return pushLocked(std::forward<Args>(args)...);
  }

  // Moves the items of [first, last) to the back, in order, under one
  // acquisition of the push lock; returns the sequence number of the last
  // one (the number before the first when the range is empty).
  template <typename It>
  int64_t moveToBack(It first, It last) {
    std::lock_guard<std::mutex> lock(pushMutex);
    for (; first != last; ++first) {
      pushLocked(std::move(*first));
    }
    return nextSequenceNumber - 1;
  }

  T& front() {
    std::lock_guard<std::mutex> lock(popMutex);
    return *root->getObject(firstBlockNextToPop);
  }

  void pop_front() {
    std::lock_guard<std::mutex> lock(popMutex);
    popFrontLocked();
  }

  // Pops the n front items (they must exist) under one acquisition of the
  // pop lock.
  void pop_front(size_t n) {
    std::lock_guard<std::mutex> lock(popMutex);
    for (size_t i = 0; i < n; i++) {
      popFrontLocked();
    }
  }

  size_t size() {
    std::lock_guard<std::mutex> lock1(pushMutex);
    std::lock_guard<std::mutex> lock2(popMutex);
    return static_cast<size_t>(nextSequenceNumber - frontSequenceNumber);
  }

  bool empty() { return size() == 0; }

  int64_t getNextSequenceNumber() {
    std::lock_guard<std::mutex> lock(pushMutex);
    return nextSequenceNumber;
  }

  // Position of the front item; read without a lock (no concurrent pops).
  Iterator begin() { return Iterator(root.get(), firstBlockNextToPop, frontSequenceNumber); }

  // Destroys every item, restarts numbering at 0, keeps one fresh block.
  void reset() {
    while (true) {
      std::lock_guard<std::mutex> lock(popMutex);
      if (frontSequenceNumber == nextSequenceNumber) {
        break;
      }
      popFrontLocked();
    }
    std::lock_guard<std::mutex> lock1(pushMutex);
    std::lock_guard<std::mutex> lock2(popMutex);
    frontSequenceNumber = 0;
    nextSequenceNumber = 0;
    firstBlockNextToPop = 0;
    lastBlockNextPos = 0;
    // Free the chain iteratively (a recursive unique_ptr chain could be deep).
    std::unique_ptr<Block> chain = std::move(root);
    while (chain) {
      chain = std::move(chain->next);
    }
    root.reset(new Block);
    lastBlock = root.get();
  }

private:
  template <typename... Args>
  int64_t pushLocked(Args&&... args) {
    new (lastBlock->getObject(lastBlockNextPos)) T(std::forward<Args>(args)...);
    lastBlockNextPos++;
    if (lastBlockNextPos == N) {
      // Link the next block now, so that an iterator that has just consumed
      // the last slot can always step into it.
      lastBlock->next.reset(new Block);
      lastBlock = lastBlock->next.get();
      lastBlockNextPos = 0;
    }
    return nextSequenceNumber++;
  }

  void popFrontLocked() {
    root->getObject(firstBlockNextToPop)->~T();
    firstBlockNextToPop++;
    if (firstBlockNextToPop == N) {
      std::unique_ptr<Block> emptied = std::move(root);
      root = std::move(emptied->next);
      firstBlockNextToPop = 0;
    }
    frontSequenceNumber++;
  }

  std::unique_ptr<Block> root;
  Block* lastBlock;
  size_t firstBlockNextToPop = 0;
  size_t lastBlockNextPos = 0;
  int64_t nextSequenceNumber = 0;
  int64_t frontSequenceNumber = 0;
  std::mutex pushMutex;
  std::mutex popMutex;
};

// ThreadSafeQueue plus what a consumer needs to sleep until the item under
// its iterator has been pushed. One consumer thread at a time.
template <typename T, size_t N>
class WaitableQueue {
public:
  class Iterator {
  public:
    Iterator() = default;
    Iterator(WaitableQueue* q, typename ThreadSafeQueue<T, N>::Iterator it)
        : queue(q), iterator(it) {}

    T& item() { return iterator.item(); }
    int64_t seq() const { return iterator.seq(); }
    void next() { iterator.next(); }

    bool itemHasArrived() const { return queue->highestSequence.load() >= seq(); }

    // A sleeping consumer announces itself in `sleepers` (under mtx) before
    // it looks at the arrival a last time; a producer looks at `sleepers`
    // after publishing its item. Both sides use sequentially consistent
    // operations, so either the consumer sees the item or the producer sees
    // the sleeper and wakes it under mtx: no wake-up is lost, and a push
    // that finds no sleeper takes no lock but its push lock.
    void blockUntilItemHasArrived() {
      std::unique_lock<std::mutex> lock(queue->mtx);
      queue->sleepers.fetch_add(1);
      while (queue->blockingMode.load() && !itemHasArrived()) {
        queue->cv.wait(lock);
      }
      queue->sleepers.fetch_sub(1);
    }

    // The item, or null when it has not arrived and blocking mode is off.
    T* getItemBlockOrNull() {
      if (itemHasArrived()) {
        return &item();
      }
      blockUntilItemHasArrived();
      if (itemHasArrived()) {
        return &item();
      }
      return nullptr;
    }

  private:
    WaitableQueue* queue = nullptr;
    typename ThreadSafeQueue<T, N>::Iterator iterator;
  };

  WaitableQueue() = default;
  WaitableQueue(const WaitableQueue&) = delete;
  WaitableQueue& operator=(const WaitableQueue&) = delete;

  // Pushes are serialised by the inner queue's push lock; the item is
  // published through highestSequence once complete. The consumer is woken
  // (under mtx) only when it sleeps or is about to (see
  // Iterator::blockUntilItemHasArrived).
  template <typename... Args>
  int64_t emplace_back(Args&&... args) {
    const int64_t seq = emplaceQuietly(std::forward<Args>(args)...);
    wakeConsumer();
    return seq;
  }

  // Pushes and publishes like emplace_back but leaves a sleeping consumer
  // asleep: a producer that pushes a run of items calls wakeConsumer() once
  // after the run, so the consumer wakes once per run instead of once per
  // item it happens to be waiting for.
  template <typename... Args>
  int64_t emplaceQuietly(Args&&... args) {
    const int64_t seq = queue.emplace_back(std::forward<Args>(args)...);
    publish(seq);
    return seq;
  }

  // Moves a run of items to the back under one push lock and publishes them
  // at once, leaving a sleeping consumer asleep like emplaceQuietly.
  template <typename It>
  int64_t moveQuietly(It first, It last) {
    const int64_t seq = queue.moveToBack(first, last);
    publish(seq);
    return seq;
  }

  // Wakes the consumer if it sleeps or is about to.
  void wakeConsumer() {
    if (sleepers.load() > 0) {
      std::lock_guard<std::mutex> lock(mtx);
      cv.notify_one();
    }
  }

  void setBlockingMode(bool value) {
    std::lock_guard<std::mutex> lock(mtx);
    blockingMode = value;
    cv.notify_one();
  }

  bool getBlockingMode() const { return blockingMode.load(); }

  Iterator begin() { return Iterator(this, queue.begin()); }
  T& front() { return queue.front(); }
  void pop_front() { queue.pop_front(); }
  void pop_front(size_t n) { queue.pop_front(n); }
  size_t size() { return queue.size(); }
  int64_t getNextSequenceNumber() { return queue.getNextSequenceNumber(); }

  void reset() {
    highestSequence = -1;
    queue.reset();
  }

private:
  // Items up to seq are complete (pushes are serialised); concurrent
  // producers may publish out of order, so the highest number wins.
  void publish(int64_t seq) {
    int64_t published = highestSequence.load();
    while (published < seq && !highestSequence.compare_exchange_weak(published, seq)) {
    }
  }

  ThreadSafeQueue<T, N> queue;
  std::atomic<int64_t> highestSequence{-1};
  std::mutex mtx;
  std::condition_variable cv;
  std::atomic<bool> blockingMode{true};
  // Consumers inside blockUntilItemHasArrived (0 or 1: one consumer).
  std::atomic<int> sleepers{0};
};

}  // namespace tclient
