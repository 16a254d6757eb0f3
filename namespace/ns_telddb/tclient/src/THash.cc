#include "tclient/THash.hh"

#include <stdexcept>

#include "tclient/AsyncHandler.hh"
#include "tclient/TClient.hh"

namespace tclient {

bool THash::hset(const std::string& field, const std::string& value) {
  redisReplyPtr reply = mClient->exec("HSET", mKey, field, value).get();
  if (!reply || reply->type != REDIS_REPLY_INTEGER) {
    throw std::runtime_error("[FATAL] Error hset key: " + mKey + " field: " + field +
                             ": Unexpected/null reply");
  }
  return reply->integer == 1;
}

void THash::hset_async(const std::string& field, const std::string& value,
                       AsyncHandler* handler) {
  handler->Register(mClient, {"HSET", mKey, field, value});
}

}  // namespace tclient
