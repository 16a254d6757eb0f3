// Tests of the pieces shared by the followers: command line, copy windows,
// remote path of a destination, ports, entry names and source reads.
#include "sync/FollowerCommon.hh"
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

TEST(DestinationPort, OnlyDecimalPortsFrom1To65535)
{
  struct Case {
    const char* url;
    bool ok;
  };
  const std::vector<Case> cases = {
    {"root://host//d", true},
    {"root://host:1//d", true},
    {"root://host:1094//d", true},
    {"root://host:65535//d", true},
    {"root://user:pw@host:2000//d", true},
    {"root://[::1]//d", true},
    {"root://[::1]:1094//d", true},
    {"/local/path", true},
    {"root://host:0//d", false},
    {"root://host:65536//d", false},
    {"root://host:70000//d", false},
    {"root://host:4294967297//d", false},
    {"root://host:abc//d", false},
    {"root://host:0x10//d", false},
    {"root://host:-1//d", false},
    {"root://host:+80//d", false},
    {"root://host://d", false},
    {"root://user:pw@host:99999//d", false},
    {"root://[::1]:70000//d", false},
    {"root://[::1//d", false},
    {"root://host:80?x=1", true},
    {"root://host:0?x=1", false},
  };

  for (const Case& c : cases) {
    EXPECT_EQ(DestinationPortValid(c.url), c.ok) << c.url;
  }
}

TEST(EntryName, QuestionMarkHashAndControlCharactersAreIllegal)
{
  struct Case {
    std::string name;
    bool illegal;
  };
  const std::vector<Case> cases = {
    {"plain.log", false},
    {".", false},
    {"..", false},
    {"with space", false},
    {"ümlaut", false},
    {"a?b", true},
    {"?", true},
    {"a#b", true},
    {"tab\there", true},
    {"new\nline", true},
    {"bell\x07", true},
    {"del\x7f", true},
    {"\x1b[31mred", true},
  };

  for (const Case& c : cases) {
    EXPECT_EQ(IllegalEntryName(c.name.c_str()), c.illegal) << PrintableName(c.name);
  }

  EXPECT_EQ(PrintableName("/d/new\nline\x7f"), "/d/new\\x0aline\\x7f");
  EXPECT_EQ(PrintableName("/d/a?b#c"), "/d/a?b#c");
}

// A source read in a window: whole when the file holds it, short (never
// padded) when the file ended first, -1 on a descriptor that cannot be read.
TEST(ReadSource, ReadsWholeWindowsAndReportsAShrunkFile)
{
  TempDir dir;
  const std::string file = dir.path() + "/f";
  const std::string data = kiv::sync::test::Pattern(3 * 65536 + 17, 1);
  ASSERT_TRUE(kiv::sync::test::WriteFile(file, data));
  int fd = open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::string buffer(data.size() + 100, '\x55');

  EXPECT_EQ(ReadSource(fd, buffer.data(), 2 * 65536 + 17, 65536), 2 * 65536 + 17);
  EXPECT_EQ(buffer.substr(0, 2 * 65536 + 17), data.substr(65536));

  // The file shrinks: what lies beyond its new end is not read, and the
  // buffer keeps its old bytes there (no zeros are made up).
  ASSERT_EQ(truncate(file.c_str(), 100), 0);
  buffer.assign(buffer.size(), '\x55');
  EXPECT_EQ(ReadSource(fd, buffer.data(), 65536, 0), 100);
  EXPECT_EQ(buffer.substr(0, 100), data.substr(0, 100));
  EXPECT_EQ(buffer[100], '\x55');
  EXPECT_EQ(ReadSource(fd, buffer.data(), 10, 4096), 0);
  close(fd);

  int wfd = open(file.c_str(), O_WRONLY);
  ASSERT_GE(wfd, 0);
  EXPECT_EQ(ReadSource(wfd, buffer.data(), 10, 0), -1);
  close(wfd);
}

} // namespace
