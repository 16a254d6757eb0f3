//------------------------------------------------------------------------------
// ownCloud upload helpers.
//------------------------------------------------------------------------------
#include "fst/http/OwnCloud.hh"

#include "common/Logging.hh"

#include <XrdOuc/XrdOucEnv.hh>

#include <cctype>
#include <climits>
#include <map>
#include <string_view>

namespace kiv::common {

namespace {

//! A plain non-negative decimal that fits an int (no sign, no blanks).
bool ParseChunkNumber(const char* text, int& out)
{
  if (!text || !*text) {
    return false;
  }
  long long v = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') {
      return false;
    }
    v = v * 10 + (*p - '0');
    if (v > INT_MAX) {
      return false;
    }
  }
  out = static_cast<int>(v);
  return true;
}

} // namespace

const char* OwnCloud::getContentSize(HttpRequest* request)
{
  if (!request) {
    return nullptr;
  }
  auto it = request->mRequestHeaders.find("oc-total-length");
  if (it == request->mRequestHeaders.end()) {
    return nullptr;
  }
  return it->second.c_str();
}

OwnCloud::checksum_t OwnCloud::GetChecksum(HttpRequest* request,
                                           const std::string& headername)
{
  if (!request) {
    return {"", ""};
  }
  auto it = request->mRequestHeaders.find(headername);
  if (it == request->mRequestHeaders.end()) {
    return {"", ""};
  }
  const std::string& v = it->second;
  std::string type;
  std::string value;
  const size_t colon = v.find(':');
  if (colon == std::string::npos) {
    type = v;
    value = v;
  } else {
    type = v.substr(0, colon);
    value = v.substr(colon + 1);
  }
  for (auto& c : type) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (type == "adler32") {
    type = "adler";
  }
  return {type, value};
}

bool OwnCloud::SameChecksumValue(const std::string& client,
                                 const std::string& server)
{
  auto norm = [](const std::string& v) {
    size_t i = 0;
    while (i < v.size() && v[i] == '0') {
      ++i;
    }
    std::string out = v.substr(i);
    for (auto& c : out) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
  };
  return norm(client) == norm(server);
}

bool OwnCloud::GetChunkInfo(const char* opaque, int& chunk_n, int& chunk_max,
                            std::string& chunk_uuid)
{
  const std::string text = opaque ? opaque : "";
  kiv_static_debug("opaque=%s", http_redact::Query(text).c_str());
  XrdOucEnv env(text.c_str());
  bool ok = true;
  chunk_n = 0;
  if (const char* n = env.Get("oc-chunk-n")) {
    ok = ParseChunkNumber(n, chunk_n) && ok;
  }
  if (const char* m = env.Get("oc-chunk-max")) {
    ok = ParseChunkNumber(m, chunk_max) && ok;
  }
  if (const char* u = env.Get("oc-chunk-uuid")) {
    chunk_uuid = u;
  }
  if (!ok) {
    chunk_n = 0;
    chunk_max = 0;
  }
  return ok;
}

std::string OwnCloud::FilterOcQuery(const char* query)
{
  const std::string_view text = query ? query : "";
  std::map<std::string_view, std::string_view> pairs;
  size_t start = 0;

  while (start <= text.size()) {
    size_t end = text.find('&', start);

    if (end == std::string_view::npos) {
      end = text.size();
    }

    const std::string_view item = text.substr(start, end - start);
    const size_t eq = item.find('=');

    if (eq != std::string_view::npos && item.substr(0, 3) == "oc-") {
      pairs.emplace(item.substr(0, eq), item.substr(eq + 1));
    }

    start = end + 1;
  }

  std::string out;

  for (const auto& [key, value] : pairs) {
    out += '&';
    out += key;
    out += '=';
    out += value;
  }

  return out;
}

} // namespace kiv::common
