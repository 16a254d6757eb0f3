#include "tclient/SharedManager.hh"

#include "tclient/TClient.hh"

namespace tclient {

SharedManager::SharedManager(const Members& members, SubscriptionOptions&& subopts) {
  Options opts;
  opts.tlsconfig = subopts.tlsconfig;
  opts.logger = subopts.logger;
  opts.retryStrategy = subopts.retryStrategy;
  opts.handshake = std::move(subopts.handshake);
  if (subopts.usePushTypes) {
    // Push types: messages arrive as push replies next to ordinary replies,
    // so the connection stays usable for requests.
    opts.chainHandshake(std::make_unique<ActivatePushTypesHandshake>());
    opts.exclusivePubsub = false;
  }
  mClient = std::make_unique<TClient>(members, std::move(opts));
}

SharedManager::~SharedManager() = default;

TClient* SharedManager::getTClient() { return mClient.get(); }

}  // namespace tclient
