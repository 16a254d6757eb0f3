// The minimal "fs" command object: parsing "dropghosts", refusing what it
// cannot send.
#include "console/commands/FsHelper.hh"

#include <gtest/gtest.h>

TEST(FsHelper, ParseDropGhostsTable)
{
  // The fsid and fids of a row with ok false are fillers: they are compared only when the parse is
  // expected to succeed.
  struct Case {
    std::string line;
    bool ok;
    uint64_t fsid;
    std::vector<uint64_t> fids;
  };
  // The leading "fs" is optional and --fxid may repeat. Its value is read as hexadecimal with or
  // without 0x, so "ff" gives 255 and "10" would give 16, while the fsid is decimal. 4294967296 is
  // 2^32, one more than 32 bits can hold, and must be refused rather than wrapped to 0.
  const std::vector<Case> cases = {
    {"fs dropghosts 12 --fxid abc", true, 12, {0xabc}},
    {"dropghosts 3", true, 3, {}},
    {"dropghosts 3 --fxid 0x10 --fxid ff", true, 3, {0x10, 0xff}},
    {"fs dropghosts 3 --bad 1", false, 0, {}},
    {"fs dropghosts 3 --fxid", false, 0, {}},
    {"fs dropghosts 3 --fxid xyz", false, 0, {}},
    {"fs dropghosts", false, 0, {}},
    {"fs dropghosts -1", false, 0, {}},
    {"fs dropghosts 4294967296", false, 0, {}},
    {"fs boot 3", false, 0, {}},
    {"", false, 0, {}},
  };

  for (const auto& c : cases) {
    // A fresh helper for each row keeps fids collected from one line out of the next row's
    // comparison.
    FsHelper fs(GlobalOptions{});
    EXPECT_TRUE(fs.mIsAdmin);
    EXPECT_EQ(fs.ParseCommand(c.line.c_str()), c.ok) << c.line;

    if (c.ok) {
      EXPECT_EQ(fs.GetRequest().mCommand, "fs");
      EXPECT_EQ(fs.GetRequest().mSubCommand, "dropghosts");
      EXPECT_EQ(fs.GetRequest().mFsId, c.fsid) << c.line;
      EXPECT_EQ(fs.GetRequest().mFids, c.fids) << c.line;
    }
  }
}

TEST(FsHelper, UnknownOptionMessage)
{
  FsHelper fs(GlobalOptions{});
  testing::internal::CaptureStderr();
  EXPECT_FALSE(fs.ParseCommand("dropghosts 1 --what"));
  // Comparing the whole captured text also proves that nothing else was printed to standard error.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "error: unknown option \"--what\"\n");
}

// Nothing is ever reported as sent: no command, no manager, or no transport
TEST(FsHelper, ExecuteReportsFailure)
{
  FsHelper empty(GlobalOptions{});
  testing::internal::CaptureStderr();
  EXPECT_EQ(empty.ExecuteWithoutPrint(false), 22);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
              "error: generic request object not populated with command"),
            std::string::npos);
  FsHelper no_mgm(GlobalOptions{});
  // Asserted, so that the failure expected next cannot come from an unpopulated request.
  ASSERT_TRUE(no_mgm.ParseCommand("dropghosts 1 --fxid 1"));
  EXPECT_NE(no_mgm.ExecuteWithoutPrint(false), 0);
  GlobalOptions opts;
  opts.mMgmUri = "root://127.0.0.1:1";
  FsHelper with_mgm(opts);
  ASSERT_TRUE(with_mgm.ParseCommand("dropghosts 1 --fxid 1"));
  EXPECT_NE(with_mgm.ExecuteWithoutPrint(false), 0);
  EXPECT_NE(with_mgm.GetError(), "\n");
}
