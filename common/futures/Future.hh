#pragma once
// Promise / Future / SemiFuture over one shared state.
//
// - A Promise fulfils the state once (value, exception or Try). A promise
//   destroyed unfulfilled fulfils it with BrokenPromise.
// - A Future may carry an executor. Continuations (thenValue, thenTry,
//   thenError) of a Future without executor run inline: on the thread that
//   fulfils the promise, or on the attaching thread when the result is
//   already there. via(executor) makes later continuations run as tasks of
//   that executor; the future a continuation returns keeps the executor.
// - A SemiFuture has no executor and takes no continuations; via() turns it
//   into a Future.
// - get() waits, consumes the future (valid() turns false) and returns the
//   value or rethrows the stored exception. Any operation on a consumed or
//   moved-from future raises FutureInvalid (a std::future_error no_state).
// - collectAll() waits for many futures at once without a helper thread;
//   within() fails a future with FutureTimeout when it is not fulfilled in
//   time.
#include "common/futures/Exceptions.hh"
#include "common/futures/Executor.hh"
#include "common/futures/Function.hh"
#include "common/futures/Timekeeper.hh"
#include "common/futures/Try.hh"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace kiv::futures {

template <class T>
class Promise;
template <class T>
class Future;
template <class T>
class SemiFuture;

template <class T>
struct isFuture : std::false_type {};
template <class T>
struct isFuture<Future<T>> : std::true_type {};
template <class T>
struct isSemiFuture : std::false_type {};
template <class T>
struct isSemiFuture<SemiFuture<T>> : std::true_type {};
template <class T>
inline constexpr bool isFutureOrSemi_v =
    isFuture<std::decay_t<T>>::value || isSemiFuture<std::decay_t<T>>::value;

template <class T>
struct isTry : std::false_type {};
template <class T>
struct isTry<Try<T>> : std::true_type {};

//! Tag selecting the exception type of the typed thenError.
template <class E>
struct tag_t {};
template <class E>
inline constexpr tag_t<E> tag{};

namespace detail {

//! Shared state between one promise and one future.
template <class T>
class Core {
public:
  using Callback = Function<void(Try<T>&&)>;

  Core() = default;
  explicit Core(Try<T>&& t) : mFulfilled(true), mResult(std::move(t)) {}
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  //! Fulfil. Runs (or dispatches) the continuation when one is attached.
  void setResult(Try<T>&& t)
  {
    Callback cb;
    Executor* ex = nullptr;
    {
      std::lock_guard lk(mMutex);
      if (mFulfilled) {
        throw PromiseAlreadySatisfied();
      }
      mFulfilled = true;
      if (mCallback) {
        cb = std::move(mCallback);
        ex = mExecutor;
      } else {
        mResult.emplace(std::move(t));
      }
    }
    if (cb) {
      dispatch(std::move(cb), ex, std::move(t));
    } else {
      mCv.notify_all();
    }
  }

  //! Attach the one continuation; it receives the result on ex (inline when
  //! ex is null).
  void setCallback(Callback cb, Executor* ex)
  {
    std::optional<Try<T>> ready;
    {
      std::lock_guard lk(mMutex);
      if (mHasCallback) {
        throw FutureAlreadyContinued();
      }
      mHasCallback = true;
      if (mFulfilled) {
        ready.emplace(std::move(*mResult));
        mResult.reset();
      } else {
        mCallback = std::move(cb);
        mExecutor = ex;
        return;
      }
    }
    dispatch(std::move(cb), ex, std::move(*ready));
  }

  bool isFulfilled() const
  {
    std::lock_guard lk(mMutex);
    return mFulfilled;
  }

  //! Result present and not handed to a continuation.
  bool hasResult() const
  {
    std::lock_guard lk(mMutex);
    return mResult.has_value();
  }

  void wait() const
  {
    std::unique_lock lk(mMutex);
    mCv.wait(lk, [this] { return mFulfilled; });
  }

  template <class Rep, class Period>
  bool waitFor(std::chrono::duration<Rep, Period> d) const
  {
    std::unique_lock lk(mMutex);
    return mCv.wait_for(lk, d, [this] { return mFulfilled; });
  }

  //! The stored result; waits for it first.
  Try<T>& result()
  {
    wait();
    std::lock_guard lk(mMutex);
    return *mResult;
  }

  //! Moves the stored result out; waits for it first.
  Try<T> take()
  {
    wait();
    std::lock_guard lk(mMutex);
    Try<T> t = std::move(*mResult);
    mResult.reset();
    return t;
  }

private:
  static void dispatch(Callback cb, Executor* ex, Try<T>&& t)
  {
    if (ex == nullptr) {
      cb(std::move(t));
      return;
    }
    // The hop owns the continuation and its input. When the executor refuses
    // the task, the continuation runs here with the refusal as its input;
    // when the executor drops the task unrun, the continuation's own promise
    // breaks.
    struct Hop {
      Hop(Callback c, Try<T>&& r) : cb(std::move(c)), t(std::move(r)) {}
      Callback cb;
      Try<T> t;
      std::atomic<bool> taken{false};
    };
    auto hop = std::make_shared<Hop>(std::move(cb), std::move(t));
    std::exception_ptr refused;
    try {
      ex->add([hop] {
        if (!hop->taken.exchange(true)) {
          hop->cb(std::move(hop->t));
        }
      });
    } catch (...) {
      refused = std::current_exception();
    }
    if (refused && !hop->taken.exchange(true)) {
      hop->cb(Try<T>(std::move(refused)));
    }
  }

  mutable std::mutex mMutex;
  mutable std::condition_variable mCv;
  bool mFulfilled = false;
  bool mHasCallback = false;
  std::optional<Try<T>> mResult;
  Callback mCallback;
  Executor* mExecutor = nullptr;
};

struct FutureAccess;

//! Operations shared by Future and SemiFuture.
template <class T>
class FutureBase {
public:
  using value_type = T;

  FutureBase() = default;
  FutureBase(FutureBase&&) noexcept = default;
  FutureBase& operator=(FutureBase&&) noexcept = default;
  FutureBase(const FutureBase&) = delete;
  FutureBase& operator=(const FutureBase&) = delete;

  //! Refers to a shared state (not consumed, not moved from).
  bool valid() const noexcept { return static_cast<bool>(mCore); }

  //! The result is there now.
  bool isReady() const { return core().hasResult(); }
  bool hasValue() const { return isReady() && core().result().hasValue(); }
  bool hasException() const
  {
    return isReady() && core().result().hasException();
  }

  //! Block until the result is there.
  void wait() const { core().wait(); }

  //! Block up to d; true when the result is there.
  template <class Rep, class Period>
  bool wait(std::chrono::duration<Rep, Period> d) const
  {
    return core().waitFor(d);
  }

  //! Wait and take the result as a Try; consumes the future.
  Try<T> getTry()
  {
    core().wait();
    auto c = std::move(mCore);
    return c->take();
  }

  //! Wait and take the value (or rethrow the exception); consumes the
  //! future.
  T get() { return getTry().value(); }

  //! As get(), but raises FutureTimeout (future left valid) when the result
  //! is not there within d.
  template <class Rep, class Period>
  T get(std::chrono::duration<Rep, Period> d)
  {
    if (!wait(d)) {
      throw FutureTimeout();
    }
    return get();
  }

  //! Wait and look at the result without consuming it.
  Try<T>& result() { return core().result(); }
  T& value() { return result().value(); }

protected:
  friend struct FutureAccess;

  explicit FutureBase(std::shared_ptr<Core<T>> c) : mCore(std::move(c)) {}

  Core<T>& core() const
  {
    if (!mCore) {
      throw FutureInvalid();
    }
    return *mCore;
  }

  std::shared_ptr<Core<T>> mCore;
};

struct FutureAccess {
  template <class T>
  static std::shared_ptr<Core<T>> steal(FutureBase<T>& f)
  {
    if (!f.mCore) {
      throw FutureInvalid();
    }
    return std::move(f.mCore);
  }
  template <class T>
  static Future<T> future(std::shared_ptr<Core<T>> c, Executor* ex)
  {
    return Future<T>(std::move(c), ex);
  }
  template <class T>
  static SemiFuture<T> semi(std::shared_ptr<Core<T>> c)
  {
    return SemiFuture<T>(std::move(c));
  }
};

//! The value type a continuation result R turns into.
template <class R>
struct ContinuationValue {
  using type = lift_unit_t<R>;
};
template <class X>
struct ContinuationValue<Future<X>> {
  using type = X;
};
template <class X>
struct ContinuationValue<SemiFuture<X>> {
  using type = X;
};

//! Call f with the value; a Unit value may go to a callable without
//! arguments.
template <class F, class T>
decltype(auto) invokeValue(F& f, T&& v)
{
  if constexpr (std::is_invocable_v<F&, T&&>) {
    return std::invoke(f, std::forward<T>(v));
  } else {
    static_assert(std::is_same_v<std::decay_t<T>, Unit> &&
                      std::is_invocable_v<F&>,
                  "continuation cannot take this value");
    return std::invoke(f);
  }
}

template <class F, class T>
using value_result_t =
    decltype(invokeValue(std::declval<F&>(), std::declval<T&&>()));

template <class R>
R makeFailed(std::exception_ptr e);

//! Run a continuation and fulfil p with what it gives (a plain value, an
//! exception, or the result of a returned future).
template <class R, class Inner, class F, class In>
void runContinuation(Promise<Inner>& p, F& f, In&& in)
{
  if constexpr (isFutureOrSemi_v<R>) {
    // Exceptions are published after the catch block has ended, so this
    // thread holds no reference to the exception object once a waiter can
    // see it.
    std::exception_ptr err;
    try {
      R inner = std::invoke(f, std::forward<In>(in));
      auto c = FutureAccess::steal(inner);
      c->setCallback(
          [p = std::move(p)](Try<Inner>&& r) mutable { p.setTry(std::move(r)); },
          nullptr);
    } catch (...) {
      err = std::current_exception();
    }
    if (err && p.valid()) {
      p.setException(std::move(err));
    }
  } else {
    p.setTry(makeTryWith([&]() -> R { return std::invoke(f, std::forward<In>(in)); }));
  }
}

} // namespace detail

template <class T>
class Promise {
public:
  Promise() : mCore(std::make_shared<detail::Core<T>>()) {}
  //! A promise without shared state (valid() false).
  static Promise makeEmpty() noexcept { return Promise(nullptr); }

  ~Promise() { breakIfUnfulfilled(); }

  Promise(Promise&& o) noexcept
      : mCore(std::move(o.mCore)), mRetrieved(o.mRetrieved)
  {
  }
  Promise& operator=(Promise&& o) noexcept
  {
    if (this != &o) {
      breakIfUnfulfilled();
      mCore = std::move(o.mCore);
      mRetrieved = o.mRetrieved;
    }
    return *this;
  }
  Promise(const Promise&) = delete;
  Promise& operator=(const Promise&) = delete;

  //! The future of this promise (once); continuations run inline.
  Future<T> getFuture() { return detail::FutureAccess::future<T>(retrieve(), nullptr); }
  SemiFuture<T> getSemiFuture() { return detail::FutureAccess::semi<T>(retrieve()); }

  template <class M>
  void setValue(M&& v)
  {
    setTry(Try<T>(T(std::forward<M>(v))));
  }
  void setValue()
    requires std::is_same_v<T, Unit>
  {
    setTry(Try<T>(Unit{}));
  }
  void setException(std::exception_ptr e) { setTry(Try<T>(std::move(e))); }
  template <class E>
    requires std::is_base_of_v<std::exception, std::decay_t<E>>
  void setException(E&& e)
  {
    setException(std::make_exception_ptr(std::forward<E>(e)));
  }
  void setTry(Try<T>&& t)
  {
    if (!mCore) {
      throw FutureInvalid();
    }
    mCore->setResult(std::move(t));
  }
  //! Fulfil with f's result or exception.
  template <class F>
  void setWith(F&& f)
  {
    setTry(makeTryWith(std::forward<F>(f)));
  }

  bool valid() const noexcept { return static_cast<bool>(mCore); }
  bool isFulfilled() const { return mCore && mCore->isFulfilled(); }

private:
  explicit Promise(std::nullptr_t) noexcept {}

  std::shared_ptr<detail::Core<T>> retrieve()
  {
    if (!mCore) {
      throw FutureInvalid();
    }
    if (mRetrieved) {
      throw FutureAlreadyRetrieved();
    }
    mRetrieved = true;
    return mCore;
  }

  void breakIfUnfulfilled() noexcept
  {
    if (mCore && !mCore->isFulfilled()) {
      try {
        mCore->setResult(Try<T>(std::make_exception_ptr(BrokenPromise())));
      } catch (...) {
        // Continuations catch their own exceptions; nothing can arrive here.
      }
    }
    mCore.reset();
  }

  std::shared_ptr<detail::Core<T>> mCore;
  bool mRetrieved = false;
};

template <class T>
class Future : public detail::FutureBase<T> {
public:
  Future() = default;
  Future(Future&&) noexcept = default;
  Future& operator=(Future&&) noexcept = default;

  //! The executor later continuations run on (null: inline).
  Executor* getExecutor() const noexcept { return mExecutor; }

  //! Continuations attached to the result run as tasks of ex. The executor
  //! must outlive every continuation it is given.
  Future<T> via(Executor* ex) &&
  {
    return Future<T>(detail::FutureAccess::steal<T>(*this), ex);
  }

  //! Drop the executor.
  SemiFuture<T> semi() && { return detail::FutureAccess::semi<T>(detail::FutureAccess::steal<T>(*this)); }

  //! f(Try<T>&&) -> R, Future<R> or SemiFuture<R>; gives Future<R> (R void
  //! gives Future<Unit>). Runs for values and exceptions alike.
  template <class F>
  auto thenTry(F&& f) &&
  {
    using R = std::invoke_result_t<std::decay_t<F>&, Try<T>&&>;
    using Inner = typename detail::ContinuationValue<R>::type;
    Promise<Inner> p;
    Future<Inner> out = p.getFuture().via(mExecutor);
    auto c = detail::FutureAccess::steal<T>(*this);
    c->setCallback(
        [p = std::move(p), f = std::forward<F>(f)](Try<T>&& t) mutable {
          detail::runContinuation<R, Inner>(p, f, std::move(t));
        },
        mExecutor);
    return out;
  }

  //! f(T&&) -> R, Future<R> or SemiFuture<R> (f() for Future<Unit>); runs
  //! only for a value, an exception passes on to the returned future.
  template <class F>
  auto thenValue(F&& f) &&
  {
    using R = detail::value_result_t<std::decay_t<F>, T>;
    return std::move(*this).thenTry(
        [f = std::forward<F>(f)](Try<T>&& t) mutable -> R {
          if (t.hasException()) {
            if constexpr (isFutureOrSemi_v<R>) {
              return detail::makeFailed<R>(t.exception());
            } else {
              std::rethrow_exception(t.exception());
            }
          }
          return detail::invokeValue(f, std::move(t).value());
        });
  }

  //! f(std::exception_ptr) -> T, Future<T> or SemiFuture<T> (void for
  //! Future<Unit>): recovers from any exception; a value passes through.
  template <class F>
  Future<T> thenError(F&& f) &&
  {
    using R = std::invoke_result_t<std::decay_t<F>&, std::exception_ptr>;
    if constexpr (isFutureOrSemi_v<R>) {
      return std::move(*this).thenTry(
          [f = std::forward<F>(f)](Try<T>&& t) mutable -> R {
            if (t.hasException()) {
              return std::invoke(f, t.exception());
            }
            return R(detail::FutureAccess::future<T>(
                std::make_shared<detail::Core<T>>(std::move(t)), nullptr));
          });
    } else {
      return std::move(*this).thenTry(
          [f = std::forward<F>(f)](Try<T>&& t) mutable -> T {
            if (!t.hasException()) {
              return std::move(t).value();
            }
            if constexpr (std::is_void_v<R>) {
              std::invoke(f, t.exception());
              return T{};
            } else {
              return std::invoke(f, t.exception());
            }
          });
    }
  }

  //! Recovers only from exceptions of type E: f(E&) -> T (void for
  //! Future<Unit>); other exceptions pass on.
  template <class E, class F>
  Future<T> thenError(tag_t<E>, F&& f) &&
  {
    return std::move(*this).thenTry(
        [f = std::forward<F>(f)](Try<T>&& t) mutable -> T {
          if (!t.hasException()) {
            return std::move(t).value();
          }
          try {
            std::rethrow_exception(t.exception());
          } catch (E& e) {
            if constexpr (std::is_void_v<std::invoke_result_t<F&, E&>>) {
              std::invoke(f, e);
              return T{};
            } else {
              return std::invoke(f, e);
            }
          }
        });
  }

  //! Fails with FutureTimeout unless fulfilled within d (measured on tk, the
  //! process-wide timekeeper by default). Keeps the executor.
  template <class Rep, class Period>
  Future<T> within(std::chrono::duration<Rep, Period> d, Timekeeper* tk = nullptr) &&;

  //! Drop the value.
  Future<Unit> unit() &&
  {
    return std::move(*this).thenValue([](T&&) {});
  }

private:
  friend struct detail::FutureAccess;
  Future(std::shared_ptr<detail::Core<T>> c, Executor* ex)
      : detail::FutureBase<T>(std::move(c)), mExecutor(ex)
  {
  }

  Executor* mExecutor = nullptr;
};

template <class T>
class SemiFuture : public detail::FutureBase<T> {
public:
  SemiFuture() = default;
  SemiFuture(SemiFuture&&) noexcept = default;
  SemiFuture& operator=(SemiFuture&&) noexcept = default;
  //! A Future becomes a SemiFuture by dropping its executor.
  SemiFuture(Future<T>&& f) : SemiFuture(std::move(f).semi()) {}

  //! A Future whose continuations run on ex.
  Future<T> via(Executor* ex) &&
  {
    return detail::FutureAccess::future<T>(detail::FutureAccess::steal<T>(*this), ex);
  }

  //! A Future whose continuations run inline on the fulfilling thread.
  Future<T> toUnsafeFuture() && { return std::move(*this).via(nullptr); }

  template <class Rep, class Period>
  SemiFuture<T> within(std::chrono::duration<Rep, Period> d, Timekeeper* tk = nullptr) &&;

private:
  friend struct detail::FutureAccess;
  explicit SemiFuture(std::shared_ptr<detail::Core<T>> c)
      : detail::FutureBase<T>(std::move(c))
  {
  }
};

// ---------------------------------------------------------------------------
// Ready futures

inline Future<Unit> makeFuture()
{
  return detail::FutureAccess::future<Unit>(
      std::make_shared<detail::Core<Unit>>(Try<Unit>(Unit{})), nullptr);
}

template <class T>
  requires(!isTry<std::decay_t<T>>::value &&
           !std::is_same_v<std::decay_t<T>, std::exception_ptr>)
Future<std::decay_t<T>> makeFuture(T&& v)
{
  using V = std::decay_t<T>;
  return detail::FutureAccess::future<V>(
      std::make_shared<detail::Core<V>>(Try<V>(V(std::forward<T>(v)))), nullptr);
}

template <class T>
Future<T> makeFuture(Try<T> t)
{
  return detail::FutureAccess::future<T>(
      std::make_shared<detail::Core<T>>(std::move(t)), nullptr);
}

template <class T>
Future<T> makeFuture(std::exception_ptr e)
{
  return makeFuture<T>(Try<T>(std::move(e)));
}

template <class T, class E>
  requires std::is_base_of_v<std::exception, std::decay_t<E>>
Future<T> makeFuture(const E& e)
{
  return makeFuture<T>(std::make_exception_ptr(e));
}

inline SemiFuture<Unit> makeSemiFuture() { return makeFuture().semi(); }

template <class T>
  requires(!isTry<std::decay_t<T>>::value &&
           !std::is_same_v<std::decay_t<T>, std::exception_ptr>)
SemiFuture<std::decay_t<T>> makeSemiFuture(T&& v)
{
  return makeFuture(std::forward<T>(v)).semi();
}

template <class T>
SemiFuture<T> makeSemiFuture(std::exception_ptr e)
{
  return makeFuture<T>(std::move(e)).semi();
}

template <class T, class E>
  requires std::is_base_of_v<std::exception, std::decay_t<E>>
SemiFuture<T> makeSemiFuture(const E& e)
{
  return makeFuture<T>(std::make_exception_ptr(e)).semi();
}

//! Runs f now on the calling thread; its result, exception or returned
//! future becomes the future.
template <class F>
auto makeFutureWith(F&& f)
{
  return makeFuture().thenValue([f = std::forward<F>(f)]() mutable { return f(); });
}

//! A ready Future<Unit> on ex: via(ex).thenValue(f) runs f on ex.
inline Future<Unit> via(Executor* ex) { return makeFuture().via(ex); }

namespace detail {
template <class R>
R makeFailed(std::exception_ptr e)
{
  using X = typename R::value_type;
  if constexpr (isFuture<R>::value) {
    return makeFuture<X>(std::move(e));
  } else {
    return makeSemiFuture<X>(std::move(e));
  }
}

template <class T>
std::shared_ptr<Core<T>> withinCore(std::shared_ptr<Core<T>> in,
                                    Timekeeper::Clock::duration d, Timekeeper* tk)
{
  struct Ctx {
    Promise<T> p;
    std::atomic<bool> done{false};
  };
  if (tk == nullptr) {
    tk = &Timekeeper::global();
  }
  auto ctx = std::make_shared<Ctx>();
  auto out = ctx->p.getSemiFuture();
  auto id = tk->after(d, [ctx] {
    if (!ctx->done.exchange(true)) {
      ctx->p.setException(FutureTimeout());
    }
  });
  in->setCallback(
      [ctx, tk, id](Try<T>&& t) {
        if (!ctx->done.exchange(true)) {
          tk->cancel(id);
          ctx->p.setTry(std::move(t));
        }
      },
      nullptr);
  return FutureAccess::steal<T>(out);
}
} // namespace detail

template <class T>
template <class Rep, class Period>
Future<T> Future<T>::within(std::chrono::duration<Rep, Period> d, Timekeeper* tk) &&
{
  auto ex = mExecutor;
  auto c = detail::withinCore<T>(
      detail::FutureAccess::steal<T>(*this),
      std::chrono::duration_cast<Timekeeper::Clock::duration>(d), tk);
  return Future<T>(std::move(c), ex);
}

template <class T>
template <class Rep, class Period>
SemiFuture<T> SemiFuture<T>::within(std::chrono::duration<Rep, Period> d, Timekeeper* tk) &&
{
  return SemiFuture<T>(detail::withinCore<T>(
      detail::FutureAccess::steal<T>(*this),
      std::chrono::duration_cast<Timekeeper::Clock::duration>(d), tk));
}

//! A future fulfilled after d (on the timekeeper's thread).
template <class Rep, class Period>
SemiFuture<Unit> sleep(std::chrono::duration<Rep, Period> d, Timekeeper* tk = nullptr)
{
  if (tk == nullptr) {
    tk = &Timekeeper::global();
  }
  Promise<Unit> p;
  auto f = p.getSemiFuture();
  tk->after(std::chrono::duration_cast<Timekeeper::Clock::duration>(d),
            [p = std::move(p)]() mutable { p.setValue(); });
  return f;
}

// ---------------------------------------------------------------------------
// collectAll

//! All results of [first, last) (futures or semi-futures, moved from), in
//! input order, once every one is there. Never fails itself.
template <class InputIt>
auto collectAll(InputIt first, InputIt last)
    -> SemiFuture<std::vector<Try<typename std::iterator_traits<InputIt>::value_type::value_type>>>
{
  using T = typename std::iterator_traits<InputIt>::value_type::value_type;
  struct Ctx {
    std::vector<Try<T>> results;
    std::atomic<std::size_t> left{0};
    Promise<std::vector<Try<T>>> p;
  };
  auto ctx = std::make_shared<Ctx>();
  auto out = ctx->p.getSemiFuture();
  std::vector<std::shared_ptr<detail::Core<T>>> cores;
  for (; first != last; ++first) {
    cores.push_back(detail::FutureAccess::steal<T>(*first));
  }
  if (cores.empty()) {
    ctx->p.setValue(std::vector<Try<T>>());
    return out;
  }
  ctx->results.resize(cores.size());
  ctx->left.store(cores.size());
  for (std::size_t i = 0; i < cores.size(); ++i) {
    cores[i]->setCallback(
        [ctx, i](Try<T>&& t) {
          ctx->results[i] = std::move(t);
          if (ctx->left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            ctx->p.setValue(std::move(ctx->results));
          }
        },
        nullptr);
  }
  return out;
}

template <class C>
  requires(!isFutureOrSemi_v<C>)
auto collectAll(C&& c)
{
  return collectAll(std::begin(c), std::end(c));
}

//! Variadic form: a tuple of the Try of each argument.
template <class... Fs>
  requires(sizeof...(Fs) > 0 && (isFutureOrSemi_v<Fs> && ...))
auto collectAll(Fs&&... fs)
    -> SemiFuture<std::tuple<Try<typename std::decay_t<Fs>::value_type>...>>
{
  using Tuple = std::tuple<Try<typename std::decay_t<Fs>::value_type>...>;
  struct Ctx {
    Tuple results;
    std::atomic<std::size_t> left{sizeof...(Fs)};
    Promise<Tuple> p;
  };
  auto ctx = std::make_shared<Ctx>();
  auto out = ctx->p.getSemiFuture();
  auto cores = std::make_tuple(detail::FutureAccess::steal(fs)...);
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (std::get<I>(cores)->setCallback(
         [ctx](auto&& t) {
           std::get<I>(ctx->results) = std::move(t);
           if (ctx->left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
             ctx->p.setValue(std::move(ctx->results));
           }
         },
         nullptr),
     ...);
  }(std::index_sequence_for<Fs...>{});
  return out;
}

} // namespace kiv::futures
