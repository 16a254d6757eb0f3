/*
 * Stores options as lists of words in a map and reads them back in layers. set() splits the text,
 * getOptionList() finds the words, getOptionValueStr() takes the first and getOptionValueBool()
 * interprets it. Absence travels up as an empty list, then as a false first member of the pair.
 */
#include "common/xrootd-ssi-protobuf-interface/XrdSsiPbConfig.hh"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <stdexcept>

namespace XrdSsiPb {

void Config::set(const std::string& key, const std::string& value)
{
  if (key.empty()) {
    return;
  }

  std::istringstream in(value);
  std::vector<std::string> words;
  std::string w;

  while (in >> w) {
    words.push_back(w);
  }

  if (!words.empty()) {
    m_configuration[m_namespace.empty() ? key : m_namespace + "." + key] =
      std::move(words);
  }
}

const std::vector<std::string>&
Config::getOptionList(const std::string& key) const
{
  auto it = m_configuration.find(m_namespace.empty() ? key :
                                 m_namespace + "." + key);
  // Both branches name members, so nothing is copied: the reference is valid while this object
  // lives, and a later set() of the same key changes the list behind it.
  return (it == m_configuration.end()) ? m_nulloptionlist : it->second;
}

std::pair<bool, std::string>
Config::getOptionValueStr(const std::string& key) const
{
  const auto& l = getOptionList(key);
  if (l.empty()) {
    return {false, std::string()};
  }
  return {true, l.front()};
}

std::pair<bool, bool> Config::getOptionValueBool(const std::string& key) const
{
  auto [present, word] = getOptionValueStr(key);
  if (!present) {
    return {false, false};
  }

  std::string lower = word;
  // std::tolower is undefined for negative char values, hence the unsigned char parameter. word
  // keeps its spelling for the error text.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return std::tolower(c); });

  if (lower == "true") {
    return {true, true};
  }
  if (lower == "false") {
    return {true, false};
  }
  throw std::invalid_argument("\"" + word +
                              "\" cannot be converted to Boolean type");
}

} // namespace XrdSsiPb
