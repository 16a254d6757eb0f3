// fst-metadata-tool run as a program: command line, exit codes, log file,
// conversion and inspection.
#include "fst/filemd/FmdDbMapHandler.hh"
#include "tests/fst/filemd/XattrDir.hh"
#include "tests/peers/Spawn.hh"

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>
#include <leveldb/db.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Outcome of one tool run as RunTool collects it: the exit code plus the full text of both output
// streams, read back from files after the tool has ended.
struct RunResult {
  int code = -1;
  std::string err; // what reached the terminal's standard error
  std::string out; // what reached the terminal's standard output
};

// Declared ahead of its definition because RunTool below calls it.
std::string ReadFile(const std::string& path);

//! Run the tool in dir with args; standard output and error go to files.
RunResult RunTool(const std::string& dir, const std::vector<std::string>& args)
{
  // The two capture files lie in dir, which is also the tool's working directory, so a log file
  // named by a relative path ends up beside them.
  const std::string errFile = dir + "/terminal.err";
  // spawned, never forked: see tests/peers/Spawn.hh
  std::vector<std::string> argv = {KIV_FST_METADATA_TOOL};
  // The first element is the program itself, so the caller's arguments go in behind it.
  argv.insert(argv.end(), args.begin(), args.end());
  const pid_t pid = testpeers::Spawn({.args = argv, .dir = dir,
                                      .stdoutFile = dir + "/terminal.out",
                                      .stderrFile = errFile});

  RunResult r;
  // Stays -1 when nothing was spawned. A start value of 0 would be the wait status of a normal
  // exit with code 0, and a failed spawn would look like a successful run.
  int status = -1;

  if (pid > 0) {
    // The files may be read only after this wait, since the tool can still be writing to them
    // until it ends.
    waitpid(pid, &status, 0);
  }

  r.code = testpeers::ExitCode(status);
  r.err = ReadFile(errFile);
  r.out = ReadFile(dir + "/terminal.out");
  return r;
}

// Reads the whole file at once. A file that cannot be opened gives an empty string, the same as an
// empty file, so a missing log shows up as a failed text search in the tests and not as an error
// here.
std::string ReadFile(const std::string& path)
{
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

//! Per-test directory on a file system with user extended attributes,
//! holding a file system of id 12 with one data file (0x2a) and its record
//! in the LevelDB database under mMeta.
class ToolFixture {
protected:
  // Builds the starting state: a mount point with its id file and one data file, and a metadata
  // directory whose database holds the record for that file. Returns false, with nothing made,
  // when no suitable directory is available; the fixtures then skip the test.
  bool Make()
  {
    mBase = kiv::test::MakeXattrDir("kivmdtool");

    if (mBase.empty()) {
      return false;
    }

    mRoot = mBase + "/fs";
    mMeta = mBase + "/md";
    // The id is padded to four digits in the database name, so 12 gives "fmd.0012.LevelDB".
    // SetDBFile below gets only the directory and the id, so this path must follow the same naming
    // for the refusal texts and DbHolder to fit.
    mDbPath = mMeta + "/fmd.0012.LevelDB";
    fs::create_directories(mRoot + "/00000000");
    fs::create_directories(mMeta);
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the tool can read it.
    std::ofstream(mRoot + "/.kivfsid") << 12;
    // The file name is the file id in eight hex digits: 0x2a is 42, and "fid: 42" is what inspect
    // prints for it.
    mData = mRoot + "/00000000/0000002a";
    std::ofstream(mData) << "payload";
    kiv::fst::FmdDbMapHandler db;
    EXPECT_TRUE(db.SetDBFile(mMeta.c_str(), 12));
    kiv::common::FmdHelper f(0x2a, 12);
    // Seven is the length of "payload". The checksum is a recognisable text that the inspect test
    // looks for in the log.
    f.mProtoFmd.set_size(7);
    f.mProtoFmd.set_checksum("0badcafe");
    EXPECT_TRUE(db.Commit(&f));
    // LevelDB lets one process at a time hold a database open, so it has to be closed here before
    // the tool starts; otherwise each conversion would meet the situation that the kHeld case sets
    // up on purpose.
    db.ShutdownDB(12, true);
    return true;
  }

  // Also runs after a skipped SetUp, because gtest still calls TearDown then; mBase is empty in
  // that case and there is nothing to remove.
  void Clean()
  {
    if (!mBase.empty()) {
      fs::remove_all(mBase);
    }
  }

  // Needs both traces of a conversion: the marker file at the mount point and the attribute on the
  // data file. With a null buffer and size 0, getxattr returns the size of the value, so 0 or more
  // means the attribute exists, even if it is empty.
  bool Converted() const
  {
    return fs::exists(mRoot + "/.kivattrconverted") &&
           getxattr(mData.c_str(), "user.kiv.fmd", nullptr, 0) >= 0;
  }

  // Stricter than the negation of Converted(): if just one of the two traces exists, both methods
  // return false, so a half-done conversion fails either check.
  bool Untouched() const
  {
    return !fs::exists(mRoot + "/.kivattrconverted") &&
           getxattr(mData.c_str(), "user.kiv.fmd", nullptr, 0) < 0;
  }

  std::string mBase, mRoot, mMeta, mDbPath, mData;
};

class FstMetadataTool : public ::testing::Test, protected ToolFixture {
protected:
  void SetUp() override
  {
    // Skipping in SetUp keeps the test body from running, so the bodies can rely on a complete
    // fixture.
    if (!Make()) {
      GTEST_SKIP() << "no file system with user extended attributes";
    }
  }

  void TearDown() override { Clean(); }
};

// Plain substring search, with no patterns: blanks, quotes and line ends in the expected text must
// match exactly.
bool Has(const std::string& text, const std::string& what)
{
  return text.find(what) != std::string::npos;
}

} // namespace

TEST_F(FstMetadataTool, ConvertThenInspectOnOneLine)
{
  const std::string log = mBase + "/tool.log";
  // Only the convert part names a log file. The inspect part gives none of its own, and its record
  // is still expected in the log named for convert.
  auto r = RunTool(mBase, {"convert", "--fst-path", mRoot, "--fst-metadir", mMeta,
                           "--num-threads", "2", "--executor", "std", "--log-file", log,
                           "inspect", "--path", mData});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Converted());
  const std::string text = ReadFile(log);
  // The text is matched as logged, with no blank between the closing quote and "fsid". The "2l" on
  // the next line is likewise the thread count with the letter that follows it in the log.
  EXPECT_TRUE(Has(text, "msg=\"Got FSID from .kivfsid\"fsid=12")) << text;
  EXPECT_TRUE(Has(text, "msg=\"Converting with total threads\"=2l, executor=std")) << text;
  EXPECT_TRUE(Has(text, "count=1 success_count=1")) << text;
  // The record printed by inspect lands in the log file next to the
  // conversion's lines. Log lines reach the file through the logging writer
  // thread while the record is printed directly, so their relative order in
  // the file is not fixed.
  EXPECT_TRUE(Has(text, "conversion successful")) << text;
  EXPECT_TRUE(Has(text, "checksum: \"0badcafe\"")) << text;
  // The line end keeps this from matching a longer number such as 420.
  EXPECT_TRUE(Has(text, "fid: 42\n")) << text;
  EXPECT_TRUE(Has(text, "msg=\"Finished Conversion!\""));
  // Both terminal streams must stay empty, which shows that the log file received all the output,
  // including the directly printed record.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
}

TEST_F(FstMetadataTool, ConvertDefaults)
{
  // No --num-threads, --executor, --log-file: 8 threads of the folly pool,
  // log file "KIVFileMD.log" in the working directory.
  auto r = RunTool(mBase, {"convert", "--fst-path", mRoot, "--fst-metadir", mMeta});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Converted());
  // The default log name is relative, and RunTool starts the tool in mBase, so the file is looked
  // for there.
  const std::string text = ReadFile(mBase + "/KIVFileMD.log");
  EXPECT_TRUE(Has(text, "msg=\"Converting with total threads\"=8l, executor=folly")) << text;
  EXPECT_EQ(r.err, "");
}

TEST_F(FstMetadataTool, DefaultMetaDirIsVarKivMd)
{
  const std::string defaultDb = "/var/kiv/md/fmd.0012.LevelDB";

  // The test relies on the default database being absent, as that is what makes the tool refuse.
  // On a machine that has one, the run would go on to a real database.
  if (fs::exists(defaultDb)) {
    GTEST_SKIP() << defaultDb << " exists on this machine";
  }

  const std::string log = mBase + "/default.log";
  auto r = RunTool(mBase, {"convert", "--fst-path", mRoot, "--log-file", log});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Has(ReadFile(log), "dbpath=" + defaultDb + " fsid=12")) << ReadFile(log);
  EXPECT_FALSE(fs::exists(defaultDb)); // not created by the refused run
  EXPECT_TRUE(Untouched());
}

TEST_F(FstMetadataTool, InspectWithoutRecord)
{
  // A data file with neither a record in the database nor an attribute, since Make() prepares only
  // 0x2a.
  const std::string bare = mRoot + "/00000000/0000002b";
  std::ofstream(bare) << "x";
  const std::string log = mBase + "/inspect.log";
  auto r = RunTool(mBase, {"inspect", "--path", bare, "--log-file", log});
  // A failed lookup is reported in the log but does not change the exit code, unlike a refused
  // conversion.
  EXPECT_EQ(r.code, 0);
  const std::string text = ReadFile(log);
  EXPECT_TRUE(Has(text, "Failed to retreive FSCK file md at path=" + bare)) << text;
  EXPECT_TRUE(Has(text, "fid: 0\n")) << text; // the record returned with the failure
  EXPECT_EQ(r.out, "");
}

TEST_F(FstMetadataTool, EmptyMetaDirExits255)
{
  const std::string log = mBase + "/empty.log";
  // The empty string is passed as a real argument. Leaving the option out would select the default
  // directory, which is a different case with exit code 1.
  auto r = RunTool(mBase, {"convert", "--fst-path", mRoot, "--fst-metadir", "",
                           "--log-file", log});
  EXPECT_EQ(r.code, 255);
  EXPECT_TRUE(Has(ReadFile(log), "Empty meta dir given!"));
  EXPECT_EQ(r.err, ""); // standard error was already the log file
  EXPECT_TRUE(Untouched());
}

TEST_F(FstMetadataTool, UnwritableLogFileGoesOnOnTerminal)
{
  // The parent directories do not exist, so the log file cannot be created.
  const std::string log = mBase + "/no/such/dir/tool.log";
  auto r = RunTool(mBase, {"convert", "--fst-path", mRoot, "--fst-metadir", mMeta,
                           "--executor", "std", "--log-file", log});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(Has(r.err, "FAILED to setup logging with log_file: " + log + "\n"));
  // Without a log file the conversion's own lines come out on standard error, and the run
  // continues to a normal end.
  EXPECT_TRUE(Has(r.err, "conversion successful"));
  EXPECT_TRUE(Converted());
}

//------------------------------------------------------------------------------
// Thread counts and executor names that convert
//------------------------------------------------------------------------------
struct RunCase {
  // Becomes the last part of the gtest name, so it may hold only letters, digits and underscores
  // and must be unique within the suite.
  const char* name;
  // Kept as text because it is used twice unchanged: as the command-line argument and as part of
  // the expected log line.
  const char* threads;
  const char* executor;
};

// TEST_P needs a fixture with a parameter, which FstMetadataTool does not have. ToolFixture is
// kept apart from the gtest classes so that both kinds of fixture can share its set-up.
class FstMetadataToolRuns : public ::testing::TestWithParam<RunCase>,
                            protected ToolFixture {
protected:
  void SetUp() override
  {
    if (!Make()) {
      GTEST_SKIP() << "no file system with user extended attributes";
    }
  }

  void TearDown() override { Clean(); }
};

TEST_P(FstMetadataToolRuns, Converts)
{
  const auto& c = GetParam();
  const std::string log = mBase + "/run.log";
  auto r = RunTool(mBase, {"convert", "--fst-path", mRoot, "--fst-metadir", mMeta,
                           "--num-threads", c.threads, "--executor", c.executor,
                           "--log-file", log});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Converted());
  // For "0" and "std" the text searched for is "=0l, executor=std, starting with the closing quote
  // of the message. That quote pins the start of the number, so 0 cannot match the end of 10.
  // Count and name are expected as they were given.
  EXPECT_TRUE(Has(ReadFile(log), std::string("\"=") + c.threads + "l, executor=" +
                  c.executor)) << ReadFile(log);
}

// Zero threads is accepted with both executors, and so are names outside the "folly or std" of the
// help text: another case ("Folly") and an unknown name ("folly2") convert too, and the log
// repeats them as typed.
INSTANTIATE_TEST_SUITE_P(
    Cases, FstMetadataToolRuns,
    ::testing::Values(RunCase{"zero_threads_folly", "0", "folly"},
                      RunCase{"zero_threads_std", "0", "std"},
                      RunCase{"one_thread_Folly", "1", "Folly"},
                      RunCase{"many_threads_folly2", "64", "folly2"}),
    [](const auto& info) { return std::string(info.param.name); });

//------------------------------------------------------------------------------
// Conversions refused before anything is converted
//------------------------------------------------------------------------------

//! Another process holding the LevelDB database open (as a running storage
//! node does).
class DbHolder {
public:
  // Returns only once the child has reported whether it has the database open, so Held() is final
  // from then on. One pipe carries that report as a single byte; the other carries no data, and
  // closing it tells the child to end.
  explicit DbHolder(const std::string& path)
  {
    int ready[2], release[2];

    // Close-on-exec keeps the pipe ends out of the tool started later: a copy of release[1] there
    // would keep the child's read waiting while the tool runs. If a pipe cannot be made, mHeld
    // stays false and the test's assertion on Held() stops it.
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) {
      return;
    }

    mPid = fork();

    if (mPid == 0) {
      close(ready[0]);
      // The child must give up its own copy of the write end. A pipe reports end of file only when
      // no write end is left open, so with this copy the read below would never return and the
      // destructor would wait forever.
      close(release[1]);
      leveldb::DB* db = nullptr;
      // Default options do not create a missing database, so a wrong path gives '0' and not a new
      // database. The pointer is never deleted: the database has to stay open until the process
      // ends.
      const char ok = leveldb::DB::Open(leveldb::Options(), path, &db).ok() ? '1' : '0';
      (void) !write(ready[1], &ok, 1);
      char c;
      (void) !read(release[0], &c, 1); // until the parent closes its end
      // Ends the child without running exit handlers or flushing stream buffers inherited from the
      // test process. The lock on the database goes with the process.
      _exit(0);
    }

    // With the parent's write end closed, the read below returns 0 bytes if the child dies before
    // reporting, or if fork failed, and mHeld becomes false instead of the test hanging.
    close(ready[1]);
    close(release[0]);
    char c = '0';
    mHeld = read(ready[0], &c, 1) == 1 && c == '1';
    close(ready[0]);
    // Kept open for the lifetime of the object: this open end is what keeps the child waiting and
    // the database held.
    mRelease = release[1];
  }

  ~DbHolder()
  {
    // Close first, then wait: the child leaves its read only after the close, so the other order
    // would block for good. Once the wait returns, the database can be opened again.
    if (mRelease >= 0) {
      close(mRelease);
    }

    if (mPid > 0) {
      int status = 0;
      waitpid(mPid, &status, 0);
    }
  }

  bool Held() const { return mHeld; }

private:
  pid_t mPid = -1;
  int mRelease = -1;
  bool mHeld = false;
};

// The ways to make a conversion impossible. The first three spoil the id file and share one
// message, the next two lead to a missing database, and the last leaves everything in place but
// locked.
enum class Refusal { kNoFsidFile, kFsidZero, kFsidNotNumber, kNoDatabase, kNoMetaDir, kHeld };

struct RefusalCase {
  const char* name;
  Refusal kind;
};

class FstMetadataToolRefusal : public ::testing::TestWithParam<RefusalCase>,
                               protected ToolFixture {
protected:
  void SetUp() override
  {
    if (!Make()) {
      GTEST_SKIP() << "no file system with user extended attributes";
    }
  }

  void TearDown() override { Clean(); }
};

TEST_P(FstMetadataToolRefusal, ExitsOneConvertsAndInspectsNothing)
{
  // Starts with the values that would convert; each case below changes one thing and sets the
  // message it must cause.
  std::string metaDir = mMeta;
  std::string expected;
  // Declared outside the switch so that the database stays held while the tool runs.
  std::unique_ptr<DbHolder> holder;
  const std::string fsidFile = mRoot + "/.kivfsid";
  const std::string noFsid = "msg=\"refusing conversion: no file-system id\" fspath=" + mRoot;

  switch (GetParam().kind) {
  case Refusal::kNoFsidFile:
    fs::remove(fsidFile);
    expected = noFsid;
    break;

  case Refusal::kFsidZero:
    // A readable number, yet 0 counts as no id and gives the same message as a missing file.
    std::ofstream(fsidFile, std::ios::trunc) << 0;
    expected = noFsid;
    break;

  case Refusal::kFsidNotNumber:
    std::ofstream(fsidFile, std::ios::trunc) << "twelve";
    expected = noFsid;
    break;

  case Refusal::kNoDatabase: // a metadata directory without this database
    metaDir = mBase + "/othermd";
    fs::create_directories(metaDir);
    expected = "msg=\"refusing conversion: no LevelDB database for the file system\" "
               "dbpath=" + metaDir + "/fmd.0012.LevelDB fsid=12";
    break;

  case Refusal::kNoMetaDir:
    // Here the directory itself is missing, while the case above has an empty one. Both must be
    // reported as a missing database under the path the tool would have used.
    metaDir = mBase + "/nosuchmd";
    expected = "msg=\"refusing conversion: no LevelDB database for the file system\" "
               "dbpath=" + metaDir + "/fmd.0012.LevelDB fsid=12";
    break;

  case Refusal::kHeld:
    holder = std::make_unique<DbHolder>(mDbPath);
    // Without the hold the tool would convert normally, and the checks below would fail for a
    // misleading reason.
    ASSERT_TRUE(holder->Held());
    expected = "msg=\"refusing conversion: failed to attach the LevelDB database\" "
               "dbpath=" + mDbPath + " fsid=12";
    break;
  }

  const std::string log = mBase + "/refused.log";
  // The inspect part is added to show that a refused conversion also stops the subcommand after
  // it.
  auto r = RunTool(mBase, {"convert", "--fst-path", mRoot, "--fst-metadir", metaDir,
                           "--executor", "std", "--log-file", log,
                           "inspect", "--path", mData});
  // Has to come before the database is opened again at the end of the test. In the other cases the
  // pointer is null and this does nothing.
  holder.reset();
  EXPECT_EQ(r.code, 1) << r.err;
  const std::string text = ReadFile(log);
  EXPECT_TRUE(Has(text, "level=ERROR")) << text;
  EXPECT_TRUE(Has(text, expected)) << text;
  EXPECT_TRUE(Untouched());
  // Nothing ran after the refusal: no conversion, no inspect output.
  EXPECT_FALSE(Has(text, "starting file system conversion")) << text;
  EXPECT_FALSE(Has(text, "Failed to retreive")) << text;
  // A printed record contains "fid: " even when the lookup fails, as InspectWithoutRecord shows,
  // so its absence means inspect did not run.
  EXPECT_FALSE(Has(text, "fid: ")) << text;
  EXPECT_FALSE(Has(text, "Finished Conversion!")) << text;
  // A wrong metadata directory does not get an empty database.
  EXPECT_FALSE(fs::exists(metaDir + "/fmd.0012.LevelDB") && metaDir != mMeta);
  // The records are still there for a later run.
  kiv::fst::FmdDbMapHandler db;
  // Opens the fixture's own database and not metaDir, which in two of the cases is a different
  // directory.
  ASSERT_TRUE(db.SetDBFile(mMeta.c_str(), 12));
  EXPECT_TRUE(db.LocalRetrieveFmd(0x2a, 12).first);
  db.ShutdownDB(12, true);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FstMetadataToolRefusal,
    ::testing::Values(RefusalCase{"no_fsid_file", Refusal::kNoFsidFile},
                      RefusalCase{"fsid_zero", Refusal::kFsidZero},
                      RefusalCase{"fsid_not_a_number", Refusal::kFsidNotNumber},
                      RefusalCase{"no_database", Refusal::kNoDatabase},
                      RefusalCase{"no_meta_dir", Refusal::kNoMetaDir},
                      RefusalCase{"held_by_another_process", Refusal::kHeld}),
    [](const auto& info) { return std::string(info.param.name); });

//------------------------------------------------------------------------------
// Command line: help texts and defaults, parser errors
//------------------------------------------------------------------------------
struct CliCase {
  const char* name;
  // Arguments after the program name; an empty list runs the tool with none.
  std::vector<std::string> args;
  int code;                        // CLI11's exit code
  // Fragments, not the whole output. An empty list leaves that stream unchecked.
  std::vector<std::string> out;    // texts expected on standard output
  std::vector<std::string> err;    // texts expected on standard error
};

// gtest uses this when it prints a parameter; without it the struct would be shown as raw bytes.
[[maybe_unused]] static void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

// Does without ToolFixture, and so is never skipped: these runs end in the parser and need neither
// data nor extended attributes.
class FstMetadataToolCli : public ::testing::TestWithParam<CliCase> {};

TEST_P(FstMetadataToolCli, ParserDecides)
{
  const auto& c = GetParam();
  // Process id and case name keep test processes running at the same time out of each other's
  // directories.
  const std::string dir = ::testing::TempDir() + "kivmdtool_cli_" +
                          std::to_string(getpid()) + "_" + c.name;
  fs::create_directories(dir);
  auto r = RunTool(dir, c.args);
  EXPECT_EQ(r.code, c.code) << r.err;

  for (const auto& t : c.out) {
    EXPECT_TRUE(Has(r.out, t)) << "missing \"" << t << "\" in:\n" << r.out;
  }

  for (const auto& t : c.err) {
    EXPECT_TRUE(Has(r.err, t)) << "missing \"" << t << "\" in:\n" << r.err;
  }

  // Nothing got past the parser: no log file was made.
  EXPECT_FALSE(fs::exists(dir + "/KIVFileMD.log"));
  fs::remove_all(dir);
}

// The help cases match column padding and default values, so a changed option text or default must
// be changed here too. "many" is not a number and fails in conversion, while -1 and 1025 are
// numbers just outside 0 to 1024 and fail in validation. An unknown subcommand is reported as a
// missing one, since "translate" does not satisfy the requirement. The path "/x" is a mere filler:
// parsing fails before it is used.
INSTANTIATE_TEST_SUITE_P(
    Cases, FstMetadataToolCli,
    ::testing::Values(
        CliCase{"help", {"--help"}, 0,
                {"Tool to translate/inspect file fsck metadata\n",
                 "convert                     Convert from LevelDB -> Attrs\n",
                 "inspect                     inspect fsck filemd attributes\n"},
                {}},
        CliCase{"convert_help", {"convert", "--help"}, 0,
                {"Convert from LevelDB -> Attrs\n",
                 "--fst-path TEXT REQUIRED    Mount point of FST\n",
                 "--fst-metadir TEXT=/var/kiv/md\n",
                 "Metadir directory of FST \n",
                 "--num-threads UINT=8        Num of threads for conversion\n",
                 "--log-file TEXT=KIVFileMD.log\n",
                 "Log file for operations\n",
                 "--executor TEXT=folly       Executor Type: folly or std\n"},
                {}},
        CliCase{"inspect_help", {"inspect", "--help"}, 0,
                {"inspect fsck filemd attributes\n",
                 "--path TEXT REQUIRED        full path to file\n",
                 "--log-file TEXT=KIVFileMD.log\n",
                 "Log file for operations\n"},
                {}},
        CliCase{"no_subcommand", {}, static_cast<int>(CLI::ExitCodes::RequiredError),
                {}, {"A subcommand is required"}},
        CliCase{"unknown_subcommand", {"translate"},
                static_cast<int>(CLI::ExitCodes::RequiredError), {},
                {"A subcommand is required"}},
        CliCase{"convert_without_path", {"convert"},
                static_cast<int>(CLI::ExitCodes::RequiredError), {}, {"--fst-path is required"}},
        CliCase{"inspect_without_path", {"inspect"},
                static_cast<int>(CLI::ExitCodes::RequiredError), {}, {"--path is required"}},
        CliCase{"bad_thread_count", {"convert", "--fst-path", "/x", "--num-threads", "many"},
                static_cast<int>(CLI::ExitCodes::ConversionError), {}, {"--num-threads"}},
        CliCase{"negative_thread_count", {"convert", "--fst-path", "/x", "--num-threads", "-1"},
                static_cast<int>(CLI::ExitCodes::ValidationError), {},
                {"--num-threads: thread count must be between 0 and 1024"}},
        CliCase{"too_many_threads", {"convert", "--fst-path", "/x", "--num-threads", "1025"},
                static_cast<int>(CLI::ExitCodes::ValidationError), {},
                {"--num-threads: thread count must be between 0 and 1024"}},
        CliCase{"option_without_value", {"convert", "--fst-path"},
                static_cast<int>(CLI::ExitCodes::ArgumentMismatch), {}, {"--fst-path"}},
        CliCase{"unknown_option", {"convert", "--fst-path", "/x", "--bogus"},
                static_cast<int>(CLI::ExitCodes::ExtrasError), {}, {"--bogus"}}),
    [](const auto& info) { return std::string(info.param.name); });
