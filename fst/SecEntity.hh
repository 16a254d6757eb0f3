#pragma once
//------------------------------------------------------------------------------
// Client-identity text of an open: eight fields joined by "|" (protocol,
// name, host, virtual organisation, groups, role, info, application). Empty
// fields count as fields.
//------------------------------------------------------------------------------
#include <map>
#include <string>
#include <string_view>

namespace kiv::common {

class SecEntity {
public:
  //! The "sec." part of a report line. A null text gives "". A text with
  //! fewer than eight fields gives "sec.prot=" and a line on stderr. With
  //! is_tpc an empty or "-" application field is reported as "tpc".
  static std::string ToEnv(const char* text, bool is_tpc = false);

  //! Map "prot", "name", "host", "vorg", "grps", "role", "info", "app" to the
  //! eight fields; keys whose field is missing map to "".
  static std::map<std::string, std::string> KeyToMap(const std::string& text);

  //! The field of text that KeyToMap maps key to, as a view of text: ""
  //! for a missing field or an unknown key
  static std::string_view Field(std::string_view text, std::string_view key);
};

} // namespace kiv::common
