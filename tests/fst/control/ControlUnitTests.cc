// The node's control area without a running server: reply texts of the
// control queries, verification requests and the verification pass, the
// manager syncer's minute rule with an injected clock, the orphan clean-up
// on disk and the consistency sets in a real key-value store.
#include "fst/Verify.hh"
#include "fst/filemd/FmdDbMapHandler.hh"
#include "fst/node/ControlHelpers.hh"
#include "fst/node/XrdFstOfs.hh"
#include "fst/storage/StorageService.hh"
#include "fst/utils/FileId.hh"
#include "standin/libXrdMqClient/XrdMqClient.hh"
#include "tclient/TClient.hh"
#include "tests/fst/filemd/TestLog.hh"
#include "tests/tclient/TestServers.hh"

#include <XrdOuc/XrdOucEnv.hh>

#include <gtest/gtest.h>

#include <sys/xattr.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace kiv::fst;
using namespace kiv::fst::control;
namespace fsys = std::filesystem;

namespace {

// Returns the path of a new, empty directory, or an empty string when mkdtemp fails, so callers
// have to check the result before building paths on it. mkdtemp writes the chosen name over the X
// characters, which is why it needs the writable buffer of a string and not a literal.
std::string TempDir(const std::string& tag)
{
  std::string tmpl = "/var/tmp/" + tag + "_XXXXXX";
  return mkdtemp(tmpl.data()) ? tmpl : "";
}

} // namespace

TEST(ControlReplies, GetxattrValueForms)
{
  // A checksum of exactly four bytes is printed in reverse byte order: 78 56 34 12 becomes
  // 12345678. Other lengths are printed in stored order, so 01 02 ab stays 0102ab. A value under
  // another key is returned as text and ends at its first NUL, which turns the five bytes of
  // "ab\0cd" into "ab". The explicit lengths keep such bytes in the strings.
  struct Case {
    std::string key;
    std::string value;
    std::string expected;
  } cases[] = {
    {"user.kiv.checksum", std::string("\x78\x56\x34\x12", 4), "12345678"},
    {"user.kiv.checksum", std::string("\x01\x02\xab", 3), "0102ab"},
    {"user.kiv.checksum", std::string(20, '\xff'), std::string(40, 'f')},
    {"user.kiv.lfn", "/kiv/dir/file", "/kiv/dir/file"},
    {"user.other", std::string("ab\0cd", 5), "ab"},
  };

  for (const auto& c : cases) {
    EXPECT_EQ(XattrReplyText(c.key, c.value), c.expected) << c.key;
  }
}

TEST(ControlReplies, PathMustLieBelowARegisteredStoragePath)
{
  // The prefix has to match whole path components: /data011/x shares the text /data01 but lies
  // elsewhere. The storage path itself is refused with and without a trailing slash, since
  // something must follow it. A "." or ".." component is refused wherever it would lead. An empty
  // prefix or "/" matches nothing, otherwise one such registration would open the whole disk.
  struct Case {
    std::string path;
    std::string prefix;
    bool ok;
  } cases[] = {
    {"/data01/00000000/0000000a", "/data01", true},
    {"/data01/00000000/0000000a", "/data01/", true},
    {"/data01", "/data01", false},
    {"/data01/", "/data01", false},
    {"/data011/x", "/data01", false},
    {"/data01/../etc/passwd", "/data01", false},
    {"/data01/./x", "/data01", false},
    {"/etc/passwd", "/data01", false},
    {"relative/x", "/data01", false},
    {"/data01/x", "", false},
    {"/data01/x", "/", false},
  };

  for (const auto& c : cases) {
    EXPECT_EQ(PathUnderPrefix(c.path, c.prefix), c.ok) << c.path << " "
        << c.prefix;
  }
}

TEST(ControlReplies, DebugLevelMasks)
{
  // The mask has a bit for the given level and for each more severe one, that is 2^(level+1) - 1:
  // level 4 sets bits 0 to 4, which is 31. The silent level lies far outside the bit range and has
  // to give 0 without a shift by that amount.
  EXPECT_EQ(LogMaskForLevel(4), 31);   // warning
  EXPECT_EQ(LogMaskForLevel(7), 255);  // debug
  EXPECT_EQ(LogMaskForLevel(0), 1);    // emerg
  EXPECT_EQ(LogMaskForLevel(65535), 0); // silent
}

TEST(ControlReplies, NumbersAndProtocols)
{
  uint64_t v = 0;
  // The whole text must be digits: trailing letters, an empty string, a sign and a value beyond 64
  // bits each make the parser return false. Callers need the return value, as the number alone
  // would not tell them of a bad input.
  EXPECT_TRUE(ParseDecimalWhole("12", v));
  EXPECT_EQ(v, 12u);
  EXPECT_FALSE(ParseDecimalWhole("12a", v));
  EXPECT_FALSE(ParseDecimalWhole("", v));
  EXPECT_FALSE(ParseDecimalWhole("-1", v));
  EXPECT_FALSE(ParseDecimalWhole("99999999999999999999999", v));
  // The lenient counterpart takes the base as an argument and reports no error: text without a
  // valid digit gives 0, the same as a real "0".
  EXPECT_EQ(ParseLeading("1a", 16), 0x1au);
  EXPECT_EQ(ParseLeading("zz", 16), 0u);
  EXPECT_TRUE(IsSssProtocol("sss"));
  EXPECT_FALSE(IsSssProtocol("unix"));
  EXPECT_FALSE(IsSssProtocol("ss"));
  EXPECT_FALSE(IsSssProtocol(nullptr));
  // The size covers the text and its terminating NUL and starts at 1024. A text of 1023 bytes just
  // fits, while 1024 bytes need 1025 and so move to the next step, 2048.
  EXPECT_EQ(ReplyBufferSize(0), 1024u);
  EXPECT_EQ(ReplyBufferSize(1023), 1024u);
  EXPECT_EQ(ReplyBufferSize(1024), 2048u);
}

// Broker fields: unreserved characters go as they are, every other byte as
// "%XX" (upper-case hex), and each encoded field decodes to its bytes
TEST(BrokerField, EncodesEveryOtherByteAndDecodesBack)
{
  const struct {
    std::string in;
    const char* out;
  } cases[] = {
    {"", ""},
    {"Az09-._~", "Az09-._~"},
    {"a=1&b=x y%", "a%3D1%26b%3Dx%20y%25"},
    {std::string("\0\n\xff", 3), "%00%0A%FF"},
  };

  for (const auto& c : cases) {
    EXPECT_EQ(MqEncodeField(c.in), c.out);
  }

  std::string every;

  // The loop includes the NUL byte, so the field can pass through the encoder and decoder only if
  // both go by length and not by a terminator.
  for (int b = 0; b < 256; ++b) {
    every += static_cast<char>(b);
  }

  // a long field with every byte: built in one pass, decoded back exactly
  const std::string field = every + every + every;
  std::string back;
  ASSERT_TRUE(MqDecodeField(MqEncodeField(field), back));
  EXPECT_EQ(back, field);
}

TEST(ControlFsck, LinesPerSetWithoutFilesOpenForWriting)
{
  // Each source is a file system id with its named sets of file ids. The id 0xabcdef012 has nine
  // hex digits, which shows that eight is a minimum width and that longer ids are not cut.
  std::vector<FsckSource> src = {
    {3, {{"d_mem_sz_diff", {0x1a, 0x2b}}, {"orphans_n", {0x10}}}},
    {5, {{"m_cx_diff", {0xabcdef012}}}},
  };
  // Reports file 0x10 on file system 3 as open for writing. That id is then left out of the text,
  // but the line of its set stays, as "orphans_n@3" with no ids.
  auto open = [](uint32_t fsid, uint64_t fid) {
    return fsid == 3 && fid == 0x10;
  };
  // Starts as true so that the check after the first call proves that the function resets the
  // flag. A limit of 0 means no limit.
  bool warned = true;
  EXPECT_EQ(FsckText(src, open, 0, warned),
            "d_mem_sz_diff@3:0000001a:0000002b\norphans_n@3\n"
            "m_cx_diff@5:abcdef012\n");
  EXPECT_FALSE(warned);
  // the limit stops the file system whose line reached it; later ones are
  // still visited
  EXPECT_EQ(FsckText(src, open, 10, warned),
            "d_mem_sz_diff@3:0000001a:0000002b\nm_cx_diff@5:abcdef012\n");
  // The first line is 34 bytes with its newline and so passes the limit of 10. The orphans_n line
  // of file system 3 is then dropped and the flag set, while file system 5 still adds its line.
  EXPECT_TRUE(warned);
}

TEST(ControlFsck, MessageBodiesContinueALineUnderItsHead)
{
  std::vector<FsckSource> src = {{7, {{"unreg_n", {1, 2, 3}}}}};
  auto none = [](uint32_t, uint64_t) {
    return false;
  };
  // "unreg_n@7" is 9 bytes, each id adds 9
  auto bodies = FsckMessages(src, none, 20);
  // With a limit of 20 the head brings the body to 9 bytes, the first id to 18 and the second to
  // 27, where the body is closed. The limit is thus passed by the id that reaches it. The third id
  // opens a new body that repeats the head, so each body can be read without the others.
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], "unreg_n@7:00000001:00000002\n");
  EXPECT_EQ(bodies[1], "unreg_n@7:00000003\n");
  EXPECT_TRUE(FsckMessages({}, none, 20).empty());
}

TEST(ControlRtlog, RecentLinesNewestFirstWithFilter)
{
  kiv::test::LogWatch watch;
  kiv_static_err("rtlog-probe first");
  kiv_static_err("rtlog-probe second");
  // The arguments are the level (3 is error, the level of both probes), the number of lines and a
  // filter text. The filter keeps other messages logged in this process from taking the two
  // places.
  const std::string text = RecentLogLines(3, 2, "rtlog-probe");
  const size_t second = text.find("rtlog-probe second");
  const size_t first = text.find("rtlog-probe first");
  ASSERT_NE(second, std::string::npos) << text;
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_LT(second, first);
  // Asking for zero lines gives an empty text even though matching messages exist.
  EXPECT_EQ(RecentLogLines(3, 0, ""), "");
}

TEST(VerifyRequest, KeysDefaultsAndValidation)
{
  // The file id is read as hex, so ff is 255, while the file system, container and layout ids are
  // decimal. The base leaves out the optional path, rate and flags, so that each case below adds
  // only what it tests.
  const std::string base = "mgm.access=verify&mgm.localprefix=/data01&"
                           "mgm.fid=ff&mgm.fsid=3&mgm.manager=m:1094&"
                           "mgm.lid=1048578&mgm.cid=17";
  {
    XrdOucEnv env((base + "&mgm.verify.compute.checksum=1&mgm.path=/a/b&"
                   "mgm.verify.rate=25").c_str());
    // Create hands over a raw pointer that the caller owns, or null for a refused request. The
    // unique_ptr frees it even when a later assertion leaves the test.
    std::unique_ptr<Verify> v(Verify::Create(&env));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->fId, 0xffu);
    EXPECT_EQ(v->fsId, 3u);
    EXPECT_EQ(v->cId, 17u);
    EXPECT_EQ(v->lId, 1048578u);
    EXPECT_EQ(v->localPrefix, "/data01");
    EXPECT_EQ(v->managerId, "m:1094");
    EXPECT_EQ(v->path, "/a/b");
    EXPECT_TRUE(v->computeChecksum);
    EXPECT_FALSE(v->commitChecksum);
    EXPECT_EQ(v->verifyRate, 25u);
    // rfind with start position 0 can only match at the beginning, so this is a "starts with" test
    // and leaves the rest of the description open.
    EXPECT_EQ(v->Describe("").rfind("Verify fxid=000000ff on fs=3 path=/a/b "
                                    "compute_checksum=1", 0), 0u);
  }

  // A flag is not switched on by just any non-empty value: "yes" counts as off, the same as "0".
  // The missing path is no error and reads as an empty string.
  for (const char* flag : {"0", "yes"}) {
    XrdOucEnv env((base + "&mgm.verify.compute.checksum=" + flag).c_str());
    std::unique_ptr<Verify> v(Verify::Create(&env));
    ASSERT_TRUE(v);
    EXPECT_FALSE(v->computeChecksum) << flag;
    EXPECT_EQ(v->path, "");
  }

  // Each text breaks one rule: the first has no container id, the second spells the access value
  // with a capital letter, the third has a file id key with no value.
  for (const char* bad : {"mgm.access=verify&mgm.localprefix=/d&mgm.fid=1&"
                          "mgm.fsid=3&mgm.manager=m&mgm.lid=2",
                          "mgm.access=Verify&mgm.localprefix=/d&mgm.fid=1&"
                          "mgm.fsid=3&mgm.manager=m&mgm.lid=2&mgm.cid=1",
                          "mgm.access=verify&mgm.localprefix=/d&mgm.fid=&"
                          "mgm.fsid=3&mgm.manager=m&mgm.lid=2&mgm.cid=1"
                         }) {
    XrdOucEnv env(bad);
    EXPECT_EQ(Verify::Create(&env), nullptr) << bad;
  }

  EXPECT_EQ(Verify::Create(nullptr), nullptr);
}

//------------------------------------------------------------------------------
// Storage-service pieces on a service object without threads
//------------------------------------------------------------------------------
namespace {

//! LevelDB record store whose manager resync is recorded, not sent
class RecordingStore : public FmdDbMapHandler {
public:
  // Stores the request before it returns the preset result, so refused resyncs can be seen in the
  // list as well.
  bool ResyncMgm(kiv::fst::fsid_t fsid, kiv::fst::fileid_t fid,
                 const char*) override
  {
    mResynced.emplace_back(fsid, fid);
    return mResyncOk;
  }

  std::vector<std::pair<kiv::fst::fsid_t, kiv::fst::fileid_t>> mResynced;
  // Set to false by a test to act out a manager that does not accept the record.
  bool mResyncOk {true};
};

// Gives each test its own directory, record store and Storage object. No service threads run, so
// work happens only when a test calls a step such as VerifyStep or MgmSyncerStep, with the time
// passed in. The code under test reaches the store through the global gOFS, which is why setup and
// teardown have to put it in order for the next test.
class ControlStorage : public ::testing::Test {
protected:
  void SetUp() override
  {
    mDir = TempDir("kiv_control");
    ASSERT_FALSE(mDir.empty());
    mStore = std::make_shared<RecordingStore>();
    // The database is opened for file system 4 only, so records made in these tests have to use
    // that id.
    ASSERT_TRUE(mStore->SetDBFile(mDir.c_str(), kFs));
    gOFS.mFmdHandler = mStore;
    mStorage = std::make_unique<Storage>(mDir.c_str(), Storage::NoThreads{});
    // Replaces the call to the manager by one that records path and query and reports success with
    // 0. It captures the fixture, so the Storage object must not outlive it.
    mStorage->mManagerCall = [this](const std::string & path,
    const std::string & query, std::string*) {
      mCalls.emplace_back(path, query);
      return 0;
    };
    XrdSysMutexHelper lock(gOFS.WrittenFilesQueueMutex);
    // The queue belongs to the global gOFS and survives a test. Entries left by an earlier one
    // would change the queue sizes and the order that the syncer tests check.
    gOFS.WrittenFilesQueue = {};
  }

  void TearDown() override
  {
    {
      // The inner block ends the lock before the storage and the store are taken down.
      XrdSysMutexHelper lock(gOFS.WrittenFilesQueueMutex);
      gOFS.WrittenFilesQueue = {};
    }
    // The storage goes first, as it uses the store. Then both references held here, in gOFS and in
    // the fixture, are dropped before the directory with the database files is deleted.
    mStorage.reset();
    gOFS.mFmdHandler.reset();
    mStore.reset();
    // The overload with an error code does not throw, so a failed removal cannot break the
    // teardown.
    std::error_code ec;
    fsys::remove_all(mDir, ec);
  }

  // Builds the path in the same way as the code under test: the id as hex with at least eight
  // digits, below the /fs directory that Item names as the local prefix. The three have to agree,
  // or the verification would look for the replica elsewhere.
  std::string DataPath(uint64_t fid)
  {
    char hex[32];
    snprintf(hex, sizeof(hex), "%08llx", (unsigned long long) fid);
    return kiv::common::FileId::FidPrefix2FullPath(hex, (mDir + "/fs").c_str());
  }

  void WriteReplica(uint64_t fid, const std::string& content)
  {
    const std::string p = DataPath(fid);
    // The path has a subdirectory between the root and the file, and an ofstream does not create
    // directories: without this step the write would fail without a message.
    fsys::create_directories(fsys::path(p).parent_path());
    std::ofstream(p) << content;
  }

  //! A record of a replicated file (layout type 1, adler) with sizes
  void MakeRecord(uint64_t fid, uint64_t size, uint64_t disksize)
  {
    // The fourth argument is true here, where the record does not exist yet. Lookups elsewhere in
    // these tests pass false and get null for a missing record.
    auto fmd = mStore->LocalGetFmd(fid, kFs, true, true, 0, 0, 0);
    ASSERT_TRUE(fmd);
    fmd->mProtoFmd.set_size(size);
    // The disk size is a separate argument so that a test can make the record differ from the file
    // that WriteReplica put on disk.
    fmd->mProtoFmd.set_disksize(disksize);
    fmd->mProtoFmd.set_mgmsize(size);
    fmd->mProtoFmd.set_lid(kLid);
    fmd->mProtoFmd.set_cid(17);
    ASSERT_TRUE(mStore->Commit(fmd.get(), true));
  }

  // Goes through the text form of a request, so the parser is part of each verification test. The
  // file id is hex in mgm.fid but decimal in the path: 0x2a gives mgm.fid=2a and /kiv/f42. The
  // result is an owning raw pointer, which the callers hand to PushVerification.
  Verify* Item(uint64_t fid, bool commit_size, bool compute = false)
  {
    char buf[512];
    snprintf(buf, sizeof(buf), "mgm.access=verify&mgm.localprefix=%s/fs&"
             "mgm.fid=%llx&mgm.fsid=%u&mgm.manager=mgr:1094&mgm.lid=%lu&"
             "mgm.cid=17&mgm.path=/kiv/f%llu&mgm.verify.commit.size=%d&"
             "mgm.verify.compute.checksum=%d", mDir.c_str(),
             (unsigned long long) fid, kFs, kLid, (unsigned long long) fid,
             commit_size ? 1 : 0, compute ? 1 : 0);
    XrdOucEnv env(buf);
    return Verify::Create(&env);
  }

  size_t WrittenQueueSize()
  {
    XrdSysMutexHelper lock(gOFS.WrittenFilesQueueMutex);
    return gOFS.WrittenFilesQueue.size();
  }

  static constexpr uint32_t kFs = 4;
  // replicated layout (type 1) with adler checksums (type 2)
  static constexpr unsigned long kLid = 0x12;
  std::string mDir;
  std::shared_ptr<RecordingStore> mStore;
  std::unique_ptr<Storage> mStorage;
  std::vector<std::pair<std::string, std::string>> mCalls;
};

} // namespace

TEST_F(ControlStorage, VerifyCorrectsDiskSizeAndCommitsExactQuery)
{
  // The file has 10 bytes and the record says 4, so the pass has something to correct in both size
  // fields.
  WriteReplica(0x2a, "0123456789");
  MakeRecord(0x2a, 4, 4);
  mStorage->PushVerification(Item(0x2a, true));
  // The argument is the current time in seconds. The step handles one queued item before it
  // returns, so the results can be checked at once.
  ASSERT_EQ(mStorage->VerifyStep(1000), Storage::VerifyPass::kVerified);
  // The record is read again from the store, so the checks see what was committed and not an
  // object in memory.
  auto fmd = mStore->LocalGetFmd(0x2a, kFs, true, false);
  ASSERT_TRUE(fmd);
  EXPECT_EQ(fmd->mProtoFmd.disksize(), 10u);
  EXPECT_EQ(fmd->mProtoFmd.size(), 10u);
  ASSERT_EQ(mCalls.size(), 1u);
  EXPECT_EQ(mCalls[0].first, "/kiv/f42");
  // The whole text is compared, so the order of the keys counts too. The two modification times
  // cannot be known in advance and are taken from the committed record; the file id is zero-padded
  // hex and the file system id decimal.
  const std::string expected = "/?&mgm.pcmd=commit&mgm.verify.checksum=1&"
                               "mgm.size=10&mgm.fid=0000002a&mgm.path=/kiv/f42&"
                               "mgm.commit.size=1&mgm.commit.verify=1&mgm.mtime=" +
                               std::to_string(fmd->mProtoFmd.mtime()) +
                               "&mgm.mtime_ns=" +
                               std::to_string(fmd->mProtoFmd.mtime_ns()) +
                               "&mgm.add.fsid=4";
  EXPECT_EQ(mCalls[0].second, expected);
  // the record before the check went to the manager syncer
  EXPECT_EQ(WrittenQueueSize(), 1u);
}

TEST_F(ControlStorage, VerifyWithChecksumScanAddsChecksumKey)
{
  WriteReplica(0x2b, "abc");
  MakeRecord(0x2b, 3, 3);
  // The sizes already agree, so the checksum scan is what this request adds to the plain commit.
  mStorage->PushVerification(Item(0x2b, true, true));
  ASSERT_EQ(mStorage->VerifyStep(1000), Storage::VerifyPass::kVerified);
  // The expected checksum can be worked out by hand. The first sum is 1+97+98+99 = 295 = 0x127,
  // and the second adds up its steps 98+196+295 = 589 = 0x24d. With the second sum in the upper
  // half this gives 024d0127.
  ASSERT_EQ(mCalls.size(), 1u);
  // adler32 of "abc"
  EXPECT_NE(mCalls[0].second.find("&mgm.checksum=024d0127&mgm.commit.size=1"),
            std::string::npos) << mCalls[0].second;
  auto fmd = mStore->LocalGetFmd(0x2b, kFs, true, false);
  EXPECT_EQ(fmd->mProtoFmd.checksum(), "024d0127");
  char xs[16];
  // getxattr returns the length of the value, or -1 when the attribute is missing, so this one
  // number checks both that the scan wrote it and how long it is.
  EXPECT_EQ(getxattr(DataPath(0x2b).c_str(), "user.kiv.checksumtype", xs,
                     sizeof(xs)), 5);
}

TEST_F(ControlStorage, UnreadableReplicaGetsDiskSizeZeroAndLocalCommitOnly)
{
  MakeRecord(0x2c, 7, 7); // no data file
  mStorage->PushVerification(Item(0x2c, true));
  // A missing file does not make the step fail: it still returns kVerified, and the finding is
  // kept in the record as disk size 0. The manager is left out although the request asks for a
  // size commit.
  ASSERT_EQ(mStorage->VerifyStep(1000), Storage::VerifyPass::kVerified);
  auto fmd = mStore->LocalGetFmd(0x2c, kFs, true, false);
  ASSERT_TRUE(fmd);
  EXPECT_EQ(fmd->mProtoFmd.disksize(), 0u);
  EXPECT_TRUE(mCalls.empty());
}

TEST_F(ControlStorage, WithoutCommitFlagsTheManagerIsNotCalled)
{
  WriteReplica(0x2d, "12345");
  MakeRecord(0x2d, 1, 1);
  // Without the commit flag the local record is still corrected, here from 1 to 5 bytes. The flag
  // only decides whether the manager hears of it.
  mStorage->PushVerification(Item(0x2d, false));
  ASSERT_EQ(mStorage->VerifyStep(1000), Storage::VerifyPass::kVerified);
  EXPECT_EQ(mStore->LocalGetFmd(0x2d, kFs, true, false)->mProtoFmd.disksize(),
            5u);
  EXPECT_TRUE(mCalls.empty());
}

TEST_F(ControlStorage, FileOpenForWritingIsRequeuedAndWarnedOncePerMinute)
{
  kiv::test::LogWatch watch;
  WriteReplica(0x30, "x");
  MakeRecord(0x30, 1, 1);
  WriteReplica(0x31, "y");
  MakeRecord(0x31, 1, 1);
  // The open counter is global, so the matching down() further on is needed for later tests as
  // much as for this one.
  gOFS.openedForWriting.up(kFs, 0x30);
  mStorage->PushVerification(Item(0x30, true));
  mStorage->PushVerification(Item(0x31, true));
  // The open file goes to the back of the queue instead of being dropped, which lets the item
  // behind it have its turn in the next step.
  EXPECT_EQ(mStorage->VerifyStep(1000), Storage::VerifyPass::kRequeued);
  // the second item behind it is verified first
  EXPECT_EQ(mStorage->VerifyStep(1001), Storage::VerifyPass::kVerified);
  ASSERT_EQ(mCalls.size(), 1u);
  EXPECT_NE(mCalls[0].second.find("mgm.fid=00000031"), std::string::npos);
  // The file comes up again 30 seconds after its warning, so it is requeued silently and the count
  // stays at 1. The message shows the id as plain hex without padding.
  EXPECT_EQ(mStorage->VerifyStep(1030), Storage::VerifyPass::kRequeued);
  EXPECT_EQ(watch.Count(LOG_WARNING, "file is currently opened for writing "
                        "id=30 on fs=4 - skipping verification"), 1u);
  // Now 61 seconds have passed since the warning at 1000, so the same file is reported once more.
  EXPECT_EQ(mStorage->VerifyStep(1061), Storage::VerifyPass::kRequeued);
  EXPECT_EQ(watch.Count(LOG_WARNING, "file is currently opened for writing"),
            2u);
  gOFS.openedForWriting.down(kFs, 0x30);
  // After the writer is gone the requeued item is handled normally. The next step finds nothing
  // and says kEmpty, which proves that the requeueing left no second copy behind.
  EXPECT_EQ(mStorage->VerifyStep(1062), Storage::VerifyPass::kVerified);
  EXPECT_EQ(mStorage->VerifyStep(1063), Storage::VerifyPass::kEmpty);
}

TEST_F(ControlStorage, ManagerSyncerWaitsOneMinuteAfterTheLastWrite)
{
  const time_t now = 100000;
  kiv::common::FmdHelper recent(0x40, kFs), old(0x41, kFs), future(0x42, kFs);
  // The three times cover both sides of the minute and a clock that is ahead. A modification time
  // in the future is sent at once, as waiting for it would hold the record back for over an hour.
  recent.mProtoFmd.set_mtime(now - 20);
  old.mProtoFmd.set_mtime(now - 61);
  future.mProtoFmd.set_mtime(now + 3600);
  {
    XrdSysMutexHelper lock(gOFS.WrittenFilesQueueMutex);
    gOFS.WrittenFilesQueue.push(recent);
    gOFS.WrittenFilesQueue.push(old);
    gOFS.WrittenFilesQueue.push(future);
  }
  // modified 20 s ago: postponed by 40 s, back at the end of the queue
  EXPECT_EQ(mStorage->MgmSyncerStep(now), -40);
  // A negative result is the number of seconds to wait: 60 - 20 = 40, returned as -40. Nothing may
  // have been sent at this point.
  EXPECT_TRUE(mStore->mResynced.empty());
  EXPECT_EQ(mStorage->MgmSyncerStep(now), 0);
  EXPECT_EQ(mStorage->MgmSyncerStep(now), 0);
  ASSERT_EQ(mStore->mResynced.size(), 2u);
  // The recent record was pushed first but went to the back, so 0x41 and 0x42 overtake it.
  EXPECT_EQ(mStore->mResynced[0].second, 0x41u);
  EXPECT_EQ(mStore->mResynced[1].second, 0x42u);
  // a minute later the postponed record goes to the manager
  EXPECT_EQ(mStorage->MgmSyncerStep(now + 40), 0);
  // At now + 40 the record is exactly 60 seconds old, which is enough.
  ASSERT_EQ(mStore->mResynced.size(), 3u);
  EXPECT_EQ(mStore->mResynced[2].second, 0x40u);
  // A result of 1 tells the caller that the queue is empty, as distinct from 0 for a handled
  // record.
  EXPECT_EQ(mStorage->MgmSyncerStep(now + 40), 1); // empty queue
}

TEST_F(ControlStorage, ManagerSyncerDropsOpenFilesAndKeepsFailedOnes)
{
  const time_t now = 200000;
  kiv::common::FmdHelper open(0x50, kFs), failing(0x51, kFs);
  open.mProtoFmd.set_mtime(now - 100);
  failing.mProtoFmd.set_mtime(now - 100);
  {
    XrdSysMutexHelper lock(gOFS.WrittenFilesQueueMutex);
    gOFS.WrittenFilesQueue.push(open);
    gOFS.WrittenFilesQueue.push(failing);
  }
  gOFS.openedForWriting.up(kFs, 0x50);
  // A record whose file is open for writing is taken off the queue without a resync, and the step
  // still returns 0.
  EXPECT_EQ(mStorage->MgmSyncerStep(now), 0);
  gOFS.openedForWriting.down(kFs, 0x50);
  EXPECT_TRUE(mStore->mResynced.empty());
  mStore->mResyncOk = false;
  // A refused resync gives 10 and the record stays queued. The size of 1 below is that record
  // alone, as the open one is already gone.
  EXPECT_EQ(mStorage->MgmSyncerStep(now), 10);
  EXPECT_EQ(WrittenQueueSize(), 1u);
}

TEST_F(ControlStorage, OrphansOnDiskDeletedSubdirectoriesKept)
{
  const std::string root = mDir + "/fs";
  fsys::create_directories(root + "/.kivorphans/sub");
  std::ofstream(root + "/.kivorphans/0000001a") << "a";
  std::ofstream(root + "/.kivorphans/0000001b") << "b";
  // This name is no hex id. The file is deleted like the others but adds nothing to the returned
  // ids.
  std::ofstream(root + "/.kivorphans/notanid") << "c";
  std::set<uint64_t> ids;
  EXPECT_TRUE(mStorage->CleanupOrphansDisk(root, ids));
  // The names are read as hex, so 0000001a and 0000001b give 26 and 27.
  EXPECT_EQ(ids, (std::set<uint64_t> {26, 27}));
  EXPECT_FALSE(fsys::exists(root + "/.kivorphans/0000001a"));
  EXPECT_FALSE(fsys::exists(root + "/.kivorphans/0000001b"));
  EXPECT_FALSE(fsys::exists(root + "/.kivorphans/notanid"));
  EXPECT_TRUE(fsys::is_directory(root + "/.kivorphans/sub"));
  // a missing orphans directory is no failure
  std::set<uint64_t> none;
  EXPECT_TRUE(mStorage->CleanupOrphansDisk(mDir + "/nofs", none));
  EXPECT_TRUE(none.empty());
}

//------------------------------------------------------------------------------
// Consistency sets in a real key-value store
//------------------------------------------------------------------------------
namespace {

// Runs the set operations against a real redis-server process, started anew for each test, so that
// no members are left over. The client is shared with the code under test through gOFS.
class ControlSets : public ::testing::Test {
protected:
  void SetUp() override
  {
    // The server has to be running first, as the client needs its port. The check with a 10 second
    // limit then waits for the connection, so that no test runs its commands too early.
    ASSERT_TRUE(mServer.start()) << "redis-server did not start";
    mClient = std::make_shared<tclient::TClient>("127.0.0.1", mServer.port,
              tclient::Options());
    ASSERT_TRUE(mClient->checkConnection(std::chrono::seconds(10)).ok());
    gOFS.mFsckTcli = mClient;
    gOFS.mFmdHandler = nullptr; // records in attributes
    mStorage = std::make_unique<Storage>("/var/tmp", Storage::NoThreads{});
  }

  void TearDown() override
  {
    // All users of the connection are released before the server stops: first the global
    // reference, then the storage, then the fixture's own.
    gOFS.mFsckTcli.reset();
    mStorage.reset();
    mClient.reset();
    mServer.stop();
  }

  std::set<std::string> Members(const std::string& key)
  {
    std::set<std::string> out;
    // Members are copied with their length and not up to a NUL. Redis answers a missing key with
    // an empty array, so that case gives an empty set, as does a null reply or one of another
    // type.
    auto fut = mClient->execute(tclient::EncodedRequest(
                                  std::vector<std::string> {"SMEMBERS", key}));
    auto reply = fut.get();

    if (reply && reply->type == REDIS_REPLY_ARRAY) {
      for (size_t i = 0; i < reply->elements; ++i) {
        out.emplace(reply->element[i]->str, reply->element[i]->len);
      }
    }

    return out;
  }

  testpeers::RedisServer mServer;
  std::shared_ptr<tclient::TClient> mClient;
  std::unique_ptr<Storage> mStorage;
};

} // namespace

TEST_F(ControlSets, PushAddsMembersAndOrphanCleanupRemovesThem)
{
  // Each member is the decimal file id, a colon and the file system id, so one set can hold the
  // findings of several file systems. File 26 on file system 5 becomes "26:5".
  EXPECT_TRUE(mStorage->PushToTdr(5, {{"orphans_n", {26, 27}},
    {"unreg_n", {3}}, {"m_cx_diff", {}}
  }));
  EXPECT_EQ(Members("fsck:orphans_n"), (std::set<std::string> {"26:5", "27:5"}));
  EXPECT_EQ(Members("fsck:unreg_n"), (std::set<std::string> {"3:5"}));
  // The file id comes first and the file system id second, the reverse of PushToTdr. A swap would
  // compile and store "5:9".
  mStorage->PublishFsckError(9, 5, kiv::common::FsckErr::Orphans);
  EXPECT_EQ(Members("fsck:orphans_n").count("9:5"), 1u);
  // Only the ids passed in are removed: 27 was not named and stays in the set.
  EXPECT_TRUE(mStorage->CleanupOrphansTdr(5, {26, 9}));
  EXPECT_EQ(Members("fsck:orphans_n"), (std::set<std::string> {"27:5"}));
  // Having nothing to push counts as success.
  EXPECT_TRUE(mStorage->PushToTdr(5, {}));
}

TEST_F(ControlSets, WithoutStoreClientThePushFails)
{
  gOFS.mFsckTcli.reset();
  // Without a client the calls have to report failure and not follow the null pointer. Cleaning up
  // an empty id set still succeeds, since it needs no request.
  EXPECT_FALSE(mStorage->PushToTdr(5, {{"orphans_n", {1}}}));
  EXPECT_FALSE(mStorage->CleanupOrphansTdr(5, {1}));
  EXPECT_TRUE(mStorage->CleanupOrphansTdr(5, {}));
}

//------------------------------------------------------------------------------
// Manager messages: only the managers' queues may send commands
//------------------------------------------------------------------------------
#include "fst/node/Messaging.hh"

TEST(ControlMessages, SenderMustMatchTheManagerPattern)
{
  // The star covers a single path component, which may be empty: /kiv//mgm matches and
  // /kiv/a/b/mgm does not. The last component has to be mgm, so a storage node's own queue ending
  // in /fst cannot pass as a manager.
  struct Case {
    const char* sender;
    bool ok;
  } cases[] = {
    {"/kiv/mgm.example:1094/mgm", true},
    {"/kiv/test/mgm", true},
    {"/kiv/host:1095/fst", false},
    {"/kiv/a/b/mgm", false},
    {"/kiv//mgm", true},
    {"/other/x/mgm", false},
    {"", false},
  };

  for (const auto& c : cases) {
    EXPECT_EQ(Messaging::SenderMatches("/kiv/*/mgm", c.sender), c.ok)
        << c.sender;
  }

  // An empty pattern matches no sender, so a missing setting locks commands out instead of letting
  // all in.
  EXPECT_FALSE(Messaging::SenderMatches("", "/kiv/x/mgm"));
}

TEST(ControlMessages, CommandsFromOtherSendersAreDroppedOthersDispatched)
{
  kiv::test::LogWatch watch;
  Messaging m("nowhere", "/kiv/*/mgm", false, false, nullptr);
  XrdMqMessage evil;
  evil.SetSender("/kiv/host:1095/fst");
  evil.SetBody("mgm.cmd=debug#and#mgm.debuglevel=crit");
  m.Process(&evil);
  // The sender is checked before the command takes effect: neither the remembered command nor the
  // log level has changed.
  EXPECT_EQ(m.mLastCommand, "");
  EXPECT_EQ(kiv::common::gLogging.GetPriorityLevel(), LOG_DEBUG);
  EXPECT_EQ(watch.Count(LOG_ERR, "dropping manager command from a sender "
                        "that is no manager\" cmd=debug sender=\"/kiv/host:1095/fst\""),
            1u);
  XrdMqMessage mgr;
  mgr.SetSender("/kiv/mgm.example:1094/mgm");
  mgr.SetBody("mgm.cmd=debug#and#mgm.debuglevel=warning");
  m.Process(&mgr);
  EXPECT_EQ(m.mLastCommand, "debug");
  // A manager's command goes through. Level warning is 4, and the mask 31 agrees with
  // LogMaskForLevel(4).
  EXPECT_EQ(kiv::common::gLogging.GetPriorityLevel(), LOG_WARNING);
  EXPECT_EQ(kiv::common::gLogging.GetLogMask(), 31);
  // an unknown level leaves the level as it was
  mgr.SetBody("mgm.cmd=debug#AND#mgm.debuglevel=verbose");
  // The separator is taken in upper case as well, so the command is read and fails only because of
  // the unknown level name.
  m.Process(&mgr);
  EXPECT_EQ(kiv::common::gLogging.GetPriorityLevel(), LOG_WARNING);
  // The logging object is shared by the whole process. Later tests, including the first half of
  // this one when repeated, expect the debug level.
  kiv::common::gLogging.SetLogPriority(LOG_DEBUG);
  EXPECT_EQ(watch.Count(LOG_ERR, "debug level verbose is not known!"), 1u);
}

//------------------------------------------------------------------------------
// The control entry points called in-process, as XRootD calls them
//------------------------------------------------------------------------------
#include <XrdOuc/XrdOucErrInfo.hh>
#include <XrdSec/XrdSecEntity.hh>
#include <XrdSfs/XrdSfsInterface.hh>
#include <XrdSys/XrdSysError.hh>
#include <XrdSys/XrdSysLogger.hh>

extern XrdSysError OfsEroute;

namespace {

// Adds a callable FSctl entry point to the storage fixture: it connects the global node object to
// the fixture's storage and offers two client identities, one with sss and one with unix
// authentication.
class ControlQueries : public ControlStorage {
protected:
  void SetUp() override
  {
    ControlStorage::SetUp();
    OfsEroute.logger(&mLogger);
    // gOFS holds a plain pointer and does not own the storage, so the teardown has to clear it
    // before the base class destroys the object.
    gOFS.Storage = mStorage.get();
    strcpy(mSss.prot, "sss");
    strcpy(mUnix.prot, "unix");
  }

  void TearDown() override
  {
    gOFS.Storage = nullptr;
    ControlStorage::TearDown();
  }

  //! Run one plug-in query; rc and the reply text (buffer or message)
  std::pair<int, std::string> Run(const std::string& opaque,
                                  const XrdSecEntity* client = nullptr,
                                  const std::string& path = "/")
  {
    // The same error object serves each query, so the old code and text are cleared first.
    // Otherwise a query that sets none would seem to give the last answer.
    mErr.Reset();
    XrdSfsFSctl args;
    // The arguments only point into the caller's strings, with the lengths given apart. Both
    // strings live until the call has returned.
    args.Arg1 = path.c_str();
    args.Arg1Len = static_cast<int>(path.size());
    args.Arg2 = opaque.c_str();
    args.Arg2Len = static_cast<int>(opaque.size());
    const int rc = gOFS.FSctl(SFS_FSCTL_PLUGIN, args, mErr,
                              client ? client : &mSss);
    // XRootD's getErrText fills this argument with the error code, not with a length. The tests
    // read that code through mErr.getErrInfo() after the call.
    int len = 0;
    const char* text = mErr.getErrText(len);
    return {rc, text ? std::string(text) : std::string()};
  }

  XrdSysLogger mLogger;
  XrdOucErrInfo mErr;
  XrdSecEntity mSss;
  XrdSecEntity mUnix;
};

} // namespace

TEST_F(ControlQueries, RepliesAndErrorCodes)
{
  struct Case {
    std::string opaque;
    int rc;
    // For SFS_DATA the code is the reply length with its terminating NUL: 3 for "OK", 6 for
    // "ERROR" and 1 for an empty reply. For SFS_ERROR it is an errno value. A missing record or
    // attribute is answered as data with the text ERROR, while bad arguments are real errors.
    int code;
    std::string text;
  } cases[] = {
    {"fst.pcmd=debug&fst.debug.level=warning", SFS_DATA, 3, "OK"},
    {"fst.pcmd=debug&fst.debug.level=verbose", SFS_ERROR, EINVAL,
     "unknown debug level <verbose>"},
    {"fst.pcmd=debug&fst.debug.level=debug", SFS_DATA, 3, "OK"},
    {"fst.pcmd=fsck", SFS_DATA, 1, ""},
    {"fst.pcmd=rtlog&mgm.rtlog.tag=err&mgm.rtlog.lines=0", SFS_DATA, 1, ""},
    {"fst.pcmd=rtlog&mgm.rtlog.tag=silent&mgm.rtlog.lines=3", SFS_ERROR,
     EINVAL, "rtlog unknown tag"},
    {"fst.pcmd=resync&fst.resync.fsid=4", SFS_ERROR, EINVAL,
     "resync missing arguments"},
    {"fst.pcmd=resync&fst.resync.fsid=0&fst.resync.fxid=1&fst.resync.force=0",
     SFS_ERROR, EINVAL, "resync with invalid args"},
    {"fst.pcmd=clean_orphans", SFS_ERROR, EINVAL, "query missing fst.fsid key "},
    {"fst.pcmd=clean_orphans&fst.fsid=7a", SFS_ERROR, EINVAL,
     "fsid is not numeric"},
    {"fst.pcmd=clean_orphans&fst.fsid=7", SFS_DATA, 3, "OK"},
    {"fst.pcmd=getfmd&fst.getfmd.fid=99&fst.getfmd.fsid=4", SFS_DATA, 6,
     "ERROR"},
    {"fst.pcmd=getxattr&fst.getxattr.key=user.a", SFS_DATA, 6, "ERROR"},
    {"fst.pcmd=getxattr&fst.getxattr.key=user.a&fst.getxattr.path=/etc/passwd",
     SFS_DATA, 6, "ERROR"},
    {"fst.pcmd=verify&mgm.access=verify", SFS_ERROR, EPERM,
     "verify refused: local prefix is not the registered storage path of "
     "the file system"},
  };

  // The rows run in order on shared state: the first sets the log level to warning and the third
  // puts it back to debug.
  for (const auto& c : cases) {
    auto [rc, text] = Run(c.opaque);
    EXPECT_EQ(rc, c.rc) << c.opaque;
    EXPECT_EQ(mErr.getErrInfo(), c.code) << c.opaque;
    EXPECT_EQ(text, c.text) << c.opaque;
  }

  kiv::common::gLogging.SetLogPriority(LOG_DEBUG);
}

TEST_F(ControlQueries, FormattedErrorsAndSssRule)
{
  {
    // An unknown command is refused with a formatted message that names the path of the request.
    auto [rc, text] = Run("fst.pcmd=nosuch", &mSss, "/the/path");
    EXPECT_EQ(rc, SFS_ERROR);
    EXPECT_EQ(mErr.getErrInfo(), EINVAL);
    EXPECT_NE(text.find("execute FSctl command /the/path"), std::string::npos)
        << text;
  }
  {
    // A query without the command key is an invalid argument, even though it carries another known
    // key.
    auto [rc, text] = Run("fst.debug.level=info");
    EXPECT_EQ(mErr.getErrInfo(), EINVAL) << text;
  }

  // The client check comes before the command is carried out. None of these ids is set up here,
  // yet each query ends with EPERM and not with an answer about the missing record or file system.
  for (const char* q : {"fst.pcmd=debug&fst.debug.level=info", "fst.pcmd=fsck",
                        "fst.pcmd=getfmd&fst.getfmd.fid=1&fst.getfmd.fsid=4",
                        "fst.pcmd=local_rename&fst.rename.fsid=4&"
                        "fst.rename.ofid=1&fst.rename.nfid=2"
                       }) {
    auto [rc, text] = Run(q, &mUnix);
    EXPECT_EQ(rc, SFS_ERROR) << q;
    EXPECT_EQ(mErr.getErrInfo(), EPERM) << q;
    EXPECT_NE(text.find("needs sss authentication"), std::string::npos) << q;
  }

  // exactly 16383 bytes are taken, one more is refused
  const std::string ok_path = "/" + std::string(16382, 'p');
  auto [rc1, t1] = Run("fst.pcmd=fsck", &mSss, ok_path);
  EXPECT_EQ(rc1, SFS_DATA) << t1.substr(0, 100);
  auto [rc2, t2] = Run("fst.pcmd=fsck", &mSss, ok_path + "p");
  EXPECT_EQ(rc2, SFS_ERROR);
  EXPECT_NE(t2.find("convert path argument - string too long"),
            std::string::npos);
  // The 16 bytes in front of the filler bring this to 16400, over the limit. The text must be
  // refused as a whole, since a cut one would still start with a valid fsck command.
  const std::string long_opaque = "fst.pcmd=fsck&x=" + std::string(16384, 'o');
  auto [rc3, t3] = Run(long_opaque);
  EXPECT_NE(t3.find("convert opaque argument - string too long"),
            std::string::npos);
  // non-plugin commands are refused, locate answers the node address
  XrdSfsFSctl args{};
  EXPECT_EQ(gOFS.FSctl(SFS_FSCTL_STATFS, args, mErr, &mSss), SFS_ERROR);
  EXPECT_EQ(mErr.getErrInfo(), EPERM);
  EXPECT_EQ(gOFS.FSctl(SFS_FSCTL_LOCATE, args, mErr, &mSss), SFS_DATA);
  int len = 0;
  const char* loc = mErr.getErrText(len);
  // Only the first two characters are compared, as the address behind them depends on the host. In
  // an XRootD locate reply S stands for a data server and r for read access.
  EXPECT_EQ(std::string(loc, 2), "Sr");
}

TEST_F(ControlQueries, GetfmdAndResyncUseTheRecordStore)
{
  MakeRecord(0x77, 5, 5);
  auto [rc, text] = Run("fst.pcmd=getfmd&fst.getfmd.fid=77&fst.getfmd.fsid=4");
  EXPECT_EQ(rc, SFS_DATA);
  // The id is hex in the request and decimal in the reply: 0x77 is 119.
  EXPECT_NE(text.find("fid=119"), std::string::npos) << text;
  EXPECT_NE(text.find("size=5"), std::string::npos) << text;
  // resync without force hands the record to the manager syncer
  auto [rc2, t2] = Run("fst.pcmd=resync&fst.resync.fsid=4&fst.resync.fxid=77&"
                       "fst.resync.force=0");
  EXPECT_EQ(t2, "OK");
  EXPECT_EQ(WrittenQueueSize(), 1u);
  // file id 0 deletes the record of file id 0
  kiv::test::LogWatch watch;
  auto [rc3, t3] = Run("fst.pcmd=resync&fst.resync.fsid=4&fst.resync.fxid=0&"
                       "fst.resync.force=0");
  EXPECT_EQ(t3, "OK");
  EXPECT_EQ(watch.Count(LOG_WARNING, "msg=\"deleting fmd\" fsid=4 "
                        "fxid=00000000"), 1u);
  // The request for file id 0 is answered with OK but queues nothing: the one entry is still that
  // of the resync before.
  EXPECT_EQ(WrittenQueueSize(), 1u);
}

TEST_F(ControlStorage, OrphansDirectoryThatIsALinkIsNotFollowed)
{
  const std::string root = mDir + "/fs";
  const std::string victim = mDir + "/victim";
  fsys::create_directories(root);
  fsys::create_directories(victim);
  std::ofstream(victim + "/0000001a") << "keep";
  // The orphans directory itself is a link here. Following it would delete a file outside the
  // storage path, so the clean-up has to succeed while finding no ids.
  fsys::create_directory_symlink(victim, root + "/.kivorphans");
  std::set<uint64_t> ids;
  EXPECT_TRUE(mStorage->CleanupOrphansDisk(root, ids));
  EXPECT_TRUE(ids.empty());
  EXPECT_TRUE(fsys::exists(victim + "/0000001a"));
  // a link inside the orphans directory is removed itself, its target stays
  fsys::remove(root + "/.kivorphans");
  fsys::create_directories(root + "/.kivorphans");
  // The link's own name is a valid id, 0x1c = 28, so it is counted as an orphan although what it
  // points to is named otherwise.
  fsys::create_symlink(victim + "/0000001a", root + "/.kivorphans/0000001c");
  EXPECT_TRUE(mStorage->CleanupOrphansDisk(root, ids));
  EXPECT_EQ(ids, (std::set<uint64_t> {28}));
  EXPECT_TRUE(fsys::exists(victim + "/0000001a"));
  // is_symlink looks at the entry itself and does not follow it, so it tells whether the link is
  // gone.
  EXPECT_FALSE(fsys::is_symlink(root + "/.kivorphans/0000001c"));
}

//------------------------------------------------------------------------------
// Commands that work on registered file systems
//------------------------------------------------------------------------------
#include "fst/storage/FileSystem.hh"
#include "standin/libXrdMqClient/XrdMqMessaging.hh"
#include "tests/fst/storage/StorageTestUtils.hh"

namespace {

// Adds two registered file systems that differ in their boot state: 4 is booted and 5 still
// booting. Each test can then show in one run what a command does and what it leaves alone.
class ControlFsQueries : public ControlQueries {
protected:
  void SetUp() override
  {
    ControlQueries::SetUp();
    mRealm = std::make_unique<kiv::mq::MessagingRealm>(&mSom, nullptr, nullptr,
             nullptr);
    mRoot4 = mDir + "/fs";
    mRoot5 = mDir + "/fs5";
    fsys::create_directories(mRoot4);
    fsys::create_directories(mRoot5);
    mFs4 = kiv::test::RegisterFs(*mStorage, 4, mRoot4, mRealm.get(), "u4");
    mFs5 = kiv::test::RegisterFs(*mStorage, 5, mRoot5, mRealm.get(), "u5");
    mFs4->SetStatus(kiv::common::BootStatus::kBooted);
    mFs5->SetStatus(kiv::common::BootStatus::kBooting);
  }

  void TearDown() override
  {
    // The file systems were registered with a realm that belongs to this class. The storage is
    // shut down and destroyed within the teardown, while the realm and its object manager still
    // exist, as members go only afterwards.
    mStorage->Shutdown();
    ControlQueries::TearDown();
  }

  XrdMqSharedObjectManager mSom;
  std::unique_ptr<kiv::mq::MessagingRealm> mRealm;
  std::string mRoot4;
  std::string mRoot5;
  kiv::fst::FileSystem* mFs4 {nullptr};
  kiv::fst::FileSystem* mFs5 {nullptr};
};

} // namespace

TEST_F(ControlFsQueries, FsckLinesOfBootedFileSystems)
{
  {
    // The lock covers the assignment only. Its block ends before the query, which has to read the
    // same sets.
    kiv::common::RWMutexWriteLock wr(mFs4->mInconsistencyMutex, __FUNCTION__,
                                     __FILE__, __LINE__);
    mFs4->mInconsistencySets = {{"orphans_n", {0x1a, 0x1b}}, {"unreg_n", {}}};
  }
  {
    kiv::common::RWMutexWriteLock wr(mFs5->mInconsistencyMutex, __FUNCTION__,
                                     __FILE__, __LINE__);
    mFs5->mInconsistencySets = {{"orphans_n", {0x99}}};
  }
  gOFS.openedForWriting.up(4, 0x1b);
  auto [rc, text] = Run("fst.pcmd=fsck");
  gOFS.openedForWriting.down(4, 0x1b);
  EXPECT_EQ(rc, SFS_DATA);
  // The open file 0x1b is missing from the first line, the empty set still has a line of its own,
  // and file system 5 does not appear because it has not booted.
  EXPECT_EQ(text, "orphans_n@4:0000001a\nunreg_n@4\n");
  EXPECT_EQ(mErr.getErrInfo(), static_cast<int>(text.size() + 1));
}

TEST_F(ControlFsQueries, FsckReplyAboveTheLargestBufferIsRefusedWithEnomem)
{
  // one set line of 3.8 million ids (nine bytes each) is longer than the
  // largest reply buffer (32 MiB): the size cap only applies between lines
  {
    std::set<uint64_t> ids;

    for (uint64_t i = 1; i <= 3800000; ++i) {
      // The ids come in rising order, so the hint at the end spares a tree search for each of the
      // 3.8 million insertions.
      ids.emplace_hint(ids.end(), i);
    }

    kiv::common::RWMutexWriteLock wr(mFs4->mInconsistencyMutex, __FUNCTION__,
                                     __FILE__, __LINE__);
    mFs4->mInconsistencySets = {{"orphans_n", std::move(ids)}};
  }
  kiv::test::LogWatch watch;
  auto [rc, text] = Run("fst.pcmd=fsck");
  EXPECT_EQ(rc, SFS_ERROR);
  EXPECT_EQ(mErr.getErrInfo(), ENOMEM);
  // The line needs 3,800,000 x 9 = 34,200,000 bytes plus its head, more than 33,554,432. The next
  // buffer step is 67,108,864, the requested size in the log message.
  EXPECT_EQ(text, "fsck result buffer too big");
  EXPECT_EQ(watch.Count(LOG_ERR, "msg=\"requested fsck result buffer too big\" "
                                 "req_sz=67108864 max_sz=33554432"),
            1u);
  kiv::common::RWMutexWriteLock wr(mFs4->mInconsistencyMutex, __FUNCTION__,
                                   __FILE__, __LINE__);
  mFs4->mInconsistencySets.clear();
}

TEST_F(ControlFsQueries, FsckMessageRepliesThatCannotBeSentDoNotStopTheWalk)
{
  // 8000 ids of nine bytes make two reply bodies of at most 64 KiB; this
  // process has no broker, so each send fails and is logged, and the walk
  // still reaches the second body
  {
    std::set<uint64_t> ids;

    // 8000 ids of nine bytes are 72,000 bytes. That is more than 65,536, so the ids cannot fit in
    // one body.
    for (uint64_t i = 1; i <= 8000; ++i) {
      ids.emplace_hint(ids.end(), i);
    }

    kiv::common::RWMutexWriteLock wr(mFs4->mInconsistencyMutex, __FUNCTION__,
                                     __FILE__, __LINE__);
    mFs4->mInconsistencySets = {{"orphans_n", std::move(ids)}};
  }
  // The two expected failures depend on there being no connection, so the test stops here if
  // another one has set it up.
  ASSERT_FALSE(XrdMqMessaging::gMessageClient.IsConnected());
  kiv::test::LogWatch watch;
  XrdMqMessage request;
  request.SetSender("/kiv/mgm.example:1094/mgm");
  request.SetBody("mgm.cmd=fsck");
  gOFS.SendFsck(&request);
  EXPECT_EQ(watch.Count(LOG_ERR, "msg=\"unable to send fsck reply message\" "
                                 "dst=/kiv/mgm.example:1094/mgm"),
            2u);
  EXPECT_EQ(watch.Count(LOG_DEBUG, "msg=\"fsck reply\" data=\"orphans_n@4:"),
            1u);
}

TEST_F(ControlFsQueries, CleanOrphansOfBootedFileSystemsOnly)
{
  // Both roots get the same content, so a different outcome can only come from the boot state.
  for (const auto& root : {mRoot4, mRoot5}) {
    fsys::create_directories(root + "/.kivorphans/keepdir");
    std::ofstream(root + "/.kivorphans/0000001a") << "x";
  }

  // the LevelDB store forgets the ids of the last statistics
  MakeRecord(0x1a, 1, 1);
  {
    kiv::common::RWMutexWriteLock wr(mFs4->mInconsistencyMutex, __FUNCTION__,
                                     __FILE__, __LINE__);
    mFs4->mInconsistencySets = {{"orphans_n", {0x1a}}};
  }
  kiv::test::LogWatch watch;
  // File system id 0 stands for all of them. The one that has not booted is skipped with a
  // warning, and the reply is still OK.
  auto [rc, text] = Run("fst.pcmd=clean_orphans&fst.fsid=0");
  EXPECT_EQ(text, "OK");
  EXPECT_FALSE(fsys::exists(mRoot4 + "/.kivorphans/0000001a"));
  EXPECT_TRUE(fsys::is_directory(mRoot4 + "/.kivorphans/keepdir"));
  EXPECT_TRUE(fsys::exists(mRoot5 + "/.kivorphans/0000001a"));
  // The clean-up removes the local record of the orphan along with its file.
  EXPECT_FALSE(mStore->LocalGetFmd(0x1a, 4, true, false));
  EXPECT_EQ(watch.Count(LOG_WARNING, "msg=\"skip orphans clean up for "
                        "not-booted file system, best-effort\" fsid=5"), 1u);
  // Named directly, the same file system gives an error instead, as the caller would otherwise
  // believe that its orphans are gone.
  auto [rc5, text5] = Run("fst.pcmd=clean_orphans&fst.fsid=5");
  EXPECT_EQ(rc5, SFS_ERROR);
  EXPECT_EQ(mErr.getErrInfo(), EINVAL);
  EXPECT_EQ(text5, "skip orphans clean up for not-booted file system fsid=5\n");
  EXPECT_TRUE(fsys::exists(mRoot5 + "/.kivorphans/0000001a"));
  // an id that is not registered chooses nothing
  auto [rc9, text9] = Run("fst.pcmd=clean_orphans&fst.fsid=9");
  EXPECT_EQ(text9, "OK");
}

TEST_F(ControlFsQueries, LocalRenameMovesReplicaAttributeAndBlockMap)
{
  const std::string oldp = DataPath(0x10);
  const std::string newp = DataPath(0x20);
  WriteReplica(0x10, "data");
  // The block map lies next to the replica under the same name with a suffix and has to move with
  // it.
  std::ofstream(oldp + ".xsmap") << "map";
  auto [rc, text] = Run("fst.pcmd=local_rename&fst.rename.fsid=4&"
                        "fst.rename.ofid=10&fst.rename.nfid=20&"
                        "fst.nspath=/kiv/new");
  EXPECT_EQ(text, "OK");
  EXPECT_FALSE(fsys::exists(oldp));
  EXPECT_TRUE(fsys::exists(newp));
  EXPECT_TRUE(fsys::exists(newp + ".xsmap"));
  char lfn[64] = {0};
  // The attribute has 8 bytes, the length of "/kiv/new", with no NUL stored. The zeroed buffer
  // ends the string for the comparison below.
  EXPECT_EQ(getxattr(newp.c_str(), "user.kiv.lfn", lfn, sizeof(lfn)), 8);
  EXPECT_STREQ(lfn, "/kiv/new");
  // the target exists now: EEXIST
  WriteReplica(0x10, "again");
  // The target of the first rename is in the way. The command has to fail without replacing it,
  // and the source stays where it was.
  auto [rc2, t2] = Run("fst.pcmd=local_rename&fst.rename.fsid=4&"
                       "fst.rename.ofid=10&fst.rename.nfid=20");
  EXPECT_EQ(rc2, SFS_ERROR);
  EXPECT_EQ(mErr.getErrInfo(), EEXIST);
  EXPECT_TRUE(fsys::exists(oldp));
  // a file system that is not registered
  auto [rc3, t3] = Run("fst.pcmd=local_rename&fst.rename.fsid=9&"
                       "fst.rename.ofid=10&fst.rename.nfid=30");
  EXPECT_EQ(mErr.getErrInfo(), EINVAL);
}

TEST_F(ControlFsQueries, GetxattrBelowRegisteredPathsOnly)
{
  WriteReplica(0x11, "abc");
  const std::string p = DataPath(0x11);
  // The four raw bytes are stored lowest first, so the reply reads them backwards as 12345678.
  ASSERT_EQ(setxattr(p.c_str(), "user.kiv.checksum", "\x78\x56\x34\x12", 4, 0),
            0);
  ASSERT_EQ(setxattr(p.c_str(), "user.kiv.lfn", "/kiv/f", 6, 0), 0);
  auto [rc, text] = Run("fst.pcmd=getxattr&fst.getxattr.key=user.kiv.checksum&"
                        "fst.getxattr.path=" + p);
  EXPECT_EQ(text, "12345678");
  auto [rc2, text2] = Run("fst.pcmd=getxattr&fst.getxattr.key=user.kiv.lfn&"
                          "fst.getxattr.path=" + p);
  EXPECT_EQ(text2, "/kiv/f");
  auto [rc3, text3] = Run("fst.pcmd=getxattr&fst.getxattr.key=user.nope&"
                          "fst.getxattr.path=" + p);
  EXPECT_EQ(text3, "ERROR");
  // a link inside the storage path that leads out of it
  const std::string outside = mDir + "/outside";
  fsys::create_directories(outside);
  std::ofstream(outside + "/f") << "x";
  ASSERT_EQ(setxattr((outside + "/f").c_str(), "user.kiv.lfn", "/x", 2, 0), 0);
  // By its text the path below lies under the storage root and has no dot components, so a
  // comparison of names would accept it. Only resolving the link shows that the file is outside.
  // The attribute exists there, so ERROR cannot come from a missing value.
  fsys::create_directory_symlink(outside, mRoot4 + "/link");
  auto [rc4, text4] = Run("fst.pcmd=getxattr&fst.getxattr.key=user.kiv.lfn&"
                          "fst.getxattr.path=" + mRoot4 + "/link/f");
  EXPECT_EQ(text4, "ERROR");
}

TEST_F(ControlFsQueries, VerifyQueuedOnlyForTheRegisteredPrefix)
{
  const std::string base = "fst.pcmd=verify&mgm.access=verify&mgm.fid=ab&"
                           "mgm.fsid=4&mgm.manager=m:1094&mgm.lid=2&mgm.cid=1&"
                           "mgm.localprefix=";
  auto [rc, text] = Run(base + mRoot4);
  EXPECT_EQ(text, "OK");
  {
    std::lock_guard<std::mutex> lock(mStorage->mVerifyMutex);
    EXPECT_EQ(mStorage->mVerifications.size(), 1u);
  }
  // The second root is a registered path, but of file system 5, while the request names 4. The
  // prefix has to belong to the very file system in the request, and nothing more is queued.
  auto [rc2, text2] = Run(base + mRoot5);
  EXPECT_EQ(rc2, SFS_ERROR);
  EXPECT_EQ(mErr.getErrInfo(), EPERM);
  {
    std::lock_guard<std::mutex> lock(mStorage->mVerifyMutex);
    EXPECT_EQ(mStorage->mVerifications.size(), 1u);

    // The queue holds raw pointers and no thread runs here to take them, so the test deletes the
    // items itself.
    while (!mStorage->mVerifications.empty()) {
      delete mStorage->mVerifications.front();
      mStorage->mVerifications.pop();
    }
  }
}

#include "standin/libKivCommon/SymKey.hh"

TEST_F(ControlFsQueries, DropQueuesTheSealedDeletion)
{
  const auto* key = kiv::common::gSymKeyStore.SetKey64(
                      "Y29udHJvbC10ZXN0LWtleS0wMTIzNDU2Nzg5YWJjZGVm", 0);
  ASSERT_NE(key, nullptr);
  const std::string cap = "mgm.access=delete&mgm.localprefix=" + mRoot4 +
                          "&mgm.fids=1a,1b&mgm.fsid=4";
  // The capability is sealed with the key just set and expires in 600 seconds, far beyond the run
  // of the test.
  const std::string sealed = kiv::common::SymKey::SealCapability(cap, *key,
                             time(nullptr) + 600);
  ASSERT_FALSE(sealed.empty());
  auto [rc, text] = Run("fst.pcmd=drop&" + sealed);
  EXPECT_EQ(rc, SFS_DATA);
  EXPECT_EQ(text, "OK");
  // The count is in files and not in requests: the one capability lists the ids 1a and 1b.
  EXPECT_EQ(mStorage->GetNumDeletions(), 2u);
  // a changed sealed text fails without a reply text
  std::string tampered = sealed;
  // Swaps one character near the end for A, or for B if it is an A already, so the text differs
  // whatever the sealing produced.
  tampered[tampered.size() - 3] = (tampered[tampered.size() - 3] == 'A') ? 'B' :
                                  'A';
  auto [rc2, text2] = Run("fst.pcmd=drop&" + tampered);
  EXPECT_EQ(rc2, SFS_ERROR);
  // a deletion for another directory is refused
  const std::string other = kiv::common::SymKey::SealCapability(
                              "mgm.access=delete&mgm.localprefix=/etc&"
                              "mgm.fids=1c&mgm.fsid=4", *key, time(nullptr) + 600);
  auto [rc3, text3] = Run("fst.pcmd=drop&" + other);
  EXPECT_EQ(rc3, SFS_ERROR);
  // This capability is sealed correctly, so the refusal comes from its local prefix. The count
  // shows that its file was not added.
  EXPECT_EQ(mStorage->GetNumDeletions(), 2u);

  // Takes the queued deletions out until none is left, without carrying any of them out.
  while (mStorage->GetDeletion()) {
  }
}

//------------------------------------------------------------------------------
// The balancer's cycle holds the file-system list for reading while it
// chooses its candidates, and gives it up before it asks the manager: a
// manager call that retries for as long as the manager is away never holds
// up a writer (a file system registered or removed). A file system removed
// between the choice and its request is not asked for.
//------------------------------------------------------------------------------
#include <future>

TEST(BalancerLock, HeldForTheChoiceOnlyNotAcrossManagerRequests)
{
  Storage storage(nullptr, Storage::NoThreads{});
  kiv::test::RegisterFs(storage, 3, "/data/fs03");
  kiv::test::RegisterFs(storage, 4, "/data/fs04");
  kiv::test::RegisterFs(storage, 5, "/data/fs05");
  // Tells whether a writer would have to wait. The attempt runs on another thread, as the calling
  // one may hold the lock itself, and it only tries, so waiting for its result cannot deadlock. A
  // lock that was gained is given back at once.
  auto writer_blocked = [&storage] {
    return std::async(std::launch::async,
                      [&storage] {
                        if (storage.mFsMutex.TryLockWrite()) {
                          storage.mFsMutex.UnLockWrite();
                          return false;
                        }

                        return true;
                      })
      .get();
  };
  std::vector<std::string> seen;
  const auto scheduled = storage.BalanceCycle(
    [&](std::vector<size_t>& candidates) {
      seen.push_back(writer_blocked() ? "select:locked" : "select:free");
      // Candidates are positions in the list of file systems 3, 4 and 5: position 2 is file system
      // 5 and position 0 is 3. Position 7 has to be skipped.
      candidates = {2, 0, 7}; // a position past the end is no candidate
      return true;
    },
    3,
    [&](uint32_t fsid) {
      seen.push_back(std::to_string(fsid) +
                     (writer_blocked() ? ":locked" : ":free"));
      return fsid == 5;
    });
  ASSERT_TRUE(scheduled.has_value());
  // The target is 3 jobs and only file system 5 accepts. The first round asks 5 and 3 and gains
  // one job; 3 declined and is not asked again, so 5 is asked twice more until the target is
  // reached.
  EXPECT_EQ(*scheduled, 3u);
  EXPECT_EQ(seen,
            (std::vector<std::string>{"select:locked", "5:free", "3:free",
                                      "5:free", "5:free"}));
  EXPECT_FALSE(writer_blocked());
  // no candidate: nothing asked, the lock released as well
  bool asked = false;
  // When the choice reports no candidate the result is empty, which differs from a cycle that ran
  // and scheduled 0 jobs.
  EXPECT_FALSE(storage
                 .BalanceCycle([](std::vector<size_t>&) { return false; }, 3,
                               [&](uint32_t) {
                                 asked = true;
                                 return true;
                               })
                 .has_value());
  EXPECT_FALSE(asked);
  EXPECT_FALSE(writer_blocked());
  // a file system removed after the choice: its request asks nothing
  std::vector<std::string> queries;
  storage.mManagerCall = [&](const std::string&, const std::string& q,
                             std::string* response) {
    queries.push_back(q);
    *response = "submitted";
    return 0;
  };
  EXPECT_TRUE(storage.GetBalanceJob(4));
  kiv::test::UnregisterFs(storage, 4);
  // File system 4 is gone, so the call returns false before it reaches the manager. The single
  // recorded query is that of the first call.
  EXPECT_FALSE(storage.GetBalanceJob(4));
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].rfind(
              "/?mgm.pcmd=schedule2balance&mgm.target.fsid=4&", 0), 0u)
    << queries[0];
}
