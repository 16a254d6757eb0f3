#pragma once
//------------------------------------------------------------------------------
// Text to number conversion with a default value and an optional error text.
//------------------------------------------------------------------------------
#include <charconv>
#include <string>
#include <string_view>
#include <system_error>

namespace kiv::common {

//! Parse the leading decimal digits of text (std::from_chars rules: no sign
//! for unsigned types, no leading blanks, no prefix; the rest of the text is
//! ignored).
//! @return true and the number in value; false, default_val in value and,
//!         when log_msg is given, a description appended to it
template <typename NumT>
bool StringToNumeric(std::string_view text, NumT& value,
                     NumT default_val = NumT{}, std::string* log_msg = nullptr)
{
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(),
                                   value);
  (void) ptr;

  if (ec == std::errc()) {
    return true;
  }

  value = default_val;

  if (log_msg) {
    log_msg->append("\"msg=Failed Numeric conversion\" key=");
    log_msg->append(text.data(), text.size());
    log_msg->append(" error_msg=");
    log_msg->append(std::make_error_code(ec).message());
  }

  return false;
}

} // namespace kiv::common
