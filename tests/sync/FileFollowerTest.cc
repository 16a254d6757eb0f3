// file-follower against a real xrootd server on a free loopback port.
#include "tests/sync/SyncTestUtil.hh"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace kiv::sync::test;

namespace {

class FileFollowerTest : public ::testing::Test {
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
  }

  void TearDown() override
  {
    // Whatever a test checked, a follower built with a sanitizer must not
    // have reported anything (a client object destroyed while a client
    // worker still used it shows here under ThreadSanitizer).
    for (int i = 1; i <= mRuns; ++i) {
      EXPECT_EQ(SanitizerReport(ReadFile(mDir.path() + "/follower." + std::to_string(i))), "")
          << "run " << i;
    }
  }

  //! Start the follower of `source` onto the server file `remote` (a path
  //! under the data directory).
  std::unique_ptr<Program> Follow(const std::string& source, const std::string& remote,
                                  std::vector<std::string> extra = {},
                                  std::vector<std::string> env = {})
  {
    std::vector<std::string> args = {source, mServer->Url(remote)};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Program>(KIV_FILE_FOLLOWER_BIN, args,
                                     mDir.path() + "/follower." + std::to_string(++mRuns), "",
                                     "", env);
  }

  //! Wait until the remote file holds exactly `content`.
  ::testing::AssertionResult Mirrors(const std::string& remote, const std::string& content)
  {
    if (WaitFor([&] { return ReadFile(remote) == content; })) {
      return ::testing::AssertionSuccess();
    }

    return ::testing::AssertionFailure()
           << "remote " << remote << " holds " << ReadFile(remote).size()
           << " bytes, expected " << content.size();
  }

  //! Lines reach the output through the follower's logging writer thread,
  //! and lines still queued when the follower is stopped are lost: wait
  //! (bounded) until the output holds every text before stopping it. What
  //! the output must hold is checked after the stop.
  static void AwaitOutput(Program& p, const std::vector<std::string>& texts)
  {
    WaitFor([&] {
      const std::string out = p.Output();

      for (const auto& t : texts) {
        if (out.find(t) == std::string::npos) {
          return false;
        }
      }

      return true;
    });
  }

  //! Names in the data directory that start with `prefix`.
  std::vector<std::string> RemoteNames(const std::string& prefix)
  {
    std::vector<std::string> names;
    DIR* d = opendir(mServer->dataDir().c_str());

    while (d) {
      struct dirent* e = readdir(d);

      if (!e) {
        break;
      }

      std::string n = e->d_name;

      if (n.compare(0, prefix.size(), prefix) == 0) {
        names.push_back(n);
      }
    }

    if (d) {
      closedir(d);
    }

    return names;
  }

  TempDir mDir;
  std::string mSrc;
  std::unique_ptr<XrootdServer> mServer;
  int mRuns = 0;
};

TEST_F(FileFollowerTest, GrowingFileIsMirroredStepByStep)
{
  const std::string source = mSrc + "/app.log";
  const std::string remote = mServer->dataDir() + "/logs/app.log";
  std::string content = Pattern(100, 1);
  ASSERT_TRUE(WriteFile(source, content));
  auto follower = Follow(source, remote, {"--debug"});
  ASSERT_TRUE(Mirrors(remote, content));

  // Small appends, one that moves the copy offset off the 64 KiB grid, and
  // one above the 4 MiB window.
  const std::vector<size_t> steps = {1, 70000, 5 * 1024 * 1024 + 3, 17};

  for (size_t i = 0; i < steps.size(); ++i) {
    std::string more = Pattern(steps[i], static_cast<unsigned>(i + 2));
    ASSERT_TRUE(AppendFile(source, more));
    content += more;
    ASSERT_TRUE(Mirrors(remote, content)) << "after step " << i;
  }

  EXPECT_TRUE(follower->Running());
  AwaitOutput(*follower, {"unit=file-follower", "starting " + source + "=>" + mServer->Url(remote),
                          "Creating the file...",
                          "remoteoffset=0 module=0 mapoffset=0 mapsize =100",
                          "remoteoffset=70101 module=4565 mapoffset=65536 mapsize =4198869"});
  follower->Stop();
  const std::string log = follower->Output();
  EXPECT_NE(log.find("unit=file-follower"), std::string::npos) << log;
  EXPECT_NE(log.find("starting " + source + "=>" + mServer->Url(remote)), std::string::npos);
  EXPECT_NE(log.find("Creating the file..."), std::string::npos);
  EXPECT_NE(log.find("remoteoffset=0 module=0 mapoffset=0 mapsize =100"), std::string::npos);
  // The fourth window starts at 100 + 1 + 70000 = 70101 bytes.
  EXPECT_NE(log.find("remoteoffset=70101 module=4565 mapoffset=65536 mapsize =4198869"),
            std::string::npos)
      << log;
}

// Debug lines appear only with exactly one third word "--debug" or "-d".
TEST_F(FileFollowerTest, DebugOutputOnlyWithTheExactThirdWord)
{
  struct Case {
    std::vector<std::string> extra;
    bool debug;
  };
  const std::vector<Case> cases = {
    {{}, false},
    {{"--debug"}, true},
    {{"-d"}, true},
    {{"-v"}, false},
    {{"--debug", "x"}, false},
  };

  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string source = mSrc + "/d" + std::to_string(i) + ".log";
    const std::string remote = mServer->dataDir() + "/d" + std::to_string(i) + ".log";
    const std::string content = Pattern(1000, static_cast<unsigned>(i));
    ASSERT_TRUE(WriteFile(source, content));
    auto follower = Follow(source, remote, cases[i].extra);
    ASSERT_TRUE(Mirrors(remote, content));
    AwaitOutput(*follower, {"starting " + source});

    if (cases[i].debug) {
      AwaitOutput(*follower, {"remoteoffset="});
    }

    follower->Stop();
    const std::string log = follower->Output();
    EXPECT_NE(log.find("starting " + source), std::string::npos) << log;
    EXPECT_EQ(log.find("remoteoffset=") != std::string::npos, cases[i].debug) << log;
  }
}

TEST_F(FileFollowerTest, SourceShorterThanTheCopyIsSentAgainFromTheStart)
{
  const std::string source = mSrc + "/s.log";
  const std::string remote = mServer->dataDir() + "/s.log";
  ASSERT_TRUE(WriteFile(source, Pattern(10000, 7)));
  auto follower = Follow(source, remote);
  ASSERT_TRUE(Mirrors(remote, Pattern(10000, 7)));

  // Same inode, shorter and different content.
  ASSERT_TRUE(WriteFile(source, "short"));
  ASSERT_TRUE(Mirrors(remote, "short"));
  ASSERT_TRUE(AppendFile(source, " and more"));
  ASSERT_TRUE(Mirrors(remote, "short and more"));
  AwaitOutput(*follower, {"remote file is longer than local file - force truncation"});
  follower->Stop();
  EXPECT_NE(follower->Output().find("remote file is longer than local file - force truncation"),
            std::string::npos);
}

// A rotated source (renamed away, new file at the path) moves the remote
// copy aside to "<remote>.<unix time>" and starts a new copy.
TEST_F(FileFollowerTest, RotatedSourceMovesTheCopyAsideAndStartsANewOne)
{
  const std::string source = mSrc + "/r.log";
  const std::string remote = mServer->dataDir() + "/copy.log";
  const std::string old = Pattern(3000, 11);
  ASSERT_TRUE(WriteFile(source, old));
  auto follower = Follow(source, remote);
  ASSERT_TRUE(Mirrors(remote, old));

  ASSERT_EQ(rename(source.c_str(), (source + ".1").c_str()), 0);
  ASSERT_TRUE(WriteFile(source, "fresh start\n"));
  ASSERT_TRUE(Mirrors(remote, "fresh start\n"));

  std::vector<std::string> moved = RemoteNames("copy.log.");
  ASSERT_EQ(moved.size(), 1u);
  const std::string suffix = moved[0].substr(9);
  EXPECT_FALSE(suffix.empty());
  EXPECT_EQ(suffix.find_first_not_of("0123456789"), std::string::npos) << moved[0];
  EXPECT_EQ(ReadFile(mServer->dataDir() + "/" + moved[0]), old);

  AwaitOutput(*follower, {"source file has been replaced", "re-opened source file"});
  follower->Stop();
  const std::string log = follower->Output();
  EXPECT_NE(log.find("source file has been replaced"), std::string::npos) << log;
  EXPECT_NE(log.find("re-opened source file"), std::string::npos) << log;
  EXPECT_EQ(log.find("couldn't rename"), std::string::npos) << log;
}

// A source deleted and written anew (no rename) is noticed as well.
TEST_F(FileFollowerTest, DeletedAndRecreatedSourceIsFollowedAgain)
{
  const std::string source = mSrc + "/g.log";
  const std::string remote = mServer->dataDir() + "/g.log";
  ASSERT_TRUE(WriteFile(source, "first generation\n"));
  auto follower = Follow(source, remote);
  ASSERT_TRUE(Mirrors(remote, "first generation\n"));

  ASSERT_EQ(unlink(source.c_str()), 0);
  ASSERT_TRUE(WriteFile(source, "second\n"));
  ASSERT_TRUE(Mirrors(remote, "second\n"));
  EXPECT_EQ(RemoteNames("g.log.").size(), 1u);
  follower->Stop();
}

// A ".dump" file is sent whole every 5 seconds, also above 4 MiB.
TEST_F(FileFollowerTest, DumpFileIsSentWhole)
{
  const std::string source = mSrc + "/state.dump";
  const std::string remote = mServer->dataDir() + "/state.dump";
  const std::string big = Pattern(5 * 1024 * 1024 + 100, 21);
  ASSERT_TRUE(WriteFile(source, big));
  auto follower = Follow(source, remote);
  ASSERT_TRUE(Mirrors(remote, big));

  // Rewritten in place, shorter: the next pass (within 5 s) sends it whole.
  ASSERT_TRUE(WriteFile(source, "rewritten dump"));
  ASSERT_TRUE(Mirrors(remote, "rewritten dump"));
  EXPECT_TRUE(follower->Running());
  follower->Stop();
  EXPECT_EQ(follower->Output().find("remote file is longer"), std::string::npos);
}

TEST_F(FileFollowerTest, RemoteFileThatCannotBeOpenedEndsWith255)
{
  const std::string source = mSrc + "/n.log";
  ASSERT_TRUE(WriteFile(source, "x"));
  // Outside the exported directory: neither update nor create is allowed.
  const std::string url = mServer->Url(mDir.path() + "/not-exported/n.log");
  Program p(KIV_FILE_FOLLOWER_BIN, {source, url}, mDir.path() + "/out");
  EXPECT_EQ(p.Wait(), 255);
  EXPECT_NE(p.Output().find("cannot open remote file " + url), std::string::npos)
      << p.Output();
  EXPECT_EQ(SanitizerReport(p.Output()), "");
}

// A source that shrank after its size was taken (here: reported 5000 bytes
// longer than it is, once) gives a short read: nothing is sent in that pass,
// never zeros in place of data, and the next pass sends the real content.
TEST_F(FileFollowerTest, ShrinkingSourceSendsNothingInsteadOfZeros)
{
  const std::string source = mSrc + "/shrink.log";
  const std::string remote = mServer->dataDir() + "/shrink.log";
  const std::string content = Pattern(3000, 31);
  ASSERT_TRUE(WriteFile(source, content));
  auto follower = Follow(source, remote, {},
                         ShrinkOnceEnv(KIV_SHRINK_SHIM, "shrink.log", 5000));
  ASSERT_TRUE(Mirrors(remote, content)) << follower->Output();
  ASSERT_TRUE(AppendFile(source, "more"));
  ASSERT_TRUE(Mirrors(remote, content + "more")) << follower->Output();
  EXPECT_TRUE(follower->Running());
  AwaitOutput(*follower, {"source file shrank while being read at 0 (3000 of 8000 bytes) - "
                          "nothing sent"});
  follower->Stop();
  const std::string log = follower->Output();
  EXPECT_NE(log.find("source file shrank while being read at 0 (3000 of 8000 bytes) - "
                     "nothing sent"),
            std::string::npos)
      << log;
  // Had the zeros been sent, the copy would have been longer than the
  // source and truncated again.
  EXPECT_EQ(log.find("remote file is longer than local file"), std::string::npos) << log;
}

} // namespace
