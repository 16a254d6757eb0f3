#pragma once
//------------------------------------------------------------------------------
// Process-wide registry of key-value clients: one shared TClient per caller
// tag and member list, so every part of a program that names the same store
// under the same tag uses the same connection.
//------------------------------------------------------------------------------
#include "tclient/Members.hh"
#include "tclient/Options.hh"

#include <atomic>
#include <map>
#include <mutex>
#include <string>

namespace tclient {
class TClient;
}

namespace kiv {

//! How to reach the key-value store: its members and its password
struct TdrContactDetails {
  TdrContactDetails() = default;
  TdrContactDetails(const tclient::Members& m, const std::string& pw)
    : members(m), password(pw) {}

  //! Client options for these details: transparent redirects, retries for
  //! up to 120 seconds, back-pressure at 262144 pending requests, no TLS,
  //! primed connections, a TCP time-out of 2 seconds, exclusive pub/sub and,
  //! when a password is set, the HMAC challenge handshake keyed with it.
  tclient::Options constructOptions() const;

  tclient::Members members;
  std::string password;
};

class BackendClient {
public:
  BackendClient() = delete;

  //! The shared client for (tag, member list), created on first use. The
  //! registry owns it; the pointer stays valid until Finalize. The password
  //! is not part of the key: a second call that differs only in the
  //! password gets the first client.
  static tclient::TClient* getInstance(const TdrContactDetails& contactDetails,
                                       const std::string& tag = "default");

  //! Registry key: tag ":" then "host:port" per endpoint, blank separated
  static std::string buildKey(const TdrContactDetails& contactDetails,
                              const std::string& tag);

  //! Nothing to prepare: the registry starts empty
  static void Initialize();

  //! Destroys every registered client (in key order) and empties the
  //! registry. No other thread may still use the clients.
  static void Finalize();

  //! Number of registered clients
  static size_t size();

private:
  static std::map<std::string, tclient::TClient*> pMapClients;
  static std::mutex pMutexMap;
};

//! Finalises the registry when the last translation unit that holds one of
//! these is torn down at process exit
class Initializer {
public:
  Initializer();
  ~Initializer();

private:
  static std::atomic<int> mCounter;
};

} // namespace kiv
