// Request heads as the client sent them: the rule a head must keep to, and
// a real libmicrohttpd daemon (the node's HTTP front end over fake files)
// fed random heads in random pieces, alone and pipelined, whose verdict must
// be the rule's on the bytes sent, whatever the library made of them.
#include "fst/http/HttpServer.hh"

#include "tests/fst/http/FakeHttpFile.hh"
#include "tests/peers/PortReservation.hh"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

using httptest::FakeFile;
using httptest::FakeState;
using kiv::fst::HttpServer;

namespace {

std::string Nul(const std::string& before, const std::string& after)
{
  return before + std::string(1, '\0') + after;
}

TEST(HttpRawHead, TheRuleOfAHeadAsSent)
{
  struct Row {
    const char* what;
    std::string head;
    const char* refusal; // null: served
  };
  const char* target = "control character in the request target";
  const char* line = "malformed header line";
  const char* value = "CR, LF or NUL in a header value";
  const char* request = "malformed request line";
  const std::vector<Row> rows = {
    {"CR LF lines", "GET /a?b=c HTTP/1.1\r\nHost: n\r\n\r\n", nullptr},
    {"LF lines", "GET /a HTTP/1.1\nHost: n\nX: y\n\n", nullptr},
    {"lines ended both ways", "GET /a HTTP/1.1\nHost: n\r\nX: y\n\r\n",
     nullptr},
    {"no header", "GET /a HTTP/1.0\r\n\r\n", nullptr},
    {"empty lines before the request line",
     "\r\n\nGET /a HTTP/1.1\r\nHost: n\r\n\r\n", nullptr},
    {"a NUL line before the request line",
     Nul("", "junk\r\nGET /a HTTP/1.1\r\nHost: n\r\n\r\n"), request},
    {"empty value, blanks around a value",
     "GET /a HTTP/1.1\r\nX-Empty:\r\nX:\t a b \t\r\nHost: n\r\n\r\n", nullptr},
    {"control and high bytes in a value",
     "GET /a HTTP/1.1\r\nX: a\x1b[2J\x01\x7f\xc2\x9b\r\nHost: n\r\n\r\n",
     nullptr},
    {"high bytes in the target", "GET /\xc3\xa9 HTTP/1.1\r\nHost: n\r\n\r\n",
     nullptr},
    // nameless lines: the library ends the head there
    {"nameless line ended by LF after CR LF",
     "PUT /a HTTP/1.1\r\nHost: n\r\n:\n", line},
    {"nameless line ended by CR LF after LF", "PUT /a HTTP/1.1\nHost: n\n:\r\n",
     line},
    {"nameless line with a value", "PUT /a HTTP/1.1\r\nHost: n\r\n: v\r\n",
     line},
    {"nameless first line",
     "PUT /a HTTP/1.1\r\n:\r\nHost: n\r\nContent-Length: 5\r\n\r\n", line},
    {"a line that begins with a NUL",
     Nul("PUT /a HTTP/1.1\r\nHost: n\r\n", "X: y\r\n"), line},
    {"folded line", "GET /a HTTP/1.1\r\nHost: n\r\nX: a\r\n b\r\n\r\n", line},
    {"blank before the colon", "GET /a HTTP/1.1\r\nHost : n\r\n\r\n", line},
    {"no colon", "GET /a HTTP/1.1\r\nHost\r\n\r\n", line},
    {"control in a name", "GET /a HTTP/1.1\r\nHo\x01st: n\r\n\r\n", line},
    {"CR alone before a name", "GET /a HTTP/1.1\r\nHost: n\r\n\rX: y\r\n\r\n",
     line},
    {"no blank line at the end", "GET /a HTTP/1.1\r\nHost: n\r\n", line},
    {"a line after the blank one", "GET /a HTTP/1.1\r\n\r\nHost: n\r\n", line},
    // values
    {"bare CR in a value", "GET /a HTTP/1.1\r\nHost: n\rX: y\r\n\r\n", value},
    {"NUL in a value", Nul("GET /a HTTP/1.1\r\nX: a", "b\r\nHost: n\r\n\r\n"),
     value},
    {"NUL before a bare LF", Nul("GET /a HTTP/1.1\r\nHost: n", "\n\n"), value},
    // the request target, raw
    {"NUL in the query", Nul("PUT /a?cap", "&acl HTTP/1.1\r\nHost: n\r\n\r\n"),
     target},
    {"NUL in the path", Nul("PUT /a", "/x HTTP/1.1\r\nHost: n\r\n\r\n"),
     target},
    {"TAB in the query", "GET /a?x=a\tb HTTP/1.1\r\nHost: n\r\n\r\n", target},
    {"ESC in the path", "GET /a\x1b]0 HTTP/1.1\r\nHost: n\r\n\r\n", target},
    {"DEL in the query", "GET /a?\x7f HTTP/1.0\r\n\r\n", target},
    {"CR in the target", "GET /a\rb HTTP/1.1\r\nHost: n\r\n\r\n", target},
    // the request line
    {"two blanks", "GET  /a HTTP/1.1\r\nHost: n\r\n\r\n", request},
    {"blank in the target", "GET /a b HTTP/1.1\r\nHost: n\r\n\r\n", request},
    {"no version", "GET /a\r\n\r\n", request},
    {"NUL in the method", Nul("GE", "T /a HTTP/1.1\r\nHost: n\r\n\r\n"),
     request},
    {"NUL in the version", Nul("GET /a HTTP/1.1", "x\r\nHost: n\r\n\r\n"),
     request},
  };
  for (const auto& r : rows) {
    const char* got = HttpServer::RawHeadRefusal(r.head);
    EXPECT_STREQ(got ? got : "(served)", r.refusal ? r.refusal : "(served)")
      << r.what;
  }
}

//------------------------------------------------------------------------------
// Random heads through the real library
//------------------------------------------------------------------------------
class HttpRawHeadDaemon : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_GT(mPort.port(), 0);
    mServer = std::make_unique<HttpServer>(mPort.port(), [this](char*, int) {
      return static_cast<XrdSfsFile*>(new FakeFile(mFile));
    });
    ASSERT_TRUE(mServer->SetBindAddress("127.0.0.1"));
    ASSERT_TRUE(mServer->Start());
  }
  void TearDown() override { mServer.reset(); }

  //! A connection to the daemon that sends the pieces one by one
  int Send(const std::vector<std::string>& pieces)
  {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    // a guard against a daemon that never answers, not a measure
    timeval guard{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof(guard));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(mPort.port()));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) {
      for (const auto& p : pieces) {
        if (send(fd, p.data(), p.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(p.size())) {
          break;
        }
      }
    }
    return fd;
  }

  //! The status of the next whole reply on fd (0: the connection ended, or
  //! nothing came); pending holds what was read beyond it
  static int Reply(int fd, std::string& pending)
  {
    size_t head;
    while ((head = pending.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(fd, pending)) {
        return 0;
      }
    }
    const std::string h = pending.substr(0, head);
    const size_t cl = h.find("Content-Length: ");
    const size_t length =
      cl == std::string::npos ? 0 : strtoull(h.c_str() + cl + 16, nullptr, 10);
    while (pending.size() < head + 4 + length) {
      if (!Fill(fd, pending)) {
        return 0;
      }
    }
    pending.erase(0, head + 4 + length);
    return h.rfind("HTTP/1.1 ", 0) == 0 ? atoi(h.c_str() + 9) : -1;
  }

  //! The statuses of the replies up to the end of the connection, after its
  //! sending side was ended
  static std::vector<int> RepliesToTheEnd(int fd, std::string& pending)
  {
    shutdown(fd, SHUT_WR);
    std::vector<int> out;
    for (int s; (s = Reply(fd, pending)) != 0;) {
      out.push_back(s);
    }
    return out;
  }

  static bool Fill(int fd, std::string& pending)
  {
    char buf[65536];
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) {
      return false;
    }
    pending.append(buf, static_cast<size_t>(n));
    return true;
  }

  testpeers::PortReservation mPort;
  FakeState mFile;
  std::unique_ptr<HttpServer> mServer;
};

//! A random request: a GET or a PUT of "hello", its lines ended by CR LF or
//! LF, maybe after empty lines, maybe spoilt by a byte or a line put
//! anywhere into its head or before it
struct Generated {
  std::string head;
  std::string body;
  bool put = false;
};

Generated Generate(std::mt19937& rng, bool spoil)
{
  auto pick = [&rng](size_t n) {
    return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
  };
  Generated g;
  g.put = pick(2) == 0;
  std::vector<std::string> lines = {
    std::string(g.put ? "PUT" : "GET") + " /d/f" + std::to_string(pick(100)) +
      "?cap.sym=x&cap.msg=y&n=" + std::to_string(pick(1000)) + " HTTP/1.1",
    "Host: l", "X-Note: a b", "Accept: */*"};
  if (g.put) {
    lines.push_back("Content-Length: 5");
    g.body = "hello";
  }
  std::vector<std::string> ends;
  for (size_t i = 0; i <= lines.size(); ++i) {
    ends.push_back(pick(2) ? "\r\n" : "\n");
  }
  if (spoil) {
    static const std::vector<std::string> kLines = {
      ":", ": x",           ":x",      " x",       "\tx",
      "x", Nul("", "x: y"), "X-B : v", "X-C: a\rb"};
    // control bytes (a blank, a colon or a line end would make other
    // headers, not a spoilt head)
    static const std::string kBytes = std::string("\0\x01\t\x1b\x7f\r", 6);
    switch (pick(4)) {
      case 3: {
        // a line that is not empty before the request line (one that begins
        // with a NUL the library would skip as an empty one)
        static const std::vector<std::string> kLeads = {
          Nul("", "junk"), Nul("", ""), "\x01", "x", ":", " "};
        g.head = kLeads[pick(kLeads.size())] + (pick(2) ? "\r\n" : "\n");
        break;
      }
      case 0: {
        // a line of its own among the header lines
        const size_t at = 1 + pick(lines.size());
        lines.insert(lines.begin() + static_cast<long>(at),
                     kLines[pick(kLines.size())]);
        ends.insert(ends.begin() + static_cast<long>(at),
                    pick(2) ? "\r\n" : "\n");
        break;
      }
      case 1: {
        // a byte anywhere in the request line or a header line of no meaning
        // to the server (in Host or Content-Length it makes another request)
        static const size_t kSpoilable[] = {0, 2, 3};
        std::string& l = lines[kSpoilable[pick(3)]];
        l.insert(pick(l.size() + 1), 1, kBytes[pick(kBytes.size())]);
        break;
      }
      default:
        // a line ended by a bare CR (the last one's would meet the blank
        // line's LF)
        ends[pick(lines.size() - 1)] = "\r";
    }
  }
  if (!spoil && pick(4) == 0) {
    // empty lines before the request line are allowed
    for (size_t n = 1 + pick(2); n; --n) {
      g.head += pick(2) ? "\r\n" : "\n";
    }
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    g.head += lines[i] + ends[i];
  }
  g.head += ends.back();
  return g;
}

//! The text cut into up to four pieces at random places
std::vector<std::string> Pieces(std::mt19937& rng, const std::string& text)
{
  std::vector<size_t> cuts = {0, text.size()};
  const size_t n = std::uniform_int_distribution<size_t>(0, 3)(rng);
  for (size_t i = 0; i < n; ++i) {
    cuts.push_back(std::uniform_int_distribution<size_t>(0, text.size())(rng));
  }
  std::sort(cuts.begin(), cuts.end());
  std::vector<std::string> out;
  for (size_t i = 1; i < cuts.size(); ++i) {
    out.push_back(text.substr(cuts[i - 1], cuts[i] - cuts[i - 1]));
  }
  return out;
}

TEST_F(HttpRawHeadDaemon, RandomHeadsGetTheVerdictOfTheBytesSent)
{
  const unsigned seed = 6702;
  std::cout << "seed " << seed << std::endl;
  std::mt19937 rng(seed);
  int refused = 0;
  int served = 0;
  for (int i = 0; i < 600; ++i) {
    const Generated g = Generate(rng, i % 3 != 0);
    const bool bad = HttpServer::RawHeadRefusal(g.head) != nullptr;
    // alone, or behind a plain request on the same connection (the library
    // then finds it among bytes it read with the one before)
    const bool behind = std::uniform_int_distribution<int>(0, 3)(rng) == 0;
    const std::string before =
      behind ? "GET /d/first HTTP/1.1\r\nHost: l\r\n\r\n" : "";
    mFile.writes.clear();
    SCOPED_TRACE("request " + std::to_string(i) + ": " +
                 ::testing::PrintToString(before + g.head + g.body));
    // a spoilt head whose blank line the library would never see gets one:
    // a head it waits for ends only with the connection's time
    const int fd =
      Send(Pieces(rng, before + g.head + g.body + (bad ? "\r\n\r\n" : "")));
    std::string pending;
    if (behind) {
      EXPECT_EQ(Reply(fd, pending), 200);
    }
    if (bad) {
      // refused, by the check or by the library, or no reply at all; never
      // served, nothing stored
      ++refused;
      const std::vector<int> statuses = RepliesToTheEnd(fd, pending);
      EXPECT_LE(statuses.size(), 1u);
      for (const int s : statuses) {
        EXPECT_GE(s, 400);
      }
      EXPECT_TRUE(mFile.writes.empty());
    } else {
      ++served;
      EXPECT_EQ(Reply(fd, pending), g.put ? 201 : 200);
      if (g.put) {
        std::string stored;
        for (const auto& [offset, bytes] : mFile.writes) {
          EXPECT_EQ(offset, static_cast<long long>(stored.size()));
          stored += bytes;
        }
        EXPECT_EQ(stored, "hello");
      }
    }
    close(fd);
  }
  // both kinds came often
  EXPECT_GT(refused, 150);
  EXPECT_GT(served, 150);
}

TEST_F(HttpRawHeadDaemon, PipelinedRequestsAreEachCheckedAsSent)
{
  // behind a request without a body, one with a body of known length or a
  // chunked one, one whose head the library ended at a nameless line, and
  // lines before a request line
  const std::string get = "GET /d/a HTTP/1.1\r\nHost: l\r\n\r\n";
  const std::string put =
    "PUT /d/b HTTP/1.1\r\nHost: l\r\nContent-Length: 5\r\n\r\nhello";
  const std::string nameless =
    "PUT /d/c HTTP/1.1\r\nHost: l\r\n:\nContent-Length: 5\r\n\r\nhello";
  struct Row {
    const char* what;
    std::string requests;
    std::vector<int> statuses;
  };
  const std::string chunked =
    "PUT /d/e HTTP/1.1\r\nHost: l\r\nTransfer-Encoding: chunked\r\n\r\n"
    "3;x=y\r\nhel\r\n2\r\nlo\r\n0\r\nX-T: v\r\n\r\n";
  const std::string junk = Nul("", "junk\r\n");
  const std::vector<Row> rows = {
    {"three reads", get + "\r\n" + get + get, {200, 200, 200}},
    {"behind a body", put + get + put, {201, 200, 201}},
    {"a nameless line behind", get + nameless, {200, 400}},
    {"a nameless line first", nameless + get, {400}},
    // only empty lines may come before a request line
    {"empty lines first", "\r\n\n" + get, {200}},
    {"a NUL line first", junk + get, {400}},
    {"a NUL line after an empty one", "\r\n" + junk + get, {400}},
    {"a NUL line behind a request", get + junk + get, {200, 400}},
    {"a NUL line behind a body", put + junk + get, {201, 400}},
    // behind a chunked body the next request begins where its framing ends
    {"behind a chunked body", chunked + get + put, {201, 200, 201}},
    {"an empty line behind a chunked body", chunked + "\r\n" + get,
     {201, 200}},
    {"a NUL line behind a chunked body", chunked + junk + get, {201, 400}},
    // a framing of bare LF lines: where the body ends is not told
    {"behind a chunked body of LF lines",
     "PUT /d/e HTTP/1.1\r\nHost: l\r\nTransfer-Encoding: chunked\r\n\r\n"
     "5\nhello\n0\n\n" + get,
     {201, 400}},
  };
  // sent at once, and byte by byte (the daemon then reads a head or a
  // chunked body's framing in many pieces)
  for (const bool bytewise : {false, true}) {
    for (const auto& r : rows) {
      std::vector<std::string> pieces = {r.requests};
      if (bytewise) {
        pieces.clear();
        for (const char c : r.requests) {
          pieces.emplace_back(1, c);
        }
      }
      const int fd = Send(pieces);
      std::string pending;
      std::vector<int> statuses;
      // each reply as it comes; after the last one the connection ends
      for (size_t i = 0; i < r.statuses.size(); ++i) {
        statuses.push_back(Reply(fd, pending));
      }
      const std::vector<int> more = RepliesToTheEnd(fd, pending);
      statuses.insert(statuses.end(), more.begin(), more.end());
      EXPECT_EQ(statuses, r.statuses)
        << r.what << (bytewise ? ", byte by byte" : "");
      close(fd);
    }
  }
}

} // namespace
