#pragma once
//------------------------------------------------------------------------------
// Text helpers of the common library.
//------------------------------------------------------------------------------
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
  static void Tokenize(const std::string& str, std::vector<std::string>& tokens,
                       const std::string& delimiters = " ");
};

} // namespace kiv::common
