// dir-follower against a real xrootd server on a free loopback port. The
// directory is checked every 10 seconds, so the tests that need a second
// check take about that long; they run in parallel with the others.
#include "tests/sync/SyncTestUtil.hh"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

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

  std::unique_ptr<Program> Follow(std::vector<std::string> extra = {})
  {
    std::vector<std::string> args = {mSrc, mServer->Url(mDst)};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Program>(KIV_DIR_FOLLOWER_BIN, args, mDir.path() + "/follower.out");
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
  EXPECT_NE(log.find("skipping " + mSrc + "/odd?authz=x [name contains '?']"), std::string::npos)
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

} // namespace
