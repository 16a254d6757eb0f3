// dir-follower against a real xrootd server on a free loopback port. The
// directory is checked every 10 seconds, so the tests that need a second
// check take about that long; they run in parallel with the others.
#include "tests/sync/SyncTestUtil.hh"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

using namespace kiv::sync::test;

namespace {

class DirFollowerTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_FALSE(mDir.path().empty());
    mSrc = mDir.path() + "/src";
    ASSERT_EQ(mkdir(mSrc.c_str(), 0755), 0);
    mServer = std::make_unique<XrootdServer>(mDir.path());

    if (!mServer->Start()) {
      if (geteuid() != 0) {
        GTEST_SKIP() << mServer->error();
      }

      FAIL() << mServer->error();
    }

    mDst = mServer->dataDir() + "/mirror";
    ASSERT_EQ(mkdir(mDst.c_str(), 0755), 0);
    mServer->Own(mDst);
  }

  void TearDown() override
  {
    // Whatever a test checked, a follower built with a sanitizer must not
    // have reported anything.
    EXPECT_EQ(SanitizerReport(ReadFile(mDir.path() + "/follower.out")), "");
  }

  std::unique_ptr<Program> Follow(std::vector<std::string> extra = {},
                                  std::vector<std::string> env = {})
  {
    std::vector<std::string> args = {mSrc, mServer->Url(mDst)};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Program>(KIV_DIR_FOLLOWER_BIN, args, mDir.path() + "/follower.out",
                                     "", "", env);
  }

  //! Names in the remote directory, sorted.
  std::vector<std::string> RemoteNames()
  {
    std::vector<std::string> names;

    for (const auto& e : std::filesystem::directory_iterator(mDst)) {
      names.push_back(e.path().filename().string());
    }

    std::sort(names.begin(), names.end());
    return names;
  }

  //! A file in the remote directory, written as the server user would.
  void RemoteFile(const std::string& name, const std::string& content)
  {
    ASSERT_TRUE(WriteFile(mDst + "/" + name, content));
    mServer->Own(mDst + "/" + name);
  }

  //! Give the source directory a modification time far from every earlier
  //! one, so the next check sees a change even within the same second.
  void TouchSourceDir()
  {
    struct timeval tv[2];
    gettimeofday(&tv[0], nullptr);
    tv[1] = tv[0];
    tv[1].tv_sec -= 100000;
    ASSERT_EQ(utimes(mSrc.c_str(), tv), 0);
  }

  TempDir mDir;
  std::string mSrc;
  std::string mDst;
  std::unique_ptr<XrootdServer> mServer;
};

TEST_F(DirFollowerTest, MirrorsRegularFilesAndResendsThoseOfAnotherSize)
{
  const std::string big = Pattern(9 * 1024 * 1024, 3);
  ASSERT_TRUE(WriteFile(mSrc + "/big", big));
  ASSERT_TRUE(WriteFile(mSrc + "/empty", ""));
  ASSERT_TRUE(WriteFile(mSrc + "/same", "AAAA"));
  ASSERT_EQ(mkdir((mSrc + "/sub").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFile(mSrc + "/sub/inner", "not followed"));
  ASSERT_TRUE(WriteFile(mSrc + "/odd?authz=x", "never sent"));
  RemoteFile("empty", "remote copy with content");
  RemoteFile("same", "BBBB");

  auto follower = Follow({"-d"});
  ASSERT_TRUE(WaitFor([&] { return ReadFile(mDst + "/big") == big; }));
  ASSERT_TRUE(WaitFor([&] {
    struct stat st;
    return stat((mDst + "/empty").c_str(), &st) == 0 && st.st_size == 0;
  }));

  // Second round: one file grows in place (that alone changes nothing in
  // the directory), a new file appears; both arrive at the next check.
  const std::string bigger = big + Pattern(1000, 4);
  ASSERT_TRUE(AppendFile(mSrc + "/big", Pattern(1000, 4)));
  ASSERT_TRUE(WriteFile(mSrc + "/late", "added later"));
  TouchSourceDir();
  ASSERT_TRUE(WaitFor([&] { return ReadFile(mDst + "/late") == "added later"; }));
  ASSERT_TRUE(WaitFor([&] { return ReadFile(mDst + "/big") == bigger; }));

  // A copy of equal size is left alone, even with other content; nothing
  // below a subdirectory is followed.
  EXPECT_EQ(ReadFile(mDst + "/same"), "BBBB");
  struct stat st;
  EXPECT_NE(stat((mDst + "/sub").c_str(), &st), 0);
  EXPECT_TRUE(follower->Running());
  follower->Stop();

  const std::string log = follower->Output();
  EXPECT_NE(log.find("unit=dir-follower"), std::string::npos) << log;
  EXPECT_NE(log.find("starting " + mSrc + "=>" + mServer->Url(mDst)), std::string::npos) << log;

  for (const char* name : {"sub", ".", ".."}) {
    EXPECT_NE(log.find("skipping " + mSrc + "/" + name + " [not a file]"), std::string::npos)
        << name << "\n" << log;
  }

  // A "?" would cut the remote path: such a name is reported, not sent.
  EXPECT_NE(log.find("skipping " + mSrc + "/odd?authz=x [illegal name]"), std::string::npos)
      << log;
  EXPECT_NE(stat((mDst + "/odd").c_str(), &st), 0);
  EXPECT_EQ(log.find("cannot"), std::string::npos) << log;
}

// Skipped entries are info lines: not shown without the debug word.
TEST_F(DirFollowerTest, InfoLinesOnlyWithDebug)
{
  ASSERT_TRUE(WriteFile(mSrc + "/a", "a"));
  auto follower = Follow();
  ASSERT_TRUE(WaitFor([&] { return ReadFile(mDst + "/a") == "a"; }));
  follower->Stop();
  const std::string log = follower->Output();
  EXPECT_NE(log.find("starting "), std::string::npos) << log;
  EXPECT_EQ(log.find("skipping"), std::string::npos) << log;
}

// A file that could not be sent is tried again at the next check, even when
// the directory did not change in between.
TEST_F(DirFollowerTest, FileThatFailedIsTriedAgainAtTheNextCheck)
{
  ASSERT_TRUE(WriteFile(mSrc + "/g", "payload"));
  // A directory in the way of the remote file makes the open fail.
  ASSERT_EQ(mkdir((mDst + "/g").c_str(), 0755), 0);
  mServer->Own(mDst + "/g");

  auto follower = Follow();
  const std::string failed =
      "cannot sync file " + mSrc + "/g => " + mServer->Url(mDst) + "/g";
  ASSERT_TRUE(WaitFor([&] { return follower->Output().find(failed) != std::string::npos; }))
      << follower->Output();
  EXPECT_NE(follower->Output().find("cannot open remote file " + mServer->Url(mDst) + "/g"),
            std::string::npos);

  ASSERT_EQ(rmdir((mDst + "/g").c_str()), 0);
  ASSERT_TRUE(WaitFor([&] { return ReadFile(mDst + "/g") == "payload"; }));
  EXPECT_TRUE(follower->Running());
  follower->Stop();
}

// Symbolic links (to a file outside the directory, to a directory, to
// nothing) and special files are never followed: each is logged as not a
// file and nothing of their targets reaches the remote directory.
TEST_F(DirFollowerTest, LinksAndSpecialFilesAreNeverFollowed)
{
  const std::string outside = mDir.path() + "/outside";
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  ASSERT_TRUE(WriteFile(outside + "/secret", "not to be sent"));
  ASSERT_EQ(symlink((outside + "/secret").c_str(), (mSrc + "/to-file").c_str()), 0);
  ASSERT_EQ(symlink("../outside/secret", (mSrc + "/relative").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), (mSrc + "/to-dir").c_str()), 0);
  ASSERT_EQ(symlink((mDir.path() + "/nothing").c_str(), (mSrc + "/dangling").c_str()), 0);
  ASSERT_EQ(mkfifo((mSrc + "/fifo").c_str(), 0644), 0);
  ASSERT_TRUE(WriteFile(mSrc + "/plain", "sent"));

  auto follower = Follow({"-d"});
  ASSERT_TRUE(WaitFor([&] { return ReadFile(mDst + "/plain") == "sent"; }));

  for (const char* name : {"to-file", "relative", "to-dir", "dangling", "fifo"}) {
    const std::string line = "skipping " + mSrc + "/" + name + " [not a file]";
    EXPECT_TRUE(WaitFor([&] { return follower->Output().find(line) != std::string::npos; }))
        << line << "\n" << follower->Output();
  }

  EXPECT_TRUE(follower->Running());
  follower->Stop();
  EXPECT_EQ(RemoteNames(), std::vector<std::string>{"plain"});
  const std::string log = follower->Output();
  EXPECT_EQ(log.find("cannot"), std::string::npos) << log;
}

// Names with "?", "#" or control characters are skipped with one line each;
// control characters are shown escaped, so a name cannot forge log lines.
TEST_F(DirFollowerTest, IllegalNamesAreSkipped)
{
  struct Case {
    std::string name;
    std::string shown;
  };
  const std::vector<Case> cases = {
    {"a#b", "a#b"},
    {"c?d", "c?d"},
    {"tab\tname", "tab\\x09name"},
    {"line\nforged", "line\\x0aforged"},
    {"esc\x1b[0m", "esc\\x1b[0m"},
    {"del\x7f", "del\\x7f"},
  };

  for (const Case& c : cases) {
    ASSERT_TRUE(WriteFile(mSrc + "/" + c.name, "never sent")) << c.shown;
  }

  ASSERT_TRUE(WriteFile(mSrc + "/fine name", "sent"));
  auto follower = Follow();
  ASSERT_TRUE(WaitFor([&] { return ReadFile(mDst + "/fine name") == "sent"; }));

  for (const Case& c : cases) {
    const std::string line = "skipping " + mSrc + "/" + c.shown + " [illegal name]";
    EXPECT_TRUE(WaitFor([&] { return follower->Output().find(line) != std::string::npos; }))
        << line << "\n" << follower->Output();
  }

  EXPECT_TRUE(follower->Running());
  follower->Stop();
  EXPECT_EQ(RemoteNames(), std::vector<std::string>{"fine name"});
  const std::string log = follower->Output();
  EXPECT_EQ(log.find("\nforged"), std::string::npos) << log;
  EXPECT_EQ(log.find("cannot"), std::string::npos) << log;
}

// A file that shrinks while it is sent (here: reported 5000 bytes longer
// than it is) is never completed with zeros: nothing more is written, the
// pass reports the file as not synced and the next check sends it right.
TEST_F(DirFollowerTest, ShrinkingSourceIsNeverPaddedWithZeros)
{
  const std::string content = Pattern(3000, 8);
  ASSERT_TRUE(WriteFile(mSrc + "/shrinking", content));
  auto follower = Follow({}, ShrinkOnceEnv(KIV_SHRINK_SHIM, "shrinking", 5000));
  const std::string shrank = "source file " + mSrc +
                             "/shrinking shrank while being sent (3000 bytes at 0, 8000 expected)";
  ASSERT_TRUE(WaitFor([&] { return follower->Output().find(shrank) != std::string::npos; }))
      << follower->Output();
  ASSERT_TRUE(WaitFor([&] { return ReadFile(mDst + "/shrinking") == content; }))
      << ReadFile(mDst + "/shrinking").size() << " bytes\n" << follower->Output();
  EXPECT_TRUE(follower->Running());
  follower->Stop();
  const std::string log = follower->Output();
  EXPECT_NE(log.find("cannot sync file " + mSrc + "/shrinking"), std::string::npos) << log;
}

} // namespace
