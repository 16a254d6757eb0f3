/*
 * Runs set commands on one key through a client and turns the replies into C++ values. The
 * synchronous calls wait for the reply and throw std::runtime_error when it is null or has another
 * type than the command should give, which includes server error replies. The asynchronous removal
 * just registers its command with the caller's handler. The iterator pages through the set with
 * sscan, carrying the cursor from one page to the next and dropping repeated members.
 */
#include "tclient/TSet.hh"

#include <stdexcept>

#include "tclient/TClient.hh"

namespace tclient {

namespace {
[[noreturn]] void setFail(const std::string& what, const std::string& key) {
  throw std::runtime_error("[FATAL] Error " + what + " key: " + key + ": Unexpected/null reply");
}

int64_t expectSetInteger(const redisReplyPtr& reply, const std::string& what,
                      const std::string& key) {
  if (!reply || reply->type != REDIS_REPLY_INTEGER) {
    setFail(what, key);
  }
  return reply->integer;
}
}  // namespace

// SADD answers with the number of members it added, so a member already in the set gives 0 and
// thus false.
bool TSet::sadd(const std::string& member) {
  return expectSetInteger(mClient->exec("SADD", mKey, member).get(), "sadd", mKey) == 1;
}

int64_t TSet::srem(const std::list<std::string>& members) {
  if (members.empty()) {
    return 0;  // SREM needs at least one member
  }
  std::vector<std::string> cmd;
  cmd.reserve(members.size() + 2);
  cmd.push_back("SREM");
  cmd.push_back(mKey);
  cmd.insert(cmd.end(), members.begin(), members.end());
  return expectSetInteger(mClient->execute(EncodedRequest(cmd)).get(), "srem", mKey);
}

void TSet::srem_async(const std::list<std::string>& members, AsyncHandler* handler) {
  if (members.empty()) {
    return;  // SREM needs at least one member: nothing is registered
  }
  std::vector<std::string> cmd;
  cmd.reserve(members.size() + 2);
  cmd.push_back("SREM");
  cmd.push_back(mKey);
  cmd.insert(cmd.end(), members.begin(), members.end());
  handler->Register(mClient, cmd);
}

std::set<std::string> TSet::smembers() {
  redisReplyPtr reply = mClient->exec("SMEMBERS", mKey).get();
  if (!reply || reply->type != REDIS_REPLY_ARRAY) {
    setFail("smembers", mKey);
  }
  std::set<std::string> out;
  for (size_t i = 0; i < reply->elements; i++) {
    if (reply->element[i]->type != REDIS_REPLY_STRING) {
      setFail("smembers", mKey);
    }
    // Built from pointer and length, so members holding zero bytes are kept whole.
    out.emplace(reply->element[i]->str, reply->element[i]->len);
  }
  return out;
}

int64_t TSet::scard() { return expectSetInteger(mClient->exec("SCARD", mKey).get(), "scard", mKey); }

bool TSet::sismember(const std::string& member) {
  return expectSetInteger(mClient->exec("SISMEMBER", mKey, member).get(), "sismember", mKey) == 1;
}

std::pair<std::string, std::vector<std::string>> TSet::sscan(const std::string& cursor,
                                                             int64_t count) {
  redisReplyPtr reply =
      mClient->exec("SSCAN", mKey, cursor, "COUNT", std::to_string(count)).get();
  if (!reply || reply->type != REDIS_REPLY_ARRAY || reply->elements != 2 ||
      reply->element[0]->type != REDIS_REPLY_STRING ||
      reply->element[1]->type != REDIS_REPLY_ARRAY) {
    setFail("sscan", mKey);
  }
  std::pair<std::string, std::vector<std::string>> out;
  out.first.assign(reply->element[0]->str, reply->element[0]->len);
  const redisReply* arr = reply->element[1];
  for (size_t i = 0; i < arr->elements; i++) {
    if (arr->element[i]->type != REDIS_REPLY_STRING) {
      setFail("sscan", mKey);
    }
    out.second.emplace_back(arr->element[i]->str, arr->element[i]->len);
  }
  return out;
}

TSet::Iterator::Iterator(TSet* set, size_t cnt, const std::string& startCursor)
    : tset(set), count(static_cast<uint32_t>(cnt)), cursor(startCursor) {
  fillFromBackend();
}

void TSet::Iterator::next() {
  it++;
  fillFromBackend();
}

// Loops because SSCAN may return an empty page, or one with only seen members, before the scan is
// over. A page {a, b} with cursor "7", then {b} with cursor "0", yields a and b once each.
void TSet::Iterator::fillFromBackend() {
  while (it >= results.size() && !reachedEnd) {
    results.clear();
    it = 0;
    reqs++;
    auto page = tset->sscan(cursor, count);
    cursor = page.first;
    for (std::string& member : page.second) {
      // insert copies the member, so moving it afterwards leaves the copy in seen intact.
      if (seen.insert(member).second) {
        results.push_back(std::move(member));
      }
    }
    // Tested after the fetch, because "0" is also the cursor that starts a scan.
    if (cursor == "0") {
      reachedEnd = true;
    }
  }
}

}  // namespace tclient
