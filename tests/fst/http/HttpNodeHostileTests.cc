// The HTTP gateway of a real node (xrootd with the node plug-in, test broker,
// scripted manager) under clients that do not play by the rules: refused
// capabilities and methods get real HTTP replies, idle sockets time out,
// oversized request heads are refused without holding memory, conflicting
// body framing is refused, unsatisfiable ranges say so, and nothing a client
// sends can add lines to the node log or read a secret back from it.
#include "fst/http/HttpHandler.hh"
#include "standin/libKivCommon/SymKey.hh"
#include "tests/fst/dataroad/DataRoadNode.hh"
#include "tests/fst/http/GatewayNodeTest.hh"
#include "tests/fst/http/RawHttpClient.hh"
#include "tests/peers/PortReservation.hh"
#include "tests/peers/ServerSanitizer.hh"
#include "tests/peers/ServerStart.hh"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace hostile_http {

using Clock = std::chrono::steady_clock;

using kiv::test::Slurp;

using kiv::test::EncodeQuery;

using kiv::test::Conn;
using kiv::test::Reply;

//! Resident memory of a process in KiB (0 when unknown).
long RssKiB(pid_t pid)
{
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return atol(line.c_str() + 6);
    }
  }
  return 0;
}

class HttpNodeHostile : public kiv::test::GatewayNodeTest {
protected:
  //! Each test starts the node itself, after setting its environment
  void SetUp() override {}

  //! Let sss clients send control queries (before StartNode).
  void EnableControlQueries()
  {
    mKeytab = mEnv.mNode.Dir() + "/sss.keytab";
    std::string out;
    ASSERT_EQ(
      kiv::test::DataRoadNode::RunCmd({"xrdsssadmin", "-k", "kivnode", "-u",
                                       "bin", "-g", "bin", "add", mKeytab},
                                      &out),
      0)
      << out;
    ASSERT_EQ(chown(mKeytab.c_str(), kiv::test::NodeLauncher::kNodeUid,
                    kiv::test::NodeLauncher::kNodeGid),
              0);
    chmod(mKeytab.c_str(), 0600);
    mEnv.mNode.AddConfigLine("xrootd.seclib libXrdSec.so");
    mEnv.mNode.AddConfigLine("sec.protocol sss -s " + mKeytab);
    mEnv.mNode.AddConfigLine("sec.protocol unix");
    mEnv.mNode.AddConfigLine("sec.protbind * sss unix");
  }

  //! A control query as an sss client; the reply text.
  std::string ControlQuery(const std::string& opaque)
  {
    std::string out;
    EXPECT_EQ(kiv::test::DataRoadNode::RunCmd(
                {"env", "XrdSecPROTOCOL=sss", "XrdSecSSSKT=" + mKeytab, "xrdfs",
                 mEnv.mNode.HostPort(), "query", "opaquefile", "/?" + opaque},
                &out),
              0)
      << out;
    return out;
  }

  //! Query of a capability for fid sealed under key until expires.
  std::string SealedQuery(uint64_t fid, const std::string& access,
                          const std::string& key, time_t expires)
  {
    kiv::common::SymKey k(key, 0);
    return kiv::common::SymKey::SealCapability(mEnv.Cap(fid, access), k,
                                               expires);
  }
  std::string GoodQuery(uint64_t fid, const std::string& access)
  {
    return SealedQuery(fid, access, mEnv.mKey, time(nullptr) + 600);
  }
  static std::string PathOf(uint64_t fid)
  {
    return "/kiv/test/f" + std::to_string(fid);
  }
  std::string Target(uint64_t fid, const std::string& query)
  {
    return PathOf(fid) + "?" + EncodeQuery(query);
  }

  //! A replica of fid written by xrdcp; its content.
  std::string Upload(uint64_t fid, size_t size)
  {
    std::string data;
    for (size_t i = 0; i < size; ++i) {
      data += static_cast<char>((i * 7 + fid) % 251);
    }
    const std::string local = mEnv.mScratch + "/up" + std::to_string(fid);
    {
      std::ofstream o(local, std::ios::binary);
      o << data;
    }
    std::string out;
    EXPECT_EQ(
      kiv::test::DataRoadNode::RunCmd(
        {"xrdcp", "-f", "-s", local, mEnv.Url(fid, mEnv.Cap(fid, "create"))},
        &out),
      0)
      << out;
    return data;
  }

  static std::string Get(const std::string& target,
                         const std::string& more = "")
  {
    return "GET " + target + " HTTP/1.1\r\nHost: node\r\n" + more + "\r\n";
  }

  //! Every file the node logs to: its standard error and each regular file
  //! below its log directory
  std::vector<std::string> LogFiles()
  {
    std::vector<std::string> files = {mEnv.mNode.Dir() + "/stderr"};
    std::vector<std::string> dirs = {mEnv.mNode.Dir() + "/log"};
    while (!dirs.empty()) {
      const std::string d = dirs.back();
      dirs.pop_back();
      std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(d.c_str()), &closedir);
      if (!dir) {
        continue;
      }
      while (dirent* e = readdir(dir.get())) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") {
          continue;
        }
        struct stat st {};
        const std::string p = d + "/" + name;
        if (lstat(p.c_str(), &st) == 0) {
          if (S_ISDIR(st.st_mode)) {
            dirs.push_back(p);
          } else if (S_ISREG(st.st_mode)) {
            files.push_back(p);
          }
        }
      }
    }
    return files;
  }

  std::string mKeytab;
};

//------------------------------------------------------------------------------
// Every request gets a real HTTP reply
//------------------------------------------------------------------------------
TEST_F(HttpNodeHostile,
       RefusedCapabilitiesAnswerHttpStatusesOnAUsableConnection)
{
  StartNode();
  if (HasFatalFailure() || IsSkipped())
    return;
  const std::string data = Upload(0x4001, 100000);

  std::string tampered = GoodQuery(0x4001, "read");
  {
    // A valid base64url character changed inside the sealed text: it still
    // decodes, but its authentication fails.
    const size_t at = tampered.find("cap.msg=") + 8 + 30;
    tampered[at] = tampered[at] == 'A' ? 'B' : 'A';
  }
  std::string otherKey(32, 'k');
  const std::string foreign =
    SealedQuery(0x4001, "read", otherKey, time(nullptr) + 600);
  const std::string foreignSym = foreign.substr(0, foreign.find('&'));
  const std::string goodSym = tampered.substr(0, tampered.find('&'));
  std::string otherVersion;
  {
    // a sealed text of a version this node does not know
    std::string sealed;
    ASSERT_TRUE(kiv::common::SymKey::Base64AnyDecode(
      foreign.substr(foreign.find("cap.msg=") + 8), sealed));
    sealed[0] = 2;
    otherVersion =
      foreignSym + "&cap.msg=" + kiv::common::SymKey::Base64UrlEncode(sealed);
  }
  struct Row {
    const char* what;
    std::string target;
    int status;
  };
  const std::vector<Row> rows = {
    // forged capabilities that cannot be read at all: refused, never asked
    // to come back
    {"garbage digest",
     Target(0x4001, "cap.sym=garbage" + tampered.substr(tampered.find('&'))),
     403},
    {"garbage sealed text", Target(0x4001, goodSym + "&cap.msg=garbage"), 403},
    {"garbage sealed text under an unknown digest",
     Target(0x4001, foreignSym + "&cap.msg=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
                                 "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"),
     403},
    {"unknown version", Target(0x4001, otherVersion), 403},
    {"empty sealed text", Target(0x4001, goodSym + "&cap.msg="), 403},
    {"no sealed text", Target(0x4001, goodSym), 403},
    {"no capability", PathOf(0x4001), 403},
    {"expired",
     Target(0x4001, SealedQuery(0x4001, "read", mEnv.mKey, time(nullptr) - 10)),
     403},
    {"tampered", Target(0x4001, tampered), 403},
    {"no such replica", Target(0x4002, GoodQuery(0x4002, "read")), 404},
    // The node may not hold a new key yet: the client is asked to retry.
    {"unknown key",
     Target(0x4001, SealedQuery(0x4001, "read", otherKey, time(nullptr) + 600)),
     503},
  };
  for (const auto& row : rows) {
    Conn c(mPort);
    ASSERT_TRUE(c.Ok());
    ASSERT_TRUE(c.Send(Get(row.target)));
    Reply r = c.Read();
    EXPECT_EQ(r.status, row.status) << row.what << "\n" << r.head;
    EXPECT_FALSE(r.body.empty()) << row.what;
    EXPECT_EQ(r.Has("Retry-After: "), row.status == 503) << r.head;
    // the status text and the node's message, never the decoded capability
    // (manager keys a client cannot read from the sealed form)
    for (const char* key : {"mgm.", "manager", "localhost"}) {
      EXPECT_EQ(r.body.find(key), std::string::npos)
        << row.what << " " << key << "\n"
        << r.body;
    }
    // The same connection serves the next request.
    ASSERT_TRUE(c.Send(Get(Target(0x4001, GoodQuery(0x4001, "read")))));
    Reply ok = c.Read();
    EXPECT_EQ(ok.status, 200) << row.what << "\n" << ok.head;
    EXPECT_TRUE(ok.body == data) << row.what;
  }

  // A write under a read capability: refused before the body is taken,
  // the connection is then closed; no replica, nothing committed.
  {
    Conn c(mPort);
    ASSERT_TRUE(c.Ok());
    const std::string body(200000, 'w');
    c.Send("PUT " + Target(0x4003, GoodQuery(0x4003, "read")) +
           " HTTP/1.1\r\nHost: node\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body);
    Reply r = c.Read();
    EXPECT_EQ(r.status, 403) << r.head << mEnv.mNode.Output();
    EXPECT_FALSE(r.body.empty());
    EXPECT_TRUE(c.WaitClosed());
  }
  std::string out;
  EXPECT_EQ(kiv::test::DataRoadNode::RunCmd(
              {"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-T",
               mEnv.mScratch + "/up" + std::to_string(0x4001),
               "http://127.0.0.1:" + std::to_string(mPort) +
                 Target(0x4003, GoodQuery(0x4003, "read"))},
              &out),
            0)
    << out;
  EXPECT_EQ(out, "403");
  struct stat st {};
  EXPECT_NE(lstat(mEnv.ReplicaPath(0x4003).c_str(), &st), 0);
  EXPECT_EQ(mEnv.mMgm.Queries().find("f16387"), std::string::npos)
    << mEnv.mMgm.Queries();

  // Methods no handler serves are answered, plain and S3 alike.
  for (const char* method : {"DELETE", "POST", "OPTIONS", "PATCH"}) {
    Conn c(mPort);
    ASSERT_TRUE(c.Ok());
    c.Send(std::string(method) + " " +
           Target(0x4001, GoodQuery(0x4001, "read")) +
           " HTTP/1.1\r\nHost: node\r\nContent-Length: 4\r\n\r\nbody");
    Reply r = c.Read();
    EXPECT_TRUE(r.status == 405 || r.status == 501) << method << r.head;
    EXPECT_FALSE(r.body.empty()) << method;
  }
  {
    Conn c(mPort);
    ASSERT_TRUE(c.Ok());
    c.Send("HEAD " + Target(0x4001, GoodQuery(0x4001, "read")) +
           " HTTP/1.1\r\nHost: node\r\nAuthorization: AWS a:b\r\n\r\n");
    Reply r = c.Read(std::chrono::seconds(30), true);
    EXPECT_TRUE(r.status == 405 || r.status == 501) << r.head;
    // and the connection still serves
    ASSERT_TRUE(c.Send(Get(Target(0x4001, GoodQuery(0x4001, "read")))));
    EXPECT_EQ(c.Read().status, 200);
  }
}

//------------------------------------------------------------------------------
// Idle connections time out
//------------------------------------------------------------------------------
TEST_F(HttpNodeHostile, HeldIdleSocketsDoNotLockOutAClient)
{
  mEnv.mNode.SetEnv("KIV_FST_HTTP_CONNECTION_TIMEOUT", "2");
  StartNode();
  if (HasFatalFailure() || IsSkipped())
    return;
  const std::string data = Upload(0x4101, 5000);
  ASSERT_TRUE(mEnv.mNode.WaitForText("msg=\"http daemon started\"",
                                     std::chrono::seconds(10)));
  ASSERT_TRUE(mEnv.mNode.WaitForText("timeout=2", std::chrono::seconds(10)))
    << mEnv.mNode.Output();

  std::vector<std::unique_ptr<Conn>> idle;
  for (int i = 0; i < 500; ++i) {
    idle.push_back(std::make_unique<Conn>(mPort));
  }
  // A normal client keeps asking until it is served; it must be served
  // while the idle sockets are still held open on our side.
  const auto end = Clock::now() + std::chrono::seconds(120);
  int status = 0;
  std::string body;
  while (status != 200 && Clock::now() < end) {
    Conn c(mPort);
    if (c.Ok() && c.Send(Get(Target(0x4101, GoodQuery(0x4101, "read")),
                             "Connection: close\r\n"))) {
      Reply r = c.Read(std::chrono::seconds(10));
      status = r.status;
      body = r.body;
    }
    if (status != 200) {
      // refused while the gateway is full: ask again a little later
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(body == data);
  // Every idle socket was closed by the gateway.
  int closed = 0;
  for (auto& c : idle) {
    closed += (c->Ok() && c->WaitClosed(std::chrono::seconds(30))) ? 1 : 0;
  }
  EXPECT_EQ(closed, 500);
}

//------------------------------------------------------------------------------
// Oversized request heads and per-connection memory
//------------------------------------------------------------------------------
TEST_F(HttpNodeHostile, OversizedHeadsRefusedAndMemoryBounded)
{
  // the held connections below all come from one address
  mEnv.mNode.SetEnv("KIV_FST_HTTP_CONNECTIONS_PER_ADDRESS", "1000");
  StartNode();
  if (HasFatalFailure() || IsSkipped())
    return;
  const std::string data = Upload(0x4201, 3000);
  const std::string good = Target(0x4201, GoodQuery(0x4201, "read"));
  {
    Conn c(mPort);
    c.Send(Get(PathOf(0x4201) + "/" + std::string(20 * 1024, 'u') + "?" +
               good.substr(good.find('?') + 1)));
    EXPECT_EQ(c.Read().status, 414);
  }
  {
    Conn c(mPort);
    c.Send(Get(good, "X-Pad: " + std::string(70 * 1024, 'h') + "\r\n"));
    EXPECT_EQ(c.Read().status, 431);
  }
  {
    Conn c(mPort);
    c.Send(Get(good, "X-Pad: " + std::string(1024 * 1024, 'h') + "\r\n"));
    EXPECT_EQ(c.Read().status, 431);
  }
  // A head at the limits (a query that fills the target's 8 KiB, header
  // lines of 8 KiB up to 32 KiB with it) still passes: the connection's
  // memory holds the largest head allowed.
  {
    const std::string target =
      good + "&pad=" + std::string(8 * 1024 - good.size() - 5, 'q');
    ASSERT_EQ(target.size(), 8u * 1024);
    // header lines counted as name, value and 4 bytes; Host takes 12
    std::string lines;
    size_t left = 32 * 1024 - target.size() - 12;
    for (int i = 0; left > 0; ++i) {
      const size_t line = std::min<size_t>(left, 8 * 1024);
      lines += "X-Pad" + std::to_string(i) + ": " +
               std::string(line - 4 - 6, 'h') + "\r\n";
      left -= line;
    }
    Conn c(mPort);
    c.Send(Get(target, lines));
    Reply r = c.Read();
    EXPECT_EQ(r.status, 200) << r.head;
    EXPECT_TRUE(r.body == data);
  }

  const pid_t pid = mEnv.mNode.Pid();
  const long before = RssKiB(pid);
  ASSERT_GT(before, 0);
  // 60 clients send a 1 MiB header, 60 more a large head that is answered
  // and then keep their connection open, 60 more an unfinished head.
  std::vector<std::unique_ptr<Conn>> held;
  for (int i = 0; i < 60; ++i) {
    auto c = std::make_unique<Conn>(mPort);
    c->Send(Get(good, "X-Pad: " + std::string(1024 * 1024, 'h') + "\r\n"));
    EXPECT_EQ(c->Read().status, 431);
    held.push_back(std::move(c));
  }
  for (int i = 0; i < 60; ++i) {
    auto c = std::make_unique<Conn>(mPort);
    std::string pad;
    for (int k = 0; k < 3; ++k) {
      pad += "X-Pad" + std::to_string(k) + ": " + std::string(8000, 'h') + "\r\n";
    }
    c->Send(Get(Target(0x4299, GoodQuery(0x4299, "read")), pad));
    EXPECT_EQ(c->Read().status, 404);
    held.push_back(std::move(c));
  }
  for (int i = 0; i < 60; ++i) {
    auto c = std::make_unique<Conn>(mPort);
    c->Send("GET " + good +
            " HTTP/1.1\r\nX-Pad: " + std::string(60 * 1024, 'h'));
    held.push_back(std::move(c));
  }
  // The last unfinished head was taken in (the gateway answers a request
  // on a fresh connection after it).
  {
    Conn c(mPort);
    c.Send(Get(good));
    EXPECT_EQ(c.Read().status, 200);
  }
  const long after = RssKiB(pid);

  // Under a sanitizer runtime the resident size does not show what the
  // gateway holds (the address runtime keeps freed blocks in its quarantine,
  // both runtimes grow shadow memory with every block): the bound holds for
  // the plain build's server only.
  if (!testpeers::ServerSanitizer().Active()) {
    EXPECT_LT(after - before, 48 * 1024)
      << "node resident memory grew from " << before << " KiB to " << after
      << " KiB";
  }
}

//------------------------------------------------------------------------------
// Request framing
//------------------------------------------------------------------------------
TEST_F(HttpNodeHostile, ConflictingBodyFramingRefusedAndClosed)
{
  StartNode();
  if (HasFatalFailure() || IsSkipped())
    return;
  struct Row {
    const char* what;
    uint64_t fid;
    std::string framing;
    std::string body;
  };
  const std::vector<Row> rows = {
    {"two lengths", 0x4301, "Content-Length: 5\r\nContent-Length: 11\r\n",
     "hello world"},
    {"length list", 0x4302, "Content-Length: 5, 11\r\n", "hello world"},
    {"chunked and length", 0x4303,
     "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n",
     "5\r\nhello\r\n0\r\n\r\n"},
  };
  for (const auto& row : rows) {
    Conn c(mPort);
    ASSERT_TRUE(c.Ok());
    c.Send("PUT " + Target(row.fid, GoodQuery(row.fid, "create")) +
           " HTTP/1.1\r\nHost: node\r\n" + row.framing + "\r\n" + row.body);
    Reply r = c.Read();
    EXPECT_EQ(r.status, 400) << row.what << "\n" << r.head;
    EXPECT_TRUE(c.WaitClosed()) << row.what;
    struct stat st {};
    EXPECT_NE(lstat(mEnv.ReplicaPath(row.fid).c_str(), &st), 0) << row.what;
  }
  // The same length twice is one length.
  Conn c(mPort);
  c.Send("PUT " + Target(0x4304, GoodQuery(0x4304, "create")) +
         " HTTP/1.1\r\nHost: node\r\nContent-Length: 5\r\n"
         "Content-Length: 5\r\n\r\nhello");
  Reply r = c.Read();
  EXPECT_EQ(r.status / 100, 2) << r.head << mEnv.mNode.Output();
  EXPECT_EQ(Slurp(mEnv.ReplicaPath(0x4304)), "hello");
}

//------------------------------------------------------------------------------
// Unsatisfiable ranges
//------------------------------------------------------------------------------
TEST_F(HttpNodeHostile, UnsatisfiableRangesAnswer416WithContentRange)
{
  StartNode();
  if (HasFatalFailure() || IsSkipped())
    return;
  const std::string data = Upload(0x4401, 1000);
  const std::string target = Target(0x4401, GoodQuery(0x4401, "read"));
  for (const std::string s3 : {"", "Authorization: AWS a:b\r\n"}) {
    for (const char* range :
         {"bytes=-", "bytes=1000-", "bytes=0-1000", "bytes=-0"}) {
      Conn c(mPort);
      c.Send(Get(target, s3 + "Range: " + range + "\r\n"));
      Reply r = c.Read();
      EXPECT_EQ(r.status, 416) << range << " " << s3 << "\n" << r.head;
      EXPECT_TRUE(r.Has("Content-Range: bytes */1000\r\n"))
        << range << " " << s3 << "\n"
        << r.head;
    }
    // Many overlapping ranges (a header line of about 7 KiB) merge into one.
    std::string many = "bytes=";
    for (int i = 0; i < 900; ++i) {
      many +=
        std::to_string(i % 900) + "-" + std::to_string(i % 900 + 99) + ",";
    }
    many += "0-0";
    Conn c(mPort);
    c.Send(Get(target, s3 + "Range: " + many + "\r\n"));
    Reply r = c.Read();
    EXPECT_EQ(r.status, 206) << r.head;
    EXPECT_TRUE(r.Has("Content-Range: bytes 0-998/1000\r\n")) << r.head;
    EXPECT_TRUE(r.body == data.substr(0, 999));
  }
}

//------------------------------------------------------------------------------
// Logs: no forged lines, no secrets
//------------------------------------------------------------------------------
TEST_F(HttpNodeHostile, RequestTextCannotAddLinesToTheLog)
{
  StartNode();
  if (HasFatalFailure() || IsSkipped())
    return;
  DebugLevel();
  if (HasFatalFailure())
    return;
  const std::string data = Upload(0x4501, 1000);
  const std::string q = EncodeQuery(GoodQuery(0x4501, "read"));
  const std::vector<std::string> requests = {
    Get(PathOf(0x4501) + "?" + q + "&x=%0Aforged-query-line%0D%0Aforged-cr"),
    Get(PathOf(0x4501) + "%0Aforged-path-line?" + q),
    Get(PathOf(0x4501) + "?" + q, "X-Note: a\x1b[2Jforged-esc\r\n"),
    Get(PathOf(0x4501) + "?" + q,
        "Authorization: AWS k:s\r\nRange: bytes=0-1,\x0b"
        "forged-vt\r\n"),
    "BREW " + PathOf(0x4501) +
      "%0Aforged-method-line HTTP/1.1\r\n"
      "Host: node\r\n\r\n",
  };
  for (const auto& req : requests) {
    Conn c(mPort);
    c.Send(req);
    EXPECT_NE(c.Read().status, 0) << req;
  }
  // A last request whose log line tells that the others are logged.
  {
    Conn c(mPort);
    c.Send(Get(PathOf(0x4501) + "?" + q + "&note=end-of-hostile-requests"));
    EXPECT_EQ(c.Read().status, 200);
  }
  ASSERT_TRUE(mEnv.mNode.WaitForText("end-of-hostile-requests",
                                     std::chrono::seconds(10)));
  std::istringstream log(mEnv.mNode.Log());
  std::string line;
  int lines = 0;
  while (std::getline(log, line)) {
    ++lines;
    EXPECT_NE(line.rfind("forged", 0), 0u) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    EXPECT_EQ(line.find('\x0b'), std::string::npos) << line;
  }
  EXPECT_GT(lines, 10);
}

TEST_F(HttpNodeHostile, DebugLogHoldsNoCapabilityCookieOrAuthz)
{
  StartNode();
  if (HasFatalFailure() || IsSkipped())
    return;
  DebugLevel();
  if (HasFatalFailure())
    return;
  const std::string data = Upload(0x4601, 1000);
  const std::string cap = GoodQuery(0x4601, "read");
  const std::string capMsg = cap.substr(cap.find("cap.msg=") + 8);
  const std::string put = GoodQuery(0x4602, "create");
  const std::string putMsg = put.substr(put.find("cap.msg=") + 8);
  const std::string secrets[] = {
    "session-secret-1",     "authz-secret-2",  "aws-signature-secret-3",
    "query-authz-secret-4", "bearer-secret-5", "auth-token-secret-6",
    "api-key-secret-7",     "client-secret-8"};
  const std::string cookie = "Cookie: KIVCAPABILITY=" + EncodeQuery(cap) +
                             "; session=" + secrets[0] + "\r\n";
  const std::vector<std::string> requests = {
    // capability in a cookie, another cookie, an authz header
    Get(PathOf(0x4601), cookie + "authz: " + secrets[1] + "\r\n"),
    // the S3 road
    Get(PathOf(0x4601),
        cookie + "Authorization: AWS key:" + secrets[2] + "\r\n"),
    // capability and authz in the query
    Get(Target(0x4601, cap + "&authz=" + secrets[3]),
        "Authorization: Bearer " + secrets[4] + "\r\n"),
    // an upload (its headers are logged one by one)
    "PUT " + Target(0x4602, put) + " HTTP/1.1\r\nHost: node\r\n" + cookie +
      "authz: " + secrets[1] + "\r\nContent-Length: 5\r\n\r\nhello",
    // a refused one
    Get(Target(0x4601, GoodQuery(0x4601, "read").substr(0, 60)), cookie),
    // tokens, keys and secrets under their own header names
    Get(Target(0x4601, cap), "X-Auth-Token: " + secrets[5] +
                               "\r\nX-Api-Key: " + secrets[6] +
                               "\r\nClient-Secret: " + secrets[7] + "\r\n"),
  };
  for (const auto& req : requests) {
    Conn c(mPort);
    c.Send(req);
    Reply r = c.Read();
    EXPECT_NE(r.status, 0) << req;
  }
  {
    Conn c(mPort);
    c.Send(Get(Target(0x4601, cap), "X-Marker: end-of-secret-requests\r\n"));
    EXPECT_EQ(c.Read().status, 200);
  }
  ASSERT_TRUE(
    mEnv.mNode.WaitForText("end-of-secret-requests", std::chrono::seconds(10)));
  const std::string log = mEnv.mNode.Log();
  EXPECT_NE(log.find("Handling HTTP request"), std::string::npos);
  EXPECT_EQ(log.find(capMsg.substr(0, 24)), std::string::npos);
  EXPECT_EQ(log.find(putMsg.substr(0, 24)), std::string::npos);
  for (const auto& s : secrets) {
    EXPECT_EQ(log.find(s), std::string::npos) << s;
  }
}

//------------------------------------------------------------------------------
// Connection slots, head and body deadlines
//------------------------------------------------------------------------------
TEST_F(HttpNodeHostile, OneAddressCannotTakeTheSlotsOfOthers)
{
  StartNode();
  if (HasFatalFailure() || IsSkipped())
    return;
  const std::string data = Upload(0x4701, 4096);
  const std::string target = Target(0x4701, GoodQuery(0x4701, "read"));

  // 300 held sockets and 256 that trickle a request head, all from one
  // address
  std::vector<std::unique_ptr<Conn>> mine;
  for (int i = 0; i < 300; ++i) {
    mine.push_back(std::make_unique<Conn>(mPort));
  }
  for (int i = 0; i < 256; ++i) {
    mine.push_back(std::make_unique<Conn>(mPort));
    mine.back()->Send("G");
  }
  for (size_t i = 300; i < mine.size(); ++i) {
    mine[i]->Send("E");
  }
  // A client from another address is served at once.
  {
    Conn other(mPort, "127.0.0.2");
    ASSERT_TRUE(other.Ok());
    ASSERT_TRUE(other.Send(Get(target, "Connection: close\r\n")));
    Reply r = other.Read(std::chrono::seconds(10));
    EXPECT_EQ(r.status, 200) << r.head;
    EXPECT_TRUE(r.body == data);
  }
  // The address keeps its share (64 connections); the gateway closed the
  // others.
  size_t closed = 0;
  for (const auto end = Clock::now() + std::chrono::seconds(30);
       closed < mine.size() - 64 && Clock::now() < end;) {
    closed = 0;
    for (auto& c : mine) {
      closed += c->ClosedNow() ? 1 : 0;
    }
  }
  EXPECT_EQ(closed, mine.size() - 64);
  mine.clear();

  // The total is far above one address's share: 8 addresses hold 64
  // connections each, and the last one is served.
  std::vector<std::unique_ptr<Conn>> many;
  for (int a = 3; a <= 10; ++a) {
    const std::string from = "127.0.0." + std::to_string(a);
    for (int i = 0; i < 64; ++i) {
      many.push_back(std::make_unique<Conn>(mPort, from.c_str()));
      ASSERT_TRUE(many.back()->Ok());
    }
  }
  ASSERT_TRUE(many.back()->Send(Get(target)));
  Reply r = many.back()->Read(std::chrono::seconds(30));
  EXPECT_EQ(r.status, 200) << r.head;
  for (auto& c : many) {
    EXPECT_FALSE(c->ClosedNow());
  }
}

TEST_F(HttpNodeHostile, TricklingHeadsAndBodiesAreCut)
{
  mEnv.mNode.SetEnv("KIV_FST_HTTP_HEAD_TIMEOUT", "2");
  mEnv.mNode.SetEnv("KIV_FST_HTTP_BODY_TIMEOUT", "2");
  StartNode();
  if (HasFatalFailure() || IsSkipped())
    return;
  const std::string data = Upload(0x4801, 1000);
  ASSERT_TRUE(mEnv.mNode.WaitForText("head-timeout=2 body-timeout=2",
                                     std::chrono::seconds(10)))
    << mEnv.mNode.Output();
  const std::string target = Target(0x4801, GoodQuery(0x4801, "read"));

  // connected before all others and quiet until the end: it is not cut
  Conn quiet(mPort);
  ASSERT_TRUE(quiet.Ok());

  struct Trickle {
    const char* what;
    std::unique_ptr<Conn> conn;
    std::string text; // sent one byte at a time
    size_t sent = 0;
    bool closed = false;
  };
  std::vector<Trickle> trickles;
  for (int i = 0; i < 4; ++i) {
    trickles.push_back(
      {"fresh head", std::make_unique<Conn>(mPort),
       Get(target, "X-Pad: " + std::string(400, 'p') + "\r\n")});
  }
  {
    // the next head of a connection that was served
    auto c = std::make_unique<Conn>(mPort);
    ASSERT_TRUE(c->Send(Get(target)));
    ASSERT_EQ(c->Read().status, 200);
    trickles.push_back(
      {"next head", std::move(c),
       Get(target, "X-Pad: " + std::string(400, 'p') + "\r\n")});
  }
  {
    // the body of an upload
    auto c = std::make_unique<Conn>(mPort);
    ASSERT_TRUE(c->Send("PUT " + Target(0x4802, GoodQuery(0x4802, "create")) +
                        " HTTP/1.1\r\nHost: node\r\nContent-Length: 1048576"
                        "\r\n\r\n"));
    trickles.push_back({"body", std::move(c), std::string(4000, 'b')});
  }
  // One byte every quarter of a second on each: the idle time-out (60 s)
  // never ends them, the deadlines do.
  size_t open = trickles.size();
  for (const auto end = Clock::now() + std::chrono::seconds(40);
       open && Clock::now() < end;) {
    open = 0;
    for (auto& t : trickles) {
      if (!t.closed && t.sent < t.text.size()) {
        t.closed =
          !t.conn->Send(t.text.substr(t.sent++, 1)) || t.conn->ClosedNow();
      }
      open += t.closed ? 0 : 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  for (const auto& t : trickles) {
    EXPECT_TRUE(t.closed) << t.what << " after " << t.sent << " bytes";
  }
  // The quiet connection, older than every cut one, still serves.
  ASSERT_TRUE(quiet.Send(Get(target)));
  Reply r = quiet.Read();
  EXPECT_EQ(r.status, 200) << r.head;
  EXPECT_TRUE(r.body == data);

  // The cut upload is not committed: its new replica is removed and
  // dropped at the manager.
  char drop[96];
  snprintf(drop, sizeof(drop), "mgm.pcmd=drop&mgm.fsid=7&mgm.fid=%08llx",
           0x4802ULL);
  for (const auto end = Clock::now() + std::chrono::seconds(30);
       mEnv.mMgm.Queries().find(drop) == std::string::npos &&
       Clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::string q = mEnv.mMgm.Queries();
  EXPECT_NE(q.find(drop), std::string::npos) << q;
  EXPECT_EQ(q.find("mgm.pcmd=commit&mgm.fid=00004802"), std::string::npos) << q;
  struct stat st {};
  EXPECT_NE(lstat(mEnv.ReplicaPath(0x4802).c_str(), &st), 0);
}

//------------------------------------------------------------------------------
// Raw request bytes never reach the log as they are
//------------------------------------------------------------------------------
TEST_F(HttpNodeHostile, RawControlBytesAreRefusedAndLoggedEscaped)
{
  StartNode();
  if (HasFatalFailure() || IsSkipped())
    return;
  DebugLevel();
  if (HasFatalFailure())
    return;
  const std::string data = Upload(0x4901, 1000);
  const std::string q = EncodeQuery(GoodQuery(0x4901, "read"));
  const std::string path = PathOf(0x4901);
  struct Row {
    const char* what;
    std::string request;
    int status;
  };
  const std::vector<Row> rows = {
    {"raw ESC, BS, CR in the query",
     "GET " + path + "?" + q +
       "&x=a\x1b[2Jb\x08q\rforged HTTP/1.1\r\nHost: node\r\n\r\n",
     400},
    {"raw ESC in the path",
     "GET " + path + "\x1b]0;title\x07?" + q +
       " HTTP/1.1\r\nHost: node\r\n\r\n",
     400},
    {"encoded C1 control in the path", Get(path + "%C2%9B2J?" + q), 400},
    {"raw C1 control in the query",
     Get(path + "?" + q +
         "&x=\x9b"
         "2J"),
     400},
    {"invalid UTF-8 in the query", Get(path + "?" + q + "&x=%FF%FE"), 400},
    {"S3 road",
     Get(path + "?" + q + "&x=\x1b[2J", "Authorization: AWS a:b\r\n"), 400},
    {"bytes above 0x7f in a header",
     Get(path + "?" + q, "X-Note: \xc2\x9b"
                         "2J\r\n"),
     200},
  };
  for (const auto& row : rows) {
    Conn c(mPort);
    c.Send(row.request);
    EXPECT_EQ(c.Read().status, row.status) << row.what;
  }
  {
    Conn c(mPort);
    c.Send(Get(path + "?" + q + "&note=end-of-raw-requests"));
    EXPECT_EQ(c.Read().status, 200);
  }
  ASSERT_TRUE(
    mEnv.mNode.WaitForText("end-of-raw-requests", std::chrono::seconds(10)));
  const std::string log = mEnv.mNode.Log();
  // byte by byte: no control character but the line end, nothing above
  // 0x7e (the requests are the only source of such bytes)
  size_t line = 1;
  for (size_t i = 0; i < log.size(); ++i) {
    const auto b = static_cast<unsigned char>(log[i]);
    line += b == '\n' ? 1 : 0;
    EXPECT_TRUE(b == '\n' || (b >= 0x20 && b < 0x7f))
      << "byte 0x" << std::hex << unsigned(b) << std::dec << " in log line "
      << line;
  }
  // and the refused text was logged in its escaped form
  EXPECT_NE(log.find("\\x1b]0;title\\x07"), std::string::npos);
  EXPECT_NE(log.find("x-note: \\xc2\\x9b2J"), std::string::npos);
}

//------------------------------------------------------------------------------
// Last-Modified
//------------------------------------------------------------------------------
TEST_F(HttpNodeHostile, LastModifiedStaysTheReplicasTimeAfterTheManagerSync)
{
  EnableControlQueries();
  if (HasFatalFailure())
    return;
  StartNode();
  if (HasFatalFailure() || IsSkipped())
    return;
  const uint64_t fid = 0x4a01;
  Upload(fid, 3000);
  struct stat st {};
  ASSERT_EQ(stat(mEnv.ReplicaPath(fid).c_str(), &st), 0);
  const std::string expect =
    "Last-Modified: " + kiv::fst::HttpHandler::HttpDate(st.st_mtime) + "\r\n";
  const std::string target = Target(fid, GoodQuery(fid, "read"));
  const std::string record = "fst.pcmd=getfmd&fst.getfmd.fid=4a01&"
                             "fst.getfmd.fsid=7";
  auto lastModified = [&](const char* when) {
    for (const char* method : {"GET", "HEAD"}) {
      Conn c(mPort);
      c.Send(std::string(method) + " " + target +
             " HTTP/1.1\r\nHost: node\r\n\r\n");
      Reply r = c.Read(std::chrono::seconds(30), strcmp(method, "HEAD") == 0);
      EXPECT_EQ(r.status, 200) << when << " " << method;
      EXPECT_TRUE(r.Has(expect)) << when << " " << method << "\n" << r.head;
    }
  };
  lastModified("after the upload");
  // What resets it a minute after the upload: the manager syncer refreshes
  // the record from the manager, which reports no time for the file. The
  // forced resync does the same at once.
  const std::string reply =
    ControlQuery("fst.pcmd=resync&fst.resync.fsid=7&fst.resync.fxid=4a01&"
                 "fst.resync.force=1");
  EXPECT_NE(reply.find("OK"), std::string::npos) << reply;
  EXPECT_NE(mEnv.mMgm.Queries().find("mgm.getfmd.fid=" + std::to_string(fid)),
            std::string::npos)
    << mEnv.mMgm.Queries();
  EXPECT_NE(ControlQuery(record).find("&mtime=0&"), std::string::npos)
    << ControlQuery(record);
  lastModified("after the manager sync");
  struct stat later {};
  ASSERT_EQ(stat(mEnv.ReplicaPath(fid).c_str(), &later), 0);
  EXPECT_EQ(later.st_mtime, st.st_mtime);
}

//------------------------------------------------------------------------------
// Requests the gateway does not carry out are refused, never taken as uploads
//------------------------------------------------------------------------------

//! Commits the manager received for fid
size_t Commits(const std::string& queries, uint64_t fid)
{
  char needle[64];
  snprintf(needle, sizeof(needle), "&mgm.fid=%llx&",
           (unsigned long long) fid);
  std::istringstream in(queries);
  std::string line;
  size_t n = 0;
  while (std::getline(in, line)) {
    n += line.find("mgm.pcmd=commit") != std::string::npos &&
         line.find(needle) != std::string::npos;
  }
  return n;
}

TEST_F(HttpNodeHostile, PartialPutsAreRefusedAndTheFileKept)
{
  StartNode();
  if (HasFatalFailure() || IsSkipped())
    return;
  const uint64_t fid = 0x4b01;
  const std::string data = Upload(fid, 5000);
  const size_t commits = Commits(mEnv.mMgm.Queries(), fid);
  ASSERT_EQ(commits, 1u) << mEnv.mMgm.Queries();
  const std::string target = Target(fid, GoodQuery(fid, "create"));
  struct Row {
    const char* what;
    std::string headers;
    std::string body;
    int status;
  };
  const std::vector<Row> rows = {
    {"Content-Range of a piece", "Content-Range: bytes 100-104/5000\r\n",
     "piece", 400},
    {"Content-Range of no bytes", "Content-Range: bytes */5000\r\n", "", 400},
    {"Range", "Range: bytes=0-4\r\n", "piece", 400},
    {"Range, no body", "Range: bytes=100-\r\n", "", 400},
    {"S3 Content-Range",
     "Authorization: AWS a:b\r\nContent-Range: bytes 100-104/5000\r\n",
     "piece", 501},
    {"S3 Range", "Authorization: AWS a:b\r\nRange: bytes=0-4\r\n", "piece",
     501},
  };
  for (const auto& row : rows) {
    Conn c(mPort);
    ASSERT_TRUE(c.Ok());
    c.Send("PUT " + target + " HTTP/1.1\r\nHost: node\r\n" + row.headers +
           "Content-Length: " + std::to_string(row.body.size()) + "\r\n\r\n" +
           row.body);
    Reply r = c.Read();
    EXPECT_EQ(r.status, row.status) << row.what << "\n" << r.head << r.body;
    EXPECT_FALSE(r.body.empty()) << row.what;
    EXPECT_TRUE(Slurp(mEnv.ReplicaPath(fid)) == data) << row.what;
  }
  // the file reads as it was, and nothing more was committed
  Conn c(mPort);
  c.Send(Get(Target(fid, GoodQuery(fid, "read"))));
  Reply r = c.Read();
  EXPECT_EQ(r.status, 200) << r.head;
  EXPECT_TRUE(r.body == data);
  EXPECT_EQ(Commits(mEnv.mMgm.Queries(), fid), commits) << mEnv.mMgm.Queries();
}

//------------------------------------------------------------------------------
// Request heads: one line per header, names without blanks, one clear framing
//------------------------------------------------------------------------------
TEST_F(HttpNodeHostile, MalformedHeadsAreRefusedAndTheFileKept)
{
  StartNode();
  if (HasFatalFailure() || IsSkipped())
    return;
  const uint64_t fid = 0x4c01;
  const std::string data = Upload(fid, 3000);
  const std::string put = "PUT " + Target(fid, GoodQuery(fid, "create"));
  const std::string get = "GET " + Target(fid, GoodQuery(fid, "read"));
  struct Row {
    const char* what;
    std::string request;
    int status;
  };
  const std::vector<Row> rows = {
    {"blank before the colon of Content-Length",
     put + " HTTP/1.1\r\nHost: node\r\nContent-Length : 5\r\n\r\nhello", 400},
    {"blank before the colon of Transfer-Encoding",
     put + " HTTP/1.1\r\nHost: node\r\nTransfer-Encoding : chunked\r\n\r\n"
           "5\r\nhello\r\n0\r\n\r\n",
     400},
    {"folded Content-Length",
     put + " HTTP/1.1\r\nHost: node\r\nContent-Length: 1\r\n 0\r\n\r\n"
           "0123456789",
     400},
    {"folded header line",
     get + " HTTP/1.1\r\nHost: node\r\nX-Note: one\r\n\ttwo\r\n\r\n", 400},
    {"first header line folded",
     get + " HTTP/1.1\r\n X-Note: one\r\nHost: node\r\n\r\n", 400},
    {"chunked with a trailing blank",
     put + " HTTP/1.1\r\nHost: node\r\nTransfer-Encoding: chunked \r\n\r\n"
           "5\r\nhello\r\n0\r\n\r\n",
     400},
    {"chunked with a trailing tab",
     put + " HTTP/1.1\r\nHost: node\r\nTransfer-Encoding: chunked\t\r\n\r\n"
           "5\r\nhello\r\n0\r\n\r\n",
     400},
    {"HTTP/1.1 without Host", get + " HTTP/1.1\r\nX-Note: a\r\n\r\n", 400},
    {"two Host lines", get + " HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
    {"unknown expectation",
     put + " HTTP/1.1\r\nHost: node\r\nExpect: something-else\r\n"
           "Content-Length: 5\r\n\r\nhello",
     417},
    // a front end splitting at a bare CR would read another length
    {"bare CR inside a value",
     put + " HTTP/1.1\r\nHost: node\r\nX-A: a\rContent-Length: 99\r\n"
           "Content-Length: 5\r\n\r\nhello",
     400},
    {"bare CR inside the last value",
     put + " HTTP/1.1\r\nHost: node\r\nContent-Length: 5\r\nX-A: a\rb\r\n"
           "\r\nhello",
     400},
    {"NUL inside a value",
     put + " HTTP/1.1\r\nHost: node\r\nX-A: a" + std::string(1, '\0') +
       "Content-Length: 99\r\nContent-Length: 5\r\n\r\nhello",
     400},
    {"NUL inside the last value",
     put + " HTTP/1.1\r\nHost: node\r\nContent-Length: 5\r\nX-A: a" +
       std::string(1, '\0') + "b\r\n\r\nhello",
     400},
    // a NUL followed by another, by the line end or by a bare CR: the
    // library ends the value there
    {"NUL at the end of a value",
     put + " HTTP/1.1\r\nHost: node\r\nX-A: a" + std::string(1, '\0') +
       "\r\nContent-Length: 5\r\n\r\nhello",
     400},
    {"NUL alone as a value",
     put + " HTTP/1.1\r\nHost: node\r\nX-A: " + std::string(1, '\0') +
       "\r\nContent-Length: 5\r\n\r\nhello",
     400},
    {"two NULs inside a value",
     put + " HTTP/1.1\r\nHost: node\r\nX-A: a" + std::string(2, '\0') +
       "b\r\nContent-Length: 5\r\n\r\nhello",
     400},
    {"NUL at the end of the last value",
     put + " HTTP/1.1\r\nHost: node\r\nContent-Length: 5\r\nX-A: a" +
       std::string(1, '\0') + "\r\n\r\nhello",
     400},
    {"two NULs and a bare CR before another length",
     put + " HTTP/1.1\r\nHost: node\r\nX-A: a" + std::string(2, '\0') +
       "\rContent-Length: 99\r\nContent-Length: 5\r\n\r\nhello",
     400},
    {"a line that begins with a NUL",
     put + " HTTP/1.1\r\nHost: node\r\nContent-Length: 5\r\n" +
       std::string(1, '\0') + "X-B: b\r\n\r\nhello",
     400},
    // a line without a name: the library takes it for the blank line and
    // the lines after it for the body or the next request
    {"nameless line ended by LF after CR LF lines",
     put + " HTTP/1.1\r\nHost: node\r\n:\nContent-Length: 5\r\n\r\nhello", 400},
    {"nameless line ended by CR LF after a bare LF",
     put + " HTTP/1.1\r\nHost: node\n:\r\nContent-Length: 5\r\n\r\nhello", 400},
    {"nameless line after CR LF lines",
     put + " HTTP/1.1\r\nHost: node\r\n:\r\nContent-Length: 5\r\n\r\nhello",
     400},
    {"nameless line with a value",
     put + " HTTP/1.1\r\nHost: node\r\n: x\r\nContent-Length: 5\r\n\r\nhello",
     400},
    {"nameless line before a range",
     get + " HTTP/1.1\r\nHost: node\r\n:\nRange: bytes=0-9\r\n\r\n", 400},
    // a NUL in the request target hides what follows it
    {"NUL in the query before a refused key",
     put + std::string(1, '\0') +
       "&x-amz-write-offset-bytes=3000 HTTP/1.1\r\nHost: node\r\n"
       "Content-Length: 6\r\n\r\nAPPEND",
     400},
    {"NUL in the query before a sub-resource",
     put + std::string(1, '\0') +
       "&acl HTTP/1.1\r\nHost: node\r\nContent-Length: 6\r\n\r\nAPPEND",
     400},
    {"NUL in the query on the S3 road",
     put + std::string(1, '\0') + "&x-amz-acl=public-read HTTP/1.1\r\n" +
       kiv::test::kS3Auth + "Host: node\r\nContent-Length: 6\r\n\r\nAPPEND",
     400},
    {"NUL in a query value",
     put + "&x=a" + std::string(1, '\0') +
       "b HTTP/1.1\r\nHost: node\r\nContent-Length: 6\r\n\r\nAPPEND",
     400},
    {"NUL in the path",
     "PUT " + PathOf(fid) + std::string(1, '\0') + "/x?" +
       EncodeQuery(GoodQuery(fid, "create")) +
       " HTTP/1.1\r\nHost: node\r\nContent-Length: 6\r\n\r\nAPPEND",
     400},
    {"NUL in the query, HTTP/1.0",
     put + std::string(1, '\0') +
       "&x-amz-write-offset-bytes=3000 HTTP/1.0\r\n"
       "Content-Length: 6\r\n\r\nAPPEND",
     400},
    {"TAB in the query",
     put + "&x=a\tb HTTP/1.1\r\nHost: node\r\nContent-Length: 6\r\n\r\n"
           "APPEND",
     400},
    // the library skips a line that begins with a NUL as an empty one
    {"a line that begins with a NUL before the request line",
     std::string(1, '\0') + "x\r\n" + put +
       " HTTP/1.1\r\nHost: node\r\nContent-Length: 6\r\n\r\nAPPEND",
     400},
  };
  for (const auto& row : rows) {
    Conn c(mPort);
    ASSERT_TRUE(c.Ok());
    c.Send(row.request);
    Reply r = c.Read();
    EXPECT_EQ(r.status, row.status) << row.what << "\n" << r.head;
    EXPECT_TRUE(Slurp(mEnv.ReplicaPath(fid)) == data) << row.what;
  }
  // What stays served: white space after the colon and around a value, a
  // padded length, HTTP/1.0 without Host, "100-continue".
  {
    Conn c(mPort);
    c.Send(get + " HTTP/1.1\r\nHost: node\r\nX-Note:\t  a b  \r\n\r\n");
    Reply r = c.Read();
    EXPECT_EQ(r.status, 200) << r.head;
    EXPECT_TRUE(r.body == data);
  }
  {
    Conn c(mPort);
    c.Send(get + " HTTP/1.0\r\n\r\n");
    Reply r = c.Read();
    EXPECT_EQ(r.status, 200) << r.head;
    EXPECT_TRUE(r.body == data);
  }
  // heads the NUL check must not mistake: lines ended by a bare LF, empty
  // lines before the request line, a value that is empty
  for (const std::string& head :
       {get + " HTTP/1.1\nHost: node\nX-Note: a\n\n",
        "\r\n\r\n" + get + " HTTP/1.1\r\nHost: node\r\n\r\n",
        "\n" + get + " HTTP/1.1\nHost: node\n\n",
        get + " HTTP/1.1\r\nHost: node\r\nX-Empty:\r\n\r\n",
        get + " HTTP/1.1\r\nX-Empty:\r\nHost: node\r\n\r\n"}) {
    Conn c(mPort);
    c.Send(head);
    Reply r = c.Read();
    EXPECT_EQ(r.status, 200) << head << "\n" << r.head;
    EXPECT_TRUE(r.body == data) << head;
  }
  {
    Conn c(mPort);
    c.Send(put + " HTTP/1.1\r\nHost: node\r\nExpect: 100-continue\r\n"
                 "Content-Length: 5\r\n\r\n");
    Reply cont = c.Read();
    EXPECT_EQ(cont.head.rfind("HTTP/1.1 100", 0), 0u) << cont.head;
    c.Send("fresh");
    Reply r = c.Read();
    EXPECT_EQ(r.status, 201) << r.head << mEnv.mNode.Output();
    EXPECT_EQ(Slurp(mEnv.ReplicaPath(fid)), "fresh");
  }
  {
    Conn c(mPort);
    c.Send(put + " HTTP/1.1\r\nHost: node\r\nTransfer-Encoding: chunked\r\n"
                 "\r\n6\r\nchunky\r\n0\r\n\r\n");
    Reply r = c.Read();
    EXPECT_EQ(r.status, 201) << r.head;
    EXPECT_EQ(Slurp(mEnv.ReplicaPath(fid)), "chunky");
  }
  // a request sent right behind a chunked upload is served where it begins;
  // one behind a line that is not empty is refused
  {
    Conn c(mPort);
    c.Send(put + " HTTP/1.1\r\nHost: node\r\nTransfer-Encoding: chunked\r\n"
                 "\r\n3;x=y\r\nchu\r\n4\r\nnks2\r\n0\r\nX-T: v\r\n\r\n" +
           get + " HTTP/1.1\r\nHost: node\r\n\r\n" + std::string(1, '\0') +
           "x\r\n" + put +
           " HTTP/1.1\r\nHost: node\r\nContent-Length: 6\r\n\r\nAPPEND");
    Reply r = c.Read();
    EXPECT_EQ(r.status, 201) << r.head;
    r = c.Read();
    EXPECT_EQ(r.status, 200) << r.head;
    EXPECT_EQ(r.body, "chunks2");
    r = c.Read();
    EXPECT_EQ(r.status, 400) << r.head;
    EXPECT_TRUE(c.WaitClosed());
    EXPECT_EQ(Slurp(mEnv.ReplicaPath(fid)), "chunks2");
  }
}

//------------------------------------------------------------------------------
// Numbers at the top of the 64-bit range
//------------------------------------------------------------------------------
TEST_F(HttpNodeHostile, NumbersNearTwoToTheSixtyThreeNeitherWrapNorStore)
{
  StartNode();
  if (HasFatalFailure() || IsSkipped())
    return;
  const std::string top = "9223372036854775807";    // 2^63 - 1
  const std::string below = "9223372036854775806";  // 2^63 - 2
  const std::string over = "9223372036854775808";   // 2^63
  const std::string huge = "18446744073709551616";  // 2^64
  struct Row {
    const char* what;
    std::string query; // more of the query
    std::string head;  // header lines
    std::string body;
    int status;
    int s3;            // the status on the S3 road
  };
  const std::string five = "Content-Length: 5\r\n";
  const std::vector<Row> rows = {
    {"Content-Length 2^63", "", "Content-Length: " + over + "\r\n", "hello",
     400, 400},
    {"Content-Length 2^64", "", "Content-Length: " + huge + "\r\n", "hello",
     400, 400},
    {"Content-Length 2^63 - 1", "", "Content-Length: " + top + "\r\n", "hello",
     413, 413},
    {"Content-Length 2^63 - 2", "", "Content-Length: " + below + "\r\n",
     "hello", 413, 413},
    // the plain road's uploads in pieces are not the S3 road's
    {"ranged total 2^63", "",
     five + "x-upload-range: bytes=0-4\r\nx-upload-totalsize: " + over +
       "\r\n",
     "hello", 400, 501},
    {"range end 2^63", "",
     five + "x-upload-range: bytes=0-" + over + "\r\nx-upload-totalsize: " +
       top + "\r\n",
     "hello", 416, 501},
    {"range ending at 2^63 - 2", "",
     five + "x-upload-range: bytes=9223372036854775802-" + below +
       "\r\nx-upload-totalsize: " + top + "\r\n",
     "hello", 413, 501},
    {"ownCloud total 2^63", "&oc-chunk-n=0&oc-chunk-max=1",
     five + "OC-Chunked: 1\r\nOC-Total-Length: " + over + "\r\n", "hello",
     400, 501},
    {"ownCloud last chunk ending at 2^63 - 1", "&oc-chunk-n=1&oc-chunk-max=2",
     five + "OC-Chunked: 1\r\nOC-Total-Length: " + top + "\r\n", "hello", 413,
     501},
    {"ownCloud chunk numbers 2^63",
     "&oc-chunk-n=" + top + "&oc-chunk-max=" + over,
     five + "OC-Chunked: 1\r\nOC-Total-Length: 5\r\n", "hello", 400, 501},
    {"x-oc-mtime 2^63", "", five + "x-oc-mtime: " + over + "\r\n", "hello",
     400, 501},
    {"x-upload-mtime 2^64", "", five + "x-upload-mtime: " + huge + "\r\n",
     "hello", 400, 501},
    {"aws-chunked decoded length 2^63", "",
     "Content-Length: 15\r\nContent-Encoding: aws-chunked\r\n"
     "x-amz-content-sha256: STREAMING-UNSIGNED-PAYLOAD-TRAILER\r\n"
     "x-amz-decoded-content-length: " + over + "\r\n",
     "5\r\nhello\r\n0\r\n\r\n", 400, 400},
  };
  uint64_t fid = 0x4d00;
  for (const auto& row : rows) {
    // on a new file and over a committed one
    for (const bool existing : {false, true}) {
      ++fid;
      const std::string data = existing ? Upload(fid, 100) : "";
      for (const std::string& road : {std::string(), kiv::test::kS3Auth}) {
        Conn c(mPort);
        ASSERT_TRUE(c.Ok());
        c.Send("PUT " + Target(fid, GoodQuery(fid, "create") + row.query) +
               " HTTP/1.1\r\nHost: node\r\n" + road + row.head + "\r\n" +
               row.body);
        Reply r = c.Read();
        const std::string what = std::string(row.what) +
                                 (existing ? ", over a file" : ", new file") +
                                 (road.empty() ? "" : ", S3");
        // (a piece the file system cannot hold is answered, 413)
        const int status = road.empty() ? row.status : row.s3;
        EXPECT_EQ(r.status, status) << what << "\n" << r.head;
        c.WaitClosed(std::chrono::seconds(5));
        if (existing) {
          EXPECT_TRUE(Slurp(mEnv.ReplicaPath(fid)) == data) << what;
        } else {
          struct stat st {};
          EXPECT_NE(lstat(mEnv.ReplicaPath(fid).c_str(), &st), 0) << what;
        }
      }
    }
  }
  // ranges of a read at the top of the range: refused or clipped to the file
  const uint64_t rfid = 0x4e01;
  const std::string data = Upload(rfid, 1000);
  const std::string target = Target(rfid, GoodQuery(rfid, "read"));
  const std::vector<std::pair<std::string, int>> ranges = {
    {"bytes=" + below + "-" + top, 416}, {"bytes=" + over + "-", 416},
    {"bytes=0-" + over, 416},            {"bytes=-" + over, 416},
    {"bytes=-" + top, 206},              {"bytes=" + top + "-", 416}};
  for (const std::string& road : {std::string(), kiv::test::kS3Auth}) {
    for (const auto& [range, status] : ranges) {
      Conn c(mPort);
      c.Send(Get(target, road + "Range: " + range + "\r\n"));
      Reply r = c.Read();
      EXPECT_EQ(r.status, status) << range << " " << road << "\n" << r.head;
      if (status == 206) {
        EXPECT_TRUE(r.body == data) << range << " " << road;
      }
    }
  }
  EXPECT_TRUE(Slurp(mEnv.ReplicaPath(rfid)) == data);
}

// A write the file system cannot do is answered when the body has ended:
// 413 where it holds no file that reaches the piece (ext4's largest file is
// 16 TiB; offsets near 2^63 are beyond every file system's), 500 for any
// other failure (the node's simulated write error), on the plain road and
// on the S3 road (an S3 error document). Nothing is committed: over a
// committed file its bytes, its attributes and its record (kept on the
// file: the attribute store) stay as they were, no query about it reaches
// the manager, and it is served as before; a new file leaves no replica
// and no commit. The same piece sent chunked, without a Content-Length, is
// refused before the open (416): a ranged piece announces the range's
// length.
TEST_F(HttpNodeHostile, FailedWritesAreAnsweredAndCommitNothing)
{
  mEnv.mNode.AddConfigLine("fstofs.filemd_handler attr");
  StartNode();
  if (HasFatalFailure() || IsSkipped())
    return;
  const auto piece = [](const std::string& start, const std::string& end,
                        const std::string& total) {
    return "X-Upload-Range: bytes=" + start + "-" + end +
           "\r\nX-Upload-Totalsize: " + total + "\r\n";
  };
  const std::string at63 =
    piece("9223372036854775801", "9223372036854775806", "9223372036854775807");
  const std::string at44 =
    piece("17592186044416", "17592186044421", "17592186044422");
  const std::string at62 =
    piece("4611686018427387904", "4611686018427387909", "4611686018427387910");
  const std::string six = "Content-Length: 6\r\n";
  const std::string big(3 * 1048576 + 17, 'x');
  const std::string s3big(11 * 1048576, 'y');
  struct Row {
    const char* what;
    std::string head; // header lines, the body's framing among them
    std::string body; // as sent
    const char* sim;  // the node's simulated error, "" for none
    bool s3;
    bool existing; // over a committed file, else a new one
    int status;
    const char* text; // in the reply's body
  };
  const char* tooLarge = "cannot hold a file that reaches";
  const std::vector<Row> rows = {
    {"piece at 2^63 - 7", six + at63, "abcdef", "", false, true, 413, tooLarge},
    {"piece at 2^44", six + at44, "abcdef", "", false, true, 413, tooLarge},
    {"piece at 2^62", six + at62, "abcdef", "", false, true, 413, tooLarge},
    {"piece at 2^44, new file", six + at44, "abcdef", "", false, false, 413,
     tooLarge},
    {"piece at 2^63 - 7, chunked", "Transfer-Encoding: chunked\r\n" + at63,
     "6\r\nabcdef\r\n0\r\n\r\n", "", false, true, 416,
     "not matching content length"},
    {"simulated write error", six, "abcdef", "io_write", false, false, 500,
     "Write error occured"},
    {"simulated write error, 3 MiB",
     "Content-Length: " + std::to_string(big.size()) + "\r\n", big, "io_write",
     false, false, 500, "Write error occured"},
    {"simulated write error, S3, 11 MiB",
     "Content-Length: " + std::to_string(s3big.size()) + "\r\n", s3big,
     "io_write", true, false, 500,
     "<Code>InternalError</Code><Message>Write error occured"},
  };
  // the committed files first: the simulated errors would fail them
  std::vector<std::string> data(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].existing) {
      data[i] = Upload(0x4f01 + i, 100);
    }
  }
  // the node's simulated error, switched through its configuration key
  // (its log says when it took the value)
  auto& broker = mEnv.mNode.Broker();
  std::string simulated;
  const auto simulate = [&](const std::string& value) {
    if (value == simulated) {
      return;
    }
    const std::string taken = "cmd=set error.simulation=" + value + "\n";
    ASSERT_TRUE(broker.hset("/config/testinst/node/" + mEnv.mHostPort,
                            "error.simulation", value));
    ASSERT_TRUE(mEnv.mNode.WaitForText(taken, std::chrono::seconds(30)))
      << mEnv.mNode.Output();
    simulated = value;
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.what);
    const uint64_t fid = 0x4f01 + i;
    simulate(row.sim);
    if (HasFatalFailure())
      return;
    const std::string path = mEnv.ReplicaPath(fid);
    const auto attrs = kiv::test::AttrsOf(path);
    const auto queries = QueriesAbout(fid);
    Conn c(mPort);
    ASSERT_TRUE(c.Ok());
    // as curl sends a body: after the node's "100 Continue"
    ASSERT_TRUE(c.Send("PUT " + Target(fid, GoodQuery(fid, "create")) +
                       " HTTP/1.1\r\nHost: node\r\nExpect: 100-continue\r\n" +
                       (row.s3 ? kiv::test::kS3Auth : "") + row.head + "\r\n"));
    Reply r = c.Read();
    if (r.status == 100) {
      ASSERT_TRUE(c.Send(row.body));
      r = c.Read();
    }
    EXPECT_EQ(r.status, row.status) << r.head << mEnv.mNode.Output();
    EXPECT_NE(r.body.find(row.text), std::string::npos) << r.body;
    if (row.existing) {
      EXPECT_TRUE(Slurp(path) == data[i]);
      EXPECT_EQ(kiv::test::AttrsOf(path), attrs);
      EXPECT_EQ(QueriesAbout(fid), queries);
      Conn g(mPort);
      ASSERT_TRUE(g.Send(Get(Target(fid, GoodQuery(fid, "read")))));
      const Reply got = g.Read();
      EXPECT_EQ(got.status, 200) << got.head;
      EXPECT_TRUE(got.body == data[i]);
    } else {
      struct stat st {};
      EXPECT_NE(lstat(path.c_str(), &st), 0);
      EXPECT_TRUE(CommitsOf(fid).empty()) << mEnv.mMgm.Queries();
    }
  }
  simulate("");
}

TEST_F(HttpNodeHostile, EncodedControlBytesAreRefusedBeforeTheOpen)
{
  StartNode();
  if (HasFatalFailure() || IsSkipped())
    return;
  struct Row {
    const char* what;
    uint64_t fid;
    std::string path;  // appended to the file's path
    std::string query; // appended to the capability
  };
  const std::vector<Row> rows = {
    {"%00 in the path", 0x4d01, "%00", ""},
    {"%0a in the path", 0x4d02, "%0a", ""},
    {"%01 in the path", 0x4d03, "%01", ""},
    {"%7F in the path", 0x4d04, "%7F", ""},
    {"%1b in the query", 0x4d05, "", "&x=%1b[2J"},
    {"%0A in a query key", 0x4d06, "", "&x%0A=1"},
  };
  for (const auto& row : rows) {
    const std::string q = EncodeQuery(GoodQuery(row.fid, "create"));
    Conn c(mPort);
    ASSERT_TRUE(c.Ok());
    c.Send("PUT " + PathOf(row.fid) + row.path + "?" + q + row.query +
           " HTTP/1.1\r\nHost: node\r\nContent-Length: 5\r\n\r\nhello");
    Reply r = c.Read();
    EXPECT_EQ(r.status, 400) << row.what << "\n" << r.head;
    struct stat st {};
    EXPECT_NE(lstat(mEnv.ReplicaPath(row.fid).c_str(), &st), 0) << row.what;
  }
  EXPECT_EQ(mEnv.mMgm.Queries().find("mgm.pcmd=commit"), std::string::npos)
    << mEnv.mMgm.Queries();
  // An escaped "%" stays a "%": "%2500" is the text "%00"
  const std::string data = Upload(0x4d07, 100);
  Conn c(mPort);
  c.Send(Get(Target(0x4d07, GoodQuery(0x4d07, "read")) + "&note=%2500"));
  Reply r = c.Read();
  EXPECT_EQ(r.status, 200) << r.head;
  EXPECT_TRUE(r.body == data);
}

TEST_F(HttpNodeHostile, SecretQueryParametersNeverReachTheLogFiles)
{
  StartNode();
  if (HasFatalFailure() || IsSkipped())
    return;
  const uint64_t fid = 0x4e01;
  const std::string data = Upload(fid, 1000);
  // sent escaped (the gateway's decoding gives the text below)
  const std::vector<std::pair<std::string, std::string>> secrets = {
    {"access_token", "qs-access-token-secret-1"},
    {"token", "qs-token-secret-2"},
    {"X-Amz-Signature", "qs-amz-signature-secret-3"},
    {"X-Amz-Security-Token", "qs-amz-security-token-secret-4"},
    {"Signature", "qs-signature-secret-5"},
    {"X-Amz-Credential", "qs-amz-credential-secret-6"},
    {"refresh_TOKEN", "qs-refresh-token-secret-7"},
    {"client_secret", "qs-client-secret-8"},
    {"api-Key", "qs-api-key-secret-9"},
    // keys with blanks around them, the short and password names
    {"access_token%20", "qs-access-token-space-secret-10"},
    {"access_token+", "qs-access-token-plus-secret-11"},
    {"sig", "qs-sig-secret-12"},
    {"password", "qs-password-secret-13"},
    {"passwd", "qs-passwd-secret-14"},
    // "?" splits the opaque as "&" does, the node's decoding says so
    {"xrd.wantprot=sss%3Fcap.sym", "qs-cap-sym-after-question-15"},
    {"xrd.wantprot=sss%3Fauthz", "qs-authz-after-question-16"},
    // an escaped "&" inside a value: the rest of it is no key of its own
    {"token", "qs-token-head%26qs-token-rest-secret-17"},
    // a log id inside a credential's value is not the request's log id
    {"authz", "xmgm.logid=qs-logid-in-authz-secret-18"},
    // a secret key after an escaped "&" inside another key's value
    {"tok", "ab%26access_token%3Dqs-token-after-escaped-amp-31"},
    {"x", "1%26X-Amz-Signature%3Dqs-signature-after-escaped-amp-32"},
    // a secret's value holding a "?", raw or escaped
    {"authz", "qs-authz-head-secret-33?qs-authz-tail-secret-34"},
    {"access_token", "qs-token-head-secret-35?qs-token-tail-secret-36"},
    {"access_token", "qs-token-head-secret-37%3Fqs-token-tail-secret-38"},
  };
  // sent as they are, not as keys of their own
  const std::vector<std::string> rawSecrets = {"qs-raw-question-19",
                                               "qs-raw-question-20"};
  std::string extra;
  for (const auto& [k, v] : secrets) {
    extra += "&" + k + "=" + v;
  }
  // the same rows as a client writes them in its request target (and in an
  // XRootD opaque), unescaped by nobody before the node's lines
  const std::string wire =
    "&tok=ab%26access_token%3Dqs-wire-token-after-escaped-amp-41"
    "&x=1%26X-Amz-Signature%3Dqs-wire-signature-after-escaped-amp-42"
    "&authz=qs-wire-authz-head-secret-43?qs-wire-authz-tail-secret-44"
    "&access_token=qs-wire-token-head-secret-45?qs-wire-token-tail-secret-46"
    "&access_token=qs-wire-token-head-secret-47%3Fqs-wire-token-tail-secret-48"
    "&authz=qs-wire-authz-head-secret-49%3Fqs-wire-authz-tail-secret-50"
    // a value that decodes into a secret's field
    "&x=access_token%3Dqs-wire-token-decoded-secret-51";
  // header names with the words of the query rule, logged at debug level
  const std::vector<std::pair<std::string, std::string>> headerSecrets = {
    {"X-Amz-Credential", "hd-amz-credential-secret-1"},
    {"X-Signature", "hd-signature-secret-2"},
    {"X-Password", "hd-password-secret-3"},
  };
  std::string secretHeaders;
  for (const auto& [k, v] : headerSecrets) {
    secretHeaders += k + ": " + v + "\r\n";
  }
  const std::string readq = GoodQuery(fid, "read");
  const std::vector<std::string> requests = {
    Get(Target(fid, readq + extra) + wire),
    Get(Target(fid, readq + extra) + wire, "Authorization: AWS a:b\r\n"),
    "PUT " + Target(0x4e02, GoodQuery(0x4e02, "create") + extra) + wire +
      " HTTP/1.1\r\nHost: node\r\nContent-Length: 5\r\n" + secretHeaders +
      "\r\nhello",
    "PUT " + Target(0x4e03, GoodQuery(0x4e03, "create")) +
      " HTTP/1.1\r\nHost: node\r\nContent-Length: 5\r\n" + secretHeaders +
      "Authorization: AWS a:b\r\n\r\nhello",
    Get(Target(fid, readq), secretHeaders),
    // a "?" as it is in the query: the node splits the opaque there
    Get(Target(fid, readq) + "&xrd.wantprot=sss?cap.sym=qs-raw-question-19&"
                             "cap.msg=qs-raw-question-20"),
    // refused ones
    Get(Target(fid, extra.substr(1)) + wire),
    Get(Target(fid, readq + extra + "&x=%1b") + wire),
  };
  // Every file the node logs to, byte for byte, holds none of them.
  const auto checkLogFiles = [&](const std::string& level) {
    const std::vector<std::string> files = LogFiles();
    ASSERT_GT(files.size(), 1u);
    // each part of a value cut at a "=", a "?" or their escapes and the
    // escaped "&"
    std::vector<std::string> parts;
    const auto addParts = [&parts](std::string v) {
      for (const char* cut : {"%26", "%3D", "%3F", "?", "&"}) {
        for (size_t at; (at = v.find(cut)) != std::string::npos;) {
          v.replace(at, strlen(cut), "=");
        }
      }
      std::istringstream in(v);
      for (std::string part; std::getline(in, part, '=');) {
        if (part.rfind("qs-", 0) == 0) {
          parts.push_back(part);
        }
      }
    };
    for (const auto& [k, v] : secrets) {
      addParts(v);
    }
    addParts(wire);
    for (const auto& v : rawSecrets) {
      addParts(v);
    }
    bool debugSeen = false;
    for (const auto& f : files) {
      const std::string bytes = Slurp(f);
      debugSeen =
        debugSeen || bytes.find("Handling HTTP request") != std::string::npos;
      for (const auto& part : parts) {
        EXPECT_EQ(bytes.find(part), std::string::npos)
          << level << ": " << part << " in " << f;
      }
      for (const auto& [k, v] : headerSecrets) {
        EXPECT_EQ(bytes.find(v), std::string::npos)
          << level << ": " << k << " in " << f;
      }
    }
    EXPECT_EQ(debugSeen, level == "debug") << level;
  };
  // at the node's level (info), then at debug level, where the gateway logs
  // the request, its query and its headers too
  for (const std::string level : {"info", "debug"}) {
    if (level == "debug") {
      DebugLevel();
      if (HasFatalFailure())
        return;
    }
    for (const auto& req : requests) {
      Conn c(mPort);
      c.Send(req);
      EXPECT_NE(c.Read().status, 0) << req;
    }
    // the same rows in an XRootD client's opaque: the open's lines
    std::string out;
    EXPECT_EQ(
      kiv::test::DataRoadNode::RunCmd(
        {"xrdcp", "-f", "-s",
         mEnv.Url(fid, mEnv.Cap(fid, "read"), wire + extra), "/dev/null"},
        &out),
      0)
      << out;
    const std::string marker = "end-of-query-secrets-" + level;
    {
      Conn c(mPort);
      c.Send(Get(Target(fid, readq + "&note=" + marker)));
      EXPECT_EQ(c.Read().status, 200);
    }
    ASSERT_TRUE(mEnv.mNode.WaitForText(marker, std::chrono::seconds(10)));
    checkLogFiles(level);
    if (HasFatalFailure())
      return;
  }
}

TEST_F(HttpNodeHostile, EscapedSeparatorsAndHeaderUrlsHideNoSecretFromTheLog)
{
  StartNode();
  if (HasFatalFailure() || IsSkipped())
    return;
  const uint64_t fid = 0x4e11;
  const std::string data = Upload(fid, 1000);
  const std::string readq = GoodQuery(fid, "read");
  // every text below that starts with "zqx" is part of a secret
  const std::vector<std::string> keys = {"access_token",
                                         "authz",
                                         "sig",
                                         "X-Amz-Signature",
                                         "X-Amz-Credential",
                                         "X-Amz-Security-Token",
                                         "client_secret",
                                         "tpc.key",
                                         "password",
                                         "cap.msg",
                                         "cap.sym"};
  // keys whose escaped "=" puts a secret's name before the value
  const std::string hiddenKeys = "&x%3Daccess_token=zqxkey-value-1"
                                 "&x%3Dkey=zqxkey-value-2"
                                 "&a%3Db=cap.sym=zqxkey-value-3"
                                 "&n%253Dauthz=zqxkey-value-4";
  // headers that carry a URL, and one under a name of no meaning
  const std::vector<std::string> urlHeaders = {
    "Referer",         "Location",       "Destination",
    "X-Forwarded-Uri", "X-Original-URL", "X-Anything"};
  for (const std::string level : {"info", "debug"}) {
    if (level == "debug") {
      DebugLevel();
      if (HasFatalFailure())
        return;
    }
    std::vector<std::string> requests;
    // the capability cookie with a secret after an escaped "&"
    for (size_t i = 0; i < keys.size(); ++i) {
      const std::string n = level + std::to_string(i);
      const std::string head = "zqxcookie-head-" + n;
      const std::string tail = "zqxcookie-tail-" + n;
      requests.push_back(
        Get(PathOf(fid), "Cookie: KIVCAPABILITY=" + EncodeQuery(readq) + "&" +
                           keys[i] + "=" + head + "%26" + tail + "\r\n"));
    }
    // the hidden keys on the URL and in the cookie
    requests.push_back(Get(Target(fid, readq) + hiddenKeys));
    requests.push_back(
      Get(PathOf(fid),
          "Cookie: KIVCAPABILITY=" + EncodeQuery(readq) + hiddenKeys + "\r\n"));
    // a URL with a credential in its query, in every header that prints
    std::string lines;
    for (size_t i = 0; i < urlHeaders.size(); ++i) {
      const std::string secret = "zqxheader-" + level + std::to_string(i);
      lines += urlHeaders[i] +
               ": https://portal/app?x=1&access_token=" + secret + "\r\n";
    }
    requests.push_back(Get(Target(fid, readq), lines));
    requests.push_back("PUT " + Target(0x4e12, GoodQuery(0x4e12, "create")) +
                       " HTTP/1.1\r\nHost: node\r\nContent-Length: 5\r\n" +
                       lines + "\r\nhello");
    for (const auto& req : requests) {
      Conn c(mPort);
      c.Send(req);
      EXPECT_NE(c.Read().status, 0) << req;
    }
    // the hidden keys in an XRootD client's opaque: the open's lines
    std::string out;
    EXPECT_EQ(kiv::test::DataRoadNode::RunCmd(
                {"xrdcp", "-f", "-s",
                 mEnv.Url(fid, mEnv.Cap(fid, "read"), hiddenKeys), "/dev/null"},
                &out),
              0)
      << out;
    const std::string marker = "end-of-escaped-secrets-" + level;
    {
      Conn c(mPort);
      c.Send(Get(Target(fid, readq + "&note=" + marker)));
      EXPECT_EQ(c.Read().status, 200);
    }
    ASSERT_TRUE(mEnv.mNode.WaitForText(marker, std::chrono::seconds(10)));
    const std::vector<std::string> files = LogFiles();
    ASSERT_GT(files.size(), 1u);
    bool debugSeen = false;
    for (const auto& f : files) {
      const std::string bytes = Slurp(f);
      debugSeen =
        debugSeen || bytes.find("Handling HTTP request") != std::string::npos;
      // no secret's text, nor any piece of one
      std::set<std::string> shown;
      for (size_t at = bytes.find("zqx"); at != std::string::npos;
           at = bytes.find("zqx", at + 1)) {
        shown.insert(
          bytes.substr(at, bytes.find_first_not_of(
                             "zqxabcdefghijklmnopqrstuvwy0123456789-", at) -
                             at));
      }
      for (const auto& piece : shown) {
        ADD_FAILURE() << level << ": " << piece << " in " << f;
      }
    }
    EXPECT_EQ(debugSeen, level == "debug") << level;
    if (level == "debug") {
      // the request dump shows the header, its secret masked
      EXPECT_NE(mEnv.mNode.Log().find("referer: https://portal/app?x=1&"
                                      "access_token=<redacted "),
                std::string::npos);
    }
  }
}

// A request path holding a secret after an escaped "?" or "&" (a client
// that put its token into the path) shows it on no line of any log file:
// not where the request is refused (417 for an expectation, 400 for a
// control byte, raw or encoded, 431 for too many fields), not where it is
// served (the gateway's lines and the node's open of the path as the
// gateway decoded it), not on the XRootD road, at info and debug level.
TEST_F(HttpNodeHostile, PathsOfRefusedAndServedRequestsHideTheirSecrets)
{
  StartNode();
  if (HasFatalFailure() || IsSkipped())
    return;
  const uint64_t fid = 0x4e21;
  const std::string data = Upload(fid, 1000);
  const std::string readq = EncodeQuery(GoodQuery(fid, "read"));
  std::string fields;
  for (int i = 0; i < 300; ++i) {
    fields += "X-F" + std::to_string(i) + ": v\r\n";
  }
  for (const std::string level : {"info", "debug"}) {
    if (level == "debug") {
      DebugLevel();
      if (HasFatalFailure())
        return;
    }
    // every text that starts with "zqx" is part of a secret
    const auto path = [&](const std::string& sep, const std::string& what) {
      return PathOf(fid) + sep + "access_token%3Dzqxpath-" + what + "-" +
             level;
    };
    struct Row {
      const char* what;
      std::string request;
      int status; // 0: any answer
    };
    const std::vector<Row> rows = {
      {"unknown expectation",
       Get(path("%3F", "expect") + "?" + readq, "Expect: zqq-continue\r\n"),
       417},
      {"raw control byte", Get(path("%3F", "raw") + "\x01?" + readq), 400},
      {"encoded control byte", Get(path("%3F", "enc") + "%01?" + readq), 400},
      {"too many fields", Get(path("%3F", "fields") + "?" + readq, fields),
       431},
      {"served", Get(path("%3F", "served") + "?" + readq), 200},
      {"escaped & in the path", Get(path("%26", "amp") + "?" + readq), 0},
      {"doubly escaped ? in the path", Get(path("%253F", "twice") + "?" + readq),
       0},
    };
    for (const auto& row : rows) {
      Conn c(mPort);
      c.Send(row.request);
      const Reply r = c.Read();
      if (row.status) {
        EXPECT_EQ(r.status, row.status) << level << ": " << row.what;
      } else {
        EXPECT_NE(r.status, 0) << level << ": " << row.what;
      }
    }
    // an XRootD client's path with an escaped "?" and "&"
    for (const std::string sep : {"%3F", "%26"}) {
      kiv::common::SymKey key(mEnv.mKey, 0);
      const std::string url =
        "root://" + mEnv.mNode.HostPort() + "/" +
        path(sep, "xrd" + std::string(sep == "%3F" ? "q" : "a")) + "?" +
        kiv::common::SymKey::SealCapability(mEnv.Cap(fid, "read"), key,
                                            time(nullptr) + 600);
      std::string out;
      kiv::test::DataRoadNode::RunCmd({"xrdcp", "-f", "-s", url, "/dev/null"},
                                      &out);
    }
    const std::string marker = "end-of-path-secrets-" + level;
    {
      Conn c(mPort);
      c.Send(Get(Target(fid, GoodQuery(fid, "read") + "&note=" + marker)));
      EXPECT_EQ(c.Read().status, 200);
    }
    ASSERT_TRUE(mEnv.mNode.WaitForText(marker, std::chrono::seconds(10)));
    for (const auto& f : LogFiles()) {
      const std::string bytes = Slurp(f);
      std::set<std::string> shown;
      for (size_t at = bytes.find("zqx"); at != std::string::npos;
           at = bytes.find("zqx", at + 1)) {
        shown.insert(bytes.substr(
          at, bytes.find_first_not_of("zqxabcdefghijklmnopqrstuvwy0123456789-",
                                      at) -
                at));
      }
      for (const auto& piece : shown) {
        ADD_FAILURE() << level << ": " << piece << " in " << f;
      }
    }
  }
}

TEST_F(HttpNodeHostile, HeaderBlocksUpToTheDocumentedLimitAreServed)
{
  StartNode();
  if (HasFatalFailure() || IsSkipped())
    return;
  const uint64_t fid = 0x4f01;
  const std::string data = Upload(fid, 2000);
  const std::string target = Target(fid, GoodQuery(fid, "read"));
  auto lines = [](size_t n, size_t size) {
    std::string h;
    for (size_t i = 0; i < n; ++i) {
      char name[32];
      snprintf(name, sizeof(name), "X-%05zu: ", i);
      h += name + std::string(size - strlen(name) - 2, 'v') + "\r\n";
    }
    return h;
  };
  // The target's query parameters and Host count as fields; the target
  // counts towards the 32 KiB at most at its length as sent (its query is
  // counted decoded)
  const std::string query = target.substr(target.find('?') + 1);
  const size_t params = std::count(query.begin(), query.end(), '&') + 1;
  const size_t room = 32 * 1024 - target.size() - 12;
  auto cookies = [](size_t n) {
    std::string c = "Cookie: ";
    for (size_t i = 0; i < n; ++i) {
      c += "c" + std::to_string(i) + "=vvvvvvvv" + (i + 1 < n ? "; " : "\r\n");
    }
    return c;
  };
  struct Row {
    const char* what;
    std::string headers;
    int status;
  };
  const std::vector<Row> rows = {
    {"32 KiB with the target, in lines below 8 KiB",
     lines(3, room / 4) + lines(1, room - 3 * (room / 4)), 200},
    {"one line of 8 KiB", lines(1, 8192), 200},
    {"fields up to 256 in all", lines(256 - 1 - params, 24), 200},
    // Host, the Cookie line and each cookie count
    {"cookies up to 256 fields in all",
     lines(100, 24) + cookies(256 - 2 - params - 100), 200},
    {"a line above 8 KiB", lines(1, 8193), 431},
    {"above 32 KiB in all", lines(4, 8192) + lines(1, 24), 431},
    {"more than 256 fields", lines(256 - params, 24), 431},
    {"more than 256 fields with cookies",
     lines(100, 24) + cookies(256 - 1 - params - 100), 431},
  };
  for (const auto& row : rows) {
    Conn c(mPort);
    ASSERT_TRUE(c.Ok());
    c.Send(Get(target, row.headers));
    Reply r = c.Read();
    EXPECT_EQ(r.status, row.status) << row.what << "\n" << r.head;
    if (row.status == 200) {
      EXPECT_TRUE(r.body == data) << row.what;
    }
  }
}

} // namespace hostile_http
