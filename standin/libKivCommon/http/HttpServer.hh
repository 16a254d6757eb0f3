#pragma once
//------------------------------------------------------------------------------
// HTTP server base over libmicrohttpd.
//
// Start() runs a daemon on the port (a pool of threads, each serving many
// connections through its own epoll set); its access and request-completed
// callbacks go through static trampolines to the virtual Handler and
// CompleteHandler of this object. A service thread owns the daemon's life:
// a stop request (mThreadId.join()) stops the daemon, waiting for every
// callback in flight. Until then it enforces the deadlines of the
// connections (see Start).
//
// A derived server must join mThreadId in its own destructor so that no
// callback reaches an object that is being destroyed.
//------------------------------------------------------------------------------
#include "common/AssistedThread.hh"
#include "standin/libKivCommon/http/HttpRequest.hh"
#include "standin/libKivCommon/http/HttpResponse.hh"

#include <microhttpd.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

namespace kiv::common {

class HttpServer {
public:
  //! Per-connection memory of libmicrohttpd: the request head (request
  //! line and headers, limited below) and the reply headers. Upload bytes a
  //! handler leaves for a bigger piece are gathered by the server object
  //! itself, after the request was let through, so a connection that has
  //! not been authorised holds at most this much. The library clears the
  //! whole of it before every request of a keep-alive connection (about
  //! 12 us for 288 KiB against 2 us for 64 KiB, several per cent of a small
  //! GET), so the head limits below are the ones this memory holds: the
  //! head of at most kMaxHeadBytes, the library's copy of a cookie line (at
  //! most kMaxHeaderLineBytes), one record of about 56 bytes for each of up
  //! to kMaxHeaderFields header lines, cookies and query parameters, and
  //! the reply head.
  static constexpr size_t kConnectionMemoryLimit = 64 * 1024;
  //! Connections served at once, and at most this many from one client
  //! address: one client cannot take the slots of all others.
  static constexpr unsigned kConnectionLimit = 4096;
  static constexpr unsigned kConnectionsPerAddress = 64;
  //! Threads of the daemon's pool: each serves many connections through
  //! its own epoll set, so a busy server does not start and stop a thread
  //! per connection.
  static constexpr unsigned kThreadPoolSize = 32;
  //! Idle time after which a connection is closed.
  static constexpr unsigned kConnectionTimeoutSec = 60;
  //! A request head must be complete this long after its first byte
  //! arrived, however its bytes trickle in.
  static constexpr unsigned kHeadTimeoutSec = 30;
  //! A request body must bring at least kMinBodyProgress bytes (or end) in
  //! every period of this length while the server waits for it; the time
  //! the server itself spends on the bytes does not count.
  static constexpr unsigned kBodyTimeoutSec = 60;
  static constexpr uint64_t kMinBodyProgress = 64 * 1024;
  //! Request-head limits (those web servers and their clients commonly
  //! keep to): a longer request target (path and query) is answered 414; a
  //! longer header line (name, value and 4 bytes), or a target and header
  //! lines above kMaxHeadBytes together, 431.
  static constexpr size_t kMaxUrlBytes = 8 * 1024;
  static constexpr size_t kMaxHeaderLineBytes = 8 * 1024;
  static constexpr size_t kMaxHeadBytes = 32 * 1024;
  //! Header lines, cookies and query parameters of one request together:
  //! more are answered 431 (the library keeps a record of each).
  static constexpr size_t kMaxHeaderFields = 256;

  explicit HttpServer(int port = 8000);
  virtual ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  //! Listen only on this IPv4 address (e.g. "127.0.0.1"); call before
  //! Start. Without it the daemon listens on every address.
  bool SetBindAddress(const std::string& ipv4);

  //! Daemon limits; call before Start. Zero keeps the default.
  void SetConnectionLimits(unsigned connections, size_t memoryPerConnection)
  {
    mConnectionLimit = connections ? connections : kConnectionLimit;
    mMemoryLimit = memoryPerConnection ? memoryPerConnection
                                       : kConnectionMemoryLimit;
  }

  //! Connections served at once; call before Start. Zero keeps the
  //! default.
  void SetConnectionLimit(unsigned connections)
  {
    mConnectionLimit = connections ? connections : kConnectionLimit;
  }

  //! Connections one client address may hold at once; call before Start.
  //! Zero keeps the default.
  void SetConnectionsPerAddress(unsigned connections)
  {
    mConnectionsPerAddress = connections ? connections : kConnectionsPerAddress;
  }

  //! Idle timeout of connections in seconds; call before Start. Zero keeps
  //! the default.
  void SetConnectionTimeout(unsigned seconds)
  {
    mConnectionTimeout = seconds ? seconds : kConnectionTimeoutSec;
  }
  unsigned ConnectionTimeout() const { return mConnectionTimeout; }

  //! Request head and body deadlines in seconds (see kHeadTimeoutSec and
  //! kBodyTimeoutSec); call before Start. Zero keeps the default.
  void SetHeadTimeout(unsigned seconds)
  {
    mHeadTimeout = seconds ? seconds : kHeadTimeoutSec;
  }
  void SetBodyTimeout(unsigned seconds)
  {
    mBodyTimeout = seconds ? seconds : kBodyTimeoutSec;
  }

  //! Threads serving the connections; call before Start. Zero keeps the
  //! default.
  void SetThreadPoolSize(unsigned threads)
  {
    mThreadPoolSize = threads ? threads : kThreadPoolSize;
  }

  //! Start the daemon. Port 0 binds a free port (see Port()). False when
  //! the daemon could not start or is already running.
  virtual bool Start();

  //! Stop the daemon and wait until every connection and callback has
  //! ended. Nothing happens when it does not run.
  void Stop() { mThreadId.join(); }

  //! The listening port (the bound one after Start with port 0).
  int Port() const { return mPort; }
  bool IsRunning() const { return mRunning.load(); }

  //! Access callback (1 continue, 0 abort the connection). The base answers
  //! every request with 501 "not implemented".
  virtual int Handler(void* cls, struct MHD_Connection* connection,
                      const char* url, const char* method, const char* version,
                      const char* upload_data, size_t* upload_data_size,
                      void** con_cls);

  //! Request-completed callback. The base does nothing.
  virtual void CompleteHandler(void* cls, struct MHD_Connection* connection,
                               void** con_cls,
                               enum MHD_RequestTerminationCode toe);

  //! Value iterator: stores key -> value into the HeaderMap cls. Header
  //! lines (MHD_HEADER_KIND) go through AddHeaderLine; of a repeated cookie
  //! name the first wins.
  static MHD_Result BuildHeaderMap(void* cls, enum MHD_ValueKind kind,
                                   const char* key, const char* value);
  //! True for the header names (in lower case) whose lines form one list
  //! value, read over all its lines joined with ", " in the order they
  //! came, as RFC 9110 reads a list: "content-encoding",
  //! "transfer-encoding", "if-match", "if-none-match", "x-amz-trailer";
  //! and "x-amz-acl", whose value the gateway must see whole (a second
  //! line makes it another grant than "private").
  static bool IsListHeader(const std::string& name);
  //! Store one header line into a header map: the name in lower case, the
  //! identity headers "ssl_client_s_dn" and "x-real-ip" dropped (a client
  //! can forge them), a repeated list header (IsListHeader) joined, and of
  //! any other repeated name the first line kept (as libmicrohttpd's own
  //! lookup does).
  static void AddHeaderLine(HeaderMap& map, std::string name,
                            const std::string& value);

  //! Value iterator: appends key=value to the query text cls, joined by
  //! "&". An "&" inside a decoded key or value is written as "%26" so the
  //! client's own fields stay apart.
  static MHD_Result BuildQueryString(void* cls, enum MHD_ValueKind kind,
                                     const char* key, const char* value);

  //! Decode %XX escapes in place. Malformed escapes and escapes of control
  //! characters ("%00" would cut a path short, "%0A" would start a new log
  //! line wherever the text is logged) stay as they are.
  static void DecodeURI(std::string& text);
  //! The same for a query of "&"-separated fields, except that an escaped
  //! "&" stays "%26": a field's value never becomes more fields. In place
  //! (the text only gets shorter).
  static void DecodeQueryFields(std::string& query);

  //! Status (400, 413, 414, 417, 431 or 501) for a request head that must
  //! not be served, with its reason; 0 when it may be. Checked when the head
  //! is complete (method: the request's method as the access handler got
  //! it, where the library's copy of the head begins). First, before
  //! anything else is read from the head, the head as the client sent it
  //! (the bytes the library read, see LibraryReads.hh; 400 when they cannot
  //! be told, as after a chunked body whose framing was not CR LF lines, a
  //! size of 1 to 15 hex digits and trailer lines of "name: value"): the
  //! bytes between the end of the request before (or the connection's
  //! start) and the request line must be empty lines (400: the library
  //! skips a line that begins with a NUL as one), then RawHeadRefusal;
  //! then, from the library's copy, a header value holding a CR, LF or NUL
  //! anywhere, in any line (400; see HeadValuesPlain); then URL length
  //! (path and query), total header size and the number of header lines,
  //! cookies and query parameters (431), a path or query that held a
  //! percent-encoded control character (400), header lines that are not
  //! "name: value" on one line (white space in or after the name, a line
  //! folded onto the next: 400), more than one Host (400), a body framing
  //! that is not one clear length (two different Content-Length values, a
  //! malformed one, one above 2^63 - 1, or Transfer-Encoding together with
  //! Content-Length: 400), a Transfer-Encoding "chunked" with white space
  //! around it (400: the library would not decode it), a transfer coding
  //! other than "chunked" alone, read over all its lines (501: the body's
  //! end could not be found), an Expect other than "100-continue" (417),
  //! and a Content-Length that would end the body beyond 2^63 - 1 bytes of
  //! the connection (413).
  static int CheckRequestHead(struct MHD_Connection* connection,
                              const char* method, const char* url,
                              std::string& reason);
  //! Why a request head, as the client sent it from its request line up to
  //! the end of the line the library ended it with (maybe after empty
  //! lines), is refused (400); null when it is not. Every line ends with LF
  //! or CR LF; the request line is
  //! a method, a target and a version, one blank between them, with no
  //! control character (a NUL, TAB, CR, DEL, ... in the target is refused
  //! as such); every header line is "name:value" with a name of no blank
  //! and no control character (not empty, not begun by a blank: no folded
  //! line) and a value without a CR or NUL; the last line is the blank
  //! line and nothing follows it. A line the library took for the end of
  //! the head (one that begins with a colon or a NUL) is no blank line.
  static const char* RawHeadRefusal(std::string_view head);
  //! False when a header value of the request holds a CR, LF or NUL, at any
  //! position and in any line. libmicrohttpd 0.9.75 parses the head in
  //! place from where method begins: it ends a line at its LF (with the
  //! CR before it), writes a NUL over each byte of the line end, reports a
  //! value up to its first NUL (a line that starts with a NUL ends the head
  //! as a blank line would) and keeps a bare CR inside a value. So from the
  //! end of a reported value up to the next line's name lie the line end's
  //! one or two NULs alone, and after the last line its end and the blank
  //! line's: two to four NULs up to the end of the head. Any other byte
  //! there, or more NULs, is the rest of a line cut at a NUL. (A NUL right
  //! before a bare LF leaves the bytes a CRLF leaves: nothing of its line
  //! lies behind it.)
  static bool HeadValuesPlain(struct MHD_Connection* connection,
                              const char* method);
  //! True when text is a plain decimal number (digits only) that fits a
  //! signed 64-bit value: a body length the gateway can count.
  static bool IsLength(const std::string& text);

  //! True when a raw request target (path and query, before any decoding)
  //! holds a %XX escape of a control character (below 0x20, or 0x7f).
  static bool HasEncodedControl(const char* target);

  //! Queue a reply now (copied); with close the connection ends after it.
  //! The libmicrohttpd result.
  static int QueueReply(struct MHD_Connection* connection,
                        const HttpResponse& reply, bool close);

  //! Error reply owned by the caller. code is an HTTP status (100..599) or
  //! an errno-style code of the file layer, mapped to a status.
  static HttpResponse* HttpError(const char* errorText, int errorCode);
  //! Reply asking the client to come back after code seconds (503 with
  //! "Retry-After").
  static HttpResponse* HttpStall(const char* stallText, int seconds);
  //! Reply carrying the text as its body (200).
  static HttpResponse* HttpData(const char* data, int length);

  //! HTTP status for an errno-style or HTTP code.
  static int MapErrorCode(int code);

  //! Reason phrase of a status ("Not Found"); "Unknown" for others.
  static const char* StatusText(int status);

protected:
  struct ConnectionSlot;
  //! The slot of a connection (null before it was made).
  static ConnectionSlot* SlotOf(struct MHD_Connection* connection);

  //! Service thread body: enforces the request deadlines until the stop
  //! request, then stops the daemon.
  void Run(ThreadAssistant& assistant);
  //! One pass over the connections: those whose head or body is late are
  //! shut down (libmicrohttpd then ends them and their request).
  void EnforceDeadlines();
  //! Connections shut down here that the library has not closed yet.
  size_t ShutConnections();

  static void StaticNotifyConnection(void* cls,
                                     struct MHD_Connection* connection,
                                     void** socket_context,
                                     enum MHD_ConnectionNotificationCode code);
  static void* StaticUriLog(void* cls, const char* uri,
                            struct MHD_Connection* connection);
  static void StaticMhdLog(void* cls, const char* fmt, va_list ap);
  //! libmicrohttpd refused a complete request head itself (malformed
  //! Content-Length): it would send its reply head twice, so the refusal is
  //! sent here, once, and the library's copy never leaves.
  void AnswerLibraryRefusal(unsigned status, const char* text);

  static MHD_Result StaticHandler(void* cls, struct MHD_Connection* connection,
                                  const char* url, const char* method,
                                  const char* version, const char* upload_data,
                                  size_t* upload_data_size, void** con_cls);
  static void StaticCompleteHandler(void* cls,
                                    struct MHD_Connection* connection,
                                    void** con_cls,
                                    enum MHD_RequestTerminationCode toe);

  int mPort;
  std::string mBindAddress;
  unsigned mConnectionLimit = kConnectionLimit;
  unsigned mConnectionsPerAddress = kConnectionsPerAddress;
  size_t mMemoryLimit = kConnectionMemoryLimit;
  unsigned mConnectionTimeout = kConnectionTimeoutSec;
  unsigned mHeadTimeout = kHeadTimeoutSec;
  unsigned mBodyTimeout = kBodyTimeoutSec;
  unsigned mThreadPoolSize = kThreadPoolSize;
  //! Every open connection of the daemon (made and dropped by
  //! StaticNotifyConnection); the deadline pass walks them.
  std::mutex mSlotsMutex;
  std::unordered_set<ConnectionSlot*> mSlots;
  struct MHD_Daemon* mDaemon = nullptr;
  std::atomic<bool> mRunning{false};
  AssistedThread mThreadId;
};

} // namespace kiv::common
