#pragma once
// Errors of the futures layer. The promise/future state errors derive from
// std::future_error with the matching standard code, so callers that handle
// standard futures and ours alike can catch one type.
#include <future>
#include <stdexcept>

namespace kiv::futures {

//! A promise was destroyed before it was fulfilled.
class BrokenPromise : public std::future_error {
public:
  BrokenPromise() : std::future_error(std::future_errc::broken_promise) {}
};

//! Operation on a future or promise without a shared state (moved from,
//! already consumed by get() or by a continuation).
class FutureInvalid : public std::future_error {
public:
  FutureInvalid() : std::future_error(std::future_errc::no_state) {}
};

//! A promise was fulfilled twice.
class PromiseAlreadySatisfied : public std::future_error {
public:
  PromiseAlreadySatisfied()
      : std::future_error(std::future_errc::promise_already_satisfied) {}
};

//! getFuture() called twice on one promise.
class FutureAlreadyRetrieved : public std::future_error {
public:
  FutureAlreadyRetrieved()
      : std::future_error(std::future_errc::future_already_retrieved) {}
};

//! A second continuation was attached to one shared state.
class FutureAlreadyContinued : public std::logic_error {
public:
  FutureAlreadyContinued()
      : std::logic_error("future already has a continuation") {}
};

//! within() or a timed get() ran out of time.
class FutureTimeout : public std::runtime_error {
public:
  FutureTimeout() : std::runtime_error("Timed out") {}
};

//! value() of an empty Try.
class UsingUninitializedTry : public std::logic_error {
public:
  UsingUninitializedTry() : std::logic_error("Using uninitialized Try") {}
};

} // namespace kiv::futures
