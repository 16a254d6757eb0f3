#pragma once
//------------------------------------------------------------------------------
// One HTTP request as the protocol handlers see it: copies of the headers,
// method, URL, query, body and cookies, plus a pointer to the count of upload
// bytes offered in this call (owned by the caller, may be null).
//------------------------------------------------------------------------------
#include <cstddef>
#include <map>
#include <memory_resource>
#include <string>
#include <string_view>

namespace kiv::common {

//! Header and cookie maps. Header names are stored in lower case. The map's
//! nodes come from the memory resource it was made with: a request's own
//! maps take them from a buffer on the stack of the call that serves it
//! (a default-made map uses the heap).
using HeaderMap = std::pmr::map<std::string, std::string>;

class HttpRequest {
public:
  HttpRequest(const HeaderMap& headers, const std::string& method,
              const std::string& url, const std::string& query,
              const std::string& body, size_t* bodysize,
              const HeaderMap& cookies, bool xrdhttp = false);
  //! The maps and texts moved in, not copied: the maps keep their memory
  //! resource, and upload pieces can be megabytes.
  HttpRequest(HeaderMap&& headers, HeaderMap&& cookies, std::string&& method,
              std::string&& url, std::string&& query, std::string&& body,
              size_t* bodysize);
  virtual ~HttpRequest() = default;

  //! The request path; with query=true followed by "?" and the query when
  //! there is one.
  std::string GetUrl(bool query = false) const;
  //! The URL as given (the path, with a query when one was handed over
  //! whole)
  const std::string& GetUrlText() const { return mRequestUrl; }
  //! The request path as GetUrl(false) gives it, a view of the URL
  std::string_view GetPath() const
  {
    return std::string_view(mRequestUrl).substr(0, mRequestUrl.find('?'));
  }

  HeaderMap& GetHeaders() { return mRequestHeaders; }
  const HeaderMap& GetHeaders() const { return mRequestHeaders; }
  HeaderMap& GetCookies() { return mRequestCookies; }
  const std::string& GetMethod() const { return mRequestMethod; }
  const std::string& GetQuery() const { return mRequestQuery; }
  void SetQuery(const std::string& query) { mRequestQuery = query; }
  void SetQuery(std::string&& query) { mRequestQuery = std::move(query); }
  const std::string& GetBody() const { return mRequestBody; }
  size_t* GetBodySize() const { return mRequestBodySize; }
  bool IsXrdHttp() const { return mXrdHttp; }

  //! Multi-line text for logs. Secrets (authorization and cookie headers,
  //! capability cookie and query keys) are replaced by their length, and
  //! so are those inside any other header's value (http_redact::HeaderValue).
  std::string ToString() const;

  HeaderMap mRequestHeaders;
  std::string mRequestMethod;
  std::string mRequestUrl;
  std::string mRequestQuery;
  std::string mRequestBody;
  size_t* mRequestBodySize;
  HeaderMap mRequestCookies;
  bool mXrdHttp;
};

//! Redaction helpers shared by the request and reply log texts. Every text
//! they return is also escaped (see Escape), so it can go into a log line.
namespace http_redact {
//! "<redacted N bytes>" for a secret value of length N.
std::string Mask(const std::string& value);
//! True for header names whose values are secrets (compared with their
//! escapes decoded, without surrounding white space and without regard to
//! case): authorization, cookies, "authz", and every name ending in
//! "token", "signature", "secret", "key", "credential", "password" or
//! "passwd" (the words of secret query keys, secrets::EndsWithSecretWord).
bool IsSecretHeader(const std::string& name);
//! True for cookie names whose values are secrets: every cookie (a cookie
//! may carry a capability or a session under any name).
bool IsSecretCookie(const std::string& name);
//! The query text as it came (before its escapes are decoded) with its
//! secrets masked by the rule of every logged query and opaque
//! (secrets::AppendMasked, "<redacted N bytes>"), escaped.
std::string Query(const std::string& query);
//! A request's path for a log line, as it came or decoded: masked by the
//! rule of a query (Query), since a path may hold a "?" or "&", raw or
//! escaped, with a secret's key after it ("/f%3Faccess_token%3D..",
//! decoded "/f?access_token=.."), escaped.
std::string Path(const std::string& path);
//! A header's value for a log line: Mask of it under a secret's name
//! (IsSecretHeader), else the value with the secrets it holds masked as a
//! query's are (Query): a header may carry a URL and its query ("Referer",
//! "Location", "Destination", "X-Forwarded-Uri", ...).
std::string HeaderValue(const std::string& name, const std::string& value);
//! Request text made safe for one log line: control characters (CR, LF,
//! escape, ...), DEL, every byte above it (a terminal may take 0x9b for a
//! control sequence) and the backslash are written as \xNN; other bytes
//! stay.
std::string Escape(const std::string& text);
} // namespace http_redact

} // namespace kiv::common
