// Receiver of the reply of one staged request.
#pragma once

#include "tclient/Reply.hh"

namespace tclient {

class TCallback {
public:
  virtual ~TCallback() = default;
  // Called once per request staged with this callback, on the client's
  // callback thread. A null reply means the request was discarded unanswered.
  virtual void handleResponse(redisReplyPtr&& reply) = 0;
};

}  // namespace tclient
