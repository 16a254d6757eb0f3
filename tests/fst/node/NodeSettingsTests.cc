// Node settings: publish interval bounds, randomized interval range, the
// one-time configuration queue and its locator, the manager getters.
#include "fst/Config.hh"

#include <gtest/gtest.h>

using kiv::fst::Config;

TEST(NodeSettings, PublishIntervalBounds)
{
  Config c;
  // Stored values from 2 to 3600 read back unchanged; anything outside, such as 1, 3601 or -5,
  // reads as 10 and is not clamped to the nearer bound.
  struct Case {
    int stored;
    int read;
  } cases[] = {{1, 10}, {3601, 10}, {2, 2}, {3600, 3600}, {-5, 10}, {30, 30}};

  for (const auto& k : cases) {
    c.PublishInterval = k.stored;
    EXPECT_EQ(c.getPublishInterval(), k.read) << k.stored;
  }
}

TEST(NodeSettings, RandomizedPublishIntervalRange)
{
  Config c;
  c.PublishInterval = 2;
  int lo = 1 << 30, hi = 0;

  // A stored interval of 2 s must give values in milliseconds from half to one and a half times
  // it, 1000 to 3000. The draws are random, so 2000 of them are checked against the bounds only.
  for (int i = 0; i < 2000; ++i) {
    int v = c.getRandomizedPublishInterval();
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }

  EXPECT_GE(lo, 1000);
  EXPECT_LE(hi, 3000);
}

TEST(NodeSettings, ConfigQueueIsSetOnce)
{
  Config c;
  EXPECT_EQ(c.getFstNodeConfigQueue("test", false), "");
  EXPECT_TRUE(c.getNodeHashLocator("test", false).empty());
  c.setFstNodeConfigQueue("/config/inst/node/host.example:1095");
  // This second call must have no effect: the first queue stays, and the locator and instance name
  // below still come from it.
  c.setFstNodeConfigQueue("/config/other/node/else:1");
  EXPECT_EQ(c.getFstNodeConfigQueue("test", false),
            "/config/inst/node/host.example:1095");
  auto loc = c.getNodeHashLocator("test", true);
  ASSERT_FALSE(loc.empty());
  EXPECT_EQ(loc.getInstanceName(), "inst");
  EXPECT_EQ(loc.getName(), "host.example:1095");
  EXPECT_EQ(loc.getType(), kiv::common::SharedHashLocator::Type::kNode);
  EXPECT_EQ(kiv::common::InstanceName::get(), "inst");
}

TEST(NodeSettings, ManagerGetters)
{
  Config c;
  EXPECT_EQ(c.GetManager(), "");
  c.SetManager("mgm:1094");
  EXPECT_EQ(c.GetManager(), "mgm:1094");
  EXPECT_EQ(c.WaitManager(), "mgm:1094"); // known: returns at once
}
