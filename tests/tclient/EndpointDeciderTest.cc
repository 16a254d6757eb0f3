/*
 * Drives EndpointDecider through its rotation over members and their resolved addresses, using a
 * resolver fed with fixed answers so that no real DNS lookup decides the outcome. Each call for
 * the next endpoint yields an address or gives up, and the tests compare both the address and the
 * recorded log lines. Redirections are registered between calls to see how they cut into the
 * rotation. The last test covers FaultInjector, whose partitions and blackout are reported to an
 * observer that counts the notifications.
 */
#include <gtest/gtest.h>

#include "RecordingLogger.hh"
#include "tclient/EndpointDecider.hh"
#include "tclient/FaultInjector.hh"

using namespace tclient;
using L = LogLevel;

namespace {

ServiceEndpoint ep(const std::string& host, const std::string& ip, int port) {
  return ServiceEndpoint(ProtocolType::kIPv4, SocketType::kStream, ip, port, host);
}

class DeciderTest : public ::testing::Test {
protected:
  RecordingLogger logger;
  // Declared after the logger, whose address it takes, so it is also destroyed first.
  HostResolver resolver{&logger};

  void SetUp() override {
    // A is the one host with two addresses, which lets tests see a member being left halfway.
    // Names not fed here, such as X or R, fail to resolve.
    resolver.feedFake("A", 1, {ep("A", "10.0.0.1", 1), ep("A", "10.0.0.2", 1)});
    resolver.feedFake("B", 2, {ep("B", "10.0.1.1", 2)});
    resolver.feedFake("C", 3, {ep("C", "10.0.2.1", 3)});
    resolver.feedFake("D", 4, {ep("D", "10.0.3.1", 4)});
  }

  // Next address as "host/ip", or "none".
  static std::string next(EndpointDecider& d) {
    ServiceEndpoint out;
    if (!d.getNextEndpoint(out)) return "none";
    return out.getOriginalHostname() + "/" + out.getPrintableAddress();
  }

  // Expected warning for one host that does not resolve; hostPort is written as in "X:9".
  static LoggedLine warnFail(const std::string& hostPort) {
    return {L::kWarn, "getNextEndpoint",
            "DNS resolution of " + hostPort + " failed: (2): Unable to resolve"};
  }
  static LoggedLine giveUp() {
    return {L::kError, "getNextEndpoint",
            "Unable to resolve any endpoints, possible trouble with DNS"};
  }
};

}  // namespace

TEST_F(DeciderTest, RotationOrderAndFullCircleLatch) {
  struct Step {
    std::string address;
    bool latchAfter;
  };
  // Each step holds the expected address and the state of madeFullCircle right after that call.
  // With A and B the flag turns true on the third call, once both addresses of A and the one of B
  // were offered, and it stays true when A comes round again.
  struct Case {
    const char* name;
    Members members;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"twoSingleAddressMembers",
       Members({Endpoint("B", 2), Endpoint("C", 3)}),
       {{"B/10.0.1.1", false}, {"C/10.0.2.1", true}, {"B/10.0.1.1", true}, {"C/10.0.2.1", true}}},
      {"multiAddressMember",
       Members({Endpoint("A", 1), Endpoint("B", 2)}),
       {{"A/10.0.0.1", false}, {"A/10.0.0.2", false}, {"B/10.0.1.1", true}, {"A/10.0.0.1", true}}},
      {"singleMemberSingleAddress", Members("B", 2), {{"B/10.0.1.1", true}, {"B/10.0.1.1", true}}},
      {"singleMemberTwoAddresses", Members("A", 1),
       {{"A/10.0.0.1", false}, {"A/10.0.0.2", true}}},
  };
  for (const auto& c : cases) {
    EndpointDecider d(&logger, &resolver, c.members);
    EXPECT_FALSE(d.madeFullCircle());
    for (size_t i = 0; i < c.steps.size(); i++) {
      EXPECT_EQ(next(d), c.steps[i].address) << c.name << " step " << i;
      EXPECT_EQ(d.madeFullCircle(), c.steps[i].latchAfter) << c.name << " step " << i;
    }
    // Plain rotation must log nothing. Taking the lines also empties the logger, so the next case
    // starts with none.
    EXPECT_TRUE(logger.take().empty()) << c.name;
  }
}

TEST_F(DeciderTest, UnresolvableMemberIsSkippedWithWarning) {
  EndpointDecider d(&logger, &resolver, Members({Endpoint("X", 9), Endpoint("B", 2)}));
  EXPECT_EQ(next(d), "B/10.0.1.1");
  EXPECT_EQ(logger.take(), std::vector<LoggedLine>{warnFail("X:9")});
  // One call was enough for the full circle: X failed and B, the last member, had a single
  // address.
  EXPECT_TRUE(d.madeFullCircle());
}

TEST_F(DeciderTest, AllMembersFailing) {
  EndpointDecider d(&logger, &resolver,
                    Members({Endpoint("X", 1), Endpoint("Y", 2), Endpoint("Z", 3)}));
  // A single call tries X, Y and Z once each, then gives up instead of looping on.
  EXPECT_EQ(next(d), "none");
  EXPECT_TRUE(d.madeFullCircle());
  EXPECT_EQ(logger.take(),
            (std::vector<LoggedLine>{warnFail("X:1"), warnFail("Y:2"), warnFail("Z:3"), giveUp()}));
}

TEST_F(DeciderTest, EmptyMembersGiveUpAtOnce) {
  EndpointDecider d(&logger, &resolver, Members());
  EXPECT_EQ(next(d), "none");
  EXPECT_TRUE(d.madeFullCircle());
  EXPECT_EQ(logger.take(), std::vector<LoggedLine>{giveUp()});
  // A redirect still works with no members.
  d.registerRedirection(Endpoint("C", 3));
  EXPECT_EQ(next(d), "C/10.0.2.1");
  // The redirection served one call only, and there are no members to fall back on.
  EXPECT_EQ(next(d), "none");
}

TEST_F(DeciderTest, RedirectGoesFirstThenRotationContinues) {
  EndpointDecider d(&logger, &resolver, Members({Endpoint("B", 2), Endpoint("D", 4)}));
  EXPECT_EQ(next(d), "B/10.0.1.1");
  d.registerRedirection(Endpoint("C", 3));
  EXPECT_EQ(next(d), "C/10.0.2.1");
  EXPECT_EQ(logger.take(),
            (std::vector<LoggedLine>{{L::kInfo, "getNext", "Received redirection to C:3"}}));
  // The redirection did not use up a turn: D follows B just as it would have without it.
  EXPECT_EQ(next(d), "D/10.0.3.1");
  EXPECT_EQ(next(d), "B/10.0.1.1");
}

TEST_F(DeciderTest, RedirectDropsRemainingAddresses) {
  EndpointDecider d(&logger, &resolver, Members({Endpoint("A", 1), Endpoint("B", 2)}));
  EXPECT_EQ(next(d), "A/10.0.0.1");
  d.registerRedirection(Endpoint("C", 3));  // a2 is not offered again
  EXPECT_EQ(next(d), "C/10.0.2.1");
  EXPECT_EQ(next(d), "B/10.0.1.1");
  // The circle counts as complete although the second address of A was dropped.
  EXPECT_TRUE(d.madeFullCircle());
}

TEST_F(DeciderTest, FailingRedirectWithFailingMembersLowersTheLimit) {
  EndpointDecider d(&logger, &resolver,
                    Members({Endpoint("X", 1), Endpoint("Y", 2), Endpoint("Z", 3)}));
  // The failed redirection counts as one of the three tries a call has with three members, so R, X
  // and Y are tried and Z is not reached.
  d.registerRedirection(Endpoint("R", 7));
  EXPECT_EQ(next(d), "none");
  EXPECT_EQ(logger.take(), (std::vector<LoggedLine>{
                               {L::kInfo, "getNext", "Received redirection to R:7"},
                               warnFail("R:7"), warnFail("X:1"), warnFail("Y:2"), giveUp()}));
  // The rotation stands at Z now.
  EXPECT_EQ(next(d), "none");
  EXPECT_EQ(logger.take(), (std::vector<LoggedLine>{warnFail("Z:3"), warnFail("X:1"),
                                                     warnFail("Y:2"), giveUp()}));
}

TEST_F(DeciderTest, InvalidRedirectIsIgnored) {
  EndpointDecider d(&logger, &resolver, Members("B", 2));
  // Port 0 makes the endpoint invalid. The missing "Received redirection" line shows that it was
  // dropped rather than tried and failed.
  d.registerRedirection(Endpoint("C", 0));
  EXPECT_EQ(next(d), "B/10.0.1.1");
  EXPECT_TRUE(logger.take().empty());
}

TEST_F(DeciderTest, LogLevelGatesLines) {
  // At kError the redirection line and the warnings are held back, leaving the final error.
  RecordingLogger quiet(L::kError);
  EndpointDecider d(&quiet, &resolver, Members({Endpoint("X", 1)}));
  d.registerRedirection(Endpoint("Y", 2));
  EXPECT_EQ(next(d), "none");
  EXPECT_EQ(quiet.take(), std::vector<LoggedLine>{giveUp()});

  // A null logger is allowed, and the call still ends with no endpoint.
  EndpointDecider silent(nullptr, &resolver, Members({Endpoint("X", 1)}));
  EXPECT_EQ(next(silent), "none");
}

namespace {
struct CountingObserver : FaultInjectionObserver {
  int notifications = 0;
  void notifyFaultInjectionsUpdated() override { notifications++; }
};
}  // namespace

TEST(FaultInjector, Bookkeeping) {
  CountingObserver client;
  FaultInjector fi(client);
  Endpoint a("a", 1), b("b", 2);
  EXPECT_FALSE(fi.hasPartition(a));

  fi.addPartition(a);
  fi.addPartition(a);
  // Adding the same partition twice notifies once, as only the first call changes anything.
  EXPECT_EQ(client.notifications, 1);
  EXPECT_TRUE(fi.hasPartition(a));
  EXPECT_FALSE(fi.hasPartition(b));
  EXPECT_FALSE(fi.hasPartition(Endpoint("a", 2)));

  fi.enforceTotalBlackout();
  fi.enforceTotalBlackout();
  EXPECT_EQ(client.notifications, 2);
  // During a blackout every endpoint asked about counts as partitioned, even one never added.
  EXPECT_TRUE(fi.hasPartition(b));
  EXPECT_TRUE(fi.hasPartition(Endpoint("anything", 5)));

  fi.liftTotalBlackout();
  EXPECT_EQ(client.notifications, 2);
  // Lifting the blackout leaves single partitions in place: a was added before it and is still cut
  // off.
  EXPECT_TRUE(fi.hasPartition(a));
  EXPECT_FALSE(fi.hasPartition(b));

  fi.addPartition(b);
  fi.healPartition(a);
  EXPECT_FALSE(fi.hasPartition(a));
  EXPECT_TRUE(fi.hasPartition(b));
  fi.healAllPartitions();
  EXPECT_FALSE(fi.hasPartition(b));
  // Only the new partition b raised the count from 2 to 3; healing, like lifting the blackout,
  // does not notify.
  EXPECT_EQ(client.notifications, 3);
}
