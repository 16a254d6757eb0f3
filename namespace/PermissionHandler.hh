//------------------------------------------------------------------------------
// Permission sets from mode bits and access requests, and the "sys.mask"
// filter. A permission set holds read = 1, write = 2, execute = 4.
//------------------------------------------------------------------------------
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace kiv {

class PermissionHandler {
public:
  static uint8_t convertModetUser(mode_t mode);
  static uint8_t convertModetGroup(mode_t mode);
  static uint8_t convertModetOther(mode_t mode);
  //! Permission set of a POSIX access request (4 read, 2 write, 1 execute)
  static uint8_t convertRequested(mode_t requested);
  //! True when every bit of requested is also in actual
  static bool checkPerms(uint8_t actual, uint8_t requested);
  //! Parses an octal mask; false when nothing could be read (out untouched)
  //! or when characters remain after the number (out set)
  static bool parseOctalMask(const std::string& str, mode_t& out);
  //! mode & mask, or mode unchanged when the mask is empty or unparsable
  static mode_t filterWithSysMask(const std::string& sysmask, mode_t mode);
};

} // namespace kiv
