// Manager calls of the node object against the scripted manager (a real
// xrootd with the test plug-in): the bracket-tag table, replies, the
// address rules and the transport retry.
#include "fst/Config.hh"
#include "fst/OpenOpaque.hh"
#include "fst/node/XrdFstOfs.hh"
#include "tests/fst/filemd/TestLog.hh"
#include "tests/fst/filemd/resync_MgmPeer.hh"
#include "tests/peers/PortReservation.hh"
#include "tests/peers/ServerStart.hh"

#include <XrdCl/XrdClDefaultEnv.hh>
#include <XrdOuc/XrdOucErrInfo.hh>
#include <XrdSys/XrdSysError.hh>
#include <XrdSys/XrdSysLogger.hh>

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <thread>

extern XrdSysError OfsEroute;

using kiv::fst::gConfig;
using kiv::fst::gOFS;
using kiv::fst::XrdFstOfs;

namespace {

// The test framework runs this once before the first test, so the client settings are in place
// before any test opens a connection.
struct ClientSetup : ::testing::Environment {
  void SetUp() override
  {
    OfsEroute.logger(&mLogger);
    // A refused connection fails at once instead of after the client's
    // reconnection window
    XrdCl::DefaultEnv::GetEnv()->PutInt("ConnectionWindow", 1);
    XrdCl::DefaultEnv::GetEnv()->PutInt("ConnectionRetry", 1);
    // and a failed stream may be tried again one second later (the client's
    // default keeps it failed for half an hour)
    XrdCl::DefaultEnv::GetEnv()->PutInt("StreamErrorWindow", 1);
  }
  XrdSysLogger mLogger;
};
// Registration has to happen before the tests are run, so it is done while the static objects are
// initialised. The framework takes ownership of the environment and deletes it.
const auto* sSetup = ::testing::AddGlobalTestEnvironment(new ClientSetup);

} // namespace

// When a message holds several tags, a fixed ranking decides and not their place in the text:
// ENOTCONN beats EIDRM in either order, and EPROTO beats ENOTCONN but yields to EREMCHG. A tag
// counts only with its brackets and in upper case, and a message without one gives 0.
TEST(CallManager, TagTable)
{
  struct Case {
    const char* msg;
    int code;
  } cases[] = {
    {"[EREMCHG] replica changed", EREMCHG},
    {"[EPROTO] x", EPROTO},
    {"[EIDRM] gone", EIDRM},
    {"[EBADE] x", EBADE},
    {"[EBADR] x", EBADR},
    {"[EINVAL] x", EINVAL},
    {"[EADV] x", EADV},
    {"[EAGAIN] x", EAGAIN},
    {"[ENOTCONN] x", ENOTCONN},
    {"[EIDRM] and [ENOTCONN]", ENOTCONN},
    {"[ENOTCONN] then [EIDRM]", ENOTCONN},
    {"[EINVAL] [EAGAIN]", EAGAIN},
    {"[EAGAIN] [EINVAL]", EAGAIN},
    {"[EPROTO] [EREMCHG]", EREMCHG},
    {"[EPROTO] [ENOTCONN]", EPROTO},
    {"[EIDRM] [EBADE]", EBADE},
    {"EREMCHG without brackets", 0},
    {"[eremchg]", 0},
    {"plain failure", 0},
    {"", 0},
  };

  for (const auto& c : cases) {
    EXPECT_EQ(XrdFstOfs::ManagerErrorCode(c.msg), c.code) << c.msg;
  }
}

// A query is repeated only if the caller asked for it, gave no timeout, and the client code lies
// from 100 to 300, both ends included. Codes 99 and 301 fall just outside, and a timeout of 30
// rules out a code that would otherwise qualify.
TEST(CallManager, RetryRule)
{
  struct Case {
    bool retry;
    uint32_t code;
    unsigned short timeout;
    bool again;
  } cases[] = {
    {true, 100, 0, true}, {true, 108, 0, true}, {true, 300, 0, true},
    {true, 99, 0, false}, {true, 301, 0, false}, {true, 400, 0, false},
    {true, 108, 30, false}, {false, 108, 0, false},
  };

  for (const auto& c : cases) {
    EXPECT_EQ(XrdFstOfs::RetryManagerQuery(c.retry, c.code, c.timeout),
              c.again) << c.retry << " " << c.code << " " << c.timeout;
  }
}

// The value is replaced by its length and the key stays readable, so cap.msg=12345 becomes
// cap.msg=<masked:5>. Keys that are not secret keep their values, and a query without secrets
// comes back unchanged.
TEST(CallManager, SecretsAreMaskedForLogs)
{
  EXPECT_EQ(kiv::fst::MaskOpaque("/?cap.sym=abc&mgm.fid=1&cap.msg=12345"
                                 "&authz=tok&mgm.obfuscate.key=k"),
            "/?cap.sym=<masked:3>&mgm.fid=1&cap.msg=<masked:5>"
            "&authz=<masked:3>&mgm.obfuscate.key=<masked:1>");
  EXPECT_EQ(kiv::fst::MaskOpaque("/?mgm.pcmd=commit&mgm.size=5"),
            "/?mgm.pcmd=commit&mgm.size=5");
}

// Each test gets a manager of its own, so neither the rules nor the recorded queries of one test
// carry over to the next. Start returns an error text, which is empty on success.
class CallManagerPeer : public ::testing::Test {
protected:
  void SetUp() override
  {
    const std::string err = mPeer.Start();

    if (!err.empty()) {
      KIV_SERVER_DID_NOT_START(err);
    }
  }

  kiv::test::MgmPeer mPeer;
};

TEST_F(CallManagerPeer, RepliesAndTagsOfEveryCommand)
{
  // A rule names the command, the text to match or a star, and the answer. The event rule for one
  // file stands before the star rule for the same command, so file 4 gets the tagged error and
  // file 9 the untagged one.
  mPeer.Rules(
    "commit mgm.fid=00000001 ok committed\n"
    "commit mgm.fid=00000002 error 5 commit refused [EREMCHG] replica moved\n"
    "drop mgm.fid=00000003 error 5 [EIDRM] gone [ENOTCONN] later\n"
    "adjustreplica * error 22 adjust failed [EPROTO] [ENOTCONN]\n"
    "event mgm.fid=00000004 error 5 [EINVAL] then [EAGAIN]\n"
    "event * error 5 untagged failure\n"
    "query2delete * file deletions.bin\n"
    "getfmd * ok fmd reply\n"
    "drop mgm.fid=00000005 empty\n");
  mPeer.PutFile("deletions.bin", "binary\n\x01reply");
  struct Case {
    const char* query;
    int rc;
    // The code expected in the error object comes from the tag and not from the number the manager
    // sent: adjustreplica fails with 22 but reports EPROTO. An error without a known tag becomes
    // ECOMM.
    int code;
    const char* reply;
  } cases[] = {
    {"/?mgm.pcmd=commit&mgm.fid=00000001&mgm.size=10", 0, 0, "committed"},
    {"/?mgm.pcmd=commit&mgm.fid=00000002", SFS_ERROR, EREMCHG, ""},
    {"/?mgm.pcmd=drop&mgm.fid=00000003", SFS_ERROR, ENOTCONN, ""},
    {"/?mgm.pcmd=adjustreplica&mgm.fid=00000003", SFS_ERROR, EPROTO, ""},
    {"/?mgm.pcmd=event&mgm.fid=00000004", SFS_ERROR, EAGAIN, ""},
    {"/?mgm.pcmd=event&mgm.fid=00000009", SFS_ERROR, ECOMM, ""},
    {"/?mgm.pcmd=query2delete&mgm.target.nodename=n", 0, 0, "binary\n\x01reply"},
    {"/?mgm.pcmd=getfmd&mgm.getfmd.fid=7", 0, 0, "fmd reply"},
    // a success without data reads as the empty text
    {"/?mgm.pcmd=drop&mgm.fid=00000005", 0, 0, ""},
  };
  const std::string mgr = mPeer.HostPort();

  for (const auto& c : cases) {
    XrdOucErrInfo error;
    XrdOucString q = c.query;
    // The preset text tells two outcomes apart: a failed call leaves the reply alone, while a
    // success without data replaces it with the empty text.
    XrdOucString reply = "<unchanged>";
    // untagged failures are not retried even with retry set: the manager
    // answered (client code 400)
    const int rc = gOFS.CallManager(&error, "/kiv/file", mgr.c_str(), q,
                                    &reply, 0, false, true);
    EXPECT_EQ(rc, c.rc) << c.query;
    EXPECT_EQ(error.getErrInfo(), c.code) << c.query;

    if (c.rc == 0) {
      EXPECT_STREQ(reply.c_str(), c.reply) << c.query;
    } else {
      EXPECT_STREQ(reply.c_str(), "<unchanged>") << c.query;
      // the error text names the manager's message and the target
      const std::string text = error.getErrText();
      EXPECT_NE(text.find("/kiv/file"), std::string::npos) << text;
    }
  }

  // the manager saw every query once, as sent
  const std::string log = mPeer.Queries();

  for (const auto& c : cases) {
    EXPECT_NE(log.find(std::string(c.query) + "\n"), std::string::npos)
        << c.query << "\n" << log;
  }

  // Together with the search above, a count equal to the number of cases rules out a repeated
  // query, since a retry would add a line.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'),
            (long)(sizeof(cases) / sizeof(cases[0])));
}

// The node keeps its manager file-system objects for later calls: calls
// that alternate between two managers on one thread each reach the manager
// they name, and a manager's refusal is its own
TEST_F(CallManagerPeer, AlternatingManagersEachGetTheirOwnQueries)
{
  kiv::test::MgmPeer other;
  const std::string err = other.Start();

  if (!err.empty()) {
    KIV_SERVER_DID_NOT_START(err);
  }

  mPeer.Rules("commit * ok first\n");
  other.Rules("commit mgm.fid=00000003 error 5 [EIDRM] gone\n"
              "commit * ok second\n");
  const std::string managers[] = {mPeer.HostPort(), other.HostPort()};

  // Even numbers go to the first manager and odd ones to the second, whose first rule refuses
  // number 3. Number 5 goes to that manager again and must succeed, so the refusal must not spoil
  // later calls to it.
  for (int i = 0; i < 6; ++i) {
    char query[64];
    snprintf(query, sizeof(query), "/?mgm.pcmd=commit&mgm.fid=%08x", i);
    XrdOucString q = query;
    XrdOucString reply;
    XrdOucErrInfo error;
    const int rc = gOFS.CallManager(&error, "/x", managers[i % 2].c_str(), q,
                                    &reply);

    if (i == 3) {
      // the refusal came from the other manager's rules, not from a kept
      // connection to the first
      EXPECT_EQ(rc, SFS_ERROR);
      EXPECT_EQ(error.getErrInfo(), EIDRM);
    } else {
      EXPECT_EQ(rc, 0) << query;
      EXPECT_STREQ(reply.c_str(), i % 2 ? "second" : "first") << query;
    }
  }

  // Each manager's record holds exactly its own three queries in the order of the calls, so none
  // was sent to the wrong one or sent twice.
  EXPECT_EQ(mPeer.Queries(), "/?mgm.pcmd=commit&mgm.fid=00000000\n"
                             "/?mgm.pcmd=commit&mgm.fid=00000002\n"
                             "/?mgm.pcmd=commit&mgm.fid=00000004\n");
  EXPECT_EQ(other.Queries(), "/?mgm.pcmd=commit&mgm.fid=00000001\n"
                             "/?mgm.pcmd=commit&mgm.fid=00000003\n"
                             "/?mgm.pcmd=commit&mgm.fid=00000005\n");
}

TEST_F(CallManagerPeer, NodeManagerWhenNoneGivenAndOnceRules)
{
  mPeer.Rules("commit * once error 5 [EBADR] busy\n"
              "commit * ok second\n");
  gConfig.SetManager(mPeer.HostPort());
  XrdOucString q = "/?mgm.pcmd=commit&mgm.fid=0000000a";
  XrdOucString reply;
  XrdOucErrInfo error;
  // With no manager given, the address comes from the node's configuration. The first rule answers
  // a single time, so the same query is refused with EBADR here and gets the second rule's reply
  // in the next call. The path may be null as well.
  EXPECT_EQ(gOFS.CallManager(&error, nullptr, nullptr, q, &reply), SFS_ERROR);
  EXPECT_EQ(error.getErrInfo(), EBADR);
  XrdOucErrInfo error2;
  EXPECT_EQ(gOFS.CallManager(&error2, nullptr, nullptr, q, &reply), 0);
  EXPECT_STREQ(reply.c_str(), "second");
  // without a reply text wanted
  EXPECT_EQ(gOFS.CallManager(&error2, nullptr, nullptr, q), 0);
  // The configuration is shared by all tests of the process, so the address of this test's manager
  // is cleared before that manager goes away.
  gConfig.SetManager("");
}

TEST(CallManager, InvalidAddressLeavesTheErrorObject)
{
  gConfig.SetManager("");
  XrdOucErrInfo error;
  error.setErrInfo(1234, "before");
  XrdOucString q = "/?mgm.pcmd=commit";
  // With neither an argument nor a configured manager the call returns EINVAL itself instead of
  // SFS_ERROR, and the error object keeps the values set above. A caller has to look at the return
  // value to notice this case.
  EXPECT_EQ(gOFS.CallManager(&error, "/x", nullptr, q), EINVAL);
  EXPECT_EQ(error.getErrInfo(), 1234);
  EXPECT_STREQ(error.getErrText(), "before");
}

TEST(CallManager, UnreachableManagerWithoutRetryIsCommunicationError)
{
  testpeers::PortReservation port; // held, never listening: refused
  ASSERT_GT(port.port(), 0);
  const std::string mgr = "127.0.0.1:" + std::to_string(port.port());
  // Both cases fail at the first refused connection: one does not ask for a retry, and the other
  // does but has a timeout of 5, which switches retrying off.
  struct Case {
    bool retry;
    unsigned short timeout;
  } cases[] = {{false, 0}, {true, 5}};

  for (const auto& c : cases) {
    XrdOucErrInfo error;
    XrdOucString q = "/?mgm.pcmd=commit";
    EXPECT_EQ(gOFS.CallManager(&error, "/x", mgr.c_str(), q, nullptr,
                               c.timeout, false, c.retry), SFS_ERROR);
    EXPECT_EQ(error.getErrInfo(), ECOMM);
  }
}

TEST(CallManager, TransportFailuresAreRetriedUntilTheManagerAnswers)
{
  testpeers::PortReservation port;
  ASSERT_GT(port.port(), 0);
  kiv::test::MgmPeer peer;
  peer.Rules("commit * ok late\n");
  kiv::test::LogWatch logs;
  const std::string mgr = "127.0.0.1:" + std::to_string(port.port());
  // The call blocks until a manager answers, so it runs on its own thread while this one starts
  // the manager. It keeps its error object, query and reply to itself and hands back copies.
  auto call = std::async(std::launch::async, [&]() {
    XrdOucErrInfo error;
    XrdOucString q = "/?mgm.pcmd=commit&cap.msg=secret";
    XrdOucString reply;
    const int rc = gOFS.CallManager(&error, "/x", mgr.c_str(), q, &reply, 0,
                                    false, true);
    return std::make_pair(rc, std::string(reply.c_str() ? reply.c_str() : ""));
  });

  // The call waits for the manager: start it after the first retry
  while (!logs.Has(LOG_INFO, "msg=\"retry query\"")) {
    // The wait doubles as the polling interval. Should the call return before any retry was
    // logged, the test fails here with the log instead of looping forever.
    ASSERT_NE(call.wait_for(std::chrono::milliseconds(50)),
              std::future_status::ready) << logs.Dump();
  }

  // Uses the very port that refused so far, because the waiting call was given this address and
  // keeps trying it.
  const std::string err = peer.Start(port.port());
  ASSERT_EQ(err, "");
  const auto [rc, reply] = call.get();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(reply, "late");
  EXPECT_TRUE(logs.Has(LOG_ERR, "msg=\"query error\""));
  // the secret of the query never reaches the log
  EXPECT_EQ(logs.Dump().find("secret"), std::string::npos);
  // The masked form proves that the query was logged at all. Without it, the missing secret could
  // just mean that nothing was written. The number 6 is the length of the word.
  EXPECT_NE(logs.Dump().find("cap.msg=<masked:6>"), std::string::npos);
}

TEST_F(CallManagerPeer, PooledConnectionOnlyWithThePoolVariable)
{
  mPeer.Rules("commit * ok pooled\n");
  gOFS.mMgmXrdPool = std::make_unique<kiv::common::XrdConnPool>(true, 2);
  const std::string mgr = mPeer.HostPort();
  // The pool is used only when the variable is set and the caller allows it. Dropping either one
  // gives the same reply over a connection without the pool.
  struct Case {
    bool env;
    bool use_pool;
    bool pooled;
  } cases[] = {{true, true, true}, {false, true, false}, {true, false, false}};

  for (const auto& c : cases) {
    if (c.env) {
      setenv("KIV_FST_CALL_MANAGER_XRD_POOL", "1", 1);
    } else {
      unsetenv("KIV_FST_CALL_MANAGER_XRD_POOL");
    }

    kiv::test::LogWatch logs;
    XrdOucErrInfo error;
    XrdOucString q = "/?mgm.pcmd=commit&mgm.fid=1";
    XrdOucString reply;
    EXPECT_EQ(gOFS.CallManager(&error, "/x", mgr.c_str(), q, &reply, 0,
                               c.use_pool, false), 0);
    EXPECT_STREQ(reply.c_str(), "pooled");
    // A pooled connection carries its number as the user name in the url, here 1. This makes the
    // log line enough to tell the two kinds apart, as the reply is the same for both.
    EXPECT_EQ(logs.Has(LOG_INFO, "msg=\"using url=root://1@" + mgr +
                       "//dummy?xrd.wantprot=sss\""), c.pooled)
        << logs.Dump();
  }

  // the connection id went back to the pool: the least used is 1 again
  EXPECT_EQ(gOFS.mMgmXrdPool->Assign(), 1u);
  // The variable and the pool belong to the whole process, so both are removed or later calls
  // could go through this pool.
  unsetenv("KIV_FST_CALL_MANAGER_XRD_POOL");
  gOFS.mMgmXrdPool.reset();
}

TEST_F(CallManagerPeer, RetriesFollowTheNodesManager)
{
  mPeer.Rules("commit * ok moved\n");
  testpeers::PortReservation dead;
  ASSERT_GT(dead.port(), 0);
  gConfig.SetManager("127.0.0.1:" + std::to_string(dead.port()));
  kiv::test::LogWatch logs;
  auto call = std::async(std::launch::async, []() {
    XrdOucErrInfo error;
    XrdOucString q = "/?mgm.pcmd=commit&mgm.fid=2";
    XrdOucString reply;
    // The manager argument is null, so the address is taken from the configuration. It must be
    // read again for each retry, or the call would keep trying the dead address and never return.
    const int rc = gOFS.CallManager(&error, "/x", nullptr, q, &reply, 0,
                                    false, true);
    return std::make_pair(rc, std::string(reply.c_str() ? reply.c_str() : ""));
  });

  // Waits until the dead address has failed once and a retry is logged, so the configuration
  // changes while the call is under way and not before it.
  while (!logs.Has(LOG_INFO, "msg=\"retry query\"")) {
    ASSERT_NE(call.wait_for(std::chrono::milliseconds(50)),
              std::future_status::ready) << logs.Dump();
  }

  // the manager moves during the outage: the next retry asks the new one
  gConfig.SetManager(mPeer.HostPort());
  const auto [rc, reply] = call.get();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(reply, "moved");
  gConfig.SetManager("");
}
