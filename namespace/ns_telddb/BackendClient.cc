/*
 * Keeps one client per key in a mutex-guarded map and hands out raw pointers to it. Clients are
 * created on the first request and deleted together in Finalize, which runs when the last counted
 * Initializer is destroyed.
 */
#include "namespace/ns_telddb/BackendClient.hh"

#include "tclient/TClient.hh"

#include <chrono>
#include <memory>

namespace kiv {

std::map<std::string, tclient::TClient*> BackendClient::pMapClients;
std::mutex BackendClient::pMutexMap;
// Constant-initialised, so Initializer objects in other translation units can count themselves
// before this unit's dynamic initialisation.
std::atomic<int> Initializer::mCounter{0};

// Constructed after the registry statics above (same unit, later
// definition), destroyed before them
static Initializer finalizer;

std::string
BackendClient::buildKey(const TdrContactDetails& contactDetails,
                        const std::string& tag)
{
  // Tag "default" with endpoints a:1 and b:2 gives "default:a:1 b:2"; without endpoints it gives
  // "default".
  std::string key = tag + ":";

  for (const auto& ep : contactDetails.members.getEndpoints()) {
    key += ep.getHost();
    key += ":";
    key += std::to_string(ep.getPort());
    key += " ";
  }

  // Drop the blank after the last endpoint (or the ":" when there is none)
  key.pop_back();
  return key;
}

tclient::TClient*
BackendClient::getInstance(const TdrContactDetails& contactDetails,
                           const std::string& tag)
{
  std::string key = buildKey(contactDetails, tag);
  // Held through lookup, construction and insertion, so two threads asking for the same new key
  // cannot create two clients.
  std::lock_guard<std::mutex> lock(pMutexMap);
  auto it = pMapClients.find(key);

  if (it != pMapClients.end()) {
    return it->second;
  }

  // The unique_ptr owns the client until the map holds it; if emplace throws, the client is
  // destroyed.
  auto client = std::make_unique<tclient::TClient>(
                  contactDetails.members, contactDetails.constructOptions());
  tclient::TClient* raw = client.get();
  pMapClients.emplace(key, raw);
  client.release();
  return raw;
}

void
BackendClient::Initialize() {}

void
BackendClient::Finalize()
{
  std::lock_guard<std::mutex> lock(pMutexMap);

  for (auto& entry : pMapClients) {
    delete entry.second;
  }

  // Without this the map would keep deleted pointers, which getInstance would return.
  pMapClients.clear();
}

size_t
BackendClient::size()
{
  std::lock_guard<std::mutex> lock(pMutexMap);
  return pMapClients.size();
}

Initializer::Initializer()
{
  if (mCounter++ == 0) {
    BackendClient::Initialize();
  }
}

Initializer::~Initializer()
{
  if (--mCounter == 0) {
    BackendClient::Finalize();
  }
}

} // namespace kiv
