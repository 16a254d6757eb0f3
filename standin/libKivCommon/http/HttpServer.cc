//------------------------------------------------------------------------------
// HTTP server base over libmicrohttpd.
//------------------------------------------------------------------------------
#include "standin/libKivCommon/http/HttpServer.hh"

#include "common/Logging.hh"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <strings.h>

namespace kiv::common {

namespace {

//! libmicrohttpd's own error lines go to the logging facility.
void MhdLogger(void*, const char* fmt, va_list ap)
{
  char line[1024];
  vsnprintf(line, sizeof(line), fmt, ap);
  size_t n = strlen(line);
  while (n && (line[n - 1] == '\n' || line[n - 1] == '\r')) {
    line[--n] = 0;
  }
  // The library's lines may quote request text.
  kiv_static_err("msg=\"libmicrohttpd\" text=\"%s\"",
                 http_redact::Escape(line).c_str());
}

std::string HtmlEscape(const std::string& in)
{
  std::string out;
  out.reserve(in.size());
  for (char c : in) {
    switch (c) {
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    case '"': out += "&quot;"; break;
    case '\'': out += "&#39;"; break;
    default: out += c;
    }
  }
  return out;
}

int HexValue(char c)
{
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

//! Value of the %XX escape at text[i] (i + 2 < n), -1 when it is malformed
//! or names a control character: those stay encoded wherever request text
//! is decoded, so no decoded path, key or value ever holds one.
int DecodableEscape(const char* text, size_t i, size_t n)
{
  if (text[i] != '%' || i + 2 >= n) {
    return -1;
  }
  const int hi = HexValue(text[i + 1]);
  const int lo = HexValue(text[i + 2]);
  if (hi < 0 || lo < 0) {
    return -1;
  }
  const int c = hi * 16 + lo;
  return (c < 0x20 || c == 0x7f) ? -1 : c;
}

//! libmicrohttpd's unescape callback (URL path, query keys and values):
//! decodes in place like HttpServer::DecodeURI; the new length.
size_t UnescapeCallback(void*, struct MHD_Connection*, char* s)
{
  const size_t n = strlen(s);
  size_t out = 0;
  for (size_t i = 0; i < n; ++i) {
    const int c = DecodableEscape(s, i, n);
    if (c >= 0) {
      s[out++] = static_cast<char>(c);
      i += 2;
    } else {
      s[out++] = s[i];
    }
  }
  s[out] = 0;
  return out;
}

bool IsDecimal(const std::string& text)
{
  if (text.empty()) {
    return false;
  }
  for (char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

std::string Trimmed(const std::string& text)
{
  const size_t a = text.find_first_not_of(" \t");
  if (a == std::string::npos) {
    return "";
  }
  const size_t b = text.find_last_not_of(" \t");
  return text.substr(a, b - a + 1);
}

//! What CheckRequestHead collects from the request headers.
struct HeadScan {
  size_t headerBytes = 0;
  size_t queryBytes = 0;
  std::vector<std::string> lengths; // every Content-Length item
  bool transferEncoding = false;
};

MHD_Result ScanHeader(void* cls, enum MHD_ValueKind, const char* key,
                      const char* value)
{
  auto* scan = static_cast<HeadScan*>(cls);
  const std::string k = key ? key : "";
  const std::string v = value ? value : "";
  scan->headerBytes += k.size() + v.size() + 4; // "k: v" CRLF
  if (strcasecmp(k.c_str(), "content-length") == 0) {
    size_t start = 0;
    while (true) {
      const size_t comma = v.find(',', start);
      scan->lengths.push_back(
        Trimmed(v.substr(start, comma == std::string::npos ? std::string::npos
                                                           : comma - start)));
      if (comma == std::string::npos) {
        break;
      }
      start = comma + 1;
    }
  } else if (strcasecmp(k.c_str(), "transfer-encoding") == 0) {
    scan->transferEncoding = true;
  }
  return MHD_YES;
}

MHD_Result ScanArgument(void* cls, enum MHD_ValueKind, const char* key,
                        const char* value)
{
  auto* scan = static_cast<HeadScan*>(cls);
  scan->queryBytes += (key ? strlen(key) : 0) + (value ? strlen(value) : 0) + 2;
  return MHD_YES;
}

void AppendEscapedAmp(std::string& out, const char* text)
{
  for (const char* p = text; *p; ++p) {
    if (*p == '&') {
      out += "%26";
    } else {
      out += *p;
    }
  }
}

} // namespace

HttpServer::HttpServer(int port) : mPort(port) {}

HttpServer::~HttpServer()
{
  kiv_static_info("%s", "msg=\"Common HttpServer destructor\"");
  mThreadId.join();
}

bool HttpServer::SetBindAddress(const std::string& ipv4)
{
  struct in_addr a;
  if (mDaemon || inet_pton(AF_INET, ipv4.c_str(), &a) != 1) {
    return false;
  }
  mBindAddress = ipv4;
  return true;
}

bool HttpServer::Start()
{
  if (mDaemon) {
    return false;
  }
  if (mPort < 0 || mPort > 65535) {
    kiv_static_err("msg=\"invalid http port\" port=%d", mPort);
    return false;
  }
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof(sa));
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(mPort));
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  if (!mBindAddress.empty()) {
    inet_pton(AF_INET, mBindAddress.c_str(), &sa.sin_addr);
  }
  unsigned flags =
    MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ERROR_LOG;
  // MHD_OPTION_SOCK_ADDR keeps the port and address; port 0 asks the
  // kernel for a free one, read back below.
  mDaemon = MHD_start_daemon(
      flags, static_cast<uint16_t>(mPort), nullptr, nullptr,
      &HttpServer::StaticHandler, this,
      MHD_OPTION_SOCK_ADDR, reinterpret_cast<struct sockaddr*>(&sa),
      MHD_OPTION_NOTIFY_COMPLETED, &HttpServer::StaticCompleteHandler, this,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, mMemoryLimit,
      MHD_OPTION_CONNECTION_LIMIT, mConnectionLimit,
      MHD_OPTION_CONNECTION_TIMEOUT, mConnectionTimeout,
      MHD_OPTION_THREAD_POOL_SIZE, mThreadPoolSize,
      MHD_OPTION_UNESCAPE_CALLBACK, &UnescapeCallback, nullptr,
      MHD_OPTION_EXTERNAL_LOGGER, &MhdLogger, nullptr,
      MHD_OPTION_END);
  if (!mDaemon) {
    kiv_static_err("msg=\"failed to start http daemon\" port=%d errno=%d",
                   mPort, errno);
    return false;
  }
  const union MHD_DaemonInfo* info =
      MHD_get_daemon_info(mDaemon, MHD_DAEMON_INFO_BIND_PORT);
  if (info && info->port) {
    mPort = info->port;
  }
  mRunning = true;
  mThreadId.reset(&HttpServer::Run, this);
  mThreadId.setName("HttpServer");
  kiv_static_info("msg=\"http daemon started\" port=%d timeout=%u "
                  "connections=%u memory=%zu threads=%u",
                  mPort, mConnectionTimeout, mConnectionLimit, mMemoryLimit,
                  mThreadPoolSize);
  return true;
}

void HttpServer::Run(ThreadAssistant& assistant)
{
  while (!assistant.terminationRequested()) {
    assistant.wait_for(std::chrono::seconds(60));
  }
  if (mDaemon) {
    MHD_stop_daemon(mDaemon);
    mDaemon = nullptr;
  }
  mRunning = false;
}

int HttpServer::Handler(void*, struct MHD_Connection* connection, const char*,
                        const char*, const char*, const char*,
                        size_t* upload_data_size, void** con_cls)
{
  // First call of a request: only mark it seen, so a body can follow.
  if (*con_cls == nullptr) {
    *con_cls = this;
    return MHD_YES;
  }
  if (upload_data_size && *upload_data_size) {
    *upload_data_size = 0;
    return MHD_YES;
  }
  *con_cls = nullptr;
  std::unique_ptr<HttpResponse> reply(HttpError("not implemented", 501));
  struct MHD_Response* r = MHD_create_response_from_buffer(
      reply->mResponseBody.size(), reply->mResponseBody.data(),
      MHD_RESPMEM_MUST_COPY);
  if (!r) {
    return MHD_NO;
  }
  for (const auto& [k, v] : reply->mResponseHeaders) {
    MHD_add_response_header(r, k.c_str(), v.c_str());
  }
  int ret = MHD_queue_response(connection, reply->mResponseCode, r);
  MHD_destroy_response(r);
  return ret;
}

void HttpServer::CompleteHandler(void*, struct MHD_Connection*, void**,
                                 enum MHD_RequestTerminationCode)
{
}

MHD_Result HttpServer::StaticHandler(void* cls,
                                     struct MHD_Connection* connection,
                                     const char* url, const char* method,
                                     const char* version,
                                     const char* upload_data,
                                     size_t* upload_data_size, void** con_cls)
{
  auto* self = static_cast<HttpServer*>(cls);
  if (!self) {
    return MHD_NO;
  }
  return self->Handler(cls, connection, url, method, version, upload_data,
                       upload_data_size, con_cls)
             ? MHD_YES
             : MHD_NO;
}

void HttpServer::StaticCompleteHandler(void* cls,
                                       struct MHD_Connection* connection,
                                       void** con_cls,
                                       enum MHD_RequestTerminationCode toe)
{
  auto* self = static_cast<HttpServer*>(cls);
  if (self) {
    self->CompleteHandler(cls, connection, con_cls, toe);
  }
}

MHD_Result HttpServer::BuildHeaderMap(void* cls, enum MHD_ValueKind kind,
                                      const char* key, const char* value)
{
  auto* map = static_cast<HeaderMap*>(cls);
  if (!map || !key) {
    return MHD_YES;
  }
  std::string name(key);
  if (kind == MHD_HEADER_KIND) {
    for (auto& c : name) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // Identity headers are set only from an authenticated entity (bridge
    // side); a client sending them on this road is ignored.
    if (name == "ssl_client_s_dn" || name == "x-real-ip") {
      return MHD_YES;
    }
  }
  map->emplace(std::move(name), value ? value : "");
  return MHD_YES;
}

MHD_Result HttpServer::BuildQueryString(void* cls, enum MHD_ValueKind,
                                        const char* key, const char* value)
{
  auto* query = static_cast<std::string*>(cls);
  if (!query || !key) {
    return MHD_YES;
  }
  if (!query->empty()) {
    *query += "&";
  }
  AppendEscapedAmp(*query, key);
  *query += "=";
  if (value) {
    AppendEscapedAmp(*query, value);
  }
  return MHD_YES;
}

void HttpServer::DecodeURI(std::string& text)
{
  size_t out = 0;
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    const int c = DecodableEscape(text.data(), i, n);
    if (c >= 0) {
      text[out++] = static_cast<char>(c);
      i += 2;
      continue;
    }
    text[out++] = text[i];
  }
  text.resize(out);
}

int HttpServer::CheckRequestHead(struct MHD_Connection* connection,
                                 const char* url, std::string& reason)
{
  HeadScan scan;
  MHD_get_connection_values(connection, MHD_HEADER_KIND, &ScanHeader, &scan);
  MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &ScanArgument,
                            &scan);
  if ((url ? strlen(url) : 0) + scan.queryBytes > kMaxUrlBytes) {
    reason = "request URL too long";
    return 414;
  }
  if (scan.headerBytes > kMaxHeaderBytes) {
    reason = "request header fields too large";
    return 431;
  }
  if (scan.transferEncoding && !scan.lengths.empty()) {
    reason = "Transfer-Encoding together with Content-Length";
    return 400;
  }
  for (const auto& l : scan.lengths) {
    if (!IsDecimal(l) || l != scan.lengths.front()) {
      reason = "conflicting or malformed Content-Length";
      return 400;
    }
  }
  return 0;
}

int HttpServer::QueueReply(struct MHD_Connection* connection,
                           const HttpResponse& reply, bool close)
{
  struct MHD_Response* r = MHD_create_response_from_buffer(
    reply.mResponseBody.size(), const_cast<char*>(reply.mResponseBody.data()),
    MHD_RESPMEM_MUST_COPY);
  if (!r) {
    return MHD_NO;
  }
  for (const auto& [k, v] : reply.mResponseHeaders) {
    if (strcasecmp(k.c_str(), "Content-Length") != 0) {
      MHD_add_response_header(r, k.c_str(), v.c_str());
    }
  }
  if (close) {
    MHD_add_response_header(r, "Connection", "close");
  }
  const int ret = MHD_queue_response(
    connection, static_cast<unsigned>(reply.mResponseCode), r);
  MHD_destroy_response(r);
  return ret;
}

int HttpServer::MapErrorCode(int code)
{
  // Codes below 200 are errno values of the file layer (which reach 133),
  // never statuses: a 1xx status would leave the client waiting for the
  // final reply.
  if (code >= 200 && code <= 599) {
    return code;
  }
  switch (code) {
  case ENOENT: return 404;
  case EPERM:
  case EACCES:
  case EROFS:
  // a capability that is expired, forged, revoked or sealed under a key
  // the node does not hold
  case EKEYEXPIRED:
  case EKEYREJECTED:
  case EKEYREVOKED:
  case ENOKEY:
    return 403;
  case EEXIST: return 409;
  // the file is being written by another client
  case ETXTBSY: return 409;
  case EINVAL:
  case EBADF: return 400;
  case ENAMETOOLONG: return 414;
  case EISDIR:
  case ENOTDIR: return 409;
  case ENOSPC:
  case EDQUOT: return 507;
  case EAGAIN:
  case EBUSY: return 503;
  case ETIMEDOUT: return 504;
  case EOPNOTSUPP:
  case ENOSYS: return 501;
  case E2BIG:
  case EFBIG: return 413;
  default: return 500;
  }
}

const char* HttpServer::StatusText(int status)
{
  switch (status) {
  case 200: return "OK";
  case 201: return "Created";
  case 204: return "No Content";
  case 206: return "Partial Content";
  case 301: return "Moved Permanently";
  case 302: return "Found";
  case 304: return "Not Modified";
  case 307: return "Temporary Redirect";
  case 400: return "Bad Request";
  case 401: return "Unauthorized";
  case 403: return "Forbidden";
  case 404: return "Not Found";
  case 405: return "Method Not Allowed";
  case 409: return "Conflict";
  case 411: return "Length Required";
  case 412: return "Precondition Failed";
  case 413: return "Payload Too Large";
  case 414: return "URI Too Long";
  case 416: return "Range Not Satisfiable";
  case 500: return "Internal Server Error";
  case 501: return "Not Implemented";
  case 502: return "Bad Gateway";
  case 503: return "Service Unavailable";
  case 504: return "Gateway Timeout";
  case 507: return "Insufficient Storage";
  default: return "Unknown";
  }
}

HttpResponse* HttpServer::HttpError(const char* errorText, int errorCode)
{
  const int status = MapErrorCode(errorCode);
  const std::string text = errorText ? errorText : "";
  auto* reply = new PlainHttpResponse();
  reply->mResponseCode = status;
  std::string body = "<!DOCTYPE html>\n<html><head><title>";
  body += std::to_string(status) + " " + StatusText(status);
  body += "</title></head><body><h1>";
  body += std::to_string(status) + " " + StatusText(status);
  body += "</h1><p>" + HtmlEscape(text) + "</p>";
  if (errorCode != status) {
    body += "<p>error code " + std::to_string(errorCode) + "</p>";
  }
  body += "</body></html>\n";
  reply->mResponseBody = body;
  reply->mResponseLength = static_cast<int64_t>(body.size());
  reply->AddHeader("Content-Type", "text/html; charset=utf-8");
  reply->AddHeader("X-Content-Type-Options", "nosniff");
  return reply;
}

HttpResponse* HttpServer::HttpStall(const char* stallText, int seconds)
{
  if (seconds < 1) {
    seconds = 1;
  }
  auto* reply = new PlainHttpResponse();
  reply->mResponseCode = 503;
  std::string body = "<!DOCTYPE html>\n<html><head><title>503 ";
  body += StatusText(503);
  body += "</title></head><body><h1>Retry in " + std::to_string(seconds) +
          " seconds</h1><p>" + HtmlEscape(stallText ? stallText : "") +
          "</p></body></html>\n";
  reply->mResponseBody = body;
  reply->mResponseLength = static_cast<int64_t>(body.size());
  reply->AddHeader("Retry-After", std::to_string(seconds));
  reply->AddHeader("Content-Type", "text/html; charset=utf-8");
  reply->AddHeader("X-Content-Type-Options", "nosniff");
  return reply;
}

HttpResponse* HttpServer::HttpData(const char* data, int length)
{
  auto* reply = new PlainHttpResponse();
  reply->mResponseCode = 200;
  if (data) {
    size_t avail = strlen(data);
    size_t n = (length > 0 && static_cast<size_t>(length) < avail)
                   ? static_cast<size_t>(length)
                   : avail;
    reply->mResponseBody.assign(data, n);
  }
  reply->mResponseLength = static_cast<int64_t>(reply->mResponseBody.size());
  reply->AddHeader("Content-Type", "application/octet-stream");
  return reply;
}

} // namespace kiv::common
