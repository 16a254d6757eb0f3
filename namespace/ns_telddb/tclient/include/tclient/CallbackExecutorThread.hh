// The thread that hands replies to their callbacks, one after another, in the
// order of the requests.
#pragma once

#include "tclient/AssistedThread.hh"
#include "tclient/TCallback.hh"
#include "tclient/ThreadSafeQueue.hh"

namespace tclient {

struct PendingCallback {
  PendingCallback(TCallback* cb, redisReplyPtr&& r) : callback(cb), reply(std::move(r)) {}

  TCallback* callback;
  redisReplyPtr reply;
};

class CallbackExecutorThread {
public:
  // Starts the delivering thread.
  CallbackExecutorThread();
  // Delivers every pair already staged, then stops the thread.
  ~CallbackExecutorThread();
  CallbackExecutorThread(const CallbackExecutorThread&) = delete;
  CallbackExecutorThread& operator=(const CallbackExecutorThread&) = delete;

  // One producer at a time (the connection core).
  void stage(TCallback* callback, redisReplyPtr&& response);
  // Stages without waking the thread; the producer calls wake() after a
  // run of such pairs.
  void stageQuietly(TCallback* callback, redisReplyPtr&& response);
  void wake();

private:
  void main(ThreadAssistant& assistant);

  WaitableQueue<PendingCallback, 5000> pendingCallbacks;
  AssistedThread thread;
};

}  // namespace tclient
