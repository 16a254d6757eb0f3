#include "sync/FollowerCommon.hh"

#include "common/Logging.hh"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

namespace kiv::sync {

bool ParseFollowerArgs(int argc, const char* const* argv, FollowerArgs& out)
{
  if (argc < 3) {
    return false;
  }

  out.source = argv[1];
  out.destination = argv[2];
  out.debug = false;

  if (argc == 4 &&
      (std::strcmp(argv[3], "--debug") == 0 || std::strcmp(argv[3], "-d") == 0)) {
    out.debug = true;
  }

  return true;
}

void SetupFollowerLogging(const char* unit, bool debug)
{
  kiv::common::gLogging.SetUnit(unit);
  kiv::common::gLogging.SetLogPriority(debug ? LOG_DEBUG : LOG_NOTICE);
}

CopyWindow PlanCopyWindow(int64_t offset, int64_t amount)
{
  CopyWindow w;
  w.offset = offset;
  w.amount = std::min(amount, kCopyWindow);
  w.module = offset % kMapAlign;
  w.mapOffset = offset - w.module;
  w.mapSize = w.module + w.amount;
  return w;
}

bool RemotePathOfDestination(const std::string& destination, std::string& path)
{
  size_t first = destination.find("//");
  if (first == std::string::npos) {
    return false;
  }

  size_t second = destination.find("//", first + 2);
  if (second == std::string::npos) {
    return false;
  }

  path = destination.substr(second + 1);
  return true;
}

namespace {

std::string Mask(size_t length)
{
  return "<masked:" + std::to_string(length) + ">";
}

bool SecretKey(std::string key)
{
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });

  for (const char* word : {"authz", "token", "pass", "secret", "cap", "sss", "key"}) {
    if (key.find(word) != std::string::npos) {
      return true;
    }
  }

  return false;
}

} // namespace

std::string MaskedUrl(const std::string& url)
{
  std::string out = url;
  // Opaque part: "?k=v&k=v..." after the first "?".
  size_t query = out.find('?');
  std::string head = query == std::string::npos ? out : out.substr(0, query);

  // User part: "proto://user:password@host..." (only before the path).
  size_t scheme = head.find("://");
  size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
  size_t pathStart = head.find('/', hostStart);
  size_t at = head.find('@', hostStart);

  if (at != std::string::npos && (pathStart == std::string::npos || at < pathStart)) {
    size_t colon = head.find(':', hostStart);

    if (colon != std::string::npos && colon < at) {
      head = head.substr(0, colon + 1) + Mask(at - colon - 1) + head.substr(at);
    }
  }

  if (query == std::string::npos) {
    return head;
  }

  std::string rest = out.substr(query + 1);
  std::string masked;
  size_t pos = 0;

  while (true) {
    size_t amp = rest.find('&', pos);
    std::string item = rest.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    size_t eq = item.find('=');

    if (eq != std::string::npos && SecretKey(item.substr(0, eq))) {
      item = item.substr(0, eq + 1) + Mask(item.size() - eq - 1);
    }

    masked += item;

    if (amp == std::string::npos) {
      break;
    }

    masked += '&';
    pos = amp + 1;
  }

  return head + "?" + masked;
}

bool DestinationPortValid(const std::string& url)
{
  size_t scheme = url.find("://");

  if (scheme == std::string::npos) {
    return true;
  }

  size_t hostStart = scheme + 3;
  size_t hostEnd = url.find_first_of("/?", hostStart);
  std::string host = url.substr(hostStart, hostEnd == std::string::npos ? std::string::npos
                                                                         : hostEnd - hostStart);
  size_t at = host.rfind('@');

  if (at != std::string::npos) {
    host = host.substr(at + 1);
  }

  size_t colon;

  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');

    if (close == std::string::npos) {
      return false;
    }

    if (close + 1 == host.size()) {
      return true;
    }

    if (host[close + 1] != ':') {
      return false;
    }

    colon = close + 1;
  } else {
    colon = host.find(':');

    if (colon == std::string::npos) {
      return true;
    }
  }

  const std::string port = host.substr(colon + 1);

  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }

  const long value = std::stol(port);
  return value >= 1 && value <= 65535;
}

bool IllegalEntryName(const char* name)
{
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
    if (*p == '?' || *p == '#' || *p < 0x20 || *p == 0x7f) {
      return true;
    }
  }

  return false;
}

std::string PrintableName(const std::string& text)
{
  std::string out;
  out.reserve(text.size());

  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof(hex), "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }

  return out;
}

int64_t ReadSource(int fd, char* buffer, int64_t length, int64_t offset)
{
  int64_t done = 0;

  while (done < length) {
    ssize_t n = pread(fd, buffer + done, static_cast<size_t>(length - done), offset + done);

    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }

      return -1;
    }

    if (n == 0) {
      break;
    }

    done += n;
  }

  return done;
}

} // namespace kiv::sync
