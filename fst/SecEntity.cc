/*
 * Reads a client identity packed into one text as eight fields separated by "|", and offers it as
 * an environment string, as a map or as a single field. All three go through the same splitter and
 * rely on the fixed order of the fields. They differ on short input: the environment string is
 * refused, while the map and the single lookup give empty values for what is absent.
 */
#include "fst/SecEntity.hh"

#include <array>
#include <cstdio>
#include <string_view>

namespace kiv::common {

namespace {

// The first eight fields of a text split at every "|", empty ones kept
// ("a||b" gives three fields), and how many fields it has in all. Views
// into the text: the identity of every open is split, without copies.
struct Fields {
  // The views point into the split text and are valid only while that text lives.
  std::array<std::string_view, 8> f;
  size_t count = 0;
};

Fields SplitKeepEmpty(std::string_view text)
{
  Fields out;
  size_t start = 0;

  while (true) {
    const size_t pos = text.find('|', start);
    const std::string_view field =
      text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);

    // Fields past the eighth are counted but not stored, so count may exceed the array size and
    // must be checked before it is used as a bound.
    if (out.count < out.f.size()) {
      out.f[out.count] = field;
    }

    ++out.count;

    if (pos == std::string_view::npos) {
      break;
    }

    start = pos + 1;
  }

  return out;
}

// The position of a key here is the index of its field in the text, so the order must not change.
const char* const kKeys[8] = {"prot", "name", "host", "vorg",
                              "grps", "role", "info", "app"
                             };

} // namespace

std::string SecEntity::ToEnv(const char* text, bool is_tpc)
{
  if (text == nullptr) {
    return std::string();
  }

  const std::string_view s = text;
  const Fields fields = SplitKeepEmpty(s);
  const auto& f = fields.f;

  // Only too few fields are refused: "a|b" has two and yields the bare "sec.prot=". Extra fields
  // are ignored.
  if (fields.count < 8) {
    fprintf(stderr, "[kiv::common::SecEntity::ToEnv] error: %s has illegal "
            "contents [%d]\n", text, static_cast<int>(fields.count));
    return "sec.prot=";
  }

  static const char* const kNames[7] = {"sec.prot=", "&sec.name=", "&sec.host=",
                                        "&sec.vorg=", "&sec.grps=", "&sec.role=",
                                        "&sec.info="
                                       };
  std::string out;
  // The names add 78 characters and "tpc" at most 3, while the seven separators fall away, so 80
  // spare characters avoid a second allocation.
  out.reserve(s.size() + 80);

  for (size_t i = 0; i < 7; ++i) {
    out += kNames[i];
    out += f[i];
  }

  out += "&sec.app=";

  // An application name that is really given wins over "tpc"; only an empty one or "-" is
  // replaced.
  if ((f[7].empty() || f[7] == "-") && is_tpc) {
    out += "tpc";
  } else {
    out += f[7];
  }

  return out;
}

// The map holds all eight keys whatever the input: "krb5|alice" fills prot and name and leaves the
// other six empty.
std::map<std::string, std::string> SecEntity::KeyToMap(const std::string& text)
{
  const Fields f = SplitKeepEmpty(text);
  std::map<std::string, std::string> m;

  for (size_t i = 0; i < 8; ++i) {
    m[kKeys[i]] = (i < f.count) ? std::string(f.f[i]) : std::string();
  }

  return m;
}

// Returns a view into the caller's text, which must outlive it. An unknown key and an empty field
// look the same to the caller.
std::string_view SecEntity::Field(std::string_view text, std::string_view key)
{
  const Fields f = SplitKeepEmpty(text);

  for (size_t i = 0; i < 8; ++i) {
    if (key == kKeys[i]) {
      return (i < f.count) ? f.f[i] : std::string_view();
    }
  }

  return std::string_view();
}

} // namespace kiv::common
