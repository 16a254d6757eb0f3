// The node's HTTP front end: body streaming of whole files, single and
// multipart ranges, read errors; and a real libmicrohttpd daemon on a
// loopback port serving GET/HEAD through the plain handler over fake files.
#include "fst/http/HttpServer.hh"

#include "fst/http/S3Handler.hh"
#include "tests/fst/http/AwsChunkedFrame.hh"
#include "tests/fst/http/FakeHttpFile.hh"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <vector>

using httptest::Byte;
using httptest::FakeFile;
using httptest::FakeState;
using kiv::common::HeaderMap;
using kiv::common::HttpRequest;
using kiv::fst::HttpHandler;
using kiv::fst::HttpServer;

namespace {

std::string Content(long long a, long long n)
{
  std::string s;
  for (long long i = 0; i < n; ++i) {
    s += Byte(a + i);
  }
  return s;
}

struct Stream {
  FakeState st;
  std::unique_ptr<HttpHandler> h;
  void Open(const std::string& method, HeaderMap headers)
  {
    h = std::make_unique<HttpHandler>([this](char*, int) {
      return static_cast<XrdSfsFile*>(new FakeFile(st));
    });
    size_t n = 0;
    HttpRequest req(headers, method, "/f", "cap.sym=x", "", &n, {});
    h->HandleRequest(&req);
  }
  //! Pull the body as libmicrohttpd would, in blocks of max bytes.
  std::string Pull(size_t max, ssize_t* last = nullptr)
  {
    std::string out;
    std::vector<char> buf(max);
    uint64_t pos = 0;
    for (int guard = 0; guard < 100000; ++guard) {
      ssize_t n = HttpServer::FileReaderCallback(h.get(), pos, buf.data(), max);
      if (n <= 0) {
        if (last) *last = n;
        break;
      }
      out.append(buf.data(), static_cast<size_t>(n));
      pos += static_cast<uint64_t>(n);
    }
    return out;
  }
};

TEST(HttpServerStream, ReplyBufferFollowsTheReplySize)
{
  using kiv::fst::HttpServer;
  const struct {
    uint64_t length;
    size_t block;
  } cases[] = {{0, 4096},           {1, 4096},
               {4096, 4096},        {4097, 4097},
               {1 << 20, 1 << 20},  {4194304, 4194304},
               {4194305, 4194304},  {1ull << 40, 4194304}};
  for (const auto& c : cases) {
    EXPECT_EQ(HttpServer::ReplyBlockSize(c.length), c.block) << c.length;
  }
}

TEST(HttpServerStream, WholeFile)
{
  Stream s;
  s.st.size = 10000;
  s.Open("GET", {});
  EXPECT_EQ(s.Pull(4096), Content(0, 10000));
}

TEST(HttpServerStream, SingleRangeAcrossBlocks)
{
  Stream s;
  s.Open("GET", {{"range", "bytes=100-899"}});
  EXPECT_EQ(s.Pull(300), Content(100, 800));
}

TEST(HttpServerStream, MultipartBodyMatchesLength)
{
  for (size_t block : {size_t(128), size_t(4096)}) {
    Stream s;
    s.Open("GET", {{"range", "bytes=0-9,500-,20-29"}});
    std::string body = s.Pull(block);
    std::string expect;
    const char* cr[] = {"0-9/1000", "20-29/1000", "500-999/1000"};
    long long st[] = {0, 20, 500}, ln[] = {10, 10, 500};
    for (int i = 0; i < 3; ++i) {
      expect += "\n--KIVMULTIPARTBOUNDARY\nContent-Type: application/"
                "octet-stream\nContent-Range: bytes ";
      expect += cr[i];
      expect += "\n\n" + Content(st[i], ln[i]);
    }
    expect += "\n--KIVMULTIPARTBOUNDARY--\n";
    EXPECT_EQ(body, expect) << block;
    EXPECT_EQ(static_cast<long long>(body.size()),
              s.h->GetResponse()->GetResponseLength());
  }
}

TEST(HttpServerStream, ReadErrorIsLibraryErrorCode)
{
  Stream s;
  s.st.readRc = -5;
  s.Open("GET", {});
  ssize_t last = 0;
  EXPECT_EQ(s.Pull(4096, &last), "");
  EXPECT_EQ(last, MHD_CONTENT_READER_END_WITH_ERROR);
  Stream r;
  r.st.readRc = -5;
  r.Open("GET", {{"range", "bytes=1-2"}});
  EXPECT_EQ(r.Pull(4096, &last), "");
  EXPECT_EQ(last, MHD_CONTENT_READER_END_WITH_ERROR);
  EXPECT_EQ(HttpServer::FileReaderCallback(nullptr, 0, nullptr, 0),
            MHD_CONTENT_READER_END_WITH_ERROR);
}

//! One request over a fresh loopback connection; the whole answer. With a
//! limit, the answer up to the moment nothing came for that long.
std::string Exchange(int port, const std::string& request, int limitSec = 0)
{
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (limitSec > 0) {
    timeval tv{limitSec, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    close(fd);
    return "";
  }
  size_t off = 0;
  while (off < request.size()) {
    ssize_t n = write(fd, request.data() + off, request.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) {
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

class HttpServerLoopback : public ::testing::Test {
protected:
  void SetUp() override
  {
    st.size = 3 * 1024 * 1024 + 17;
    srv = std::make_unique<HttpServer>(0, [this](char*, int) {
      return static_cast<XrdSfsFile*>(new FakeFile(st));
    });
    ASSERT_TRUE(srv->SetBindAddress("127.0.0.1"));
    ASSERT_TRUE(srv->Start());
    ASSERT_GT(srv->GetPort(), 0);
  }
  void TearDown() override { srv.reset(); }
  FakeState st;
  std::unique_ptr<HttpServer> srv;
};

TEST_F(HttpServerLoopback, GetWholeRangeHeadAnd416)
{
  const std::string whole = Exchange(
      srv->GetPort(),
      "GET /d/f.txt?cap.sym=x HTTP/1.1\r\nHost: l\r\nConnection: close\r\n\r\n");
  size_t sep = whole.find("\r\n\r\n");
  ASSERT_NE(sep, std::string::npos) << whole.substr(0, 200);
  EXPECT_EQ(whole.rfind("HTTP/1.1 200", 0), 0u) << whole.substr(0, 200);
  EXPECT_NE(whole.find("OC-Checksum: Adler32:1abcd"), std::string::npos);
  EXPECT_NE(whole.find("Content-Length: " + std::to_string(st.size)),
            std::string::npos);
  EXPECT_TRUE(whole.substr(sep + 4) == Content(0, st.size));

  const std::string part = Exchange(
      srv->GetPort(), "GET /d/f.txt HTTP/1.1\r\nHost: l\r\nRange: "
                      "bytes=-100\r\nConnection: close\r\n\r\n");
  sep = part.find("\r\n\r\n");
  ASSERT_NE(sep, std::string::npos);
  EXPECT_EQ(part.rfind("HTTP/1.1 206", 0), 0u);
  EXPECT_NE(part.find("Content-Range: bytes " + std::to_string(st.size - 100) +
                      "-" + std::to_string(st.size - 1) + "/" +
                      std::to_string(st.size)),
            std::string::npos);
  EXPECT_EQ(part.substr(sep + 4), Content(st.size - 100, 100));

  const std::string head = Exchange(
      srv->GetPort(),
      "HEAD /d/f.txt HTTP/1.1\r\nHost: l\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_NE(head.find("Content-Length: " + std::to_string(st.size)),
            std::string::npos);
  EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "");

  const std::string bad = Exchange(
      srv->GetPort(), "GET /d/f.txt HTTP/1.1\r\nHost: l\r\nRange: "
                      "bytes=0-99999999\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(bad.rfind("HTTP/1.1 416", 0), 0u) << bad.substr(0, 200);
  EXPECT_NE(bad.find("Illegal Range request"), std::string::npos);
}

TEST_F(HttpServerLoopback, OpenFailureAnswersFromText)
{
  st.openRc = SFS_ERROR;
  st.errCode = 2;
  st.errText = "no such file";
  const std::string r = Exchange(
      srv->GetPort(), "GET /nope HTTP/1.1\r\nHost: l\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(r.rfind("HTTP/1.1 404", 0), 0u) << r.substr(0, 200);
  EXPECT_NE(r.find("no such file"), std::string::npos);
}

TEST_F(HttpServerLoopback, PutWholeAndChecksumMismatch)
{
  const std::string ok = Exchange(
      srv->GetPort(), "PUT /d/new HTTP/1.1\r\nHost: l\r\nContent-Length: "
                      "5\r\nConnection: close\r\n\r\nhello");
  EXPECT_EQ(ok.rfind("HTTP/1.1 201", 0), 0u) << ok.substr(0, 200);
  ASSERT_EQ(st.writes.size(), 1u);
  EXPECT_EQ(st.writes[0], "hello");
  EXPECT_EQ(st.closes, 1);
  const std::string bad = Exchange(
      srv->GetPort(), "PUT /d/new HTTP/1.1\r\nHost: l\r\nContent-Length: "
                      "5\r\nOC-Checksum: ADLER32:0a1b2c3d\r\n"
                      "Connection: close\r\n\r\nhello");
  EXPECT_EQ(bad.rfind("HTTP/1.1 412", 0), 0u) << bad.substr(0, 200);
  EXPECT_EQ(st.closes, 1);
}

//! A request body of n bytes in a fixed pattern.
std::string Pattern(size_t n)
{
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    s[i] = static_cast<char>((i * 7) % 253);
  }
  return s;
}

TEST_F(HttpServerLoopback, UploadPiecesGatheredByTheServer)
{
  // libmicrohttpd's per-connection memory is far below a piece: the server
  // gathers what the handler leaves and offers it again.
  struct Row {
    const char* what;
    std::string auth;
    size_t size;
    size_t piece;
    const char* status;
  };
  const std::vector<Row> rows = {
    {"plain", "", 5 * 1024 * 1024 + 11, 1048576, "HTTP/1.1 201"},
    {"s3", "Authorization: AWS a:b\r\n", 25 * 1024 * 1024 + 7, 10485760,
     "HTTP/1.1 200"},
  };
  for (const auto& row : rows) {
    st.writes.clear();
    const std::string body = Pattern(row.size);
    const std::string r =
      Exchange(srv->GetPort(), "PUT /d/up HTTP/1.1\r\nHost: l\r\n" + row.auth +
                                 "Content-Length: " + std::to_string(row.size) +
                                 "\r\nConnection: close\r\n\r\n" + body);
    EXPECT_EQ(r.rfind(row.status, 0), 0u) << row.what << r.substr(0, 200);
    std::string stored;
    for (const auto& [off, bytes] : st.writes) {
      EXPECT_EQ(off, static_cast<long long>(stored.size())) << row.what;
      if (row.size - static_cast<size_t>(off) > row.piece) {
        EXPECT_GE(bytes.size(), row.piece) << row.what << " at " << off;
      }
      stored += bytes;
    }
    EXPECT_TRUE(stored == body) << row.what;
  }
}

TEST_F(HttpServerLoopback, RefusalsAnsweredBeforeTheBody)
{
  struct Row {
    const char* what;
    std::string request;
    int openRc;
    int errCode;
    const char* status;
    bool closed; // the connection ends after the reply
  };
  const std::string body(300000, 'b');
  const std::string put = "PUT /d/f HTTP/1.1\r\nHost: l\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::vector<Row> rows = {
    {"write refused", put, SFS_ERROR, EPERM, "HTTP/1.1 403", true},
    {"expired", put, SFS_ERROR, EKEYEXPIRED, "HTTP/1.1 403", true},
    {"not supported", put, SFS_ERROR, EOPNOTSUPP, "HTTP/1.1 501", true},
    {"other error", put, SFS_ERROR, EIO, "HTTP/1.1 500", true},
    {"stall", put, 10, 0, "HTTP/1.1 503", true},
    {"s3 write refused",
     "PUT /b/k HTTP/1.1\r\nHost: l\r\nAuthorization: AWS a:b\r\n"
     "Content-Length: " +
       std::to_string(body.size()) + "\r\n\r\n" + body,
     SFS_ERROR, EKEYREJECTED, "HTTP/1.1 403", true},
    {"read refused", "GET /d/f HTTP/1.1\r\nHost: l\r\n\r\n", SFS_ERROR,
     EKEYREJECTED, "HTTP/1.1 403", false},
    {"s3 head",
     "HEAD /b/k HTTP/1.1\r\nHost: l\r\nAuthorization: AWS "
     "a:b\r\n\r\n",
     SFS_OK, 0, "HTTP/1.1 501", false},
    {"method",
     "DELETE /d/f HTTP/1.1\r\nHost: l\r\nContent-Length: "
     "3\r\n\r\nabc",
     SFS_OK, 0, "HTTP/1.1 501", true},
    {"two lengths",
     "PUT /d/f HTTP/1.1\r\nHost: l\r\nContent-Length: 3\r\n"
     "Content-Length: 4\r\n\r\nabcd",
     SFS_OK, 0, "HTTP/1.1 400", true},
    {"chunked and length",
     "PUT /d/f HTTP/1.1\r\nHost: l\r\nTransfer-Encoding: chunked\r\n"
     "Content-Length: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
     SFS_OK, 0, "HTTP/1.1 400", true},
    {"long url",
     "GET /" + std::string(17 * 1024, 'u') + " HTTP/1.1\r\nHost: l\r\n\r\n",
     SFS_OK, 0, "HTTP/1.1 414", true},
    {"large head",
     "GET /d/f HTTP/1.1\r\nHost: l\r\nX-P: " + std::string(65 * 1024, 'h') +
       "\r\n\r\n",
     SFS_OK, 0, "HTTP/1.1 431", true},
  };
  for (const auto& row : rows) {
    st.openRc = row.openRc;
    st.errCode = row.errCode;
    st.errText = "refused";
    st.writes.clear();
    // A second request follows on the same connection: it is answered
    // only when the connection stays usable.
    const std::string r =
      Exchange(srv->GetPort(), row.request +
                                 "GET /d/g HTTP/1.1\r\nHost: l\r\nConnection: "
                                 "close\r\n\r\n");
    EXPECT_EQ(r.rfind(row.status, 0), 0u) << row.what << "\n"
                                          << r.substr(0, 300);
    const size_t second = r.find("HTTP/1.1", 8);
    EXPECT_EQ(second == std::string::npos, row.closed) << row.what << "\n"
                                                       << r.substr(0, 600);
    EXPECT_TRUE(st.writes.empty()) << row.what;
    if (std::string(row.status) == "HTTP/1.1 503") {
      EXPECT_NE(r.find("Retry-After: 10\r\n"), std::string::npos) << r;
    }
  }
}

//! Number of reply heads in an answer.
size_t Heads(const std::string& answer)
{
  size_t n = 0;
  for (size_t at = answer.find("HTTP/1.1 "); at != std::string::npos;
       at = answer.find("HTTP/1.1 ", at + 1)) {
    ++n;
  }
  return n;
}

TEST_F(HttpServerLoopback, MalformedLengthGetsOneReplyAndTheEnd)
{
  for (const char* length : {"abc", "-5", "+5", "0x5", "5 5", "5,", "1e3",
                             "99999999999999999999999"}) {
    for (const char* method : {"PUT", "GET"}) {
      const std::string r =
        Exchange(srv->GetPort(),
                 std::string(method) +
                   " /d/f HTTP/1.1\r\nHost: l\r\nContent-Length: " + length +
                   "\r\n\r\nhello",
                 20);
      const std::string what = std::string(method) + " " + length;
      EXPECT_EQ(Heads(r), 1u) << what << "\n" << r;
      const size_t sep = r.find("\r\n\r\n");
      ASSERT_NE(sep, std::string::npos) << what << "\n" << r;
      const std::string head = r.substr(0, sep);
      EXPECT_TRUE(r.rfind("HTTP/1.1 400", 0) == 0 ||
                  r.rfind("HTTP/1.1 413", 0) == 0)
        << what << "\n"
        << r;
      EXPECT_NE(head.find("Connection: close"), std::string::npos) << head;
      // the body is exactly what the head announces, then the end
      const size_t cl = head.find("Content-Length: ");
      ASSERT_NE(cl, std::string::npos) << head;
      EXPECT_EQ(r.size() - sep - 4, std::stoul(head.substr(cl + 16))) << r;
      EXPECT_EQ(st.openPath, "") << what;
    }
  }
}

TEST_F(HttpServerLoopback, UnknownTransferCodingRefusedBeforeTheOpen)
{
  const std::vector<std::string> codings = {
    "Transfer-Encoding: xchunked\r\n",
    "Transfer-Encoding: gzip, chunked\r\n",
    "Transfer-Encoding: chunked, gzip\r\n",
    "Transfer-Encoding: identity\r\n",
    "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
  };
  for (const auto& coding : codings) {
    for (const char* auth : {"", "Authorization: AWS a:b\r\n"}) {
      const std::string r =
        Exchange(srv->GetPort(),
                 "PUT /d/f HTTP/1.1\r\nHost: l\r\n" + std::string(auth) +
                   coding + "\r\n5\r\nhello\r\n0\r\n\r\n",
                 20);
      EXPECT_EQ(r.rfind("HTTP/1.1 501", 0), 0u) << coding << auth << "\n" << r;
      EXPECT_EQ(Heads(r), 1u) << r;
      EXPECT_EQ(st.openPath, "") << coding;
      EXPECT_TRUE(st.writes.empty()) << coding;
    }
  }
  // "chunked" alone is served
  const std::string ok =
    Exchange(srv->GetPort(),
             "PUT /d/f HTTP/1.1\r\nHost: l\r\nTransfer-Encoding: Chunked\r\n"
             "Connection: close\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
             20);
  EXPECT_EQ(ok.rfind("HTTP/1.1 201", 0), 0u) << ok;
  EXPECT_EQ(st.writes[0], "hello");
}

TEST_F(HttpServerLoopback, RangeRepliesNear2To63AreRefusedWhenTheyDoNotFit)
{
  st.size = std::numeric_limits<long long>::max();
  const std::string size = std::to_string(st.size);
  struct Row {
    const char* what;
    std::string range;
    const char* status;
    std::string length; // Content-Length of a served reply
    bool s3;            // also asked through the S3 handler
  };
  const std::vector<Row> rows = {
    // the parts and the framing would pass 2^63 - 1
    {"two parts", "bytes=0-100,200-", "416", "", true},
    {"part and suffix", "bytes=0-0,-9223372036854775800", "416", "", true},
    // near the end, but small: served with its exact length
    {"single range at the end", "bytes=9223372036854775000-", "206", "807",
     true},
    // announced, not read (HEAD)
    {"whole file as one range", "bytes=0-", "206", size, false},
  };
  for (const auto& row : rows) {
    for (const char* auth : {"", "Authorization: AWS a:b\r\n"}) {
      if (*auth && !row.s3) {
        continue;
      }
      const std::string method = row.length == size ? "HEAD" : "GET";
      const std::string r =
        Exchange(srv->GetPort(),
                 method + " /d/f HTTP/1.1\r\nHost: l\r\n" + auth +
                   "Range: " + row.range + "\r\nConnection: close\r\n\r\n",
                 20);
      const std::string what = std::string(row.what) + " " + auth;
      EXPECT_EQ(r.rfind(std::string("HTTP/1.1 ") + row.status, 0), 0u)
        << what << "\n"
        << r.substr(0, 400);
      EXPECT_EQ(r.find("Content-Length: -"), std::string::npos) << r;
      if (row.length.empty()) {
        EXPECT_NE(r.find("Content-Range: bytes */" + size + "\r\n"),
                  std::string::npos)
          << what << "\n"
          << r;
      } else {
        EXPECT_NE(r.find("Content-Length: " + row.length + "\r\n"),
                  std::string::npos)
          << what << "\n"
          << r.substr(0, 400);
      }
    }
  }
  // a multipart body near the end is streamed with the length it announced
  const std::string r =
    Exchange(srv->GetPort(),
             "GET /d/f HTTP/1.1\r\nHost: l\r\nRange: bytes=0-9,-10\r\n"
             "Connection: close\r\n\r\n",
             20);
  const size_t sep = r.find("\r\n\r\n");
  ASSERT_NE(sep, std::string::npos) << r;
  const size_t cl = r.find("Content-Length: ");
  ASSERT_LT(cl, sep) << r;
  EXPECT_EQ(r.size() - sep - 4, std::stoull(r.substr(cl + 16))) << r;
  EXPECT_NE(r.find(Content(st.size - 10, 10)), std::string::npos);
}

TEST(HttpServerBridge, IdentityOnlyFromEntityAndFullRoad)
{
  FakeState st;
  HttpServer srv(0, [&st](char*, int) {
    return static_cast<XrdSfsFile*>(new FakeFile(st));
  });
  std::string method = "GET", uri = "/f", query = "cap.sym=x", body;
  HeaderMap headers{{"ssl_client_s_dn", "/CN=forged"}, {"x-real-ip", "6.6.6.6"}};
  HeaderMap cookies;
  XrdSecEntity anon;
  auto h = srv.XrdHttpHandler(method, uri, headers, query, cookies, body, anon);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(headers.count("ssl_client_s_dn"), 0u);
  EXPECT_EQ(headers.count("x-real-ip"), 0u);
  std::vector<char> buf(4096);
  EXPECT_EQ(srv.FileReader(h.get(), 0, buf.data(), buf.size()), 1000);
  EXPECT_EQ(std::string(buf.data(), 1000), Content(0, 1000));
  EXPECT_EQ(srv.FileClose(h.get(), 0), 0);
  EXPECT_EQ(st.closes, 1);

  XrdSecEntity user;
  char info[] = "/CN=alice";
  char host[] = "client.example";
  user.moninfo = info;
  user.host = host;
  HeaderMap h2{{"ssl_client_s_dn", "/CN=forged"}};
  std::string put = "PUT", data = "hello";
  h2["content-length"] = "5";
  auto w = srv.XrdHttpHandler(put, uri, h2, query, cookies, data, user);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(h2["ssl_client_s_dn"], "/CN=alice");
  EXPECT_EQ(h2["x-real-ip"], "client.example");
  user.moninfo = nullptr;
  user.host = nullptr;
  EXPECT_EQ(st.writes[0], "hello");
  // An aborted transfer is destroyed without close, never committed.
  EXPECT_EQ(st.incomplete, 0);
  EXPECT_EQ(srv.FileClose(w.get(), -1), 0);
  EXPECT_EQ(st.closes, 1);
  EXPECT_EQ(st.incomplete, 1);
  EXPECT_EQ(w->mFile, nullptr);

  // An interrupted ownCloud chunk is closed, keeping the stored chunks; the
  // file knows before its close that the chunk did not finish.
  st.ocChunk = true;
  st.incomplete = 0;
  st.closesBeforeIncomplete = -1;
  HeaderMap h3{{"content-length", "5"}};
  auto oc = srv.XrdHttpHandler(put, uri, h3, query, cookies, data, user);
  ASSERT_NE(oc, nullptr);
  EXPECT_EQ(srv.FileClose(oc.get(), -1), 0);
  EXPECT_EQ(st.closes, 2);
  EXPECT_EQ(st.incomplete, 1);
  EXPECT_EQ(st.closesBeforeIncomplete, 1);
  EXPECT_EQ(oc->mFile, nullptr);
}

TEST(HttpServerBridge, HeaderNamesInAnyCaseAndPlainValues)
{
  FakeState st;
  HttpServer srv(0, [&st](char*, int) {
    return static_cast<XrdSfsFile*>(new FakeFile(st));
  });
  XrdSecEntity anon;
  struct Row {
    const char* what;
    HeaderMap headers;
    int status;
    std::string uri = "/f";
    std::string query = "cap.sym=x";
  };
  const HeaderMap five{{"Content-Length", "5"}};
  const std::vector<Row> rows = {
    // a control byte in the target, raw or encoded: a NUL would hide what
    // follows it from the open
    {"NUL in the query before a refused key", five, 400, "/f",
     std::string("cap.sym=x\0&x-amz-write-offset-bytes=5", 37)},
    {"NUL in a query value", five, 400, "/f",
     std::string("cap.sym=x&x=a\0b", 15)},
    {"NUL in the path", five, 400, std::string("/f\0/x", 5)},
    {"ESC in the path", five, 400, "/f\x1b"},
    {"DEL in the query", five, 400, "/f", "cap.sym=x&x=\x7f"},
    {"encoded NUL in the path", five, 400, "/f%00/x"},
    {"encoded control in the query", five, 400, "/f", "cap.sym=x&x=%1b"},
    {"Range on a PUT", {{"Range", "bytes=0-1"}, {"Content-Length", "5"}}, 400},
    {"copy source",
     {{"X-Amz-Copy-Source", "b/k"}, {"Content-Length", "5"}},
     501},
    {"CR in a value", {{"X-Note", "a\rContent-Length: 9"}}, 400},
    {"NUL in a value", {{"X-Note", std::string("a\0b", 3)}}, 400},
    // a length the handlers cannot count, on this road too
    {"Content-Length 2^63", {{"Content-Length", "9223372036854775808"}}, 400},
    {"Content-Length wrapping above 2^64",
     {{"Content-Length", "59223372036854775806"}},
     400},
    {"Content-Length negative", {{"Content-Length", "-1"}}, 400},
    {"Content-Length list", {{"Content-Length", "5, 5"}}, 400},
    // what the gateway does not carry out, in any case and list form
    {"append", {{"X-Amz-Write-Offset-Bytes", "5"}, {"Content-Length", "5"}},
     501},
    {"S3 public ACL",
     {{"Authorization", "AWS a:b"},
      {"x-amz-acl", "public-read"},
      {"Content-Length", "5"}},
     501},
    {"S3 aws-chunked on a second list line",
     {{"Authorization", "AWS a:b"},
      {"Content-Encoding", "gzip"},
      {"content-encoding", "aws-chunked"},
      {"x-amz-content-sha256", "UNSIGNED-PAYLOAD"},
      {"Content-Length", "5"}},
     501},
  };
  for (const auto& row : rows) {
    std::string method = "PUT", uri = row.uri, query = row.query,
                body = "hello";
    HeaderMap headers = row.headers, cookies;
    auto h =
      srv.XrdHttpHandler(method, uri, headers, query, cookies, body, anon);
    ASSERT_NE(h, nullptr) << row.what;
    ASSERT_NE(h->GetResponse(), nullptr) << row.what;
    EXPECT_EQ(h->GetResponse()->GetResponseCode(), row.status) << row.what;
    // nothing opened, nothing written
    EXPECT_EQ(st.openFlags, -1) << row.what;
    EXPECT_TRUE(st.writes.empty()) << row.what;
  }
  // an aws-chunked body is decoded on this road too, and its trailer
  // checked when the transfer ends
  const std::string trailer = "x-amz-checksum-crc32:AAAAAA==\r\n";
  for (const bool good : {true, false}) {
    st.writes.clear();
    const int closes = st.closes;
    std::string method = "PUT", uri = "/f", query = "cap.sym=x",
                body = kiv::test::AwsChunked(
                  "hello", 2, false,
                  good ? "x-amz-checksum-crc32:NhCmhg==\r\n" : trailer);
    HeaderMap headers{{"Content-Encoding", "aws-chunked"},
                      {"X-Amz-Content-Sha256",
                       "STREAMING-UNSIGNED-PAYLOAD-TRAILER"},
                      {"X-Amz-Decoded-Content-Length", "5"},
                      {"X-Amz-Trailer", "x-amz-checksum-crc32"},
                      {"Content-Length", std::to_string(body.size())}},
              cookies;
    auto h = srv.XrdHttpHandler(method, uri, headers, query, cookies, body,
                                anon);
    ASSERT_NE(h, nullptr);
    std::string stored;
    for (const auto& [off, bytes] : st.writes) {
      stored += bytes;
    }
    EXPECT_EQ(stored, "hello");
    EXPECT_EQ(srv.FileClose(h.get(), 0), good ? 0 : -1);
    EXPECT_EQ(st.closes, closes + (good ? 1 : 0));
  }
  // names arrive in lower case: the cookie's capability is taken
  std::string method = "GET", uri = "/f", query, body;
  HeaderMap headers{{"Host", "h"}}, cookies{{"KIVCAPABILITY", "cap.sym=s"}};
  auto h = srv.XrdHttpHandler(method, uri, headers, query, cookies, body, anon);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(headers.count("host"), 1u);
  EXPECT_EQ(headers.count("Host"), 0u);
  EXPECT_EQ(st.openOpaque, "cap.sym=s");
  srv.FileClose(h.get(), 0);
}

// The bridge hands over the pieces of an upload and closes it, with no
// call that ends the upload: its close runs the upload's final step. Over
// a longer file, the last chunk of an ownCloud upload without a declared
// total cuts the file where its bytes end, an earlier chunk is closed
// without its checksum, and a client checksum that differs from the
// file's commits nothing.
TEST(HttpServerBridge, TheCloseEndsTheUploadAsTheFinalCallDoes)
{
  XrdSecEntity anon;
  struct Row {
    const char* what;
    std::string query;
    HeaderMap headers;
    std::string body;
    long long truncatedTo; // -1: not cut
    bool checksumOff;      // an earlier chunk: closed without its checksum
    int closeResult;
    int closes;
  };
  const std::string body(452000, 'z');
  const HeaderMap noTotal = {{"OC-Chunked", "1"},
                             {"dulp-chunked-android-issue-900", "1"},
                             {"Content-Length", "452000"}};
  HeaderMap badSum = noTotal;
  badSum["OC-Checksum"] = "ADLER32:deadbeef";
  HeaderMap goodSum = noTotal;
  goodSum["OC-Checksum"] = "ADLER32:0001abcd";
  // without a total every chunk before the last has the fixed size
  HeaderMap earlier = noTotal;
  earlier["Content-Length"] = "1024000";
  const std::string last = "cap.sym=x&oc-chunk-n=2&oc-chunk-max=3";
  const std::vector<Row> rows = {
    {"last chunk without a total", last, noTotal, body, 2500000, false, 0, 1},
    {"earlier chunk", "cap.sym=x&oc-chunk-n=0&oc-chunk-max=3", earlier,
     std::string(1024000, 'y'), -1, true, 0, 1},
    {"last chunk, the client's checksum differs", last, badSum, body, 2500000,
     false, -1, 0},
    {"last chunk, the client's checksum matches", last, goodSum, body,
     2500000, false, 0, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    FakeState st;
    st.size = 6000000;
    HttpServer srv(0, [&st](char*, int) {
      return static_cast<XrdSfsFile*>(new FakeFile(st));
    });
    std::string method = "PUT", uri = "/d/f", query = row.query, first;
    HeaderMap headers = row.headers, cookies;
    auto h =
      srv.XrdHttpHandler(method, uri, headers, query, cookies, first, anon);
    ASSERT_NE(h, nullptr);
    std::string piece = row.body;
    EXPECT_EQ(srv.FileWriter(h.get(), method, uri, headers, query, cookies,
                             piece),
              0);
    EXPECT_EQ(st.writes.count(row.truncatedTo < 0 ? 0 : 2048000), 1u);
    EXPECT_EQ(st.truncatedTo, -1) << "cut before the body ended";
    EXPECT_EQ(srv.FileClose(h.get(), 0), row.closeResult);
    EXPECT_EQ(st.truncatedTo, row.truncatedTo);
    EXPECT_EQ(st.noChecksum, row.checksumOff);
    EXPECT_EQ(st.closes, row.closes);
    EXPECT_EQ(h->mFile, nullptr);
  }
}

// A write that fails on the bridge road refuses the upload at once: the
// call that handed the piece over answers with the refusal (413 where the
// file system holds no file that long, 500 otherwise), and the close
// commits nothing.
TEST(HttpServerBridge, AFailedWriteIsRefusedAndNothingCommitted)
{
  const std::string a(1000, 'a'), b(1000, 'b');
  XrdSecEntity anon;
  struct Row {
    const char* what;
    const char* auth; // "" for the plain road
    int err;
    int failAt; // 1: the piece of the request entry, 2: the next one
    int status;
  };
  const std::vector<Row> rows = {
    {"plain, the entry's piece, EFBIG", "", EFBIG, 1, 413},
    {"plain, a later piece, EFBIG", "", EFBIG, 2, 413},
    {"plain, a later piece, EIO", "", EIO, 2, 500},
    {"S3, the entry's piece, EFBIG", "AWS a:b", EFBIG, 1, 413},
    {"S3, a later piece, EIO", "AWS a:b", EIO, 2, 500},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    FakeState st;
    st.writeErr = row.err;
    st.failWriteAt = row.failAt;
    HttpServer srv(0, [&st](char*, int) {
      return static_cast<XrdSfsFile*>(new FakeFile(st));
    });
    std::string method = "PUT", uri = "/b/k", query = "cap.sym=x", body = a;
    HeaderMap headers{{"Content-Length", "2000"}}, cookies;
    if (*row.auth) {
      headers["Authorization"] = row.auth;
    }
    auto h =
      srv.XrdHttpHandler(method, uri, headers, query, cookies, body, anon);
    ASSERT_NE(h, nullptr);
    ASSERT_NE(h->GetResponse(), nullptr);
    if (row.failAt == 1) {
      EXPECT_EQ(h->GetResponse()->GetResponseCode(), row.status);
    } else {
      EXPECT_EQ(h->GetResponse()->GetResponseCode() / 100, 2);
      std::string piece = b;
      EXPECT_EQ(
        srv.FileWriter(h.get(), method, uri, headers, query, cookies, piece),
        -1);
      ASSERT_NE(h->GetResponse(), nullptr);
      EXPECT_EQ(h->GetResponse()->GetResponseCode(), row.status);
    }
    EXPECT_EQ(h->mFile, nullptr);
    EXPECT_EQ(srv.FileClose(h.get(), 0), -1);
    EXPECT_EQ(st.writes.size(), static_cast<size_t>(row.failAt - 1));
    EXPECT_EQ(st.closes, 0) << "committed";
    EXPECT_EQ(st.destroyed, 1);
    EXPECT_EQ(st.incomplete, 1);
  }
}

TEST(HttpServerBridge, EveryPieceStoredAndOnlyTheAnnouncedLengthCommitted)
{
  // the bridge hands each piece over once, however small: 2,000,000 bytes
  // in two pieces of 1,000,000, on both roads
  const std::string a(1000000, 'a'), b(1000000, 'b');
  XrdSecEntity anon;
  struct Row {
    const char* what;
    const char* auth;        // "" for the plain road
    std::string first;       // body of the request entry
    std::vector<std::string> pieces; // then handed to FileWriter
    const char* length;
    bool committed;
  };
  const std::vector<Row> rows = {
    {"plain, two pieces", "", a, {b}, "2000000", true},
    {"S3, two pieces", "AWS a:b", a, {b}, "2000000", true},
    {"plain, first call without bytes", "", "", {a, b}, "2000000", true},
    {"S3, first call without bytes", "AWS a:b", "", {a, b}, "2000000", true},
    {"plain, empty upload", "", "", {}, "0", true},
    {"plain, one piece of two", "", a, {}, "2000000", false},
    {"S3, one piece of two", "AWS a:b", a, {}, "2000000", false},
    {"plain, more than announced", "", a, {b}, "1000000", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    FakeState st;
    HttpServer srv(0, [&st](char*, int) {
      return static_cast<XrdSfsFile*>(new FakeFile(st));
    });
    std::string method = "PUT", uri = "/b/k", query = "cap.sym=x",
                body = row.first;
    HeaderMap headers{{"Content-Length", row.length}}, cookies;
    if (*row.auth) {
      headers["Authorization"] = row.auth;
    }
    auto h =
      srv.XrdHttpHandler(method, uri, headers, query, cookies, body, anon);
    ASSERT_NE(h, nullptr);
    ASSERT_NE(h->GetResponse(), nullptr);
    EXPECT_EQ(h->GetResponse()->GetResponseCode() / 100, 2);
    for (auto piece : row.pieces) {
      EXPECT_EQ(srv.FileWriter(h.get(), method, uri, headers, query, cookies,
                               piece),
                0);
    }
    std::string stored;
    for (const auto& [off, bytes] : st.writes) {
      EXPECT_EQ(off, static_cast<long long>(stored.size()));
      stored += bytes;
    }
    std::string handed = row.first;
    for (const auto& piece : row.pieces) {
      handed += piece;
    }
    EXPECT_TRUE(stored == handed) << stored.size();
    EXPECT_EQ(srv.FileClose(h.get(), 0), row.committed ? 0 : -1);
    // committed: closed (marked as not finished only after); otherwise
    // destroyed without a close, marked as not finished
    EXPECT_EQ(st.closes, row.committed ? 1 : 0);
    if (row.committed) {
      EXPECT_TRUE(st.incomplete == 0 || st.closesBeforeIncomplete == 1);
    } else {
      EXPECT_GT(st.incomplete, 0);
    }
    EXPECT_EQ(h->mFile, nullptr);
  }
}

TEST(S3HandlerMatch, AuthorizationPrefix)
{
  EXPECT_TRUE(kiv::fst::S3Handler::Matches("GET", {{"authorization", "AWS4-HMAC x"}}));
  EXPECT_TRUE(kiv::fst::S3Handler::Matches("PUT", {{"authorization", "AWS k:s"}}));
  EXPECT_FALSE(kiv::fst::S3Handler::Matches("GET", {{"authorization", "aws k:s"}}));
  EXPECT_FALSE(kiv::fst::S3Handler::Matches("GET", {{"authorization", "AW"}}));
  EXPECT_FALSE(kiv::fst::S3Handler::Matches("GET", {}));
}

TEST(S3HandlerPut, AccumulatesTenMiBPieces)
{
  FakeState st;
  kiv::fst::S3Handler h([&st](char*, int) {
    return static_cast<XrdSfsFile*>(new FakeFile(st));
  });
  const size_t total = 25 * 1024 * 1024;
  HeaderMap headers{{"content-length", std::to_string(total)},
                    {"authorization", "AWS a:b"}};
  std::string pending;
  size_t sent = 0;
  while (sent < total) {
    pending += std::string(1024 * 1024, 's');
    sent += 1024 * 1024;
    size_t n = pending.size();
    HttpRequest req(headers, "PUT", "/b/k", "cap.sym=x", pending, &n, {});
    h.HandleRequest(&req);
    ASSERT_NE(h.GetResponse(), nullptr);
    if (h.GetResponse()->GetResponseCode() == 200) {
      pending.clear();
    } else {
      ASSERT_EQ(h.GetResponse()->GetResponseCode(), 0);
    }
  }
  size_t zero = 0;
  HttpRequest fin(headers, "PUT", "/b/k", "cap.sym=x", "", &zero, {});
  h.HandleRequest(&fin);
  ASSERT_NE(h.GetResponse(), nullptr);
  EXPECT_EQ(h.GetResponse()->GetResponseCode(), 200);
  EXPECT_EQ(h.GetResponse()->GetHeaders().at("ETag"), "5");
  EXPECT_EQ(h.GetResponse()->GetHeaders().at("x-amz-version-id"), "5");
  EXPECT_EQ(st.openFlags, 0x4302);
  long long off = 0;
  for (const auto& [o, b] : st.writes) {
    EXPECT_EQ(o, off);
    if (total - o > 10485760) {
      EXPECT_GE(b.size(), 10485760u);
    }
    off += static_cast<long long>(b.size());
  }
  EXPECT_EQ(off, static_cast<long long>(total));
}

TEST_F(HttpServerLoopback, S3GetPutAndErrors)
{
  const std::string get = Exchange(
      srv->GetPort(), "GET /b/k HTTP/1.1\r\nHost: l\r\nAuthorization: AWS "
                      "a:b\r\nRange: bytes=10-19\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(get.rfind("HTTP/1.1 206", 0), 0u) << get.substr(0, 200);
  EXPECT_EQ(get.substr(get.find("\r\n\r\n") + 4), Content(10, 10));
  const std::string put = Exchange(
      srv->GetPort(), "PUT /b/k2 HTTP/1.1\r\nHost: l\r\nAuthorization: AWS "
                      "a:b\r\nContent-Length: 3\r\nConnection: close\r\n\r\nxyz");
  EXPECT_EQ(put.rfind("HTTP/1.1 200", 0), 0u) << put.substr(0, 200);
  EXPECT_NE(put.find("ETag: 5"), std::string::npos);
  EXPECT_EQ(st.writes[0], "xyz");
  st.openRc = SFS_ERROR;
  st.errCode = 2;
  const std::string nf = Exchange(
      srv->GetPort(), "GET /b/none HTTP/1.1\r\nHost: l\r\nAuthorization: AWS "
                      "a:b\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(nf.rfind("HTTP/1.1 404", 0), 0u) << nf.substr(0, 200);
  EXPECT_NE(nf.find("NoSuchKey"), std::string::npos);
  st.errCode = 1;
  const std::string den = Exchange(
      srv->GetPort(), "GET /b/none HTTP/1.1\r\nHost: l\r\nAuthorization: AWS "
                      "a:b\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(den.rfind("HTTP/1.1 403", 0), 0u) << den.substr(0, 200);
  EXPECT_NE(den.find("AccessDenied"), std::string::npos);
}

} // namespace
