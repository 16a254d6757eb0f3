// XrdIo against a real xrootd server on a free loopback port.
#include "standin/libKivFstIo/XrdIo.hh"
#include "tests/sync/SyncTestUtil.hh"

#include "XrdCl/XrdClDefaultEnv.hh"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <set>

using kiv::fst::XrdIo;
using kiv::sync::test::ReadFile;
using kiv::sync::test::WriteFile;
using kiv::sync::test::XrootdServer;

namespace {

// XrdIo is tested against one xrootd server shared by the whole suite. The server is started once;
// a failure there is kept as text in sError, and SetUp then fails each fixture test with it. A
// test reaches a file both by URL through the server and by its local path, so the client's
// answers can be compared with the disk. Files stay until the suite ends, so tests use different
// names. The tests outside the fixture need no server.
class XrdIoTest : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    // the server runs as another user, which may not reach the build
    // folder: its directory lies under /tmp
    char tmpl[] = "/tmp/kiv-xrdio.XXXXXX";

    // mkdtemp writes the final name into its argument, hence the local array and not a string
    // literal.
    if (!mkdtemp(tmpl)) {
      sError = "no scratch directory under /tmp";
      return;
    }

    sBase = tmpl;
    // mkdtemp creates the directory with mode 0700, which would shut out the server's user.
    chmod(sBase.c_str(), 0755);
    sServer = new XrootdServer(sBase);
    if (!sServer->Start()) {
      sError = sServer->error();
    }
  }
  static void TearDownTestSuite()
  {
    delete sServer; // stops the server by its pid
    sServer = nullptr;

    // Empty when no directory could be made; then there is nothing to remove.
    if (!sBase.empty()) {
      std::filesystem::remove_all(sBase);
    }
  }
  void SetUp() override
  {
    ASSERT_TRUE(sError.empty()) << sError;
  }

  //! Local path and URL of a file of the server's data directory.
  std::string Local(const std::string& name) const
  {
    return sServer->dataDir() + "/" + name;
  }
  std::string Url(const std::string& name) const
  {
    return sServer->Url(Local(name));
  }
  //! A file written locally and given to the server's user.
  void Put(const std::string& name, const std::string& data) const
  {
    // A failed ASSERT leaves only this helper. The calling test is marked as failed but runs on.
    ASSERT_TRUE(WriteFile(Local(name), data));
    sServer->Own(Local(name));
  }

  static inline std::string sBase;
  static inline std::string sError;
  static inline XrootdServer* sServer = nullptr;
};

// Bytes start 7, 138, 18 and repeat only after 251 positions. As 251 is an odd prime, data shifted
// by a power of two does not match the original.
std::string Pattern(size_t n)
{
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    s[i] = static_cast<char>((i * 131 + 7) % 251);
  }
  return s;
}

} // namespace

TEST_F(XrdIoTest, WriteReadStatTruncateClose)
{
  // 3000017 bytes, an odd number, so the data cannot be a whole number of even-sized blocks.
  const std::string data = Pattern(3 * 1000 * 1000 + 17);
  XrdIo io(Url("rw.bin"));
  EXPECT_EQ(io.GetIoType(), "XrdIo");
  ASSERT_EQ(io.fileOpen(O_RDWR | O_CREAT | O_TRUNC, 0644), 0)
    << io.GetLastErrMsg();
  EXPECT_EQ(io.fileWrite(0, data.data(), data.size()),
            static_cast<int64_t>(data.size()));
  ASSERT_EQ(io.fileSync(), 0);

  struct stat st;
  ASSERT_EQ(io.fileStat(&st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(data.size()));
  EXPECT_TRUE(S_ISREG(st.st_mode));

  std::string back(data.size(), '\0');
  EXPECT_EQ(io.fileRead(0, back.data(), back.size()),
            static_cast<int64_t>(data.size()));
  EXPECT_EQ(back, data);
  // A read over the end gives the bytes that exist.
  char tail[100];
  EXPECT_EQ(io.fileReadPrefetch(data.size() - 10, tail, sizeof(tail)), 10);
  EXPECT_EQ(std::string(tail, 10), data.substr(data.size() - 10));

  char a[5], b[7];
  XrdCl::ChunkList chunks{{1, 5, a}, {2000000, 7, b}};
  // 5 + 7 bytes, from two places far apart in the file.
  EXPECT_EQ(io.fileReadV(chunks), 12);
  EXPECT_EQ(std::string(a, 5), data.substr(1, 5));
  EXPECT_EQ(std::string(b, 7), data.substr(2000000, 7));

  EXPECT_EQ(io.fileTruncate(1000), 0);
  ASSERT_EQ(io.fileClose(), 0);
  EXPECT_EQ(io.fileClose(), -1); // not open any more
  // Read from the disk after the close, which shows that the truncation reached the server's file.
  EXPECT_EQ(ReadFile(Local("rw.bin")), data.substr(0, 1000));

  // Stat without an open file asks the server for the path.
  ASSERT_EQ(io.fileStat(&st), 0);
  EXPECT_EQ(st.st_size, 1000);
  EXPECT_EQ(io.fileExists(), 0);
  EXPECT_EQ(io.GetBlockSize(), XrdIo::kBlockSize);
}

TEST_F(XrdIoTest, MissingFileGivesEnoent)
{
  XrdIo io(Url("missing.bin"));
  EXPECT_EQ(io.fileOpen(O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(io.GetLastErrNo(), ENOENT);
  EXPECT_FALSE(io.GetLastErrMsg().empty());
  char buf[4];
  // The open failed, so there is no file to read from: EBADF, as distinct from the ENOENT of calls
  // that go by path.
  EXPECT_EQ(io.fileRead(0, buf, 4), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(io.fileExists(), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(io.fileRemove(), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(XrdIoTest, CreateFlagsKeepOrRefuseExistingContent)
{
  Put("keep.bin", "existing");
  {
    // O_CREAT alone keeps an existing file.
    XrdIo io(Url("keep.bin"));
    ASSERT_EQ(io.fileOpen(O_RDWR | O_CREAT, 0644), 0) << io.GetLastErrMsg();
    // Two bytes are overwritten in place. The remaining "isting" proves that the open did not
    // empty the file.
    EXPECT_EQ(io.fileWrite(0, "EX", 2), 2);
    ASSERT_EQ(io.fileClose(), 0);
    EXPECT_EQ(ReadFile(Local("keep.bin")), "EXisting");
  }
  {
    // O_CREAT|O_EXCL refuses it and leaves it alone.
    XrdIo io(Url("keep.bin"));
    EXPECT_EQ(io.fileOpen(O_RDWR | O_CREAT | O_EXCL, 0644), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(ReadFile(Local("keep.bin")), "EXisting");
  }
  {
    // O_CREAT alone creates a missing file, with its parent directories.
    XrdIo io(Url("sub/dir/new.bin"));
    ASSERT_EQ(io.fileOpen(O_WRONLY | O_CREAT, 0644), 0) << io.GetLastErrMsg();
    EXPECT_EQ(io.fileWrite(0, "new", 3), 3);
    ASSERT_EQ(io.fileClose(), 0);
    EXPECT_EQ(ReadFile(Local("sub/dir/new.bin")), "new");
  }
  {
    // O_TRUNC empties an existing file.
    XrdIo io(Url("keep.bin"));
    // No O_CREAT is given: truncation alone has to work on a file that exists.
    ASSERT_EQ(io.fileOpen(O_RDWR | O_TRUNC), 0) << io.GetLastErrMsg();
    ASSERT_EQ(io.fileClose(), 0);
    EXPECT_EQ(ReadFile(Local("keep.bin")), "");
  }
}

TEST_F(XrdIoTest, OpaqueNeverKeptInUrls)
{
  Put("op.bin", "x");
  XrdIo io(Url("op.bin"));
  ASSERT_EQ(io.fileOpen(O_RDONLY, 0, "authz=SECRET&x=1"), 0)
    << io.GetLastErrMsg();
  EXPECT_EQ(io.GetLastTriedUrl().find("SECRET"), std::string::npos);
  EXPECT_EQ(io.GetLastUrl().find("SECRET"), std::string::npos);
  // Guards the two checks above, which an empty URL would also pass.
  EXPECT_NE(io.GetLastUrl().find("op.bin"), std::string::npos);
  ASSERT_EQ(io.fileClose(), 0);
}

TEST_F(XrdIoTest, RemoveAndWalk)
{
  std::filesystem::create_directories(Local("walk/d"));
  // The test's own user created both directories, so each is handed over by itself.
  sServer->Own(Local("walk"));
  sServer->Own(Local("walk/d"));
  Put("walk/a.bin", "a");
  Put("walk/d/b.bin", "b");

  XrdIo dir(Url("walk"));
  kiv::fst::FtsHandle* h = dir.ftsOpen();
  ASSERT_NE(h, nullptr) << dir.GetLastErrMsg();
  // A set, because the order of the walk is not part of the check. Entries are full URLs, and the
  // directory walk/d is not expected among them.
  std::set<std::string> seen;
  // An empty string marks the end of the walk; the handle must still be closed afterwards.
  for (std::string f = dir.ftsRead(h); !f.empty(); f = dir.ftsRead(h)) {
    seen.insert(f);
  }
  EXPECT_EQ(dir.ftsClose(h), 0);
  EXPECT_EQ(seen, (std::set<std::string>{Url("walk/a.bin"),
                                          Url("walk/d/b.bin")}));

  XrdIo file(Url("walk/a.bin"));
  EXPECT_EQ(file.fileRemove(), 0);
  EXPECT_FALSE(std::filesystem::exists(Local("walk/a.bin")));
}

TEST_F(XrdIoTest, StatfsIsNotAvailable)
{
  XrdIo io(Url("x"));
  struct statfs buf;
  EXPECT_EQ(io.Statfs(&buf), -1);
  EXPECT_EQ(errno, ENOTSUP);
  EXPECT_EQ(io.GetStatfs(), nullptr);
}

TEST(XrdIoNoServer, RefusedConnectionIsAFailure)
{
  // A reserved port with no listener refuses connections. One connection
  // attempt is enough to see the refusal (this process only).
  XrdCl::DefaultEnv::GetEnv()->PutInt("ConnectionRetry", 1);
  XrdCl::DefaultEnv::GetEnv()->PutInt("ConnectionWindow", 2);
  // Stays in scope until the test ends, so the port is held during the open.
  testpeers::PortReservation hold;
  ASSERT_GT(hold.port(), 0);
  XrdIo io("root://127.0.0.1:" + std::to_string(hold.port()) + "//tmp/x");
  EXPECT_EQ(io.fileOpen(O_RDONLY, 0, "", 5), -1);
  EXPECT_NE(errno, 0);
  EXPECT_NE(errno, ENOENT); // a failed call is never "not found"
}

TEST_F(XrdIoTest, AttributesKeptByTheServer)
{
  Put("attr.bin", "x");
  XrdIo io(Url("attr.bin"));
  ASSERT_EQ(io.attrSet("user.kiv.lfn", "/a/b", 4), 0) << io.GetLastErrMsg();
  ASSERT_EQ(io.attrSet(std::string("user.kiv.xs"), std::string("abc")), 0);
  std::string v;
  ASSERT_EQ(io.attrGet("user.kiv.lfn", v), 0) << io.GetLastErrMsg();
  EXPECT_EQ(v, "/a/b");
  char small[2];
  size_t size = sizeof(small);
  // Three bytes do not fit into two, and the error matches the one LocalIo gives.
  EXPECT_EQ(io.attrGet("user.kiv.xs", small, size), -1);
  EXPECT_EQ(errno, ERANGE);
  std::vector<std::string> names;
  ASSERT_EQ(io.attrList(names), 0);
  // Sorted because the order is not fixed. The whole list is compared, so the server may report no
  // further names.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"user.kiv.lfn", "user.kiv.xs"}));
  EXPECT_EQ(io.attrDelete("user.kiv.lfn"), 0);
  EXPECT_EQ(io.attrGet("user.kiv.lfn", v), -1);
  // Only some error is required here, whereas the LocalIo test insists on ENODATA for a deletion.
  EXPECT_NE(errno, 0);
}

TEST(XrdIoNoServer, InvalidUrlIsRefusedWithoutNetwork)
{
  // FileIoPlugin picks XrdIo for this very string, so a malformed URL can get this far.
  // Construction succeeds, and the calls below report the error.
  XrdIo io("root:x");
  EXPECT_EQ(io.fileOpen(O_RDONLY), -1);
  EXPECT_EQ(errno, EINVAL);
  struct stat st;
  EXPECT_EQ(io.fileStat(&st), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(io.fileRemove(), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(io.ftsOpen(), nullptr);
}
