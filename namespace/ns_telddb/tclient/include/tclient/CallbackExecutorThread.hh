// The thread that hands replies to their callbacks, one after another, in the
// order of the requests.
#pragma once

#include <vector>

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
  // Adds a pair to the producer's current run: the run is handed to the
  // thread as a whole (one queue lock for all its pairs) by wake(), or
  // before a pair staged with stage(), so the order of delivery stays the
  // order of staging.
  void stageQuietly(TCallback* callback, redisReplyPtr&& response);
  // Hands over the current run and wakes the thread if it sleeps.
  void wake();

private:
  void handOverRun();
  void main(ThreadAssistant& assistant);

  WaitableQueue<PendingCallback, 5000> pendingCallbacks;
  // Producer side only: pairs staged quietly and not yet handed over. Its
  // capacity is kept from run to run.
  std::vector<PendingCallback> run;
  AssistedThread thread;
};

}  // namespace tclient
