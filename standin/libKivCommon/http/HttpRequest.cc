//------------------------------------------------------------------------------
// HTTP request object and the redaction of secrets in its log text.
//------------------------------------------------------------------------------
#include "standin/libKivCommon/http/HttpRequest.hh"

#include "standin/libKivCommon/http/HttpServer.hh"

#include "common/SecretMask.hh"

#include <cctype>
#include <cstring>
#include <sstream>

namespace kiv::common {

namespace http_redact {

// Holds a request's parts and renders them as log text in which secrets are masked and unprintable
// bytes escaped. ToString drives the helpers: names and the method go through Escape, the path and
// query through Query, and header values through HeaderValue. HeaderValue replaces the whole value
// under a secret name and otherwise hands it to Query, which masks only the secrets inside it.
// Masks give the value's length, never its text.
std::string Mask(const std::string& value)
{
  return "<redacted " + std::to_string(value.size()) + " bytes>";
}

namespace {
//! A header name as it is compared: %XX escapes and "+" decoded,
//! surrounding white space dropped, lower case. "X-Auth-Token " and
//! "x-auth-token" name the same header.
std::string ComparedName(const std::string& name)
{
  std::string k = name;
  // Decoding comes before trimming and lower-casing, so that an escaped blank counts as white
  // space: "%20Authorization+" becomes " Authorization+" and ends up as "authorization".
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
} // namespace

bool IsSecretHeader(const std::string& name)
{
  const std::string k = ComparedName(name);
  // The listed names must match whole; others are caught by their ending, as "x-auth-token" is by
  // "token".
  return k == "authorization" || k == "cookie" || k == "proxy-authorization" ||
         k == "set-cookie" || k == "authz" || secrets::EndsWithSecretWord(k);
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
    // Unsigned, because a byte such as 0x9b may be negative as a plain char and would then index
    // outside kHex.
    const auto c = static_cast<unsigned char>(ch);
    // The backslash is escaped too, so a client's literal "\x0a" is logged as "\x5cx0a" and cannot
    // pass for an escaped line feed.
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
  // Masking must come first: escaping would turn one byte of a value into four characters before
  // it is masked.
  return Escape(secrets::Masked(query, secrets::MaskForm::kRedacted));
}

std::string Path(const std::string& path)
{
  return Query(path);
}

std::string HeaderValue(const std::string& name, const std::string& value)
{
  // The mask is plain printable ASCII and needs no escaping.
  return IsSecretHeader(name) ? Mask(value) : Query(value);
}

} // namespace http_redact

// Only the address of the body size is kept, so the caller's count must outlive its use through
// this request.
HttpRequest::HttpRequest(const HeaderMap& headers, const std::string& method,
                         const std::string& url, const std::string& query,
                         const std::string& body, size_t* bodysize,
                         const HeaderMap& cookies, bool xrdhttp)
    : mRequestHeaders(headers), mRequestMethod(method), mRequestUrl(url),
      mRequestQuery(query), mRequestBody(body), mRequestBodySize(bodysize),
      mRequestCookies(cookies), mXrdHttp(xrdhttp)
{
}

// The moved maps still allocate from their original memory resource, which must therefore outlive
// this request.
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

// A query inside mRequestUrl is cut off in both modes; only mRequestQuery is appended. "/a?x=1"
// with mRequestQuery "y=2" gives "/a?y=2".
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
  ss << "path=" << http_redact::Path(GetUrl(false)) << "\n";
  ss << "query=" << http_redact::Query(mRequestQuery) << "\n";
  ss << "headers:\n";
  for (const auto& [k, v] : mRequestHeaders) {
    ss << "  " << Escape(k) << ": " << http_redact::HeaderValue(k, v) << "\n";
  }
  if (!mRequestCookies.empty()) {
    ss << "cookies:\n";
    for (const auto& [k, v] : mRequestCookies) {
      ss << "  " << Escape(k) << "="
         << (http_redact::IsSecretCookie(k) ? http_redact::Mask(v) : Escape(v))
         << "\n";
    }
  }
  // A null count is logged as 0, just like an empty upload.
  ss << "body-size=" << (mRequestBodySize ? *mRequestBodySize : 0)
     << " xrdhttp=" << (mXrdHttp ? 1 : 0) << "\n";
  return ss.str();
}

} // namespace kiv::common
