//------------------------------------------------------------------------------
// HTTP request object and the redaction of secrets in its log text.
//------------------------------------------------------------------------------
#include "standin/libKivCommon/http/HttpRequest.hh"

#include <cctype>
#include <cstring>
#include <sstream>

namespace kiv::common {

namespace http_redact {

std::string Mask(const std::string& value)
{
  return "<redacted " + std::to_string(value.size()) + " bytes>";
}

namespace {
bool EndsWith(const std::string& text, const char* tail)
{
  const size_t n = strlen(tail);
  return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}
} // namespace

bool IsSecretHeader(const std::string& name)
{
  // Tokens, secrets and keys travel under many names ("x-auth-token",
  // "x-amz-security-token", "x-api-key", "client-secret"): their names
  // tell them.
  return name == "authorization" || name == "cookie" ||
         name == "proxy-authorization" || name == "set-cookie" ||
         name == "authz" || EndsWith(name, "token") ||
         EndsWith(name, "secret") || EndsWith(name, "key");
}

bool IsSecretQueryKey(const std::string& key)
{
  std::string k = key;
  for (auto& c : k) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return k == "cap.sym" || k == "cap.msg" || k == "authz" ||
         k == "access_token" || k == "signature" || EndsWith(k, "token") ||
         EndsWith(k, "signature") || EndsWith(k, "secret") ||
         EndsWith(k, "key") || EndsWith(k, "credential");
}

bool IsSecretCookie(const std::string&)
{
  return true;
}

std::string Escape(const std::string& text)
{
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7f || c == '\\') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string Query(const std::string& query)
{
  std::string out;
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string::npos) {
      amp = query.size();
    }
    std::string pair = query.substr(pos, amp - pos);
    size_t eq = pair.find('=');
    std::string key = pair.substr(0, eq);
    if (eq != std::string::npos && IsSecretQueryKey(key)) {
      pair = key + "=" + Mask(pair.substr(eq + 1));
    }
    out += Escape(pair);
    if (amp < query.size()) {
      out += '&';
    }
    pos = amp + 1;
  }
  return out;
}

} // namespace http_redact

HttpRequest::HttpRequest(const HeaderMap& headers, const std::string& method,
                         const std::string& url, const std::string& query,
                         const std::string& body, size_t* bodysize,
                         const HeaderMap& cookies, bool xrdhttp)
    : mRequestHeaders(headers), mRequestMethod(method), mRequestUrl(url),
      mRequestQuery(query), mRequestBody(body), mRequestBodySize(bodysize),
      mRequestCookies(cookies), mXrdHttp(xrdhttp)
{
}

std::string HttpRequest::GetUrl(bool query) const
{
  // A URL handed over whole (bridge side) may still carry its query.
  std::string path = mRequestUrl.substr(0, mRequestUrl.find('?'));
  if (query && !mRequestQuery.empty()) {
    return path + "?" + mRequestQuery;
  }
  return path;
}

std::string HttpRequest::ToString() const
{
  std::ostringstream ss;
  using http_redact::Escape;
  ss << "method=" << Escape(mRequestMethod) << "\n";
  ss << "path=" << Escape(GetUrl(false)) << "\n";
  ss << "query=" << http_redact::Query(mRequestQuery) << "\n";
  ss << "headers:\n";
  for (const auto& [k, v] : mRequestHeaders) {
    ss << "  " << Escape(k) << ": "
       << (http_redact::IsSecretHeader(k) ? http_redact::Mask(v) : Escape(v))
       << "\n";
  }
  if (!mRequestCookies.empty()) {
    ss << "cookies:\n";
    for (const auto& [k, v] : mRequestCookies) {
      ss << "  " << Escape(k) << "="
         << (http_redact::IsSecretCookie(k) ? http_redact::Mask(v) : Escape(v))
         << "\n";
    }
  }
  ss << "body-size=" << (mRequestBodySize ? *mRequestBodySize : 0)
     << " xrdhttp=" << (mXrdHttp ? 1 : 0) << "\n";
  return ss.str();
}

} // namespace kiv::common
