// Collects the futures of many requests (on one or several clients) and
// waits for all of them.
#pragma once

#include <cstdint>
#include <future>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "tclient/Reply.hh"

namespace tclient {

class TClient;

class AsyncHandler {
public:
  AsyncHandler() = default;
  virtual ~AsyncHandler() = default;
  AsyncHandler(const AsyncHandler&) = delete;
  AsyncHandler& operator=(const AsyncHandler&) = delete;

  // Stages the command (one chunk per text) on `client` and keeps its
  // future; empties the responses of the previous round.
  void Register(TClient* client, const std::vector<std::string>& command);
  // Waits for every registered request; true when every reply was an integer
  // or a status starting with "OK". Failures are recorded as -1 (other
  // status) or -22 and reported on standard error.
  bool Wait();
  std::list<int64_t> GetResponses();

private:
  struct ReqType {
    TClient* mClient;
    std::future<redisReplyPtr> mAsyncResp;
  };
  std::list<ReqType> mRequests;
  std::list<int64_t> mResponses;
  std::mutex mLstMutex;
  std::list<std::string> mErrors;
};

}  // namespace tclient
