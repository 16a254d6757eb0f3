#pragma once
//------------------------------------------------------------------------------
// How to reach the key-value store: its members and its password, and the
// client options every user of the store connects with. Shared by the
// namespace converter and the storage node.
//------------------------------------------------------------------------------
#include "tclient/Handshake.hh"
#include "tclient/Members.hh"
#include "tclient/Options.hh"

#include <chrono>
#include <memory>
#include <string>

namespace kiv {

struct TdrContactDetails {
  TdrContactDetails() = default;
  TdrContactDetails(const tclient::Members& m, const std::string& pw)
    : members(m), password(pw) {}

  //! Client options for these details: transparent redirects, retries for
  //! up to 120 seconds, back-pressure at 262144 pending requests, no TLS,
  //! primed connections, a TCP time-out of 2 seconds, exclusive pub/sub and,
  //! when a password is set, the HMAC challenge handshake keyed with it.
  tclient::Options constructOptions() const
  {
    tclient::Options opts;
    opts.transparentRedirects = true;
    opts.retryStrategy =
      tclient::RetryStrategy::WithTimeout(std::chrono::seconds(120));
    opts.backpressureStrategy =
      tclient::BackpressureStrategy::RateLimitPendingRequests(262144);
    opts.tlsconfig = tclient::TlsConfig();
    opts.tlsconfig.active = false;
    opts.tlsconfig.verify = true;

    if (!password.empty()) {
      opts.handshake = std::make_unique<tclient::HmacAuthHandshake>(password);
    }

    opts.ensureConnectionIsPrimed = true;
    opts.tcpTimeout = std::chrono::seconds(2);
    opts.exclusivePubsub = true;
    return opts;
  }

  tclient::Members members;
  std::string password;
};

} // namespace kiv
