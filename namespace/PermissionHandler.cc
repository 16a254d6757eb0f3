/*
 * Reduces the mode bits of one user class, or an access request, to a permission set, which
 * checkPerms then compares bit by bit. Both sides must pass through the converters, because a set
 * numbers its bits differently from a POSIX mode. Apart from that, filterWithSysMask narrows a
 * mode by an octal text mask.
 */
#include "namespace/PermissionHandler.hh"

#include <cerrno>
#include <cstdlib>

namespace kiv {

namespace {

inline uint8_t
toSet(bool r, bool w, bool x)
{
  // The bit order is the reverse of POSIX: octal 6 (read and write) becomes 3, and 4 (read)
  // becomes 1.
  return (r ? 1 : 0) | (w ? 2 : 0) | (x ? 4 : 0);
}

} // namespace

uint8_t
PermissionHandler::convertModetUser(mode_t mode)
{
  return toSet(mode & 0400, mode & 0200, mode & 0100);
}

uint8_t
PermissionHandler::convertModetGroup(mode_t mode)
{
  return toSet(mode & 040, mode & 020, mode & 010);
}

uint8_t
PermissionHandler::convertModetOther(mode_t mode)
{
  return toSet(mode & 04, mode & 02, mode & 01);
}

uint8_t
PermissionHandler::convertRequested(mode_t requested)
{
  return convertModetOther(requested);
}

bool
PermissionHandler::checkPerms(uint8_t actual, uint8_t requested)
{
  // Other bits of requested are ignored, and an empty request passes.
  for (uint8_t bit : {1, 2, 4}) {
    if ((requested & bit) && !(actual & bit)) {
      return false;
    }
  }

  return true;
}

bool
PermissionHandler::parseOctalMask(const std::string& str, mode_t& out)
{
  const char* start = str.c_str();
  char* end = nullptr;
  // strtol leaves errno alone on success, so an old ERANGE would reject a good mask.
  errno = 0;
  long value = std::strtol(start, &end, 8);

  if (end == start || errno == ERANGE) {
    return false;
  }

  out = static_cast<mode_t>(static_cast<uint32_t>(value));
  return *end == '\0';
}

mode_t
PermissionHandler::filterWithSysMask(const std::string& sysmask, mode_t mode)
{
  if (sysmask.empty()) {
    return mode;
  }

  mode_t mask;

  // Text such as "755x" sets mask to 0755 but still returns false, so the mode stays unfiltered.
  if (!parseOctalMask(sysmask, mask)) {
    return mode;
  }

  return mode & mask;
}

} // namespace kiv
