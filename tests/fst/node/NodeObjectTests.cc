// The node object in-process: stat, checksum redirect, refused operations,
// simulated errors, TPC key validity, the I/O wait, the password file and
// geotag rules.
#include "fst/Config.hh"
#include "fst/node/ConfigHelpers.hh"
#include "fst/node/DirUtils.hh"
#include "fst/node/XrdFstOfs.hh"
#include "standin/libKivCommon/SymKey.hh"
#include "tests/fst/node/NodeTestUtils.hh"
#include "tests/fst/storage/StorageTestUtils.hh"

#include <XrdOuc/XrdOucErrInfo.hh>
#include <XrdSfs/XrdSfsInterface.hh>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <XrdSys/XrdSysError.hh>
#include <XrdSys/XrdSysLogger.hh>

// Drives the node object gOFS and some helpers by direct calls, without a server, and compares
// return codes, errno values and message texts with tables of cases. XRootD results come back in
// an XrdOucErrInfo, whose number and text mean different things for an error, a redirect or a
// digest length. gOFS, gConfig and the environment outlive a single test, so the tests apply a
// setting before the call that reads it. The two stat tests borrow gOFS.Storage: they register a
// temporary directory, point gOFS at that storage, and put the saved pointer back before shutting
// the storage down.
extern XrdSysError OfsEroute;

namespace {
// XRootD's error route writes every client error message: give it a logger
// (standard error) as the server does before the node is used
struct ErrorRouteLogger : ::testing::Environment {
  void SetUp() override { OfsEroute.logger(&mLogger); }
  // OfsEroute keeps a pointer to this logger, so it lives in the environment object, which Google
  // Test owns, and not in a local variable.
  XrdSysLogger mLogger;
};
// The initialiser registers the environment while static objects are set up, before main runs the
// tests. Google Test takes ownership, so the object must come from new and must not be deleted
// here.
const auto* sLoggerEnv =
  ::testing::AddGlobalTestEnvironment(new ErrorRouteLogger);
}

using kiv::fst::gConfig;
using kiv::fst::gOFS;
using kiv::fst::XrdFstOfs;

TEST(NodeObject, ChecksumRedirectsToManagerHostPort1094)
{
  struct Case {
    const char* manager;
    // The redirect host is the manager name up to the colon. For mgm.example:1111 the answer is
    // host mgm.example with port 1094: the manager's own port 1111 is dropped.
    const char* host;
  } cases[] = {
    {"mgm.example:1111", "mgm.example"},
    {"mgm.example", "mgm.example"},
    {"", ""},
  };

  for (const auto& c : cases) {
    gConfig.SetManager(c.manager);
    XrdOucErrInfo error;
    EXPECT_EQ(gOFS.chksum(XrdSfsFileSystem::csCalc, "adler32", "/x", error),
              SFS_REDIRECT) << c.manager;
    EXPECT_EQ(error.getErrInfo(), 1094) << c.manager;
    EXPECT_STREQ(error.getErrText(), c.host) << c.manager;
  }

  gConfig.SetManager("");
}

// The protocol layer's configuration asks for the digest length of every
// checksum of its "xrootd.chksum" directive and refuses to start when the
// answer is an error or a redirect
TEST(NodeObject, ChecksumSizeQuestionIsAnsweredWithTheDigestLength)
{
  struct Case {
    const char* name;
    int rc;
    // Digest length in bytes when rc is SFS_OK, for instance 256 / 8 = 32 for sha256; an errno
    // value when rc is SFS_ERROR. Both come back through the same number of the error object.
    int len;
  } cases[] = {
    {"adler32", SFS_OK, 4},
    {"crc32c", SFS_OK, 4},
    {"md5", SFS_OK, 16},
    {"sha1", SFS_OK, 20},
    {"sha256", SFS_OK, 32},
    {"xxhash64", SFS_OK, 8},
    {"nosuchsum", SFS_ERROR, ENOTSUP},
    {"none", SFS_ERROR, ENOTSUP},
  };

  for (const auto& c : cases) {
    XrdOucErrInfo error;
    EXPECT_EQ(gOFS.chksum(XrdSfsFileSystem::csSize, c.name, nullptr, error),
              c.rc)
      << c.name;
    EXPECT_EQ(error.getErrInfo(), c.len) << c.name;
  }
}

TEST(NodeObject, RefusedOperationsGiveEnosysWithTheirName)
{
  XrdOucErrInfo e1, e2, e3, e4, e5, e6;
  XrdSfsFileExistence flag;
  XrdSfsPrep prep;
  memset(&prep, 0, sizeof(prep));
  // The calls run while the table is being filled. Each has its own error object, since the texts
  // are read later, in the loop, and a shared object would by then hold just the last answer.
  struct Case {
    const char* name;
    int rc;
    XrdOucErrInfo* error;
    const char* target;
  } cases[] = {
    {"rename", gOFS.rename("/old", "/new", e1, nullptr), &e1, "/old"},
    {"remdir", gOFS.remdir("/d", e2, nullptr), &e2, "/d"},
    {"prepare", gOFS.prepare(prep, e3, nullptr), &e3, ""},
    {"mkdir", gOFS.mkdir("/m", 0755, e4, nullptr), &e4, "/m"},
    {"exists", gOFS.exists("/e", flag, e5, nullptr), &e5, "/e"},
    {"chmod", gOFS.chmod("/c", 0644, e6, nullptr), &e6, "/c"},
  };

  for (const auto& c : cases) {
    EXPECT_EQ(c.rc, SFS_ERROR) << c.name;
    EXPECT_EQ(c.error->getErrInfo(), ENOSYS) << c.name;
    const std::string text = c.error->getErrText();
    EXPECT_NE(text.find(c.name), std::string::npos) << text;
    EXPECT_NE(text.find(c.target), std::string::npos) << text;
  }

  EXPECT_EQ(gOFS.newDir(), nullptr);
}

TEST(NodeObject, StatOfEncodedPathGoesThroughIoObject)
{
  kiv::test::TempDir dir;
  // encoded paths are answered below a registered storage path only
  auto storage = kiv::test::MakeStorage();
  kiv::test::RegisterFs(*storage, 1, dir.path());
  kiv::fst::Storage* saved = gOFS.Storage;
  gOFS.Storage = storage.get();
  const std::string file = dir.path() + "/f";
  std::ofstream(file) << "12345";
  struct stat buf;
  XrdOucErrInfo error;
  const std::string enc = "/#/" + kiv::common::SymKey::Base64Encode(file);
  ASSERT_EQ(gOFS.stat(enc.c_str(), &buf, error, nullptr), SFS_OK)
      << error.getErrText();
  EXPECT_EQ(buf.st_size, 5);

  for (const char* remote : {"http://h/x", "https://h/x", "s3://h/x",
                             "s3s://h/x"}) {
    XrdOucErrInfo err;
    const std::string p = "/#/" + kiv::common::SymKey::Base64Encode(remote);
    EXPECT_EQ(gOFS.stat(p.c_str(), &buf, err, nullptr), SFS_ERROR) << remote;
    EXPECT_EQ(err.getErrInfo(), EINVAL) << remote;
    EXPECT_NE(std::string(err.getErrText()).find(
                "stat file - IO object not supported"), std::string::npos);
  }

  XrdOucErrInfo missing;
  const std::string gone = "/#/" + kiv::common::SymKey::Base64Encode(
                             dir.path() + "/none");
  EXPECT_EQ(gOFS.stat(gone.c_str(), &buf, missing, nullptr), SFS_ERROR);
  EXPECT_EQ(missing.getErrInfo(), ENOENT);
  // a link below the storage path is not followed
  kiv::test::TempDir other;
  // The target is outside the registered path and does exist, so following the link would succeed;
  // ELOOP shows that the link itself was refused.
  std::ofstream(other.path() + "/secret") << "secret";
  ASSERT_EQ(
    symlink((other.path() + "/secret").c_str(), (dir.path() + "/link").c_str()),
    0);
  XrdOucErrInfo linked;
  const std::string link =
    "/#/" + kiv::common::SymKey::Base64Encode(dir.path() + "/link");
  EXPECT_EQ(gOFS.stat(link.c_str(), &buf, linked, nullptr), SFS_ERROR);
  EXPECT_EQ(linked.getErrInfo(), ELOOP);
  // Put back before the storage is shut down and destroyed, otherwise gOFS would keep a pointer to
  // a dead object.
  gOFS.Storage = saved;
  storage->Shutdown();
}

TEST(NodeObject, OpenBeneathNeverPassesALink)
{
  kiv::test::TempDir dir;
  // fs1 is the root under test and its parent holds a file named outside. filelink and dirlink
  // lead out of the root, while innerlink points to sub inside it; innerlink gives ELOOP too, so
  // the rule concerns links as such and not just those that escape.
  const std::string root = dir.path() + "/fs1";
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/sub").c_str(), 0755), 0);
  std::ofstream(root + "/sub/f") << "abc";
  std::ofstream(dir.path() + "/outside") << "secret";
  ASSERT_EQ(
    symlink((dir.path() + "/outside").c_str(), (root + "/filelink").c_str()),
    0);
  ASSERT_EQ(symlink(dir.path().c_str(), (root + "/dirlink").c_str()), 0);
  ASSERT_EQ(symlink("sub", (root + "/innerlink").c_str()), 0);
  struct Case {
    // The path has to lie under the root at a slash boundary: with root /t/fs1, /t/fs1x/f shares
    // the leading characters yet gives EPERM. Doubled slashes are accepted, whereas . and .. parts
    // give EPERM even when they would lead back inside.
    std::string path;
    int errc; // 0: opened
  } cases[] = {
    {root, 0},
    {root + "/", 0},
    {root + "/sub/f", 0},
    {root + "//sub///f", 0},
    {root + "/filelink", ELOOP},
    {root + "/dirlink/outside", ELOOP},
    {root + "/innerlink/f", ELOOP},
    {root + "/sub/f/x", ENOTDIR},
    {root + "/sub/none", ENOENT},
    {root + "/sub/../sub/f", EPERM},
    {root + "/./sub/f", EPERM},
    {root + "x/f", EPERM},
    {dir.path() + "/outside", EPERM},
    {"", EPERM},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);

    for (const std::string& r : {root, root + "/"}) {
      // Cleared so that a value left by an earlier call cannot pass for the result of this one.
      errno = 0;
      const int fd = kiv::fst::OpenBeneath(r, c.path);

      if (c.errc == 0) {
        EXPECT_GE(fd, 0) << strerror(errno);
      } else {
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(errno, c.errc) << strerror(errno);
      }

      if (fd >= 0) {
        close(fd);
      }
    }
  }

  // the longest root that holds the path is walked; none gives EPERM
  const std::vector<std::string> roots = {dir.path(), root, "root://h//x"};
  // Both dir.path() and root hold this path. The walk from root meets dirlink at its first step
  // and stops with ELOOP.
  int fd = kiv::fst::OpenBeneathAny(roots, root + "/dirlink/outside");
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(errno, ELOOP);
  fd = kiv::fst::OpenBeneathAny(roots, dir.path() + "/outside");
  EXPECT_GE(fd, 0);
  close(fd);
  fd = kiv::fst::OpenBeneathAny({root}, dir.path() + "/outside");
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(errno, EPERM);
}

TEST(NodeObject, SimulationTagsAndOffsets)
{
  struct Case {
    const char* text;
    // A tag counts when the text begins with it: xs_read_more sets the xs_read flag, but x_io_read
    // sets none.
    bool io_read, io_write, xs_read, xs_write, fmd_open, close, unresp;
    // Offsets come from the number after io_read_ or io_write_, with decimal units: 1k is 1 * 1000
    // = 1000 and 2M is 2 * 1000000 = 2000000. A tag without a number leaves the offset at 0.
    uint64_t fake, read_off, write_off;
  } cases[] = {
    {"io_read", 1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"io_read_", 1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"io_read_4096", 1, 0, 0, 0, 0, 0, 0, 0, 4096, 0},
    {"io_read_1k", 1, 0, 0, 0, 0, 0, 0, 0, 1000, 0},
    {"io_write_", 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},
    {"io_write_2M", 0, 1, 0, 0, 0, 0, 0, 0, 0, 2000000},
    {"xs_read_more", 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
    {"xs_write", 0, 0, 0, 1, 0, 0, 0, 0, 0, 0},
    {"fmd_open", 0, 0, 0, 0, 1, 0, 0, 0, 0, 0},
    {"fake_write", 0, 0, 0, 0, 0, 0, 0, 1, 0, 0},
    {"close", 0, 0, 0, 0, 0, 1, 0, 0, 0, 0},
    {"unresponsive", 0, 0, 0, 0, 0, 0, 1, 0, 0, 0},
    {"x_io_read", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
  };

  for (const auto& c : cases) {
    gOFS.SetSimulationError("io_write"); // cleared by every new text
    gOFS.SetSimulationError(c.text);
    EXPECT_EQ(gOFS.mSimIoReadErr.load(), c.io_read) << c.text;
    EXPECT_EQ(gOFS.mSimIoWriteErr.load(), c.io_write) << c.text;
    EXPECT_EQ(gOFS.mSimXsReadErr.load(), c.xs_read) << c.text;
    EXPECT_EQ(gOFS.mSimXsWriteErr.load(), c.xs_write) << c.text;
    EXPECT_EQ(gOFS.mSimFmdOpenErr.load(), c.fmd_open) << c.text;
    EXPECT_EQ(gOFS.mSimCloseErr.load(), c.close) << c.text;
    EXPECT_EQ(gOFS.mSimUnresponsive.load(), c.unresp) << c.text;
    EXPECT_EQ(gOFS.mSimDiskWriting.load(), c.fake) << c.text;
    EXPECT_EQ(gOFS.mSimErrIoReadOff.load(), c.read_off) << c.text;
    EXPECT_EQ(gOFS.mSimErrIoWriteOff.load(), c.write_off) << c.text;
  }

  gOFS.SetSimulationError("");
}

TEST(NodeObject, TpcKeyValidityFromEnvironment)
{
  struct Case {
    const char* value;
    // Seconds held before the update, which matter when the text has no leading number: abc keeps
    // 120. Otherwise the digits at the front are used, so 90s gives 90, and a low value is raised,
    // 30 becoming 60.
    long before;
    long after;
  } cases[] = {
    {"30", 120, 60}, {"600", 120, 600}, {"abc", 120, 120}, {"90s", 120, 90},
    {"", 120, 120},
  };

  for (const auto& c : cases) {
    gOFS.mTpcKeyValidity = std::chrono::seconds(c.before);
    setenv("KIV_FST_TPC_KEY_VALIDITY_SEC", c.value, 1);
    gOFS.UpdateTpcKeyValidity();
    EXPECT_EQ(gOFS.mTpcKeyValidity.count(), c.after) << c.value;
  }

  unsetenv("KIV_FST_TPC_KEY_VALIDITY_SEC");
}

TEST(NodeObject, WaitForOngoingIO)
{
  using namespace std::chrono;
  // Counts one reader as open without opening a file. The down call with the same pair takes it
  // away again; without it later waits in this process could time out.
  gOFS.openedForReading.up(1, 1);
  // no time: success without looking, even with an open file
  EXPECT_TRUE(gOFS.WaitForOngoingIO(seconds(0)));
  // an open file that stays open: failure after the time-out
  EXPECT_FALSE(gOFS.WaitForOngoingIO(seconds(1), milliseconds(10)));
  gOFS.openedForReading.down(1, 1);
  EXPECT_TRUE(gOFS.WaitForOngoingIO(seconds(1), milliseconds(10)));
}

TEST(NodeObject, PasswordFileNeedsMode0400)
{
  kiv::test::TempDir dir;
  const std::string pw = dir.path() + "/pw";
  // The blank, newline and tab at the end must be cut: the password read below is just the word
  // before them.
  std::ofstream(pw) << "secret \n\t";
  std::string out = "old";

  // The mode must be exactly 0400: 0440 adds group read, 0600 adds owner write, and 0000 lacks the
  // owner's read bit.
  for (mode_t bad : {0440, 0600, 0644, 0000}) {
    chmod(pw.c_str(), bad);
    EXPECT_FALSE(kiv::common::PasswordHandler::readPasswordFile(pw, out));
    EXPECT_EQ(out, "old");
  }

  chmod(pw.c_str(), 0400);
  EXPECT_TRUE(kiv::common::PasswordHandler::readPasswordFile(pw, out));
  EXPECT_EQ(out, "secret");
  // a symbolic link in place of the file is refused
  const std::string link = dir.path() + "/link";
  ASSERT_EQ(symlink(pw.c_str(), link.c_str()), 0);
  EXPECT_FALSE(kiv::common::PasswordHandler::readPasswordFile(link, out));
  EXPECT_FALSE(kiv::common::PasswordHandler::readPasswordFile(
                 dir.path() + "/none", out));
}

TEST(NodeObject, GeoTagRules)
{
  // Accepted tags come back unchanged. Their parts are joined by two colons, and
  // abcdefgh::12345678 shows that a part may have eight characters.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
    {"site", "site"}, {"site::rack01", "site::rack01"},
    {"abcdefgh::12345678", "abcdefgh::12345678"}, {"site:rack", ""},
    {"site::", ""}, {"::site", ""}, {"a:::b", ""}, {"abcdefghij", ""},
    {"", ""}, {"::", ""},
  };

  for (const auto& c : cases) {
    EXPECT_EQ(kiv::common::SanitizeGeoTag(c.in), c.out) << c.in;
  }
}

TEST(NodeObject, KeytabChecksum)
{
  kiv::test::TempDir dir;
  const std::string f = dir.path() + "/keytab";
  std::ofstream(f) << "123456789";
  // The Adler-32 of the nine digits in eight hexadecimal places, leading zero kept. Low half: 1 +
  // 477, the sum of the bytes 49 to 57, is 478 = 0x01de. High half: the running sums added up are
  // 2334 = 0x091e.
  EXPECT_EQ(gOFS.GetKeytabChecksum(f), "091e01de");
  std::ofstream(dir.path() + "/empty").flush();
  EXPECT_EQ(gOFS.GetKeytabChecksum(dir.path() + "/empty"), "unaccessible");
  EXPECT_EQ(gOFS.GetKeytabChecksum(dir.path() + "/none"), "unaccessible");
}

TEST(NodeObject, StatOfLocalFileMarksModificationNanoseconds)
{
  kiv::test::TempDir dir;
  const std::string root = dir.path() + "/fs1";
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  const std::string file = root + "/f";
  std::ofstream(file) << "abc";
  std::ofstream(dir.path() + "/outside") << "secret";
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  auto storage = kiv::test::MakeStorage();
  kiv::test::RegisterFs(*storage, 1, root);
  kiv::fst::Storage* saved = gOFS.Storage;
  gOFS.Storage = storage.get();
  struct stat buf;
  XrdOucErrInfo error;
  EXPECT_EQ(gOFS.stat(file.c_str(), &buf, error, nullptr), SFS_OK)
    << error.getErrText();
  EXPECT_EQ(buf.st_size, 3);
  // stat returns the modification nanoseconds in st_dev, with the top bit of 32 set as a mark.
  // Nanoseconds stay below 1000000000, which is less than 2^30, so they cannot reach that bit.
  EXPECT_EQ(buf.st_dev, (dev_t)(0x80000000u | 123456789u));
  XrdOucErrInfo missing;
  EXPECT_EQ(gOFS.stat((root + "/none").c_str(), &buf, missing, nullptr),
            SFS_ERROR);
  EXPECT_EQ(missing.getErrInfo(), ENOENT);
  EXPECT_NE(std::string(missing.getErrText()).find("stat file"),
            std::string::npos);
  // outside the storage paths answered as absent (existing or not), a link
  // below one refused
  ASSERT_EQ(
    symlink((dir.path() + "/outside").c_str(), (root + "/link").c_str()), 0);
  struct Case {
    std::string path;
    int errc;
  } cases[] = {
    {dir.path() + "/outside", ENOENT},
    {"/etc/passwd", ENOENT},
    {root + "/../outside", ENOENT},
    {root + "/link", ELOOP},
  };

  for (const auto& c : cases) {
    XrdOucErrInfo err;
    // Cleared so that the size 3 from the successful call is gone; a refusal must not fill in a
    // size.
    memset(&buf, 0, sizeof(buf));
    EXPECT_EQ(gOFS.stat(c.path.c_str(), &buf, err, nullptr), SFS_ERROR)
      << c.path;
    EXPECT_EQ(err.getErrInfo(), c.errc) << c.path;
    EXPECT_EQ(buf.st_size, 0) << c.path;
  }

  // without a storage service no local path is answered
  gOFS.Storage = nullptr;
  XrdOucErrInfo none;
  EXPECT_EQ(gOFS.stat(file.c_str(), &buf, none, nullptr), SFS_ERROR);
  EXPECT_EQ(none.getErrInfo(), ENOENT);
  gOFS.Storage = saved;
  storage->Shutdown();
}

TEST(NodeObject, ConverterThreadWords)
{
  struct Case {
    const char* word;
    // The result stays between 2 and 128: 1 is raised to 2 and 500 cut to 128. Digits at the front
    // are enough, so 16x gives 16. 70000, above the 65535 that uint16_t can hold, gives 2 and not
    // 128, and x16 gives 2 as well.
    uint16_t threads;
  } cases[] = {
    {"1", 2}, {"16", 16}, {"16x", 16}, {"500", 128}, {"70000", 2}, {"x16", 2},
    {"99999999999", 2}, {"128", 128}, {"2", 2},
  };

  for (const auto& c : cases) {
    EXPECT_EQ(XrdFstOfs::ConverterThreads(c.word), c.threads) << c.word;
  }
}
