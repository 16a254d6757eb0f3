#pragma once
//------------------------------------------------------------------------------
// Key/value options of a scalable-service client: each key holds the words of
// its value.
//------------------------------------------------------------------------------
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace XrdSsiPb {

class Config {
public:
  //! Replace the words of key by the white-space separated words of value.
  //! An empty key, or a value without words, changes nothing.
  void set(const std::string& key, const std::string& value);

  //! Words of key, or an empty list when absent.
  const std::vector<std::string>& getOptionList(const std::string& key) const;

  //! (present, first word) or (false, "").
  std::pair<bool, std::string> getOptionValueStr(const std::string& key) const;

  //! (present, value); the first word must be "true" or "false" in any case,
  //! anything else throws std::invalid_argument. Absent gives (false, false).
  std::pair<bool, bool> getOptionValueBool(const std::string& key) const;

private:
  const std::vector<std::string> m_nulloptionlist{};
  std::string m_namespace;
  std::map<std::string, std::vector<std::string>> m_configuration;
};

} // namespace XrdSsiPb
