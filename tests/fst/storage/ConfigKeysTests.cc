// Node configuration keys applied in-process, the helpers of the
// communicators, and the scan of the node's file-system hashes against the
// scripted key-value peer.
#include "common/Logging.hh"
#include "fst/Config.hh"
#include "fst/node/Messaging.hh"
#include "fst/node/XrdFstOfs.hh"
#include "fst/storage/Communicator.hh"
#include "fst/storage/StorageService.hh"
#include "fst/txqueue/TransferQueue.hh"
#include "standin/libKivCommon/SymKey.hh"
#include "standin/libXrdMqClient/XrdMqSharedObject.hh"
#include "standin/libKivCommon/FileSystem.hh"
#include "tclient/Members.hh"
#include "tclient/SharedManager.hh"
#include "tclient/TClient.hh"
#include "tclient/Reply.hh"
#include "tests/tclient/TestServers.hh"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

using kiv::fst::gConfig;
using kiv::fst::gOFS;

namespace {

//! Every line the logging facility kept in its rings
std::string LoggedLines()
{
  // The rings belong to the process-wide logger, so the text also holds lines that earlier tests
  // of the same process left there. It is joined ring by ring, which means its order is not the
  // order in time; search it for single lines, not for sequences.
  auto& log = kiv::common::gLogging;
  std::lock_guard lock(log.gMutex);
  std::string all;

  for (const auto& ring : log.gLogMemory) {
    for (const auto& line : ring) {
      // The newline keeps neighbouring entries apart, so a search text without a newline cannot
      // match across two log lines.
      all += line + "\n";
    }
  }

  return all;
}

//! One storage service object on a scratch metadata directory
class NodeKeys : public ::testing::Test {
protected:
  // Runs once for the suite: the tests share one storage object, and a setting applied by one test
  // is still in force when the next one starts. Expected values must therefore not rely on
  // defaults that an earlier test may have changed.
  static void SetUpTestSuite()
  {
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/var/tmp/kiv_fsconf.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    sDir = tmpl;
    sStorage = kiv::fst::Storage::Create((sDir + "/md/").c_str());
    ASSERT_NE(sStorage, nullptr);
  }

  static void TearDownTestSuite()
  {
    // The check covers a setup that stopped before the object existed. Threads are stopped before
    // the delete, because they could otherwise still use the object, and the directory goes last
    // for the same reason.
    if (sStorage) {
      sStorage->ShutdownThreads();
      delete sStorage;
      sStorage = nullptr;
    }

    // With an error code argument remove_all reports a failure there instead of throwing, so
    // leftovers on disk do not fail the suite.
    std::error_code ec;
    std::filesystem::remove_all(sDir, ec);
  }

  void SetUp() override
  {
    // Tests below change the priority through debug.level. Setting it again before each test
    // ensures that the info lines they search for are kept, whatever ran before.
    kiv::common::gLogging.SetLogPriority(LOG_INFO);
  }

  static inline std::string sDir;
  static inline kiv::fst::Storage* sStorage {nullptr};
};

} // namespace

// The queue path is built as "/kiv/" + node + "/fst" + mount. The mount brings its own leading
// slash, so "/data01" gives ".../fst/data01" with nothing inserted between. In the third case the
// surplus bars yield no piece of their own and "/data02" is still the last one.
TEST(CommunicatorHelpers, QueuePathOfScannedKey)
{
  struct Case {
    const char* key;
    const char* queue;
  } cases[] = {
    {"kiv-hash||fs||h.example:1095||/data01", "/kiv/h.example:1095/fst/data01"},
    {"kiv-hash||fs||h.example:1095||/srv/a/b", "/kiv/h.example:1095/fst/srv/a/b"},
    // the last piece between separators is the mount path
    {"kiv-hash||fs||h.example:1095|||/data02|", "/kiv/h.example:1095/fst/data02"},
  };

  for (const auto& c : cases) {
    EXPECT_EQ(kiv::fst::FileSystemQueuePathOfKey(c.key, "h.example:1095"),
              c.queue) << c.key;
  }

  // The "||" behind the port ends the node name: without it the pattern for port 1 would also
  // match keys of ports 10 or 1095.
  EXPECT_EQ(kiv::fst::FileSystemScanPattern("h:1"), "kiv-hash||fs||h:1||*");
}

TEST(CommunicatorHelpers, KeySubjectSplitsAtFirstSemicolon)
{
  using P = std::pair<std::string, std::string>;
  // Only the first semicolon separates, so a key may itself contain semicolons, as "a;b" does
  // below. A subject without one is returned as both halves, which means a caller cannot recognise
  // a missing key by an empty second part.
  EXPECT_EQ(kiv::fst::SplitKeySubject("/config/i/node/h:1;manager"),
            P("/config/i/node/h:1", "manager"));
  EXPECT_EQ(kiv::fst::SplitKeySubject("/kiv/h:1/fst/data;a;b"),
            P("/kiv/h:1/fst/data", "a;b"));
  EXPECT_EQ(kiv::fst::SplitKeySubject("/kiv/h:1/fst/data"),
            P("/kiv/h:1/fst/data", "/kiv/h:1/fst/data"));
}

TEST(CommunicatorHelpers, NodeConfigSubjects)
{
  // A subject counts as the node's own when it lies below "/config/" and ends in the node's host
  // and port. The instance name in between is not compared, as "other" shows, and may be absent.
  // The bare host and port or a file-system queue do not qualify.
  struct Case {
    const char* subject;
    bool own;
  } cases[] = {
    {"/config/inst/node/h.example:1095", true},
    {"/config/other/node/h.example:1095", true},
    {"/config/inst/node/h.example:1096", false},
    {"/kiv/h.example:1095/fst/data01", false},
    {"/config/h.example:1095", true},
    {"h.example:1095", false},
  };

  for (const auto& c : cases) {
    EXPECT_EQ(kiv::fst::IsNodeConfigSubject(c.subject, "h.example:1095"),
              c.own) << c.subject;
  }
}

TEST(CommunicatorHelpers, ConfigNumbers)
{
  // Conversion reads leading digits after optional blanks and a sign, stops at the first other
  // character, and gives 0 if there were none. Larger numbers keep their low 32 bits: 4294967296
  // is 2^32 and becomes 0, while 2147483648 is 2^31 and becomes INT32_MIN.
  struct Case {
    const char* text;
    int32_t value;
  } cases[] = {
    {"3", 3}, {"abc", 0}, {"", 0}, {"12abc", 12}, {" 7", 7}, {"-5", -5},
    {"4294967296", 0}, {"2147483648", INT32_MIN},
  };

  for (const auto& c : cases) {
    EXPECT_EQ(kiv::fst::ConfigDecimal32(c.text), c.value) << c.text;
  }
}

TEST(CommunicatorHelpers, KeyValueHashKeysOfLocators)
{
  using kiv::common::SharedHashLocator;
  using T = SharedHashLocator::Type;
  // The instance name "inst" appears in none of the expected keys. A file system can be named by
  // its queue path or by "host:port||mount"; both forms must end in the same key, otherwise two
  // users of one file system would work on different hashes.
  struct Case {
    T type;
    const char* name;
    const char* key;
  } cases[] = {
    {T::kNode, "h.example:1095", "kiv-hash||node||h.example:1095"},
    {T::kFilesystem, "/kiv/h.example:1095/fst/data01",
     "kiv-hash||fs||h.example:1095||/data01"},
    {T::kFilesystem, "h.example:1095||/data01",
     "kiv-hash||fs||h.example:1095||/data01"},
    {T::kSpace, "default", "kiv-hash||space||default"},
  };

  for (const auto& c : cases) {
    EXPECT_EQ(kiv::mq::SharedHashWrapper::TdrHashKey(
                SharedHashLocator("inst", c.type, c.name)), c.key) << c.name;
  }

  // the scan of the node's file-system hashes finds what the wrapper names
  const std::string key = kiv::mq::SharedHashWrapper::TdrHashKey(
                            SharedHashLocator("inst", T::kFilesystem,
                                "/kiv/h.example:1095/fst/data01"));
  // Closes the circle from queue path to key and back. The key layout is known to both the wrapper
  // and the scan, so a change to one side alone breaks this check.
  EXPECT_EQ(kiv::fst::FileSystemQueuePathOfKey(key, "h.example:1095"),
            "/kiv/h.example:1095/fst/data01");
}

TEST_F(NodeKeys, DebugLevelSetsPriorityMaskAndBrokerDebugFlag)
{
  // The mask has one bit per priority from 0 up to the chosen level, that is 2^(level+1)-1:
  // warning is level 4 and gives 31, debug is level 7 and gives 255. The broker flag is set by
  // debug and cleared by the other known levels; "emerg" between two "debug" rows shows the
  // clearing. Names are case-sensitive, and an unknown one touches neither value.
  struct Case {
    const char* value;
    int mask;       // -1: unchanged
    int sdebug;     // -1: unchanged
  } cases[] = {
    {"warning", 31, 0}, {"Warning", -1, -1}, {"debug", 255, 1},
    {"emerg", 1, 0}, {"debug", 255, 1}, {"err", 15, 0}, {"bogus", -1, -1},
    {"info", 127, 0},
  };

  for (const auto& c : cases) {
    // Taken before the call, so that a -1 row is compared with what the preceding row left:
    // "bogus" must keep the 15 set by "err".
    const int mask_before = kiv::common::gLogging.GetLogMask();
    const bool debug_before = XrdMqSharedObjectManager::sDebug;
    sStorage->ProcessFstConfigChange("debug.level", c.value);
    EXPECT_EQ(kiv::common::gLogging.GetLogMask(),
              c.mask < 0 ? mask_before : c.mask) << c.value;
    EXPECT_EQ(XrdMqSharedObjectManager::sDebug,
              c.sdebug < 0 ? debug_before : (c.sdebug == 1)) << c.value;
  }

  sStorage->ProcessFstConfigChange("debug.level", "warning");
  EXPECT_EQ(kiv::common::gLogging.GetPriorityLevel(), 4);
  // Info is set again first, so the refused name that follows is reported at a level where
  // ordinary messages are kept.
  sStorage->ProcessFstConfigChange("debug.level", "info");
  sStorage->ProcessFstConfigChange("debug.level", "Warning");
  EXPECT_NE(LoggedLines().find("debug level Warning is not known!"),
            std::string::npos);
}

TEST_F(NodeKeys, SymkeyInstalledAndNeverLogged)
{
  const std::string secret = "c2CrsnD1SSA6mKolwP3zAmS6LI==";
  sStorage->ProcessFstConfigChange("symkey", secret);
  const auto* key = kiv::common::gSymKeyStore.GetCurrentKey();
  ASSERT_NE(key, nullptr);
  // The key has to come back as exactly the Base64 text that was handed in.
  EXPECT_EQ(key->GetKey64(), secret);
  EXPECT_EQ(key->GetValidity(), 0);
  // a value that is not Base64 changes nothing and is not shown either
  sStorage->ProcessFstConfigChange("symkey", "not base64 at all!");
  // A refused value must leave the previously installed key current, not clear it.
  ASSERT_NE(kiv::common::gSymKeyStore.GetCurrentKey(), nullptr);
  EXPECT_EQ(kiv::common::gSymKeyStore.GetCurrentKey()->GetKey64(), secret);
  // even with every priority on
  sStorage->ProcessFstConfigChange("debug.level", "debug");
  // Applied again at debug level because lines of lower priority would otherwise be dropped and
  // could not be found. Going back to info afterwards does not remove what the rings already hold.
  sStorage->ProcessFstConfigChange("symkey", secret);
  sStorage->ProcessFstConfigChange("debug.level", "info");
  const std::string lines = LoggedLines();
  EXPECT_EQ(lines.find(secret), std::string::npos);
  EXPECT_EQ(lines.find("not base64 at all"), std::string::npos);
  // For this key not even the generic "key=..., value=..." line may appear, although the manager
  // test below requires that line for an ordinary key.
  EXPECT_EQ(lines.find("key=symkey"), std::string::npos);
}

TEST_F(NodeKeys, ManagerPublishIntervalAndErrorSimulation)
{
  sStorage->ProcessFstConfigChange("manager", "mgm.example:1094");
  EXPECT_EQ(gConfig.GetManager(), "mgm.example:1094");
  const std::string lines = LoggedLines();
  EXPECT_NE(lines.find("FST configuration change - key=manager, "
                       "value=mgm.example:1094"), std::string::npos);
  EXPECT_NE(lines.find("manager=mgm.example:1094"), std::string::npos);
  sStorage->ProcessFstConfigChange("publish.interval", "30");
  EXPECT_EQ(gConfig.getPublishInterval(), 30);
  // not a number: 0, which the publisher reads as its default
  sStorage->ProcessFstConfigChange("publish.interval", "abc");
  {
    // The raw field is read under its mutex, because the getter hides the stored 0 by returning
    // 10. The inner block releases the mutex before the getter is called.
    XrdSysMutexHelper lock(gConfig.Mutex);
    EXPECT_EQ(gConfig.PublishInterval, 0);
  }
  EXPECT_EQ(gConfig.getPublishInterval(), 10);
  sStorage->ProcessFstConfigChange("error.simulation", "io_read");
  EXPECT_TRUE(gOFS.mSimIoReadErr.load());
  // The simulation flag sits in the global gOFS, so it is switched off again and does not reach
  // later tests.
  sStorage->ProcessFstConfigChange("error.simulation", "none");
  EXPECT_FALSE(gOFS.mSimIoReadErr.load());
  EXPECT_NE(LoggedLines().find("cmd=set error.simulation=io_read"),
            std::string::npos);
  // unknown keys change nothing
  sStorage->ProcessFstConfigChange("no.such.key", "1");
  EXPECT_EQ(gConfig.GetManager(), "mgm.example:1094");
}

TEST_F(NodeKeys, GatewaySlotsRateAndSwitch)
{
  // Rows build on each other: each one changes a single setting, and the other column repeats what
  // was in force before. The rate of 100 in the first row is there before any gw.rate was applied.
  // Text without leading digits gives 0 and "12x" gives 12.
  struct Case {
    const char* key;
    const char* value;
    uint64_t slots;
    uint64_t rate;
  } cases[] = {
    {"gw.ntx", "3", 3, 100}, {"gw.rate", "250", 3, 250},
    {"gw.ntx", "abc", 0, 250}, {"gw.rate", "12x", 0, 12},
  };

  for (const auto& c : cases) {
    sStorage->ProcessFstConfigChange(c.key, c.value);
    EXPECT_EQ(sStorage->mTxGwQueue->GetSlots(), c.slots) << c.key << c.value;
    EXPECT_EQ(sStorage->mTxGwQueue->GetBandwidth(), c.rate) << c.key << c.value;
  }

  // An unknown word is expected in the log as given. "off" comes after "on" so that the
  // multiplexer is stopped again before the remaining tests.
  sStorage->ProcessFstConfigChange("txgw", "maybe");
  sStorage->ProcessFstConfigChange("txgw", "on");
  sStorage->ProcessFstConfigChange("txgw", "off");
  const std::string lines = LoggedLines();
  EXPECT_NE(lines.find("cmd=set gw.ntx=3"), std::string::npos);
  EXPECT_NE(lines.find("cmd=set gw.rate=250"), std::string::npos);
  EXPECT_NE(lines.find("txgw=maybe"), std::string::npos);
  EXPECT_NE(lines.find("Starting transfer multiplexer"), std::string::npos);
  EXPECT_NE(lines.find("Stopping transfer multiplexer"), std::string::npos);
}

TEST_F(NodeKeys, NodeKeyUnreadableWithoutConfigQueue)
{
  // before the node knows its configuration queue nothing can be read and
  // nothing is applied
  std::string value;
  EXPECT_FALSE(sStorage->GetFstConfigValue("manager", value));
  // The 7 is a marker: a failed read has to leave the caller's variable as it was. The test needs
  // a process in which no configuration queue has been set, since that name is kept in the global
  // configuration.
  unsigned long long number = 7;
  EXPECT_FALSE(sStorage->GetFstConfigValue("publish.interval", number));
  EXPECT_EQ(number, 7u);
}

#ifdef KIV_KV_PEER
namespace {

tclient::Options PeerOptions(const std::string& password = "")
{
  tclient::Options opts;

  // Without a password no handshake is chained, which is how a test gets a connection whose
  // commands the peer refuses.
  if (!password.empty()) {
    opts.chainHmacHandshake(password);
  }

  return opts;
}

void Put(tclient::TClient& client, const std::string& key)
{
  // Waiting on the future means the hash exists once Put returns. A failed ASSERT leaves only this
  // helper, not the calling test. The field id=1 is read back by the record test further down.
  auto reply = client.exec("HSET", key, "id", "1").get();
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->type, REDIS_REPLY_INTEGER) << key;
}

} // namespace

TEST(FileSystemScan, FindsEveryHashOfThisNodeAcrossPages)
{
  testpeers::ScriptedPeer peer;
  ASSERT_TRUE(peer.start({"--password", "scan-secret"}));
  tclient::TClient client("127.0.0.1", peer.port, PeerOptions("scan-secret"));
  const std::string me = "node.example:1095";
  std::set<std::string> expected;

  // more hashes than one page, among many other keys, so that pages come
  // back empty before the end of the walk
  for (int i = 0; i < 230; ++i) {
    // The expected path is formed by hand from the same mount, so the scan result is not compared
    // with output of the code under test.
    const std::string mount = "/data" + std::to_string(i);
    Put(client, "kiv-hash||fs||" + me + "||" + mount);
    expected.insert("/kiv/" + me + "/fst" + mount);
  }

  for (int i = 0; i < 400; ++i) {
    // Port 10950 begins with 1095, so these keys would slip in if the pattern did not end the node
    // name. Together with the node hash below, 801 of the 1031 keys must be left out.
    Put(client, "kiv-hash||fs||node.example:10950||/other" + std::to_string(i));
    Put(client, "zz-other-key-" + std::to_string(i));
  }

  Put(client, "kiv-hash||node||" + me);
  const auto found = kiv::fst::ScanFileSystemQueuePaths(client, me);
  // Both sides are sets, so a key that the store reports on more than one page counts once.
  EXPECT_EQ(found, expected);
}

TEST(FileSystemScan, FailingStoreIsAnErrorNotAnEmptyList)
{
  testpeers::ScriptedPeer peer;
  ASSERT_TRUE(peer.start({"--password", "scan-secret"}));
  // no handshake: every data command is refused by the store
  tclient::TClient client("127.0.0.1", peer.port, PeerOptions());
  // The refusal has to surface as an exception: an empty result would look to a caller like a node
  // without file systems.
  EXPECT_THROW(kiv::fst::ScanFileSystemQueuePaths(client, "h:1"),
               std::runtime_error);
}
#endif

TEST(NodeKeyMessages, RefusedSymkeyUpdateNeverLogsTheValue)
{
  XrdMqSharedObjectManager som;
  // an unusable URL: no listener runs, messages are handed in directly
  kiv::fst::Messaging m("nowhere", "/kiv/*/mgm", false, false, &som);
  // Debug level keeps every line that handling the messages can produce, so a value shown at low
  // priority would be found as well.
  kiv::common::gLogging.SetLogPriority(LOG_DEBUG);
  const std::string secret = "bWBeq9QfDS3akE3rAPwha2KlzmS7";
  // The two bodies fail in different ways. In the first "%zz" is no valid escape, so the key name
  // cannot be read and the value may not be shown although nothing says it is a symkey. In the
  // second the value stands in the middle, so hiding it must end at the next "&" and leave
  // "&mqsh.key=symkey" readable.
  for (const std::string& body :
       {// a malformed key field
        "mqsh.cmd=set&mqsh.subject=%2Fconfig%2Fi%2Fnode%2Fh%3A1&mqsh.key=%zz"
        "&mqsh.value=" +
          secret,
        // an unknown command, value not last
        "mqsh.cmd=put&mqsh.subject=%2Fconfig%2Fi%2Fnode%2Fh%3A1&mqsh.value=" +
          secret + "&mqsh.key=symkey"}) {
    XrdMqMessage msg;
    msg.SetBody(body.c_str());
    m.Process(&msg);
  }

  kiv::common::gLogging.SetLogPriority(LOG_INFO);
  const std::string lines = LoggedLines();
  EXPECT_NE(lines.find("malformed shared object update"), std::string::npos);
  EXPECT_NE(lines.find("mqsh.value=<hidden>&mqsh.key=symkey"),
            std::string::npos) << lines;
  EXPECT_EQ(lines.find(secret), std::string::npos);
}

#ifdef KIV_KV_PEER
TEST(FileSystemRecordOnKeyValueStore, WritesOnlyIntoAnExistingHash)
{
  testpeers::ScriptedPeer peer;
  ASSERT_TRUE(peer.start({"--password", "rec-secret"}));
  tclient::Members members;
  ASSERT_TRUE(members.parse("127.0.0.1:" + std::to_string(peer.port)));
  tclient::SubscriptionOptions opts;
  // The options own the handshake through a unique_ptr and are therefore moved into the manager
  // below.
  opts.handshake = std::make_unique<tclient::HmacAuthHandshake>("rec-secret");
  tclient::SharedManager tsom(members, std::move(opts));
  XrdMqSharedObjectManager som;
  // Passing the key-value manager as the fourth argument sends the record to the store instead of
  // the in-process hashes. The realm is given plain addresses, so both managers are declared
  // before it and destroyed after it.
  kiv::mq::MessagingRealm realm(&som, nullptr, nullptr, &tsom);
  kiv::common::FileSystem record(
    kiv::common::FileSystemLocator("h.example", 1095, "/data05"), &realm, true);
  // A second connection looks at the store directly, so the checks do not depend on what the
  // record reports about itself.
  tclient::TClient client("127.0.0.1", peer.port, PeerOptions("rec-secret"));
  const std::string key = "kiv-hash||fs||h.example:1095||/data05";
  // removed by the manager (or never defined): the node does not create it
  EXPECT_FALSE(record.SetString("stat.boot", "booted"));
  // The refused write must not leave a hash behind, not even one with a single field.
  EXPECT_EQ(client.exists(key), 0);
  EXPECT_EQ(record.GetString("id"), "");
  // defined by the manager: read and written in the store
  Put(client, key);
  EXPECT_EQ(record.GetLongLong("id"), 1);
  EXPECT_TRUE(record.SetString("stat.boot", "booted"));
  auto reply = client.exec("HGET", key, "stat.boot").get();
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->type, REDIS_REPLY_STRING);
  EXPECT_EQ(std::string(reply->str, reply->len), "booted");
  // Exactly one key is removed. The next write must notice this: having found the hash earlier is
  // no permission to write, or a removed file system would reappear with only its status field.
  ASSERT_EQ(client.del(key), 1);
  EXPECT_FALSE(record.SetString("stat.boot", "down"));
  EXPECT_EQ(client.exists(key), 0);
}
#endif
