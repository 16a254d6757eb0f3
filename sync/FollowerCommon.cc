#include "sync/FollowerCommon.hh"

#include "common/Logging.hh"

#include <algorithm>
#include <cstring>

namespace kiv::sync {

bool ParseFollowerArgs(int argc, const char* const* argv, FollowerArgs& out)
{
  if (argc < 3) {
    return false;
  }

  out.source = argv[1];
  out.destination = argv[2];
  out.debug = false;

  if (argc == 4 &&
      (std::strcmp(argv[3], "--debug") == 0 || std::strcmp(argv[3], "-d") == 0)) {
    out.debug = true;
  }

  return true;
}

void SetupFollowerLogging(const char* unit, bool debug)
{
  kiv::common::gLogging.SetUnit(unit);
  kiv::common::gLogging.SetLogPriority(debug ? LOG_DEBUG : LOG_NOTICE);
}

CopyWindow PlanCopyWindow(int64_t offset, int64_t amount)
{
  CopyWindow w;
  w.offset = offset;
  w.amount = std::min(amount, kCopyWindow);
  w.module = offset % kMapAlign;
  w.mapOffset = offset - w.module;
  w.mapSize = w.module + w.amount;
  return w;
}

bool RemotePathOfDestination(const std::string& destination, std::string& path)
{
  size_t first = destination.find("//");
  if (first == std::string::npos) {
    return false;
  }

  size_t second = destination.find("//", first + 2);
  if (second == std::string::npos) {
    return false;
  }

  path = destination.substr(second + 1);
  return true;
}

} // namespace kiv::sync
