//------------------------------------------------------------------------------
// HTTP request object and the redaction of secrets in its log text.
//------------------------------------------------------------------------------
#include "standin/libKivCommon/http/HttpRequest.hh"

#include "standin/libKivCommon/http/HttpServer.hh"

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

//! The words the name of a secret ends with, for headers and query keys
//! alike ("x-auth-token", "X-Amz-Security-Token", "x-api-key",
//! "client_secret", "X-Amz-Signature", "X-Amz-Credential", "X-Password").
bool EndsWithSecretWord(const std::string& lowername)
{
  static const char* const kWords[] = {
    "token", "signature", "secret", "key", "credential", "password", "passwd"};
  for (const char* w : kWords) {
    if (EndsWith(lowername, w)) {
      return true;
    }
  }
  return false;
}

//! A name (or value) as it is compared: %XX escapes and "+" decoded,
//! surrounding white space dropped, lower case. "access_token%20",
//! "access_token+" and " Access_Token" all name "access_token".
std::string ComparedName(const std::string& name)
{
  std::string k = name;
  HttpServer::DecodeURI(k);
  for (auto& c : k) {
    c = c == '+' ? ' ' : c;
  }
  const size_t a = k.find_first_not_of(" \t\r\n\v\f");
  if (a == std::string::npos) {
    return "";
  }
  k = k.substr(a, k.find_last_not_of(" \t\r\n\v\f") - a + 1);
  for (auto& c : k) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return k;
}
bool IsSecretQueryKeyName(const std::string& key);

//! A value holding an escaped separator ("%26", "%3F") becomes more keys
//! once decoded: true when one of them is a secret's
bool HoldsSecretKey(const std::string& value)
{
  if (value.find('%') == std::string::npos) {
    return false;
  }
  const std::string decoded = ComparedName(value);
  size_t pos = 0;
  while (pos < decoded.size()) {
    size_t end = decoded.find_first_of("&?", pos);
    end = end == std::string::npos ? decoded.size() : end;
    const std::string item = decoded.substr(pos, end - pos);
    const size_t eq = item.find('=');
    if (pos > 0 && eq != std::string::npos &&
        IsSecretQueryKeyName(item.substr(0, eq))) {
      return true;
    }
    pos = end + 1;
  }
  return false;
}

bool IsSecretQueryKeyName(const std::string& key)
{
  const std::string k = ComparedName(key);
  return k == "cap.sym" || k == "cap.msg" || k == "authz" ||
         k == "access_token" || k == "sig" || EndsWithSecretWord(k);
}
} // namespace

bool IsSecretHeader(const std::string& name)
{
  const std::string k = ComparedName(name);
  return k == "authorization" || k == "cookie" || k == "proxy-authorization" ||
         k == "set-cookie" || k == "authz" || EndsWithSecretWord(k);
}

bool IsSecretQueryKey(const std::string& key)
{
  return IsSecretQueryKeyName(key);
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
  // split at every separator the node splits an opaque at
  while (pos <= query.size()) {
    size_t amp = query.find_first_of("&?", pos);
    if (amp == std::string::npos) {
      amp = query.size();
    }
    std::string pair = query.substr(pos, amp - pos);
    size_t eq = pair.find('=');
    std::string key = pair.substr(0, eq);
    if (eq != std::string::npos &&
        (IsSecretQueryKey(key) || HoldsSecretKey(pair.substr(eq + 1)))) {
      pair = key + "=" + Mask(pair.substr(eq + 1));
    }
    out += Escape(pair);
    if (amp < query.size()) {
      out += query[amp];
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

HttpRequest::HttpRequest(HeaderMap&& headers, HeaderMap&& cookies,
                         std::string&& method, std::string&& url,
                         std::string&& query, std::string&& body,
                         size_t* bodysize)
    : mRequestHeaders(std::move(headers)), mRequestMethod(std::move(method)),
      mRequestUrl(std::move(url)), mRequestQuery(std::move(query)),
      mRequestBody(std::move(body)), mRequestBodySize(bodysize),
      mRequestCookies(std::move(cookies)), mXrdHttp(false)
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
