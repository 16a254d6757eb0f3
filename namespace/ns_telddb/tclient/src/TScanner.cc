/*
 * Walks the keys matching a pattern with SCAN, queueing one page of results at a time. The
 * constructor fetches the first page, and next() drops the front key and fetches more once the
 * queue is empty, so both can block and throw. Keys are not compared with earlier ones, so a key
 * that SCAN repeats shows up again.
 */
#include "tclient/TScanner.hh"

#include <stdexcept>

#include "tclient/Formatting.hh"
#include "tclient/TClient.hh"

namespace tclient {

TScanner::TScanner(TClient& client, const std::string& pat, uint32_t cnt)
    : tcli(client), pattern(pat), count(cnt) {
  fillFromBackend();
}

void TScanner::next() {
  // Needs a current key: popping an empty queue is undefined.
  results.pop_front();
  fillFromBackend();
}

void TScanner::fillFromBackend() {
  if (reachedEnd || !results.empty()) {
    return;
  }
  do {
    reqs++;
    redisReplyPtr reply =
        tcli.exec("SCAN", cursor, "MATCH", pattern, "COUNT", std::to_string(count)).get();
    if (!reply) {
      throw std::runtime_error("[FATAL] Error scan pattern: " + pattern +
                               ": Unexpected/null reply");
    }
    // A page must be a cursor and an array of key texts; anything else (an
    // error reply, for instance) stops the walk with an error.
    bool wellFormed = reply->type == REDIS_REPLY_ARRAY && reply->elements == 2 &&
                      reply->element[0]->type == REDIS_REPLY_STRING &&
                      reply->element[1]->type == REDIS_REPLY_ARRAY;
    if (wellFormed) {
      for (size_t i = 0; i < reply->element[1]->elements; i++) {
        if (reply->element[1]->element[i]->type != REDIS_REPLY_STRING) {
          wellFormed = false;
        }
      }
    }
    if (!wellFormed) {
      throw std::runtime_error("[FATAL] Error scan pattern: " + pattern +
                               ": Unexpected reply: " + describeRedisReply(reply));
    }
    // The cursor and queue change only after the whole page passed the checks.
    cursor.assign(reply->element[0]->str, reply->element[0]->len);
    const redisReply* keys = reply->element[1];
    for (size_t i = 0; i < keys->elements; i++) {
      results.emplace_back(keys->element[i]->str, keys->element[i]->len);
    }
    if (cursor == "0") {
      reachedEnd = true;
    }
  } while (!reachedEnd && results.empty());
}

}  // namespace tclient
