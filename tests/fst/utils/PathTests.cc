// Path normalisation, token splitting and the open-file tracker.
#include "fst/utils/OpenFileTracker.hh"
#include "fst/utils/Path.hh"
#include "fst/utils/StringTokenizer.hh"
#include "tests/fst/filemd/TestLog.hh"

#include <gtest/gtest.h>

#include <atomic>
#include <list>
#include <thread>
#include <vector>

using kiv::common::LazySplit;
using kiv::common::Path;
using kiv::common::StringTokenizer;
using kiv::fst::OpenFileTracker;

// Sub paths are the ancestors from the root downwards, each ending in a slash and without the path
// itself. When ".." comes last, the result keeps its trailing slash: "/a/b/.." becomes "/a/",
// whose name is empty and which is its own parent, so "/a/" also appears among the sub paths.
TEST(Path, SplitsAndNormalises)
{
  struct Case {
    const char* in;
    const char* path;
    const char* parent;
    const char* name;
    std::vector<std::string> subs;
  } cases[] = {
    {"/a/b/c", "/a/b/c", "/a/b/", "c", {"/", "/a/", "/a/b/"}},
    {"//a///b/c/", "/a/b/c", "/a/b/", "c", {"/", "/a/", "/a/b/"}},
    {"//a///b/", "/a/b", "/a/", "b", {"/", "/a/"}},
    {"/a/./b/../c", "/a/c", "/a/", "c", {"/", "/a/"}},
    {"/a/b/.", "/a/b", "/a/", "b", {"/", "/a/"}},
    {"/a/b/..", "/a/", "/a/", "", {"/", "/a/"}},
    {"/../x", "/x", "/", "x", {"/"}},
    {"/data/0000000a/0000b3c1", "/data/0000000a/0000b3c1", "/data/0000000a/",
     "0000b3c1", {"/", "/data/", "/data/0000000a/"}},
    {"/c", "/c", "/", "c", {"/"}},
    // the root and its spellings: no ancestor prefixes at all
    {"/", "/", "/", "", {}},
    {"/.", "/", "/", "", {}},
    {"/..", "/", "/", "", {}},
    {"/../", "/", "/", "", {}},
    // relative paths are not normalised further
    {"a/b", "a/b", "/", "a/b", {}},
    {"a/b/", "a/b", "/", "a/b", {}},
  };

  for (const auto& c : cases) {
    Path p(c.in);
    EXPECT_STREQ(p.GetPath(), c.path) << c.in;
    EXPECT_STREQ(p.GetFullPath(), c.path) << c.in;
    EXPECT_STREQ(p.GetParentPath(), c.parent) << c.in;
    EXPECT_STREQ(p.GetName(), c.name) << c.in;
    // A wrong count has to end the test here, because GetSubPath returns null past the end and the
    // loop below would compare that null with a std::string.
    ASSERT_EQ(p.GetSubPathSize(), c.subs.size()) << c.in;

    for (size_t i = 0; i < c.subs.size(); ++i) {
      EXPECT_EQ(p.GetSubPath(i), c.subs[i]) << c.in;
    }

    EXPECT_EQ(p.GetSubPath(c.subs.size()), nullptr);
  }
}

// Only steps that are exactly "." or ".." are special; "..." and "..b" are ordinary names. In
// "/a/..b/../c" the ".." therefore removes "..b" and leaves "/a/c".
TEST(Path, MoreStepsAndLongHostileRuns)
{
  struct {
    std::string in;
    std::string path;
  } cases[] = {
    {"/a/../../b", "/b"},
    {"/a/b/../../c/./d/..", "/c/"},
    {"/a/.../b/..", "/a/.../"},
    {"/a/..b/../c", "/a/c"},
    {"/a/./././b", "/a/b"},
    // long runs a client may send: every step is resolved in one pass
    {"/" + std::string(256 * 1024, '/') + "x", "/x"},
    {std::string(4, '/') +
       [] {
         std::string s;

         for (int i = 0; i < 64 * 1024; ++i) {
           s += "./";
         }

         return s;
       }() +
       "y",
     "/y"},
    {[] {
       std::string s;

       // Every "/a/.." adds a step and removes it again, so 32768 pairs, about 160 KiB of input,
       // must collapse to nothing before the final "/z".
       for (int i = 0; i < 32 * 1024; ++i) {
         s += "/a/..";
       }

       return s + "/z";
     }(),
     "/z"},
  };

  for (const auto& c : cases) {
    Path p(c.in.c_str());
    EXPECT_EQ(std::string(p.GetPath()), c.path) << c.in.substr(0, 40);
  }
}

TEST(Path, InitReplacesEarlierState)
{
  Path p("/a/b/c");
  p.Init("/x");
  EXPECT_STREQ(p.GetPath(), "/x");
  // "/a/b/c" had three sub paths and "/x" has only "/", so any entry left over from the first path
  // would raise this count.
  EXPECT_EQ(p.GetSubPathSize(), 1u);
}

// The two container forms of split and the lazy iteration must agree on every row. Leading,
// trailing and repeated delimiters produce no empty pieces, so "////" gives none at all.
TEST(StringTokenizer, SplitsIntoNonEmptyPieces)
{
  struct Case {
    const char* text;
    char delim;
    std::vector<std::string> pieces;
  } cases[] = {
    {"/config/x/node/y", '/', {"config", "x", "node", "y"}},
    {"a::b", ':', {"a", "b"}},
    {"::a:", ':', {"a"}},
    {"", ':', {}},
    {"////", '/', {}},
    {"abc", '/', {"abc"}},
  };

  for (const auto& c : cases) {
    EXPECT_EQ(StringTokenizer::split(c.text, c.delim), c.pieces) << c.text;
    auto as_list = StringTokenizer::split<std::list<std::string>>(c.text,
                   c.delim);
    EXPECT_EQ(std::vector<std::string>(as_list.begin(), as_list.end()),
              c.pieces) << c.text;
    std::vector<std::string> lazy;

    for (std::string_view piece : LazySplit(c.text, c.delim)) {
      // A string_view does not own its characters, so each piece is copied into a string for the
      // comparison after the loop.
      lazy.emplace_back(piece);
    }

    EXPECT_EQ(lazy, c.pieces) << c.text;
  }
}

// The use count rises with up and falls with down. The second simultaneous open sets the
// multi-open mark, and falling back to one opener does not clear it; only reaching zero does,
// which also makes the tracker forget the file and its file system.
TEST(OpenFileTracker, CountsAndMultiOpenMark)
{
  OpenFileTracker t;
  EXPECT_FALSE(t.isOpen(1, 2));
  EXPECT_FALSE(t.isAnyOpen());
  EXPECT_TRUE(t.getSortedByUsecount(1).empty());
  t.up(1, 2);
  EXPECT_FALSE(t.hadMultiOpen(1, 2));
  t.up(1, 2);
  EXPECT_TRUE(t.hadMultiOpen(1, 2));
  EXPECT_EQ(t.getUseCount(1, 2), 2);
  t.down(1, 2);
  EXPECT_EQ(t.getUseCount(1, 2), 1);
  EXPECT_TRUE(t.hadMultiOpen(1, 2)); // mark lives until the last close
  EXPECT_TRUE(t.isAnyOpen());
  t.down(1, 2);
  EXPECT_FALSE(t.isOpen(1, 2));
  EXPECT_FALSE(t.hadMultiOpen(1, 2));
  EXPECT_FALSE(t.isAnyOpen());
  EXPECT_EQ(t.getOpenOnFilesystem(1), 0);
  t.down(1, 2); // unknown file system: logged, nothing changes
  t.up(1, 3);
  t.down(1, 2); // unknown file on a known file system
  EXPECT_EQ(t.getUseCount(1, 3), 1);
}

TEST(OpenFileTracker, OpenOnFilesystemCountsDistinctFiles)
{
  OpenFileTracker t;

  for (int i = 0; i < 3; ++i) {
    t.up(4, 10);
  }

  EXPECT_EQ(t.getOpenOnFilesystem(4), 1);
  t.up(4, 11);
  EXPECT_EQ(t.getOpenOnFilesystem(4), 2);
  EXPECT_EQ(t.getOpenOnFilesystem(5), 0);
}

// Entries are ordered by falling use count and, on a tie, by rising fid. With a limit of 2 the
// list is fid 2 (9 opens) and then fid 5, which beats fid 7 because both have 3. A limit above the
// number of open files just returns them all.
TEST(OpenFileTracker, HotFilesByCountThenFid)
{
  OpenFileTracker t;
  auto open_n = [&](uint64_t fid, int n) {
    for (int i = 0; i < n; ++i) {
      t.up(7, fid);
    }
  };
  open_n(5, 3);
  open_n(7, 3);
  open_n(2, 9);
  using H = OpenFileTracker::HotEntry;
  EXPECT_EQ(t.getHotFiles(7, 2), (std::vector<H> {H(7, 2, 9), H(7, 5, 3)}));
  EXPECT_EQ(t.getHotFiles(7, 10),
            (std::vector<H> {H(7, 2, 9), H(7, 5, 3), H(7, 7, 3)}));
  auto sorted = t.getSortedByUsecount(7);
  EXPECT_EQ(sorted[3], (std::set<uint64_t> {5, 7}));
  EXPECT_EQ(sorted[9], (std::set<uint64_t> {2}));
}

TEST(OpenFileTracker, ExclusiveOpenWaitsForLastClose)
{
  OpenFileTracker t;
  t.up(1, 9);
  t.up(1, 9);
  std::atomic<bool> got {false};
  std::thread excl([&]() {
    // The call blocks until the use count is zero and then registers its own open, which is why
    // the count ends at 1 without a further up.
    t.waitExclOpen(1, 9);
    got = true;
  });
  t.down(1, 9);
  // This holds whether or not the thread has started yet, since one of the two opens still stands
  // and the exclusive open cannot get through.
  EXPECT_FALSE(got.load()); // still one opener
  t.down(1, 9);
  excl.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(t.getUseCount(1, 9), 1);
  EXPECT_FALSE(t.hadMultiOpen(1, 9));
}

TEST(OpenFileTracker, ExclusiveOpenIsWokenByTheLastCloseNotByItsPoll)
{
  // A poll interval far beyond any test's life: the waiters can only get
  // through because the last close wakes them.
  OpenFileTracker t(std::chrono::hours(24));
  // The file must be open before the threads start, or the first waiter would get through without
  // waiting and prove nothing about the wake-up.
  t.up(1, 9);
  std::atomic<int> got{0};
  std::vector<std::thread> waiters;

  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&]() {
      t.waitExclOpen(1, 9);
      ++got;
      // Each waiter holds the file exclusively, so its close is what lets the next one in. Without
      // it the other two would sleep for the whole poll interval and the joins below would hang.
      t.down(1, 9);
    });
  }

  t.up(2, 4);
  t.down(2, 4); // another replica's close lets nobody through
  EXPECT_EQ(got.load(), 0);
  t.down(1, 9);

  for (auto& w : waiters) {
    w.join();
  }

  EXPECT_EQ(got.load(), 3);
  EXPECT_FALSE(t.isOpen(1, 9));
}

// The same file system and application must get the same mutex back, and changing either one must
// give another, so the test compares addresses and never locks.
TEST(OpenFileTracker, ScheduleMutexPerFilesystemAndApp)
{
  OpenFileTracker t;
  std::mutex* a = t.scheduleRR(1, "app");
  EXPECT_EQ(t.scheduleRR(1, "app"), a);
  EXPECT_NE(t.scheduleRR(2, "app"), a);
  EXPECT_NE(t.scheduleRR(1, "other"), a);
}

TEST(OpenFileTracker, DownOfUnknownEntriesIsLogged)
{
  OpenFileTracker t;
  kiv::test::LogWatch log;
  t.down(3, 0x1f);
  EXPECT_TRUE(log.Has(LOG_CRIT, "Could not find fsid=3 when calling "
                      "OpenFileTracker::down for fxid=0000001f"));
  // Opening another file makes file system 3 known, so the next down gets past the file system
  // lookup and fails on the file instead, which logs the second message.
  t.up(3, 0x20);
  t.down(3, 0x1f);
  EXPECT_TRUE(log.Has(LOG_CRIT, "Could not find fxid=0000001f when calling "
                      "OpenFileTracker::down for fsid=3"));
  EXPECT_EQ(t.getUseCount(3, 0x20), 1);
}
