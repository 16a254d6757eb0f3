// Replica removal and deletions in process: the removal of data files with
// their reports and records, the client remove with sealed capabilities, the
// deletion requests and queue, and the pending deletions fetched from the
// scripted manager.
#include "fst/Config.hh"
#include "fst/Deletion.hh"
#include "fst/filemd/FmdDbMapHandler.hh"
#include "fst/node/XrdFstOfs.hh"
#include "fst/storage/StorageService.hh"
#include "proto/Deletions.pb.h"
#include "standin/libKivCommon/SymKey.hh"
#include "tests/fst/filemd/TestLog.hh"
#include "tests/peers/ServerStart.hh"
#include "tests/fst/filemd/resync_MgmPeer.hh"
#include "tests/fst/storage/StorageTestUtils.hh"
#include "fst/utils/FileId.hh"

#include <XrdCl/XrdClDefaultEnv.hh>
#include <XrdOuc/XrdOucEnv.hh>
#include <XrdOuc/XrdOucErrInfo.hh>
#include <XrdSys/XrdSysError.hh>
#include <XrdSys/XrdSysLogger.hh>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

// Defined outside this file; it has to be declared here so that the environment below can give it
// a logger.
extern XrdSysError OfsEroute;

using namespace kiv::fst;
using kiv::common::SymKey;
namespace fsys = std::filesystem;

namespace {

// Runs once before the first test and attaches a logger to the server's error object. The logger
// is a member, so it lives as long as the environment does.
struct RemovalEnv : ::testing::Environment {
  void SetUp() override { OfsEroute.logger(&mLogger); }
  XrdSysLogger mLogger;
};
// Registering from a static initializer puts the environment in place before the tests are run.
// GoogleTest takes ownership of the object, so nothing here may delete it.
const auto* sEnv = ::testing::AddGlobalTestEnvironment(new RemovalEnv);

const char kKey64[] = "cmVtb3ZhbC10ZXN0LW5vZGUta2V5"; // "removal-test-node-key"
// Many capabilities and expected report lines below spell this id out as "fsid=7", so a change
// here has to be made there too.
constexpr uint32_t kFs = 7;

// Returns the new directory, or "" when it can't be made. mkdtemp fills in the X characters inside
// tmpl itself, so tmpl holds the real name by the time it is returned.
std::string TempDir(const std::string& tag)
{
  std::string tmpl = "/var/tmp/" + tag + "_XXXXXX";
  return mkdtemp(tmpl.data()) ? tmpl : "";
}

std::string ReadAll(const std::string& path)
{
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Empties the process-wide report queue under its mutex and returns the entries oldest first.
// Tests use it both to throw away leftovers and to see what was queued since the previous call, so
// calling it twice in a row gives an empty second result.
std::vector<std::string> DrainReports()
{
  std::vector<std::string> out;
  XrdSysMutexHelper lock(gOFS.ReportQueueMutex);

  while (!gOFS.ReportQueue.empty()) {
    out.push_back(gOFS.ReportQueue.front());
    gOFS.ReportQueue.pop();
  }

  return out;
}

} // namespace

TEST(DeletionRequest, CreateFromCapabilityKeys)
{
  // Empty elements of the id list are skipped, so "1a,2b,,3c" gives three ids, but a list that
  // holds no id at all is refused. One malformed id rejects the whole request instead of being
  // dropped, the access value is case-sensitive, and file system id 0 counts as invalid.
  struct Case {
    const char* cap;
    bool valid;
    std::vector<uint64_t> fids;
    unsigned long fsid;
  } cases[] = {
    {"mgm.access=delete&mgm.fids=1a,2b,,3c&mgm.fsid=7&mgm.localprefix=/d", true,
     {0x1a, 0x2b, 0x3c}, 7},
    {"mgm.access=delete&mgm.fids=ff&mgm.fsid=12&mgm.localprefix=/d/", true,
     {0xff}, 12},
    {"mgm.access=Delete&mgm.fids=1&mgm.fsid=7&mgm.localprefix=/d", false, {}, 0},
    {"mgm.access=read&mgm.fids=1&mgm.fsid=7&mgm.localprefix=/d", false, {}, 0},
    {"mgm.fids=1&mgm.fsid=7&mgm.localprefix=/d", false, {}, 0},
    {"mgm.access=delete&mgm.fids=&mgm.fsid=7&mgm.localprefix=/d", false, {}, 0},
    {"mgm.access=delete&mgm.fids=,,&mgm.fsid=7&mgm.localprefix=/d", false, {},
     0},
    {"mgm.access=delete&mgm.fids=1&mgm.localprefix=/d", false, {}, 0},
    {"mgm.access=delete&mgm.fids=1&mgm.fsid=7", false, {}, 0},
    {"mgm.access=delete&mgm.fids=1,../x&mgm.fsid=7&mgm.localprefix=/d", false,
     {}, 0},
    {"mgm.access=delete&mgm.fids=1&mgm.fsid=x7&mgm.localprefix=/d", false, {},
     0},
    {"mgm.access=delete&mgm.fids=1&mgm.fsid=0&mgm.localprefix=/d", false, {},
     0},
  };

  for (const auto& c : cases) {
    XrdOucEnv env(c.cap);
    auto d = Deletion::Create(&env);
    ASSERT_EQ(d != nullptr, c.valid) << c.cap;

    if (d) {
      EXPECT_EQ(d->mFidVect, c.fids) << c.cap;
      EXPECT_EQ(d->mFsid, c.fsid) << c.cap;
    }
  }

  EXPECT_EQ(Deletion::Create(nullptr), nullptr);
}

TEST(DeletionReport, LineOfOneRemovedFile)
{
  // Each time field gets its own value, so a report that swaps change, modification and access
  // time, or seconds and nanoseconds, fails the comparison below.
  struct stat st {};
  st.st_size = 4096;
  st.st_ctim = {100, 1};
  st.st_mtim = {200, 2};
  st.st_atim = {300, 3};
  DrainReports();
  // The last argument decides whether the line is also put on the report queue; it is returned to
  // the caller either way. File id 255 appears twice in it, in decimal and as eight hexadecimal
  // digits, 000000ff.
  const std::string r = gOFS.MakeDeletionReport(7, 255, st, true);
  EXPECT_EQ(r.rfind("log=" + std::string(gOFS.logId) + "&host=", 0), 0u) << r;
  EXPECT_NE(r.find("&fid=255&fxid=000000ff&fsid=7&del_ts="), std::string::npos)
      << r;
  EXPECT_NE(r.find("&dc_ts=100&dc_tns=1&dm_ts=200&dm_tns=2&da_ts=300&da_tns=3"
                   "&dsize=4096&sec.app=deletion"), std::string::npos) << r;
  // "sec.app=deletion" is 16 characters long, so this checks that nothing follows it in the line.
  EXPECT_EQ(r.substr(r.size() - 16), "sec.app=deletion");
  EXPECT_EQ(DrainReports(), std::vector<std::string> {r});
  gOFS.MakeDeletionReport(7, 1, st, false);
  EXPECT_TRUE(DrainReports().empty());
}

//------------------------------------------------------------------------------
// A node with one registered file system, a LevelDB record store and the
// node key, without threads
//------------------------------------------------------------------------------
namespace {

// Fixture that wires a temporary storage into the global gOFS: the record store and the storage
// object are created under mDir, published through gOFS, and taken out again in TearDown. The
// helpers create a replica with its record and the sealed capabilities that allow its removal, so
// each test starts from a known disk and database state.
class RemovalNode : public ::testing::Test {
protected:
  void SetUp() override
  {
    mDir = TempDir("kiv_removal");
    ASSERT_FALSE(mDir.empty());
    mRoot = mDir + "/fs7";
    fsys::create_directories(mRoot);
    fsys::create_directories(mDir + "/md");
    mStore = std::make_shared<FmdDbMapHandler>();
    ASSERT_TRUE(mStore->SetDBFile((mDir + "/md").c_str(), kFs));
    gOFS.mFmdHandler = mStore;
    mStorage = kiv::test::MakeStorage(mDir);
    mFs = kiv::test::RegisterFs(*mStorage, kFs, mRoot);
    gOFS.Storage = mStorage.get();
    mKey = kiv::common::gSymKeyStore.SetKey64(kKey64, 0);
    // Sealed() dereferences this pointer. A fatal failure in SetUp keeps the test body from
    // running, so the helpers can rely on it being set.
    ASSERT_NE(mKey, nullptr);
    // The report queue belongs to the process, not to the fixture, so entries left by an earlier
    // test would spoil the exact counts checked later.
    DrainReports();
  }

  void TearDown() override
  {
    DrainReports();
    // gOFS holds a plain pointer here, so it is cleared before the storage object is destroyed and
    // never points to freed memory.
    gOFS.Storage = nullptr;
    mStorage.reset();
    // Both the global and the fixture's own reference to the record store are dropped before the
    // directory with its database files is deleted.
    gOFS.mFmdHandler.reset();
    mStore.reset();
    std::error_code ec;
    fsys::remove_all(mDir, ec);
  }

  // Pads to at least eight digits, the form used in file names and in "fxid": 0x10 becomes
  // "00000010". Larger ids simply get longer, and the 16 digits of a full 64-bit id still fit the
  // buffer.
  static std::string Hex(uint64_t fid)
  {
    char hex[32];
    snprintf(hex, sizeof(hex), "%08llx", (unsigned long long) fid);
    return hex;
  }

  std::string DataPath(uint64_t fid) const
  {
    return kiv::common::FileId::FidPrefix2FullPath(Hex(fid).c_str(),
           mRoot.c_str());
  }

  //! A replica on disk with its record
  void MakeReplica(uint64_t fid, const std::string& content)
  {
    const std::string p = DataPath(fid);
    fsys::create_directories(fsys::path(p).parent_path());
    std::ofstream(p) << content;
    auto fmd = mStore->LocalGetFmd(fid, kFs, true, true, 0, 0, 0);
    // A failed assertion in this helper only leaves the helper; the calling test goes on, with the
    // data file written but no committed record.
    ASSERT_TRUE(fmd);
    fmd->mProtoFmd.set_size(content.size());
    ASSERT_TRUE(mStore->Commit(fmd.get(), true));
  }

  // The last argument is false here but true in MakeReplica, which needs the record created.
  // Asking with true would bring a missing record into being and make the answer meaningless.
  bool HasRecord(uint64_t fid)
  {
    return mStore->LocalGetFmd(fid, kFs, true, false) != nullptr;
  }

  // The validity is in seconds from now; a negative value gives a capability that is correctly
  // sealed but already expired.
  std::string Sealed(const std::string& cap, time_t valid = 600)
  {
    return SymKey::SealCapability(cap, *mKey, time(nullptr) + valid);
  }

  // An empty prefix stands for the fixture's own storage path, so a capability with a missing or
  // empty prefix has to be written out by hand, as the refusal cases do.
  std::string DeleteCap(uint64_t fid, const std::string& prefix = "")
  {
    return "mgm.access=delete&mgm.fid=" + Hex(fid) + "&mgm.fsid=" +
           std::to_string(kFs) + "&mgm.localprefix=" +
           (prefix.empty() ? mRoot : prefix);
  }

  std::string mDir;
  std::string mRoot;
  std::shared_ptr<FmdDbMapHandler> mStore;
  std::unique_ptr<Storage> mStorage;
  FileSystem* mFs {nullptr};
  const kiv::common::SymKey* mKey {nullptr};
};

} // namespace

TEST_F(RemovalNode, ExplicitPathRemovesFileReportsAndRecord)
{
  MakeReplica(0x10, "0123456789");
  struct stat before {};
  // The times have to be read before the removal, since the report is compared with them once the
  // file no longer exists.
  ASSERT_EQ(stat(DataPath(0x10).c_str(), &before), 0);
  XrdOucErrInfo error;
  // With an explicit path, the file id and file system id come from the arguments and no
  // environment is passed. Id 0x10 therefore shows up in the report as fid=16 and fxid=00000010,
  // and the ten characters written as dsize=10.
  EXPECT_EQ(gOFS._rem("/DELETION_FSCK", error, nullptr, nullptr,
                      DataPath(0x10).c_str(), 0x10, kFs, true), 0);
  EXPECT_FALSE(fsys::exists(DataPath(0x10)));
  EXPECT_FALSE(HasRecord(0x10));
  const auto reports = DrainReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("&fid=16&fxid=00000010&fsid=7&"), std::string::npos);
  EXPECT_NE(reports[0].find("&dm_ts=" + std::to_string(before.st_mtim.tv_sec) +
                            "&dm_tns=" + std::to_string(before.st_mtim.tv_nsec)),
            std::string::npos) << reports[0];
  EXPECT_NE(reports[0].find("&dsize=10&"), std::string::npos);
  // the report handed back instead of queued
  MakeReplica(0x11, "abc");
  std::string report;
  // When a string is passed for the report, the line goes there and the queue must stay empty, so
  // a caller that sends the report itself does not cause a second one.
  EXPECT_EQ(gOFS._rem("/DELETION", error, nullptr, nullptr,
                      DataPath(0x11).c_str(), 0x11, kFs, true, &report), 0);
  EXPECT_NE(report.find("&fxid=00000011&"), std::string::npos);
  EXPECT_TRUE(DrainReports().empty());
}

TEST_F(RemovalNode, MissingFile)
{
  // ignored: success, no report, the record goes
  MakeReplica(0x20, "x");
  // Only the data file is taken away, leaving a record without a replica. The argument after the
  // file system id then decides the outcome: true treats the missing file as success, false as an
  // error.
  fsys::remove(DataPath(0x20));
  XrdOucErrInfo error;
  EXPECT_EQ(gOFS._rem("/x", error, nullptr, nullptr, DataPath(0x20).c_str(),
                      0x20, kFs, true), 0);
  EXPECT_FALSE(HasRecord(0x20));
  EXPECT_TRUE(DrainReports().empty());
  // not ignored: ENOENT "delete file", the record stays
  MakeReplica(0x21, "x");
  fsys::remove(DataPath(0x21));
  EXPECT_EQ(gOFS._rem("/x", error, nullptr, nullptr, DataPath(0x21).c_str(),
                      0x21, kFs, false), SFS_ERROR);
  EXPECT_EQ(error.getErrInfo(), ENOENT);
  EXPECT_NE(std::string(error.getErrText()).find("delete file"),
            std::string::npos) << error.getErrText();
  EXPECT_TRUE(HasRecord(0x21));
  EXPECT_TRUE(DrainReports().empty());
}

TEST_F(RemovalNode, SymbolicLinkIsRemovedNotItsTarget)
{
  const std::string victim = mDir + "/victim";
  std::ofstream(victim) << "keep me";
  fsys::create_directories(fsys::path(DataPath(0x30)).parent_path());
  fsys::create_symlink(victim, DataPath(0x30));
  XrdOucErrInfo error;
  // A missing file is not ignored here, so the result 0 shows that the link itself was found and
  // unlinked.
  EXPECT_EQ(gOFS._rem("/x", error, nullptr, nullptr, DataPath(0x30).c_str(),
                      0x30, kFs, false), 0);
  // symlink_status looks at the link and does not follow it. A plain existence test would follow
  // it to the target, which is still there.
  EXPECT_FALSE(fsys::is_symlink(fsys::symlink_status(DataPath(0x30))));
  EXPECT_EQ(ReadAll(victim), "keep me");
}

TEST_F(RemovalNode, ClientRemoveWithSealedCapability)
{
  MakeReplica(0x40, "data");
  XrdOucErrInfo error;
  // keys separated by "?" and "&&" read like "&"
  const std::string opaque = "x=1?" + Sealed(DeleteCap(0x40)) + "&&y=2";
  EXPECT_EQ(gOFS.rem("/kiv/f40", error, nullptr, opaque.c_str()), 0)
      << error.getErrText();
  EXPECT_FALSE(fsys::exists(DataPath(0x40)));
  EXPECT_FALSE(HasRecord(0x40));
  EXPECT_EQ(DrainReports().size(), 1u);
  // already gone: an error for a client
  XrdOucErrInfo again;
  // A new, valid capability is sealed for the same id, so the only reason left for a refusal is
  // the missing file. The client call reports that as ENOENT, unlike the removals above that
  // ignore it.
  EXPECT_EQ(gOFS.rem("/kiv/f40", again, nullptr,
                     Sealed(DeleteCap(0x40)).c_str()), SFS_ERROR);
  EXPECT_EQ(again.getErrInfo(), ENOENT);
}

TEST_F(RemovalNode, ClientRemoveRefusals)
{
  MakeReplica(0x50, "data");
  std::string tampered = Sealed(DeleteCap(0x50));
  // Replaces the last character with one that surely differs: 'g' becomes 'A' and anything else
  // becomes 'g'. Writing a fixed character could leave the capability unchanged.
  tampered.back() = tampered.back() == 'g' ? 'A' : 'g';
  // The prefix is the valid path of file system 7, but the id names file system 8, which is not
  // registered. The prefix must match the file system named in the same capability, not just some
  // known one.
  const std::string other_fs = "mgm.access=delete&mgm.fid=00000050"
                               "&mgm.fsid=8&mgm.localprefix=" + mRoot;
  // The error text is compared as well as the code because several cases share EINVAL or EPERM,
  // and the empty capability fails with code 0. Text and code together show which check refused
  // the request.
  struct Case {
    const char* what;
    std::string opaque;
    int code;
    const char* text;
  } cases[] = {
    {"no capability", "mgm.fid=1", EINVAL, "remove - capability illegal"},
    {"tampered", tampered, EKEYREJECTED, "remove - capability illegal"},
    {"expired", Sealed(DeleteCap(0x50), -1), EKEYEXPIRED,
     "remove - capability illegal"},
    {"empty capability", Sealed(""), 0, "remove - empty capability"},
    {"no prefix", Sealed("mgm.fid=00000050&mgm.fsid=7"), EINVAL,
     "open - no local prefix in capability"},
    {"no file id", Sealed("mgm.fsid=7&mgm.localprefix=" + mRoot), EINVAL,
     "open - no file id in capability"},
    {"no file system", Sealed("mgm.fid=00000050&mgm.localprefix=" + mRoot),
     EINVAL, "open - no file system id in capability"},
    {"file id not hexadecimal",
     Sealed("mgm.fid=../../victim&mgm.fsid=7&mgm.localprefix=" + mRoot),
     EINVAL, "open - illegal file id in capability"},
    {"another directory", Sealed(DeleteCap(0x50, mDir)), EPERM,
     "remove - local prefix is not the storage path of the file system"},
    {"a remote prefix", Sealed(DeleteCap(0x50, "root://h:1094//" + mRoot)),
     EPERM, "remove - local prefix is not the storage path of the file system"},
    {"unregistered file system", Sealed(other_fs), EPERM,
     "remove - local prefix is not the storage path of the file system"},
  };

  for (const auto& c : cases) {
    // A new error object for each case keeps the code and text of one refusal from being taken for
    // those of the next.
    XrdOucErrInfo error;
    EXPECT_EQ(gOFS.rem("/kiv/f50", error, nullptr, c.opaque.c_str()),
              SFS_ERROR) << c.what;
    EXPECT_EQ(error.getErrInfo(), c.code) << c.what;
    EXPECT_NE(std::string(error.getErrText()).find(c.text), std::string::npos)
        << c.what << ": " << error.getErrText();
  }

  // nothing was removed, reported or forgotten
  EXPECT_TRUE(fsys::exists(DataPath(0x50)));
  EXPECT_TRUE(HasRecord(0x50));
  EXPECT_TRUE(DrainReports().empty());
  // the same prefix written differently is the storage path
  XrdOucErrInfo error;
  // Extra slashes at the end do not make it another directory. The removal succeeding here also
  // shows that the refusals above were not caused by a broken replica.
  EXPECT_EQ(gOFS.rem("/kiv/f50", error, nullptr,
                     Sealed(DeleteCap(0x50, mRoot + "//")).c_str()), 0)
      << error.getErrText();
}

TEST_F(RemovalNode, DeletionQueueAcceptsOnlyTheFileSystemsOwnPrefix)
{
  // The watch has to exist before the requests are made, since the refusals are counted from the
  // log messages it collects.
  kiv::test::LogWatch logs;
  EXPECT_TRUE(mStorage->AddDeletion(std::make_unique<Deletion>(
                                      std::vector<uint64_t> {1, 2, 3}, kFs,
                                      XrdOucString(mRoot.c_str()))));
  EXPECT_TRUE(mStorage->AddDeletion(std::make_unique<Deletion>(
                                      std::vector<uint64_t> {4, 5, 6, 7, 8}, kFs,
                                      XrdOucString((mRoot + "/").c_str()))));
  // refused: another directory, a remote address, an unknown file system
  for (const auto& [fsid, prefix] : std::vector<std::pair<unsigned long,
       std::string>> {{kFs, mDir}, {kFs, "root://host:1094/" + mRoot},
                      {kFs, "/"}, {8, mRoot}, {kFs, ""}}) {
    // Each of the five pairs differs from a valid request in its prefix or its file system id, and
    // each must log exactly one refusal, which gives the count of 5 below.
    EXPECT_FALSE(mStorage->AddDeletion(std::make_unique<Deletion>(
                                         std::vector<uint64_t> {9}, fsid,
                                         XrdOucString(prefix.c_str()))))
        << fsid << " " << prefix;
  }

  EXPECT_EQ(logs.Count(LOG_ERR, "msg=\"refused deletion"), 5u);
  // A null request is refused too; it comes after the log count, so it has no part in the five.
  EXPECT_FALSE(mStorage->AddDeletion(nullptr));
  // The number counts file ids, not requests: 3 and 5 ids are queued, which gives 8. Taking the
  // first request leaves 5, and taking the second leaves 0.
  EXPECT_EQ(mStorage->GetNumDeletions(), 8u);
  auto first = mStorage->GetDeletion();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->mFidVect, (std::vector<uint64_t> {1, 2, 3}));
  EXPECT_EQ(mStorage->GetNumDeletions(), 5u);
  auto second = mStorage->GetDeletion();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->mFidVect.size(), 5u);
  // An empty queue gives a null pointer at once rather than waiting for a request.
  EXPECT_FALSE(mStorage->GetDeletion());
  EXPECT_EQ(mStorage->GetNumDeletions(), 0u);
}

TEST_F(RemovalNode, DeletionThreadRemovalFromKeys)
{
  // what the deletion thread hands over: the keys of one queued file id
  MakeReplica(0x60, "x");
  const std::string keys = "&mgm.fsid=7&mgm.fid=00000060&mgm.localprefix=" +
                           mRoot;
  XrdOucEnv env(keys.c_str());
  XrdOucErrInfo error;
  std::string report;
  // The path is null and both ids are 0, so the path, file id and file system id can only come
  // from the keys. Id 0x60 is reported as fid=96, and the report is handed back instead of queued.
  EXPECT_EQ(gOFS._rem("/DELETION", error, nullptr, &env, nullptr, 0, 0, true,
                      &report), 0);
  EXPECT_FALSE(fsys::exists(DataPath(0x60)));
  EXPECT_NE(report.find("&fid=96&fxid=00000060&fsid=7&"), std::string::npos);
  EXPECT_TRUE(DrainReports().empty());
}

//------------------------------------------------------------------------------
// Pending deletions from the scripted manager
//------------------------------------------------------------------------------
namespace {

// Adds a scripted manager to the storage fixture and points the global configuration at it. Tests
// set the manager's answer with Rules() and PutFile(), call Query2Delete(), and then look at the
// deletion queue.
class Query2DeletePeer : public RemovalNode {
protected:
  void SetUp() override
  {
    RemovalNode::SetUp();
    const std::string err = mPeer.Start();

    if (!err.empty()) {
      KIV_SERVER_DID_NOT_START(err);
    }

    gConfig.SetManager(mPeer.HostPort());
    // The mutex is held only for the queue name, which is written directly; the manager's address
    // goes through its setter before the lock is taken.
    XrdSysMutexHelper lock(gConfig.Mutex);
    // Query2Delete() sends this name as the target node, and the check of the recorded queries
    // looks for exactly this text.
    gConfig.FstQueue = "/kiv/node.test:1095/fst";
  }

  void TearDown() override
  {
    // The configuration is global and outlives the fixture, so the address is cleared to keep
    // later tests from using the manager of this one.
    gConfig.SetManager("");
    RemovalNode::TearDown();
  }

  kiv::test::MgmPeer mPeer;
};

} // namespace

TEST_F(Query2DeletePeer, RepliedDeletionsAreQueued)
{
  DeletionsProto reply;
  auto* fs = reply.add_fs();
  fs->set_fsid(kFs);
  fs->set_path(mRoot);
  fs->add_fids(0x1a);
  fs->add_fids(0x2b);
  auto* foreign = reply.add_fs(); // not this file system's prefix: refused
  foreign->set_fsid(kFs);
  foreign->set_path("/etc");
  foreign->add_fids(0x99);
  // The same file system a second time, with a trailing slash on its path. It must become a
  // request of its own and not be merged with the first, hence two GetDeletion() results below.
  auto* fs2 = reply.add_fs();
  fs2->set_fsid(kFs);
  fs2->set_path(mRoot + "/");
  fs2->add_fids(0x3c);
  std::string bytes;
  ASSERT_TRUE(reply.SerializeToString(&bytes));
  mPeer.PutFile("deletions.bin", bytes);
  mPeer.Rules("query2delete * file deletions.bin\n");
  // The refused entry in the middle does not make the call fail or stop the entries after it from
  // being queued.
  EXPECT_EQ(gOFS.Query2Delete(), 0);
  // The newline at the end of the searched text makes sure that nothing follows the node name in
  // the query.
  EXPECT_NE(mPeer.Queries().find("/?mgm.pcmd=query2delete&mgm.target.nodename="
                                 "/kiv/node.test:1095/fst\n"),
            std::string::npos) << mPeer.Queries();
  auto d1 = mStorage->GetDeletion();
  ASSERT_TRUE(d1);
  EXPECT_EQ(d1->mFidVect, (std::vector<uint64_t> {0x1a, 0x2b}));
  EXPECT_EQ(d1->mFsid, kFs);
  EXPECT_STREQ(d1->mLocalPrefix.c_str(), mRoot.c_str());
  auto d2 = mStorage->GetDeletion();
  ASSERT_TRUE(d2);
  EXPECT_EQ(d2->mFidVect, (std::vector<uint64_t> {0x3c}));
  EXPECT_FALSE(mStorage->GetDeletion());
}

TEST_F(Query2DeletePeer, NothingFailureAndGarbage)
{
  // An empty answer means there is nothing to delete and counts as success, whereas an error
  // answer, bytes that do not parse and an unset manager all return -1.
  mPeer.Rules("query2delete * empty\n");
  EXPECT_EQ(gOFS.Query2Delete(), 0);
  mPeer.Rules("query2delete * error 22 unknown command\n");
  EXPECT_EQ(gOFS.Query2Delete(), -1);
  // The length is given explicitly, and the four bytes are no valid DeletionsProto message, so the
  // parsing step has to fail without queueing anything.
  mPeer.PutFile("garbage.bin", std::string("\xff\xff\xff\xff", 4));
  mPeer.Rules("query2delete * file garbage.bin\n");
  EXPECT_EQ(gOFS.Query2Delete(), -1);
  EXPECT_EQ(mStorage->GetNumDeletions(), 0u);
  gConfig.SetManager("");
  EXPECT_EQ(gOFS.Query2Delete(), -1);
}

// A file system on a remote XRootD server (the scripted manager's xrootd
// serves plain files too): the replica is removed through the I/O object
TEST_F(Query2DeletePeer, RemoteDataPathRemovedThroughTheIoObject)
{
  const std::string remote_root = mDir + "/remote9";
  fsys::create_directories(remote_root + "/00000000");
  // the server may run as another user
  fsys::permissions(mDir, fsys::perms::all, fsys::perm_options::add);
  fsys::permissions(remote_root, fsys::perms::all);
  fsys::permissions(remote_root + "/00000000", fsys::perms::all);
  // remote_root starts with a slash, so the address has two slashes after the port, which is how
  // XRootD URLs write an absolute path.
  const std::string prefix = "root://" + mPeer.HostPort() + "/" + remote_root;
  kiv::test::RegisterFs(*mStorage, 9, prefix);

  // The round without credentials has to come first: once set on file system 9 they stay there for
  // the rest of the test.
  for (const auto& [fid, s3] : std::vector<std::pair<uint64_t, std::string>> {
         {0x70, ""}, {0x71, "AKEY:SECRETKEY"}}) {
    const std::string local = remote_root + "/00000000/" + Hex(fid);
    std::ofstream(local) << "remote replica";
    fsys::permissions(local, fsys::perms::all);

    if (!s3.empty()) {
      // The lock covers both the lookup and the use of the returned pointer, and the block ends
      // before _rem is called, so the removal does not run with this lock held.
      kiv::common::RWMutexReadLock rd(mStorage->mFsMutex, __FUNCTION__,
                                      __FILE__, __LINE__);
      mStorage->GetFileSystemById(9)->SetString("s3credentials", s3, false);
    }

    kiv::test::LogWatch logs;
    const std::string keys = "&mgm.fsid=9&mgm.fid=" + Hex(fid) +
                             "&mgm.localprefix=" + prefix;
    XrdOucEnv env(keys.c_str());
    XrdOucErrInfo error;
    std::string report;
    EXPECT_EQ(gOFS._rem("/DELETION", error, nullptr, &env, nullptr, 0, 0,
                        true, &report), 0) << error.getErrText();
    EXPECT_FALSE(fsys::exists(local)) << fid;
    EXPECT_NE(report.find("&fxid=" + Hex(fid) + "&fsid=9&"), std::string::npos);
    // "remote replica" is 14 bytes long, so the size in the report must have been obtained from
    // the remote file before it was removed.
    EXPECT_NE(report.find("&dsize=14&"), std::string::npos) << report;
    EXPECT_TRUE(logs.Has(LOG_INFO, "fstpath=" + prefix + "/00000000/" +
                         Hex(fid)));
    // The path may be logged, but the secret half of the credentials must not appear in any
    // collected message. The check only means something in the second round, where they are set.
    EXPECT_EQ(logs.Dump().find("SECRETKEY"), std::string::npos);
  }
}

//------------------------------------------------------------------------------
// A manager that accepts the connection and never answers it: the client's
// socket times out (its code 103, "manager not ready"). The query is tried
// five times with a two-second pause after each, then counts as "nothing
// to delete": nothing is queued and the call does not fail.
//------------------------------------------------------------------------------
#include <XrdCl/XrdClEnv.hh>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

namespace {

//! A loopback listener that takes connections and keeps them silent
class SilentManager {
public:
  // No port is set in the address, so the system picks a free one and getsockname reads it back.
  // If a step fails, the port stays 0 and no thread is started, which the test checks before using
  // the object.
  SilentManager()
  {
    mFd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);

    if (mFd < 0 || bind(mFd, (sockaddr*) &addr, sizeof(addr)) ||
        listen(mFd, 16) || getsockname(mFd, (sockaddr*) &addr, &len)) {
      return;
    }

    mPort = ntohs(addr.sin_port);
    mThread = std::thread([this] {
      while (true) {
        const int c = accept(mFd, nullptr, nullptr);

        if (c < 0) {
          return; // the listening socket was shut down
        }

        // Connections are kept open because closing them would give the client an end of
        // connection instead of silence. The vector needs no lock: only this thread touches it
        // until the destructor has joined the thread.
        mConns.push_back(c);
        ++mAccepted;
      }
    });
  }

  ~SilentManager()
  {
    if (mFd >= 0) {
      // On Linux this wakes the blocked accept() with an error, which ends the thread's loop. The
      // descriptor itself is closed only after the join, so the thread never calls accept() on a
      // closed or reused number.
      shutdown(mFd, SHUT_RDWR);
    }

    if (mThread.joinable()) {
      mThread.join();
    }

    for (int c : mConns) {
      close(c);
    }

    if (mFd >= 0) {
      close(mFd);
    }
  }

  int Port() const { return mPort; }
  int Accepted() const { return mAccepted; }

private:
  int mFd {-1};
  int mPort {0};
  std::thread mThread;
  std::vector<int> mConns;
  // Atomic because the test reads the count while the accepting thread may still be raising it.
  std::atomic<int> mAccepted {0};
};

} // namespace

TEST_F(RemovalNode, Query2DeleteOfAManagerThatIsNotReady)
{
  // the client gives up a silent connection after about a second
  XrdCl::Env* env = XrdCl::DefaultEnv::GetEnv();
  // These settings belong to the client library's environment for the whole process and are not
  // put back, so they also apply to tests that run later in the same process.
  env->PutInt("TimeoutResolution", 1);
  env->PutInt("ConnectionWindow", 1);
  env->PutInt("ConnectionRetry", 1);
  SilentManager mgm;
  ASSERT_GT(mgm.Port(), 0);
  gConfig.SetManager("127.0.0.1:" + std::to_string(mgm.Port()));
  {
    // The inner block releases the mutex before Query2Delete() is called.
    XrdSysMutexHelper lock(gConfig.Mutex);
    gConfig.FstQueue = "/kiv/node.test:1095/fst";
  }
  kiv::test::LogWatch logs;
  // The result is 0 although no answer ever came. Five pauses of two seconds make this call last
  // at least ten seconds, on top of the client's own time-outs.
  EXPECT_EQ(gOFS.Query2Delete(), 0);
  // RemovalNode's TearDown does not reset the manager, so it has to be done here, before the
  // checks.
  gConfig.SetManager("");
  EXPECT_EQ(logs.Count(LOG_INFO, "msg=\"retry query2delete in 2 seconds, MGM "
                                 "not ready\""),
            5u)
    << logs.Dump();
  EXPECT_FALSE(logs.Has(LOG_ERR, "msg=\"failed query request\""))
    << logs.Dump();
  // Only a lower bound is checked, since how often the client reconnects during the five tries is
  // up to the library.
  EXPECT_GE(mgm.Accepted(), 1);
  EXPECT_EQ(mStorage->GetNumDeletions(), 0u);
}
