#include "fst/SecEntity.hh"

#include <cstdio>
#include <vector>

namespace kiv::common {

namespace {

// Split at every "|", keeping empty fields ("a||b" gives three fields).
std::vector<std::string> SplitKeepEmpty(const std::string& text)
{
  std::vector<std::string> fields;
  size_t start = 0;

  while (true) {
    const size_t pos = text.find('|', start);

    if (pos == std::string::npos) {
      fields.emplace_back(text.substr(start));
      break;
    }

    fields.emplace_back(text.substr(start, pos - start));
    start = pos + 1;
  }

  return fields;
}

const char* const kKeys[8] = {"prot", "name", "host", "vorg",
                              "grps", "role", "info", "app"
                             };

} // namespace

std::string SecEntity::ToEnv(const char* text, bool is_tpc)
{
  if (text == nullptr) {
    return std::string();
  }

  const std::string s = text;
  const std::vector<std::string> f = SplitKeepEmpty(s);

  if (f.size() < 8) {
    fprintf(stderr, "[kiv::common::SecEntity::ToEnv] error: %s has illegal "
            "contents [%d]\n", s.c_str(), static_cast<int>(f.size()));
    return "sec.prot=";
  }

  std::string out = "sec.prot=" + f[0];
  out += "&sec.name=" + f[1];
  out += "&sec.host=" + f[2];
  out += "&sec.vorg=" + f[3];
  out += "&sec.grps=" + f[4];
  out += "&sec.role=" + f[5];
  out += "&sec.info=" + f[6];
  out += "&sec.app=";

  if ((f[7].empty() || f[7] == "-") && is_tpc) {
    out += "tpc";
  } else {
    out += f[7];
  }

  return out;
}

std::map<std::string, std::string> SecEntity::KeyToMap(const std::string& text)
{
  const std::vector<std::string> f = SplitKeepEmpty(text);
  std::map<std::string, std::string> m;

  for (size_t i = 0; i < 8; ++i) {
    m[kKeys[i]] = (i < f.size()) ? f[i] : std::string();
  }

  return m;
}

} // namespace kiv::common
