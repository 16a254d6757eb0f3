// A client bound to one hash key.
#pragma once

#include <string>

namespace tclient {

class TClient;
class AsyncHandler;

class THash {
public:
  THash() = default;
  THash(TClient& client, const std::string& key) : mClient(&client), mKey(key) {}

  void setKey(const std::string& key) { mKey = key; }
  void setClient(TClient& client) { mClient = &client; }
  const std::string& getKey() const { return mKey; }

  // HSET and wait: true for a new field, false for an overwritten one;
  // throws std::runtime_error on a null or non-integer reply.
  bool hset(const std::string& field, const std::string& value);
  void hset_async(const std::string& field, const std::string& value, AsyncHandler* handler);

private:
  TClient* mClient = nullptr;
  std::string mKey;
};

}  // namespace tclient
