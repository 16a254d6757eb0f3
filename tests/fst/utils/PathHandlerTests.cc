// Data-file path scheme, file ids from paths, file-system id file.
#include "fst/node/XrdFstOfs.hh"
#include "fst/storage/StorageService.hh"
#include "tests/fst/storage/StorageTestUtils.hh"
#include "fst/utils/FSPathHandler.hh"
#include "fst/utils/FileId.hh"
#include "fst/utils/StringToNumeric.hh"
#include "tests/fst/filemd/TestLog.hh"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using kiv::common::FileId;
using kiv::fst::FixedFSPathHandler;
using kiv::fst::FSPathHandler;

// Each row is checked both ways: the directory is the fid divided by 10000, and both parts are hex
// padded to at least eight digits. For example 123456 / 10000 = 12, so the directory is 0000000c
// and the name 0001e240. The padding is a minimum, not a limit: the largest 64-bit fid yields a
// 13-digit directory and a 16-digit name.
TEST(FileId, BucketSchemeAtItsEdges)
{
  struct Case {
    uint64_t fid;
    const char* prefix;
    const char* path;
  } cases[] = {
    {0, "/d", "/d/00000000/00000000"},
    {1, "/data01/", "/data01/00000000/00000001"},
    {9999, "/d", "/d/00000000/0000270f"},
    {10000, "/d", "/d/00000001/00002710"},
    {123456, "/data01", "/data01/0000000c/0001e240"},
    {1000000, "/d", "/d/00000064/000f4240"},
    {0xffffffffffffffffULL, "/d", "/d/68db8bac710cb/ffffffffffffffff"},
    {0x7fffffffffffffffULL, "/d", "/d/346dc5d638865/7fffffffffffffff"},
  };

  for (const auto& c : cases) {
    FixedFSPathHandler h(c.prefix);
    // The second argument is a file system id, which this handler ignores: 7 here and 12345 below
    // lead to the same configured prefix. GetFSPath hands that prefix back unchanged, with its
    // trailing slash if it has one, while GetPath does not double the slash.
    EXPECT_EQ(h.GetPath(c.fid, 7), c.path) << c.fid;
    EXPECT_EQ(h.GetFSPath(12345), c.prefix);
    // and back
    EXPECT_EQ(FileId::PathToFid(c.path), c.fid) << c.path;
  }
}

// The id text is parsed as hex only to choose the directory and is then copied verbatim into the
// path. So "0x2710" and " 2710zz" both count as 10000 and land in 00000001, yet keep their odd
// spelling. An empty id gives directory 0 and no file name; a null argument gives an empty string.
TEST(FileId, FidPrefix2FullPath)
{
  EXPECT_EQ(FileId::FidPrefix2FullPath("", "/d"), "/d/00000000/");
  EXPECT_EQ(FileId::FidPrefix2FullPath("0001e240", ""), "/0000000c/0001e240");
  EXPECT_EQ(FileId::FidPrefix2FullPath("0x2710", "/d"), "/d/00000001/0x2710");
  EXPECT_EQ(FileId::FidPrefix2FullPath(" 2710zz", "/d/"), "/d/00000001/ 2710zz");
  EXPECT_EQ(FileId::FidPrefix2FullPath(nullptr, "/d"), "");
  EXPECT_EQ(FileId::FidPrefix2FullPath("1", nullptr), "");
  // a path that does not fit the 16384-byte limit is refused, not cut
  const std::string long_prefix(16370, 'p');
  EXPECT_EQ(FileId::FidPrefix2FullPath("00000001", long_prefix.c_str()), "");
  // The part after the prefix, "/00000000/00000001", is 18 characters long, so this prefix makes a
  // path of exactly 16383 and leaves one byte of the limit for the terminating null.
  const std::string fitting(16383 - 18, 'p');
  EXPECT_EQ(FileId::FidPrefix2FullPath("00000001", fitting.c_str()).size(),
            16383u);
}

// The path handler composes data-file paths itself: the same texts as
// FidPrefix2FullPath of the 8-digit hex id, the length limit included.
TEST(FileId, HandlerPathsMatchTheComposedPath)
{
  const std::string at_limit(16383 - 18, 'p'), over_limit(16383 - 17, 'p');
  const std::string prefixes[] = {"", "/", "/d", "/data01/", "//x//", at_limit,
                                  over_limit};
  // The values on either side of 32 bits matter: 0x100000000 needs nine hex digits, so even the
  // at_limit prefix overflows by one character and both sides must return an empty string.
  const uint64_t fids[] = {0, 1, 0xf, 9999, 10000, 0xffffffffULL, 0x100000000ULL,
                           0x123456789abcULL, 0x7fffffffffffffffULL,
                           0xffffffffffffffffULL};

  for (const auto& prefix : prefixes) {
    FixedFSPathHandler h(prefix);

    for (uint64_t fid : fids) {
      char hex[32];
      snprintf(hex, sizeof(hex), "%08llx", (unsigned long long) fid);
      EXPECT_EQ(h.GetPath(fid, 3), FileId::FidPrefix2FullPath(hex, prefix.c_str()))
          << prefix.size() << " " << fid;
    }
  }

  EXPECT_EQ(FixedFSPathHandler(at_limit).GetPath(1, 3).size(), 16383u);
  EXPECT_EQ(FixedFSPathHandler(over_limit).GetPath(1, 3), "");
}

// The hex text after the last slash is read up to the first character that is no hex digit, so
// "12xyz" gives 0x12. A result of 0 can mean a real fid 0, an empty name or a null path; callers
// cannot tell these apart.
TEST(FileId, PathToFid)
{
  struct Case {
    const char* path;
    uint64_t fid;
  } cases[] = {
    {"/data01/00000000/0000abcd", 0xabcd},
    {"abcd", 0xabcd},
    {"/abcd", 0}, // only "/" is the first character: read whole -> 0
    {"", 0},
    {"/data01/00000000/", 0},
    {"/d/00000000/12xyz", 0x12},
    {"/d/00000000/ffffffffffffffff", 0xffffffffffffffffULL},
  };

  for (const auto& c : cases) {
    EXPECT_EQ(FileId::PathToFid(c.path), c.fid) << c.path;
  }

  EXPECT_EQ(FileId::PathToFid(nullptr), 0u);
}

// Parsing must start at a digit but may stop early: "17abc" gives 17 and "0x10" gives 0, while a
// leading space or sign is refused. 4294967296 is one more than 32 bits hold and fails too.
TEST(StringToNumeric, Uint32)
{
  struct Case {
    const char* text;
    bool ok;
    uint32_t value;
  } cases[] = {
    {"17", true, 17}, {"17\n", true, 17}, {"17abc", true, 17},
    {"4294967295", true, 4294967295u}, {"4294967296", false, 5},
    {" 17", false, 5}, {"-1", false, 5}, {"+1", false, 5}, {"", false, 5},
    {"0x10", true, 0},
  };

  for (const auto& c : cases) {
    // Starting from 99, which is neither a result nor the default, shows that a failed conversion
    // really stores the default of 5.
    uint32_t v = 99;
    EXPECT_EQ(kiv::common::StringToNumeric(std::string(c.text), v, 5u), c.ok)
        << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  }

  std::string msg;
  uint32_t v;
  EXPECT_FALSE(kiv::common::StringToNumeric(std::string("abc"), v, 0u, &msg));
  EXPECT_EQ(msg, "\"msg=Failed Numeric conversion\" key=abc error_msg=" +
            std::make_error_code(std::errc::invalid_argument).message());
}

namespace {
class FsidFileTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    std::string tmpl = (std::filesystem::temp_directory_path() /
                        "kivfsid_XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and mDir may be
    // taken from tmpl only after the call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    mDir = tmpl;
  }

  void TearDown() override { std::filesystem::remove_all(mDir); }

  void Write(const std::string& content)
  {
    std::ofstream o(mDir / ".kivfsid", std::ios::binary);
    o << content;
  }

  std::filesystem::path mDir;
};
}

TEST_F(FsidFileTest, GetFsid)
{
  struct Case {
    const char* content; // nullptr: no file
    uint32_t fsid;
  } cases[] = {
    {"17\n", 17}, {"17", 17}, {"4294967295", 4294967295u},
    {"  17", 0}, {"-1", 0}, {"4294967296", 0}, {"", 0}, {"abc", 0},
    {nullptr, 0},
  };

  for (const auto& c : cases) {
    // Without this the last row, which stands for a missing file, would still find the "abc" file
    // of the row before.
    std::filesystem::remove(mDir / ".kivfsid");

    if (c.content) {
      Write(c.content);
    }

    kiv::test::LogWatch log;
    EXPECT_EQ(FSPathHandler::GetFsid(mDir.string()), c.fsid)
        << (c.content ? c.content : "<missing>");
    const std::string crit = "msg=\"Unable to obtain FSID from path=\"" +
                             mDir.string();
    // The critical message is expected exactly when the result is 0, so rows with a valid id also
    // prove that nothing of the kind was logged.
    EXPECT_EQ(log.Has(LOG_CRIT, crit), c.fsid == 0) << log.Dump();
  }

  // the slash is always added
  Write("21\n");
  EXPECT_EQ(FSPathHandler::GetFsid(mDir.string() + "/"), 21u);
}

TEST(XrdOfsPathHandler, AsksTheStorageService)
{
  auto storage = kiv::test::MakeStorage();
  kiv::fst::Storage* saved = kiv::fst::gOFS.Storage;
  // The handler looks paths up through the global gOFS, so the test storage is swapped in here and
  // the old pointer put back at the end, before the local storage goes away.
  kiv::fst::gOFS.Storage = storage.get();
  kiv::test::RegisterFs(*storage, 3, "/data03");
  kiv::fst::XrdOfsPathHandler h(&kiv::fst::gOFS);
  EXPECT_EQ(h.GetFSPath(3), "/data03");
  EXPECT_EQ(h.GetPath(0x10, 3), "/data03/00000000/00000010");
  // unknown file system: the bucket lands directly under "/"
  EXPECT_EQ(h.GetFSPath(4), "");
  EXPECT_EQ(h.GetPath(0x10, 4), "/00000000/00000010");
  kiv::test::UnregisterFs(*storage, 3);
  // The same handler now answers with an empty path, so it must ask the storage on each call and
  // not remember the earlier "/data03".
  EXPECT_EQ(h.GetFSPath(3), "");
  kiv::fst::gOFS.Storage = saved;
}
