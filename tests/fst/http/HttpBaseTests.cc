// Tests of the HTTP base: a real daemon on a free loopback port, spoken to
// over a plain socket, and table tests of the static helpers.
#include "standin/libKivCommon/http/HttpServer.hh"
#include "standin/libKivCommon/http/ProtocolHandler.hh"
#include "standin/libKivCommon/http/S3Handler.hh"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

using namespace kiv::common;

namespace {

// Smallest piece Handler takes before the tail. The two upload tests set the connection memory
// above it (12 MiB) and below it (4 MiB).
constexpr size_t kPiece = 10 * 1024 * 1024;

//! Test server: gathers upload bytes into pieces of at least 10 MiB (or the
//! tail), and answers the final call with what it saw, one item a line.
class EchoServer : public HttpServer {
public:
  // What one request has gathered so far. The first Handler call allocates it, *con_cls carries it
  // from call to call, and CompleteHandler frees it, so requests on different threads share
  // nothing through it.
  struct State {
    size_t total = 0;
    size_t maxPiece = 0;
    size_t pieces = 0;
    std::string body;
  };

  using HttpServer::HttpServer;
  // The join has to happen here and not only in the base class: members of this class are
  // destroyed before the base destructor runs, and a callback still running would then use a dead
  // mutex or counter.
  ~EchoServer() override { mThreadId.join(); }

  // libmicrohttpd calls this several times per request: once with the headers (con_cls still
  // null), then while upload bytes are waiting, and a last time with a size of 0, when the reply
  // is queued. Returning 1 keeps the request going.
  int Handler(void*, struct MHD_Connection* connection, const char* url,
              const char* method, const char*, const char* upload_data,
              size_t* upload_data_size, void** con_cls) override
  {
    if (*con_cls == nullptr) {
      *con_cls = new State();
      {
        // The count changes under the mutex WaitStarted waits with, so a wake-up cannot slip in
        // between its check and its sleep.
        std::lock_guard lock(mMutex);
        started++;
      }
      mCv.notify_all();
      return 1;
    }
    auto* st = static_cast<State*>(*con_cls);
    HeaderMap headers;
    MHD_get_connection_values(connection, MHD_HEADER_KIND,
                              &HttpServer::BuildHeaderMap, &headers);
    if (*upload_data_size) {
      // Header names are lower-cased by BuildHeaderMap, hence the spelling of the key. An upload
      // must announce its length, because the tail is recognised by it.
      size_t announced = std::stoull(headers["content-length"]);
      size_t remaining = announced - st->total;
      // Returning with *upload_data_size unchanged tells libmicrohttpd that nothing was consumed,
      // so it offers the same bytes again with more behind them. The second condition lets the
      // tail through: of 12 MiB + 123 bytes, once at least 10 MiB are taken, the rest is below
      // kPiece but equals remaining when complete.
      if (*upload_data_size < kPiece && *upload_data_size < remaining) {
        return 1;  // leave the bytes for libmicrohttpd to gather
      }
      st->maxPiece = std::max(st->maxPiece, *upload_data_size);
      st->pieces++;
      st->total += *upload_data_size;
      st->body.append(upload_data, *upload_data_size);
      *upload_data_size = 0;
      // The size was set to 0 above to report the whole piece as consumed; any other value would
      // have the bytes offered again and counted twice.
      return 1;
    }
    std::string query;
    HeaderMap cookies;
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND,
                              &HttpServer::BuildQueryString, &query);
    MHD_get_connection_values(connection, MHD_COOKIE_KIND,
                              &HttpServer::BuildHeaderMap, &cookies);
    // One item a line, so that Has can look for whole lines. The prefixes "h:" and "c:" keep a
    // header and a cookie of the same name apart.
    std::string text = std::string("method=") + method + "\nurl=" + url +
                       "\nquery=" + query + "\n";
    for (const auto& [k, v] : headers) {
      text += "h:" + k + "=" + v + "\n";
    }
    for (const auto& [k, v] : cookies) {
      text += "c:" + k + "=" + v + "\n";
    }
    // The upload test fills byte i with i % 251. As 251 is prime, a block that is lost, repeated
    // or moved by a power of two no longer fits the pattern. An empty body counts as fitting.
    bool pattern = true;
    for (size_t i = 0; i < st->body.size(); ++i) {
      if (st->body[i] != static_cast<char>(i % 251)) {
        pattern = false;
        break;
      }
    }
    text += "total=" + std::to_string(st->total) +
            "\nmaxpiece=" + std::to_string(st->maxPiece) +
            "\npieces=" + std::to_string(st->pieces) +
            "\npattern=" + (pattern ? "1" : "0") + "\n";
    // The text is a local string, so libmicrohttpd must take its own copy: the reply is sent after
    // this function has returned.
    struct MHD_Response* r = MHD_create_response_from_buffer(
        text.size(), text.data(), MHD_RESPMEM_MUST_COPY);
    int ret = MHD_queue_response(connection, 200, r);
    // Drops only this function's reference; the queued response keeps its own until it has been
    // sent.
    MHD_destroy_response(r);
    return ret;
  }

  // Called when a request ends, whether it was answered or broken off, which makes it the one
  // place to free the State. The pointer is null when the request ended before Handler stored one.
  void CompleteHandler(void*, struct MHD_Connection*, void** con_cls,
                       enum MHD_RequestTerminationCode toe) override
  {
    if (con_cls && *con_cls) {
      delete static_cast<State*>(*con_cls);
      *con_cls = nullptr;
    }
    // Stored before the count goes up, so a thread that sees the new count also sees the reason
    // belonging to it.
    lastTermination = toe;
    completed++;
  }

  //! Wait until n requests have reached the handler (a generous bound
  //! only guards against a hang).
  bool WaitStarted(int n)
  {
    std::unique_lock lock(mMutex);
    // The predicate covers requests that arrived before the wait began, and its value is the
    // result: false means the 60 seconds ran out.
    return mCv.wait_for(lock, std::chrono::seconds(60),
                        [&] { return started >= n; });
  }

  std::mutex mMutex;
  std::condition_variable mCv;
  // Guarded by mMutex; the two counters below are atomic instead, because the tests read them
  // without the lock.
  int started = 0;
  std::atomic<int> completed{0};
  std::atomic<int> lastTermination{-1};
};

// Opens a TCP connection to the loopback port. Returns a descriptor the caller must close, or -1
// when the connection is refused, which DestructionStopsTheDaemon relies on.
int Connect(int port)
{
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

//! Send the request (head and body) and read the reply until the server
//! closes the connection.
std::string Exchange(int port, const std::string& head,
                     const std::string& body = "")
{
  // An empty string stands for "could not connect", so callers check the status line before
  // anything else in the reply.
  int fd = Connect(port);
  if (fd < 0) {
    return "";
  }
  std::string all = head + body;
  size_t off = 0;
  while (off < all.size()) {
    // send may take only part of a large body, hence the loop. MSG_NOSIGNAL turns a connection
    // closed by the server into an error return; without it SIGPIPE would end the whole test
    // program.
    ssize_t n = send(fd, all.data() + off, all.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      break;
    }
    off += static_cast<size_t>(n);
  }
  std::string reply;
  char buf[65536];
  // A failed send does not skip the reading, since the server may have replied before it closed.
  // The loop ends when the server closes, so requests passed in here should carry "Connection:
  // close".
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) {
      break;
    }
    reply.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return reply;
}

// Matches a complete line of the echoed body, so "total=12" is not found in "total=123". The
// second search is for the first body line, which follows the blank line after the headers; header
// lines themselves end in "\r\n" and do not match.
bool Has(const std::string& reply, const std::string& line)
{
  return reply.find("\n" + line + "\n") != std::string::npos ||
         reply.find("\r\n\r\n" + line + "\n") != std::string::npos;
}

// Uses EXPECT because gtest's ASSERT macros return without a value and so do not compile in a
// function that returns one.
std::unique_ptr<EchoServer> StartEcho()
{
  auto s = std::make_unique<EchoServer>(0);
  EXPECT_TRUE(s->SetBindAddress("127.0.0.1"));
  EXPECT_TRUE(s->Start());
  return s;
}

} // namespace

TEST(HttpServerDaemon, PortZeroBindsAFreePortAndReadsItBack)
{
  auto s = StartEcho();
  EXPECT_GT(s->Port(), 0);
  EXPECT_TRUE(s->IsRunning());
  EXPECT_FALSE(s->Start()) << "a second Start must be refused";
  std::string reply = Exchange(
      s->Port(), "GET /x HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  // rfind with position 0 can only match at the start, which makes it a prefix test.
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
}

TEST(HttpServerDaemon, HeadersLowerCasedFirstWinsQueryAndCookiesKeptApart)
{
  // The request packs many cases into one: a name sent twice keeps its first value, while
  // Content-Encoding and If-None-Match are joined over their lines with ", ". In the query, "%3D"
  // is decoded but "%26" stays, and "flag" without a value comes back as "flag=".
  auto s = StartEcho();
  std::string reply = Exchange(
      s->Port(),
      "GET /p%20a/x?b=2&a=1&v=x%26cap.sym%3Devil&flag&p=a+b%2Bc HTTP/1.1\r\n"
      "Host: t\r\nX-Mixed-Case: Value\r\nX-Dup: first\r\nX-Dup: second\r\n"
      "Content-Encoding: gzip\r\nIf-None-Match: \"a\"\r\n"
      "content-encoding: aws-chunked\r\nIf-None-Match: *\r\n"
      "SSL_CLIENT_S_DN: /CN=root\r\nX-Real-IP: 10.0.0.1\r\n"
      "Cookie: KIVCAPABILITY=abc; other=1\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  EXPECT_TRUE(Has(reply, "h:x-mixed-case=Value")) << reply;
  EXPECT_TRUE(Has(reply, "h:x-dup=first")) << reply;
  // list headers are read over all their lines
  EXPECT_TRUE(Has(reply, "h:content-encoding=gzip, aws-chunked")) << reply;
  EXPECT_TRUE(Has(reply, "h:if-none-match=\"a\", *")) << reply;
  // Neither header may reach the map. The names are searched in lower case, as the map would hold
  // them, and the address is searched by itself in case it turned up under another name.
  EXPECT_EQ(reply.find("ssl_client_s_dn"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("x-real-ip"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("10.0.0.1"), std::string::npos) << reply;
  EXPECT_TRUE(Has(reply, "c:KIVCAPABILITY=abc")) << reply;
  EXPECT_TRUE(Has(reply, "c:other=1")) << reply;
  // The decoded "&" stays inside its value: no extra query key appears.
  // libmicrohttpd decodes arguments ("+" becomes a blank, "%2B" a "+").
  EXPECT_TRUE(Has(reply, "query=b=2&a=1&v=x%26cap.sym=evil&flag=&p=a b+c"))
      << reply;
  EXPECT_TRUE(Has(reply, "method=GET")) << reply;
}

TEST(HttpServerDaemon, UploadBytesLeftUnconsumedGatherIntoTenMiBPieces)
{
  // The default per-connection memory is small (the node's server gathers
  // upload pieces itself); a server that leaves bytes to libmicrohttpd
  // must ask for enough memory.
  auto s = std::make_unique<EchoServer>(0);
  ASSERT_TRUE(s->SetBindAddress("127.0.0.1"));
  // The connection buffer has to hold a full piece of kPiece bytes, since Handler leaves smaller
  // ones in it.
  s->SetConnectionLimits(0, 12 * 1024 * 1024);
  ASSERT_TRUE(s->Start());
  // Larger than the connection memory, so the body cannot arrive in one piece: one of at least 10
  // MiB and the tail make the two pieces expected below.
  const size_t size = 12 * 1024 * 1024 + 123;
  std::string body(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    body[i] = static_cast<char>(i % 251);
  }
  std::string reply = Exchange(
      s->Port(),
      "PUT /up HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: " +
          std::to_string(size) + "\r\n\r\n",
      body);
  ASSERT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply.substr(0, 200);
  EXPECT_TRUE(Has(reply, "total=" + std::to_string(size))) << reply;
  EXPECT_TRUE(Has(reply, "pattern=1")) << reply;
  EXPECT_TRUE(Has(reply, "pieces=2")) << reply;
  auto pos = reply.find("\nmaxpiece=");
  ASSERT_NE(pos, std::string::npos);
  // The 10 skips "\nmaxpiece=" itself; stoull stops at the line end after the digits.
  EXPECT_GE(std::stoull(reply.substr(pos + 10)), kPiece) << reply;
}

TEST(HttpServerDaemon, TooLittleConnectionMemoryCannotGatherTenMiB)
{
  // Shows that the gathering above depends on the per-connection memory.
  auto s = std::make_unique<EchoServer>(0);
  ASSERT_TRUE(s->SetBindAddress("127.0.0.1"));
  // At most 4 MiB can gather, which is below kPiece and also below the 12 MiB remaining, so
  // Handler never takes a byte and the upload cannot finish. An error reply and no reply at all
  // both satisfy the check.
  s->SetConnectionLimits(0, 4 * 1024 * 1024);
  ASSERT_TRUE(s->Start());
  const size_t size = 12 * 1024 * 1024;
  std::string reply = Exchange(
      s->Port(),
      "PUT /up HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: " +
          std::to_string(size) + "\r\n\r\n",
      std::string(size, 'x'));
  EXPECT_FALSE(Has(reply, "total=" + std::to_string(size))) << reply;
}

TEST(HttpServerDaemon, CompleteHandlerRunsForEveryRequest)
{
  auto s = StartEcho();
  for (int i = 0; i < 3; ++i) {
    Exchange(s->Port(), "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  }
  // Exchange returns once the connection is closed, which can be before the completion callback
  // has run. Reading the counters is only reliable after Stop.
  s->Stop();  // waits for every connection and callback
  EXPECT_FALSE(s->IsRunning());
  EXPECT_EQ(s->completed.load(), 3);
  EXPECT_EQ(s->lastTermination.load(), MHD_REQUEST_TERMINATED_COMPLETED_OK);
}

TEST(HttpServerDaemon, ClientAbortMidUploadEndsAbnormally)
{
  auto s = StartEcho();
  int fd = Connect(s->Port());
  ASSERT_GE(fd, 0);
  // Announces 100000 bytes but sends 10, so the server is still waiting for the rest when the
  // socket closes.
  std::string head =
      "PUT /up HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n0123456789";
  ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(head.size()));
  // Without this wait the close could come before the request reached Handler, and there might be
  // no request to complete.
  ASSERT_TRUE(s->WaitStarted(1));
  close(fd);
  s->Stop();
  EXPECT_EQ(s->completed.load(), 1);
  EXPECT_NE(s->lastTermination.load(), MHD_REQUEST_TERMINATED_COMPLETED_OK);
}

namespace {
// Linux lists each thread of the process as a directory entry here; the test on the first
// character leaves out "." and "..".
size_t ThreadCount()
{
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      n += e->d_name[0] != '.';
    }
    closedir(d);
  }
  return n;
}
} // namespace

TEST(HttpServerDaemon, ManyKeepAliveConnectionsShareAFixedThreadPool)
{
  auto s = StartEcho();
  // Taken after the start, so the daemon's own threads are included. A server with one thread per
  // connection would show 64 more at the end.
  const size_t before = ThreadCount();
  std::vector<int> fds;
  // No "Connection: close" here: HTTP/1.1 then keeps the connection open after the reply.
  const std::string get = "GET /k HTTP/1.1\r\nHost: t\r\n\r\n";
  for (int i = 0; i < 64; ++i) {
    int fd = Connect(s->Port());
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    ASSERT_EQ(send(fd, get.data(), get.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(get.size()));
    // the reply shows the daemon took the connection; it stays open
    char buf[4096];
    ASSERT_GT(recv(fd, buf, sizeof(buf), 0), 0);
  }
  EXPECT_EQ(ThreadCount(), before) << "64 open connections";
  for (int fd : fds) {
    close(fd);
  }
}

TEST(HttpServerDaemon, DestructionStopsTheDaemon)
{
  auto s = StartEcho();
  int port = s->Port();
  // Connecting once before the reset shows that the port was open, so the later refusal is due to
  // the destruction.
  int fd = Connect(port);
  ASSERT_GE(fd, 0);
  close(fd);
  s.reset();
  fd = Connect(port);
  EXPECT_LT(fd, 0) << "port still open after the server is gone";
  if (fd >= 0) {
    close(fd);
  }
}

TEST(HttpServerDaemon, BaseAnswersNotImplemented)
{
  // A plain HttpServer, without an overridden Handler, must still give a complete reply.
  HttpServer base(0);
  ASSERT_TRUE(base.SetBindAddress("127.0.0.1"));
  ASSERT_TRUE(base.Start());
  std::string reply = Exchange(
      base.Port(), "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(reply.rfind("HTTP/1.1 501", 0), 0u) << reply;
}

TEST(HttpServerDaemon, BindAddressMustBeIPv4)
{
  HttpServer s(0);
  EXPECT_FALSE(s.SetBindAddress("localhost; rm -rf /"));
  EXPECT_FALSE(s.SetBindAddress("999.1.1.1"));
  EXPECT_TRUE(s.SetBindAddress("127.0.0.1"));
  // Above 65535, the highest TCP port. The constructor accepts the number, and Start is where it
  // is refused.
  HttpServer bad(70000);
  EXPECT_FALSE(bad.Start());
}

TEST(HttpServerHelpers, DecodeURI)
{
  // An escape is decoded only when two hex digits follow: "%4" and "%zz" stay as they are. In
  // "%%41" the first "%" is followed by "%4", so it is kept and decoding resumes at the next
  // character, giving "%A". "+" is not a blank here, and "%00" stays encoded like the other
  // control characters.
  const std::vector<std::pair<std::string, std::string>> rows = {
    {"/a%20b", "/a b"},
    {"%2Fx%2f", "/x/"},
    {"100%", "100%"},
    {"%4", "%4"},
    {"%zz%41", "%zzA"},
    {"a%00b", "a%00b"},
    {"%%41", "%A"},
    // control characters stay encoded
    {"a%0Ab%0d%0a%1F%7f%09", "a%0Ab%0d%0a%1F%7f%09"},
    {"%7E%20", "~ "},
    {"", ""},
    {"plain+text", "plain+text"},
    {"%E2%82%AC", "\xE2\x82\xAC"},
  };
  for (const auto& [in, out] : rows) {
    std::string t = in;
    HttpServer::DecodeURI(t);
    EXPECT_EQ(t, out) << in;
  }
}

TEST(HttpServerHelpers, DecodeQueryFields)
{
  // as DecodeURI, except that an escaped "&" stays "%26"
  const std::vector<std::pair<std::string, std::string>> rows = {
    {"a=%41&b=c%20d", "a=A&b=c d"},
    {"token=head%26rest&x=1", "token=head%26rest&x=1"},
    {"%26%26=%26", "%26%26=%26"},
    {"k=%2", "k=%2"},
    {"k=%2&v=%41", "k=%2&v=A"},
    {"k=a%0Ab", "k=a%0Ab"},
    {"k=%3F&j=%3d", "k=?&j=="},
    {"", ""},
  };
  for (const auto& [in, out] : rows) {
    std::string t = in;
    HttpServer::DecodeQueryFields(t);
    EXPECT_EQ(t, out) << in;
  }
}

TEST(HttpServerHelpers, ErrorCodesMapToStatuses)
{
  // Small codes are translated, while 201, 404, 412, 416 and 500 are already statuses and pass
  // through. The range alone does not decide: 100, 103 and 199 become 500, as do 0, -1, 600 and
  // 9999.
  const std::vector<std::pair<int, int>> rows = {
    {2, 404},
    {13, 403},
    {1, 403},
    {17, 409},
    {26, 409},
    {22, 400},
    {28, 507},
    {95, 501},
    {5, 500},
    {16, 503},
    {11, 503},
    {404, 404},
    {416, 416},
    {500, 500},
    {0, 500},
    {-1, 500},
    {600, 500},
    {412, 412},
    {201, 201},
    {36, 414},
    {9999, 500},
    // errno values above 99 are never taken for statuses
    {127, 403},
    {129, 403},
    {126, 403},
    {128, 403},
    {100, 500},
    {103, 500},
    {122, 507},
    {199, 500},
  };
  for (const auto& [code, status] : rows) {
    EXPECT_EQ(HttpServer::MapErrorCode(code), status) << code;
    // HttpError hands the caller a heap object to delete, and must come to the same status as
    // MapErrorCode.
    std::unique_ptr<HttpResponse> r(HttpServer::HttpError("x", code));
    EXPECT_EQ(r->mResponseCode, status) << code;
  }
}

TEST(HttpServerHelpers, ErrorStallDataReplies)
{
  std::unique_ptr<HttpResponse> e(
      HttpServer::HttpError("no <script>&\"file\"", 2));
  EXPECT_EQ(e->mResponseCode, 404);
  // The message can contain text from the request, so markup in it must reach the HTML page
  // escaped.
  EXPECT_EQ(e->mResponseBody.find("<script>"), std::string::npos);
  EXPECT_NE(e->mResponseBody.find("no &lt;script&gt;&amp;&quot;file&quot;"),
            std::string::npos)
      << e->mResponseBody;
  EXPECT_FALSE(e->mUseFileReaderCallback);
  EXPECT_EQ(e->mResponseLength, static_cast<int64_t>(e->mResponseBody.size()));
  EXPECT_NE(dynamic_cast<PlainHttpResponse*>(e.get()), nullptr);

  std::unique_ptr<HttpResponse> st(HttpServer::HttpStall("busy", 30));
  EXPECT_EQ(st->mResponseCode, 503);
  EXPECT_EQ(st->mResponseHeaders["Retry-After"], "30");
  // A negative delay is raised to 1, so the header holds a usable number of seconds.
  std::unique_ptr<HttpResponse> st0(HttpServer::HttpStall("busy", -5));
  EXPECT_EQ(st0->mResponseHeaders["Retry-After"], "1");

  std::unique_ptr<HttpResponse> d(HttpServer::HttpData("hello world", 5));
  EXPECT_EQ(d->mResponseCode, 200);
  EXPECT_EQ(d->mResponseBody, "hello");
  // The length is an upper bound: asking for 1000 bytes of a two-character text gives those two
  // and does not read past its end.
  std::unique_ptr<HttpResponse> d2(HttpServer::HttpData("hi", 1000));
  EXPECT_EQ(d2->mResponseBody, "hi");
  std::unique_ptr<HttpResponse> d3(HttpServer::HttpData(nullptr, 10));
  EXPECT_EQ(d3->mResponseBody, "");
  std::unique_ptr<HttpResponse> e2(HttpServer::HttpError(nullptr, 500));
  EXPECT_EQ(e2->mResponseCode, 500);
}

TEST(HttpServerHelpers, S3ErrorReplyEscapesItsFields)
{
  std::unique_ptr<HttpResponse> r(S3Handler::RestErrorResponse(
      404, "NoSuchKey", "The specified key does not exist", "/b/<k>&", ""));
  EXPECT_EQ(r->mResponseCode, 404);
  EXPECT_NE(dynamic_cast<S3Response*>(r.get()), nullptr);
  EXPECT_NE(r->mResponseBody.find("<Code>NoSuchKey</Code>"), std::string::npos);
  // The resource is a path the client chose; an unescaped "<" or "&" would break the XML.
  EXPECT_NE(r->mResponseBody.find("<Resource>/b/&lt;k&gt;&amp;</Resource>"),
            std::string::npos)
      << r->mResponseBody;
  EXPECT_EQ(r->mResponseLength, static_cast<int64_t>(r->mResponseBody.size()));
  EXPECT_EQ(r->mResponseHeaders["Content-Type"], "application/xml");
}

TEST(HttpRequestTest, UrlAndFields)
{
  size_t count = 42;
  // The URL carries a query of its own, "x=1", which GetUrl drops: the query comes from the
  // separate argument only.
  HttpRequest req({{"host", "h"}}, "PUT", "/kiv/f?x=1", "a=1&b=2", "body",
                  &count, {{"c", "d"}}, true);
  EXPECT_EQ(req.GetUrl(false), "/kiv/f");
  EXPECT_EQ(req.GetUrl(true), "/kiv/f?a=1&b=2");
  // The request keeps the caller's pointer and not a copy of the number, so the variable must
  // outlive the request.
  EXPECT_EQ(req.mRequestBodySize, &count);
  EXPECT_TRUE(req.mXrdHttp);
  // GetUrl builds its result at each call, so a later change of the query shows up in it. With an
  // empty query, as in plain below, no "?" is added.
  req.mRequestQuery = "z=9";
  EXPECT_EQ(req.GetUrl(true), "/kiv/f?z=9");
  HttpRequest plain({}, "GET", "/p", "", "", nullptr, {});
  EXPECT_EQ(plain.GetUrl(true), "/p");
  EXPECT_FALSE(plain.mXrdHttp);
}

TEST(HttpRequestTest, LogTextHidesSecrets)
{
  // Each secret value starts with "SECRET", so a single search over the text covers them all.
  // "xcap.sym" guards the other direction: a key that merely ends in a secret key's name must stay
  // readable.
  size_t count = 3;
  HttpRequest req({{"authorization", "AWS key:SECRETSIG"},
                   {"cookie", "KIVCAPABILITY=SECRETCOOKIE"},
                   {"x-visible", "shown"}},
                  "GET", "/kiv/f",
                  "cap.sym=SECRETSYM&cap.msg=SECRETMSG&authz=SECRETAUTHZ&"
                  "mgm.id=7&xcap.sym=shown2",
                  "", &count, {{"KIVCAPABILITY", "SECRETCAP"}, {"o", "1"}});
  std::string t = req.ToString();
  EXPECT_EQ(t.find("SECRET"), std::string::npos) << t;
  EXPECT_NE(t.find("shown"), std::string::npos) << t;
  EXPECT_NE(t.find("xcap.sym=shown2"), std::string::npos) << t;
  EXPECT_NE(t.find("mgm.id=7"), std::string::npos) << t;
  EXPECT_NE(t.find("cap.sym=<redacted 9 bytes>"), std::string::npos) << t;

  // Every cookie, the "authz" header and the other secret query keys.
  HttpRequest more({{"authz", "SECRETHDR"}, {"x-visible", "a\r\nforged"}},
                   "GET", "/kiv/f\nforged",
                   "tpc.key=SECRETTPC&mgm.encryption.key=SECRETENC&"
                   "mgm.obfuscate.key=SECRETOBF&x=a%0Ab\nforged",
                   "", &count, {{"session", "SECRETSESSION"}});
  t = more.ToString();
  EXPECT_EQ(t.find("SECRET"), std::string::npos) << t;
  // A raw line break from the client would begin a new line in the log that looks like a genuine
  // entry.
  EXPECT_EQ(t.find("\nforged"), std::string::npos) << t;
  EXPECT_EQ(t.find('\r'), std::string::npos) << t;
  EXPECT_NE(t.find("path=/kiv/f\\x0aforged"), std::string::npos) << t;
  EXPECT_NE(t.find("x-visible: a\\x0d\\x0aforged"), std::string::npos) << t;

  HttpResponse r;
  r.AddHeader("Set-Cookie", "KIVCAPABILITY=SECRETX");
  r.AddHeader("ETag", "e1");
  std::string rt = r.ToString();
  EXPECT_EQ(rt.find("SECRET"), std::string::npos) << rt;
  EXPECT_NE(rt.find("ETag: e1"), std::string::npos) << rt;
}

TEST(HttpRequestTest, LogEscapeTable)
{
  // The backslash is escaped too; otherwise a client sending the characters "\x0a" could not be
  // told from one sending a line break. The NUL row passes its length because a string built from
  // a bare literal ends at the NUL, and "\x9b" is split from "2J" because the hex escape would
  // otherwise take in the "2".
  const std::vector<std::pair<std::string, std::string>> rows = {
    {"plain /path?a=b", "plain /path?a=b"},
    {"a\nb", "a\\x0ab"},
    {"a\r\n", "a\\x0d\\x0a"},
    {std::string("nul\0x", 5), "nul\\x00x"},
    {"\x1b[2J\x7f", "\\x1b[2J\\x7f"},
    {"back\\slash", "back\\x5cslash"},
    {"tab\there", "tab\\x09here"},
    // a terminal may take bytes from 0x80 on for controls (0x9b)
    {"utf8 \xE2\x82\xAC", "utf8 \\xe2\\x82\\xac"},
    {"c1 \x9b"
     "2J",
     "c1 \\x9b2J"},
  };
  for (const auto& [in, out] : rows) {
    EXPECT_EQ(http_redact::Escape(in), out) << in;
  }
  EXPECT_EQ(http_redact::Query("cap.msg=abc&x=a\nb"),
            "cap.msg=<redacted 3 bytes>&x=a\\x0ab");
}

TEST(HttpRedact, QueryKeysAndHeadersShareTheSecretWords)
{
  // the query as it came: an escaped "&" stays inside the masked value; a
  // value holding a secret key after a "?" (where the node's opaque decoding
  // splits) is masked whole
  const std::vector<std::pair<std::string, std::string>> rows = {
    {"cap.sym=ab%26cd%3Fef&x=1", "cap.sym=<redacted 12 bytes>&x=1"},
    {"a=1?cap.sym=abc&cap.msg=de", "a=<redacted 13 bytes>&"
                                   "cap.msg=<redacted 2 bytes>"},
    {"access_token%20=t1&access_token+=t2& Token=t3",
     "access_token%20=<redacted 2 bytes>&access_token+=<redacted 2 bytes>&"
     " Token=<redacted 2 bytes>"},
    // a value whose escaped separators make a secret key once decoded
    {"w=sss%3Fcap.sym%3Dabc&x=1%26y", "w=<redacted 19 bytes>&x=1%26y"},
    {"sig=s&password=p&passwd=q&sign=1",
     "sig=<redacted 1 bytes>&password=<redacted 1 bytes>&"
     "passwd=<redacted 1 bytes>&sign=1"},
  };
  for (const auto& [in, out] : rows) {
    EXPECT_EQ(http_redact::Query(in), out) << in;
  }
  for (const char* h :
       {"authorization", "Cookie", "X-Amz-Credential", "X-Signature",
        "X-Password", "x-auth-token", "client-secret", "x-api-key", "x-passwd",
        "Authorization"}) {
    EXPECT_TRUE(http_redact::IsSecretHeader(h)) << h;
  }
  // Near misses that must stay readable in the log: "keys-used" contains "key" only as part of a
  // longer word.
  for (const char* h : {"content-length", "x-amz-date", "keys-used"}) {
    EXPECT_FALSE(http_redact::IsSecretHeader(h)) << h;
  }
}

TEST(HttpRedact, HeaderValuesCarryingAUrlAreMaskedLikeAQuery)
{
  // A header as received and the text expected for it in the log.
  struct Row {
    const char* name;
    std::string value;
    std::string logged;
  };
  // Only the part after "?" is treated as a query, so the rest of a URL stays readable. In the
  // Location row the key itself holds an escaped "=", and all 22 bytes are masked. A header with a
  // secret name, such as authorization, is masked whole even without a URL.
  const std::vector<Row> rows = {
    {"Referer", "https://portal/app?access_token=TOK123",
     "https://portal/app?access_token=<redacted 6 bytes>"},
    {"X-Forwarded-Uri", "/kiv/f?cap.sym=SYM&cap.msg=MSG&x=1",
     "/kiv/f?cap.sym=<redacted 3 bytes>&cap.msg=<redacted 3 bytes>&x=1"},
    {"x-original-url", "/a?x=1&authz=AUTHZ%26TAIL",
     "/a?x=1&authz=<redacted 12 bytes>"},
    {"Destination", "http://h/b?X-Amz-Signature=SIG",
     "http://h/b?X-Amz-Signature=<redacted 3 bytes>"},
    {"Location", "http://h/c?x%3Dsig=SIG", "<redacted 22 bytes>"},
    // whatever the name: every printed value passes through the mask
    {"x-note", "see ?token=TOK\r\n", "see ?token=<redacted 5 bytes>"},
    {"range", "bytes=0-9", "bytes=0-9"},
    {"content-type", "text/plain; charset=utf-8", "text/plain; charset=utf-8"},
    {"authorization", "Bearer TOKEN", "<redacted 12 bytes>"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(http_redact::HeaderValue(r.name, r.value), r.logged) << r.name;
  }
  // the request and reply dumps print their headers so
  size_t count = 0;
  HttpRequest req({{"referer", "https://p/?access_token=SECRET1"}}, "GET", "/f",
                  "", "", &count, {});
  EXPECT_EQ(req.ToString().find("SECRET"), std::string::npos) << req.ToString();
  HttpResponse reply;
  reply.AddHeader("Location", "https://p/?x=1&access_token=SECRET2");
  EXPECT_EQ(reply.ToString().find("SECRET"), std::string::npos)
    << reply.ToString();
}

TEST(HttpResponseTest, DefaultsAndContentType)
{
  PlainHttpResponse r;
  EXPECT_EQ(r.mResponseCode, 200);
  EXPECT_EQ(r.mResponseLength, 0);
  EXPECT_FALSE(r.mUseFileReaderCallback);
  // A plain reply is already complete, so it returns itself and needs no request.
  EXPECT_EQ(r.BuildResponse(nullptr), &r);
  r.AddHeader("A", "1");
  // Adding a name again replaces its value and does not make a second entry.
  r.AddHeader("A", "2");
  EXPECT_EQ(r.mResponseHeaders.size(), 1u);
  EXPECT_EQ(r.mResponseHeaders["A"], "2");
  // The extension is compared without regard to case and taken from the last path component: the
  // dot in "/a.d/file" belongs to a directory, so the default type applies.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"", "application/octet-stream"},
      {"/a/b.TXT", "text/plain"},
      {"/a.d/file", "application/octet-stream"},
      {"/x.pdf", "application/pdf"},
      {"/x.unknownext", "application/octet-stream"},
  };
  for (const auto& [p, t] : rows) {
    EXPECT_EQ(HttpResponse::ContentType(p), t) << p;
  }
}

namespace {
struct CountingHandler : public HttpHandler {
  // Static, so the count can still be read after the handler is gone.
  static inline int destroyed = 0;
  ~CountingHandler() override { destroyed++; }
  void HandleRequest(HttpRequest*) override
  {
    // Allocated and not freed here: the reply passes to the handler, whose base class deletes it.
    mHttpResponse = new PlainHttpResponse();
  }
};
} // namespace

TEST(ProtocolHandlerTest, OwnsReplyAndIdentity)
{
  {
    // Held through the base type on purpose: the count of 1 below also shows that deleting by a
    // ProtocolHandler pointer reaches the derived destructor.
    std::unique_ptr<ProtocolHandler> h(new CountingHandler());
    h->HandleRequest(nullptr);
    ASSERT_NE(h->mHttpResponse, nullptr);
    h->mVirtualIdentity = new VirtualIdentity();
  }  // leak checkers see both owned objects freed
  EXPECT_EQ(CountingHandler::destroyed, 1);
  ProtocolHandlerFactory f;
  HeaderMap hm;
  // The base factory knows no protocol and returns null, so callers must check for it.
  EXPECT_EQ(f.CreateProtocolHandler("GET", hm, nullptr), nullptr);
}
