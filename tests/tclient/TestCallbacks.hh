// Callbacks for client tests: record replies, wait for a count (bounded).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "tclient/Reply.hh"
#include "tclient/TCallback.hh"

// Records every reply; `order` (optional) receives `tag` per delivery, so
// that several callbacks can share one global delivery log.
class RecordingCallback : public tclient::TCallback {
public:
  RecordingCallback() = default;
  RecordingCallback(std::vector<std::string>* log, std::mutex* logMtx, std::string t)
      : order(log), orderMtx(logMtx), tag(std::move(t)) {}

  void handleResponse(tclient::redisReplyPtr&& reply) override {
    if (order != nullptr) {
      std::lock_guard<std::mutex> lock(*orderMtx);
      order->push_back(tag);
    }
    std::lock_guard<std::mutex> lock(mtx);
    replies.push_back(std::move(reply));
    cv.notify_all();
  }

  // Waits up to 20 s for n replies in total.
  bool waitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mtx);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return replies.size() >= n; });
  }

  std::vector<tclient::redisReplyPtr> take() {
    std::lock_guard<std::mutex> lock(mtx);
    return replies;
  }

  size_t count() {
    std::lock_guard<std::mutex> lock(mtx);
    return replies.size();
  }

private:
  std::vector<std::string>* order = nullptr;
  std::mutex* orderMtx = nullptr;
  std::string tag;
  std::mutex mtx;
  std::condition_variable cv;
  std::vector<tclient::redisReplyPtr> replies;
};

// Text of a string, status or error reply; "<null>" for none.
inline std::string replyText(const tclient::redisReplyPtr& r) {
  if (!r) return "<null>";
  return std::string(r->str ? r->str : "", r->len);
}
