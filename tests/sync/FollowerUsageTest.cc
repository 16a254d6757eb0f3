// Command-line errors and destination errors of both followers: their
// texts and exit code 255. No server is needed.
#include "tests/sync/SyncTestUtil.hh"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

using namespace kiv::sync::test;

namespace {

struct UsageCase {
  const char* binary;
  std::vector<std::string> args;
  const char* argv0;
  const char* usage;
};

TEST(FollowerUsage, FewerThanTwoArgumentsPrintTheUsageAndExit255)
{
  const char* fileUsage = "usage: file-follower <src-path> <dst-url> [--debug]\n";
  const char* dirUsage = "usage: dir-follower <src-dir> <dst-url-dir> [--debug]\n";
  const std::vector<UsageCase> cases = {
    {KIV_FILE_FOLLOWER_BIN, {}, "", fileUsage},
    {KIV_FILE_FOLLOWER_BIN, {"/tmp/x"}, "", fileUsage},
    {KIV_FILE_FOLLOWER_BIN, {"--debug"}, "", fileUsage},
    // The usage names the program, not the name it was invoked under.
    {KIV_FILE_FOLLOWER_BIN, {"/tmp/x"}, "some-other-name", fileUsage},
    {KIV_DIR_FOLLOWER_BIN, {}, "", dirUsage},
    {KIV_DIR_FOLLOWER_BIN, {"/tmp"}, "", dirUsage},
    {KIV_DIR_FOLLOWER_BIN, {"-d"}, "renamed", dirUsage},
  };
  TempDir dir;

  for (const UsageCase& c : cases) {
    SCOPED_TRACE(std::string(c.binary) + " " + std::to_string(c.args.size()));
    const std::string out = dir.path() + "/out";
    Program p(c.binary, c.args, out, c.argv0);
    EXPECT_EQ(p.Wait(), 255);
    EXPECT_EQ(p.Output(), c.usage);
  }
}

struct DestCase {
  const char* destination;
  const char* message;
};

// A destination without a second "//" or one that is not a valid URL ends
// dir-follower at the first regular file it forwards.
TEST(DirFollowerDestination, BadDestinationEndsTheProgramWith255)
{
  const std::vector<DestCase> cases = {
    {"root://127.0.0.1:1/tmp/x", "illegal destination specified root://127.0.0.1:1/tmp/x/f"},
    {"root://127.0.0.1:abc//tmp/x", "error=URL is not valid: root://127.0.0.1:abc//tmp/x/f"},
  };
  TempDir dir;
  const std::string src = dir.path() + "/src";
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  ASSERT_TRUE(WriteFile(src + "/f", "content"));

  for (const DestCase& c : cases) {
    SCOPED_TRACE(c.destination);
    Program p(KIV_DIR_FOLLOWER_BIN, {src, c.destination}, dir.path() + "/out");
    EXPECT_EQ(p.Wait(), 255);
    const std::string out = p.Output();
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    EXPECT_NE(out.find("unit=dir-follower"), std::string::npos) << out;
    EXPECT_NE(out.find("starting " + src + "=>" + c.destination), std::string::npos) << out;
  }
}

// A port outside 1..65535 (or not written in decimal) in the destination is
// refused with exit code 255 before anything is sent: the XRootD client
// would read 70000 as port 4464 and 0x10 as 16.
TEST(FollowerDestination, PortOutside1To65535IsRefused)
{
  const std::vector<std::string> ports = {"0", "70000", "65536", "abc", "0x10", "-1",
                                          "4294967297"};
  TempDir dir;
  const std::string src = dir.path() + "/src";
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  ASSERT_TRUE(WriteFile(src + "/f", "content"));

  for (const std::string& port : ports) {
    SCOPED_TRACE(port);
    const std::string dest = "root://127.0.0.1:" + port + "//tmp/x";
    {
      Program p(KIV_FILE_FOLLOWER_BIN, {src + "/f", dest}, dir.path() + "/out");
      EXPECT_EQ(p.Wait(), 255);
      const std::string out = p.Output();
      EXPECT_NE(out.find("invalid port in destination " + dest +
                         " - a port must lie in 1..65535"),
                std::string::npos)
          << out;
      EXPECT_EQ(out.find("Creating the file"), std::string::npos) << out;
    }
    {
      Program p(KIV_DIR_FOLLOWER_BIN, {src, dest}, dir.path() + "/out");
      EXPECT_EQ(p.Wait(), 255);
      const std::string out = p.Output();
      EXPECT_NE(out.find("invalid port in destination " + dest +
                         "/f - a port must lie in 1..65535"),
                std::string::npos)
          << out;
      EXPECT_NE(out.find("error=URL is not valid: " + dest + "/f"), std::string::npos) << out;
    }
  }
}

} // namespace
