#pragma once
// Blocking first-in first-out queue: any thread pushes, consumers wait in
// wait_pop until an element is there.
#include "common/Logging.hh"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <queue>
#include <utility>

namespace kiv::common {

template <typename Data>
class ConcurrentQueue : public LogId {
public:
  ConcurrentQueue() = default;
  ~ConcurrentQueue() override = default;
  ConcurrentQueue(const ConcurrentQueue&) = delete;
  ConcurrentQueue& operator=(const ConcurrentQueue&) = delete;

  //! Append a copy of data and wake one waiter: each element is taken by one
  //! consumer, so waking the others would only make them wait again.
  void push(const Data& data)
  {
    {
      std::lock_guard lk(mMutex);
      queue.push(data);
    }
    mCondVar.notify_one();
  }

  //! Append data (moved) and wake one waiter: each element is taken by one
  //! consumer, so waking the others would only make them wait again.
  void push(Data&& data)
  {
    {
      std::lock_guard lk(mMutex);
      queue.push(std::move(data));
    }
    mCondVar.notify_one();
  }

  //! Wait until an element is there, then move the front one into out.
  void wait_pop(Data& out)
  {
    std::unique_lock lk(mMutex);
    while (queue.empty()) {
      mCondVar.wait(lk);
    }
    kiv_static_debug("%s", "msg=\"wait on concurrent queue signalled\"");
    out = std::move(queue.front());
    queue.pop();
  }

  //! Take the front element when there is one, without waiting.
  bool try_pop(Data& out)
  {
    std::lock_guard lk(mMutex);
    if (queue.empty()) {
      return false;
    }
    out = std::move(queue.front());
    queue.pop();
    return true;
  }

  std::size_t size()
  {
    std::lock_guard lk(mMutex);
    return queue.size();
  }

  bool empty()
  {
    std::lock_guard lk(mMutex);
    return queue.empty();
  }

  //! Drop every element (outside the lock: an element's destructor may do
  //! work of its own, such as breaking a promise).
  void clear()
  {
    std::queue<Data> dropped;
    {
      std::lock_guard lk(mMutex);
      std::swap(dropped, queue);
    }
  }

private:
  std::queue<Data> queue;
  std::mutex mMutex;
  std::condition_variable mCondVar;
};

} // namespace kiv::common
