// Local file I/O object: open/read/write/stat/remove, extended attributes
// and the tree walk.

#include "standin/libKivFstIo/FsIo.hh"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

using kiv::fst::FsIo;
using kiv::fst::FtsHandle;

namespace {

// Exercises FsIo on a real directory that SetUp creates for each test and TearDown removes with
// all it holds. Tests build paths below dir, either with Touch or through FsIo's own creating
// open, and then compare return values with what the file system shows. Failures are read from
// errno or GetLastErrNo, so errno is often cleared just before a call expected to set it.
class FsIoTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/kiv-fsio-test-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string Touch(const std::string& rel, const std::string& content = "")
  {
    std::string p = dir + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    // The temporary stream is flushed and closed at the end of this statement, so the content is
    // on file before the path is returned.
    std::ofstream(p) << content;
    return p;
  }
  std::string dir;
};

} // namespace

TEST_F(FsIoTest, OpenCreatesReadWriteStatRemove)
{
  const std::string path = dir + "/data";
  FsIo io(path);
  EXPECT_EQ("FsIo", io.GetIoType());
  EXPECT_EQ(path, io.GetPath());
  errno = 0;
  EXPECT_EQ(-1, io.fileExists());
  EXPECT_EQ(ENOENT, errno);
  char buf[64];
  // Nothing is open yet, so the read fails with EBADF and does not open the file by itself.
  EXPECT_EQ(-1, io.fileRead(0, buf, sizeof(buf)));
  EXPECT_EQ(EBADF, io.GetLastErrNo());

  // The attribute store's creation flags: O_RDWR|O_CREAT|O_APPEND, 0644.
  ASSERT_EQ(1090, O_RDWR | O_CREAT | O_APPEND);
  ASSERT_EQ(0, io.fileOpen(1090, 0644, "", 0));
  EXPECT_EQ(0, io.fileExists());
  EXPECT_EQ(11, io.fileWrite(0, "hello world", 11));
  struct stat st;
  ASSERT_EQ(0, io.fileStat(&st));
  EXPECT_EQ(11, st.st_size);
  EXPECT_EQ(0644u, st.st_mode & 0777);
  EXPECT_EQ(0, io.fileSync());
  EXPECT_EQ(0, io.fileClose());

  FsIo rd(path);
  ASSERT_EQ(0, rd.fileOpen(O_RDONLY));
  // The file holds 11 bytes, so a read at offset 6 with room for 64 returns 11 - 6 = 5. A read
  // starting past the end, at 100, returns 0 and not an error.
  EXPECT_EQ(5, rd.fileRead(6, buf, sizeof(buf))); // short at end of file
  EXPECT_EQ("world", std::string(buf, 5));
  EXPECT_EQ(0, rd.fileRead(100, buf, sizeof(buf)));
  EXPECT_EQ(0, rd.fileClose());
  EXPECT_EQ(0, rd.fileStat(&st)); // by path once closed

  EXPECT_EQ(0, io.fileRemove());
  errno = 0;
  EXPECT_EQ(-1, io.fileRemove());
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ(-1, io.fileStat(&st));
  EXPECT_EQ(-1, FsIo(dir + "/no/such").fileOpen(O_RDONLY));
  EXPECT_EQ(ENOENT, errno);
}

TEST_F(FsIoTest, TruncateAndStatfs)
{
  FsIo io(dir + "/t");
  ASSERT_EQ(0, io.fileOpen(O_RDWR | O_CREAT, 0600));
  EXPECT_EQ(0, io.fileTruncate(4096));
  struct stat st;
  ASSERT_EQ(0, io.fileStat(&st));
  EXPECT_EQ(4096, st.st_size);
  // The size goes from 4096 by truncation to a fallocate of 8192 and then to a deallocation from
  // 100 up to 8192, which has to leave a file of exactly 100 bytes.
  EXPECT_EQ(0, io.fileFallocate(8192));
  EXPECT_EQ(0, io.fileFdeallocate(100, 8192));
  ASSERT_EQ(0, io.fileStat(&st));
  EXPECT_EQ(100, st.st_size);
  struct statfs sfs;
  EXPECT_EQ(0, io.Statfs(&sfs));
  EXPECT_GT(sfs.f_blocks, 0u);
}

TEST_F(FsIoTest, ExtendedAttributes)
{
  const std::string path = Touch("f");
  FsIo io(path);
  std::string v;
  errno = 0;
  EXPECT_EQ(-1, io.attrGet("user.kiv.checksum", v));
  EXPECT_EQ(ENODATA, errno);

  struct Case {
    std::string name;
    std::string value;
  };
  // The values cover bytes that text handling would damage (a leading NUL and 0xff), an empty
  // value, and lengths of 256, 257 and 3000, so a reader with a fixed first buffer must still
  // return the whole value.
  const Case cases[] = {{"user.kiv.checksumtype", "adler"},
                        {"user.kiv.checksum", std::string("\x00\x01\xff\x7f", 4)},
                        {"user.kiv.timestamp", "1700000000"},
                        {"user.kiv.empty", ""},
                        {"user.kiv.fits", std::string(256, 'f')},
                        {"user.kiv.over", std::string(257, 'o')},
                        {"user.kiv.fmd", std::string(3000, 'x')}};
  for (const auto& c : cases) {
    ASSERT_EQ(0, io.attrSet(c.name, c.value)) << c.name;
    ASSERT_EQ(0, io.attrGet(c.name, v)) << c.name;
    EXPECT_EQ(c.value, v) << c.name;
  }
  // Raw form with a caller's buffer: size in = capacity, out = length.
  char buf[32] = {};
  size_t size = sizeof(buf);
  ASSERT_EQ(0, io.attrGet("user.kiv.checksum", buf, size));
  EXPECT_EQ(4u, size);
  EXPECT_EQ(std::string("\x00\x01\xff\x7f", 4), std::string(buf, size));
  // Two bytes cannot hold the four-byte value, so the call fails with ERANGE instead of returning
  // a cut value.
  size = 2;
  EXPECT_EQ(-1, io.attrGet("user.kiv.checksum", buf, size));
  EXPECT_EQ(ERANGE, io.GetLastErrNo());
  // The length is passed explicitly because the value has a NUL inside; measured as a C string it
  // would end after "ab".
  ASSERT_EQ(0, io.attrSet("user.kiv.raw", "ab\0c", 4));
  ASSERT_EQ(0, io.attrGet("user.kiv.raw", v));
  EXPECT_EQ(std::string("ab\0c", 4), v);

  std::vector<std::string> names;
  ASSERT_EQ(0, io.attrList(names));
  std::set<std::string> got(names.begin(), names.end());
  for (const auto& c : cases) {
    EXPECT_TRUE(got.count(c.name)) << c.name;
  }

  EXPECT_EQ(0, io.attrDelete("user.kiv.timestamp"));
  errno = 0;
  EXPECT_EQ(-1, io.attrDelete("user.kiv.timestamp"));
  EXPECT_EQ(ENODATA, errno);
  FsIo missing(dir + "/missing");
  errno = 0;
  EXPECT_EQ(-1, missing.attrDelete("user.kiv.fmd"));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ(-1, missing.attrSet("user.kiv.fmd", "x"));

  // Attributes through an open descriptor are the same attributes.
  ASSERT_EQ(0, io.fileOpen(O_RDONLY));
  ASSERT_EQ(0, io.attrGet("user.kiv.checksumtype", v));
  EXPECT_EQ("adler", v);
  ASSERT_EQ(0, io.attrSet("user.kiv.viafd", "1"));
  EXPECT_EQ(0, io.fileClose());
  ASSERT_EQ(0, FsIo(path).attrGet("user.kiv.viafd", v));
  EXPECT_EQ("1", v);
}

TEST_F(FsIoTest, TreeWalkYieldsEveryRegularFileThenEmpty)
{
  // Touch returns full paths, which is the form ftsRead must yield. The hidden directory and the
  // .xsmap file count as well, while the empty directory and the symbolic link made next must not
  // show up.
  std::set<std::string> expected = {
    Touch("0000000a/0000b3c1", "a"), Touch("0000000a/0000b3c1.xsmap", "m"),
    Touch("0000000b/00000001"),      Touch(".kivorphans/00000002"),
    Touch("top")};
  std::filesystem::create_directories(dir + "/emptydir");
  std::filesystem::create_symlink(dir + "/top", dir + "/link");

  FsIo io(dir);
  FtsHandle* h = io.ftsOpen();
  ASSERT_NE(nullptr, h);
  std::set<std::string> seen;
  // An empty string marks the end of the walk. Inserting into the set also catches a path handed
  // out twice, which comparing the two sets afterwards would not show.
  for (std::string p = io.ftsRead(h); !p.empty(); p = io.ftsRead(h)) {
    EXPECT_TRUE(seen.insert(p).second) << "twice: " << p;
  }
  EXPECT_EQ("", io.ftsRead(h)); // stays at the end
  EXPECT_EQ(0, io.ftsClose(h));
  EXPECT_EQ(expected, seen);

  // A missing root gives no walk.
  FsIo none(dir + "/missing");
  errno = 0;
  EXPECT_EQ(nullptr, none.ftsOpen());
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ("", none.ftsRead(nullptr));
  EXPECT_EQ(-1, none.ftsClose(nullptr));
}

TEST_F(FsIoTest, VectorReadAndFutureOperations)
{
  const std::string path = dir + "/v";
  FsIo io(path);
  // Opening a missing file without O_CREAT fails through the future too.
  auto st = io.fileOpenAsync(O_RDONLY).get();
  EXPECT_FALSE(st.IsOK());
  EXPECT_EQ(XrdCl::stError, st.status);
  EXPECT_EQ(XrdCl::errUnknown, st.code);
  // The future carries the error number 5, not the ENOENT a missing file gives through errno in
  // the plain open, so callers cannot tell the cause from it.
  EXPECT_EQ(5u, st.errNo);
  EXPECT_EQ("failed open", st.GetErrorMessage());

  ASSERT_TRUE(io.fileOpenAsync(O_RDWR | O_CREAT, 0644).get().IsOK());
  ASSERT_TRUE(io.fileWriteAsync("0123456789", 0, 10).get().IsOK());
  char a[3], b[4], c[8];
  // The chunks overlap and the last runs past the end: 8 bytes are asked for at offset 8 of a
  // 10-byte file, so it adds 2, and the total is 3 + 4 + 2 = 9.
  XrdCl::ChunkList chunks = {XrdCl::ChunkInfo(1, 3, a), XrdCl::ChunkInfo(6, 4, b),
                             XrdCl::ChunkInfo(8, 8, c)};
  EXPECT_EQ(3 + 4 + 2, io.fileReadV(chunks));
  EXPECT_EQ("123", std::string(a, 3));
  EXPECT_EQ("6789", std::string(b, 4));
  EXPECT_EQ("89", std::string(c, 2));
  ASSERT_TRUE(io.fileTruncateAsync(4).get().IsOK());
  struct stat sb;
  ASSERT_EQ(0, io.fileStat(&sb));
  EXPECT_EQ(4, sb.st_size);
  EXPECT_EQ(nullptr, io.fileGetAsyncHandler());
  EXPECT_EQ(0, io.fileClose());
  st = io.fileWriteAsync("x", 0, 1).get(); // closed
  EXPECT_EQ("failed write", st.GetErrorMessage());
  EXPECT_EQ("failed truncate", io.fileTruncateAsync(0).get().GetErrorMessage());
}

TEST_F(FsIoTest, OpenRefusesSymbolicLinkAndLeavesTargetAlone)
{
  const std::string target = Touch("target", "keep me");
  const std::string link = dir + "/link";
  std::filesystem::create_symlink(target, link);
  FsIo io(link);
  // O_TRUNC makes a followed link visible: had the open reached the target, its text would be
  // gone. ELOOP is what open gives for a link under O_NOFOLLOW.
  EXPECT_EQ(io.fileOpen(O_RDWR | O_TRUNC), -1);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(io.GetLastErrNo(), ELOOP);
  EXPECT_EQ(io.GetFd(), -1);
  std::ifstream in(target);
  std::string content((std::istreambuf_iterator<char>(in)),
                      std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "keep me");
}
