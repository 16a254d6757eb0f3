//------------------------------------------------------------------------------
// Types shared by the namespace service and listener interfaces
//------------------------------------------------------------------------------
#pragma once

#include "namespace/interface/Identifiers.hh"

#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <string>

namespace kiv {

class IFileMD;
class IContainerMD;
class IFileMDSvc;
class IContainerMDSvc;

using IFileMDPtr = std::shared_ptr<IFileMD>;
using IContainerMDPtr = std::shared_ptr<IContainerMD>;

//! Future of a lookup. The change-log services hand out futures that are
//! already fulfilled; errors of the lookup propagate from the call itself.
template <class T>
using MDFuture = std::future<T>;

//! An already fulfilled future holding value
template <class T>
MDFuture<T>
makeReadyMDFuture(T value)
{
  std::promise<T> p;
  p.set_value(std::move(value));
  return p.get_future();
}

//! Cache figures of a service; the change-log services report all zero
struct CacheStatistics {
  bool enabled = false;
  uint64_t maxNum = 0;
  uint64_t occupancy = 0;
  uint64_t inFlight = 0;
};

//! Configuration of a service: key to value
using ServiceConfig = std::map<std::string, std::string>;

} // namespace kiv
