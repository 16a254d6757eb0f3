#include "fst/http/HttpServer.hh"

#include "common/Logging.hh"
#include "fst/http/NodeHttpFile.hh"
#include "fst/http/S3Handler.hh"
#include "fst/node/XrdFstOfs.hh"

#include <algorithm>
#include <cstring>
#include <memory>
#include <memory_resource>

namespace kiv::fst {

using kiv::common::HeaderMap;
using kiv::common::HttpRequest;

namespace {
std::string LogText(const std::string& text)
{
  return kiv::common::http_redact::Escape(text);
}
} // namespace

HttpServer::HttpServer(int port, HttpHandler::FileFactory factory)
    : kiv::common::HttpServer(port), mFactory(std::move(factory))
{
  if (!mFactory) {
    mFactory = [](char* user, int monid) -> XrdSfsFile* {
      XrdSfsFile* f = gOFS.newFile(user, monid);
      return f ? new NodeHttpFile(f) : nullptr;
    };
  }
}

HttpServer::~HttpServer()
{
  // No callback may reach this object once its destruction has begun.
  Stop();
}

HttpHandler* HttpServer::CreateHandler(const std::string& method,
                                       HeaderMap& headers)
{
  if (S3Handler::Matches(method, headers)) {
    return new S3Handler(mFactory);
  }
  if (HttpHandler::Matches(method, headers)) {
    return new HttpHandler(mFactory);
  }
  return nullptr;
}

int HttpServer::Handler(void*, struct MHD_Connection* connection,
                        const char* url, const char* method, const char*,
                        const char* upload_data, size_t* upload_data_size,
                        void** con_cls)
{
  if (*con_cls == nullptr) {
    return BeginRequest(connection, url, method, con_cls);
  }
  auto* handler = static_cast<HttpHandler*>(*con_cls);
  if (upload_data_size && *upload_data_size) {
    return UploadStep(connection, url, method, upload_data, upload_data_size,
                      handler);
  }
  if (!handler->mPendingUpload.empty()) {
    // The body ended while the handler still waited for a bigger piece:
    // the upload is not complete, so it is not committed.
    kiv_static_err("msg=\"upload ended with unconsumed bytes\" bytes=%zu",
                   handler->mPendingUpload.size());
    return 0;
  }
  if (!handler->mHttpResponse || handler->mHttpResponse->mResponseCode == 0) {
    size_t none = 0;
    std::byte room[kRequestRoom];
    std::pmr::monotonic_buffer_resource pool(room, sizeof(room));
    HttpRequest request = BuildRequest(connection, url, method, std::string(),
                                       &none, HeaderMap(&pool));
    if (!RunHandler(&request, handler)) {
      return 0;
    }
  }
  return AnswerRequest(connection, method, handler, false);
}

int HttpServer::BeginRequest(struct MHD_Connection* connection, const char* url,
                             const char* method, void** con_cls)
{
  std::string reason;
  if (const int status = CheckRequestHead(connection, method, url, reason)) {
    // the path as the library decoded it (up to a NUL), its secrets masked
    // and escaped; the query holds the capability and is not shown
    kiv_static_err("msg=\"request refused\" status=%d reason=\"%s\" "
                   "path=\"%s\"",
                   status, reason.c_str(), HttpHandler::ErrText(url ? url : "").c_str());
    std::unique_ptr<kiv::common::HttpResponse> reply(
      HttpError(reason.c_str(), status));
    return QueueReply(connection, *reply, true);
  }
  std::byte room[kRequestRoom];
  std::pmr::monotonic_buffer_resource pool(room, sizeof(room));
  HeaderMap headers(&pool);
  MHD_get_connection_values(connection, MHD_HEADER_KIND, &BuildHeaderMap,
                            &headers);
  // A body announced but never read ends the connection after the reply.
  // (the names are made once: a key made per lookup is a heap text)
  static const std::string kTransferEncoding = "transfer-encoding";
  static const std::string kContentLength = "content-length";
  const auto length = headers.find(kContentLength);
  const bool body = headers.count(kTransferEncoding) ||
                    (length != headers.end() && length->second != "0");
  HttpHandler* handler = CreateHandler(method, headers);
  if (!handler) {
    kiv_static_err("msg=No matching protocol for request");
    std::unique_ptr<kiv::common::HttpResponse> reply(
      HttpError("method not implemented", 501));
    return QueueReply(connection, *reply, body);
  }
  *con_cls = handler;
  // The replica is opened before any body is read: a refused open is
  // answered now, so a client cannot send (or hold) a body first.
  size_t none = 0;
  HttpRequest request = BuildRequest(connection, url, method, std::string(),
                                     &none, std::move(headers));
  if (handler->Begin(&request)) {
    // No body to wait for: the reply is made now from the request already
    // built (it is queued on the next call, once the request is complete)
    return body || RunHandler(&request, handler) ? 1 : 0;
  }
  if (!handler->mHttpResponse) {
    kiv_static_crit("msg=\"response creation failed\"");
    return 0;
  }
  if (!body) {
    // Answered on the next call, once the request is complete, so that the
    // connection stays usable (a reply queued now ends it).
    return 1;
  }
  return AnswerRequest(connection, method, handler, true);
}

HttpRequest HttpServer::BuildRequest(struct MHD_Connection* connection,
                                     const char* url, const char* method,
                                     std::string&& body, size_t* offered,
                                     HeaderMap&& headers)
{
  HeaderMap cookies(headers.get_allocator().resource());
  // room for a capability's query at once, instead of growing with it
  std::string query;
  query.reserve(2048);
  if (headers.empty()) {
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &BuildHeaderMap,
                              &headers);
  }
  MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND,
                            &BuildQueryString, &query);
  MHD_get_connection_values(connection, MHD_COOKIE_KIND, &BuildHeaderMap,
                            &cookies);
  // moved in, not copied: upload pieces can be megabytes, and the maps are
  // made for this request alone
  return HttpRequest(std::move(headers), std::move(cookies), method, url,
                     std::move(query), std::move(body), offered);
}

bool HttpServer::RunHandler(HttpRequest* request, HttpHandler* handler)
{
  kiv_static_debug("\n\n%s", request->ToString().c_str());
  handler->HandleRequest(request);
  if (!handler->mHttpResponse) {
    kiv_static_crit("msg=\"response creation failed\"");
    return false;
  }
  return true;
}

int HttpServer::UploadStep(struct MHD_Connection* connection, const char* url,
                           const char* method, const char* upload_data,
                           size_t* upload_data_size, HttpHandler* handler)
{
  // The handler sees the bytes it left before followed by the new ones;
  // libmicrohttpd's buffer is always emptied, so its per-connection memory
  // stays small and only an accepted upload gathers bytes here.
  std::string body = std::move(handler->mPendingUpload);
  handler->mPendingUpload.clear();
  body.append(upload_data, *upload_data_size);
  *upload_data_size = 0;
  size_t offered = body.size();
  if (handler->mHttpResponse && handler->mHttpResponse->mResponseCode != 0) {
    // A reply is already decided: the rest of the body is not taken.
    return 0;
  }
  std::byte room[kRequestRoom];
  std::pmr::monotonic_buffer_resource pool(room, sizeof(room));
  HttpRequest request = BuildRequest(connection, url, method, std::move(body),
                                     &offered, HeaderMap(&pool));
  if (!RunHandler(&request, handler)) {
    return 0;
  }
  auto* reply = handler->mHttpResponse;
  kiv_static_debug("returning MHD_NO response-code=%d to stop upload",
                   reply->mResponseCode);
  handler->mHttpResponse = nullptr;
  const int code = reply->mResponseCode;
  delete reply;
  if (code == 0) {
    // left for a bigger piece
    handler->mPendingUpload = std::move(request.mRequestBody);
    return 1;
  }
  kiv_static_debug("setting uploadDataSize to 0");
  if (code > 299) {
    kiv_static_debug("failing request with response code %d", code);
    return 0;
  }
  return 1;
}

size_t HttpServer::ReplyBlockSize(uint64_t length)
{
  constexpr uint64_t kMin = 4096;
  constexpr uint64_t kMax = 4194304;
  return static_cast<size_t>(std::clamp(length, kMin, kMax));
}

int HttpServer::AnswerRequest(struct MHD_Connection* connection,
                              const char* method, HttpHandler* handler,
                              bool close)
{
  auto* reply = handler->mHttpResponse;
  kiv_static_debug("\n\n%s", reply->ToString().c_str());
  struct MHD_Response* response = nullptr;
  if (strcmp(method, "HEAD") == 0) {
    // No body is sent for HEAD; the response size becomes the
    // Content-Length that libmicrohttpd announces.
    uint64_t size = reply->mResponseLength > 0
                        ? static_cast<uint64_t>(reply->mResponseLength)
                        : reply->mResponseBody.size();
    response = MHD_create_response_from_callback(
        size, 4096, &HttpServer::FileReaderCallback, handler, nullptr);
  } else if (reply->mUseFileReaderCallback && handler->mFile) {
    const auto length = static_cast<uint64_t>(reply->mResponseLength);
    response = MHD_create_response_from_callback(
        length, ReplyBlockSize(length), &HttpServer::FileReaderCallback,
        handler, nullptr);
  } else {
    // Error and text replies are sent from their own buffer, never through
    // the file reader.
    response = MHD_create_response_from_buffer(
        reply->mResponseBody.size(), reply->mResponseBody.data(),
        MHD_RESPMEM_PERSISTENT);
  }
  if (!response) {
    kiv_static_crit("msg=\"response creation failed\"");
    return 0;
  }
  // A reply of a read that sends none of the file's bytes (HEAD, an error
  // or text reply) needs the file no more
  if (strcmp(method, "HEAD") == 0 ||
      (strcmp(method, "GET") == 0 &&
       !(reply->mUseFileReaderCallback && reply->mResponseLength > 0))) {
    LetGoOfReadFile(handler);
  }
  for (const auto& [k, v] : reply->mResponseHeaders) {
    // libmicrohttpd sets the length itself (a HEAD reply's size is the
    // response size given above).
    if (strcasecmp(k.c_str(), "Content-Length") == 0) {
      continue;
    }
    MHD_add_response_header(response, k.c_str(), v.c_str());
  }
  if (close) {
    MHD_add_response_header(response, "Connection", "close");
  }
  int ret = MHD_queue_response(connection, reply->mResponseCode, response);
  kiv_static_debug("MHD_queue_response ret=%d", ret);
  MHD_destroy_response(response);
  return ret;
}

void HttpServer::CompleteHandler(void*, struct MHD_Connection*,
                                 void** con_cls,
                                 enum MHD_RequestTerminationCode toe)
{
  static const char* names[] = {"OK", "Error", "Timeout", "Shutdown",
                                "ReadError"};
  const char* reason = (toe >= 0 && toe <= 4) ? names[toe] : "";
  kiv_static_info("msg=\"http connection disconnect\" reason=\"Request %s\" ",
                  reason);
  if (!con_cls || !*con_cls) {
    return;
  }
  auto* handler = static_cast<HttpHandler*>(*con_cls);
  if (toe != MHD_REQUEST_TERMINATED_COMPLETED_OK) {
    kiv_static_info("msg=\"http connection disconnect\" action=\"Cleanup\" ");
    if (handler->mFile) {
      kiv_static_err(
        "msg=\"clean-up interrupted PUT/GET request\" path=\"%s\"",
        HttpHandler::ErrText(handler->mFile->FName() ? handler->mFile->FName() : "")
          .c_str());
      auto* d = dynamic_cast<HttpFileDetails*>(handler->mFile);
      if (d) {
        // An upload cut off here is never committed
        d->HttpUploadIncomplete();
      }
      if (d && d->HttpIsOcChunk()) {
        handler->mFile->close();
      }
    }
  }
  delete handler->mFile;
  handler->mFile = nullptr;
  delete handler;
  *con_cls = nullptr;
}

std::unique_ptr<HttpHandler> HttpServer::XrdHttpHandler(
    std::string& method, std::string& uri, HeaderMap& headers,
    std::string& query, HeaderMap& cookies, std::string& body,
    const XrdSecEntity& client)
{
  // Header names in lower case and list headers joined, as on the
  // libmicrohttpd road; identity headers are never taken from the client.
  HeaderMap lower;
  for (const auto& [name, value] : headers) {
    AddHeaderLine(lower, name, value);
  }
  headers = std::move(lower);
  const char* why = BridgeTargetRefusal(uri, query);
  if (!why) {
    why = BridgeHeadRefusal(headers);
  }
  if (why) {
    kiv_static_err("msg=\"request refused\" status=400 reason=\"%s\"", why);
    std::unique_ptr<HttpHandler> refused(new HttpHandler(mFactory));
    refused->mErrCode = 400;
    refused->mErrText = why;
    refused->mHttpResponse = HttpError(refused->mErrText.c_str(), 400);
    return refused;
  }
  if (client.moninfo && *client.moninfo) {
    headers["ssl_client_s_dn"] = client.moninfo;
    headers["x-real-ip"] = client.host ? client.host : "";
  }
  std::unique_ptr<HttpHandler> handler(CreateHandler(method, headers));
  if (!handler) {
    kiv_static_err("msg=\"no matching protocol for request method %s\"",
                   LogText(method).c_str());
    return nullptr;
  }
  size_t counter = body.size();
  HttpRequest request(headers, method, uri, query, body, &counter, cookies,
                      true);
  kiv_static_debug("\n\n%s", request.ToString().c_str());
  handler->HandleRequest(&request);
  KeepBridgeHead(*handler, method, uri, headers, query, cookies);
  return handler;
}

void HttpServer::KeepBridgeHead(HttpHandler& handler, const std::string& method,
                                const std::string& uri,
                                const HeaderMap& headers,
                                const std::string& query,
                                const HeaderMap& cookies)
{
  if (!handler.mIsUpload) {
    return;
  }
  if (!handler.mBridgeHead) {
    handler.mBridgeHead = std::make_unique<HttpHandler::BridgeHead>();
  }
  auto& head = *handler.mBridgeHead;
  head.method = method;
  head.uri = uri;
  head.query = query;
  head.headers = HeaderMap(headers.begin(), headers.end());
  head.cookies = HeaderMap(cookies.begin(), cookies.end());
}

const char* HttpServer::BridgeTargetRefusal(const std::string& uri,
                                            const std::string& query)
{
  for (const std::string* text : {&uri, &query}) {
    for (const char c : *text) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
        return "control character in the request target";
      }
    }
    if (HasEncodedControl(text->c_str())) {
      return "encoded control character in the request target";
    }
  }
  return nullptr;
}

const char* HttpServer::BridgeHeadRefusal(const HeaderMap& headers)
{
  for (const auto& [name, value] : headers) {
    if (value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
      return "CR, LF or NUL in a header value";
    }
  }
  const auto length = headers.find("content-length");
  if (length != headers.end() && !IsLength(length->second)) {
    return "malformed Content-Length";
  }
  return nullptr;
}

ssize_t HttpServer::FileReader(HttpHandler* handler, uint64_t pos, char* buf,
                               size_t max)
{
  return FileReaderCallback(handler, pos, buf, max);
}

int HttpServer::FileWriter(HttpHandler* handler, std::string& method,
                           std::string& uri, HeaderMap& headers,
                           std::string& query, HeaderMap& cookies,
                           std::string& body)
{
  if (!handler) {
    return -1;
  }
  HeaderMap h = headers, c = cookies;
  size_t counter = body.size();
  HttpRequest request(h, method, uri, query, body, &counter, c, true);
  kiv_static_debug("\n\n%s", request.ToString().c_str());
  handler->HandleRequest(&request);
  KeepBridgeHead(*handler, method, uri, headers, query, cookies);
  // stored (or, with no bytes, nothing to store): a reply of the 2xx
  // class; a refused body is refused at once, not read on
  auto* reply = handler->GetResponse();
  const int code = reply ? reply->GetResponseCode() : 0;
  return code >= 200 && code <= 299 && !handler->mBodyRefusal ? 0 : -1;
}

int HttpServer::FileClose(HttpHandler* handler, int rc)
{
  // An upload's body is complete here: bytes that are not the announced
  // length, a malformed or incomplete aws-chunked body, or bytes whose
  // digests differ from the request's, are not committed (the file is
  // dropped)
  if (handler && rc == 0 &&
      (handler->mBodyRefusal ||
       (handler->mFile && handler->BodyRefusedAtEnd()))) {
    return -1;
  }
  // An upload whose final step no call of the bridge ran: it runs now (the
  // chunk's record in the upload's mark, the cut to the upload's length,
  // the client's checksum, the close), as on the libmicrohttpd road; a
  // bare close would commit the file without them
  if (handler && rc == 0 && handler->EndsOnBridgeClose()) {
    return handler->EndBridgeUpload() ? 0 : -1;
  }
  if (!handler || !handler->mFile) {
    return 0;
  }
  if (rc != 0) {
    kiv_static_err(
      "msg=\"clean-up interrupted or IO error related PUT/GET "
      "request\" path=\"%s\"",
      HttpHandler::ErrText(handler->mFile->FName() ? handler->mFile->FName() : "").c_str());
    auto* d = dynamic_cast<HttpFileDetails*>(handler->mFile);
    if (d) {
      d->HttpUploadIncomplete();
    }
    if (!d || !d->HttpIsOcChunk()) {
      // Destroyed without close: the transfer is aborted.
      delete handler->mFile;
      handler->mFile = nullptr;
      return 0;
    }
  }
  handler->mFile->close();
  delete handler->mFile;
  handler->mFile = nullptr;
  return 0;
}

void HttpServer::LetGoOfReadFile(HttpHandler* handler)
{
  if (handler && handler->mFile) {
    handler->mFile->close();
    delete handler->mFile;
    handler->mFile = nullptr;
  }
}

ssize_t HttpServer::FileReaderCallback(void* cls, uint64_t pos, char* buf,
                                       size_t max)
{
  auto* h = static_cast<HttpHandler*>(cls);
  if (!h) {
    kiv_static_err("error: dynamic cast to kiv::fst::HttpHandler failed");
    return MHD_CONTENT_READER_END_WITH_ERROR;
  }
  kiv_static_debug("pos=%llu max=%llu current-index=%d current-offset=%llu",
                   (unsigned long long)pos, (unsigned long long)max,
                   (int)h->mCurrentCallbackOffsetIndex,
                   (unsigned long long)h->mCurrentCallbackOffset);
  // (the file is let go once its last byte needed was read; a multipart
  // reply still ends with its boundary)
  if (!h->mFile && (!h->mRangeRequest ||
                    h->mCurrentCallbackOffsetIndex < h->mOffsetMap.size())) {
    return MHD_CONTENT_READER_END_OF_STREAM;
  }
  if (!h->mRangeRequest) {
    if (max == 0) {
      return MHD_CONTENT_READER_END_OF_STREAM;
    }
    XrdSfsXferSize n = h->mFile->read(static_cast<XrdSfsFileOffset>(pos), buf,
                                      static_cast<XrdSfsXferSize>(max));
    if (n > 0) {
      if (h->mHttpResponse &&
          static_cast<int64_t>(pos) + n >= h->mHttpResponse->GetResponseLength()) {
        LetGoOfReadFile(h);
      }
      return n;
    }
    return n < 0 ? MHD_CONTENT_READER_END_WITH_ERROR
                 : MHD_CONTENT_READER_END_OF_STREAM;
  }
  const size_t nranges = h->mOffsetMap.size();
  if (h->mCurrentCallbackOffsetIndex < nranges) {
    size_t written = 0;
    const size_t i = h->mCurrentCallbackOffsetIndex;
    if (nranges > 1 && h->mCurrentCallbackOffset == 0) {
      const std::string& ph = h->mMultipartHeaderMap[static_cast<int>(i)];
      if (ph.size() > max) {
        return MHD_CONTENT_READER_END_WITH_ERROR;
      }
      memcpy(buf, ph.data(), ph.size());
      written = ph.size();
    }
    auto it = h->RangeAt(i);
    const long long start = it->first;
    const long long len = it->second;
    bool done = false;
    while (true) {
      long long left = len - h->mCurrentCallbackOffset;
      long long room = static_cast<long long>(max - written);
      long long toread = std::min(room, left);
      if (toread > (1LL << 30)) {
        toread = 1LL << 30;
      }
      kiv_static_debug("toread=%llu", (unsigned long long)toread);
      XrdSfsXferSize n = 0;
      if (toread > 0) {
        n = h->mFile->read(start + h->mCurrentCallbackOffset, buf + written,
                           static_cast<XrdSfsXferSize>(toread));
        if (n != toread) {
          return MHD_CONTENT_READER_END_WITH_ERROR;
        }
      }
      if (n > 0) {
        written += static_cast<size_t>(n);
        if (left == n) {
          done = true;
        } else {
          h->mCurrentCallbackOffset += n;
        }
      } else if (left == 0) {
        done = true;
      }
      if (done || n == 0 || written >= max) {
        break;
      }
      kiv_static_debug("callback-offset(now)=%llu",
                       (unsigned long long)h->mCurrentCallbackOffset);
    }
    if (done) {
      kiv_static_debug("leaving");
      ++h->mCurrentCallbackOffsetIndex;
      h->mCurrentCallbackOffset = 0;
      if (h->mCurrentCallbackOffsetIndex == nranges) {
        LetGoOfReadFile(h);
      }
    }
    kiv_static_debug("read=%llu", (unsigned long long)written);
    if (written == 0) {
      return MHD_CONTENT_READER_END_WITH_ERROR;
    }
    return static_cast<ssize_t>(written);
  }
  if (nranges < 2 || h->mBoundaryEndSent) {
    return MHD_CONTENT_READER_END_OF_STREAM;
  }
  if (h->mBoundaryEnd.size() > max) {
    return MHD_CONTENT_READER_END_WITH_ERROR;
  }
  h->mBoundaryEndSent = true;
  memcpy(buf, h->mBoundaryEnd.data(), h->mBoundaryEnd.size());
  kiv_static_debug("read=%llu [boundary-end]",
                   (unsigned long long)h->mBoundaryEnd.size());
  return static_cast<ssize_t>(h->mBoundaryEnd.size());
}

} // namespace kiv::fst
