// leveldb-inspector as a program: output formats, exit codes, and that the
// database (also one held open by a running node) is left exactly as it was.
#include <gtest/gtest.h>

#include <leveldb/db.h>

#include <signal.h>

#include <iomanip>
#include <set>

#include "common/DbMap.hh"
#include "fst/filemd/FmdDbMapHandler.hh"
#include "fst/tools/InspectorSupport.hh"
#include "tests/fst/tools/inspector/InspectorTestUtil.hh"

using namespace kiv::test::inspector;
using kiv::common::FmdHelper;
using kiv::fst::FmdDbMapHandler;

namespace {

// Every record and every store in these tests uses this one id; it shows up as "fsid=7" in record
// text and as "0007" in the database name fmd.0007.LevelDB.
constexpr uint32_t kFs = 7;
// Both program paths are set by the build. This one is also the program name expected in the usage
// text, so the two must match exactly.
const std::string kInspector = KIV_INSPECTOR_BIN;
const std::string kHolder = KIV_INSPECTOR_HOLDER_BIN;

//! A node process: the test helper that holds the database open through the
//! record store and takes commands on a pipe.
class Holder {
public:
  // Starts the holder with its standard input and output on two pipes. If a pipe can't be made, no
  // process is started and the members stay at -1, which the destructor takes as nothing to clean
  // up.
  Holder(const std::string& metadir, uint32_t fsid)
  {
    // Named from the holder's side: it reads in[0] and writes out[1], while the test keeps in[1]
    // and out[0].
    int in[2], out[2];

    // Close-on-exec keeps the test's pipe ends out of the holder. With its own copy of in[1] the
    // holder would not see end of input, and the wait in the destructor would hang.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
      return;
    }

    // spawned, never forked: see tests/peers/Spawn.hh
    mPid = testpeers::Spawn({.args = {kHolder, metadir, std::to_string(fsid)},
                             .stdinFd = in[0], .stdoutFd = out[1]});
    // The child's ends are closed here so that a holder that has ended gives end of file on mOut;
    // with out[1] still open in the test, Line() would block.
    close(in[0]);
    close(out[1]);
    mIn = in[1];
    mOut = out[0];
  }

  // The input must be closed before waitpid, because end of input is what makes the holder finish.
  // After Quit() both mIn and mPid are -1, so only mOut is left to close.
  ~Holder()
  {
    if (mIn >= 0) {
      close(mIn); // end of input: the holder detaches and ends
    }

    if (mOut >= 0) {
      close(mOut);
    }

    if (mPid > 0) {
      int st;
      waitpid(mPid, &st, 0);
    }
  }

  // Reads byte by byte so that nothing after the newline is taken from the pipe and lost to the
  // next call. End of file also ends the line: a holder that has gone gives an empty string.
  std::string Line()
  {
    std::string l;
    char c;

    while (read(mOut, &c, 1) == 1 && c != '\n') {
      l.push_back(c);
    }

    return l;
  }

  // Sends one command and blocks for its single reply line, so commands and replies stay in step.
  // A command without a reply keeps the caller waiting until the holder closes its output.
  std::string Ask(const std::string& cmd)
  {
    const std::string l = cmd + "\n";

    if (write(mIn, l.data(), l.size()) != static_cast<ssize_t>(l.size())) {
      return "write-failed";
    }

    return Line();
  }

  //! Ends the holder; answers its exit code.
  int Quit()
  {
    // "quit" has no reply, so this returns an empty line once the holder has closed its output. By
    // then it has left its command loop and detached the database.
    Ask("quit");
    close(mIn);
    // Resetting mIn here and mPid below keeps the destructor from closing a descriptor number that
    // may be in use again, and from waiting for a process already reaped.
    mIn = -1;
    int st = 0;
    waitpid(mPid, &st, 0);
    mPid = -1;
    // Death by a signal gives -1, which a test for exit code 0 can't mistake for success.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

private:
  // -1 means not started or already waited for; the two descriptors use the same mark for not
  // open.
  pid_t mPid {-1};
  int mIn {-1};
  int mOut {-1};
};

//! A record with consistent local, disk and manager views.
FmdHelper CleanRecord(uint64_t fid)
{
  // The counter test starts from this record and changes one field at a time, so a clean record
  // must add to no mismatch counter: all three sizes are 100 and all three checksums are equal.
  FmdHelper f(fid, kFs);
  f.mProtoFmd.set_cid(1000 + fid);
  f.mProtoFmd.set_lid(0x100002);
  f.mProtoFmd.set_size(100);
  f.mProtoFmd.set_disksize(100);
  f.mProtoFmd.set_mgmsize(100);
  f.mProtoFmd.set_checksum("0a0b0c0d");
  f.mProtoFmd.set_diskchecksum("0a0b0c0d");
  f.mProtoFmd.set_mgmchecksum("0a0b0c0d");
  f.mProtoFmd.set_locations("7,9,");
  return f;
}

//! The id dump as the inspector prints it, from the ids in iteration order.
std::string IdDump(const std::vector<uint64_t>& ids)
{
  // Rows hold ten ids, and the closing newline is added whatever the count. With 25 ids the last
  // row has five entries; with exactly ten, the full row is followed by an empty line.
  std::ostringstream o;
  o << "fid(dec) : \n";

  for (size_t i = 0; i < ids.size(); ++i) {
    // The width is a minimum and applies to one insertion only, so it is set again for each id. An
    // id of eleven digits, such as 78187493520, makes its row wider instead of being cut.
    o << std::setw(10) << ids[i] << " ";

    if (i % 10 == 9) {
      o << "\n";
    }
  }

  o << "\n";
  return o.str();
}

//! "fxid=<hex>" + the record's env text with blanks for "&"
std::string InfoLine(const FmdHelper& f)
{
  // The env text starts with "&", and its replacement becomes the blank after the hex id: for fid
  // 31 the line starts "fxid=1f fid=31".
  std::string env = f.FmdToEnv();
  std::replace(env.begin(), env.end(), '&', ' ');
  std::ostringstream o;
  // std::hex changes only the id written here; the numbers in env are already text and stay
  // decimal.
  o << "fxid=" << std::hex << f.mProtoFmd.fid() << env << "\n";
  return o.str();
}

std::string Usage(const std::string& prog)
{
  // Compared with standard error as a whole, so spelling and spacing count. A change to the
  // program's help text has to be repeated here.
  return "Usage: : " + prog +
         " --dbpath <full_path> [--dump_ids] [--fid <fid> | --fxid <fxid>] [--fsck] "
         "[--verbose_fsck]\n"
         "   --dump_ids      :dumpd the decimal file ids stored in the DB\n"
         "   --fid <fid> | --fxid <fxid> :  display stored metadata info about given "
         "file id decimal/hex\n"
         "   --fsck          : display fsck inconsistencies counters\n"
         "   --verbose_fsck  :  display fsck counters together with the hex file ids\n"
         "\n";
}

// Gives each test its own temporary tree, with the database under md and captured output under
// scratch. They are kept apart so that the output files don't show up in a snapshot of the
// database directory. Tests usually call Store first, then Inspect, and compare the result with
// text built from the same records.
class InspectorProgram : public ::testing::Test {
protected:
  void SetUp() override
  {
    // TempDir has an empty path when it could not be created; without this check the directories
    // below would be made at the file system root.
    ASSERT_FALSE(tmp.path().empty());
    md = tmp.path() + "/md";
    scratch = tmp.path() + "/scratch";
    ASSERT_EQ(mkdir(md.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(scratch.c_str(), 0700), 0);
    // Asks the record store for the name, so that SetDBFile(md, kFs) and "--dbpath db" reach the
    // same directory.
    db = FmdDbMapHandler::DbFileName(md.c_str(), kFs);
  }

  //! Commit the records through the node's record store and close the
  //! database (the records stay in LevelDB's write-ahead log).
  void Store(std::vector<FmdHelper> recs)
  {
    // The store is opened and shut down within this call because LevelDB lets only one opener hold
    // a database; a Holder started afterwards needs the lock. A failing ASSERT leaves only this
    // helper, not the test that called it.
    FmdDbMapHandler h;
    ASSERT_TRUE(h.SetDBFile(md.c_str(), kFs));

    for (auto& r : recs) {
      ASSERT_TRUE(h.Commit(&r));
      // Copied after Commit, so the expected text includes whatever Commit may have set in the
      // record.
      stored[r.mProtoFmd.fid()] = r;
    }

    ASSERT_TRUE(h.ShutdownDB(kFs, true));
  }

  //! Run the inspector; its link directory must be gone afterwards.
  RunResult Inspect(const std::vector<std::string>& args, const SpawnOptions& o = {})
  {
    // The full name is needed because testing::Test has a member called Run, which would hide the
    // helper inside this class.
    RunResult r = kiv::test::inspector::Run(kInspector, args, scratch, o);
    EXPECT_GT(r.pid, 0);
    // The directory name follows from the process id, and the check is sound only because Run has
    // already waited for the process to end.
    EXPECT_FALSE(Exists(LinkDir(r.pid))) << "link directory left behind";
    return r;
  }

  TempDir tmp;
  std::string md, scratch, db;
  std::map<uint64_t, FmdHelper> stored;
};

} // namespace

//------------------------------------------------------------------------------
// Ids
//------------------------------------------------------------------------------
TEST_F(InspectorProgram, DumpIdsTenPerLineWithAndWithoutSlash)
{
  std::vector<FmdHelper> recs;
  std::vector<uint64_t> ids;

  for (uint64_t fid = 1; fid <= 25; ++fid) {
    recs.push_back(CleanRecord(fid));
    ids.push_back(fid);
  }

  Store(recs);
  const std::string expected = IdDump(ids);
  // Fixed text of the last line: five entries of 10 characters plus a blank.
  ASSERT_NE(expected.find("\n        21         22         23         24         25 \n"),
            std::string::npos);

  // A trailing slash in the path must make no difference to the output.
  for (const std::string& path : {db, db + "/"}) {
    RunResult r = Inspect({"--dbpath", path, "--dump_ids"});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, expected);
  }
}

TEST_F(InspectorProgram, DumpIdsInKeyOrderAndLargeIds)
{
  // Keys are the little-endian bytes of the id: 256 sorts before 1.
  std::vector<uint64_t> ids = {1, 256, 2, 0x1234567890ULL, 4294967296ULL, 9999999999ULL};
  std::vector<FmdHelper> recs;

  for (uint64_t id : ids) {
    recs.push_back(CleanRecord(id));
  }

  Store(recs);
  RunResult r = Inspect({"--dbpath", db, "--dump_ids"});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, IdDump(KeyOrder(ids)));
  // 4294967296 is 2^32, stored as 00 00 00 00 01 00 00 00. That puts it ahead of 256 (00 01 ...)
  // and 1 (01 00 ...), so a numeric sort in KeyOrder would fail here.
  EXPECT_EQ(KeyOrder(ids).front(), 4294967296ULL);
}

TEST_F(InspectorProgram, EmptyDatabase)
{
  // Storing no records still creates a database, because SetDBFile opens it. Empty is thus a
  // successful result, told on standard output with exit code 0, unlike a missing database.
  Store({});
  RunResult r = Inspect({"--dbpath", db, "--dump_ids"});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, "info: db is empty!\n");
}

//------------------------------------------------------------------------------
// One record
//------------------------------------------------------------------------------
TEST_F(InspectorProgram, RecordByDecimalAndHexId)
{
  FmdHelper rec = CleanRecord(31);
  rec.mProtoFmd.set_uid(11);
  rec.mProtoFmd.set_gid(12);
  Store({CleanRecord(30), rec, CleanRecord(0xabcdef12345ULL)});
  const std::string line31 = InfoLine(stored[31]);
  // The expected line is built with the record's own FmdToEnv, so its start is also pinned to
  // fixed text: 31 is 1f in hex and the cid is 1000 + 31.
  ASSERT_EQ(line31.rfind("fxid=1f fid=31 cid=1031 fsid=7 ", 0), 0u) << line31;
  ASSERT_EQ(line31.find('&'), std::string::npos);

  // Hex ids may be upper case or have leading zeros. In the two cases with both options the first
  // id (99, and ab = 171) is not stored, so success shows that the later option replaced it.
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
    {{"--fid", "31"}, line31},
    {{"--fxid", "1f"}, line31},
    {{"--fxid", "1F"}, line31},
    {{"--fxid", "001f"}, line31},
    {{"--fid", "99", "--fxid", "1f"}, line31},   // the last one wins
    {{"--fxid", "ab", "--fid", "31"}, line31},
    {{"--fxid", "abcdef12345"}, InfoLine(stored[0xabcdef12345ULL])},
  };

  for (const auto& c : cases) {
    std::vector<std::string> args = {"--dbpath", db};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Inspect(args);
    EXPECT_EQ(r.rc, 0) << c.args[1] << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.args[1];
    EXPECT_EQ(r.out, c.out) << c.args[1];
  }

  // rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_NE(InfoLine(stored[0xabcdef12345ULL]).rfind("fxid=abcdef12345 fid=11806310474565 ", 0),
            std::string::npos);
}

TEST_F(InspectorProgram, RecordErrors)
{
  Store({CleanRecord(31)});

  // Hex 3e7 is 999, and the message names it in decimal. A decimal argument may have trailing
  // characters and is echoed as typed ("999abc"), while one bad character makes a hex argument
  // fail. The two longest numbers are both 2^64, one more than a 64-bit id can hold.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
    {{"--fid", "999"}, "error: fid 999 not found in the DB\n"},
    {{"--fxid", "3e7"}, "error: fid 999 not found in the DB\n"},
    {{"--fid", "999abc"}, "error: fid 999abc not found in the DB\n"},
    {{"--fxid", "1g"}, "error: failed to convert fxid\n"},
    {{"--fxid", "0x1f"}, "error: failed to convert fxid\n"},
    {{"--fxid", ""}, "error: failed to convert fxid\n"},
    {{"--fxid", "10000000000000000"}, "error: failed to convert fxid\n"},
    {{"--fid", "abc"}, "error: failed to convert fid\n"},
    {{"--fid", "-1"}, "error: failed to convert fid\n"},
    {{"--fid", "18446744073709551616"}, "error: failed to convert fid\n"},
  };

  for (const auto& c : cases) {
    std::vector<std::string> args = {"--dbpath", db};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Inspect(args);
    EXPECT_EQ(r.rc, 255) << c.args[1];
    EXPECT_EQ(r.err, c.err) << c.args[1];
    EXPECT_EQ(r.out, "") << c.args[1];
  }

  // The other dumps still run; only the exit code tells about the miss.
  RunResult r = Inspect({"--dbpath", db, "--dump_ids", "--fid", "5"});
  EXPECT_EQ(r.rc, 255);
  EXPECT_EQ(r.out, IdDump({31}));
  EXPECT_EQ(r.err, "error: fid 5 not found in the DB\n");
}

//------------------------------------------------------------------------------
// Consistency counters
//------------------------------------------------------------------------------
namespace {

std::string Counter(const std::string& label, uint64_t n)
{
  // Pads the label so that the number starts at column 47: "Num. of orphans[orphans_n]:" has 27
  // characters and gets 20 blanks. A label must not exceed 47 characters, or the unsigned
  // subtraction wraps and the string constructor throws. The longest one here has 46.
  return label + std::string(47 - label.size(), ' ') + std::to_string(n) + "\n";
}

} // namespace

TEST_F(InspectorProgram, FsckCountersAndVerboseLists)
{
  // Most records deviate in one respect, so each counter can be traced to its ids. The total is 9
  // + 12 + 1 = 22 entries.
  std::vector<FmdHelper> recs;
  recs.push_back(CleanRecord(1));
  // This is the one record missing from both sync counters, hence 21 of 22. Its undefined sizes
  // must not count as size mismatches either.
  FmdHelper unsynced(2, kFs); // sizes UNDEF: neither disk nor manager view
  recs.push_back(unsynced);
  recs.push_back(CleanRecord(3));
  recs.back().mProtoFmd.set_disksize(50);
  recs.push_back(CleanRecord(4));
  recs.back().mProtoFmd.set_mgmsize(60);
  recs.push_back(CleanRecord(5));
  recs.back().mProtoFmd.set_diskchecksum("ffffffff");
  recs.push_back(CleanRecord(6));
  recs.back().mProtoFmd.set_mgmchecksum("eeeeeeee");
  recs.push_back(CleanRecord(7));
  // An orphan that is also missing counts only as an orphan: the missing counter stays at the
  // twelve records added below, not thirteen.
  recs.back().mProtoFmd.set_layouterror(FmdHelper::kOrphan | FmdHelper::kMissing);
  recs.push_back(CleanRecord(8));
  recs.back().mProtoFmd.set_layouterror(FmdHelper::kUnregistered);
  recs.push_back(CleanRecord(9));
  recs.back().mProtoFmd.set_layouterror(FmdHelper::kReplicaWrong);

  // Twelve ids are enough to make the verbose list wrap, since it puts ten on a line.
  for (uint64_t fid = 0x100; fid < 0x10c; ++fid) { // twelve missing replicas
    recs.push_back(CleanRecord(fid));
    recs.back().mProtoFmd.set_layouterror(FmdHelper::kMissing);
  }

  recs.push_back(CleanRecord(0x1234567890ULL));
  // The checksums of this record agree, yet the error flag alone puts it under d_cx_diff. Together
  // with record 5 that makes the count of 2.
  recs.back().mProtoFmd.set_filecxerror(1);
  Store(recs);

  const std::string rest_plain =
    Counter("Num. files synced from disk[d_sync_n]:", 21) +
    Counter("Num, files synced from MGM[m_sync_n]:", 21) +
    Counter("Disk/referece size missmatch[d_mem_sz_diff]:", 1) +
    Counter("MGM/reference size missmatch[m_mem_sz_diff]:", 1) +
    Counter("Disk/reference checksum missmatch[d_cx_diff]:", 2) +
    Counter("MGM/reference checksum missmatch[m_cx_diff]:", 1) +
    Counter("Num. of orphans[orphans_n]:", 1) +
    Counter("Num. of unregistered replicas[unreg_n]:", 1) +
    Counter("Files with num. replica missmatch[rep_diff_n]:", 1) +
    Counter("Files missing on disk[rep_missing_n]:", 12);
  // The count column starts at character 47.
  const std::string first_plain = "Num. entries in DB[mem_n]:                     22\n";
  // Checks the hand-written literal itself, so that a slip in its blanks is not taken for a fault
  // of the program.
  ASSERT_EQ(first_plain.find("22"), 47u);
  RunResult r = Inspect({"--dbpath", db, "--fsck"});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, first_plain + rest_plain);

  // The first line is written out because its label differs from the plain form. Ids are padded
  // with zeros to eight hex digits, and longer ones such as 1234567890 are printed in full.
  const std::string verbose =
    "Num entries in DB[mem_n]:                      22\n" +
    Counter("Num. files synced from disk[d_sync_n]:", 21) +
    Counter("Num, files synced from MGM[m_sync_n]:", 21) +
    Counter("Disk/referece size missmatch[d_mem_sz_diff]:", 1) + "00000003 \n" +
    Counter("MGM/reference size missmatch[m_mem_sz_diff]:", 1) + "00000004 \n" +
    Counter("Disk/reference checksum missmatch[d_cx_diff]:", 2) +
    "00000005 1234567890 \n" +
    Counter("MGM/reference checksum missmatch[m_cx_diff]:", 1) + "00000006 \n" +
    Counter("Num. of orphans[orphans_n]:", 1) + "00000007 \n" +
    Counter("Num. of unregistered replicas[unreg_n]:", 1) + "00000008 \n" +
    Counter("Files with num. replica missmatch[rep_diff_n]:", 1) + "00000009 \n" +
    Counter("Files missing on disk[rep_missing_n]:", 12) +
    "00000100 00000101 00000102 00000103 00000104 00000105 00000106 00000107 "
    "00000108 00000109 \n"
    "0000010a 0000010b \n";

  // With both options given, the verbose form replaces the plain one; the counters must not appear
  // twice.
  for (const auto& args : {std::vector<std::string> {"--dbpath", db, "--verbose_fsck"},
                           std::vector<std::string> {"--dbpath", db, "--fsck", "--verbose_fsck"}}) {
    RunResult v = Inspect(args);
    EXPECT_EQ(v.rc, 0) << v.err;
    EXPECT_EQ(v.out, verbose);
  }
}

TEST_F(InspectorProgram, VerboseFsckOfEmptySetsGivesEmptyLines)
{
  // A counter of 0 still gets its list line, here just a newline, so the number of output lines
  // doesn't depend on whether there are findings.
  Store({CleanRecord(1)});
  RunResult r = Inspect({"--dbpath", db, "--verbose_fsck"});
  EXPECT_EQ(r.rc, 0) << r.err;
  const std::string expected =
    "Num entries in DB[mem_n]:                      1\n" +
    Counter("Num. files synced from disk[d_sync_n]:", 1) +
    Counter("Num, files synced from MGM[m_sync_n]:", 1) +
    Counter("Disk/referece size missmatch[d_mem_sz_diff]:", 0) + "\n" +
    Counter("MGM/reference size missmatch[m_mem_sz_diff]:", 0) + "\n" +
    Counter("Disk/reference checksum missmatch[d_cx_diff]:", 0) + "\n" +
    Counter("MGM/reference checksum missmatch[m_cx_diff]:", 0) + "\n" +
    Counter("Num. of orphans[orphans_n]:", 0) + "\n" +
    Counter("Num. of unregistered replicas[unreg_n]:", 0) + "\n" +
    Counter("Files with num. replica missmatch[rep_diff_n]:", 0) + "\n" +
    Counter("Files missing on disk[rep_missing_n]:", 0) + "\n";
  EXPECT_EQ(r.out, expected);
}

//------------------------------------------------------------------------------
// Read-only access
//------------------------------------------------------------------------------
TEST_F(InspectorProgram, DatabaseHeldOpenByNodeStaysUntouched)
{
  Store({CleanRecord(10), CleanRecord(11), CleanRecord(12)});
  Holder node(md, kFs);
  // Waiting for "ready" makes sure that the holder has the database open and locked before
  // anything else looks at it.
  ASSERT_EQ(node.Line(), "ready");
  // These records exist only in the node's live write-ahead log.
  ASSERT_EQ(node.Ask("put 20"), "ok");
  ASSERT_EQ(node.Ask("put 21"), "ok");
  // Must follow the last "put", which changes the files. From here until the comparison the node
  // gets no command, so a difference would point to the inspectors.
  const auto before = Snapshot(db);
  // Snapshot returns an empty map when a directory can't be opened, and two empty maps would
  // compare equal. Finding LOCK rules that out.
  ASSERT_TRUE(before.count("LOCK"));

  RunResult r = Inspect({"--dbpath", db, "--dump_ids", "--fid", "20", "--fsck"});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // All ids are below 256 and differ only in their first key byte, so key order is the same as
  // numeric order here.
  const std::string ids = IdDump({10, 11, 12, 20, 21});
  ASSERT_EQ(r.out.substr(0, ids.size()), ids);
  // The output parts come in the order id list, record, counters. This takes the single line after
  // the id list, including its newline.
  const std::string info = r.out.substr(ids.size(), r.out.find('\n', ids.size()) + 1 - ids.size());
  // The holder sets only the two sizes, so cid is still 0; 20 is 14 in hex.
  EXPECT_EQ(info.rfind("fxid=14 fid=20 cid=0 fsid=7 ", 0), 0u) << info;
  EXPECT_NE(info.find(" size=20 disksize=20 "), std::string::npos) << info;
  // 49 characters are the 47 columns before the count, one digit and the newline.
  EXPECT_EQ(r.out.substr(ids.size() + info.size(), 49),
            "Num. entries in DB[mem_n]:                     5\n");

  // Two inspectors at once, each with its own link directory.
  Child a = Spawn(kInspector, {"--dbpath", db, "--dump_ids"}, scratch);
  // Both are started before either is waited for, which Inspect() can't do. The checks for
  // leftover link directories are therefore repeated below.
  Child b = Spawn(kInspector, {"--dbpath", db, "--dump_ids"}, scratch);
  RunResult ra = Wait(a), rb = Wait(b);
  EXPECT_EQ(ra.rc, 0) << ra.err;
  EXPECT_EQ(rb.rc, 0) << rb.err;
  EXPECT_EQ(ra.out, IdDump({10, 11, 12, 20, 21}));
  EXPECT_EQ(rb.out, ra.out);
  EXPECT_FALSE(Exists(LinkDir(ra.pid)));
  EXPECT_FALSE(Exists(LinkDir(rb.pid)));

  // Not a byte, mode or time stamp changed, and the node still holds its lock.
  EXPECT_TRUE(Snapshot(db) == before);
  {
    // Opening through the record store must fail while the node has the lock. It is tried after
    // the snapshot comparison because this kind of opening is not limited to reading.
    FmdDbMapHandler other;
    EXPECT_FALSE(other.SetDBFile(md.c_str(), kFs)) << "the node's lock was lost";
  }

  // The node goes on working with its database.
  EXPECT_EQ(node.Ask("put 22"), "ok");
  // Three stored records plus 20, 21 and 22.
  EXPECT_EQ(node.Ask("count"), "6");
  // The node has to end first, as its lock would keep the store below from opening. Reopening then
  // shows that the late records were really kept.
  EXPECT_EQ(node.Quit(), 0);
  FmdDbMapHandler after;
  ASSERT_TRUE(after.SetDBFile(md.c_str(), kFs));
  EXPECT_EQ(after.GetNumFiles(kFs), 6);
}

TEST_F(InspectorProgram, NoWriteThroughLinksToFilesTheNodeIsStillWriting)
{
  // Records only in the write-ahead log: opening replays them into a new
  // table. Files numbered after the manifest's state (a node's compaction
  // output in progress, a manifest being switched) must not be written.
  std::vector<FmdHelper> recs;

  for (uint64_t fid = 1; fid <= 30; ++fid) {
    recs.push_back(CleanRecord(fid));
  }

  Store(recs);
  uint64_t highest = 0;

  for (const auto& [name, st] : Snapshot(db)) {
    // Reads the file number from a name: 000005.ldb gives 5, and for MANIFEST-000004 the
    // nine-character prefix is skipped. Names without a number, such as CURRENT or LOCK, give 0
    // and don't affect the maximum.
    uint64_t n = std::strtoull(name.c_str() + (name.rfind("MANIFEST-", 0) == 0 ? 9 : 0),
                               nullptr, 10);
    highest = std::max(highest, n);
  }

  // Occupies the next 20 numbers with each of three kinds of file. A new file that the inspector's
  // opening creates under one of these numbers would hit a planted name, and writing through a
  // link would change its content.
  for (uint64_t n = highest + 1; n <= highest + 20; ++n) {
    char name[64];
    snprintf(name, sizeof(name), "%06llu.ldb", static_cast<unsigned long long>(n));
    // The temporary stream is closed at the end of the statement, so the bytes are in the file
    // before the snapshot is taken.
    std::ofstream(db + "/" + name) << "in-progress table " << n;
    snprintf(name, sizeof(name), "MANIFEST-%06llu", static_cast<unsigned long long>(n));
    std::ofstream(db + "/" + name) << "new manifest " << n;
    snprintf(name, sizeof(name), "%06llu.dbtmp", static_cast<unsigned long long>(n));
    std::ofstream(db + "/" + name) << "temporary " << n;
  }

  const auto before = Snapshot(db);
  RunResult r = Inspect({"--dbpath", db, "--dump_ids"});
  EXPECT_EQ(r.rc, 0) << r.err;
  std::vector<uint64_t> ids;

  for (uint64_t fid = 1; fid <= 30; ++fid) {
    ids.push_back(fid);
  }

  // The planted files must not be read as data either: only the 30 stored ids are listed.
  EXPECT_EQ(r.out, IdDump(ids));
  const auto after = Snapshot(db);
  // Equal counts, together with every old name still being present, also rule out added files.
  ASSERT_EQ(after.size(), before.size());

  for (const auto& [name, st] : before) {
    EXPECT_TRUE(after.count(name) && after.at(name) == st) << name << " changed";
  }
}

TEST_F(InspectorProgram, RelativeDatabasePath)
{
  Store({CleanRecord(5)});
  SpawnOptions o;
  // A relative link target is resolved from the directory of the link, not from the working
  // directory, so a path given this way has to work from the link directory too.
  o.cwd = md;
  RunResult r = Inspect({"--dbpath", "fmd.0007.LevelDB", "--dump_ids"}, o);
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, IdDump({5}));
}

// Values without a valid record (a value of the database that is no record,
// a value the database layer cannot decode at all) are reported on standard
// error and counted, never left out silently nor taken for a missing id; the
// listing and the counters keep their exit code 0.
TEST_F(InspectorProgram, EntryThatIsNoRecordIsReported)
{
  {
    // The inner block closes the map before LevelDB is opened directly below, which would
    // otherwise fail on the lock.
    kiv::common::DbMapT map;
    ASSERT_TRUE(map.attachDb(db, false, 0, nullptr));
    FmdHelper good(1, kFs);
    ASSERT_NE(map.set(kiv::fst::inspector::FidToKey(1), good.mProtoFmd.SerializeAsString(), ""),
              0u);
    // Three ff bytes are an unfinished protobuf tag, so the value is stored properly by the map
    // but can't be parsed as a record.
    ASSERT_NE(map.set(kiv::fst::inspector::FidToKey(2), std::string("\xff\xff\xff"), ""), 0u);
    ASSERT_TRUE(map.detachDb());
  }
  {
    // Writes past the map layer, so that the value of id 3 lacks even the form this layer expects.
    // The guard closes the database at the end of the block.
    leveldb::DB* raw = nullptr;
    ASSERT_TRUE(leveldb::DB::Open(leveldb::Options(), db, &raw).ok());
    std::unique_ptr<leveldb::DB> guard(raw);
    ASSERT_TRUE(raw->Put(leveldb::WriteOptions(), kiv::fst::inspector::FidToKey(3),
                         "garbage").ok());
  }

  RunResult r = Inspect({"--dbpath", db, "--dump_ids"});
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, IdDump({1}));
  // Id 2 is decoded by the map and so is reported by its id; id 3 fails one layer lower and is
  // only counted. The last line adds up both kinds.
  EXPECT_EQ(r.err, "error: fid 2 holds no valid record\n"
            "error: 1 entries hold values that are not records of the known format\n"
            "error: 2 entries of the DB hold no valid record\n");
  // Asking for a damaged record by id fails with 255, unlike the dumps, and the message differs
  // from that of an id not in the database.
  r = Inspect({"--dbpath", db, "--fid", "2"});
  EXPECT_EQ(r.rc, 255);
  EXPECT_EQ(r.err, "error: fid 2 holds no valid record\n");
  r = Inspect({"--dbpath", db, "--fid", "3"});
  EXPECT_EQ(r.rc, 255);
  EXPECT_EQ(r.err, "error: fid 3 holds no valid record\n");
  r = Inspect({"--dbpath", db, "--fsck"});
  EXPECT_EQ(r.rc, 0);
  // The entry counter includes only valid records, so it says 1 although three keys are stored.
  EXPECT_EQ(r.out.substr(0, 49), "Num. entries in DB[mem_n]:                     1\n");
  EXPECT_NE(r.err.find("error: 2 entries of the DB hold no valid record\n"),
            std::string::npos) << r.err;
}

//------------------------------------------------------------------------------
// Command line and failures
//------------------------------------------------------------------------------
TEST_F(InspectorProgram, UsageErrors)
{
  Store({CleanRecord(1)});
  // The database is valid, so the command line is the only reason to fail: a missing value, an
  // unknown or short option, a value given to a flag, a stray word, or no --dbpath.
  const std::vector<std::vector<std::string>> cases = {
    {},
    {"--dbpath"},
    {"--dbpath", db, "--fid"},
    {"--dbpath", db, "--fxid"},
    {"--dbpath", db, "--bogus"},
    {"--dbpath", db, "-d"},
    {"--dbpath", db, "--dump_ids=yes"},
    {"--dbpath", db, "stray"},
    {"--fsck"},
  };

  for (const auto& args : cases) {
    RunResult r = Inspect(args);
    // back() must not be called on the empty argument list of the first case.
    const std::string shown = args.empty() ? "(none)" : args.back();
    EXPECT_EQ(r.rc, 255) << shown;
    EXPECT_EQ(r.err, Usage(kInspector)) << shown;
    EXPECT_EQ(r.out, "") << shown;
  }
}

TEST_F(InspectorProgram, MissingOrBrokenDatabase)
{
  RunResult r = Inspect({"--dbpath", tmp.path() + "/nothing", "--dump_ids"});
  EXPECT_EQ(r.rc, 255);
  EXPECT_EQ(r.err, "error: LevelDB does not exist\n");

  // A directory without a LOCK file is no database of a node.
  const std::string empty = tmp.path() + "/empty";
  ASSERT_EQ(mkdir(empty.c_str(), 0700), 0);
  r = Inspect({"--dbpath", empty, "--dump_ids"});
  // This stage ends with 1, whereas a path that isn't a directory and a failed attach give 255.
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.err, "fatal: failed to remove LOCK file\n");
  EXPECT_TRUE(Snapshot(empty).empty());

  // A LOCK but no database description: nothing is made up.
  std::ofstream(empty + "/LOCK").flush();
  r = Inspect({"--dbpath", empty, "--dump_ids"});
  EXPECT_EQ(r.rc, 255);
  // The message names the link directory, so the expected text needs the process id of this very
  // run.
  EXPECT_EQ(r.err, "error: failed to attach db: " + LinkDir(r.pid) + "\n");
  EXPECT_EQ(r.out, "");
  // Only the LOCK file is there; no new database was created in the directory.
  EXPECT_EQ(Snapshot(empty).size(), 1u);

  // A regular file in place of the directory.
  const std::string file = tmp.path() + "/file";
  std::ofstream(file) << "x";
  r = Inspect({"--dbpath", file, "--dump_ids"});
  EXPECT_EQ(r.rc, 255);
  EXPECT_EQ(r.err, "error: LevelDB does not exist\n");
}

TEST_F(InspectorProgram, ForeignLinkDirectoryIsNeitherUsedNorRemoved)
{
  Store({CleanRecord(1)});
  SpawnOptions o;
  // The link directory's name contains the process id, which is known only after the start. The
  // gate holds a shell that later becomes the program under the same id, leaving time to put the
  // directory in its way.
  o.gate = true;
  Child c = Spawn(kInspector, {"--dbpath", db, "--dump_ids"}, scratch, o);
  ASSERT_GT(c.pid, 0);
  const std::string dir = LinkDir(c.pid);
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  std::ofstream(dir + "marker") << "not yours";
  // Wait opens the gate before it waits, so the directory and its marker must be in place by now.
  RunResult r = Wait(c);
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.err, "fatal: failed to create symlink directory\n");
  EXPECT_EQ(ReadFile(dir + "marker"), "not yours");
  // The directory is outside the fixture's temporary tree and the inspector must leave it alone,
  // so the test has to remove it.
  std::filesystem::remove_all(dir);
}

TEST_F(InspectorProgram, BrokenOutputPipeStillRemovesLinkDirectory)
{
  std::vector<FmdHelper> recs;

  for (uint64_t fid = 1; fid <= 2000; ++fid) {
    recs.push_back(CleanRecord(fid));
  }

  Store(recs);
  SpawnOptions o;
  o.brokenStdout = true;
  RunResult r = Inspect({"--dbpath", db, "--dump_ids"}, o);
  // An exit code of 255 means that the program noticed the failed write and ended by itself; death
  // by SIGPIPE would show as 128 + 13 = 141. Inspect() checks that the link directory is gone.
  EXPECT_EQ(r.rc, 255);
}

TEST_F(InspectorProgram, StopSignalRemovesLinkDirectory)
{
  std::vector<FmdHelper> recs;

  // Each id takes eleven characters, so 10000 ids give about 110000 bytes, more than the 65536 a
  // Linux pipe holds by default. With fewer records the program could finish before the signal.
  for (uint64_t fid = 1; fid <= 10000; ++fid) {
    recs.push_back(CleanRecord(fid));
  }

  Store(recs);
  const auto before = Snapshot(db);
  // Nobody reads the output: the inspector blocks in a write with its link
  // directory in place, until the stop signal comes.
  SpawnOptions o;
  o.heldStdout = true;
  Child c = Spawn(kInspector, {"--dbpath", db, "--dump_ids"}, scratch, o);
  ASSERT_GT(c.pid, 0);
  const std::string dir = LinkDir(c.pid);

  // CURRENT in the link directory shows that the program has begun to fill it, so the signal
  // arrives when there is something to remove.
  while (!Exists(dir + "CURRENT")) {
    int st;
    // waitpid gives 0 while the process is running. Without this check the loop would not end if
    // the inspector had already quit.
    ASSERT_EQ(waitpid(c.pid, &st, WNOHANG), 0) << "inspector ended early";
    usleep(2000);
  }

  ASSERT_EQ(kill(c.pid, SIGTERM), 0);
  // Wait closes the read end only after the process has ended, so a broken pipe can't be what
  // stops it.
  RunResult r = Wait(c);
  EXPECT_EQ(r.rc, 128 + SIGTERM);
  EXPECT_FALSE(Exists(dir));
  EXPECT_TRUE(Snapshot(db) == before);
}
