//------------------------------------------------------------------------------
// HTTP replies and the S3 error reply.
//------------------------------------------------------------------------------
#include "standin/libKivCommon/http/HttpResponse.hh"

#include "standin/libKivCommon/http/HttpRequest.hh"
#include "standin/libKivCommon/http/S3Handler.hh"

#include <cctype>
#include <sstream>
#include <unordered_map>

namespace kiv::common {

// Gives replies their log text and content type, and builds the XML error reply for S3 clients.
// The base BuildResponse makes no new object, so the reply and the returned pointer must be freed
// only once. A reply keeps its body text and its response length separately, and code that sets a
// body also has to set the length, as RestErrorResponse does.
HttpResponse* HttpResponse::BuildResponse(HttpRequest*)
{
  return this;
}

std::string HttpResponse::ToString() const
{
  std::ostringstream ss;
  ss << "code=" << mResponseCode << "\n";
  ss << "headers:\n";
  // Values go through the same masking as request headers, so a secret in a redirect's query stays
  // out of the log; of the body only the size is shown.
  for (const auto& [k, v] : mResponseHeaders) {
    ss << "  " << http_redact::Escape(k) << ": "
       << http_redact::HeaderValue(k, v) << "\n";
  }
  ss << "body-size=" << mResponseBody.size()
     << " response-length=" << mResponseLength
     << " file-reader=" << (mUseFileReaderCallback ? 1 : 0) << "\n";
  return ss.str();
}

std::string HttpResponse::ContentType(const std::string& path)
{
  // Keys are lower case and without the dot, because the extension is brought to that form before
  // the lookup.
  static const std::unordered_map<std::string, std::string> kTypes = {
      {"txt", "text/plain"},        {"log", "text/plain"},
      {"html", "text/html"},        {"htm", "text/html"},
      {"css", "text/css"},          {"js", "text/javascript"},
      {"json", "application/json"}, {"xml", "text/xml"},
      {"pdf", "application/pdf"},   {"png", "image/png"},
      {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},         {"svg", "image/svg+xml"},
      {"zip", "application/zip"},   {"gz", "application/x-gzip"},
      {"tar", "application/x-tar"}, {"mp4", "video/mp4"},
      {"mp3", "audio/mpeg"},        {"csv", "text/csv"},
  };
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a directory: "/a.d/file" has its dot at 2 and its slash
  // at 4, so it has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return "application/octet-stream";
  }
  // Only the last extension counts: "x.tar.GZ" is looked up as "gz". A trailing dot leaves an
  // empty extension, which is not in the table.
  std::string ext = path.substr(dot + 1);
  for (auto& c : ext) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

namespace {
// One pass over the input, so the "&" of an entity just written is not escaped again, while an
// incoming "&lt;" becomes "&amp;lt;".
std::string XmlEscape(const std::string& in)
{
  std::string out;
  out.reserve(in.size());
  for (char c : in) {
    switch (c) {
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    case '"': out += "&quot;"; break;
    case '\'': out += "&apos;"; break;
    default: out += c;
    }
  }
  return out;
}
} // namespace

// The caller owns the returned reply. The code is stored as given, without the errno mapping that
// HttpServer::HttpError applies, so it must already be an HTTP status.
HttpResponse* S3Handler::RestErrorResponse(int code, const std::string& errcode,
                                           const std::string& message,
                                           const std::string& resource,
                                           const std::string& requestid)
{
  auto* reply = new S3Response();
  std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error>";
  body += "<Code>" + XmlEscape(errcode) + "</Code>";
  body += "<Message>" + XmlEscape(message) + "</Message>";
  body += "<Resource>" + XmlEscape(resource) + "</Resource>";
  body += "<RequestId>" + XmlEscape(requestid) + "</RequestId>";
  body += "</Error>\n";
  reply->mResponseCode = code;
  reply->mResponseBody = body;
  // Taken after escaping, since entities make the body longer than the texts passed in.
  reply->mResponseLength = static_cast<int64_t>(body.size());
  reply->AddHeader("Content-Type", "application/xml");
  return reply;
}

} // namespace kiv::common
