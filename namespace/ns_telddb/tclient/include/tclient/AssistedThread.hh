// The key-value client's own stoppable thread: the body receives a
// ThreadAssistant, polls its stop flag and sleeps through wait_for().
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace tclient {

class ThreadAssistant {
public:
  explicit ThreadAssistant(bool flag) : stopFlag(flag) {}

  bool terminationRequested() const { return stopFlag.load(); }

  void requestTermination() {
    std::lock_guard<std::mutex> lock(mtx);
    stopFlag = true;
    notifier.notify_all();
  }

  void reset() { stopFlag = false; }

  // Interruptible sleep: returns early when a stop is requested.
  template <typename Rep, typename Period>
  void wait_for(std::chrono::duration<Rep, Period> duration) {
    std::unique_lock<std::mutex> lock(mtx);
    if (stopFlag) {
      return;
    }
    notifier.wait_for(lock, duration);
  }

private:
  friend class AssistedThread;
  std::atomic<bool> stopFlag;
  std::mutex mtx;
  std::condition_variable notifier;
};

class AssistedThread {
public:
  AssistedThread() : assistant(true), joined(true) {}
  virtual ~AssistedThread() { join(); }

  AssistedThread(const AssistedThread&) = delete;
  AssistedThread& operator=(const AssistedThread&) = delete;

  // Stops and joins a running thread, then starts `f` with the given
  // arguments followed by a reference to the assistant. For a member
  // function: reset(&Class::method, object, extra...).
  template <typename F, typename... Args>
  void reset(F&& f, Args&&... args) {
    join();
    assistant.reset();
    joined = false;
    th = std::thread(std::forward<F>(f), std::forward<Args>(args)..., std::ref(assistant));
  }

  void stop() {
    if (joined) {
      return;
    }
    assistant.requestTermination();
  }

  void blockUntilThreadJoins() {
    if (joined) {
      return;
    }
    if (th.joinable()) {
      th.join();
    }
    joined = true;
  }

  void join() {
    stop();
    blockUntilThreadJoins();
  }

private:
  ThreadAssistant assistant;
  std::atomic<bool> joined;
  std::thread th;
};

}  // namespace tclient
