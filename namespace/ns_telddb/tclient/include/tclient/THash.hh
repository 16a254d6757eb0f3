// A client bound to one hash key.
//
// The synchronous operations wait for the store's answer and throw
// std::runtime_error ("[FATAL] Error <operation> key: <key>...") on a null
// reply, an error reply or a reply of the wrong type; an exception held by
// the reply's future is passed on. A missing key reads as an empty hash.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tclient {

class TClient;
class AsyncHandler;

class THash {
public:
  using Pairs = std::vector<std::pair<std::string, std::string>>;

  THash() = default;
  THash(TClient& client, const std::string& key) : mClient(&client), mKey(key) {}

  void setKey(const std::string& key) { mKey = key; }
  void setClient(TClient& client) { mClient = &client; }
  const std::string& getKey() const { return mKey; }

  // HSET and wait: true for a new field, false for an overwritten one;
  // throws std::runtime_error on a null or non-integer reply.
  bool hset(const std::string& field, const std::string& value);
  void hset_async(const std::string& field, const std::string& value, AsyncHandler* handler);

  // HGET: the value, or none when the field (or the hash) does not exist.
  std::optional<std::string> hget(const std::string& field);
  // HSETNX: true when the field was new and is now set, false when it
  // existed already (and was left as it was).
  bool hsetnx(const std::string& field, const std::string& value);
  // HMSET of every pair in one command; nothing is sent for no pairs.
  void hmset(const Pairs& pairs);
  // HDEL: true when the field existed.
  bool hdel(const std::string& field);
  void hdel_async(const std::string& field, AsyncHandler* handler);
  // HGETALL: every field with its value, in the store's order.
  Pairs hgetall();
  bool hexists(const std::string& field);
  int64_t hlen();
  void hlen_async(AsyncHandler* handler);
  std::vector<std::string> hkeys();
  std::vector<std::string> hvals();
  // One page of HSCAN: the next cursor ("0" at the end) and the pairs.
  std::pair<std::string, Pairs> hscan(const std::string& cursor, int64_t count);

  // Walks every field of the hash with HSCAN, one page at a time; every
  // field is handed out once per walk.
  class Iterator {
  public:
    Iterator(THash* hash, size_t count, const std::string& startCursor);
    bool valid() const { return it < results.size(); }
    const std::string& getKey() const { return results[it].first; }
    const std::string& getValue() const { return results[it].second; }
    void next();
    size_t requestsSoFar() const { return reqs; }

  private:
    void fillFromBackend();

    THash* thash;
    uint32_t count;
    std::string cursor;
    bool reachedEnd = false;
    Pairs results;
    // HSCAN may return a field twice: every field is handed out once.
    std::unordered_set<std::string> seen;
    size_t reqs = 0;
    size_t it = 0;
  };

  Iterator getIterator(size_t count = 1000, const std::string& cursor = "0") {
    return Iterator(this, count, cursor);
  }

private:
  TClient* mClient = nullptr;
  std::string mKey;
};

}  // namespace tclient
