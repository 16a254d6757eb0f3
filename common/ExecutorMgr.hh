#pragma once
// Task fan-out over one of two executors: the own ThreadPool or the named
// I/O thread pool of the futures layer (the "folly" executor). PushTask
// hands back an OpaqueFuture, which hides which kind of future holds the
// result.
#include "common/ThreadPool.hh"
#include "common/futures/Future.hh"
#include "common/futures/IOThreadPoolExecutor.hh"

#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace kiv::common {

enum class ExecutorType : unsigned char {
  kThreadPool = 0,
  kFollyExecutor = 1,
};

//! "folly" (exact) gives kFollyExecutor, every other text kThreadPool.
inline ExecutorType GetExecutorType(std::string_view name)
{
  return name == "folly" ? ExecutorType::kFollyExecutor : ExecutorType::kThreadPool;
}

//! The result of a task, held in a standard future or in a future of the
//! futures layer. getValue() consumes it; afterwards every operation but
//! valid() raises std::future_error with the no_state code.
template <typename T>
class OpaqueFuture {
  struct base_future_holder {
    virtual ~base_future_holder() = default;
    virtual T getValue() = 0;
    virtual bool valid() const = 0;
    virtual bool ready() const = 0;
    virtual void wait() = 0;
  };

  template <typename F>
  struct future_holder;

  template <typename U>
  struct future_holder<std::future<U>> final : base_future_holder {
    explicit future_holder(std::future<U>&& f) : fut_(std::move(f)) {}
    T getValue() override { return fut_.get(); }
    bool valid() const override { return fut_.valid(); }
    bool ready() const override
    {
      return fut_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }
    void wait() override { fut_.wait(); }
    std::future<U> fut_;
  };

  template <typename U>
  struct future_holder<kiv::futures::Future<U>> final : base_future_holder {
    explicit future_holder(kiv::futures::Future<U>&& f) : fut_(std::move(f)) {}
    T getValue() override
    {
      if constexpr (std::is_void_v<T>) {
        fut_.get();
      } else {
        return fut_.get();
      }
    }
    bool valid() const override { return fut_.valid(); }
    bool ready() const override { return fut_.isReady(); }
    void wait() override { fut_.wait(); }
    kiv::futures::Future<U> fut_;
  };

public:
  explicit OpaqueFuture(std::future<T>&& f)
      : fut_holder(std::make_unique<future_holder<std::future<T>>>(std::move(f)))
  {
  }
  explicit OpaqueFuture(kiv::futures::Future<kiv::futures::lift_unit_t<T>>&& f)
      : fut_holder(std::make_unique<
                   future_holder<kiv::futures::Future<kiv::futures::lift_unit_t<T>>>>(
            std::move(f)))
  {
  }
  OpaqueFuture(OpaqueFuture&&) noexcept = default;
  OpaqueFuture& operator=(OpaqueFuture&&) noexcept = default;
  OpaqueFuture(const OpaqueFuture&) = delete;
  OpaqueFuture& operator=(const OpaqueFuture&) = delete;

  //! Wait and return the task's result, or raise the task's exception.
  T getValue() { return fut_holder->getValue(); }
  bool valid() const { return fut_holder && fut_holder->valid(); }
  bool ready() const { return fut_holder->ready(); }
  void wait() { fut_holder->wait(); }

private:
  std::unique_ptr<base_future_holder> fut_holder;
};

class ExecutorMgr {
public:
  //! kThreadPool: ThreadPool(n, hardware threads, 10 s, 12 samples, 10,
  //! "default"); kFollyExecutor: IOThreadPoolExecutor of n threads named
  //! "IOThreadPool<i>". Any other type leaves no executor: PushTask then
  //! raises "Invalid executor type".
  ExecutorMgr(ExecutorType type, std::size_t n);
  //! By name: "folly" (exact) or anything else (the own pool).
  ExecutorMgr(std::string_view type, std::size_t n);
  ExecutorMgr(ExecutorMgr&&) noexcept = default;
  ExecutorMgr& operator=(ExecutorMgr&&) noexcept = default;
  ExecutorMgr(const ExecutorMgr&) = delete;
  ExecutorMgr& operator=(const ExecutorMgr&) = delete;
  //! Lets go of the executor: the last holder stops it after every queued
  //! task has run.
  ~ExecutorMgr() = default;

  template <typename F>
  auto PushTask(F&& f) -> OpaqueFuture<std::invoke_result_t<std::decay_t<F>&>>
  {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    if (auto* folly = std::get_if<std::shared_ptr<kiv::futures::Executor>>(&mExecutor);
        folly && *folly) {
      auto fut = kiv::futures::makeFuture()
                     .via(folly->get())
                     .thenValue([func = std::forward<F>(f)]() mutable { return func(); });
      return OpaqueFuture<R>(std::move(fut));
    }
    if (auto* pool = std::get_if<std::shared_ptr<ThreadPool>>(&mExecutor);
        pool && *pool) {
      auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
      return OpaqueFuture<R>((*pool)->PushTask(task));
    }
    throw std::runtime_error("Invalid executor type");
  }

  //! The executor in use; nullopt when there is none.
  std::optional<ExecutorType> GetType() const;
  //! Threads of the executor (the pool's current worker count).
  std::size_t GetThreadCount() const;

  //! Stop the own pool / join the I/O pool now: every queued task runs
  //! first. Tasks pushed afterwards are refused (their futures fail).
  void Shutdown();

private:
  std::variant<std::shared_ptr<kiv::futures::Executor>, std::shared_ptr<ThreadPool>>
      mExecutor;
};

} // namespace kiv::common
