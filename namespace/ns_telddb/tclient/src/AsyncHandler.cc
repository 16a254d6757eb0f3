/*
 * Collects the futures of requests sent through one or more clients and turns their replies into
 * integer codes. Register() issues a request and queues its future; Wait() takes the futures in
 * that order, fills the result list and empties the queue, and GetResponses() copies the list. One
 * mutex guards both lists. Each new Register() or Wait() drops the earlier results, so they have
 * to be fetched before that.
 */
#include "tclient/AsyncHandler.hh"

#include <iostream>
#include <stdexcept>

#include "tclient/EncodedRequest.hh"
#include "tclient/TClient.hh"

namespace tclient {

void AsyncHandler::Register(TClient* client, const std::vector<std::string>& command) {
  std::future<redisReplyPtr> fut = client->execute(EncodedRequest(command));
  std::lock_guard<std::mutex> lock(mLstMutex);
  mResponses.clear();
  mRequests.push_back(ReqType{client, std::move(fut)});
}

bool AsyncHandler::Wait() {
  std::lock_guard<std::mutex> lock(mLstMutex);
  mResponses.clear();
  bool result = true;
  for (ReqType& req : mRequests) {
    try {
      redisReplyPtr reply = req.mAsyncResp.get();
      if (!reply) {
        throw std::runtime_error(
            "[FATAL] Error request could not be sent to the TeldDB backend");
      }
      if (reply->type == REDIS_REPLY_INTEGER) {
        mResponses.push_back(reply->integer);
      } else if (reply->type == REDIS_REPLY_STATUS) {
        std::string text(reply->str, reply->len);
        // Only the first two characters are compared, so "OK" and "OK done" both count as 1.
        if (text.compare(0, 2, "OK") == 0) {
          mResponses.push_back(1);
        } else {
          std::cerr << "ERROR: REDIS_REPLY_STRING - " << text << std::endl;
          mResponses.push_back(-1);
          result = false;
        }
      } else {
        std::cerr << "ERROR: reply_type: " << reply->type << std::endl;
        mResponses.push_back(-22);
        result = false;
      }
    } catch (const std::runtime_error& e) {
      std::cerr << "Exception: " << e.what() << std::endl;
      mResponses.push_back(-22);
      result = false;
    }
  }
  mRequests.clear();
  return result;
}

std::list<int64_t> AsyncHandler::GetResponses() {
  std::lock_guard<std::mutex> lock(mLstMutex);
  return mResponses;
}

}  // namespace tclient
