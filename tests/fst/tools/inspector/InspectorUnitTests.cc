// leveldb-inspector pieces: option parsing, usage text, the manifest reader
// and the link rules that keep LevelDB from writing into the node's database.
#include <gtest/gtest.h>

#include <sstream>

#include "fst/filemd/FmdDbMapHandler.hh"
#include "fst/tools/InspectorSupport.hh"
#include "tests/fst/tools/inspector/InspectorTestUtil.hh"

using namespace kiv::fst::inspector;
using kiv::test::inspector::Exists;
using kiv::test::inspector::ReadFile;
using kiv::test::inspector::Snapshot;
using kiv::test::inspector::TempDir;

namespace {

// Builds a main()-style argument vector and hands it to ParseOptions. args is taken by value, so
// the char pointers refer to strings this function owns and may let the parser write to, and they
// stay valid until it returns.
ParseStatus Parse(std::vector<std::string> args, Options& o)
{
  // The program name must go in before any pointer is taken, because inserting can move the
  // strings and leave earlier pointers dangling.
  args.insert(args.begin(), "leveldb-inspector");
  std::vector<char*> argv;

  for (auto& a : args) {
    argv.push_back(a.data());
  }

  // The closing null entry follows the argv convention and is not counted: argc comes from
  // args.size(), so "--dbpath /x" gives argc 3 and four entries in argv.
  argv.push_back(nullptr);
  return ParseOptions(static_cast<int>(args.size()), argv.data(), o);
}

} // namespace

TEST(InspectorOptions, Table)
{
  // One command line and what it must give. The fields after status are compared only for kOk, so
  // rows that expect an error leave them empty. A missing trailing slash is added to dbpath, and
  // --verbose_fsck switches on fsck as well.
  struct Case {
    std::vector<std::string> args;
    ParseStatus status;
    std::string dbpath;
    // Expected id in decimal text. --fxid is converted from hex, so "1f" becomes "31", and 17 hex
    // digits no longer fit 64 bits and give kBadFxid. The later of --fid and --fxid wins. A bad
    // --fid may still be replaced by a later one ("abc", then "3"), while a bad --fxid ends
    // parsing at once, so "1g" before --bogus reports kBadFxid and after it kUsage.
    std::string fid;
    bool dumpIds, fsck, verbose;
  } cases[] = {
    {{"--dbpath", "/var/db/md"}, ParseStatus::kOk, "/var/db/md/", "", false, false, false},
    {{"--dbpath", "/var/db/md/"}, ParseStatus::kOk, "/var/db/md/", "", false, false, false},
    {{"--dbpath=/x", "--dump_ids"}, ParseStatus::kOk, "/x/", "", true, false, false},
    {{"--dbpath", "/x", "--fsck"}, ParseStatus::kOk, "/x/", "", false, true, false},
    {{"--dbpath", "/x", "--verbose_fsck"}, ParseStatus::kOk, "/x/", "", false, true, true},
    {{"--dbpath", "/x", "--fxid", "1f"}, ParseStatus::kOk, "/x/", "31", false, false, false},
    {{"--dbpath", "/x", "--fxid", "ffffffffffffffff"}, ParseStatus::kOk, "/x/",
     "18446744073709551615", false, false, false},
    {{"--dbpath", "/x", "--fxid", "1f", "--fid", "7"}, ParseStatus::kOk, "/x/", "7", false, false, false},
    {{"--dbpath", "/x", "--fid", "7", "--fxid", "a"}, ParseStatus::kOk, "/x/", "10", false, false, false},
    {{"--dbpath", "/x", "--fid", "12abc"}, ParseStatus::kOk, "/x/", "12abc", false, false, false},
    {{"--fid", "abc", "--dbpath", "/x", "--fid", "3"}, ParseStatus::kOk, "/x/", "3", false, false, false},
    {{"--dbpath", "/x", "--fid", "abc"}, ParseStatus::kBadFid, "", "", false, false, false},
    {{"--dbpath", "/x", "--fid", " 1"}, ParseStatus::kBadFid, "", "", false, false, false},
    {{"--dbpath", "/x", "--fxid", "1g"}, ParseStatus::kBadFxid, "", "", false, false, false},
    {{"--dbpath", "/x", "--fxid", "-1"}, ParseStatus::kBadFxid, "", "", false, false, false},
    {{"--dbpath", "/x", "--fxid", "10000000000000000"}, ParseStatus::kBadFxid, "", "", false, false, false},
    {{"--dbpath", "/x", "--fxid", "1g", "--bogus"}, ParseStatus::kBadFxid, "", "", false, false, false},
    {{"--dbpath", "/x", "--bogus", "--fxid", "1g"}, ParseStatus::kUsage, "", "", false, false, false},
    {{}, ParseStatus::kUsage, "", "", false, false, false},
    {{"--dump_ids"}, ParseStatus::kUsage, "", "", false, false, false},
    {{"--dbpath"}, ParseStatus::kUsage, "", "", false, false, false},
    {{"--dbpath", "/x", "--fid"}, ParseStatus::kUsage, "", "", false, false, false},
    {{"--dbpath", "/x", "-f"}, ParseStatus::kUsage, "", "", false, false, false},
    {{"--dbpath", "/x", "extra"}, ParseStatus::kUsage, "", "", false, false, false},
  };

  for (const auto& c : cases) {
    Options o;
    std::string shown;

    for (const auto& a : c.args) {
      shown += a + " ";
    }

    // A wrong status stops the whole table, since comparing the options of a parse that ended
    // differently would only add noise.
    ASSERT_EQ(Parse(c.args, o), c.status) << shown;

    if (c.status == ParseStatus::kOk) {
      EXPECT_EQ(o.dbpath, c.dbpath) << shown;
      EXPECT_EQ(o.fid, c.fid) << shown;
      EXPECT_EQ(o.dumpIds, c.dumpIds) << shown;
      EXPECT_EQ(o.fsck, c.fsck) << shown;
      EXPECT_EQ(o.verboseFsck, c.verbose) << shown;
    }
  }
}

// The text is compared byte for byte, including spacing and the closing blank line, so any
// rewording of the usage has to be made here too.
TEST(InspectorOptions, UsageText)
{
  std::ostringstream err;
  print_usage("prg", err);
  EXPECT_EQ(err.str(),
            "Usage: : prg --dbpath <full_path> [--dump_ids] [--fid <fid> | --fxid <fxid>] "
            "[--fsck] [--verbose_fsck]\n"
            "   --dump_ids      :dumpd the decimal file ids stored in the DB\n"
            "   --fid <fid> | --fxid <fxid> :  display stored metadata info about given file "
            "id decimal/hex\n"
            "   --fsck          : display fsck inconsistencies counters\n"
            "   --verbose_fsck  :  display fsck counters together with the hex file ids\n\n");
}

TEST(InspectorLevelDb, Crc32c)
{
  // 0xE3069283 is the published check value of CRC-32C for the digits 1 to 9, so this pins the
  // polynomial and bit order and not just self-consistency. The optional third argument is the
  // checksum of the bytes that came before.
  EXPECT_EQ(Crc32c("123456789", 9), 0xE3069283u);
  EXPECT_EQ(Crc32c("", 0), 0u);
  // Streaming gives the same value.
  EXPECT_EQ(Crc32c("56789", 5, Crc32c("1234", 4)), 0xE3069283u);
}

TEST(InspectorLevelDb, ShouldLinkRules)
{
  // Tables and manifests are linked only when their number is below next: with next 10, 000005.ldb
  // is linked and 000010.ldb is not. When no next number is known they are refused altogether.
  // Logs are linked whatever their number, and names that match no database pattern are linked as
  // well.
  struct Case {
    const char* name;
    bool haveNext;
    uint64_t next;
    bool link;
  } cases[] = {
    {"CURRENT", true, 10, true},
    {"LOCK", true, 10, true}, // linked, then removed by the link directory
    {"000003.log", true, 10, true},
    {"000012.log", true, 10, true}, // a new log is replayed and reserved
    {"000005.ldb", true, 10, true},
    {"000005.sst", true, 10, true},
    {"000010.ldb", true, 10, false},
    {"000011.sst", true, 10, false},
    {"MANIFEST-000002", true, 10, true},
    {"MANIFEST-000010", true, 10, false},
    {"000004.dbtmp", true, 10, false},
    {"LOG", true, 10, false},
    {"LOG.old", true, 10, false},
    {".hidden", true, 10, false},
    {".", true, 10, false},
    {"000005.ldb", false, 0, false},
    {"MANIFEST-000001", false, 0, false},
    {"000003.log", false, 0, true},
    {"notes.txt", true, 10, true},
    {"12x.ldb", true, 10, true}, // not a table name of the database
  };

  for (const auto& c : cases) {
    EXPECT_EQ(ShouldLink(c.name, c.haveNext, c.next), c.link) << c.name;
  }
}

// Lets the real handler create a database, then checks the manifest reader against the file
// numbers found on disk, and finally feeds it damaged copies of the same manifest.
TEST(InspectorLevelDb, ManifestOfRealDatabase)
{
  TempDir tmp;
  const std::string md = tmp.path();
  const std::string db = kiv::fst::FmdDbMapHandler::DbFileName(md.c_str(), 3);

  // Reopen a few times so that tables, logs and manifests get new numbers.
  for (int round = 0; round < 3; ++round) {
    kiv::fst::FmdDbMapHandler h;
    ASSERT_TRUE(h.SetDBFile(md.c_str(), 3));

    for (uint64_t fid = 1; fid <= 50; ++fid) {
      // The rounds use ids 1 to 50, 101 to 150 and 201 to 250, so each one commits records the
      // database does not hold yet.
      kiv::common::FmdHelper f(fid + 100 * round, 3);
      ASSERT_TRUE(h.Commit(&f));
    }

    ASSERT_TRUE(h.ShutdownDB(3, true));
  }

  uint64_t next = 0;
  std::string why;
  ASSERT_TRUE(ReadNextFileNumber(db + "/", next, &why)) << why;
  uint64_t highest = 0;

  // Finds the highest number in use. strtoull stops at the first character that is not a digit, so
  // "000005.ldb" counts as 5 and "CURRENT" as 0; manifests need their nine-character prefix
  // skipped first.
  for (const auto& [name, st] : Snapshot(db)) {
    const char* p = name.c_str();

    if (name.rfind("MANIFEST-", 0) == 0) {
      p += 9;
    }

    highest = std::max<uint64_t>(highest, std::strtoull(p, nullptr, 10));
  }

  // Guards the next check: had reopening not moved the numbering on, a next number above the
  // highest would prove little.
  EXPECT_GT(highest, 3u);
  EXPECT_GT(next, highest);

  // A record cut short at the end (a writer still appending) is ignored.
  std::string current = ReadFile(db + "/CURRENT");
  // CURRENT holds the manifest name followed by a newline, which must be dropped to get a usable
  // file name.
  std::string manifest = ReadFile(db + "/" + current.substr(0, current.size() - 1));
  uint64_t cut_next = 0;
  ASSERT_TRUE(ParseManifestNextFile(manifest, cut_next));
  EXPECT_EQ(cut_next, next);
  // Appends a seven-byte record header, made of four checksum bytes, the little-endian length
  // 0x0064 (100) and type 1, but only ten bytes of payload. The explicit length 7 keeps the zero
  // byte inside the literal.
  const std::string torn = manifest + std::string("\x01\x02\x03\x04\x64\x00\x01", 7) +
                           std::string(10, 'x');
  cut_next = 0;
  EXPECT_TRUE(ParseManifestNextFile(torn, cut_next));
  EXPECT_EQ(cut_next, next);
  // Without its only record the manifest describes nothing.
  EXPECT_FALSE(ParseManifestNextFile(manifest.substr(0, 6), cut_next));

  // A flipped byte inside a record is a checksum failure.
  std::string bad = manifest;
  // Offset 10 lies behind the seven-byte header, so the change hits the payload of the first
  // record and leaves its length and type readable.
  bad[10] ^= 0x40;
  EXPECT_FALSE(ParseManifestNextFile(bad, cut_next, &why));
  EXPECT_FALSE(why.empty());
  EXPECT_FALSE(ParseManifestNextFile("", cut_next));

  // No CURRENT: no database description.
  EXPECT_FALSE(ReadNextFileNumber(md + "/", next));
}

// The tree holds a link to a file, a link to a directory, a real subdirectory and a plain file.
// All of them must go while the link targets stay, and removing a path that no longer exists
// counts as success.
TEST(InspectorLinkDir, RemoveTreeNeverFollowsLinks)
{
  TempDir tmp;
  const std::string keep = tmp.path() + "/keep";
  const std::string dir = tmp.path() + "/links";
  ASSERT_EQ(mkdir(keep.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  // The temporary stream is destroyed at the end of the statement, so the data is flushed and
  // closed before the tree is removed.
  std::ofstream(keep + "/data") << "precious";
  ASSERT_EQ(symlink((keep + "/data").c_str(), (dir + "/data").c_str()), 0);
  ASSERT_EQ(symlink(keep.c_str(), (dir + "/dirlink").c_str()), 0);
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
  std::ofstream(dir + "/sub/f") << "x";
  std::ofstream(dir + "/plain") << "y";
  EXPECT_TRUE(RemoveTree(dir + "/"));
  EXPECT_FALSE(Exists(dir));
  EXPECT_EQ(ReadFile(keep + "/data"), "precious");
  EXPECT_TRUE(RemoveTree(dir + "/")); // already gone
}

TEST(InspectorLinkDir, NameByProcessId)
{
  // The trailing slash is part of the name, so a file name can be appended directly.
  EXPECT_EQ(LinkDirName(1234), "/tmp/.kiv_inspect_1234/");
}
