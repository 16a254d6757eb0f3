//------------------------------------------------------------------------------
// HTTP server base over libmicrohttpd.
//------------------------------------------------------------------------------
#include "standin/libKivCommon/http/HttpServer.hh"

#include "common/Logging.hh"
#include "standin/libKivCommon/http/LibraryReads.hh"

#include <arpa/inet.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <strings.h>

namespace kiv::common {

namespace {

//! The line libmicrohttpd logs when it refuses a request itself, just
//! before it queues its reply; its arguments are the status and the reply
//! body.
constexpr const char* kLibraryRefusal =
  "Error processing request (HTTP response code is %u ('%s')). "
  "Closing connection.\n";

//! libmicrohttpd's own error lines go to the logging facility.
void MhdLogLine(const char* fmt, va_list ap)
{
  char line[1024];
  vsnprintf(line, sizeof(line), fmt, ap);
  size_t n = strlen(line);
  while (n && (line[n - 1] == '\n' || line[n - 1] == '\r')) {
    line[--n] = 0;
  }
  // The library's lines may quote request text (a request's URL, as it came
  // or decoded): its secrets are masked as a query's are, and escaped
  kiv_static_err("msg=\"libmicrohttpd\" text=\"%s\"",
                 http_redact::Query(line).c_str());
}

int64_t NowMs()
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(
           std::chrono::steady_clock::now().time_since_epoch())
    .count();
}

//! Bytes the kernel received on a TCP socket so far; false when it does
//! not tell.
bool TcpBytesReceived(int fd, uint64_t& bytes)
{
  struct tcp_info ti;
  memset(&ti, 0, sizeof(ti));
  socklen_t len = sizeof(ti);
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0 ||
      len < offsetof(struct tcp_info, tcpi_bytes_received) +
              sizeof(ti.tcpi_bytes_received)) {
    return false;
  }
  bytes = ti.tcpi_bytes_received;
  return true;
}

//! The client has closed its side of the connection: it sends nothing
//! more.
bool PeerClosed(int fd)
{
  struct pollfd p;
  p.fd = fd;
  p.events = POLLRDHUP;
  p.revents = 0;
  return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
}

//! libmicrohttpd polls its sockets edge-triggered and takes a short read
//! as "nothing more to read" until the kernel signals the socket anew. When
//! the end of the client's stream came with its last bytes (a client that
//! sends all and closes at once), no new signal comes: the library would
//! wait for more until a time-out, and keep the request (an upload holding
//! its replica) that long. Shutting down the reading side signals the socket
//! again; a read still returns the bytes queued, then the end, which the
//! library then sees. A request whose body is complete is answered as
//! before: the library reads again only when it waits for bytes.
void WakeOnPeerClose(int fd)
{
  if (fd >= 0 && PeerClosed(fd)) {
    shutdown(fd, SHUT_RD);
  }
}

//! The client address of a connection as text, for log lines.
std::string ClientAddress(struct MHD_Connection* connection)
{
  const union MHD_ConnectionInfo* info =
    MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  char text[INET6_ADDRSTRLEN] = "?";
  if (info && info->client_addr) {
    const struct sockaddr* sa = info->client_addr;
    if (sa->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr,
                text, sizeof(text));
    } else if (sa->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr,
                text, sizeof(text));
    }
  }
  return text;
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
  size_t longestLine = 0;
  size_t queryBytes = 0;
  size_t fields = 0;                // header lines, cookies, query parameters
  size_t hosts = 0;                 // Host lines
  bool badName = false;             // white space in a header name
  bool folded = false;              // a line continued on the next one
  bool paddedCoding = false;        // "chunked" with white space around it
  std::vector<std::string> lengths; // every Content-Length item
  std::vector<std::string> codings; // every Transfer-Encoding value
  std::vector<std::string> expects; // every Expect member
};

//! Splits a list value at its commas; the items trimmed of white space.
void ListItems(const std::string& v, std::vector<std::string>& out);

//! libmicrohttpd 0.9.75 parses a header line in place: the name, its colon
//! (made a NUL), optional blanks, then the value. A line folded onto the
//! next one ends up with the continuation appended to a copy of the name
//! made elsewhere in the connection's memory, so its value no longer
//! follows its name; that is how a folded line is recognised (the library
//! neither refuses nor unfolds it right).
bool ValueFollowsName(const char* key, const char* value)
{
  if (!key || !value) {
    return false;
  }
  const char* gap = key + strlen(key) + 1;
  if (value < gap || static_cast<size_t>(value - gap) >
                       HttpServer::kMaxHeadBytes) {
    return false;
  }
  // both lie in the connection's memory: the bytes between are readable
  for (const char* p = gap; p < value; ++p) {
    if (*p != ' ' && *p != '\t') {
      return false;
    }
  }
  return true;
}

MHD_Result ScanHeader(void* cls, enum MHD_ValueKind, const char* key,
                      const char* value)
{
  auto* scan = static_cast<HeadScan*>(cls);
  const std::string k = key ? key : "";
  const std::string v = value ? value : "";
  const size_t line = k.size() + v.size() + 4; // "k: v" CRLF
  scan->headerBytes += line;
  scan->longestLine = std::max(scan->longestLine, line);
  ++scan->fields;
  if (k.empty() || k.find_first_of(" \t") != std::string::npos) {
    scan->badName = true;
  }
  if (!ValueFollowsName(key, value)) {
    scan->folded = true;
  }
  if (strcasecmp(k.c_str(), "host") == 0) {
    ++scan->hosts;
  } else if (strcasecmp(k.c_str(), "expect") == 0) {
    ListItems(v, scan->expects);
  }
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
    // The library compares the value as it stands (trailing blanks are
    // part of it): a padded "chunked" would not be decoded.
    const std::string t = Trimmed(v);
    scan->paddedCoding = scan->paddedCoding || t != v;
    scan->codings.push_back(t);
  }
  return MHD_YES;
}

//! What HeadValuesPlain walks: the header lines in the order they came.
struct ValueScan {
  bool bad = false;
  //! where the value of the line before ends (its first NUL)
  const char* prevEnd = nullptr;
  //! The bytes from the end of the value before up to at, which must be
  //! least to most NULs and nothing else. Nothing beyond at, nor more than
  //! most bytes, is read.
  void LineEnd(const char* at, size_t least, size_t most)
  {
    if (!prevEnd || bad) {
      return;
    }
    if (at < prevEnd || static_cast<size_t>(at - prevEnd) < least ||
        static_cast<size_t>(at - prevEnd) > most) {
      bad = true;
      return;
    }
    for (const char* p = prevEnd; p < at; ++p) {
      bad = bad || *p != '\0';
    }
  }
};

MHD_Result ScanValueBytes(void* cls, enum MHD_ValueKind, const char* key,
                          size_t, const char* value, size_t valueSize)
{
  auto* scan = static_cast<ValueScan*>(cls);
  // the line before ended with its LF or CRLF alone
  scan->LineEnd(key, 1, 2);
  if (!value || memchr(value, '\r', valueSize) ||
      memchr(value, '\n', valueSize)) {
    scan->bad = true;
  }
  scan->prevEnd = value ? value + valueSize : nullptr;
  return MHD_YES;
}

void ListItems(const std::string& v, std::vector<std::string>& out)
{
  size_t start = 0;
  while (true) {
    const size_t comma = v.find(',', start);
    out.push_back(
      Trimmed(v.substr(start, comma == std::string::npos ? std::string::npos
                                                         : comma - start)));
    if (comma == std::string::npos) {
      break;
    }
    start = comma + 1;
  }
}

MHD_Result ScanArgument(void* cls, enum MHD_ValueKind, const char* key,
                        const char* value)
{
  auto* scan = static_cast<HeadScan*>(cls);
  scan->queryBytes += (key ? strlen(key) : 0) + (value ? strlen(value) : 0) + 2;
  ++scan->fields;
  return MHD_YES;
}

MHD_Result CountField(void* cls, enum MHD_ValueKind, const char*, const char*)
{
  ++static_cast<HeadScan*>(cls)->fields;
  return MHD_YES;
}

void AppendEscapedAmp(std::string& out, const char* text)
{
  // the runs between two "&" are copied whole
  for (const char* p = text; *p;) {
    const size_t run = strcspn(p, "&");
    out.append(p, run);
    p += run;

    if (*p == '&') {
      out += "%26";
      ++p;
    }
  }
}

//! A word of a request line or a header (or trailer) name as a client may
//! send it: not empty, no blank, no control character.
bool Word(std::string_view name)
{
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (c == ' ' || u < 0x20 || u == 0x7f) {
      return false;
    }
  }
  return !name.empty();
}

//! Follows a chunked body through the bytes as the client sent them, to
//! tell where it ends and so where the connection's next request begins:
//! a chunk size of 1 to 15 hex digits, maybe extensions after a ";", CR
//! LF, the chunk's bytes, CR LF; after the chunk of size 0, trailer lines
//! of "name: value" (a value without NUL), each ended by CR LF, and an
//! empty line. Any other byte breaks the framing: where the body ends is
//! then not known, and no request may follow it on the connection.
class ChunkedEnd {
public:
  enum State { kRunning, kEnded, kBroken };

  //! Reads up to n bytes; returns how many belong to the body (all of them
  //! while it runs, up to its last byte when it ends here).
  size_t Feed(const char* p, size_t n)
  {
    size_t i = 0;
    while (i < n && mState == kRunning) {
      if (mStep == kData) {
        const size_t take =
          static_cast<size_t>(std::min<uint64_t>(mLeft, n - i));
        i += take;
        mLeft -= take;
        if (mLeft == 0) {
          mStep = kDataCr;
        }
        continue;
      }
      Step(p[i]);
      ++i;
    }
    return i;
  }

  State state() const { return mState; }

private:
  enum Steps {
    kSize,       // the digits of a chunk size
    kExtension,  // after ";" up to the line end
    kSizeLf,     // the LF of the size line
    kData,       // the chunk's bytes
    kDataCr,     // CR LF after them
    kDataLf,
    kTrailer,    // a trailer line, or the empty line that ends the body
    kTrailerLf
  };

  void Step(char c)
  {
    switch (mStep) {
    case kSize: {
      const int v = HexValue(c);
      if (v >= 0 && mDigits < 15) {
        mLeft = mLeft * 16 + static_cast<uint64_t>(v);
        ++mDigits;
      } else if (mDigits > 0 && c == ';') {
        mStep = kExtension;
      } else if (mDigits > 0 && c == '\r') {
        mStep = kSizeLf;
      } else {
        mState = kBroken;
      }
      break;
    }
    case kExtension:
      if (c == '\r') {
        mStep = kSizeLf;
      } else if (c == '\n') {
        mState = kBroken;
      }
      break;
    case kSizeLf:
      mDigits = 0;
      Expect(c, '\n', mLeft > 0 ? kData : kTrailer);
      break;
    case kData:
      break;
    case kDataCr:
      Expect(c, '\r', kDataLf);
      break;
    case kDataLf:
      Expect(c, '\n', kSize);
      break;
    case kTrailer:
      if (c == '\r') {
        mStep = kTrailerLf;
      } else if (c == '\n' || c == '\0' ||
                 mLine.size() >= HttpServer::kMaxHeaderLineBytes) {
        mState = kBroken;
      } else {
        mLine += c;
      }
      break;
    case kTrailerLf: {
      const size_t colon = mLine.find(':');
      if (c != '\n') {
        mState = kBroken;
      } else if (mLine.empty()) {
        mState = kEnded;
      } else if (colon == std::string::npos ||
                 !Word(std::string_view(mLine).substr(0, colon))) {
        mState = kBroken;
      } else {
        mLine.clear();
        mStep = kTrailer;
      }
      break;
    }
    }
  }

  //! c must be want, then the next step is next
  void Expect(char c, char want, Steps next)
  {
    if (c == want) {
      mStep = next;
    } else {
      mState = kBroken;
    }
  }

  State mState = kRunning;
  Steps mStep = kSize;
  int mDigits = 0;
  uint64_t mLeft = 0;
  std::string mLine;
};

//! The text after the empty lines (each ended by LF or CR LF) it begins
//! with
std::string_view AfterEmptyLines(std::string_view text)
{
  while (!text.empty() &&
         (text.front() == '\n' || text.substr(0, 2) == "\r\n")) {
    text.remove_prefix(text.front() == '\n' ? 1 : 2);
  }
  return text;
}

} // namespace

//! What the server knows of one connection, for its deadlines. The
//! connection's own thread of libmicrohttpd moves it through its phases;
//! the deadline pass reads them (and keeps its own fields under
//! mSlotsMutex).
struct HttpServer::ConnectionSlot final : library_reads::Sink {
  enum Phase : int {
    kAwaitHead, // waiting for (the rest of) a request head
    kBusy,      // a callback of the server runs for the request
    kBody,      // waiting for body bytes
    kReply      // the reply is made or sent
  };
  struct MHD_Connection* connection = nullptr;
  int fd = -1;
  pthread_t owner{};
  std::atomic<int> phase{kAwaitHead};
  //! start of the current wait for a head, and when its first byte was
  //! seen (0: not yet), monotonic milliseconds
  std::atomic<int64_t> waitSince{0};
  std::atomic<int64_t> firstByte{0};
  //! the request line arrived and the access handler has not had it yet
  std::atomic<bool> headPending{false};
  //! the current request's target held a percent-encoded control
  //! character (the connection's thread only)
  bool encodedControl = false;
  //! the current body: its start, its bytes so far, and the time the
  //! server spent on them
  std::atomic<int64_t> bodySince{0};
  std::atomic<uint64_t> bodyBytes{0};
  std::atomic<int64_t> busyMs{0};
  // the connection's thread only
  int64_t busyFrom = 0;
  bool bodyExpected = false;
  // the deadline pass only (under mSlotsMutex)
  int64_t baselineFor = -1;
  uint64_t baseline = 0;
  int64_t windowFor = -1;
  int64_t windowStart = 0;
  uint64_t windowBytes = 0;
  int64_t windowBusy = 0;
  //! shut down, or its refusal answered here: nothing more is done with it
  bool done = false;

  // The bytes the library read from the socket, as they came (the
  // connection's thread only; see RawHead). Offsets count the bytes of the
  // connection from its first one.
  //! the bytes from offset rawFrom on, at most rawRoom of them (the
  //! library's own memory for the connection: its buffer never holds more)
  std::string raw;
  uint64_t rawFrom = 0;
  size_t rawRoom = 0;
  //! bytes the library has read so far, and where in its buffer its last
  //! read ended
  uint64_t received = 0;
  uintptr_t readEnd = 0;
  //! no request ended since the last read: the library's buffer still ends
  //! where that read ended (at a request's end the library moves the bytes
  //! it has not used yet to the start of its memory)
  bool readEndHolds = false;
  //! where the current head ends, where the next one begins (-1: unknown,
  //! while a chunked body runs or when its framing broke) and the offset
  //! before which no byte is needed
  uint64_t headEnd = 0;
  int64_t nextHead = 0;
  uint64_t keepFrom = 0;
  //! the chunked body being read, and the offset of its next byte
  bool chunkedRuns = false;
  ChunkedEnd chunked;
  uint64_t chunkedAt = 0;

  void AwaitHead(int64_t now)
  {
    firstByte.store(0, std::memory_order_relaxed);
    waitSince.store(now, std::memory_order_relaxed);
    phase.store(kAwaitHead, std::memory_order_release);
  }

  void Received(const char* at, size_t n) override
  {
    const uint64_t start = received;
    received += n;
    readEnd = reinterpret_cast<uintptr_t>(at) + n;
    readEndHolds = true;
    FollowChunked(at, n, start);
    // bytes before keepFrom (a body of a known length) are not kept
    const size_t skip =
      keepFrom > start
        ? static_cast<size_t>(std::min<uint64_t>(n, keepFrom - start))
        : 0;
    if (rawFrom + raw.size() != start + skip) {
      raw.clear();
      rawFrom = start + skip;
    }
    raw.append(at + skip, n - skip);
    if (raw.size() > rawRoom) {
      const size_t drop = raw.size() - rawRoom;
      raw.erase(0, drop);
      rawFrom += drop;
    }
  }

  //! The head the library parsed from method on (size bytes, the request
  //! line up to the end of the line that ended the head) as the client sent
  //! it, and the bytes the library skipped before it since the end of the
  //! request before (lead); false when they cannot be told.
  bool RawHead(const char* method, size_t size, std::string_view& head,
               std::string_view& lead);

  //! The head passed the check; the request's body is bodyLength bytes
  //! long (-1: up to the end of its chunked coding). The caller made sure
  //! that headEnd + bodyLength fits.
  void HeadChecked(int64_t bodyLength)
  {
    chunkedRuns = false;
    if (bodyLength >= 0) {
      nextHead = static_cast<int64_t>(headEnd) + bodyLength;
      keepFrom = static_cast<uint64_t>(nextHead);
      DropBeforeKeepFrom();
      return;
    }
    // the body bytes read with the head go through the tracker first
    nextHead = -1;
    chunked = ChunkedEnd();
    chunkedRuns = true;
    chunkedAt = headEnd;
    keepFrom = headEnd;
    if (headEnd >= rawFrom && headEnd <= rawFrom + raw.size()) {
      // (the tracker reads the bytes; they are dropped after it)
      const size_t at = static_cast<size_t>(headEnd - rawFrom);
      FollowChunked(raw.data() + at, raw.size() - at, headEnd);
    } else {
      chunkedRuns = false;
    }
    DropBeforeKeepFrom();
  }

  //! Passes the bytes at offset start on to the chunked body's tracker;
  //! when the body ends among them the next head begins right after it.
  //! A gap in the bytes, or a framing the tracker does not follow, leaves
  //! the next head's place unknown.
  void FollowChunked(const char* at, size_t n, uint64_t start)
  {
    if (!chunkedRuns || start + n <= chunkedAt) {
      return;
    }
    if (start > chunkedAt) {
      chunkedRuns = false;
      return;
    }
    const size_t skip = static_cast<size_t>(chunkedAt - start);
    chunkedAt += chunked.Feed(at + skip, n - skip);
    // no byte of the body is needed again
    keepFrom = chunkedAt;
    if (chunked.state() == ChunkedEnd::kEnded) {
      chunkedRuns = false;
      nextHead = static_cast<int64_t>(chunkedAt);
    } else if (chunked.state() == ChunkedEnd::kBroken) {
      chunkedRuns = false;
    }
  }

  void DropBeforeKeepFrom()
  {
    if (keepFrom > rawFrom) {
      const uint64_t drop = std::min<uint64_t>(keepFrom - rawFrom, raw.size());
      raw.erase(0, static_cast<size_t>(drop));
      rawFrom += drop;
    }
  }
};

namespace {

//! True when the library's copy of a head (parsed, from the method on)
//! holds what the client sent (raw): the same bytes, except where the
//! library wrote a NUL over a blank, a colon or a line end, and inside the
//! request target, which it decodes in place.
bool ParsedFrom(std::string_view raw, const char* parsed)
{
  const size_t line = raw.find('\n');
  const std::string_view first = raw.substr(0, line);
  const size_t blank = first.find(' ');
  const size_t last = first.rfind(' ');
  const size_t targetFrom = blank == std::string_view::npos ? 0 : blank + 1;
  const size_t targetTo = last == std::string_view::npos ? 0 : last;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (i >= targetFrom && i < targetTo) {
      continue;
    }
    const char r = raw[i];
    const char p = parsed[i];
    if (p != r && !(p == '\0' && (r == ' ' || r == '\t' || r == ':' ||
                                  r == '\r' || r == '\n'))) {
      return false;
    }
  }
  return true;
}

} // namespace

bool HttpServer::ConnectionSlot::RawHead(const char* method, size_t size,
                                         std::string_view& head,
                                         std::string_view& lead)
{
  // where the request before ended: unknown after a chunked body whose
  // framing was not followed to its end
  if (nextHead < 0 || static_cast<uint64_t>(nextHead) < rawFrom) {
    return false;
  }
  const uint64_t prevEnd = static_cast<uint64_t>(nextHead);
  const uint64_t rawEnd = rawFrom + raw.size();
  uint64_t from = prevEnd;
  const auto m = reinterpret_cast<uintptr_t>(method);
  if (readEndHolds) {
    // the library's buffer is one run of the connection's bytes that ends
    // where its last read ended
    if (readEnd < m + size || readEnd - m > received) {
      return false;
    }
    from = received - (readEnd - m);
    if (from < prevEnd || from + size > rawEnd ||
        !ParsedFrom(std::string_view(raw).substr(
                      static_cast<size_t>(from - rawFrom), size),
                    method)) {
      return false;
    }
  } else {
    // the library found this head among the bytes it had read with the
    // request before: it begins where that one ended, after the lines the
    // library skips (empty ones, to its eyes); the first line from which on
    // the bytes are those of its copy is where it begins
    while (true) {
      if (from + size > rawEnd) {
        return false;
      }
      const std::string_view at =
        std::string_view(raw).substr(static_cast<size_t>(from - rawFrom));
      if (ParsedFrom(at.substr(0, size), method)) {
        break;
      }
      const size_t lf = at.find('\n');
      if (lf == std::string_view::npos) {
        return false;
      }
      from += lf + 1;
    }
  }
  lead = std::string_view(raw).substr(static_cast<size_t>(prevEnd - rawFrom),
                                      static_cast<size_t>(from - prevEnd));
  head =
    std::string_view(raw).substr(static_cast<size_t>(from - rawFrom), size);
  headEnd = from + size;
  return true;
}

HttpServer::ConnectionSlot* HttpServer::SlotOf(
  struct MHD_Connection* connection)
{
  const union MHD_ConnectionInfo* info =
    MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info ? static_cast<ConnectionSlot*>(info->socket_context) : nullptr;
}

namespace {

//! A request announces a body when it has a transfer coding or a length
//! other than 0.
bool BodyAnnounced(struct MHD_Connection* connection)
{
  if (MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                  MHD_HTTP_HEADER_TRANSFER_ENCODING)) {
    return true;
  }
  const char* cl = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                               MHD_HTTP_HEADER_CONTENT_LENGTH);
  return cl && strcmp(cl, "0") != 0;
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
  // The head check reads each head as the client sent it (see RawHead):
  // without that the daemon does not serve.
  const char* why = nullptr;
  if (!library_reads::Install(&why)) {
    kiv_static_err("msg=\"failed to start http daemon: request heads cannot "
                   "be read as sent\" reason=\"%s\"",
                   why ? why : "");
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
  // Each thread of the pool serves its share of the connections through
  // its own epoll set, so thousands of connections cost no thread each.
  unsigned flags =
    MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ERROR_LOG;
  // MHD_OPTION_SOCK_ADDR keeps the port and address; port 0 asks the
  // kernel for a free one, read back below. The logger comes first so
  // that every line of the library reaches it.
  // one option and its values per line
  // clang-format off
  mDaemon = MHD_start_daemon(
      flags, static_cast<uint16_t>(mPort), nullptr, nullptr,
      &HttpServer::StaticHandler, this,
      MHD_OPTION_EXTERNAL_LOGGER, &HttpServer::StaticMhdLog, this,
      MHD_OPTION_SOCK_ADDR, reinterpret_cast<struct sockaddr*>(&sa),
      MHD_OPTION_NOTIFY_COMPLETED, &HttpServer::StaticCompleteHandler, this,
      MHD_OPTION_NOTIFY_CONNECTION, &HttpServer::StaticNotifyConnection, this,
      MHD_OPTION_URI_LOG_CALLBACK, &HttpServer::StaticUriLog, this,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, mMemoryLimit,
      MHD_OPTION_CONNECTION_LIMIT, mConnectionLimit,
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, mConnectionsPerAddress,
      MHD_OPTION_CONNECTION_TIMEOUT, mConnectionTimeout,
      MHD_OPTION_THREAD_POOL_SIZE, mThreadPoolSize,
      MHD_OPTION_UNESCAPE_CALLBACK, &UnescapeCallback, nullptr,
      // an HTTP/1.1 request without Host is refused (400)
      MHD_OPTION_STRICT_FOR_CLIENT, 1,
      MHD_OPTION_END);
  // clang-format on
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
                  "connections=%u per-address=%u head-timeout=%u "
                  "body-timeout=%u memory=%zu threads=%u",
                  mPort, mConnectionTimeout, mConnectionLimit,
                  mConnectionsPerAddress, mHeadTimeout, mBodyTimeout,
                  mMemoryLimit, mThreadPoolSize);
  return true;
}

void HttpServer::Run(ThreadAssistant& assistant)
{
  while (!assistant.terminationRequested()) {
    assistant.wait_for(std::chrono::milliseconds(250));
    EnforceDeadlines();
  }
  // A connection shut down here (late, or its refusal answered here) is
  // closed by its thread a moment later; the library must not be stopped
  // while it does (libmicrohttpd 0.9.75 can crash in that moment).
  for (int i = 0; i < 200 && ShutConnections() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (mDaemon) {
    MHD_stop_daemon(mDaemon);
    mDaemon = nullptr;
  }
  mRunning = false;
}

size_t HttpServer::ShutConnections()
{
  std::lock_guard<std::mutex> lock(mSlotsMutex);
  size_t n = 0;
  for (const ConnectionSlot* s : mSlots) {
    n += s->done ? 1 : 0;
  }
  return n;
}

void HttpServer::EnforceDeadlines()
{
  const int64_t now = NowMs();
  const int64_t head = static_cast<int64_t>(mHeadTimeout) * 1000;
  const int64_t body = static_cast<int64_t>(mBodyTimeout) * 1000;
  std::lock_guard<std::mutex> lock(mSlotsMutex);
  for (ConnectionSlot* s : mSlots) {
    if (s->done) {
      continue;
    }
    const char* late = nullptr;
    const int phase = s->phase.load(std::memory_order_acquire);
    if (phase == ConnectionSlot::kAwaitHead) {
      // The head's clock starts with its first byte: an idle connection is
      // left to the idle time-out, a trickling one gets no more time.
      const int64_t since = s->waitSince.load(std::memory_order_relaxed);
      uint64_t bytes = 0;
      const bool known = TcpBytesReceived(s->fd, bytes);
      if (s->baselineFor != since) {
        s->baselineFor = since;
        s->baseline = bytes;
        if (!known) {
          // without the kernel's count the wait itself is the head's time
          int64_t none = 0;
          s->firstByte.compare_exchange_strong(none, since);
        }
      } else if (known && bytes > s->baseline) {
        int64_t none = 0;
        s->firstByte.compare_exchange_strong(none, now);
      }
      const int64_t first = s->firstByte.load(std::memory_order_relaxed);
      if (first && now - first >= head) {
        late = "request head not complete in time";
      }
    } else if (phase == ConnectionSlot::kBody) {
      // A body whose client is gone never completes: the library is made
      // to see the end now rather than at the body's deadline
      WakeOnPeerClose(s->fd);
      const int64_t since = s->bodySince.load(std::memory_order_relaxed);
      const uint64_t bytes = s->bodyBytes.load(std::memory_order_relaxed);
      const int64_t busy = s->busyMs.load(std::memory_order_relaxed);
      if (s->windowFor != since) {
        s->windowFor = since;
        s->windowStart = since;
        s->windowBytes = 0;
        s->windowBusy = 0;
      }
      // The server's own time on the body does not count against it.
      if (now - s->windowStart - (busy - s->windowBusy) >= body) {
        if (bytes - s->windowBytes < kMinBodyProgress) {
          late = "request body stopped making progress";
        } else {
          s->windowStart = now;
          s->windowBytes = bytes;
          s->windowBusy = busy;
        }
      }
    }
    if (late) {
      s->done = true;
      kiv_static_warning("msg=\"connection closed\" reason=\"%s\" client=%s",
                         late, ClientAddress(s->connection).c_str());
      // libmicrohttpd sees the end of the stream and ends the connection
      // and its request (an unfinished upload is not committed).
      shutdown(s->fd, SHUT_RDWR);
    }
  }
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
  ConnectionSlot* slot = SlotOf(connection);
  const bool first = *con_cls == nullptr;
  const size_t offered = upload_data_size ? *upload_data_size : 0;
  if (slot) {
    slot->busyFrom = NowMs();
    if (first) {
      slot->headPending.store(false, std::memory_order_relaxed);
      slot->bodyExpected = BodyAnnounced(connection);
    } else if (offered) {
      slot->bodyBytes.fetch_add(offered, std::memory_order_relaxed);
    }
    slot->phase.store(ConnectionSlot::kBusy, std::memory_order_release);
  }
  const bool go = self->Handler(cls, connection, url, method, version,
                                upload_data, upload_data_size, con_cls) != 0;
  if (slot) {
    // a request ends with its client's connection, however the end came;
    // only a request that waits for body bytes can miss that end
    if (slot->bodyExpected) {
      WakeOnPeerClose(slot->fd);
    }
    const int64_t now = NowMs();
    if (first && slot->bodyExpected && go) {
      slot->bodyBytes.store(0, std::memory_order_relaxed);
      slot->busyMs.store(0, std::memory_order_relaxed);
      slot->bodySince.store(now, std::memory_order_relaxed);
      slot->phase.store(ConnectionSlot::kBody, std::memory_order_release);
    } else if (!first && offered) {
      slot->busyMs.fetch_add(now - slot->busyFrom, std::memory_order_relaxed);
      slot->phase.store(ConnectionSlot::kBody, std::memory_order_release);
    } else {
      slot->phase.store(ConnectionSlot::kReply, std::memory_order_release);
    }
  }
  return go ? MHD_YES : MHD_NO;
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
  // The connection may carry a next request: its head gets its own time.
  if (ConnectionSlot* slot = SlotOf(connection)) {
    slot->AwaitHead(NowMs());
    // the library now moves the bytes it has not used to the start of its
    // memory
    slot->readEndHolds = false;
  }
}

void HttpServer::StaticNotifyConnection(
  void* cls, struct MHD_Connection* connection, void** socket_context,
  enum MHD_ConnectionNotificationCode code)
{
  auto* self = static_cast<HttpServer*>(cls);
  if (!self || !socket_context) {
    return;
  }
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const union MHD_ConnectionInfo* fd =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (!fd) {
      return;
    }
    auto* slot = new ConnectionSlot();
    slot->connection = connection;
    slot->fd = fd->connect_fd;
    slot->owner = pthread_self();
    // the library's memory for the connection, which it rounds up to
    // whole pages
    slot->rawRoom =
      self->mMemoryLimit + static_cast<size_t>(sysconf(_SC_PAGESIZE));
    library_reads::Watch(slot->fd, slot);
    const int64_t now = NowMs();
    slot->AwaitHead(now);
    slot->baselineFor = now; // nothing was received before the connection
    *socket_context = slot;
    std::lock_guard<std::mutex> lock(self->mSlotsMutex);
    self->mSlots.insert(slot);
    return;
  }
  // Closed: the library closes the socket after this call returns, so the
  // deadline pass never shuts down a descriptor that was reused.
  auto* slot = static_cast<ConnectionSlot*>(*socket_context);
  *socket_context = nullptr;
  if (slot) {
    library_reads::Unwatch(slot->fd);
    {
      std::lock_guard<std::mutex> lock(self->mSlotsMutex);
      self->mSlots.erase(slot);
    }
    delete slot;
  }
}

void* HttpServer::StaticUriLog(void*, const char* uri,
                               struct MHD_Connection* connection)
{
  if (ConnectionSlot* slot = SlotOf(connection)) {
    // The target as the client sent it: decoding keeps such escapes as
    // they are, so only here can they be told from a literal "%".
    slot->encodedControl = HasEncodedControl(uri);
    slot->headPending.store(true, std::memory_order_relaxed);
    // A request line is complete, so the head began by now at the latest.
    int64_t none = 0;
    slot->firstByte.compare_exchange_strong(none, NowMs());
  }
  // The initial value of the request's slot: the access handler's first
  // call sees an empty one.
  return nullptr;
}

void HttpServer::StaticMhdLog(void* cls, const char* fmt, va_list ap)
{
  va_list args;
  va_copy(args, ap);
  MhdLogLine(fmt, ap);
  auto* self = static_cast<HttpServer*>(cls);
  if (self && fmt && strcmp(fmt, kLibraryRefusal) == 0) {
    const unsigned status = va_arg(args, unsigned);
    const char* text = va_arg(args, const char*);
    self->AnswerLibraryRefusal(status, text);
  }
  va_end(args);
}

void HttpServer::AnswerLibraryRefusal(unsigned status, const char* text)
{
  // The library refuses a request of this thread right now: it is the
  // only connection of this thread whose complete head has not reached
  // the access handler (the refusal makes the head complete).
  ConnectionSlot* refused = nullptr;
  int candidates = 0;
  {
    std::lock_guard<std::mutex> lock(mSlotsMutex);
    const pthread_t me = pthread_self();
    for (ConnectionSlot* s : mSlots) {
      if (!s->done && pthread_equal(s->owner, me) &&
          s->headPending.load(std::memory_order_relaxed) &&
          MHD_get_connection_info(s->connection,
                                  MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE)) {
        refused = s;
        ++candidates;
      }
    }
    if (candidates != 1) {
      return;
    }
    refused->done = true;
  }
  // The library has already let go of the request's text here: the
  // status alone tells the reason.
  std::string reason;
  // clang-format off
  switch (status) {
  case 400:
    reason = (text && strstr(text, "Host:"))
               ? "HTTP/1.1 request without Host"
               : "malformed request head (Content-Length)";
    break;
  case 413:
    // a Content-Length above 2^64 - 1: no length the gateway can count,
    // refused as one above 2^63 - 1 is
    if (text && strstr(text, "Content-Length")) {
      status = 400;
      reason = "conflicting or malformed Content-Length";
    } else {
      reason = "request too large";
    }
    break;
  case 414: reason = "request URL too long"; break;
  case 431: reason = "request header fields too large"; break;
  default: reason = "request refused";
  }
  // clang-format on
  kiv_static_err("msg=\"request refused\" status=%u reason=\"%s\" client=%s",
                 status, reason.c_str(),
                 ClientAddress(refused->connection).c_str());
  std::unique_ptr<HttpResponse> reply(
    HttpError(reason.c_str(), static_cast<int>(status)));
  std::string wire = "HTTP/1.1 " + std::to_string(reply->mResponseCode) + " " +
                     StatusText(reply->mResponseCode) +
                     "\r\nConnection: close\r\n";
  for (const auto& [k, v] : reply->mResponseHeaders) {
    wire += k + ": " + v + "\r\n";
  }
  wire += "Content-Length: " + std::to_string(reply->mResponseBody.size()) +
          "\r\n\r\n" + reply->mResponseBody;
  size_t off = 0;
  while (off < wire.size()) {
    const ssize_t n = send(refused->fd, wire.data() + off, wire.size() - off,
                           MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) {
      break;
    }
    off += static_cast<size_t>(n);
  }
  // Nothing the library sends after this leaves: its copy of the reply
  // fails and it closes the connection.
  shutdown(refused->fd, SHUT_WR);
}

MHD_Result HttpServer::BuildHeaderMap(void* cls, enum MHD_ValueKind kind,
                                      const char* key, const char* value)
{
  auto* map = static_cast<HeaderMap*>(cls);
  if (!map || !key) {
    return MHD_YES;
  }
  if (kind == MHD_HEADER_KIND) {
    AddHeaderLine(*map, key, value ? value : "");
  } else {
    map->emplace(key, value ? value : "");
  }
  return MHD_YES;
}

bool HttpServer::IsListHeader(const std::string& name)
{
  static const char* const kLists[] = {"content-encoding", "transfer-encoding",
                                       "if-match",         "if-none-match",
                                       "x-amz-trailer",    "x-amz-acl"};
  for (const char* l : kLists) {
    if (name == l) {
      return true;
    }
  }
  return false;
}

void HttpServer::AddHeaderLine(HeaderMap& map, std::string name,
                               const std::string& value)
{
  for (auto& c : name) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // Identity headers are set only from an authenticated entity (bridge
  // side); a client sending them is ignored.
  if (name == "ssl_client_s_dn" || name == "x-real-ip") {
    return;
  }
  const auto [at, added] = map.emplace(name, value);
  if (!added && IsListHeader(name)) {
    at->second += ", ";
    at->second += value;
  }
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

void HttpServer::DecodeQueryFields(std::string& query)
{
  size_t out = 0;
  const size_t n = query.size();
  for (size_t i = 0; i < n; ++i) {
    const int c = DecodableEscape(query.data(), i, n);
    if (c == '&') {
      // written as it came: three characters in the place of three
      query[out++] = '%';
      query[out++] = '2';
      query[out++] = '6';
      i += 2;
    } else if (c >= 0) {
      query[out++] = static_cast<char>(c);
      i += 2;
    } else {
      query[out++] = query[i];
    }
  }
  query.resize(out);
}

bool HttpServer::IsLength(const std::string& text)
{
  if (text.empty()) {
    return false;
  }
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || __builtin_mul_overflow(v, 10, &v) ||
        __builtin_add_overflow(v, c - '0', &v)) {
      return false;
    }
  }
  return true;
}

bool HttpServer::HeadValuesPlain(struct MHD_Connection* connection,
                                 const char* method)
{
  ValueScan values;
  MHD_get_connection_values_n(connection, MHD_HEADER_KIND, &ScanValueBytes,
                              &values);
  // after the last line: its line end and the blank line's, up to the end
  // of the head
  const union MHD_ConnectionInfo* size =
    MHD_get_connection_info(connection, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
  if (values.prevEnd && method && size) {
    values.LineEnd(method + size->header_size, 2, 4);
  }
  return !values.bad;
}

const char* HttpServer::RawHeadRefusal(std::string_view head)
{
  const auto control = [](unsigned char c) { return c < 0x20 || c == 0x7f; };
  // empty lines before the request line are skipped (a line that only
  // looks empty to the library, as one that begins with a NUL, is none)
  head = AfterEmptyLines(head);
  bool first = true;
  while (!head.empty()) {
    const size_t lf = head.find('\n');
    if (lf == std::string_view::npos) {
      return "malformed header line";
    }
    std::string_view line = head.substr(0, lf);
    head.remove_prefix(lf + 1);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (first) {
      first = false;
      const size_t a = line.find(' ');
      const size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
      if (b == std::string_view::npos ||
          line.find(' ', b + 1) != std::string_view::npos ||
          !Word(line.substr(0, a)) || !Word(line.substr(b + 1))) {
        return "malformed request line";
      }
      const std::string_view target = line.substr(a + 1, b - a - 1);
      if (target.empty()) {
        return "malformed request line";
      }
      for (const char c : target) {
        if (control(static_cast<unsigned char>(c))) {
          return "control character in the request target";
        }
      }
      continue;
    }
    if (line.empty()) {
      // the blank line ends the head: nothing may follow it
      return head.empty() ? nullptr : "malformed header line";
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || !Word(line.substr(0, colon))) {
      return "malformed header line";
    }
    if (line.substr(colon + 1).find_first_of(std::string_view("\r\0", 2)) !=
        std::string_view::npos) {
      return "CR, LF or NUL in a header value";
    }
  }
  // the library ended the head with a line that is no blank line
  return "malformed header line";
}

int HttpServer::CheckRequestHead(struct MHD_Connection* connection,
                                 const char* method, const char* url,
                                 std::string& reason)
{
  // First the head as the client sent it: the library's parse in place
  // leaves no trace of some bytes (a colon that began a line, a NUL before
  // a line end), and one of them may have ended the head early or hidden
  // the rest of a line from every check below
  ConnectionSlot* slot = SlotOf(connection);
  const union MHD_ConnectionInfo* headSize = MHD_get_connection_info(
    connection, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
  std::string_view raw;
  std::string_view lead;
  if (!slot || !headSize || !method ||
      !slot->RawHead(method, headSize->header_size, raw, lead)) {
    reason = "request head not read as it was sent";
    return 400;
  }
  // the library skips a line that begins with a NUL as an empty one
  if (!AfterEmptyLines(lead).empty()) {
    reason = "a line before the request line";
    return 400;
  }
  if (const char* why = RawHeadRefusal(raw)) {
    reason = why;
    return 400;
  }
  // A value cut at a NUL may hide more of its line (another length,
  // another name) from the scan below
  if (!HeadValuesPlain(connection, method)) {
    reason = "CR, LF or NUL in a header value";
    return 400;
  }
  HeadScan scan;
  MHD_get_connection_values(connection, MHD_HEADER_KIND, &ScanHeader, &scan);
  MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &ScanArgument,
                            &scan);
  const size_t target = (url ? strlen(url) : 0) + scan.queryBytes;
  if (target > kMaxUrlBytes) {
    reason = "request URL too long";
    return 414;
  }
  MHD_get_connection_values(connection, MHD_COOKIE_KIND, &CountField, &scan);
  if (scan.longestLine > kMaxHeaderLineBytes ||
      target + scan.headerBytes > kMaxHeadBytes ||
      scan.fields > kMaxHeaderFields) {
    reason = "request header fields too large";
    return 431;
  }
  if (slot->encodedControl) {
    reason = "control character in the request target";
    return 400;
  }
  if (scan.badName || scan.folded) {
    reason = "malformed header line";
    return 400;
  }
  if (scan.hosts > 1) {
    reason = "more than one Host";
    return 400;
  }
  if (!scan.codings.empty() && !scan.lengths.empty()) {
    reason = "Transfer-Encoding together with Content-Length";
    return 400;
  }
  if (scan.paddedCoding) {
    reason = "Transfer-Encoding value with white space around it";
    return 400;
  }
  // libmicrohttpd decodes "chunked" alone; under any other coding it would
  // take the body as running until the connection ends. The lines are one
  // list: "chunked" on two lines is "chunked, chunked".
  if (!scan.codings.empty() &&
      (scan.codings.size() != 1 ||
       strcasecmp(scan.codings.front().c_str(), "chunked") != 0)) {
    reason = "transfer coding not implemented";
    return 501;
  }
  // a length the handlers cannot count (above 2^63 - 1) is no clear
  // length either
  for (const auto& l : scan.lengths) {
    if (!IsLength(l) || l != scan.lengths.front()) {
      reason = "conflicting or malformed Content-Length";
      return 400;
    }
  }
  // libmicrohttpd meets "100-continue" itself; no other expectation can be.
  for (const auto& e : scan.expects) {
    if (!e.empty() && strcasecmp(e.c_str(), "100-continue") != 0) {
      reason = "expectation not supported";
      return 417;
    }
  }
  // where the connection's next head begins; a body that would end beyond
  // the byte offsets of the connection cannot be counted
  const int64_t bodyLength =
    !scan.codings.empty()  ? -1
    : scan.lengths.empty() ? 0
                           : std::stoll(scan.lengths.front());
  int64_t bodyEnd = 0;
  if (bodyLength > 0 &&
      __builtin_add_overflow(static_cast<int64_t>(slot->headEnd), bodyLength,
                             &bodyEnd)) {
    reason = "Content-Length too large";
    return 413;
  }
  slot->HeadChecked(bodyLength);
  return 0;
}

bool HttpServer::HasEncodedControl(const char* target)
{
  if (!target) {
    return false;
  }
  const size_t n = strlen(target);
  for (size_t i = 0; i + 2 < n; ++i) {
    if (target[i] != '%') {
      continue;
    }
    const int hi = HexValue(target[i + 1]);
    const int lo = HexValue(target[i + 2]);
    if (hi >= 0 && lo >= 0 && (hi * 16 + lo < 0x20 || hi * 16 + lo == 0x7f)) {
      return true;
    }
  }
  return false;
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
  case 417: return "Expectation Failed";
  case 431: return "Request Header Fields Too Large";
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
