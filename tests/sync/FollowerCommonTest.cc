// Tests of the pieces shared by the followers: command line, copy windows,
// remote path of a destination, the guarded source mapping.
#include "sync/FollowerCommon.hh"
#include "sync/MappedSource.hh"
#include "tests/sync/SyncTestUtil.hh"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace kiv::sync;
using kiv::sync::test::TempDir;

namespace {

struct ArgsCase {
  std::vector<const char*> argv;
  bool ok;
  bool debug;
};

TEST(FollowerArgs, ParsesSourceDestinationAndDebugWord)
{
  const std::vector<ArgsCase> cases = {
    {{"prog"}, false, false},
    {{"prog", "src"}, false, false},
    {{"prog", "src", "root://h//d"}, true, false},
    {{"prog", "src", "root://h//d", "--debug"}, true, true},
    {{"prog", "src", "root://h//d", "-d"}, true, true},
    {{"prog", "src", "root://h//d", "-debug"}, true, false},
    {{"prog", "src", "root://h//d", "--debugx"}, true, false},
    // The debug word counts only with exactly three arguments.
    {{"prog", "src", "root://h//d", "--debug", "more"}, true, false},
    {{"prog", "src", "root://h//d", "x", "-d"}, true, false},
  };

  for (const ArgsCase& c : cases) {
    FollowerArgs a;
    bool ok = ParseFollowerArgs(static_cast<int>(c.argv.size()), c.argv.data(), a);
    SCOPED_TRACE(c.argv.size());
    EXPECT_EQ(ok, c.ok);

    if (ok) {
      EXPECT_EQ(a.source, "src");
      EXPECT_EQ(a.destination, "root://h//d");
      EXPECT_EQ(a.debug, c.debug);
    }
  }
}

TEST(CopyWindow, TenMiBFromEmptyCopyTakesThreeWindows)
{
  const int64_t total = 10 * 1024 * 1024;
  int64_t remote = 0;
  std::vector<CopyWindow> windows;

  while (remote < total) {
    CopyWindow w = PlanCopyWindow(remote, total - remote);
    windows.push_back(w);
    remote += w.amount;
  }

  ASSERT_EQ(windows.size(), 3u);
  const int64_t mib4 = 4 * 1024 * 1024;
  EXPECT_EQ(windows[0].offset, 0);
  EXPECT_EQ(windows[0].amount, mib4);
  EXPECT_EQ(windows[1].offset, mib4);
  EXPECT_EQ(windows[1].amount, mib4);
  EXPECT_EQ(windows[1].mapOffset, mib4);
  EXPECT_EQ(windows[1].module, 0);
  EXPECT_EQ(windows[2].offset, 2 * mib4);
  EXPECT_EQ(windows[2].amount, 2 * 1024 * 1024);
}

TEST(CopyWindow, MappingStartsAtTheAlignedOffset)
{
  struct Case {
    int64_t offset, amount, module, mapOffset, mapSize, sent;
  };
  const std::vector<Case> cases = {
    {70000, 100, 4464, 65536, 4564, 100},
    {0, 1, 0, 0, 1, 1},
    {65535, 10, 65535, 0, 65545, 10},
    {65536, 10, 0, 65536, 10, 10},
    {70000, 5000000, 4464, 65536, 4464 + 4194304, 4194304},
  };

  for (const Case& c : cases) {
    CopyWindow w = PlanCopyWindow(c.offset, c.amount);
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(w.offset, c.offset);
    EXPECT_EQ(w.module, c.module);
    EXPECT_EQ(w.mapOffset, c.mapOffset);
    EXPECT_EQ(w.mapSize, c.mapSize);
    EXPECT_EQ(w.amount, c.sent);
  }
}

TEST(RemotePath, TakesTheTextFromTheSecondDoubleSlash)
{
  struct Case {
    const char* url;
    bool ok;
    const char* path;
  };
  const std::vector<Case> cases = {
    {"root://host//a/b", true, "/a/b"},
    {"root://host:1094//tmp/dir/file", true, "/tmp/dir/file"},
    {"root://host//dir//file", true, "/dir//file"},
    {"root://host/a/b", false, ""},
    {"root:/host/a", false, ""},
    {"/plain/path", false, ""},
    {"root:///", false, ""},
    {"root:////", true, "/"},
  };

  for (const Case& c : cases) {
    std::string path;
    SCOPED_TRACE(c.url);
    EXPECT_EQ(RemotePathOfDestination(c.url, path), c.ok);

    if (c.ok) {
      EXPECT_EQ(path, c.path);
    }
  }
}

TEST(MaskedUrl, HidesPasswordsAndCredentialParameters)
{
  struct Case {
    const char* url;
    const char* shown;
  };
  const std::vector<Case> cases = {
    {"root://host:1094//tmp/f", "root://host:1094//tmp/f"},
    {"root://user@host//tmp/f", "root://user@host//tmp/f"},
    {"root://user:secret@host//tmp/f", "root://user:<masked:6>@host//tmp/f"},
    {"root://host//tmp/f?authz=abcdef", "root://host//tmp/f?authz=<masked:6>"},
    {"root://host//f?x=1&cap.sym=K&y=2&access_token=tt",
     "root://host//f?x=1&cap.sym=<masked:1>&y=2&access_token=<masked:2>"},
    {"root://host//f?plain", "root://host//f?plain"},
    {"root://host//a@b:c/f", "root://host//a@b:c/f"},
  };

  for (const Case& c : cases) {
    EXPECT_EQ(MaskedUrl(c.url), c.shown) << c.url;
  }
}

TEST(MappedSource, MapsTheRequestedRange)
{
  TempDir dir;
  const std::string file = dir.path() + "/f";
  const std::string data = kiv::sync::test::Pattern(3 * 65536 + 17, 1);
  ASSERT_TRUE(kiv::sync::test::WriteFile(file, data));
  int fd = open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  {
    MappedSource m(fd, 65536, 2 * 65536 + 17);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(std::string(m.data(), m.size()), data.substr(65536));
  }
  {
    MappedSource none(fd, 0, 0);
    EXPECT_FALSE(none.ok());
  }
  close(fd);
}

// A source that shrinks under a mapping (copy-and-truncate rotation) must
// not kill the follower: pages past the new end read as zeros.
TEST(MappedSource, PagesBeyondAShrunkFileReadAsZeros)
{
  TempDir dir;
  const std::string file = dir.path() + "/f";
  const size_t len = 4 * 65536;
  ASSERT_TRUE(kiv::sync::test::WriteFile(file, std::string(len, 'x')));
  int fd = open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  MappedSource m(fd, 0, len);
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(truncate(file.c_str(), 100), 0);

  volatile const char* p = m.data();
  EXPECT_EQ(p[0], 'x');
  EXPECT_EQ(p[99], 'x');
  EXPECT_EQ(p[len - 1], '\0');
  EXPECT_EQ(p[2 * 65536], '\0');
  close(fd);
}

// Outside any guarded mapping SIGBUS keeps its default effect.
TEST(MappedSourceDeathTest, UnguardedSigbusStillEndsTheProcess)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
    {
      {
        // installs the handler
        TempDir d;
        const std::string f = d.path() + "/g";
        kiv::sync::test::WriteFile(f, "abc");
        int fd = open(f.c_str(), O_RDONLY);
        MappedSource m(fd, 0, 3);
      }
      raise(SIGBUS);
    },
    "");
}

} // namespace
