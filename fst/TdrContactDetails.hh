#pragma once
//------------------------------------------------------------------------------
// How the storage node reaches the key-value store: its members and password.
//------------------------------------------------------------------------------
#include "tclient/Members.hh"
#include "tclient/Options.hh"

#include <chrono>
#include <string>

namespace kiv {

struct TdrContactDetails {
  TdrContactDetails() = default;
  TdrContactDetails(const tclient::Members& m, const std::string& pw)
    : members(m), password(pw) {}

  //! Client options: the defaults, a retry time-out of 120 seconds and, when
  //! a password is set, the HMAC challenge handshake with it
  tclient::Options constructOptions() const
  {
    tclient::Options opts;
    opts.withRetryStrategy(
      tclient::RetryStrategy::WithTimeout(std::chrono::seconds(120)));

    if (!password.empty()) {
      opts.chainHmacHandshake(password);
    }

    return opts;
  }

  tclient::Members members;
  std::string password;
};

} // namespace kiv
