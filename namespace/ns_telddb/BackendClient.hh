#pragma once
//------------------------------------------------------------------------------
// Process-wide registry of key-value clients: one shared TClient per caller
// tag and member list, so every part of a program that names the same store
// under the same tag uses the same connection.
//------------------------------------------------------------------------------
#include "namespace/ns_telddb/TdrContactDetails.hh"

#include <atomic>
#include <map>
#include <mutex>
#include <string>

namespace tclient {
class TClient;
}

namespace kiv {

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
