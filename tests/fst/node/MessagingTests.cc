// Message bodies of the node's broker messaging: "&" restored from the
// sender's escapes, command lookup, shared-object updates consumed before
// command dispatch.
#include "fst/node/Messaging.hh"

#include <gtest/gtest.h>

using kiv::fst::Messaging;

TEST(NodeMessaging, AmpersandEscapesTable)
{
  const std::pair<const char*, const char*> cases[] = {
    {"mgm.cmd=debug#and#mgm.debuglevel=info",
     "mgm.cmd=debug&mgm.debuglevel=info"},
    {"a=1#AND#b=2", "a=1&b=2"},
    // with "#AND#" present only those are replaced
    {"a=1#AND#b=x#and#y", "a=1&b=x#and#y"},
    {"plain=1&b=2", "plain=1&b=2"},
    {"", ""},
    {"#and##and#", "&&"}};

  for (const auto& [in, out] : cases) {
    EXPECT_EQ(Messaging::RestoreAmpersands(in), out) << in;
  }
}

TEST(NodeMessaging, BodyValueTable)
{
  const std::string body = "mgm.cmd=drop&mgm.subcmd=x&mgm.cmdline=a=b";
  EXPECT_EQ(Messaging::BodyValue(body, "mgm.cmd"), "drop");
  EXPECT_EQ(Messaging::BodyValue(body, "mgm.subcmd"), "x");
  EXPECT_EQ(Messaging::BodyValue(body, "mgm.cmdline"), "a=b");
  EXPECT_EQ(Messaging::BodyValue(body, "mgm"), "");
  EXPECT_EQ(Messaging::BodyValue("", "mgm.cmd"), "");
}

TEST(NodeMessaging, SharedObjectUpdateIsNotDispatched)
{
  XrdMqSharedObjectManager som;
  // an unusable URL: the object is a zombie and no listener runs
  Messaging m("nowhere", "/kiv/*/mgm", false, false, &som);
  EXPECT_TRUE(m.IsZombie());
  EXPECT_FALSE(m.StartListenerThread());
  XrdMqMessage upd;
  upd.SetBody("mqsh.cmd=set#and#mqsh.subject=%2Fh#and#mqsh.key=k"
              "#and#mqsh.value=v#and#mgm.cmd=debug");
  m.Process(&upd);
  EXPECT_EQ(m.mLastCommand, "");
  {
    std::shared_lock<std::shared_mutex> lock(som.HashMutex);
    ASSERT_NE(som.GetHash("/h"), nullptr);
    EXPECT_EQ(som.GetHash("/h")->Get("k"), "v");
  }
  XrdMqMessage cmd;
  cmd.SetBody("mgm.cmd=verify#and#mgm.fid=1");
  // commands are taken from the managers' queues only
  cmd.SetSender("/kiv/mgm.example:1094/mgm");
  m.Process(&cmd);
  EXPECT_EQ(m.mLastCommand, "verify");
  XrdMqMessage other;
  other.SetBody("mgm.cmd=unknown");
  m.mLastCommand.clear();
  m.Process(&other);
  EXPECT_EQ(m.mLastCommand, "");
}
