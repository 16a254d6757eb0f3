// Client removes through a real xrootd loading the node plug-in: the sealed
// capability travels in the remove's opaque, the node key arrives through
// the broker ("symkey"), and every refusal reaches the client with its text.
#include "standin/libKivCommon/SymKey.hh"
#include "tests/fst/node/NodeLauncher.hh"
#include "tests/peers/ServerStart.hh"

#include <XrdCl/XrdClFileSystem.hh>
#include <XrdCl/XrdClURL.hh>
#include <XrdCl/XrdClXRootDResponses.hh>

#include <gtest/gtest.h>

#include <cerrno>

using kiv::common::SymKey;
using kiv::common::SymKeyStore;
using kiv::test::NodeLauncher;

namespace {

const char kKey64[] = "c2VydmVyLXRlc3Qtbm9kZS1rZXk="; // "server-test-node-key"

class RemoveServer : public ::testing::Test {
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
      if (s[0].size() > tail.size() && s[0].rfind("/kiv/", 0) == 0 &&
          s[0].compare(s[0].size() - tail.size(), tail.size(), tail) == 0) {
        mNodeHash = "/config/testinst/node/" +
                    s[0].substr(5, s[0].size() - 5 - 4);
      }
    }

    ASSERT_FALSE(mNodeHash.empty()) << mNode.Output();
    mKey = mStore.SetKey64(kKey64, 0);
    ASSERT_NE(mKey, nullptr);
  }

  //! Remove path with opaque through the server: status message
  std::string Remove(const std::string& opaque, bool& ok)
  {
    XrdCl::FileSystem fs(XrdCl::URL("root://" + mNode.HostPort()));
    const XrdCl::XRootDStatus st = fs.Rm("/kiv/file?" + opaque);
    ok = st.IsOK();
    return st.GetErrorMessage();
  }

  void InstallKey()
  {
    auto& broker = mNode.Broker();
    ASSERT_TRUE(broker.hset(mNodeHash, "manager", "mgm.example:1094"));
    ASSERT_TRUE(broker.hset(mNodeHash, "symkey", kKey64));
    // a later key proves the key change was handled before it
    ASSERT_TRUE(broker.hset(mNodeHash, "debug.level", "info"));
    ASSERT_TRUE(mNode.WaitForText("key=debug.level, value=info",
                                  std::chrono::seconds(20))) << mNode.Output();
  }

  NodeLauncher mNode;
  std::string mNodeHash;
  SymKeyStore mStore;
  const SymKey* mKey {nullptr};
};

const char kCap[] = "mgm.access=delete&mgm.fid=0000002a&mgm.fsid=3"
                    "&mgm.localprefix=/data/fs3";

} // namespace

TEST_F(RemoveServer, RefusalsReachTheClient)
{
  const std::string sealed = SymKey::SealCapability(kCap, *mKey,
                             time(nullptr) + 600);
  bool ok = true;
  // before the node holds the key
  std::string msg = Remove(sealed, ok);
  EXPECT_FALSE(ok);
  EXPECT_NE(msg.find("remove - capability illegal"), std::string::npos) << msg;
  InstallKey();
  std::string tampered = sealed;
  tampered.back() = tampered.back() == 'g' ? 'A' : 'g';
  struct Case {
    std::string opaque;
    const char* text;
  } cases[] = {
    {"mgm.fid=2a", "remove - capability illegal"},
    {tampered, "remove - capability illegal"},
    {SymKey::SealCapability(kCap, *mKey, time(nullptr) - 1),
     "remove - capability illegal"},
    {SymKey::SealCapability("", *mKey, time(nullptr) + 600),
     "remove - empty capability"},
    // a valid capability for a file system the node does not hold
    {sealed, "remove - local prefix is not the storage path of the file system"},
  };

  for (const auto& c : cases) {
    msg = Remove(c.opaque, ok);
    EXPECT_FALSE(ok) << c.text;
    EXPECT_NE(msg.find(c.text), std::string::npos) << msg;
  }

  // the sealed pair is never logged
  const std::string out = mNode.Output();
  EXPECT_EQ(out.find(sealed.substr(sealed.find("cap.msg=") + 8, 20)),
            std::string::npos);
  EXPECT_EQ(out.find(kKey64), std::string::npos);
}
