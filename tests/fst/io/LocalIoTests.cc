// LocalIo against a recording owner that serves a real file on the build
// tree's disk (ext4: user attributes, fallocate).
#include "fst/io/LocalIo.hh"
#include "tests/fst/filemd/TestLog.hh"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

using kiv::fst::LocalIo;
using kiv::fst::LocalIoOwner;

namespace {

// LocalIo is driven on files in a scratch directory, in most tests with a FileOwner behind it that
// carries out the calls with plain POSIX functions and counts some of them. Data passes from the
// object through the owner to a single descriptor, so a test can check both the result and what
// reached the owner. Flags on the owner force failures at chosen calls. The directory is named
// after the test and the process id, which keeps parallel runs apart. An owner is declared before
// its LocalIo and so outlives it, because the object's destructor may still call it.
std::string ScratchDir(const std::string& name)
{
  std::string d = std::string(KIV_FSTIO_TEST_DIR) + "/" + name + "." +
                  std::to_string(getpid());
  std::filesystem::remove_all(d);
  std::filesystem::create_directories(d);
  return d;
}

//! Owner that opens the replica with plain POSIX calls and counts calls.
class FileOwner : public LocalIoOwner {
public:
  explicit FileOwner(std::string fstPath) : mFstPath(std::move(fstPath)) {}
  // Closes a descriptor that was never closed through closeofs; that method sets fd to -1, so
  // nothing is closed twice.
  ~FileOwner() override
  {
    if (fd >= 0) {
      close(fd);
    }
  }

  int openofs(const char* path, int open_mode, mode_t create_mode,
              const XrdSecEntity*, const char* opaque) override
  {
    ++opens;
    lastOpaque = opaque ? opaque : "";
    openedPath = path;
    // Checked after the call is recorded, so a refused open still counts. EACCES is 13 on Linux,
    // the number expected in the log line.
    if (failOpen) {
      errno = EACCES;
      return -1;
    }
    // The file opened is mFstPath, not the path argument, which is only recorded. A test can thus
    // give object and owner different paths.
    fd = open(mFstPath.c_str(), open_mode, create_mode);
    return fd < 0 ? -1 : 0;
  }
  int64_t readofs(int64_t offset, char* buffer, int64_t length) override
  {
    return pread(fd, buffer, length, offset);
  }
  int64_t readvofs(XrdOucIOVec* v, uint32_t n) override
  {
    if (failReadV) {
      // Differs from -1 so that the test can tell a translated error from one passed straight
      // through.
      return -5;
    }
    int64_t total = 0;
    for (uint32_t i = 0; i < n; ++i) {
      ssize_t r = pread(fd, v[i].data, v[i].size, v[i].offset);
      if (r < 0) {
        return -1;
      }
      // A chunk reaching over the end of the file adds only the bytes it got, so the total can be
      // below the sum of the sizes.
      total += r;
    }
    return total;
  }
  int64_t writeofs(int64_t offset, const char* buffer, int64_t length) override
  {
    if (shortWrite) {
      // Half the data really is written: a request for 8 bytes writes 4 and returns 4, which is a
      // short count and not an error.
      length /= 2;
    }
    return pwrite(fd, buffer, length, offset);
  }
  int truncateofs(int64_t size) override { return ftruncate(fd, size); }
  int syncofs() override { return fsync(fd); }
  int closeofs() override
  {
    ++closes;
    int rc = close(fd);
    fd = -1;
    return rc;
  }
  int statofs(struct stat* buf) override
  {
    ++ownerStats;
    return fstat(fd, buf);
  }
  // With noFd set the descriptor is hidden but stays open, so the other calls go on working.
  int fdofs() override { return noFd ? -1 : fd; }
  std::string GetFstPath() const override
  {
    ++fstPathCalls;
    return mFstPath;
  }

  std::string mFstPath;
  std::string lastOpaque;
  std::string openedPath;
  int fd = -1;
  int opens = 0;
  int closes = 0;
  int ownerStats = 0;
  // Mutable because GetFstPath is const and still has to count its calls.
  mutable int fstPathCalls = 0;
  bool failOpen = false;
  bool failReadV = false;
  bool shortWrite = false;
  bool noFd = false;
};

class LocalIoTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    dir = ScratchDir(::testing::UnitTest::GetInstance()->current_test_info()
                       ->name());
    path = dir + "/replica";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::string dir;
  std::string path;
};

} // namespace

TEST_F(LocalIoTest, OpenWithoutOwnerFailsWithErrorLine)
{
  kiv::test::LogWatch log;
  LocalIo io(path);
  EXPECT_EQ(io.GetIoType(), "LocalIo");
  // O_CREAT is passed on purpose: even then an object without an owner must fail and create
  // nothing on disk.
  EXPECT_EQ(io.fileOpen(O_RDWR | O_CREAT, 0644), -1);
  EXPECT_FALSE(io.IsOpen());
  EXPECT_TRUE(log.Has(LOG_ERR, "msg=\"logical file must exist already\""))
    << log.Dump();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(LocalIoTest, DataRoundTripThroughOwner)
{
  FileOwner owner(path);
  kiv::test::LogWatch log;
  {
    LocalIo io(path, &owner);
    ASSERT_EQ(io.fileOpen(O_RDWR | O_CREAT, 0644, "a=b"), 0);
    EXPECT_TRUE(io.IsOpen());
    EXPECT_EQ(owner.lastOpaque, "a=b");
    EXPECT_EQ(owner.openedPath, path);
    char flags[64];
    // The expected text is built from the same macros, printed in hexadecimal, so no platform
    // value is written out here.
    snprintf(flags, sizeof(flags), "flags=%x path=%s", O_RDWR | O_CREAT,
             path.c_str());
    EXPECT_TRUE(log.Has(LOG_INFO, flags)) << log.Dump();

    const std::string data = "0123456789abcdefghij";
    EXPECT_EQ(io.fileWrite(0, data.data(), data.size()), 20);
    // Appends 5 bytes after the first 20. The file is now 25 bytes long, which is why the later
    // prefetch read of 10 bytes at offset 20 gives 5.
    EXPECT_EQ(io.fileWriteAsync(20, data.data(), 5), 5);
    char buf[32] = {};
    EXPECT_EQ(io.fileRead(5, buf, 10), 10);
    EXPECT_EQ(std::string(buf, 10), "56789abcde");
    EXPECT_EQ(io.fileReadPrefetch(20, buf, 10), 5);
    EXPECT_EQ(std::string(buf, 5), "01234");
    EXPECT_EQ(io.fileReadAsync(0, buf, 3), 3);
    EXPECT_TRUE(log.Has(LOG_DEBUG, "offset = 5, length = 10")) << log.Dump();

    char a[4] = {}, b[4] = {};
    XrdCl::ChunkList chunks{{2, 4, a}, {10, 4, b}};
    // The result is the sum over both chunks, 4 + 4, and each chunk fills its own buffer.
    EXPECT_EQ(io.fileReadV(chunks), 8);
    EXPECT_EQ(std::string(a, 4), "2345");
    EXPECT_EQ(std::string(b, 4), "abcd");
    EXPECT_TRUE(log.Has(LOG_DEBUG, "read count=2")) << log.Dump();

    EXPECT_EQ(io.fileTruncate(7), 0);
    EXPECT_EQ(io.fileSync(), 0);
    struct stat st;
    EXPECT_EQ(io.fileStat(&st), 0);
    EXPECT_EQ(st.st_size, 7);
    // An open object takes its stat from the owner; StatBeforeOpenStatsThePath covers the other
    // case.
    EXPECT_EQ(owner.ownerStats, 1);
    EXPECT_EQ(io.fileExists(), 0);
    EXPECT_EQ(io.fileGetAsyncHandler(), nullptr);
    // Destruction while open closes through the owner.
  }
  // Read after the inner block has ended, when the object is gone and the owner still exists.
  EXPECT_EQ(owner.closes, 1);
  EXPECT_EQ(owner.fd, -1);
}

TEST_F(LocalIoTest, FailedOpenIsLoggedAndLeavesObjectClosed)
{
  FileOwner owner(path);
  owner.failOpen = true;
  kiv::test::LogWatch log;
  {
    LocalIo io(path, &owner);
    EXPECT_EQ(io.fileOpen(O_RDONLY), -1);
    EXPECT_FALSE(io.IsOpen());
    // The asynchronous form reports the failure inside the future's status. Its errNo is 5, not
    // the 13 that the owner left in errno.
    auto f = io.fileOpenAsync(O_RDONLY);
    XrdCl::XRootDStatus s = f.get();
    EXPECT_FALSE(s.IsOK());
    EXPECT_EQ(s.status, XrdCl::stError);
    EXPECT_EQ(s.code, XrdCl::errUnknown);
    EXPECT_EQ(s.errNo, 5u);
    EXPECT_EQ(s.GetErrorMessage(), "failed open");
  }
  EXPECT_TRUE(log.Has(LOG_ERR, "msg=\"openofs failed\" errno=13 retc=-1"))
    << log.Dump();
  EXPECT_EQ(owner.closes, 0); // never opened, never closed
}

TEST_F(LocalIoTest, FailedVectorReadGivesMinusOne)
{
  FileOwner owner(path);
  LocalIo io(path, &owner);
  ASSERT_EQ(io.fileOpen(O_RDWR | O_CREAT, 0644), 0);
  ASSERT_EQ(io.fileWrite(0, "abcdefgh", 8), 8);
  owner.failReadV = true;
  char a[4];
  XrdCl::ChunkList chunks{{0, 4, a}};
  EXPECT_EQ(io.fileReadV(chunks), -1);
  // Unlike the asynchronous open, write and truncate, this call returns a plain number and no
  // future.
  EXPECT_EQ(io.fileReadVAsync(chunks), -1);
}

TEST_F(LocalIoTest, ShortWriteGivesFailedWriteStatus)
{
  FileOwner owner(path);
  LocalIo io(path, &owner);
  ASSERT_EQ(io.fileOpen(O_RDWR | O_CREAT, 0644), 0);
  // This overload takes the buffer first and returns a future; the one in
  // DataRoundTripThroughOwner takes the offset first and returns a count.
  XrdCl::XRootDStatus ok = io.fileWriteAsync("abcd", 0, 4).get();
  EXPECT_TRUE(ok.IsOK());
  owner.shortWrite = true;
  // Only 4 of the 8 bytes get written. A positive but short count must become an error status, or
  // the caller would take half a block for a whole one.
  XrdCl::XRootDStatus s = io.fileWriteAsync("abcdefgh", 0, 8).get();
  EXPECT_FALSE(s.IsOK());
  EXPECT_EQ(s.code, XrdCl::errUnknown);
  EXPECT_EQ(s.errNo, 5u);
  EXPECT_EQ(s.GetErrorMessage(), "failed write");
  EXPECT_TRUE(io.fileTruncateAsync(2).get().IsOK());
}

TEST_F(LocalIoTest, StatBeforeOpenStatsThePath)
{
  FileOwner owner(path);
  LocalIo io(path, &owner);
  struct stat st;
  // Nothing exists at the path yet, so errno comes from a stat by name.
  EXPECT_EQ(io.fileStat(&st), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(io.fileExists(), -1);
  {
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("xyz", f);
    fclose(f);
  }
  EXPECT_EQ(io.fileStat(&st), 0);
  EXPECT_EQ(st.st_size, 3);
  EXPECT_EQ(owner.ownerStats, 0);
}

TEST_F(LocalIoTest, RemoveMissingFileIsNoOpAndRemovesOwnerPath)
{
  // The owner's physical path differs from the object's path: removal goes
  // to the physical one.
  const std::string physical = dir + "/physical";
  FileOwner owner(physical);
  LocalIo io(path, &owner);
  // A file that is already absent counts as removed.
  EXPECT_EQ(io.fileRemove(), 0);
  EXPECT_EQ(owner.fstPathCalls, 0); // nothing to remove: no unlink at all

  // Opening creates only the physical file. The object's own path still names nothing, and the
  // removal has to reach the file all the same.
  ASSERT_EQ(io.fileOpen(O_RDWR | O_CREAT, 0644), 0);
  ASSERT_EQ(io.fileWrite(0, "data", 4), 4);
  EXPECT_EQ(io.fileRemove(), 0);
  EXPECT_EQ(owner.fstPathCalls, 1);
  EXPECT_FALSE(std::filesystem::exists(physical));
  // Unlinking drops the name but not the descriptor, so the object is still open and can be closed
  // normally.
  io.fileClose();
}

TEST_F(LocalIoTest, RemoveWithoutOwnerUnlinksPathAndReportsStatFailures)
{
  {
    LocalIo io(path);
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_EQ(io.fileRemove(), 0);
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  {
    // A symbolic link loop cannot be stat'ed: that is a failure, not
    // "nothing to remove", and the link stays.
    const std::string loop = dir + "/loop";
    // The link points to itself, so following it fails with ELOOP.
    ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
    LocalIo io(loop);
    EXPECT_EQ(io.fileRemove(), -1);
    EXPECT_EQ(errno, ELOOP);
    struct stat st;
    // lstat looks at the link itself and therefore works where stat cannot.
    EXPECT_EQ(lstat(loop.c_str(), &st), 0);
  }
}

TEST_F(LocalIoTest, FallocateAndFdeallocateOnNonXfs)
{
  struct statfs sfs;
  ASSERT_EQ(statfs(dir.c_str(), &sfs), 0);
  // A precondition of the sizes checked below: on XFS the test stops here.
  ASSERT_NE(static_cast<long>(sfs.f_type), LocalIo::kXfsMagic);

  FileOwner owner(path);
  kiv::test::LogWatch log;
  LocalIo io(path, &owner);
  ASSERT_EQ(io.fileOpen(O_RDWR | O_CREAT, 0644), 0);
  ASSERT_EQ(io.fileFallocate(1 << 20), 0);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1 << 20);
  // st_blocks counts units of 512 bytes, so 1 MiB needs at least 2048 of them. A sparse file would
  // pass the size check but fail this one.
  EXPECT_GE(st.st_blocks * 512, 1 << 20);
  EXPECT_TRUE(log.Has(LOG_DEBUG, "msg=\"fallocate\" length=1048576"))
    << log.Dump();

  // The range runs from 4096 to the end of the file, and the file is expected to shrink to 4096
  // bytes.
  ASSERT_EQ(io.fileFdeallocate(4096, 1 << 20), 0);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4096);
  EXPECT_TRUE(log.Has(LOG_DEBUG, "msg=\"fdeallocate\" from=4096 to=1048576"))
    << log.Dump();

  owner.noFd = true;
  EXPECT_EQ(io.fileFallocate(100), -1);
  EXPECT_EQ(io.fileFdeallocate(0, 100), -1);
  // Both refused calls must leave the file as it was, still 4096 bytes.
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4096);

  LocalIo noOwner(path);
  EXPECT_EQ(noOwner.fileFallocate(100), -1);
  EXPECT_EQ(noOwner.fileFdeallocate(0, 100), -1);
}

TEST_F(LocalIoTest, AttributesOfThePath)
{
  {
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
  }
  LocalIo io(path);
  // The value contains a zero byte, so its length of 3 is given explicitly; built from the literal
  // alone, the string would end after one byte.
  ASSERT_EQ(io.attrSet("user.kiv.checksum", std::string("\x01\x00\x02", 3)),
            0);
  ASSERT_EQ(io.attrSet("user.kiv.lfn", "/a/b", 4), 0);
  std::string v;
  ASSERT_EQ(io.attrGet("user.kiv.checksum", v), 0);
  EXPECT_EQ(v, std::string("\x01\x00\x02", 3));
  char small[2];
  size_t size = sizeof(small);
  // The value has 4 bytes and the buffer 2: the call must fail with ERANGE and not hand back a cut
  // value.
  EXPECT_EQ(io.attrGet("user.kiv.lfn", small, size), -1);
  EXPECT_EQ(errno, ERANGE);
  std::vector<std::string> names;
  ASSERT_EQ(io.attrList(names), 0);
  // Only membership is tested, so further attributes on the file do no harm.
  EXPECT_NE(std::find(names.begin(), names.end(), "user.kiv.lfn"),
            names.end());
  EXPECT_EQ(io.attrDelete("user.kiv.lfn"), 0);
  EXPECT_EQ(io.attrDelete("user.kiv.lfn"), -1);
  EXPECT_EQ(errno, ENODATA);
  EXPECT_EQ(io.attrGet("user.kiv.lfn", v), -1);
}

TEST_F(LocalIoTest, StatfsTextAndFailure)
{
  LocalIo io(dir);
  std::unique_ptr<kiv::common::Statfs> s = io.GetStatfs();
  ASSERT_TRUE(s);
  const struct statfs* b = s->GetStatfs();
  char expect[512];
  // The text is compared with the numbers of the same object. A second statfs call could see other
  // free counts on a disk in use.
  snprintf(expect, sizeof(expect),
           "statfs.type=%ld&statfs.bsize=%ld&statfs.blocks=%ld&statfs.bfree="
           "%ld&statfs.bavail=%ld&statfs.files=%ld&statfs.ffree=%ld",
           (long)b->f_type, (long)b->f_bsize, (long)b->f_blocks,
           (long)b->f_bfree, (long)b->f_bavail, (long)b->f_files,
           (long)b->f_ffree);
  EXPECT_EQ(s->GetEnv(), expect);
  EXPECT_EQ(b->f_type, 0xEF53); // ext4: the test needs a real disk
  EXPECT_GT(b->f_blocks, 0u);

  LocalIo missing(dir + "/no/such/dir");
  EXPECT_EQ(missing.GetStatfs(), nullptr);
}
