// A client bound to one set key.
#pragma once

#include <cstdint>
#include <list>
#include <set>
#include <unordered_set>
#include <string>
#include <vector>

#include "tclient/AsyncHandler.hh"
#include "tclient/EncodedRequest.hh"

namespace tclient {

class TClient;

class TSet {
public:
  TSet(TClient& client, const std::string& key) : mClient(&client), mKey(key) {}

  void setKey(const std::string& key) { mKey = key; }
  void setClient(TClient& client) { mClient = &client; }
  const std::string& getKey() const { return mKey; }

  // One SADD of every member of [first, last), registered on the handler.
  template <typename Iterator>
  void sadd_async(Iterator first, Iterator last, AsyncHandler* handler) {
    std::vector<std::string> cmd;
    cmd.reserve(2 + static_cast<size_t>(std::distance(first, last)));
    cmd.push_back("SADD");
    cmd.push_back(mKey);
    for (; first != last; ++first) {
      cmd.push_back(*first);
    }
    handler->Register(mClient, cmd);
  }
  void sadd_async(const std::list<std::string>& members, AsyncHandler* handler) {
    sadd_async(members.begin(), members.end(), handler);
  }
  void sadd_async(const std::set<std::string>& members, AsyncHandler* handler) {
    sadd_async(members.begin(), members.end(), handler);
  }
  void sadd_async(const std::string& member, AsyncHandler* handler) {
    handler->Register(mClient, {"SADD", mKey, member});
  }
  // One SREM of the member(s), registered on the handler (nothing is
  // registered for an empty list).
  void srem_async(const std::string& member, AsyncHandler* handler) {
    handler->Register(mClient, {"SREM", mKey, member});
  }
  void srem_async(const std::list<std::string>& members, AsyncHandler* handler);

  // Synchronous helpers; they throw std::runtime_error ("[FATAL] Error ...")
  // on a null reply, an error reply or a reply of the wrong type. A missing
  // key reads as an empty set.
  bool sadd(const std::string& member);
  // One SREM of all members; the number removed.
  int64_t srem(const std::list<std::string>& members);
  int64_t scard();
  bool sismember(const std::string& member);
  // SMEMBERS: every member at once (use the iterator for big sets).
  std::set<std::string> smembers();

  // One page of SSCAN: the next cursor ("0" at the end) and the members.
  std::pair<std::string, std::vector<std::string>> sscan(const std::string& cursor,
                                                         int64_t count);

  // Walks every member of the set with SSCAN, one page at a time.
  class Iterator {
  public:
    Iterator(TSet* set, size_t count, const std::string& startCursor);
    bool valid() const { return it < results.size(); }
    const std::string& getElement() const { return results[it]; }
    void next();
    size_t requestsSoFar() const { return reqs; }

  private:
    void fillFromBackend();

    TSet* tset;
    uint32_t count;
    std::string cursor;
    bool reachedEnd = false;
    std::vector<std::string> results;
    // SSCAN may return a member twice: every member is handed out once.
    std::unordered_set<std::string> seen;
    size_t reqs = 0;
    size_t it = 0;
  };

  Iterator getIterator(size_t count = 1000, const std::string& cursor = "0") {
    return Iterator(this, count, cursor);
  }

private:
  TClient* mClient;
  std::string mKey;
};

}  // namespace tclient
