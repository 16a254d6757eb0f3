#pragma once
// A thread together with its ThreadAssistant. The thread body polls the
// assistant for a stop request and sleeps through it, so a stop request ends
// every sleep at once. Owner side: reset() starts a body (after stopping and
// joining any earlier one), stop() asks for the end, join() asks and waits.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class AssistedThread;

class ThreadAssistant {
public:
  explicit ThreadAssistant(bool flag) : stopFlag(flag) {}
  ThreadAssistant(const ThreadAssistant&) = delete;
  ThreadAssistant& operator=(const ThreadAssistant&) = delete;

  //! Clear the stop flag and the callbacks, ready for a new thread body.
  void reset()
  {
    std::lock_guard lock(mtx);
    stopFlag.store(false, std::memory_order_seq_cst);
    terminationCallbacks.clear();
  }

  //! Ask the thread to end: set the flag, wake every wait_for, run the
  //! termination callbacks in the order they were added (under the lock;
  //! they must not wait on this assistant). Only the first request of a
  //! thread's life has an effect.
  void requestTermination()
  {
    std::lock_guard lock(mtx);
    if (stopFlag.load()) {
      return;
    }
    stopFlag.store(true, std::memory_order_seq_cst);
    notifier.notify_all();
    for (auto& cb : terminationCallbacks) {
      cb();
    }
  }

  //! Add a callback run on the stop request; runs at once when the stop
  //! was already requested.
  void registerCallback(std::function<void()> callable)
  {
    std::lock_guard lock(mtx);
    terminationCallbacks.emplace_back(std::move(callable));
    if (stopFlag.load()) {
      terminationCallbacks.back()();
    }
  }

  void dropCallbacks()
  {
    std::lock_guard lock(mtx);
    terminationCallbacks.clear();
  }

  //! A stop request here also asks other to stop.
  void propagateTerminationSignal(ThreadAssistant& other)
  {
    registerCallback([&other] { other.requestTermination(); });
  }

  bool terminationRequested() const { return stopFlag.load(); }

  //! The deadline of a wait of length from now. A length beyond a century
  //! (a setting from outside can be any number) ends a century from now and
  //! a negative one at now: the deadline never overflows.
  template<typename Rep, typename Period>
  static std::chrono::system_clock::time_point Deadline(
    std::chrono::system_clock::time_point now,
    std::chrono::duration<Rep, Period> length)
  {
    using Seconds = std::chrono::duration<double>;
    using Clock = std::chrono::system_clock;
    constexpr std::chrono::hours kLongest(24 * 365 * 100);
    const Seconds asked = length;
    if (asked >= kLongest) {
      return now + std::chrono::duration_cast<Clock::duration>(kLongest);
    }
    if (asked > Seconds::zero()) {
      return now + std::chrono::duration_cast<Clock::duration>(length);
    }
    return now;
  }

  //! Sleep up to duration unless a stop is requested (at once when it
  //! already was). Waits once: it may return early, so callers check
  //! terminationRequested() and their own deadline afterwards.
  template <typename Rep, typename Period>
  void wait_for(std::chrono::duration<Rep, Period> duration)
  {
    const auto deadline = Deadline(std::chrono::system_clock::now(), duration);
    std::unique_lock lock(mtx);
    if (stopFlag.load()) {
      return;
    }
    notifier.wait_until(lock, deadline);
  }

  //! Sleep until the time point unless a stop is requested.
  template <typename Clock, typename Duration>
  void wait_until(std::chrono::time_point<Clock, Duration> tp)
  {
    std::unique_lock lock(mtx);
    if (stopFlag.load()) {
      return;
    }
    notifier.wait_until(lock, tp);
  }

private:
  std::atomic<bool> stopFlag;
  std::mutex mtx;
  std::condition_variable notifier;
  std::vector<std::function<void()>> terminationCallbacks;
};

class AssistedThread {
public:
  //! No thread yet; the assistant already reports a stop request.
  AssistedThread() : assistant(std::make_unique<ThreadAssistant>(true)), joined(true) {}

  //! join().
  virtual ~AssistedThread() { join(); }

  AssistedThread(const AssistedThread&) = delete;
  AssistedThread& operator=(const AssistedThread&) = delete;

  //! Start a new body after ending any earlier one. The arguments are a
  //! callable and its leading arguments; the assistant comes last:
  //! reset(&Class::method, object) calls object->method(assistant), and
  //! reset(callable) calls callable(assistant).
  template <typename... Args>
  void reset(Args&&... args)
  {
    join();
    assistant->reset();
    joined = false;
    th = std::thread(std::forward<Args>(args)..., std::ref(*assistant));
  }

  //! Ask the body to end, without waiting.
  void stop() { assistant->requestTermination(); }

  //! Ask the body to end and wait for it. Returns at once when no thread
  //! runs.
  void join()
  {
    if (joined) {
      return;
    }
    stop();
    blockUntilThreadJoins();
  }

  //! Wait for the body to end without asking it to.
  void blockUntilThreadJoins()
  {
    if (joined) {
      return;
    }
    th.join();
    joined = true;
  }

  //! Name the running thread (cut to the 15 characters the system allows).
  void setName(const std::string& name)
  {
    if (joined || !th.joinable()) {
      return;
    }
    pthread_setname_np(th.native_handle(), name.substr(0, 15).c_str());
  }

  //! A stop request of this thread also asks other's to stop.
  void propagateTerminationSignal(ThreadAssistant& other)
  {
    assistant->propagateTerminationSignal(other);
  }

  void registerCallback(std::function<void()> callable)
  {
    assistant->registerCallback(std::move(callable));
  }

  void dropCallbacks() { assistant->dropCallbacks(); }

private:
  std::unique_ptr<ThreadAssistant> assistant;
  bool joined;
  std::thread th;
};
