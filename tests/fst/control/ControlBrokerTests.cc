// Manager messages through the loopback test broker to a running node: the
// manager's commands are carried out and answered, the same commands from
// another queue are dropped.
#include "tests/fst/node/NodeLauncher.hh"
#include "tests/peers/ServerStart.hh"

#include <gtest/gtest.h>

using kiv::test::NodeLauncher;

namespace {

class ControlBroker : public ::testing::Test {
protected:
  void SetUp() override
  {
    const std::string err = mNode.Start(KIV_NODE_PLUGIN);

    if (err == "exited") {
      FAIL() << "node refused to start:\n" << mNode.Output();
    }

    if (!err.empty()) {
      KIV_SERVER_DID_NOT_START(err);
    }

    const std::string tail = ":" + std::to_string(mNode.Port()) + "/fst";

    for (const auto& s : mNode.Broker().subscriptions()) {
      if (s[0].size() > tail.size() &&
          s[0].compare(s[0].size() - tail.size(), tail.size(), tail) == 0) {
        mQueue = s[0];
      }
    }

    ASSERT_FALSE(mQueue.empty()) << mNode.Output();
  }

  //! Send body to receiver from a client whose queue is sender
  bool SendAs(const std::string& sender, const std::string& receiver,
              const std::string& body)
  {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(mNode.Broker().port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
      close(fd);
      return false;
    }

    std::string hello = "HELLO " + MqEncodeField(sender) + "\n";
    bool ok = ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) ==
              (ssize_t) hello.size();
    char buf[64];
    ok = ok && ::read(fd, buf, sizeof(buf)) > 0; // WELCOME
    const std::string send = "SEND " + MqEncodeField(receiver) + " " +
                             MqEncodeField(body) + "\n";
    ok = ok && ::send(fd, send.data(), send.size(), MSG_NOSIGNAL) ==
         (ssize_t) send.size();
    // the broker has handled the SEND once a later request is answered
    const std::string probe = "HGET " + MqEncodeField("x") + " " +
                              MqEncodeField("y") + "\n";
    ok = ok && ::send(fd, probe.data(), probe.size(), MSG_NOSIGNAL) ==
         (ssize_t) probe.size();
    ok = ok && ::read(fd, buf, sizeof(buf)) > 0;
    close(fd);
    return ok;
  }

  NodeLauncher mNode;
  std::string mQueue;
};

} // namespace

TEST_F(ControlBroker, ManagerRtlogIsAnsweredOtherSendersAreDropped)
{
  // from another node's queue: logged and dropped, never answered
  ASSERT_TRUE(SendAs("/kiv/other:1095/fst", mQueue,
                     "mgm.cmd=rtlog#and#mgm.rtlog.queue=/kiv/other:1095/fst"
                     "#and#mgm.rtlog.lines=10#and#mgm.rtlog.tag=info"));
  EXPECT_TRUE(mNode.WaitForText("dropping manager command from a sender that "
                                "is no manager\" cmd=rtlog sender=\""
                                "/kiv/other:1095/fst\"",
                                std::chrono::seconds(20))) << mNode.Output();
  // from the manager: the recent lines come back to the manager's queue
  ASSERT_TRUE(mNode.Broker().sendMessage(mQueue,
              "mgm.cmd=rtlog#and#mgm.rtlog.queue=/kiv/test/mgm#and#"
              "mgm.rtlog.lines=100#and#mgm.rtlog.tag=err#and#"
              "mgm.rtlog.filter=dropping"));
  std::vector<std::string> reply;

  for (int i = 0; i < 500 && reply.empty(); ++i) {
    for (const auto& s : mNode.Broker().sent()) {
      if (s.size() == 3 && s[0] == mQueue && s[1] == "/kiv/test/mgm") {
        reply = s;
      }
    }

    if (reply.empty()) {
      usleep(20000);
    }
  }

  ASSERT_FALSE(reply.empty()) << mNode.Output();
  EXPECT_NE(reply[2].find("dropping manager command"), std::string::npos)
      << reply[2];
  // nothing was ever sent to the other queue
  for (const auto& s : mNode.Broker().sent()) {
    EXPECT_NE(s[1], "/kiv/other:1095/fst");
  }
}

TEST_F(ControlBroker, ManagerDebugChangesTheLevel)
{
  ASSERT_TRUE(mNode.Broker().sendMessage(mQueue,
              "mgm.cmd=debug#and#mgm.debuglevel=notice"));
  EXPECT_TRUE(mNode.WaitForText("setting debug level to <notice>",
                                std::chrono::seconds(20))) << mNode.Output();
  ASSERT_TRUE(SendAs("/kiv/x/fst", mQueue,
                     "mgm.cmd=debug#and#mgm.debuglevel=debug"));
  EXPECT_TRUE(mNode.WaitForText("cmd=debug sender=\"/kiv/x/fst\"",
                                std::chrono::seconds(20))) << mNode.Output();
  EXPECT_EQ(mNode.Output().find("setting debug level to <debug>"),
            std::string::npos);
}
