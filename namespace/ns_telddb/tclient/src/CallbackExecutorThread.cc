/*
 * Runs callbacks on a thread of its own, so that the staging thread does not wait for them. Pairs
 * go from `run`, which has no lock and belongs to the staging side, through pendingCallbacks to
 * main(), which delivers them in order. What stageQuietly() took is delivered only after a later
 * stage(), wake() or the destructor.
 */
#include "tclient/CallbackExecutorThread.hh"

namespace tclient {

CallbackExecutorThread::CallbackExecutorThread() {
  thread.reset(&CallbackExecutorThread::main, this);
}

CallbackExecutorThread::~CallbackExecutorThread() {
  handOverRun();
  // Termination is requested before blocking mode is switched off, so that main(), once woken with
  // nothing left, finds the request and returns.
  thread.stop();
  pendingCallbacks.setBlockingMode(false);
  thread.blockUntilThreadJoins();
}

void CallbackExecutorThread::stage(TCallback* callback, redisReplyPtr&& response) {
  // Quietly staged pairs are older and must enter the queue first.
  handOverRun();
  pendingCallbacks.emplace_back(callback, std::move(response));
}

void CallbackExecutorThread::stageQuietly(TCallback* callback, redisReplyPtr&& response) {
  run.emplace_back(callback, std::move(response));
}

void CallbackExecutorThread::wake() {
  handOverRun();
  pendingCallbacks.wakeConsumer();
}

void CallbackExecutorThread::handOverRun() {
  if (run.empty()) {
    return;
  }
  pendingCallbacks.moveQuietly(run.begin(), run.end());
  run.clear();
}

void CallbackExecutorThread::main(ThreadAssistant& assistant) {
  // Delivered pairs are popped in groups (one pop lock per group); a group
  // ends when the thread has caught up or after kPopGroup pairs.
  constexpr size_t kPopGroup = 256;
  size_t delivered = 0;
  auto it = pendingCallbacks.begin();
  while (true) {
    if (!it.itemHasArrived()) {
      if (delivered > 0) {
        pendingCallbacks.pop_front(delivered);
        delivered = 0;
        continue;
      }
      // Checked only when the queue is used up, so pairs staged before the stop are still
      // delivered.
      if (assistant.terminationRequested()) {
        return;
      }
      it.blockUntilItemHasArrived();
      continue;
    }
    PendingCallback& pending = it.item();
    if (pending.callback != nullptr) {
      pending.callback->handleResponse(std::move(pending.reply));
    }
    it.next();
    if (++delivered == kPopGroup) {
      pendingCallbacks.pop_front(delivered);
      delivered = 0;
    }
  }
}

}  // namespace tclient
