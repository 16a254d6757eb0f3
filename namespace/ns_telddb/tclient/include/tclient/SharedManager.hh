// Owner of the client that a process shares for subscriptions and push
// messages: built from the members and the subscription options, it hands
// out its client and keeps ownership of it.
#pragma once

#include <memory>

#include "tclient/Members.hh"
#include "tclient/Options.hh"

namespace tclient {

class TClient;

class SharedManager {
public:
  SharedManager(const Members& members, SubscriptionOptions&& options);
  ~SharedManager();
  SharedManager(const SharedManager&) = delete;
  SharedManager& operator=(const SharedManager&) = delete;

  // The shared client; valid for the manager's life.
  TClient* getTClient();

private:
  std::unique_ptr<TClient> mClient;
};

}  // namespace tclient
