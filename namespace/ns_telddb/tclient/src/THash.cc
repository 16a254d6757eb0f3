/*
 * Offers the Redis hash commands on one key as typed calls. The blocking ones send a command, wait
 * for its reply and check its type before reading any field, throwing a runtime_error on a null or
 * unexpected reply; the async ones pass the command to a handler and check nothing here. The
 * iterator walks a hash page by page through hscan(), holding one page at a time plus the names of
 * the fields it has already shown.
 */
#include "tclient/THash.hh"

#include <stdexcept>

#include "tclient/AsyncHandler.hh"
#include "tclient/EncodedRequest.hh"
#include "tclient/TClient.hh"

namespace tclient {

namespace {

// The text of a failed operation: the store's own error text when it sent
// one, "Unexpected/null reply" otherwise.
[[noreturn]] void fail(const std::string& what, const redisReplyPtr& reply) {
  std::string why = "Unexpected/null reply";
  // The reply may be null here, as callers pass on whatever failed their check.
  if (reply && reply->type == REDIS_REPLY_ERROR && reply->str != nullptr) {
    why.assign(reply->str, reply->len);
  }
  throw std::runtime_error("[FATAL] Error " + what + ": " + why);
}

int64_t expectInteger(const redisReplyPtr& reply, const std::string& what) {
  if (!reply || reply->type != REDIS_REPLY_INTEGER) {
    fail(what, reply);
  }
  return reply->integer;
}

// An array whose elements are all bulk strings.
std::vector<std::string> expectStrings(const redisReplyPtr& reply, const std::string& what) {
  if (!reply || reply->type != REDIS_REPLY_ARRAY) {
    fail(what, reply);
  }
  std::vector<std::string> out;
  out.reserve(reply->elements);
  for (size_t i = 0; i < reply->elements; i++) {
    const redisReply* e = reply->element[i];
    // A nil or nested element fails the whole call, so callers never get a shortened list.
    if (e->type != REDIS_REPLY_STRING) {
      fail(what, reply);
    }
    out.emplace_back(e->str, e->len);
  }
  return out;
}

// Alternating field and value texts as pairs.
THash::Pairs toPairs(std::vector<std::string>&& flat, const redisReplyPtr& reply,
                     const std::string& what) {
  // An odd count would leave a field without a value, and the loop below would read past the end.
  // For {"a", "1", "b", "2"} the result is (a, 1) and (b, 2).
  if (flat.size() % 2 != 0) {
    fail(what, reply);
  }
  THash::Pairs out;
  out.reserve(flat.size() / 2);
  for (size_t i = 0; i < flat.size(); i += 2) {
    out.emplace_back(std::move(flat[i]), std::move(flat[i + 1]));
  }
  return out;
}

}  // namespace

bool THash::hset(const std::string& field, const std::string& value) {
  redisReplyPtr reply = mClient->exec("HSET", mKey, field, value).get();
  if (!reply || reply->type != REDIS_REPLY_INTEGER) {
    throw std::runtime_error("[FATAL] Error hset key: " + mKey + " field: " + field +
                             ": Unexpected/null reply");
  }
  // HSET answers 1 for a new field and 0 when it overwrote one, so false still means the value was
  // stored.
  return reply->integer == 1;
}

void THash::hset_async(const std::string& field, const std::string& value,
                       AsyncHandler* handler) {
  handler->Register(mClient, {"HSET", mKey, field, value});
}

std::optional<std::string> THash::hget(const std::string& field) {
  redisReplyPtr reply = mClient->exec("HGET", mKey, field).get();
  // Tested before the type check because a missing field or key is a normal result. A field
  // holding an empty text gives an empty string instead.
  if (reply && reply->type == REDIS_REPLY_NIL) {
    return std::nullopt;
  }
  if (!reply || reply->type != REDIS_REPLY_STRING) {
    fail("hget key: " + mKey + " field: " + field, reply);
  }
  return std::string(reply->str, reply->len);
}

bool THash::hsetnx(const std::string& field, const std::string& value) {
  // False means the field already existed and kept its old value.
  return expectInteger(mClient->exec("HSETNX", mKey, field, value).get(),
                       "hsetnx key: " + mKey + " field: " + field) == 1;
}

void THash::hmset(const Pairs& pairs) {
  if (pairs.empty()) {
    return;  // HMSET needs at least one pair
  }
  std::vector<std::string> cmd;
  // Command name and key plus two texts per pair: 3 pairs make 8 entries.
  cmd.reserve(2 + 2 * pairs.size());
  cmd.push_back("HMSET");
  cmd.push_back(mKey);
  for (const auto& [field, value] : pairs) {
    cmd.push_back(field);
    cmd.push_back(value);
  }
  redisReplyPtr reply = mClient->execute(EncodedRequest(cmd)).get();
  if (!reply || reply->type != REDIS_REPLY_STATUS ||
      std::string(reply->str, reply->len) != "OK") {
    fail("hmset key: " + mKey, reply);
  }
}

bool THash::hdel(const std::string& field) {
  // False means there was no such field, which is not an error.
  return expectInteger(mClient->exec("HDEL", mKey, field).get(),
                       "hdel key: " + mKey + " field: " + field) == 1;
}

void THash::hdel_async(const std::string& field, AsyncHandler* handler) {
  handler->Register(mClient, {"HDEL", mKey, field});
}

THash::Pairs THash::hgetall() {
  const std::string what = "hgetall key: " + mKey;
  redisReplyPtr reply = mClient->exec("HGETALL", mKey).get();
  // The reply is passed along with its texts so that a failure can still quote it.
  return toPairs(expectStrings(reply, what), reply, what);
}

bool THash::hexists(const std::string& field) {
  return expectInteger(mClient->exec("HEXISTS", mKey, field).get(),
                       "hexists key: " + mKey + " field: " + field) == 1;
}

int64_t THash::hlen() {
  return expectInteger(mClient->exec("HLEN", mKey).get(), "hlen key: " + mKey);
}

void THash::hlen_async(AsyncHandler* handler) { handler->Register(mClient, {"HLEN", mKey}); }

std::vector<std::string> THash::hkeys() {
  return expectStrings(mClient->exec("HKEYS", mKey).get(), "hkeys key: " + mKey);
}

std::vector<std::string> THash::hvals() {
  return expectStrings(mClient->exec("HVALS", mKey).get(), "hvals key: " + mKey);
}

// Fetches one page and returns the cursor for the next. A walk starts with cursor "0" and is over
// when "0" comes back; count is only a hint to the server, so a page may be larger, smaller or
// empty.
std::pair<std::string, THash::Pairs> THash::hscan(const std::string& cursor, int64_t count) {
  const std::string what = "hscan key: " + mKey;
  redisReplyPtr reply =
      mClient->exec("HSCAN", mKey, cursor, "COUNT", std::to_string(count)).get();
  // The order matters: the element count has to be known before either element is touched.
  if (!reply || reply->type != REDIS_REPLY_ARRAY || reply->elements != 2 ||
      reply->element[0]->type != REDIS_REPLY_STRING ||
      reply->element[1]->type != REDIS_REPLY_ARRAY) {
    fail(what, reply);
  }
  std::pair<std::string, Pairs> out;
  out.first.assign(reply->element[0]->str, reply->element[0]->len);
  const redisReply* arr = reply->element[1];
  std::vector<std::string> flat;
  flat.reserve(arr->elements);
  for (size_t i = 0; i < arr->elements; i++) {
    if (arr->element[i]->type != REDIS_REPLY_STRING) {
      fail(what, reply);
    }
    flat.emplace_back(arr->element[i]->str, arr->element[i]->len);
  }
  out.second = toPairs(std::move(flat), reply, what);
  return out;
}

THash::Iterator::Iterator(THash* hash, size_t cnt, const std::string& startCursor)
    : thash(hash), count(static_cast<uint32_t>(cnt)), cursor(startCursor) {
  // The first page is fetched during construction, so this blocks and can throw.
  fillFromBackend();
}

void THash::Iterator::next() {
  it++;
  fillFromBackend();
}

void THash::Iterator::fillFromBackend() {
  // A page can be empty, or hold only fields seen before, while the cursor is not yet "0". The
  // loop goes on until there is something to show or the walk ends.
  while (it >= results.size() && !reachedEnd) {
    results.clear();
    it = 0;
    reqs++;
    auto page = thash->hscan(cursor, count);
    // Moves only after hscan() succeeded; if it throws, a later call asks for the same page again.
    cursor = page.first;
    for (auto& pair : page.second) {
      // HSCAN may return a field more than once during a walk. The first value seen is kept, and
      // the set grows with the number of distinct fields.
      if (seen.insert(pair.first).second) {
        results.push_back(std::move(pair));
      }
    }
    if (cursor == "0") {
      reachedEnd = true;
    }
  }
}

}  // namespace tclient
