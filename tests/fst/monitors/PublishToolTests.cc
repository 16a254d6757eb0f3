// The publisher's system helpers: scratch file, network speed from the
// default route's interface (fake "ip", "ethtool" and "cut" first on PATH),
// uptime and TCP socket count.
#include "fst/storage/FsStatistics.hh"
#include "fst/storage/PublishTools.hh"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

using namespace kiv::fst;

namespace {

//! Fake programs first on PATH for the shell commands of this process. Each
//! test runs in a process of its own, whose first shell command fixes the
//! command environment.
class FakePath : public ::testing::Test {
protected:
  void SetUp() override
  {
    char tmpl[] = "/tmp/kiv_fakebin.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    mBin = tmpl;
    mOldPath = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (mBin + ":" + mOldPath).c_str(), 1);
  }

  void TearDown() override
  {
    setenv("PATH", mOldPath.c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(mBin, ec);
  }

  void Fake(const std::string& name, const std::string& body)
  {
    const std::string path = mBin + "/" + name;
    std::ofstream out(path);
    out << "#!/bin/sh\n" << body << "\n";
    out.close();
    chmod(path.c_str(), 0755);
  }

  std::string mBin;
  std::string mOldPath;
};

} // namespace

TEST(PublishTools, ScratchFileIsMadeFromTheTemplate)
{
  const std::string f = makeTemporaryFile();
  ASSERT_FALSE(f.empty());
  EXPECT_TRUE(std::regex_match(f, std::regex("/tmp/fst\\.publish\\.[A-Za-z0-9]{6}")))
      << f;
  struct stat st;
  EXPECT_EQ(lstat(f.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  unlink(f.c_str());
}

TEST_F(FakePath, NetSpeedFromTheDefaultRouteInterface)
{
  Fake("ip", "echo 'default via 192.0.2.1 dev eth7 proto static'\n"
       "echo '192.0.2.0/24 dev eth7 scope link'");
  Fake("ethtool", "[ \"$1\" = eth7 ] || exit 2\n"
       "printf 'Settings for eth7:\\n\\tSpeed: 25000Mb/s\\n\\tDuplex: Full\\n'");
  const std::string f = makeTemporaryFile();
  ASSERT_FALSE(f.empty());
  EXPECT_EQ(GetNetSpeed(f), 25000000000ull);
  unlink(f.c_str());
}

TEST_F(FakePath, FailingSpeedCommandGivesOneGigabit)
{
  // the pipeline's last program fails
  Fake("cut", "exit 1");
  const std::string f = makeTemporaryFile();
  ASSERT_FALSE(f.empty());
  const uint64_t speed = GetNetSpeed(f);
  EXPECT_EQ(speed, 1000000000ull);
  EXPECT_EQ(EthRateMib(speed), 119u);
  unlink(f.c_str());
}

TEST_F(FakePath, UptimeAndSocketCount)
{
  Fake("uptime", "printf ' 20:00:00 up 1 day,  load average: 0.10, 0.20, 0.30\\n'");
  const std::string f = makeTemporaryFile();
  ASSERT_FALSE(f.empty());
  EXPECT_EQ(GetUptime(f),
            " 20:00:00 up 1 day,  load average: 0.10, 0.20, 0.30");
  const std::string sockets = GetNumOfTcpSockets(f);
  EXPECT_TRUE(std::regex_match(sockets, std::regex("[1-9][0-9]*"))) << sockets;
  // the pipeline's status is that of its last program
  Fake("tr", "exit 3");
  EXPECT_EQ(GetUptime(f), "N/A");
  unlink(f.c_str());
}
