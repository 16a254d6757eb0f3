// Message client, shared objects, change notifier and dumper against the
// loopback test broker.
#include "standin/libXrdMqClient/XrdMqMessaging.hh"
#include "tests/peers/MqBroker.hh"
#include "tests/peers/PortReservation.hh"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Notifier = XrdMqSharedObjectChangeNotifier;

// Next message of a client, waiting up to 10 s for one to arrive
std::unique_ptr<XrdMqMessage> NextMessage(XrdMqClient& c)
{
  for (int i = 0; i < 1000; ++i) {
    // A received message belongs to the caller, so it goes straight into a unique_ptr.
    if (XrdMqMessage* m = c.RecvMessage()) {
      return std::unique_ptr<XrdMqMessage>(m);
    }
    std::this_thread::sleep_for(10ms);
  }
  // Null stands for a timeout; the tests assert on the pointer before they use it.
  return nullptr;
}

class MqClientTest : public ::testing::Test {
protected:
  // The order matters: the broker must run before its URL can be used, and the client needs that
  // URL before it connects. A failed ASSERT here makes gtest skip the test body.
  void SetUp() override
  {
    ASSERT_TRUE(broker.start(KIV_MQ_BROKER));
    ASSERT_TRUE(client.AddBroker(broker.url("/kiv/node1:1095/fst")));
    ASSERT_TRUE(client.Connect());
    som.SetClient(&client);
    som.EnableQueue(true);
  }

  // Members are destroyed in reverse order, so the object manager goes before the client it points
  // to, and the client before the broker.
  testpeers::MqBroker broker;
  XrdMqClient client;
  XrdMqSharedObjectManager som;
};

TEST(MqField, EncodeDecodeTable)
{
  // The last pair gives its length because of the embedded NUL. The queue pattern shows that slash
  // and star are escaped as well, so a coded value cannot be mistaken for field syntax.
  const std::pair<std::string, std::string> cases[] = {
    {"plain", "plain"}, {"a b", "a%20b"}, {"k=v&x", "k%3Dv%26x"},
    {"line\nbreak", "line%0Abreak"}, {"", ""}, {"%", "%25"},
    {"/kiv/*/mgm", "%2Fkiv%2F%2A%2Fmgm"}, {"\xff\x80~-._Zz09", "%FF%80~-._Zz09"},
    {std::string("nul\0x", 5), "nul%00x"}};
  for (const auto& [plain, coded] : cases) {
    EXPECT_EQ(MqEncodeField(plain), coded);
    std::string back;
    EXPECT_TRUE(MqDecodeField(coded, back));
    EXPECT_EQ(back, plain);
  }
  // every byte: letters, digits and "-._~" as they are, the rest "%XX"
  std::string all, want;
  // The counter is an int: it can reach 256 and end the loop, and isalnum gets the value 0 to 255
  // instead of a possibly negative char.
  for (int c = 0; c < 256; ++c) {
    all += static_cast<char>(c);
    if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      want += static_cast<char>(c);
    } else {
      // Room for the percent sign, two digits and the closing NUL; byte 10, for example, becomes
      // "%0A" with upper-case digits.
      char hex[4];
      snprintf(hex, sizeof(hex), "%%%02X", c);
      want += hex;
    }
  }
  EXPECT_EQ(MqEncodeField(all), want);
  std::string back;
  EXPECT_TRUE(MqDecodeField(want, back));
  EXPECT_EQ(back, all);
  std::string out;
  // An escape cut short and one with non-hex digits both make decoding fail.
  EXPECT_FALSE(MqDecodeField("%4", out));
  EXPECT_FALSE(MqDecodeField("%zz", out));
}

TEST(MqClient, BrokerUrlsTable)
{
  struct Case { const char* url; bool ok; const char* queue; };
  // The first slash after the port ends the address and the second one begins the queue name, so
  // "//q" gives "/q". The refused rows have no port, a port that is no number, one above 65535,
  // another scheme, or a single slash.
  const Case cases[] = {
    {"root://localhost:1097//kiv/h:1/fst", true, "/kiv/h:1/fst"},
    {"root://127.0.0.1:2000//q", true, "/q"},
    {"root://localhost//kiv/", false, ""},
    {"root://localhost:x//kiv/", false, ""},
    {"root://localhost:70000//kiv/", false, ""},
    {"http://localhost:1097//kiv/", false, ""},
    {"root://localhost:1097/kiv", false, ""}};
  for (const auto& c : cases) {
    // A fresh client for each row keeps an accepted URL from showing up in the next row's result.
    XrdMqClient client;
    EXPECT_EQ(client.AddBroker(c.url), c.ok) << c.url;
    if (c.ok) {
      EXPECT_EQ(client.GetClientId(), c.queue);
    }
  }
}

TEST(MqClient, SendFailsWithoutBroker)
{
  // A port on which nothing can listen for as long as the test runs: the
  // client's reader thread keeps trying to connect, and a stopped broker's
  // port may be bound by another test's server meanwhile
  testpeers::RefusingPort nobody;
  ASSERT_GT(nobody.port(), 0);
  const std::string url = "root://127.0.0.1:" + std::to_string(nobody.port()) +
                          "//kiv/n/fst";
  XrdMqClient client;
  ASSERT_TRUE(client.AddBroker(url));
  // AddBroker accepts the URL although nobody listens there; the missing broker shows only when
  // connecting.
  EXPECT_FALSE(client.Connect());
  XrdMqMessage msg("test");
  msg.SetBody("a=1");
  EXPECT_FALSE(client.SendMessage(msg, "/kiv/*/mgm"));
  XrdMqSharedObjectManager som;
  som.SetClient(&client);
  som.CreateSharedHash("/config/x", "/kiv/*/mgm");
  // The shared lock covers the lookup and the use of the returned pointer, since a hash can be
  // removed from the manager when a drop message is applied.
  std::shared_lock<std::shared_mutex> lock(som.HashMutex);
  EXPECT_FALSE(som.GetHash("/config/x")->BroadcastRequest("/kiv/*/mgm"));
}

TEST_F(MqClientTest, ManagerHashChangeReachesHashAndNotifier)
{
  const std::string subject = "/config/inst/node/node1:1095";
  Notifier notifier;
  ASSERT_TRUE(notifier.Start(&som));
  // Subscriptions refer to the name bound here, which is why the same call for "nobody" is refused
  // below.
  auto* sub = notifier.BindCurrentThread("tester");
  ASSERT_TRUE(notifier.SubscribesToKey("tester", "manager",
                                       Notifier::kMqSubjectModification));
  EXPECT_FALSE(notifier.SubscribesToKey("nobody", "manager",
                                        Notifier::kMqSubjectModification));
  // Notification is switched on before the first change is applied, so that both changes are
  // counted below.
  ASSERT_TRUE(notifier.StartNotifyCurrentThread());
  // a value set before the request is sent with the broadcast
  ASSERT_TRUE(broker.hset(subject, "manager", "mgm.example:1094"));
  som.CreateSharedHash(subject, "/kiv/*/mgm");
  {
    std::shared_lock<std::shared_mutex> lock(som.HashMutex);
    // The broker answers with the value it already holds, and that answer arrives as an ordinary
    // message for the client.
    ASSERT_TRUE(som.GetHash(subject)->BroadcastRequest("/kiv/*/mgm"));
  }
  auto m = NextMessage(client);
  ASSERT_TRUE(m);
  std::string error;
  // Receiving alone changes nothing in the hash; the update takes effect when the message is
  // parsed here.
  ASSERT_TRUE(som.ParseEnvMessage(m.get(), error)) << error;
  // a later change by the manager arrives as an update too
  ASSERT_TRUE(broker.hset(subject, "manager", "other & = value"));
  // The blanks, "&" and "=" in this value would break the message body's own field syntax if they
  // were sent unescaped.
  m = NextMessage(client);
  ASSERT_TRUE(m);
  ASSERT_TRUE(som.ParseEnvMessage(m.get(), error)) << error;
  {
    std::shared_lock<std::shared_mutex> lock(som.HashMutex);
    EXPECT_EQ(som.GetHash(subject)->Get("manager"), "other & = value");
  }
  // both changes are notified as "<subject>;<key>" modifications
  for (int i = 0; i < 2; ++i) {
    // Each notification raises the semaphore once, so two rounds take two. The wait comes before
    // the mutex is locked, as holding it while waiting could keep the notifier from adding the
    // entry.
    ASSERT_TRUE(sub->mSubjSem.try_acquire_for(10s));
    std::lock_guard<std::mutex> lock(sub->mSubjMtx);
    ASSERT_FALSE(sub->NotificationSubjects.empty());
    EXPECT_EQ(sub->NotificationSubjects.front().mSubject, subject + ";manager");
    EXPECT_EQ(sub->NotificationSubjects.front().mType,
              Notifier::kMqSubjectModification);
    sub->NotificationSubjects.pop_front();
  }
  notifier.Stop();
}

TEST_F(MqClientTest, CommandMessagesAreNotSharedObjectUpdates)
{
  // The pattern covers the client's queue "/kiv/node1:1095/fst", and the body has none of the
  // "mqsh" fields that mark an update.
  ASSERT_TRUE(broker.sendMessage("/kiv/node1:1095/*", "mgm.cmd=debug"));
  auto m = NextMessage(client);
  ASSERT_TRUE(m);
  EXPECT_STREQ(m->GetBody(), "mgm.cmd=debug");
  EXPECT_EQ(m->GetSender(), "/kiv/test/mgm");
  std::string error;
  EXPECT_FALSE(som.ParseEnvMessage(m.get(), error));
  EXPECT_EQ(error, "no subject in message body");
  // a value of a subject not held yet creates its hash, a deletion there
  // changes nothing
  XrdMqMessage del;
  // The subject is sent in coded form: "%2Fnew" stands for "/new".
  del.SetBody("mqsh.cmd=del&mqsh.subject=%2Fnew&mqsh.key=k&mqsh.value=");
  EXPECT_FALSE(som.ParseEnvMessage(&del, error));
  XrdMqMessage upd;
  upd.SetBody("mqsh.cmd=set&mqsh.subject=%2Fnew&mqsh.key=k&mqsh.value=v%20w");
  // The same unknown subject that the deletion left alone is created by a set, and "v%20w" is
  // stored decoded as "v w".
  EXPECT_TRUE(som.ParseEnvMessage(&upd, error));
  {
    std::shared_lock<std::shared_mutex> lock(som.HashMutex);
    ASSERT_NE(som.GetHash("/new"), nullptr);
    EXPECT_EQ(som.GetHash("/new")->Get("k"), "v w");
  }
  // malformed updates are refused
  for (const char* body : {"mqsh.cmd=set&mqsh.subject=%2Fnew&mqsh.key=&mqsh.value=v",
                           "mqsh.cmd=put&mqsh.subject=%2Fnew&mqsh.key=k&mqsh.value=v",
                           "mqsh.cmd=set&mqsh.subject=%2Fnew&mqsh.key=%zz&mqsh.value=v"}) {
    // The three bodies have an empty key, an unknown command and a broken escape in the key. The
    // subject exists by now, so each is refused for its own fault.
    XrdMqMessage bad;
    bad.SetBody(body);
    EXPECT_FALSE(som.ParseEnvMessage(&bad, error)) << body;
  }
  // the reply goes back to the sender's queue
  XrdMqMessage reply("reply");
  reply.SetBody("answer=1");
  ASSERT_TRUE(client.ReplyMessage(reply, *m));
  // One message was recorded before the reply, so the reply is the second entry. An entry holds
  // the sending queue, the receiving queue and the body, in that order.
  auto sent = broker.waitSent(2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], (std::vector<std::string>{"/kiv/node1:1095/fst",
                      "/kiv/test/mgm", "answer=1"}));
}

TEST_F(MqClientTest, NodeSetIsPublishedAndRealmSends)
{
  // The hash has to exist first, because the wrapper below does not create a missing one.
  som.CreateSharedHash("/config/inst/node/node1:1095", "/kiv/*/mgm");
  kiv::mq::MessagingRealm realm(&som, nullptr, &client, nullptr);
  EXPECT_FALSE(realm.haveTDR());
  kiv::common::SharedHashLocator loc("inst",
                                     kiv::common::SharedHashLocator::Type::kNode,
                                     "node1:1095");
  {
    kiv::mq::SharedHashWrapper w(&realm, loc, true, false);
    ASSERT_TRUE(w.set("stat.sys.kernel", "6.1 x"));
    std::string v;
    // The new value can be read locally at once, without waiting for the broker, whose copy is
    // checked further down.
    EXPECT_TRUE(w.get("stat.sys.kernel", v));
    EXPECT_EQ(v, "6.1 x");
    EXPECT_FALSE(w.get("absent", v));
  }
  // a wrapper without creation on a missing hash finds nothing
  kiv::common::SharedHashLocator other("inst",
                                       kiv::common::SharedHashLocator::Type::kNode,
                                       "missing:1");
  kiv::mq::SharedHashWrapper none(&realm, other, true, false);
  EXPECT_FALSE(none.set("a", "b"));
  auto r = realm.sendMessage("report", "x=1", "/kiv/*/mgm");
  EXPECT_EQ(r.status, 0);
  std::string v;
  // The value reaches the broker asynchronously, so the test waits for it instead of reading it
  // once.
  ASSERT_TRUE(broker.waitValue("/config/inst/node/node1:1095",
                               "stat.sys.kernel", v));
  EXPECT_EQ(v, "6.1 x");
  auto sent = broker.waitSent(1);
  // The published hash value does not count as a sent message; only the realm's report is
  // recorded.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][2], "x=1");
}

TEST_F(MqClientTest, DumpFileIsPrivateAndHidesTheKey)
{
  // The process id keeps test processes running side by side apart, and the removal clears what an
  // earlier run with the same id may have left.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("mqdump." + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  som.CreateSharedHash("/config/inst/node/n:1", "/kiv/*/mgm");
  {
    std::shared_lock<std::shared_mutex> lock(som.HashMutex);
    som.GetHash("/config/inst/node/n:1")->Set("symkey", "c2VjcmV0", false);
    som.GetHash("/config/inst/node/n:1")->Set("manager", "m:1094", false);
  }
  const std::string file = (dir / "so.fst.dump.n:1").string();
  // an existing file readable by all becomes private
  { std::ofstream(file) << "old"; }
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(som.DumpToFile(file));
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits, leaving read and write for the owner alone. The file had
  // 0644 before, so its mode must be tightened and not just set on creation.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The key's line stays in the dump and only its value is replaced; the last search makes sure
  // that the text does not turn up elsewhere either.
  EXPECT_NE(text.find("key=symkey value=<hidden>"), std::string::npos);
  EXPECT_NE(text.find("key=manager value=m:1094"), std::string::npos);
  EXPECT_EQ(text.find("c2VjcmV0"), std::string::npos);
  // a symbolic link in place of the file is not followed
  const std::string target = (dir / "target").string();
  { std::ofstream(target) << "keep"; }
  const std::string link = (dir / "link").string();
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_FALSE(som.DumpToFile(link));
  std::ifstream t(target);
  // Reading the target back shows that it was neither overwritten nor truncated before the dump
  // gave up.
  std::string kept((std::istreambuf_iterator<char>(t)), {});
  EXPECT_EQ(kept, "keep");
  std::filesystem::remove_all(dir);
}

} // namespace

TEST_F(MqClientTest, DroppedHashIsRemovedAndNotifiedAsSubjectDeletion)
{
  const std::string subject = "/kiv/node1:1095/fst/data01";
  Notifier notifier;
  ASSERT_TRUE(notifier.Start(&som));
  auto* sub = notifier.BindCurrentThread("dropper");
  // The pattern matches every subject, but only deletions are subscribed to. The value set on the
  // same hash is therefore not notified, and exactly one entry is expected later.
  ASSERT_TRUE(notifier.SubscribesToSubjectRegex("dropper", ".*",
              Notifier::kMqSubjectDeletion));
  ASSERT_TRUE(notifier.StartNotifyCurrentThread());
  ASSERT_TRUE(broker.hset(subject, "id", "7"));
  som.CreateSharedHash(subject, "/kiv/*/mgm");
  {
    std::shared_lock<std::shared_mutex> lock(som.HashMutex);
    ASSERT_TRUE(som.GetHash(subject)->BroadcastRequest("/kiv/*/mgm"));
  }
  auto m = NextMessage(client);
  ASSERT_TRUE(m);
  std::string error;
  // This first message fills the hash with the broker's value, so the drop that follows has
  // something to remove.
  ASSERT_TRUE(som.ParseEnvMessage(m.get(), error)) << error;
  ASSERT_TRUE(broker.hdrop(subject));
  m = NextMessage(client);
  ASSERT_TRUE(m);
  ASSERT_TRUE(som.ParseEnvMessage(m.get(), error)) << error;
  {
    std::shared_lock<std::shared_mutex> lock(som.HashMutex);
    // Applying the drop takes the whole hash out of the manager, so a pointer fetched before it
    // must not be used afterwards.
    EXPECT_EQ(som.GetHash(subject), nullptr);
  }
  ASSERT_TRUE(sub->mSubjSem.try_acquire_for(10s));
  {
    std::lock_guard<std::mutex> lock(sub->mSubjMtx);
    ASSERT_EQ(sub->NotificationSubjects.size(), 1u);
    // A deletion carries the bare subject, whereas a changed key is notified as the subject
    // followed by a semicolon and the key.
    EXPECT_EQ(sub->NotificationSubjects.front().mSubject, subject);
    EXPECT_EQ(sub->NotificationSubjects.front().mType,
              Notifier::kMqSubjectDeletion);
  }
  // a second drop of the same subject changes nothing
  XrdMqMessage again;
  // The body is built by hand and handed straight to the parser, without the broker. The subject
  // holds slashes and a colon and has to be coded first.
  again.SetBody(("mqsh.cmd=drop&mqsh.subject=" + MqEncodeField(subject) +
                 "&mqsh.key=&mqsh.value=").c_str());
  EXPECT_FALSE(som.ParseEnvMessage(&again, error));
  notifier.Stop();
}
