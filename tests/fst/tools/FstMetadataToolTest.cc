// fst-metadata-tool run as a program: command line, exit codes, log file,
// conversion and inspection.
#include "fst/filemd/FmdDbMapHandler.hh"
#include "tests/fst/filemd/XattrDir.hh"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct RunResult {
  int code = -1;
  std::string err; // what reached the terminal's standard error
};

//! Run the tool in dir with args; standard output and error go to files.
RunResult RunTool(const std::string& dir, const std::vector<std::string>& args)
{
  const std::string errFile = dir + "/terminal.err";
  const pid_t pid = fork();

  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) {
      _exit(126);
    }

    const int fd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    const int out = open((dir + "/terminal.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(KIV_FST_METADATA_TOOL));

    for (const auto& a : args) {
      argv.push_back(const_cast<char*>(a.c_str()));
    }

    argv.push_back(nullptr);
    execv(KIV_FST_METADATA_TOOL, argv.data());
    _exit(127);
  }

  RunResult r;
  int status = 0;
  waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(errFile);
  std::stringstream ss;
  ss << in.rdbuf();
  r.err = ss.str();
  return r;
}

std::string ReadFile(const std::string& path)
{
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class FstMetadataTool : public ::testing::Test {
protected:
  void SetUp() override
  {
    mBase = kiv::test::MakeXattrDir("kivmdtool");

    if (mBase.empty()) {
      GTEST_SKIP() << "no file system with user extended attributes";
    }

    mRoot = mBase + "/fs";
    mMeta = mBase + "/md";
    fs::create_directories(mRoot + "/00000000");
    fs::create_directories(mMeta);
    std::ofstream(mRoot + "/.kivfsid") << 12;
    mData = mRoot + "/00000000/0000002a";
    std::ofstream(mData) << "payload";
    // Record of fid 0x2a in the LevelDB database of file system 12.
    kiv::fst::FmdDbMapHandler db;
    ASSERT_TRUE(db.SetDBFile(mMeta.c_str(), 12));
    kiv::common::FmdHelper f(0x2a, 12);
    f.mProtoFmd.set_size(7);
    f.mProtoFmd.set_checksum("0badcafe");
    ASSERT_TRUE(db.Commit(&f));
    db.ShutdownDB(12, true);
  }

  void TearDown() override
  {
    if (!mBase.empty()) {
      fs::remove_all(mBase);
    }
  }

  std::string mBase, mRoot, mMeta, mData;
};

} // namespace

TEST_F(FstMetadataTool, ConvertThenInspectOnOneLine)
{
  const std::string log = mBase + "/tool.log";
  auto r = RunTool(mBase, {"convert", "--fst-path", mRoot, "--fst-metadir", mMeta,
                           "--num-threads", "2", "--executor", "std", "--log-file", log,
                           "inspect", "--path", mData});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::exists(mRoot + "/.kivattrconverted"));
  EXPECT_GE(getxattr(mData.c_str(), "user.kiv.fmd", nullptr, 0), 0);
  const std::string text = ReadFile(log);
  EXPECT_NE(text.find("msg=\"Got FSID from .kivfsid\"fsid=12"), std::string::npos) << text;
  EXPECT_NE(text.find("msg=\"Converting with total threads\"=2l, executor=std"), std::string::npos) << text;
  EXPECT_NE(text.find("count=1 success_count=1"), std::string::npos) << text;
  // The record printed by inspect lands in the log file, after the conversion.
  const auto conv = text.find("conversion successful");
  const auto rec = text.find("checksum: \"0badcafe\"");
  ASSERT_NE(rec, std::string::npos) << text;
  EXPECT_LT(conv, rec);
  EXPECT_NE(text.find("msg=\"Finished Conversion!\""), std::string::npos);
  EXPECT_EQ(r.err, "");
}

TEST_F(FstMetadataTool, FollyExecutorConverts)
{
  const std::string log = mBase + "/folly.log";
  auto r = RunTool(mBase, {"convert", "--fst-path", mRoot, "--fst-metadir", mMeta,
                           "--log-file", log});
  ASSERT_EQ(r.code, 0);
  EXPECT_NE(ReadFile(log).find("executor=folly"), std::string::npos);
  EXPECT_TRUE(fs::exists(mRoot + "/.kivattrconverted"));
}

TEST_F(FstMetadataTool, InspectWithoutRecord)
{
  const std::string bare = mRoot + "/00000000/0000002b";
  std::ofstream(bare) << "x";
  const std::string log = mBase + "/inspect.log";
  auto r = RunTool(mBase, {"inspect", "--path", bare, "--log-file", log});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(ReadFile(log).find("Failed to retreive FSCK file md at path=" + bare),
            std::string::npos);
}

TEST_F(FstMetadataTool, EmptyMetaDirExits255)
{
  const std::string log = mBase + "/empty.log";
  auto r = RunTool(mBase, {"convert", "--fst-path", mRoot, "--fst-metadir", "",
                           "--log-file", log});
  EXPECT_EQ(r.code, 255);
  EXPECT_NE(ReadFile(log).find("Empty meta dir given!"), std::string::npos);
  EXPECT_FALSE(fs::exists(mRoot + "/.kivattrconverted"));
}

TEST_F(FstMetadataTool, UnwritableLogFileGoesOnOnTerminal)
{
  const std::string log = mBase + "/no/such/dir/tool.log";
  auto r = RunTool(mBase, {"convert", "--fst-path", mRoot, "--fst-metadir", mMeta,
                           "--executor", "std", "--log-file", log});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.err.find("FAILED to setup logging with log_file: " + log), std::string::npos);
  EXPECT_NE(r.err.find("conversion successful"), std::string::npos);
  EXPECT_TRUE(fs::exists(mRoot + "/.kivattrconverted"));
}

struct CliCase {
  const char* name;
  std::vector<std::string> args;
  bool success;
};

[[maybe_unused]] static void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }


class FstMetadataToolCli : public ::testing::TestWithParam<CliCase> {};

TEST_P(FstMetadataToolCli, ParserDecides)
{
  const std::string dir = ::testing::TempDir() + "kivmdtool_cli_" +
                          std::to_string(getpid()) + "_" + GetParam().name;
  fs::create_directories(dir);
  auto r = RunTool(dir, GetParam().args);
  if (GetParam().success) {
    EXPECT_EQ(r.code, 0);
  } else {
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.code, 255);
  }
  // Nothing got past the parser: no log file was made.
  EXPECT_FALSE(fs::exists(dir + "/KIVFileMD.log"));
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FstMetadataToolCli,
    ::testing::Values(CliCase{"help", {"--help"}, true},
                      CliCase{"no_subcommand", {}, false},
                      CliCase{"convert_without_path", {"convert"}, false},
                      CliCase{"inspect_without_path", {"inspect"}, false},
                      CliCase{"bad_thread_count", {"convert", "--fst-path", "/x", "--num-threads", "many"}, false},
                      CliCase{"unknown_option", {"convert", "--fst-path", "/x", "--bogus"}, false}),
    [](const auto& info) { return std::string(info.param.name); });
