/*
 * Matches replies to waiting futures purely by order: staging queues a promise at the back, and a
 * response fulfils the one at the front. Requests must therefore be staged in the order their
 * replies will arrive.
 */
#include "tclient/FutureHandler.hh"

namespace tclient {

FutureHandler::~FutureHandler() = default;  // the queue breaks what is left

std::future<redisReplyPtr> FutureHandler::stage() {
  std::promise<redisReplyPtr> prom;
  std::future<redisReplyPtr> fut = prom.get_future();
  promises.emplace_back(std::move(prom));
  return fut;
}

void FutureHandler::handleResponse(redisReplyPtr&& reply) {
  // At least one promise must be staged here; the queue is not checked for being empty.
  promises.front().set_value(std::move(reply));
  promises.pop_front();
}

FollyFutureHandler::~FollyFutureHandler() = default;

FollyFuture<redisReplyPtr> FollyFutureHandler::stage() {
  FollyPromise<redisReplyPtr> prom;
  FollyFuture<redisReplyPtr> fut = prom.getFuture();
  promises.emplace_back(std::move(prom));
  return fut;
}

void FollyFutureHandler::handleResponse(redisReplyPtr&& reply) {
  promises.front().setValue(std::move(reply));
  promises.pop_front();
}

}  // namespace tclient
