// Path splitter and open-file tracker stand-ins.
#include "fst/utils/OpenFileTracker.hh"
#include "fst/utils/Path.hh"

#include <gtest/gtest.h>

using kiv::common::Path;

TEST(Path, SplitsAndNormalises)
{
  struct Case {
    const char* in;
    const char* path;
    const char* name;
    std::vector<std::string> subs;
  } cases[] = {
    {"/a/b/c", "/a/b/c", "c", {"/", "/a/", "/a/b/"}},
    {"//a///b/c/", "/a/b/c", "c", {"/", "/a/", "/a/b/"}},
    {"/a/./b/../c", "/a/c", "c", {"/", "/a/"}},
    {"/data/0000000a/0000b3c1", "/data/0000000a/0000b3c1", "0000b3c1",
     {"/", "/data/", "/data/0000000a/"}},
    {"/c", "/c", "c", {"/"}},
    {"/", "/", "", {"/"}},
    {"/..", "/", "", {"/"}},
  };

  for (const auto& c : cases) {
    Path p(c.in);
    EXPECT_STREQ(p.GetPath(), c.path) << c.in;
    EXPECT_STREQ(p.GetName(), c.name) << c.in;
    ASSERT_EQ(p.GetSubPathSize(), c.subs.size()) << c.in;

    for (size_t i = 0; i < c.subs.size(); ++i) {
      EXPECT_EQ(p.GetSubPath(i), c.subs[i]) << c.in;
    }

    EXPECT_EQ(p.GetSubPath(c.subs.size()), nullptr);
  }
}

TEST(OpenFileTracker, CountsUses)
{
  kiv::fst::OpenFileTracker t;
  EXPECT_FALSE(t.isOpen(1, 2));
  t.up(1, 2);
  t.up(1, 2);
  EXPECT_TRUE(t.isOpen(1, 2));
  EXPECT_FALSE(t.isOpen(2, 2));
  t.down(1, 2);
  EXPECT_TRUE(t.isOpen(1, 2));
  t.down(1, 2);
  EXPECT_FALSE(t.isOpen(1, 2));
  t.down(1, 2); // harmless
  EXPECT_FALSE(t.isOpen(1, 2));
}
