#pragma once
//------------------------------------------------------------------------------
// Helpers of the node configuration: reading a password file that only its
// owner may read, and validating a geotag.
//------------------------------------------------------------------------------
#include <string>

namespace kiv::common {

class PasswordHandler {
public:
  //! Read the password file at path into contents (trailing white space
  //! removed). Refuses files whose mode is not exactly 0400 and files that
  //! are not regular (a symbolic link is not followed).
  static bool readPasswordFile(const std::string& path, std::string& contents);
  //! Remove trailing blanks, tabs, newlines, CR, FF and VT
  static void rightTrimWhitespace(std::string& text);
};

//! The geotag when it is one or more pieces of 1 to 8 characters joined by
//! "::", else ""
std::string SanitizeGeoTag(const std::string& geotag);

} // namespace kiv::common
