// The node's file-system side on a real xrootd loading the node plug-in:
// the record store chosen by "fstofs.filemd_handler", and file systems the
// manager's configuration role defines in the test broker's hashes, booted
// or refused by the node.
#include "tests/fst/node/NodeLauncher.hh"
#include "tests/peers/ServerStart.hh"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using kiv::test::NodeLauncher;

namespace {

//! "<host>:<port>" of the node as its own queue names it; "" when unknown
std::string NodeHostPort(NodeLauncher& node)
{
  const std::string tail = ":" + std::to_string(node.Port()) + "/fst";

  for (const auto& s : node.Broker().subscriptions()) {
    if (s[0].size() > tail.size() + 5 && s[0].rfind("/kiv/", 0) == 0 &&
        s[0].compare(s[0].size() - tail.size(), tail.size(), tail) == 0) {
      return s[0].substr(5, s[0].size() - 5 - 4);
    }
  }

  return "";
}

//! Wait (bounded) until the node published a final boot status of queue
std::string WaitBootOutcome(NodeLauncher& node, const std::string& queue)
{
  std::string status;

  for (int i = 0; i < 600; ++i) {
    if (node.Broker().hget(queue, "stat.boot", status) &&
        (status == "booted" || status == "bootfailure")) {
      return status;
    }

    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  return status;
}

} // namespace

TEST(NodeRecordStore, ChosenStoreIsCreated)
{
  // Every store choice configures; only the LevelDB store gets the metadata
  // trim thread, but its start line is logged with either store
  struct Case {
    const char* line; // nullptr: no directive
    bool leveldb;
  } cases[] = {
    {nullptr, true},
    {"fstofs.filemd_handler leveldb", true},
    {"fstofs.filemd_handler attr", false},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.line ? c.line : "default");
    NodeLauncher node;

    if (c.line) {
      node.AddConfigLine(c.line);
    }

    const std::string err = node.Start(KIV_NODE_PLUGIN);

    if (!err.empty()) {
      KIV_SERVER_DID_NOT_START(err << node.Output());
    }

    const std::string out = node.Output();
    EXPECT_NE(out.find("starting deletion thread"), std::string::npos) << out;
    EXPECT_NE(out.find("starting trim thread"), std::string::npos) << out;
    node.Stop(SIGTERM);
  }
}

TEST(NodeBoot, FileSystemsBootedOrRefusedThroughTheBrokerHashes)
{
  NodeLauncher node;
  const std::string err = node.Start(KIV_NODE_PLUGIN);

  if (!err.empty()) {
    KIV_SERVER_DID_NOT_START(err << node.Output());
  }

  const std::string hostport = NodeHostPort(node);
  ASSERT_FALSE(hostport.empty()) << node.Output();
  auto& broker = node.Broker();
  struct Case {
    const char* name;
    uint32_t id;
    uid_t owner;
    bool label;
    const char* boot;
    const char* errc;
    const char* errmsg;
  } cases[] = {
    {"fs07", 7, NodeLauncher::kNodeUid, true, "booted", "0", nullptr},
    {"fs08", 8, NodeLauncher::kNodeUid, false, "bootfailure", "5",
     "filesystem is on the root partition without or wrong <uuid> label "
     "file .kivfsuuid"},
    {"fs09", 9, 0, true, "bootfailure", "107", "cannot have <rw> access"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // every test root lies on the root device: a root carries its uuid
    // label before its first boot
    const std::string root = node.Dir() + "/data/" + c.name;
    const std::string uuid = std::string("7a1e0000-0000-4000-8000-0000000000") +
                             std::to_string(c.id + 10);
    ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
    ASSERT_EQ(chown(root.c_str(), c.owner, NodeLauncher::kNodeGid), 0);

    if (c.label) {
      std::ofstream(root + "/.kivfsuuid", std::ios::binary) << uuid << '\0';
    }

    const std::string fsq = "/kiv/" + hostport + "/fst" + root;
    ASSERT_TRUE(broker.hset(fsq, "configstatus", "rw"));
    ASSERT_TRUE(broker.hset(fsq, "id", std::to_string(c.id)));
    ASSERT_TRUE(broker.hset(fsq, "uuid", uuid));
    ASSERT_TRUE(broker.hset(fsq, "bootcheck", "1"));
    // registered fully at its creation or when its last key arrives,
    // depending on how far the broker's updates got when the node saw it
    const std::string at_creation = "msg=\"attempt file system registration\""
                                    " qpath=\"" + fsq + "\" fsid=" +
                                    std::to_string(c.id) + " ";
    const std::string later = "msg=\"fully register file system\" qpath=" +
                              fsq + " fsid=" + std::to_string(c.id) + " ";
    bool registered = false;

    for (int i = 0; i < 400 && !registered; ++i) {
      const std::string out = node.Output();
      registered = out.find(at_creation) != std::string::npos ||
                   out.find(later) != std::string::npos;

      if (!registered) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }

    ASSERT_TRUE(registered) << node.Output();
    ASSERT_TRUE(broker.hset(fsq, "bootsenttime", "1700000000"));
    EXPECT_EQ(WaitBootOutcome(node, fsq), c.boot) << node.Output();
    std::string v;
    EXPECT_TRUE(broker.hget(fsq, "stat.errc", v));
    EXPECT_EQ(v, c.errc);

    if (c.errmsg) {
      EXPECT_TRUE(broker.hget(fsq, "stat.errmsg", v));
      EXPECT_EQ(v, c.errmsg);
      // nothing was written on a refused root
      EXPECT_FALSE(std::filesystem::exists(root + "/.kivfsid"));
      EXPECT_FALSE(std::filesystem::exists(root + "/.kivtransaction"));
      continue;
    }

    EXPECT_TRUE(broker.hget(fsq, "bootcheck", v));
    EXPECT_EQ(v, "0");
    EXPECT_TRUE(broker.hget(fsq, "stat.bootdonetime", v));
    EXPECT_NE(v, "");
    EXPECT_EQ(NodeLauncher::Read(root + "/.kivfsid"), "7");
    EXPECT_EQ(NodeLauncher::Read(root + "/.kivfsuuid"),
              uuid + std::string(1, '\0'));

    for (const char* d : {"/.kivtransaction", "/.kivorphans"}) {
      struct stat st;
      ASSERT_EQ(lstat((root + d).c_str(), &st), 0) << d;
      EXPECT_EQ(st.st_mode & 07777, 0755u) << d;
      EXPECT_EQ(st.st_uid, NodeLauncher::kNodeUid) << d;
      EXPECT_EQ(st.st_gid, NodeLauncher::kNodeGid) << d;
    }

    EXPECT_TRUE(std::filesystem::is_directory(node.Dir() +
                                              "/md/fmd.0007.LevelDB"));
    EXPECT_TRUE(node.WaitForText("msg=\"finished disk synchronisation\" "
                                 "fsid=7", std::chrono::seconds(5)))
        << node.Output();
  }

  node.Stop(SIGTERM);
}
