// Callbacks that fulfil futures: one promise per staged request, fulfilled in
// request order on the callback thread.
#pragma once

#include <future>

#include "common/futures/Future.hh"
#include "tclient/TCallback.hh"
#include "tclient/ThreadSafeQueue.hh"

namespace tclient {

// Future type of follyExecute: the project's own futures layer, whose
// continuations attached without an executor run on the callback thread.
template <typename T>
using FollyFuture = kiv::futures::Future<T>;
template <typename T>
using FollyPromise = kiv::futures::Promise<T>;

class FutureHandler : public TCallback {
public:
  FutureHandler() = default;
  // Promises never fulfilled break: their waiters get std::future_error with
  // std::future_errc::broken_promise.
  ~FutureHandler() override;
  FutureHandler(const FutureHandler&) = delete;
  FutureHandler& operator=(const FutureHandler&) = delete;

  std::future<redisReplyPtr> stage();
  void handleResponse(redisReplyPtr&& reply) override;

private:
  ThreadSafeQueue<std::promise<redisReplyPtr>, 5000> promises;
};

class FollyFutureHandler : public TCallback {
public:
  FollyFutureHandler() = default;
  // Unfulfilled promises complete their futures with BrokenPromise.
  ~FollyFutureHandler() override;
  FollyFutureHandler(const FollyFutureHandler&) = delete;
  FollyFutureHandler& operator=(const FollyFutureHandler&) = delete;

  FollyFuture<redisReplyPtr> stage();
  void handleResponse(redisReplyPtr&& reply) override;

private:
  ThreadSafeQueue<FollyPromise<redisReplyPtr>, 5000> promises;
};

}  // namespace tclient
