#include "tclient/CallbackExecutorThread.hh"

namespace tclient {

CallbackExecutorThread::CallbackExecutorThread() {
  thread.reset(&CallbackExecutorThread::main, this);
}

CallbackExecutorThread::~CallbackExecutorThread() {
  thread.stop();
  pendingCallbacks.setBlockingMode(false);
  thread.blockUntilThreadJoins();
}

void CallbackExecutorThread::stage(TCallback* callback, redisReplyPtr&& response) {
  pendingCallbacks.emplace_back(callback, std::move(response));
}

void CallbackExecutorThread::stageQuietly(TCallback* callback, redisReplyPtr&& response) {
  pendingCallbacks.emplaceQuietly(callback, std::move(response));
}

void CallbackExecutorThread::wake() {
  pendingCallbacks.wakeConsumer();
}

void CallbackExecutorThread::main(ThreadAssistant& assistant) {
  auto it = pendingCallbacks.begin();
  while (true) {
    if (!it.itemHasArrived()) {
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
    pendingCallbacks.pop_front();
  }
}

}  // namespace tclient
