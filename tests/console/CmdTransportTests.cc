// The command client's two roads to a manager: a ZeroMQ REP peer on an
// ipc:// path in a temporary directory, and the scripted manager (a real
// xrootd loading the test plug-in that serves "/proc/..." opens).
#include "console/commands/FsHelper.hh"
#include "standin/libKivCommon/SymKey.hh"
#include "tests/fst/filemd/resync_MgmPeer.hh"
#include "tests/peers/ServerStart.hh"

#include <XProtocol/XProtocol.hh>
#include <XrdCl/XrdClDefaultEnv.hh>
#include <gtest/gtest.h>
#include <zmq.hpp>

#include <cstdlib>
#include <filesystem>
#include <thread>

using kiv::console::RequestProto;
using kiv::test::MgmPeer;

namespace {

//! Request carried by a "/proc/...?mgm.cmd.proto=<Base64>&..." text
bool DecodeRequest(const std::string& text, RequestProto& req)
{
  const std::string tag = "mgm.cmd.proto=";
  const size_t p = text.find(tag);

  if (p == std::string::npos) {
    return false;
  }

  const size_t from = p + tag.size();
  const size_t to = text.find_first_of("&\n", from);
  std::string bytes;
  return kiv::common::SymKey::Base64Decode(
           text.substr(from, to == std::string::npos ? to : to - from),
           bytes) && req.ParseFromString(bytes);
}

//! A REP socket on ipc://<temp dir>/mgm that answers scripted replies in
//! order and records the requests it got
class ZmqPeer {
public:
  explicit ZmqPeer(std::vector<std::string> replies)
    : mReplies(std::move(replies))
  {
    char tmpl[] = "/tmp/kiv_zmqpeer.XXXXXX";

    if (mkdtemp(tmpl)) {
      mDir = tmpl;
    }

    mEndpoint = "ipc://" + mDir + "/mgm";
    mSock.bind(mEndpoint); // bound before any client connects
    mThread = std::thread([this] { Serve(); });
  }

  ~ZmqPeer()
  {
    Join();
    mSock.close();
    std::error_code ec;
    std::filesystem::remove_all(mDir, ec);
  }

  const std::string& Endpoint() const { return mEndpoint; }
  //! Requests received; waits until every scripted reply went out
  const std::vector<std::string>& Received()
  {
    Join();
    return mReceived;
  }

private:
  void Join()
  {
    if (mThread.joinable()) {
      mThread.join();
    }
  }

  void Serve()
  {
    for (const auto& reply : mReplies) {
      zmq::message_t msg;

      if (!mSock.recv(msg, zmq::recv_flags::none)) {
        return;
      }

      mReceived.push_back(msg.to_string());
      mSock.send(zmq::buffer(reply), zmq::send_flags::none);
    }
  }

  std::vector<std::string> mReplies;
  std::vector<std::string> mReceived;
  std::string mDir;
  std::string mEndpoint;
  zmq::context_t mCtx;
  zmq::socket_t mSock{mCtx, zmq::socket_type::rep};
  std::thread mThread;
};

class NoAuthz : public ::testing::Test {
protected:
  void SetUp() override
  {
    const char* old = getenv("KIVAUTHZ");
    mOld = old ? old : "";
    mHad = old != nullptr;
    unsetenv("KIVAUTHZ");
  }

  void TearDown() override
  {
    if (mHad) {
      setenv("KIVAUTHZ", mOld.c_str(), 1);
    }
  }

  std::string mOld;
  bool mHad = false;
};

} // namespace

using CmdZmq = NoAuthz;

TEST_F(CmdZmq, AdminCommandReachesPeerAndReplyIsSplit)
{
  ZmqPeer peer({"mgm.proc.stdout=dropped 1&mgm.proc.stderr=&mgm.proc.retc=0",
                "mgm.proc.stdout=&mgm.proc.stderr=no such fs"
                "&mgm.proc.retc=2"});
  GlobalOptions opts;
  opts.mMgmUri = peer.Endpoint();
  FsHelper fs(opts);
  ASSERT_TRUE(fs.ParseCommand("dropghosts 12 --fxid 1a"));
  EXPECT_EQ(fs.ExecuteWithoutPrint(false), 0);
  EXPECT_EQ(fs.GetOutcome().result, "dropped 1");
  EXPECT_EQ(fs.GetOutcome().error, "");
  FsHelper other(opts);
  ASSERT_TRUE(other.ParseCommand("dropghosts 99"));
  EXPECT_EQ(other.ExecuteWithoutPrint(false), 2);
  EXPECT_EQ(other.GetOutcome().error, "no such fs");
  ASSERT_EQ(peer.Received().size(), 0u + 2);
  const std::string& first = peer.Received()[0];
  EXPECT_EQ(first, "/proc/admin/?mgm.cmd.proto=" + [&] {
    std::string b64;
    kiv::common::SymKey::ProtobufBase64Encode(&fs.GetRequest(), b64);
    return b64;
  }() + "&xrd.wantprot=sss");
  RequestProto req;
  ASSERT_TRUE(DecodeRequest(first, req));
  EXPECT_EQ(req.fs().dropghosts().fsid(), 12u);
  ASSERT_EQ(req.fs().dropghosts().fids_size(), 1);
  EXPECT_EQ(req.fs().dropghosts().fids(0), 0x1au);
  ASSERT_TRUE(DecodeRequest(peer.Received()[1], req));
  EXPECT_EQ(req.fs().dropghosts().fsid(), 99u);
}

// An endpoint nobody serves: no answer within the time limit is a failure
// (never a success, never a hang)
TEST_F(CmdZmq, NoManagerIsAFailure)
{
  char tmpl[] = "/tmp/kiv_zmqnone.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  GlobalOptions opts;
  opts.mMgmUri = std::string("ipc://") + tmpl + "/nobody";
  FsHelper fs(opts);
  fs.SetZmqTimeoutMs(200);
  ASSERT_TRUE(fs.ParseCommand("dropghosts 1 --fxid 2"));
  EXPECT_EQ(fs.ExecuteWithoutPrint(false), 5);
  EXPECT_EQ(fs.GetOutcome().error, "error: failed to read proc response");
  std::filesystem::remove_all(tmpl);
}

// No manager address at all: the URL names no server, the open fails, the
// command is never reported as done
using CmdNoManager = NoAuthz;

TEST_F(CmdNoManager, NoAddressIsAFailure)
{
  FsHelper fs(GlobalOptions{});
  ASSERT_TRUE(fs.ParseCommand("dropghosts 1 --fxid 1"));
  EXPECT_NE(fs.ExecuteWithoutPrint(false), 0);
  EXPECT_EQ(fs.GetOutcome().error.rfind("error: errc=", 0), 0u)
      << fs.GetOutcome().error;
}

// A ZeroMQ failure other than a time-out is raised with its error number
TEST_F(CmdZmq, BadEndpointRaises)
{
  GlobalOptions opts;
  opts.mMgmUri = "ipc://" + std::string(200, 'x') + "/mgm";
  FsHelper fs(opts);
  ASSERT_TRUE(fs.ParseCommand("dropghosts 1"));

  try {
    fs.ExecuteWithoutPrint(false);
    ADD_FAILURE() << "no exception";
  } catch (const zmq::error_t& e) {
    EXPECT_NE(e.num(), 0);
  }
}

namespace {

class CmdXrd : public NoAuthz {
protected:
  static void SetUpTestSuite()
  {
    // Fail connections to a closed port fast
    auto* env = XrdCl::DefaultEnv::GetEnv();
    env->PutInt("ConnectionWindow", 1);
    env->PutInt("ConnectionRetry", 1);
    env->PutInt("StreamErrorWindow", 0);
    env->PutInt("RequestTimeout", 30);
  }

  void SetUp() override
  {
    NoAuthz::SetUp();
    const std::string err = mPeer.Start();

    if (!err.empty()) {
      KIV_SERVER_DID_NOT_START("scripted manager unavailable: " << err);
    }
  }

  GlobalOptions Opts() const
  {
    GlobalOptions opts;
    opts.mMgmUri = "root://" + mPeer.HostPort();
    return opts;
  }

  MgmPeer mPeer;
};

} // namespace

TEST_F(CmdXrd, ReadsTheVirtualFile)
{
  mPeer.ProcReply("mgm.proc.stdout=ghosts dropped&mgm.proc.stderr="
                  "&mgm.proc.retc=0");
  FsHelper fs(Opts());
  ASSERT_TRUE(fs.ParseCommand("dropghosts 7 --fxid ff"));
  EXPECT_EQ(fs.ExecuteWithoutPrint(false), 0) << fs.GetOutcome().error;
  EXPECT_EQ(fs.GetOutcome().result, "ghosts dropped");
  const std::string log = mPeer.ProcLog();
  EXPECT_EQ(log.rfind("/proc/admin/?mgm.cmd.proto=", 0), 0u) << log;
  RequestProto req;
  ASSERT_TRUE(DecodeRequest(log, req)) << log;
  EXPECT_EQ(req.fs().dropghosts().fsid(), 7u);
  ASSERT_EQ(req.fs().dropghosts().fids_size(), 1);
  EXPECT_EQ(req.fs().dropghosts().fids(0), 0xffu);
}

// A reply longer than one read block arrives whole
TEST_F(CmdXrd, LongReplyInSeveralBlocks)
{
  std::string out;

  for (int i = 0; out.size() < 10000; ++i) {
    out += "line " + std::to_string(i) + "\n";
  }

  mPeer.ProcReply("mgm.proc.stdout=" + out + "&mgm.proc.stderr=warn"
                  "&mgm.proc.retc=3");
  FsHelper fs(Opts());
  ASSERT_TRUE(fs.ParseCommand("ls -l"));
  EXPECT_EQ(fs.ExecuteWithoutPrint(false), 3);
  EXPECT_EQ(fs.GetOutcome().result, out);
  EXPECT_EQ(fs.GetOutcome().error, "warn");
}

// A failed open is the command's failure: the code is the error number of
// the client's status (the server's error code for an error response), the
// text its message
TEST_F(CmdXrd, FailedOpenGivesItsErrorCode)
{
  mPeer.ProcReply("@error 2 no such file system here");
  FsHelper fs(Opts());
  ASSERT_TRUE(fs.ParseCommand("dropghosts 7"));
  EXPECT_EQ(fs.ExecuteWithoutPrint(false), kXR_NotFound);
  const std::string& err = fs.GetOutcome().error;
  EXPECT_EQ(err.rfind("error: errc=" + std::to_string(kXR_NotFound) +
                      " msg=\"", 0), 0u) << err;
  EXPECT_NE(err.find("no such file system here"), std::string::npos) << err;
  EXPECT_EQ(err.back(), '"') << err;
  EXPECT_EQ(fs.GetOutcome().result, "");
}

// A reply without a return code is never taken for a success
TEST_F(CmdXrd, ReplyWithoutReturnCode)
{
  mPeer.ProcReply("mgm.proc.stdout=half");
  FsHelper fs(Opts());
  ASSERT_TRUE(fs.ParseCommand("dropghosts 7"));
  EXPECT_EQ(fs.ExecuteWithoutPrint(false), 22);
  EXPECT_EQ(fs.GetOutcome().error,
            "error: failed to parse response from server");
}

// The authorisation token reaches the manager unchanged
TEST_F(CmdXrd, AuthorisationTokenSent)
{
  setenv("KIVAUTHZ", "tok3n", 1);
  mPeer.ProcReply("mgm.proc.stdout=&mgm.proc.stderr=&mgm.proc.retc=0");
  FsHelper fs(Opts());
  ASSERT_TRUE(fs.ParseCommand("dropghosts 7"));
  EXPECT_EQ(fs.ExecuteWithoutPrint(false), 0) << fs.GetOutcome().error;
  EXPECT_NE(mPeer.ProcLog().find("authz=tok3n"), std::string::npos)
      << mPeer.ProcLog();
}

// No manager behind the address: a failure with a non-zero code
TEST_F(CmdXrd, ManagerDown)
{
  mPeer.Stop();
  FsHelper fs(Opts());
  ASSERT_TRUE(fs.ParseCommand("dropghosts 7"));
  const int rc = fs.ExecuteWithoutPrint(false);
  EXPECT_NE(rc, 0);
  EXPECT_EQ(fs.GetOutcome().error.rfind(
              "error: errc=" + std::to_string(rc) + " msg=\"", 0), 0u)
      << fs.GetOutcome().error;
}
