#pragma once
// A floating-point number in the text printf's "%.<precision>f" gives it.
//
// Why: the report line and the per-request info lines carry a dozen such
// numbers each, and the general formatter converts every one through
// multi-precision arithmetic. std::to_chars with a precision is defined as
// that same conversion (the "C" locale's), at a fraction of the work.
#include <charconv>
#include <cstdio>

namespace kiv::common {

struct FixedText {
  FixedText(double value, int precision)
  {
    auto r = std::to_chars(text, text + sizeof(text) - 1, value,
                           std::chars_format::fixed, precision);

    if (r.ec == std::errc()) {
      *r.ptr = '\0';
    } else {
      snprintf(text, sizeof(text), "%.*f", precision, value);
    }
  }

  const char* c_str() const { return text; }

  //! the largest double has 309 digits before the point
  char text[384];
};

} // namespace kiv::common
