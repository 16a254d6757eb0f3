#pragma once
//------------------------------------------------------------------------------
// Text helpers of the common library.
//------------------------------------------------------------------------------
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kiv::common {

class StringConversion {
public:
  //! Read the whole file into out. On any failure out is left empty and
  //! nullptr is returned; on success out.c_str() is returned.
  static const char* LoadFileIntoString(const char* path, std::string& out);

  //! Split str into the pieces between delimiters (any character of
  //! delimiters), in order. Runs of delimiters produce no empty pieces.
  //! tokens is cleared first.
  //! Size text to bytes: a decimal number optionally followed by a unit,
  //! "k"/"K", "M", "G", "T", "P", "E" (powers of 1000) or "Ki", "Mi", "Gi",
  //! "Ti", "Pi", "Ei" (powers of 1024), each optionally followed by "B"; a
  //! lone "B" means bytes. 0 for an empty text; 0 with errno EINVAL for a
  //! text that is not of this form, ERANGE when the value overflows.
  static uint64_t GetDataSizeFromString(const std::string& text);

  //! Standard output of a fixed command text run through /bin/sh (the
  //! caller must not put outside input into it); "" when it cannot be run
  static std::string StringFromShellCmd(const char* cmd);

  //! Split text into name/value pairs: pairs are separated by split, a
  //! pair's name from its value by the first delimiter. Empty pieces are
  //! skipped; a piece without the delimiter is left out and makes the
  //! result false (the other pairs are still read). The map is cleared
  //! first; a later pair of the same name replaces an earlier one.
  static bool GetKeyValueMap(const std::string& text,
                             std::map<std::string, std::string>& map,
                             const std::string& delimiter = "=",
                             const std::string& split = ";;;");

  static void Tokenize(const std::string& str, std::vector<std::string>& tokens,
                       const std::string& delimiters = " ");
};

} // namespace kiv::common
