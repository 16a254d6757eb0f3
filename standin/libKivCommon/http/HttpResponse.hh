#pragma once
//------------------------------------------------------------------------------
// Replies of the protocol handlers. The server turns a reply into a
// libmicrohttpd response: code, ordered headers and either the body text or,
// with mUseFileReaderCallback, mResponseLength bytes pulled from the file.
//------------------------------------------------------------------------------
#include <cstdint>
#include <cstddef>
#include <map>
#include <memory_resource>
#include <string>
#include <utility>

namespace kiv::common {

class HttpRequest;

class HttpResponse {
public:
  //! A reply's few headers take their map nodes from the reply's own room
  using ResponseHeaderMap = std::pmr::map<std::string, std::string>;

  HttpResponse() = default;
  virtual ~HttpResponse() = default;

  //! The final reply for a request; the base returns the reply itself.
  virtual HttpResponse* BuildResponse(HttpRequest* request);

  //! Set (or replace) a header.
  void AddHeader(const std::string& name, const std::string& value)
  {
    mResponseHeaders[name] = value;
  }
  //! The same with the value moved in (a text made for the header)
  void AddHeader(const std::string& name, std::string&& value)
  {
    mResponseHeaders[name] = std::move(value);
  }

  const ResponseHeaderMap& GetHeaders() const { return mResponseHeaders; }
  void SetBody(const std::string& body) { mResponseBody = body; }
  const std::string& GetBody() const { return mResponseBody; }
  void SetResponseCode(int code) { mResponseCode = code; }
  int GetResponseCode() const { return mResponseCode; }
  void SetResponseLength(int64_t len) { mResponseLength = len; }
  int64_t GetResponseLength() const { return mResponseLength; }

  //! Multi-line text for logs (code, headers with secrets masked, body size).
  std::string ToString() const;

  //! MIME type of a path by its extension; "application/octet-stream" when
  //! the extension is unknown or the path has none.
  static std::string ContentType(const std::string& path);

private:
  //! Room for the nodes of about eight headers; more come from the heap
  std::byte mHeaderRoom[768];
  std::pmr::monotonic_buffer_resource mHeaderPool{mHeaderRoom, sizeof(mHeaderRoom)};

public:
  ResponseHeaderMap mResponseHeaders{&mHeaderPool};
  std::string mResponseBody;
  int mResponseCode = 200;
  int64_t mResponseLength = 0;
  bool mUseFileReaderCallback = false;
};

//! Plain HTTP reply.
class PlainHttpResponse : public HttpResponse {
public:
  HttpResponse* BuildResponse(HttpRequest*) override { return this; }
};

//! S3-style reply.
class S3Response : public HttpResponse {
public:
  HttpResponse* BuildResponse(HttpRequest*) override { return this; }
};

} // namespace kiv::common
