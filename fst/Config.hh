#pragma once
//------------------------------------------------------------------------------
// Minimal node configuration: the manager address. Stand-in until the access
// layer's configuration object replaces this header.
//------------------------------------------------------------------------------
#include <mutex>
#include <string>

namespace kiv::fst {

class Config {
public:
  //! Copy of the configured manager address (host:port), "" while none
  std::string GetManager() const
  {
    std::lock_guard<std::mutex> lock(mMutex);
    return mManager;
  }

  void SetManager(const std::string& manager)
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mManager = manager;
  }

private:
  mutable std::mutex mMutex;
  std::string mManager;
};

extern Config gConfig;

} // namespace kiv::fst
