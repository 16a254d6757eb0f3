// Shared transfer queues kept by the loopback test broker: entries the
// manager side queues reach the node's copy, are taken in sequence order and
// disappear at the broker once taken.
#include "standin/libKivCommon/SharedTransferQueue.hh"
#include "standin/libXrdMqClient/XrdMqMessaging.hh"
#include "tests/peers/MqBroker.hh"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using kiv::common::MakeSharedTransferQueue;
using kiv::common::TransferEntryBefore;

namespace {

using namespace std::chrono_literals;

class SharedTxQueue : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_TRUE(broker.start(KIV_MQ_BROKER));
    ASSERT_TRUE(client.AddBroker(broker.url("/kiv/node1:1095/fst")));
    ASSERT_TRUE(client.Connect());
    som.SetClient(&client);
    realm = std::make_unique<kiv::mq::MessagingRealm>(&som, nullptr, &client,
            nullptr);
  }

  //! Apply broker updates until queue holds n entries (10 s at most)
  bool WaitSize(kiv::common::TransferQueue& q, size_t n)
  {
    for (int i = 0; i < 1000; ++i) {
      while (XrdMqMessage* m = client.RecvMessage()) {
        std::unique_ptr<XrdMqMessage> own(m);
        std::string error;
        som.ParseEnvMessage(m, error);
      }

      if (q.Size() == n) {
        return true;
      }

      std::this_thread::sleep_for(10ms);
    }

    return false;
  }

  //! Wait until the broker no longer holds key of subject
  bool WaitGone(const std::string& subject, const std::string& key)
  {
    std::string v;

    for (int i = 0; i < 500; ++i) {
      if (!broker.hget(subject, key, v)) {
        return true;
      }

      std::this_thread::sleep_for(20ms);
    }

    return false;
  }

  testpeers::MqBroker broker;
  XrdMqClient client;
  XrdMqSharedObjectManager som;
  std::unique_ptr<kiv::mq::MessagingRealm> realm;
};

} // namespace

TEST(SharedTxQueueOrder, DecimalKeysByValueBeforeOthers)
{
  struct Case {
    const char* a;
    const char* b;
    bool before;
  } cases[] = {
    {"2", "10", true}, {"10", "2", false}, {"9", "9", false},
    {"007", "8", true}, {"10", "x", true}, {"x", "10", false},
    {"a", "b", true}, {"99999999999999999999999", "100000000000000000000000", true},
    {"01", "1", true}, {"1", "01", false},
  };

  for (const auto& c : cases) {
    EXPECT_EQ(TransferEntryBefore(c.a, c.b), c.before) << c.a << " " << c.b;
  }
}

TEST(SharedTxQueueOrder, WithoutRealmTheQueueIsInMemory)
{
  auto q = MakeSharedTransferQueue("/kiv/n:1/fst/gw/txqueue/txq", nullptr, true);
  EXPECT_EQ(q->Size(), 0u);
  EXPECT_EQ(q->Get(), nullptr);
  q->Add("a=1");
  q->Add("b=2");
  EXPECT_EQ(q->Get()->GetDescription(), "a=1");
  EXPECT_EQ(q->Get()->GetDescription(), "b=2");
  EXPECT_EQ(q->getQueuePath(), "/kiv/n:1/fst/gw/txqueue/txq");
}

TEST_F(SharedTxQueue, ManagerEntriesAreTakenInOrderAndRemovedAtTheBroker)
{
  const std::string subject = "/kiv/node1:1095/fst/gw/txqueue/txq";
  auto q = MakeSharedTransferQueue(subject, realm.get(), true);
  {
    std::shared_lock<std::shared_mutex> lock(som.HashMutex);
    ASSERT_NE(som.GetQueue(subject), nullptr);
    ASSERT_TRUE(som.GetQueue(subject)->BroadcastRequest("/kiv/*/mgm"));
  }
  // the manager queues four descriptions; one of them is withdrawn again
  ASSERT_TRUE(broker.hset(subject, "10", "tx.id=10&source.url=root://a//x"));
  ASSERT_TRUE(broker.hset(subject, "9", "tx.id=9"));
  ASSERT_TRUE(broker.hset(subject, "x", "tx.id=99"));
  ASSERT_TRUE(broker.hset(subject, "2", "tx.id=2"));
  ASSERT_TRUE(broker.hset(subject, "5", "tx.id=5"));
  ASSERT_TRUE(WaitSize(*q, 5));
  ASSERT_TRUE(broker.hdel(subject, "5"));
  ASSERT_TRUE(WaitSize(*q, 4));
  const char* expected[][2] = {{"2", "tx.id=2"}, {"9", "tx.id=9"},
    {"10", "tx.id=10&source.url=root://a//x"}, {"x", "tx.id=99"}
  };

  for (const auto& e : expected) {
    auto job = q->Get();
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->GetDescription(), e[1]);
    // taken here means gone at the broker: the manager sees it taken and a
    // new broadcast request does not bring it back
    EXPECT_TRUE(WaitGone(subject, e[0])) << e[0];
  }

  EXPECT_EQ(q->Size(), 0u);
  EXPECT_EQ(q->Get(), nullptr);
  // the queue's own Add stands for the manager: the next sequence number
  q->Add("tx.id=11");
  std::string v;
  EXPECT_TRUE(broker.waitValue(subject, "1", v));
  EXPECT_EQ(v, "tx.id=11");
}

TEST_F(SharedTxQueue, WithoutBroadcastTheBrokerKeepsTheEntry)
{
  const std::string subject = "/kiv/node1:1095/fst/data01/txqueue/balanceq";
  auto q = MakeSharedTransferQueue(subject, realm.get(), false);
  {
    std::shared_lock<std::shared_mutex> lock(som.HashMutex);
    ASSERT_TRUE(som.GetQueue(subject)->BroadcastRequest("/kiv/*/mgm"));
  }
  ASSERT_TRUE(broker.hset(subject, "1", "tx.id=1"));
  ASSERT_TRUE(WaitSize(*q, 1));
  auto job = q->Get();
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(job->GetDescription(), "tx.id=1");
  EXPECT_EQ(q->Size(), 0u);
  // a round trip through the broker: anything sent before it was handled
  std::string v;
  ASSERT_TRUE(broker.hset(subject, "2", "tx.id=2"));
  ASSERT_TRUE(WaitSize(*q, 1));
  EXPECT_TRUE(broker.hget(subject, "1", v));
}

TEST(SharedTxQueueOrder, PrintedDescriptionsShowNoSecrets)
{
  struct Case {
    const char* text;
    const char* printed;
  } cases[] = {
    {"tx.id=1&tx.auth.cred=SEALED&tx.auth.digest=D",
     "tx.id=1&tx.auth.cred=<6 bytes>&tx.auth.digest=D"},
    {"source.url=root://h//f&source.cap.sym=D&source.cap.msg=MSG",
     "source.url=root://h//f&source.cap.sym=<1 bytes>&source.cap.msg=<3 bytes>"},
    {"target.url=as3://h/b/o?s3.id=I&s3.key=SECRET",
     "target.url=as3://h/b/o?s3.id=I&s3.key=<6 bytes>"},
    {"source.env=authz=TOKEN#AND#x=1", "source.env=authz=<5 bytes>#AND#x=1"},
    {"tx.id=2&mycap.msgx=keep&xs3.key=keep", "tx.id=2&mycap.msgx=keep&xs3.key=keep"},
  };

  for (const auto& c : cases) {
    std::string out;
    kiv::common::TransferJob(c.text).PrintOut(out);
    EXPECT_EQ(out, c.printed);
  }
}
