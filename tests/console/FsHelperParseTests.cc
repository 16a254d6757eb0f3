// The "fs" command parser: every sub-command form against the request it
// must produce (read back from its serialised bytes) or its exact error text.
#include "console/commands/FsHelper.hh"

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

using kiv::console::FsProto;
using kiv::console::RequestProto;

namespace {

// Stands in for "@HOST@" in the table, so rows such as "rm /data01/" can expect this machine's own
// name and still pass on any host.
std::string LocalHost()
{
  // Zero-filled, with one byte held back from gethostname, because a name cut to fit need not be
  // terminated; the last byte then still ends the string.
  char buf[256] = {0};
  gethostname(buf, sizeof(buf) - 1);
  return buf;
}

//! The request after a round trip through its serialised bytes
RequestProto RoundTrip(const RequestProto& req)
{
  std::string bytes;
  // EXPECT rather than ASSERT: the fatal form returns without a value, which does not compile in a
  // function that returns a message.
  EXPECT_TRUE(req.SerializeToString(&bytes));
  RequestProto back;
  EXPECT_TRUE(back.ParseFromString(bytes));
  return back;
}

// One row of the table. The line is given as ParseCommand takes it, without a leading "fs"; with
// that word in front, as in "fs dropghosts 12", it is rejected. The flag is the return value
// expected from ParseCommand.
struct ParseCase {
  std::string line;
  bool ok;
  //! expected "fs" message in text form ("@HOST@" = this machine's name);
  //! checked for accepted lines only
  std::string fs;
  //! expected standard error without its newline; "" = nothing printed
  std::string err;
};

// Rows worth knowing before changing a number or word rule: "boot 0123" is decimal 123, not octal,
// while "123abc" is not all digits and becomes a uuid. File ids are hex, so "1a 2B" gives 26 and
// 43; sixteen f's give 2^64-1, the largest id, and 10000000000000000 (2^64) is refused. A config
// pair splits at its first '=', so "key=a=b" keeps "a=b" as the value. For "ls --brief one two"
// the last word wins. "rm" strips the final slash of a mountpoint that follows a host but keeps it
// when the path stands alone.
const std::vector<ParseCase> kCases = {
  // add
  {"add", false, "", ""},
  {"add -m", false, "", "error: manual flag needs to be followed by fsid"},
  {"add --manual x1", false, "", "error: fsid needs to be numeric"},
  {"add -m 5", false, "", "error: missing uuid"},
  {"add -m 5 u1", false, "", "error: missing node-queue or host"},
  {"add u1", false, "", "error: missing node-queue or host"},
  {"add u1 node1:1095", false, "", "error: missing mountpoint"},
  {"add --manual 5 u1 /kiv/node1:1095/fst /data", true,
   "add { manual: true fsid: 5 uuid: 'u1' nodequeue: '/kiv/node1:1095/fst' "
   "mountpoint: '/data' schedgroup: 'default' status: 'off' }", ""},
  {"add u1 node1:1095 /data", true,
   "add { uuid: 'u1' hostport: 'node1:1095' mountpoint: '/data' "
   "schedgroup: 'default' status: 'off' }", ""},
  {"add u1 node1:1095 /data spare.3", true,
   "add { uuid: 'u1' hostport: 'node1:1095' mountpoint: '/data' "
   "schedgroup: 'spare.3' status: 'off' }", ""},
  {"add -m 7 u1 node1 /data default.0 rw shared1 ignored", true,
   "add { manual: true fsid: 7 uuid: 'u1' hostport: 'node1' "
   "mountpoint: '/data' schedgroup: 'default.0' status: 'rw' "
   "sharedfs: 'shared1' }", ""},
  // boot
  {"boot", false, "", ""},
  {"boot *", true, "boot { nodequeue: '*' }", ""},
  {"boot /kiv/node1:1095/fst", true,
   "boot { nodequeue: '/kiv/node1:1095/fst' }", ""},
  {"boot 0123", true, "boot { fsid: 123 }", ""},
  {"boot 123abc", true, "boot { uuid: '123abc' }", ""},
  {"boot 99999999999999999999", false, "", "error: fsid needs to be numeric"},
  {"boot 5 --syncmgm more", true, "boot { fsid: 5 syncmgm: true }", ""},
  {"boot 5 --sync", false, "", "error: unknown option: --sync"},
  // clone, compare
  {"clone 1 2", true, "clone { sourceid: 1 targetid: 2 }", ""},
  {"compare 3 4", true, "compare { sourceid: 3 targetid: 4 }", ""},
  {"clone 1", false, "", ""},
  {"compare", false, "", ""},
  {"clone x 2", false, "", "error: fsid needs to be numeric"},
  {"compare 1 -2", false, "", "error: fsid needs to be numeric"},
  // config
  {"config 7 key=a=b", true,
   "config { fsid: 7 key: 'key' value: 'a=b' }", ""},
  {"config 7 headroom=", true, "config { fsid: 7 key: 'headroom' }", ""},
  {"config 7x key=v", false, "", "error: fsid needs to be numeric"},
  {"config 7 keyv", false, "",
   "error: configuration must be specified in <key>=<value> format"},
  {"config 7", false, "",
   "error: configuration must be specified in <key>=<value> format"},
  {"config", false, "", ""},
  // dropdeletion
  {"dropdeletion 4 more", true, "dropdel { fsid: 4 }", ""},
  {"dropdeletion", false, "", ""},
  {"dropdeletion a", false, "", "error: fsid needs to be numeric"},
  // dropghosts
  {"dropghosts 12 --fxid 1a 2B", true,
   "dropghosts { fsid: 12 fids: 26 fids: 43 }", ""},
  {"dropghosts 12", true, "dropghosts { fsid: 12 }", ""},
  {"dropghosts 12 --fxid", true, "dropghosts { fsid: 12 }", ""},
  {"dropghosts 4294967296 --fxid 0x10 ffffffffffffffff", true,
   "dropghosts { fsid: 4294967296 fids: 16 fids: 18446744073709551615 }", ""},
  {"dropghosts 12 --fid 5", false, "", "error: unknown option \"--fid\""},
  {"dropghosts 12 --fxid zz", false, "",
   "error: fxid needs to be (hex) numeric"},
  {"dropghosts 12 --fxid 1 --fxid 2", false, "",
   "error: fxid needs to be (hex) numeric"},
  {"dropghosts 12 --fxid 10000000000000000", false, "",
   "error: fxid needs to be (hex) numeric"},
  {"dropghosts 12 --fxid 0x", false, "",
   "error: fxid needs to be (hex) numeric"},
  {"dropghosts 12 --fxid -1", false, "",
   "error: fxid needs to be (hex) numeric"},
  {"dropghosts -1", false, "", "error: fsid needs to be numeric"},
  {"dropghosts", false, "", ""},
  // dropfiles
  {"dropfiles 3", true, "dropfiles { fsid: 3 }", ""},
  {"dropfiles 3 -f", true, "dropfiles { fsid: 3 force: true }", ""},
  {"dropfiles 3 -x", false, "", "error: unknown option: -x"},
  {"dropfiles", false, "", ""},
  // dumpmd
  {"dumpmd 5 --fid --path --size -m -x", true,
   "dumpmd { fsid: 5 showfid: true showpath: true showsize: true "
   "display: MONITOR }", ""},
  {"dumpmd 5", true, "dumpmd { fsid: 5 }", ""},
  {"dumpmd", false, "", ""},
  {"dumpmd five", false, "", "error: fsid needs to be numeric"},
  // mv
  {"mv 3 spare.1", true, "mv { src: '3' dst: 'spare.1' }", ""},
  {"mv --force 3 spare.1", true,
   "mv { force: true src: '3' dst: 'spare.1' }", ""},
  {"mv 3", false, "", ""},
  {"mv --force 3", false, "", ""},
  // ls
  {"ls", true, "ls { }", ""},
  {"ls -m", true, "ls { display: MONITOR }", ""},
  {"ls -l", true, "ls { display: LONG }", ""},
  {"ls -e", true, "ls { display: ERROR }", ""},
  {"ls --io", true, "ls { display: IO }", ""},
  {"ls --fsck", true, "ls { display: FSCK }", ""},
  {"ls -d", true, "ls { display: DRAIN }", ""},
  {"ls --drain", true, "ls { display: DRAIN }", ""},
  {"ls -F", true, "ls { display: FAILED_DRAIN_JOBS }", ""},
  {"ls --failed_drain_jobs", true, "ls { display: FAILED_DRAIN_JOBS }", ""},
  {"ls -D", true, "ls { display: RUNNING_DRAIN_JOBS }", ""},
  {"ls --drain_jobs", true, "ls { display: RUNNING_DRAIN_JOBS }", ""},
  {"ls -s -b matchword", true, "ls { brief: true matchlist: 'matchword' }",
   ""},
  {"ls --brief one two", true, "ls { brief: true matchlist: 'two' }", ""},
  {"ls -m -l", false, "", "error: two exclusive options in the same command"},
  {"ls -d --drain", false, "",
   "error: two exclusive options in the same command"},
  // rm
  {"rm", false, "", ""},
  {"rm /kiv/node1.example:1095 /data01/", true,
   "rm { nodequeue: '/kiv/node1.example:1095/fst/data01' }", ""},
  {"rm /kiv/node1.example:1095/fst /data01", true,
   "rm { nodequeue: '/kiv/node1.example:1095/fst/data01' }", ""},
  {"rm /kiv/node1.example:1095", false, "", "error: no mountpoint specified"},
  {"rm /data01/", true, "rm { nodequeue: '/kiv/@HOST@:1095/fst/data01/' }",
   ""},
  {"rm 17", true, "rm { fsid: 17 }", ""},
  {"rm -17", false, "", ""},
  {"rm node1.example:2000 /data01/", true,
   "rm { nodequeue: '/kiv/node1.example:2000/fst/data01' }", ""},
  {"rm node1.example /data01", true,
   "rm { nodequeue: '/kiv/node1.example:1095/fst/data01' }", ""},
  {"rm node1.example", false, "", "error: mountpoint missing"},
  {"rm node1.example data01", false, "", "error: invalid mountpoint"},
  // status
  {"status", false, "", ""},
  {"status node1 /data01", true, "status { nodequeue: '/kiv/node1/fst/data01' }",
   ""},
  {"status node1.example /data01", true,
   "status { nodequeue: '/kiv/node1.example/fst/data01' }", ""},
  {"status node1.example data01", false, "", "error: no mountpoint specified"},
  {"status node1.example", false, "", "error: no mountpoint specified"},
  {"status node1", false, "", "error: no mountpoint specified"},
  {"status /data01", true,
   "status { nodequeue: '/kiv/@HOST@:1095/fst/data01' }", ""},
  {"status 5 -l -r", true,
   "status { fsid: 5 longformat: true riskassessment: true }", ""},
  {"status -l", false, "",
   "error: fsid or host/mountpoint needs to be specified"},
  {"status 0", false, "",
   "error: fsid or host/mountpoint needs to be specified"},
  {"status -x", false, "", ""},
  // no sub-command
  {"fs dropghosts 12", false, "", ""},
  {"frobnicate 1", false, "", ""},
  {"", false, "", ""},
  {"   ", false, "", ""},
};

} // namespace

// Runs each row through parse, captured standard error, serialisation and comparison. The checks
// inside the loop are mostly non-fatal and print the row's line, so one run can report several
// broken rows.
TEST(FsHelperParse, EveryFormGivesItsRequestOrError)
{
  const std::string host = LocalHost();

  for (const auto& c : kCases) {
    // A new helper for each row, since a helper keeps its request between lines and ids from one
    // row would show up in the next. The braces matter too: with GlobalOptions() this would
    // declare a function instead of an object.
    FsHelper fs(GlobalOptions{});
    // Checked before any parsing, so the constructor itself has to set it.
    EXPECT_TRUE(fs.mIsAdmin);
    // Capture must start before the parse and be ended by the matching Get call; googletest allows
    // just one standard error capture at a time.
    testing::internal::CaptureStderr();
    const bool ok = fs.ParseCommand(c.line.c_str());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ok, c.ok) << c.line;
    // An exact match: "error: missing uuid" must come out with one newline and nothing else, so
    // usage text sent to standard error would fail the row.
    EXPECT_EQ(err, c.err.empty() ? "" : c.err + "\n") << c.line;
    const RequestProto req = RoundTrip(fs.GetRequest());
    // Holds for rejected and blank lines as well: the "fs" member is selected whatever the line
    // says, and an empty message in a oneof still survives serialisation.
    EXPECT_EQ(req.command_case(), RequestProto::kFs) << c.line;

    // Rejected rows leave the expected message blank, so there is nothing to compare the request
    // with.
    if (!c.ok) {
      continue;
    }

    std::string text = c.fs;

    // Searches again from the start after each replacement until no marker is left. On a host
    // called n1, '/kiv/@HOST@:1095/fst/data01/' becomes '/kiv/n1:1095/fst/data01/'.
    for (size_t p = text.find("@HOST@"); p != std::string::npos;
         p = text.find("@HOST@")) {
      // 6 is the length of "@HOST@".
      text.replace(p, 6, host);
    }

    FsProto expected;
    // Fatal, because text that does not parse is a mistake in the table itself; it ends the whole
    // test, not just this row.
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &expected))
        << text;
    // Compares in both directions: a field the parser sets but the row leaves out is a mismatch
    // too. "dropfiles 3" therefore also proves that force stays unset without -f.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(
                  req.fs(), expected))
        << c.line << "\n got: " << req.fs().ShortDebugString()
        << "\n want: " << expected.ShortDebugString();
  }
}

// Lines that end at the first line break; blanks of any count separate
TEST(FsHelperParse, FirstLineOnlyAndBlanks)
{
  FsHelper fs(GlobalOptions{});
  // If the text after the line break were read, "b" and "99" would add the ids 0xb and 0x99; a
  // single id of 0xa shows the cut. The tab separates words just as the spaces do.
  ASSERT_TRUE(fs.ParseCommand("dropghosts   9\t--fxid  a\nb 99"));
  EXPECT_EQ(fs.GetRequest().fs().dropghosts().fsid(), 9u);
  // Must be fatal, since reading element 0 of an empty repeated field is out of range.
  ASSERT_EQ(fs.GetRequest().fs().dropghosts().fids_size(), 1);
  EXPECT_EQ(fs.GetRequest().fs().dropghosts().fids(0), 0xau);
}

// Flags of the command object set by some forms
TEST(FsHelperParse, SilenceAndConfirmation)
{
  {
    FsHelper fs(GlobalOptions{});
    ASSERT_TRUE(fs.ParseCommand("ls -s -b matchword"));
    // Silence lives on the helper and not in the request: the table's row for this same line
    // expects just brief and matchlist.
    EXPECT_TRUE(fs.mIsSilent);
  }
  {
    FsHelper fs(GlobalOptions{});
    ASSERT_TRUE(fs.ParseCommand("dumpmd 5 -s"));
    EXPECT_TRUE(fs.mIsSilent);
    EXPECT_FALSE(fs.mNeedsConfirmation);
  }
  {
    FsHelper fs(GlobalOptions{});
    ASSERT_TRUE(fs.ParseCommand("dropfiles 3 -f"));
    // The -f option sets force in the request but does not waive the confirmation.
    EXPECT_TRUE(fs.mNeedsConfirmation);
    EXPECT_FALSE(fs.mIsSilent);
  }
  {
    FsHelper fs(GlobalOptions{});
    // Keeps the expected "unknown option" message out of the test output; the text is dropped here
    // because the table already checks it.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(fs.ParseCommand("dropfiles 3 -x"));
    testing::internal::GetCapturedStderr();
    // A refused line must not leave the helper asking for confirmation.
    EXPECT_FALSE(fs.mNeedsConfirmation);
  }
}

// A second line of the same sub-command updates the message; another
// sub-command replaces it
TEST(FsHelperParse, SecondLineUpdatesOrReplaces)
{
  FsHelper fs(GlobalOptions{});
  ASSERT_TRUE(fs.ParseCommand("dropghosts 12 --fxid 1"));
  // The file system id is overwritten but file ids are appended: 12 with {1} becomes 13 with {1,
  // 2}. Code that reuses a helper for the same sub-command therefore sends the earlier ids again.
  ASSERT_TRUE(fs.ParseCommand("dropghosts 13 --fxid 2"));
  // A reference into the live request, valid only while dropghosts is the selected sub-command; do
  // not read it after the "boot" line below, which replaces that message.
  const auto& dg = fs.GetRequest().fs().dropghosts();
  EXPECT_EQ(dg.fsid(), 13u);
  // Copied into vectors so that order and count are compared together; the extra parentheses stop
  // the macro from splitting the list at its comma.
  EXPECT_EQ(std::vector<uint64_t>(dg.fids().begin(), dg.fids().end()),
            (std::vector<uint64_t>{1, 2}));
  ASSERT_TRUE(fs.ParseCommand("boot 4"));
  // The sub-commands share a oneof, so selecting boot clears dropghosts and its collected ids.
  EXPECT_EQ(fs.GetRequest().fs().subcmd_case(), FsProto::kBoot);
  EXPECT_FALSE(fs.GetRequest().fs().has_dropghosts());
}
