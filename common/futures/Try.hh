#pragma once
// Try<T>: either a value, an exception, or nothing yet. The result type of
// every shared state and the argument of thenTry continuations.
#include "common/futures/Exceptions.hh"

#include <exception>
#include <functional>
#include <type_traits>
#include <utility>
#include <variant>

namespace kiv::futures {

//! The value of futures that carry no value (Future<Unit> stands for a
//! future of void).
struct Unit {
  constexpr bool operator==(const Unit&) const { return true; }
};

template <class T>
struct lift_unit {
  using type = T;
};
template <>
struct lift_unit<void> {
  using type = Unit;
};
template <class T>
using lift_unit_t = typename lift_unit<T>::type;

template <class T>
class Try {
  static_assert(!std::is_reference_v<T>, "Try of a reference");
  static_assert(!std::is_void_v<T>, "use Try<Unit> for no value");

public:
  using element_type = T;

  Try() = default;
  explicit Try(const T& v) : mState(std::in_place_index<1>, v) {}
  explicit Try(T&& v) : mState(std::in_place_index<1>, std::move(v)) {}
  explicit Try(std::exception_ptr e) : mState(std::in_place_index<2>, std::move(e)) {}
  template <class... A>
  explicit Try(std::in_place_t, A&&... a)
      : mState(std::in_place_index<1>, std::forward<A>(a)...) {}

  bool hasValue() const { return mState.index() == 1; }
  bool hasException() const { return mState.index() == 2; }
  bool isEmpty() const { return mState.index() == 0; }

  //! The value; rethrows the stored exception; UsingUninitializedTry when
  //! empty.
  T& value() & {
    throwIfFailed();
    return std::get<1>(mState);
  }
  const T& value() const& {
    throwIfFailed();
    return std::get<1>(mState);
  }
  T&& value() && {
    throwIfFailed();
    return std::move(std::get<1>(mState));
  }

  T& operator*() & { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }

  //! The stored exception (null when there is none).
  std::exception_ptr exception() const {
    return hasException() ? std::get<2>(mState) : std::exception_ptr();
  }

  //! True when the stored exception is an Ex (or derived from it).
  template <class Ex>
  bool hasException() const {
    if (!hasException()) {
      return false;
    }
    try {
      std::rethrow_exception(std::get<2>(mState));
    } catch (const Ex&) {
      return true;
    } catch (...) {
      return false;
    }
  }

  void throwIfFailed() const {
    if (hasException()) {
      std::rethrow_exception(std::get<2>(mState));
    }
    if (isEmpty()) {
      throw UsingUninitializedTry();
    }
  }

private:
  std::variant<std::monostate, T, std::exception_ptr> mState;
};

//! Runs f and captures its result or its exception; a void f gives
//! Try<Unit>.
template <class F>
auto makeTryWith(F&& f) -> Try<lift_unit_t<std::invoke_result_t<F>>> {
  using R = std::invoke_result_t<F>;
  using T = lift_unit_t<R>;
  try {
    if constexpr (std::is_void_v<R>) {
      std::invoke(std::forward<F>(f));
      return Try<T>(Unit{});
    } else {
      return Try<T>(std::invoke(std::forward<F>(f)));
    }
  } catch (...) {
    return Try<T>(std::current_exception());
  }
}

} // namespace kiv::futures
