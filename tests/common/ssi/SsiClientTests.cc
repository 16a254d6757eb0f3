/*
 * Exercises the SSI client without a real service. Configuration tests build clients from a Config
 * and read back settings or the exception text. The notification tests call SendClosewNotification
 * with an incomplete endpoint or resource, or against SilentPeer, a local listener that takes
 * connections but sends nothing. The last test skips the network and hands made-up responses
 * straight to a Request, then looks at its two futures.
 */
#include "common/xrootd-ssi-protobuf-interface/XrdSsiPbServiceClientSide.hh"
#include "fst/ArchiveNotification.hh"
#include "proto/VylXrd.pb.h"

#include <arpa/inet.h>
#include <atomic>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace XrdSsiPb;
using Client = ServiceClientSide<vyl::xrd::Request, vyl::xrd::Response,
                                 vyl::xrd::Data, vyl::xrd::Alert>;

namespace {

//! Loopback TCP peer that accepts connections and never answers.
class SilentPeer {
public:
  SilentPeer()
  {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname reads the chosen one back after bind.
    a.sin_port = 0;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(fd, 16);
    socklen_t l = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
    // Accepted sockets stay open in held, so the client sees a live connection without a reply
    // rather than a disconnect.
    th = std::thread([this] {
      while (true) {
        int c = accept(fd, nullptr, nullptr);
        if (c < 0) break;
        held.push_back(c);
      }
    });
  }
  ~SilentPeer()
  {
    // On Linux, shutdown makes the blocked accept return an error, which ends the thread's loop;
    // close alone would not wake it and join could hang.
    shutdown(fd, SHUT_RDWR);
    close(fd);
    th.join();
    // held is used without a lock, so it may be read here only because the thread has been joined.
    for (int c : held) close(c);
  }
  int fd = -1;
  int port = 0;
  std::thread th;
  std::vector<int> held;
};

} // namespace

TEST(SsiClient, ConfigurationErrors)
{
  struct Case {
    std::string endpoint, resource;
    std::vector<std::pair<std::string, std::string>> opts;
    std::string error;
  } cases[] = {
    {"", "/r", {}, "Config error: endpoint missing"},
    {"127.0.0.1:1", "", {}, "Config error: resource missing"},
    {"127.0.0.1:1", "/r", {{"resource.options", "reusable"}},
     "Config error: resource option reusable is unrecognised"},
  };
  for (const auto& c : cases) {
    Config cfg;
    for (auto& [k, v] : c.opts) cfg.set(k, v);
    try {
      Client cl(c.endpoint, c.resource, cfg);
      // ADD_FAILURE records the missing exception and lets the loop go on to the remaining cases.
      ADD_FAILURE() << c.error;
    } catch (const XrdSsiException& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

TEST(SsiClient, OptionsReachTheClient)
{
  Config cfg;
  cfg.set("endpoint", "127.0.0.1:1");
  cfg.set("resource", "/vyl");
  // Option names are case-sensitive: this spelling is accepted, while "reusable" is refused in the
  // test above.
  cfg.set("resource.options", "Reusable");
  cfg.set("response.bufsize", "4096");
  cfg.set("request_timeout", "7");
  cfg.set("log", "error");
  // Empty constructor arguments leave endpoint and resource to be taken from the configuration.
  Client cl("", "", cfg);
  EXPECT_EQ(cl.ResponseBufSize(), 4096u);
  EXPECT_EQ(cl.RequestTimeout(), 7);
  EXPECT_EQ(cl.Resource().rName, "/vyl");
  EXPECT_TRUE(cl.Resource().rOpts & XrdSsiResource::Reusable);
}

// Set by the framework's client configuration ("hiResTime"); the framework
// gives its log high-resolution time stamps when it makes its first service
namespace XrdSsi {
extern bool hiResTime;
}

TEST(SsiClient, HiResOptionSwitchesTheFrameworkLogToHighResolutionStamps)
{
  Config off;
  off.set("log.hiRes", "false");
  // The flag is one global for the whole process, so the false case is checked before the second
  // client turns it on.
  Client plain("127.0.0.1:1", "/vyl", off);
  EXPECT_FALSE(XrdSsi::hiResTime);
  Config on;
  on.set("log.hiRes", "TRUE");
  Client hires("127.0.0.1:1", "/vyl", on);
  EXPECT_TRUE(XrdSsi::hiResTime);
}

TEST(SsiClient, NotConfiguredIsAFailedNotification)
{
  vyl::xrd::Request req;
  // Each pair lacks one of the two settings; either gap alone must give the same code and log
  // line.
  for (auto [ep, res] : {std::pair<std::string, std::string>{"", "/vyl"},
                         {"127.0.0.1:1", ""}}) {
    auto r = kiv::fst::SendClosewNotification(ep, res, req, "/kiv/f");
    EXPECT_EQ(r.rc, 107);
    EXPECT_EQ(r.logline,
              "msg=\"you are running proto wf jobs without specifying "
              "fstofs.protowfendpoint or fstofs.protowfresource in the FST "
              "config file\"");
  }
}

TEST(SsiClient, SilentServiceTimesOutAsAFailure)
{
  SilentPeer peer;
  vyl::xrd::Request req;
  req.mutable_notification()->mutable_file()->set_fid(1);
  auto r = kiv::fst::SendClosewNotification(
    "127.0.0.1:" + std::to_string(peer.port), "/vyl", req, "/kiv/f", 2);
  EXPECT_NE(r.rc, 0);
  EXPECT_FALSE(r.errmsg.empty());
  EXPECT_TRUE(r.archive_req_id.empty());
}

// Response kinds this client does not take: the framework's file and
// detached (handle) responses, and a kind it does not know, fail the
// metadata future with their texts; the data future then never completes
// with a value (its promise is broken with the request). An error response
// carries the framework's text.
TEST(SsiClient, FileHandleAndUnknownResponsesFailTheMetadata)
{
  using RequestT = Request<vyl::xrd::Request, vyl::xrd::Response,
                           vyl::xrd::Data, vyl::xrd::Alert>;
  struct Row {
    XrdSsiRespInfo::Resp_t type;
    std::string error;
  };
  const std::vector<Row> rows = {
    {XrdSsiRespInfo::isFile, "File requests are not implemented."},
    {XrdSsiRespInfo::isHandle, "Detached requests are not implemented."},
    {XrdSsiRespInfo::isNone, "Invalid Response."},
    {XrdSsiRespInfo::isError, "scripted framework error"},
  };

  for (const auto& r : rows) {
    SCOPED_TRACE(r.error);
    auto req = std::make_unique<RequestT>(vyl::xrd::Request(), 16384,
                                          [](const vyl::xrd::Alert&) {});
    // Both futures are taken before the response is processed, and data must outlive the request
    // for the last check.
    auto metadata = req->GetMetadataFuture();
    auto data = req->GetDataFuture();
    XrdSsiErrInfo eInfo;
    // The error info is filled for every row, but its text should surface only for isError; the
    // other kinds have their own messages.
    eInfo.Set("scripted framework error", 5);
    XrdSsiRespInfo rInfo;
    rInfo.rType = r.type;
    EXPECT_TRUE(req->ProcessResponse(eInfo, rInfo));
    // A zero wait only polls: the metadata future must already be complete when ProcessResponse
    // returns.
    ASSERT_EQ(metadata.wait_for(std::chrono::seconds(0)),
              std::future_status::ready);
    std::string error;

    // If get() does not throw, error stays empty and the comparison below fails.
    try {
      metadata.get();
    } catch (const XrdSsiException& e) {
      error = e.what();
    }

    EXPECT_EQ(error, r.error);
    EXPECT_NE(data.wait_for(std::chrono::seconds(0)),
              std::future_status::ready);
    // The check for a pending data future has to come first: destroying the request breaks the
    // promise, which makes the future ready with std::future_error.
    req.reset();
    EXPECT_THROW(data.get(), std::future_error);
  }
}
