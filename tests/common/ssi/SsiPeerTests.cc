// The scalable-service client against a real xrootd server that loads the
// scripted tape-archive service (tests/peers/ssi).
#include "common/xrootd-ssi-protobuf-interface/XrdSsiPbServiceClientSide.hh"
#include "fst/ArchiveNotification.hh"
#include "proto/VylXrd.pb.h"
#include "tests/fst/filemd/TestLog.hh"
#include "tests/peers/ServerFiles.hh"
#include "tests/peers/ServerSanitizer.hh"
#include "tests/peers/Spawn.hh"
#include "tests/peers/XrootdStartEnv.hh"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <regex>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using Client = XrdSsiPb::ServiceClientSide<vyl::xrd::Request, vyl::xrd::Response,
                                           vyl::xrd::Data, vyl::xrd::Alert>;

namespace {

bool Answers(int port)
{
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  close(fd);
  return ok;
}

class SsiPeer : public ::testing::Test {
protected:
  void SetUp() override
  {
#ifdef KIV_PEER_SANITIZED
    GTEST_SKIP() << "the scripted service is instrumented and this build "
                    "has no sanitizer runtime to preload into its server";
#endif
    char tmpl[] = "/tmp/kiv-ssipeer.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    fs::create_directories(dir + "/admin");
    fs::create_directories(dir + "/run");
    // run as uid 2, the server loads its own copy of the service library
    std::string why;
    const std::string svclib =
      testpeers::CopyForServer(KIV_FAKE_VYL_PATH, dir, &why);
    ASSERT_FALSE(svclib.empty()) << why;
    std::ostringstream cfg;
    cfg << "xrd.port any\nall.role server\nall.export /\n"
      << "all.adminpath " << dir << "/admin\nall.pidpath " << dir << "/run\n"
      << "xrootd.fslib -2 libXrdSsi.so\noss.statlib -2 -arevents libXrdSsi.so\n"
      << "ssi.svclib " << svclib << "\nssi.trace debug\n";
    std::ofstream(dir + "/xrd.cfg") << cfg.str();
    chmod(dir.c_str(), 0755);
    std::string chown = "chown -R bin '" + dir + "'";
    ASSERT_EQ(system(chown.c_str()), 0);
    // Every variable that xrootd puts during start-up is there from the
    // start: a putenv that adds a name races with the packaged xrootd's own
    // logger thread (see XrootdStartEnv.hh)
    testpeers::XrootdStart start;
    start.config = dir + "/xrd.cfg";
    start.name = "peer";
    start.logFile = dir + "/xrd.log";
    start.ReadConfig(cfg.str());
    std::vector<std::string> env = testpeers::XrootdStartEnvironment(start);
    env.push_back("KIV_FAKE_VYL_ALERT_GATE=" + AlertGate());
    std::vector<std::string> args = {"xrootd", "-c", start.config, "-l",
                                     start.logFile, "-R", "bin", "-n", "peer"};
    // in a sanitizer build the server runs with the runtime preloaded
    ASSERT_EQ(sanitizer.Apply(dir, args, env), "");
    // spawned, never forked: see tests/peers/Spawn.hh
    pid = testpeers::Spawn({.args = args, .env = env, .dir = dir});
    ASSERT_GT(pid, 0);
    // Wait for the server to print its port, then to accept connections.
    const std::regex done("xrootd peer@[^:]*:([0-9]+) initialization completed");
    for (int i = 0; i < 600 && port == 0; ++i) {
      std::ifstream log(dir + "/peer/xrd.log");
      std::stringstream ss;
      ss << log.rdbuf();
      std::string text = ss.str();
      std::smatch m;
      if (std::regex_search(text, m, done)) {
        port = std::stoi(m[1]);
      } else {
        int st;
        ASSERT_EQ(waitpid(pid, &st, WNOHANG), 0) << "xrootd ended: " << text;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    ASSERT_NE(port, 0);
    for (int i = 0; i < 600 && !Answers(port); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(Answers(port));
  }

  void TearDown() override
  {
    testpeers::StopChild(pid);
    // what the sanitizer reported in the server fails the test
    sanitizer.Check("the scripted tape-archive service");
    if (!dir.empty()) fs::remove_all(dir);
  }

  //! File whose existence lets the scripted service send its alert
  std::string AlertGate() const
  {
    return dir + "/alert.gate";
  }

  //! Times the server told a client to wait for a response ("wtrsp sent"
  //! in the trace the server writes to its log with "ssi.trace debug")
  size_t TimesToldToWait() const
  {
    std::ifstream log(dir + "/peer/xrd.log");
    std::string line;
    size_t n = 0;

    while (std::getline(log, line)) {
      n += line.find("wtrsp sent") != std::string::npos;
    }

    return n;
  }

  //! Open the alert gate once the server has told a client to wait for a
  //! response more often than the before times counted when the request
  //! was sent: only an alert sent from then on reaches the client for sure
  //! (see the scripted service)
  bool OpenAlertGateOnceToldToWait(size_t before) const
  {
    const auto end =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);

    while (TimesToldToWait() <= before) {
      if (std::chrono::steady_clock::now() > end) {
        return false;
      }

      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    std::ofstream(AlertGate()) << "open\n";
    return true;
  }

  vyl::xrd::Request Req(uint64_t fid)
  {
    vyl::xrd::Request r;
    r.mutable_notification()->mutable_file()->set_fid(fid);
    return r;
  }

  std::string dir;
  pid_t pid = -1;
  int port = 0;
  testpeers::ServerSanitizer sanitizer;
};

} // namespace

TEST_F(SsiPeer, MetadataRepliesAndErrorResponses)
{
  XrdSsiPb::Config cfg;
  cfg.set("request_timeout", "60");
  Client client("127.0.0.1:" + std::to_string(port), "/vyl", cfg);

  struct Case {
    uint64_t fid;
    vyl::xrd::Response::ResponseType type;
    std::string id, text;
  } cases[] = {
    {1, vyl::xrd::Response::RSP_SUCCESS, "42", ""},
    {2, vyl::xrd::Response::RSP_ERR_USER, "", "no tape for you"},
    {3, vyl::xrd::Response::RSP_SUCCESS, "", ""},
  };
  for (const auto& c : cases) {
    vyl::xrd::Response rsp;
    std::future<void> data;
    auto* req = client.SendAsync(Req(c.fid), rsp, &data);
    ASSERT_NE(req, nullptr);
    ASSERT_TRUE(data.valid());
    EXPECT_EQ(data.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    data.get();
    delete req;
    EXPECT_EQ(rsp.type(), c.type) << c.fid;
    EXPECT_EQ(rsp.message_txt(), c.text) << c.fid;
    auto it = rsp.xattr().find("sys.vyl.objectstore.id");
    EXPECT_EQ(it == rsp.xattr().end() ? "" : it->second, c.id) << c.fid;
  }

  // An error response fails the call: either the metadata or the data.
  vyl::xrd::Response rsp;
  std::string error;
  try {
    std::future<void> data;
    std::unique_ptr<Client::RequestT> req(client.SendAsync(Req(99), rsp, &data));
    ASSERT_EQ(data.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    data.get();
  } catch (const XrdSsiPb::XrdSsiException& e) {
    error = e.what();
  }
  EXPECT_NE(error.find("unknown fid"), std::string::npos) << error;
}

TEST_F(SsiPeer, AlertsReachTheCallbackAndStreamsWithoutHandlerFailTheData)
{
  XrdSsiPb::Config cfg;
  std::promise<std::string> alerted;
  Client client("127.0.0.1:" + std::to_string(port), "/vyl", cfg,
                [&alerted](const vyl::xrd::Alert& a) {
                  alerted.set_value(a.message_txt());
                });
  {
    // the alert arrives before the metadata; the request ends normally
    vyl::xrd::Response rsp;
    std::future<void> data;
    const size_t told = TimesToldToWait();
    auto sent = std::async(std::launch::async, [&] {
      return std::unique_ptr<Client::RequestT>(
        client.SendAsync(Req(10), rsp, &data));
    });
    ASSERT_TRUE(OpenAlertGateOnceToldToWait(told));
    std::unique_ptr<Client::RequestT> req = sent.get();
    ASSERT_EQ(data.wait_for(std::chrono::seconds(60)),
              std::future_status::ready);
    data.get();
    EXPECT_EQ(rsp.type(), vyl::xrd::Response::RSP_SUCCESS);
    auto text = alerted.get_future();
    ASSERT_EQ(text.wait_for(std::chrono::seconds(60)),
              std::future_status::ready);
    EXPECT_EQ(text.get(), "tape drive busy");
  }
  // a stream response (fid 11) and a data response that carries bytes
  // (fid 12): the metadata arrives, the one framed record (for the stream
  // its length bytes cut 1 + 3 across two chunks) is decoded, and with no
  // data handler defined the data future fails with the decoder's text
  for (const uint64_t fid : {11, 12}) {
    SCOPED_TRACE(fid);
    vyl::xrd::Response rsp;
    std::future<void> data;
    std::unique_ptr<Client::RequestT> req(client.SendAsync(Req(fid), rsp, &data));
    EXPECT_EQ(rsp.type(), vyl::xrd::Response::RSP_SUCCESS);
    ASSERT_EQ(data.wait_for(std::chrono::seconds(60)),
              std::future_status::ready);
    std::string error;

    try {
      data.get();
    } catch (const XrdSsiPb::XrdSsiException& e) {
      error = e.what();
    }

    EXPECT_EQ(error, "Stream/data payload received, but "
                     "IStreamBuffer::DataCallback() has not been defined");
  }
}

TEST_F(SsiPeer, CloseWriteNotificationRoads)
{
  std::string ep = "127.0.0.1:" + std::to_string(port);
  auto ok = kiv::fst::SendClosewNotification(ep, "/vyl", Req(1), "/kiv/f", 60);
  EXPECT_EQ(ok.rc, 0);
  EXPECT_EQ(ok.archive_req_id, "42");

  // an alert of the service is logged by the node at alert level
  kiv::test::LogWatch watch;
  const size_t told = TimesToldToWait();
  auto sent = std::async(std::launch::async, [&] {
    return kiv::fst::SendClosewNotification(ep, "/vyl", Req(10), "/kiv/f", 60);
  });
  ASSERT_TRUE(OpenAlertGateOnceToldToWait(told));
  auto alerted = sent.get();
  EXPECT_EQ(alerted.rc, 0);
  EXPECT_EQ(
    watch.Count(LOG_ALERT, "Alert from VYL with message: tape drive busy"), 1u);

  auto refused = kiv::fst::SendClosewNotification(ep, "/vyl", Req(2), "/kiv/f", 60);
  EXPECT_EQ(refused.rc, 71);
  EXPECT_EQ(refused.errmsg, "no tape for you");
  EXPECT_EQ(refused.logline, "RSP_ERR_USER for file /kiv/f. Reason: no tape for you");

  auto broken = kiv::fst::SendClosewNotification(ep, "/vyl", Req(99), "/kiv/f", 60);
  EXPECT_NE(broken.rc, 0);
  EXPECT_NE(broken.errmsg.find("unknown fid"), std::string::npos) << broken.errmsg;
}
