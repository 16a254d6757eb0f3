// Records from the namespace kept in the key-value store: one file (with
// orphan quarantine and its published finding), the update after a scan and
// a whole file system, against the scripted key-value peer on a loopback
// port (it keeps records in the locality hash, as the store does).
#include "fst/TdrContactDetails.hh"
#include "fst/node/XrdFstOfs.hh"
#include "fst/filemd/FmdMgmHandler.hh"
#include "namespace/interface/MDException.hh"
#include "fst/storage/StorageService.hh"
#include "namespace/ns_telddb/persistency/RequestBuilder.hh"
#include "standin/libKivNsCommon/MetadataFetcher.hh"
#include "tclient/TClient.hh"
#include "tests/fst/filemd/KvPeers.hh"
#include "tests/fst/filemd/TestLog.hh"
#include "tests/fst/filemd/XattrDir.hh"
#include "tests/fst/filemd/resync_MgmPeer.hh"
#include "tests/fst/filemd/resync_TestStore.hh"

#include <gtest/gtest.h>

#include <sys/xattr.h>

#include <filesystem>
#include <functional>
#include <future>

using kiv::common::FmdHelper;
using kiv::test::LogWatch;
using kiv::test::ResyncTestStore;
namespace fs = std::filesystem;

namespace {

class TdrResyncTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    const std::string err = mPeer.Start(PeerOptions());
    ASSERT_EQ(err, "");
    mClient = std::make_shared<tclient::TClient>(
                tclient::Members("127.0.0.1", mPeer.Port()), tclient::Options());
    kiv::fst::gOFS.Storage = &mStorage;
    kiv::fst::gOFS.mFsckTcli = mClient;
    mRoot = kiv::test::MakeXattrDir("kivtdr");

    if (mRoot.empty()) {
      char tmpl[] = "/tmp/kivtdr.XXXXXX";
      mRoot = mkdtemp(tmpl);
      mHasXattr = false;
    }

    fs::create_directories(mRoot + "/00000000");
    fs::create_directories(mRoot + "/.kivorphans");
  }

  virtual std::vector<std::string> PeerOptions() const { return {}; }

  void TearDown() override
  {
    kiv::fst::gOFS.Storage = nullptr;
    kiv::fst::gOFS.mFsckTcli.reset();
    std::error_code ec;
    fs::remove_all(mRoot, ec);
  }

  std::string Exec(const std::vector<std::string>& cmd)
  {
    auto reply = mClient->execute(tclient::EncodedRequest(cmd)).get();
    return reply && reply->str ? std::string(reply->str, reply->len) :
           (reply ? std::to_string(reply->integer) : "null");
  }

  //! Namespace record of fid in the store
  void PutNs(uint64_t fid, uint64_t size, std::vector<uint32_t> locations,
             uint32_t lid = 0x100112)
  {
    kiv::ns::FileMdProto p;
    p.set_id(fid);
    p.set_cont_id(44);
    p.set_size(size);
    p.set_layout_id(lid);
    p.set_uid(7);
    p.set_gid(8);
    p.set_checksum(std::string("\x01\x02\x03\x04\x05", 5));

    for (auto l : locations) {
      p.add_locations(l);
    }

    PutNsValue(fid, kiv::MetadataFetcher::frameRecord(p.SerializeAsString()));
  }

  void PutNsValue(uint64_t fid, const std::string& value)
  {
    Exec({"LHSET", kiv::RequestBuilder::sFileKey, std::to_string(fid), "1",
          value});
  }

  std::string DataFile(uint64_t fid, const std::string& content = "data")
  {
    char name[32];
    snprintf(name, sizeof(name), "%08llx", (unsigned long long) fid);
    const std::string path = mRoot + "/00000000/" + name;
    std::ofstream(path) << content;
    return path;
  }

  kiv::test::SpawnedKvPeer mPeer;
  std::shared_ptr<tclient::TClient> mClient;
  kiv::fst::Storage mStorage {"", kiv::fst::Storage::NoThreads{}};
  std::string mRoot;
  bool mHasXattr = true;
};

} // namespace

TEST_F(TdrResyncTest, NoClientChangesNothing)
{
  ResyncTestStore store;
  store.PutDiskRecord(5, 1, 10);
  const std::string path = DataFile(5);
  LogWatch log;
  EXPECT_EQ(store.ResyncFileFromTdr(5, 1, path, nullptr), EINVAL);
  EXPECT_EQ(store.Rec(5, 1).mgmsize(), FmdHelper::UNDEF);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(log.Has(LOG_NOTICE, "fxid=00000005 fsid=1"));
}

TEST_F(TdrResyncTest, OneFileOutcomes)
{
  const uint64_t U = FmdHelper::UNDEF;
  struct Case {
    const char* name;
    uint64_t ns_size;          // namespace size
    std::vector<uint32_t> loc; // namespace locations
    bool local;                // a record seen on disk exists
    int64_t local_lerr;        // its layout error
    int64_t lerr;              // layout error afterwards
    uint64_t disksize;         // afterwards
  } cases[] = {
    {"registered and on disk", 100, {1, 3}, true, 0, 0, 100},
    {"missing stays missing while the manager expects data", 100, {1}, true,
     FmdHelper::kMissing, FmdHelper::kMissing, 100},
    {"size 0 clears missing", 0, {1}, true, FmdHelper::kMissing, 0, 100},
    {"never seen on disk: missing", 100, {1}, false, 0, FmdHelper::kMissing,
     U},
    {"listed elsewhere", 100, {2}, true, 0, FmdHelper::kUnregistered, 100},
  };
  uint64_t fid = 0x40;

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++fid;
    ResyncTestStore store;
    PutNs(fid, c.ns_size, c.loc);

    if (c.local) {
      store.PutDiskRecord(fid, 1, 100, c.local_lerr);
    }

    ASSERT_EQ(store.ResyncFileFromTdr(fid, 1, DataFile(fid), mClient), 0);
    const auto& r = store.Rec(fid, 1);
    EXPECT_EQ(r.layouterror(), c.lerr);
    EXPECT_EQ(r.disksize(), c.disksize);
    EXPECT_EQ(r.mgmsize(), c.ns_size);
    EXPECT_EQ(r.mgmchecksum(), "01020304");
    EXPECT_EQ(r.cid(), 44u);
    EXPECT_EQ(r.uid(), 7u);
  }
}

TEST_F(TdrResyncTest, StoreErrorsOtherThanNotFoundSkipTheFile)
{
  const std::string good = [] {
    kiv::ns::FileMdProto p;
    p.set_id(9);
    p.set_size(5);
    return kiv::MetadataFetcher::frameRecord(p.SerializeAsString());
  }();
  std::string bad_crc = good;
  bad_crc[0] ^= 1;
  const std::pair<const char*, std::string> cases[] = {
    {"checksum mismatch", bad_crc},
    {"truncated", good.substr(0, good.size() - 4)},
    {"shorter than the header", "abc"},
  };

  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    ResyncTestStore store;
    PutNsValue(9, value);
    const std::string path = DataFile(9);
    LogWatch log;
    EXPECT_EQ(store.ResyncFileFromTdr(9, 1, path, mClient), EIO);
    EXPECT_FALSE(store.Has(9, 1));
    EXPECT_TRUE(fs::exists(path));
    EXPECT_TRUE(log.Has(LOG_ERR, "msg=\"skip file update due to TDR error\""))
        << log.Dump();
  }

  // the record that frames correctly is read
  EXPECT_TRUE(kiv::MetadataFetcher::parseRecord(good, *std::make_unique<
              kiv::ns::FileMdProto>()).empty());
}

TEST_F(TdrResyncTest, OrphanIsQuarantinedAndPublished)
{
  ResyncTestStore store;
  store.PutDiskRecord(0x77, 1, 4, FmdHelper::kMissing | FmdHelper::kUnregistered);
  const std::string path = DataFile(0x77);
  LogWatch log;
  EXPECT_EQ(store.ResyncFileFromTdr(0x77, 1, path, mClient), ENOENT);
  EXPECT_EQ(store.Rec(0x77, 1).layouterror(), FmdHelper::kOrphan);
  const std::string orphan = mRoot + "/.kivorphans/00000077";
  EXPECT_FALSE(fs::exists(path));
  ASSERT_TRUE(fs::exists(orphan));

  if (mHasXattr) {
    char buf[4096];
    const ssize_t n = getxattr(orphan.c_str(), "user.kiv.orphaned", buf,
                               sizeof(buf));
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, n), path);
  }

  EXPECT_EQ(Exec({"SISMEMBER", "fsck:orphans_n", "119:1"}), "1");
  EXPECT_TRUE(log.Has(LOG_ERR, "msg=\"failed to get metadata from TDR:"));
  EXPECT_FALSE(log.Has(LOG_ERR, "skip file update"));
}

TEST_F(TdrResyncTest, ScanUpdateMarksVanishedFilesWithData)
{
  struct Case {
    const char* name;
    uint64_t ns_size;
    bool on_disk;
    int64_t lerr;
  } cases[] = {
    {"on disk", 4, true, 0},
    {"vanished with data: missing", 4, false, FmdHelper::kMissing},
    {"vanished, zero size: unmarked", 0, false, 0},
  };
  uint64_t fid = 0x90;

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++fid;
    ResyncTestStore store;
    PutNs(fid, c.ns_size, {1});
    store.PutDiskRecord(fid, 1, c.ns_size);
    std::string path = DataFile(fid, std::string(c.ns_size, 'x'));

    if (!c.on_disk) {
      fs::remove(path);
    }

    store.UpdateWithScanInfo(fid, 1, path, c.ns_size, "0a0b0c0d", mClient);
    const auto& r = store.Rec(fid, 1);
    EXPECT_EQ(r.layouterror(), c.lerr);
    EXPECT_EQ(r.mgmsize(), c.ns_size);

    if (c.on_disk) {
      EXPECT_EQ(r.diskchecksum(), "0a0b0c0d");
    }
  }
}

TEST_F(TdrResyncTest, WholeFileSystem)
{
  const uint32_t fsid = 1;
  const uint64_t U = FmdHelper::UNDEF;
  const std::string key = kiv::RequestBuilder::keyFilesystemFiles(fsid);
  EXPECT_EQ(key, "fsview:1:files");
  std::vector<std::string> sadd = {"SADD", key, "notanumber", "12x"};

  for (uint64_t fid = 1; fid <= 2500; ++fid) {
    sadd.push_back(std::to_string(fid));

    if (fid % 25 != 0) { // every 25th file is unknown to the namespace
      PutNs(fid, fid, {fsid});
    }
  }

  Exec(sadd);
  ResyncTestStore store;

  // the first 1000 files have records the store refuses to update
  for (uint64_t fid = 1; fid <= 1000; ++fid) {
    store.PutDiskRecord(fid, fsid, fid, FmdHelper::kOrphan);
    store.mFailPuts.insert(fid);
  }

  // a replica seen on disk that the namespace does not list
  store.PutDiskRecord(9999, fsid, 3, FmdHelper::kOrphan);
  store.mSyncing[fsid] = true;
  LogWatch log;
  kiv::TdrContactDetails contact(tclient::Members("127.0.0.1", mPeer.Port()),
                                 "");
  ASSERT_TRUE(store.ResyncAllFromTdr(contact, fsid));
  EXPECT_FALSE(store.mSyncing.at(fsid));
  EXPECT_TRUE(log.Has(LOG_INFO, "msg=\"resyncing 2500 files for file_system 1\""));
  EXPECT_TRUE(log.Has(LOG_INFO, "msg=\"fsid=1 resynced 2500/2500 files at a "
                      "rate of"));
  EXPECT_TRUE(log.Has(LOG_ERR, "msg=\"failed to convert fid entry\" "
                      "data=\"notanumber\""));
  EXPECT_TRUE(log.Has(LOG_ERR, "data=\"12x\""));
  EXPECT_EQ(log.Count(LOG_ERR, "msg=\"failed to update fmd with tdr info\""),
            1000u);
  EXPECT_EQ(log.Count(LOG_ERR, "msg=\"failed to get metadata from TDR:"),
            100u);

  for (uint64_t fid = 1; fid <= 2500; ++fid) {
    ASSERT_TRUE(store.Has(fid, fsid)) << fid;
    const auto& r = store.Rec(fid, fsid);

    if (fid <= 1000) {
      // refused: the disk pass state with the manager view forgotten
      EXPECT_EQ(r.layouterror(), FmdHelper::kOrphan) << fid;
      EXPECT_EQ(r.mgmsize(), U) << fid;
    } else if (fid % 25 == 0) {
      EXPECT_EQ(r.layouterror(), FmdHelper::kOrphan | FmdHelper::kMissing)
          << fid;
    } else {
      EXPECT_EQ(r.layouterror(), FmdHelper::kMissing) << fid;
      EXPECT_EQ(r.mgmsize(), fid) << fid;
      EXPECT_EQ(r.locations(), "1") << fid;
    }
  }

  EXPECT_EQ(store.Rec(9999, fsid).layouterror(), FmdHelper::kOrphan);
  EXPECT_EQ(store.Rec(9999, fsid).disksize(), 3u);
  // nothing was moved or published by the full pass
  EXPECT_EQ(Exec({"EXISTS", "fsck:orphans_n"}), "0");
}

TEST_F(TdrResyncTest, WholeFileSystemResetFailure)
{
  ResyncTestStore store;
  store.mFailReset = true;
  store.mSyncing[3] = true;
  kiv::TdrContactDetails contact(tclient::Members("127.0.0.1", mPeer.Port()),
                                 "");
  LogWatch log;
  EXPECT_FALSE(store.ResyncAllFromTdr(contact, 3));
  EXPECT_FALSE(store.mSyncing.at(3));
  EXPECT_TRUE(log.Has(LOG_ERR, "failed to reset the mgm info before resyncing"));
}

namespace {

//! A store that does not speak the locality-hash commands (a plain server,
//! a wrong endpoint): the records it holds in a plain hash of the same name
//! are never read in their place.
class TdrPlainStoreTest : public TdrResyncTest {
protected:
  std::vector<std::string> PeerOptions() const override
  {
    return {"--no-locality-hash"};
  }

  void PutPlain(uint64_t fid, uint64_t size, uint32_t location)
  {
    kiv::ns::FileMdProto p;
    p.set_id(fid);
    p.set_cont_id(44);
    p.set_size(size);
    p.set_layout_id(0x100112);
    p.add_locations(location);
    Exec({"HSET", kiv::RequestBuilder::sFileKey, std::to_string(fid),
          kiv::MetadataFetcher::frameRecord(p.SerializeAsString())});
  }
};

} // namespace

TEST_F(TdrPlainStoreTest, UnknownCommandIsAFailedFetchNotAMissingFile)
{
  // Only in the plain hash: a fallback read would find it and mark it
  // registered, a "not found" would quarantine the unlisted one.
  PutPlain(0x31, 4, 1);
  ASSERT_EQ(Exec({"LHGET", kiv::RequestBuilder::sFileKey, "49"})
            .rfind("ERR unknown command", 0), 0u);

  for (uint64_t fid : {0x31, 0x32}) {
    SCOPED_TRACE(fid);
    ResyncTestStore store;
    store.PutDiskRecord(fid, 1, 4, FmdHelper::kOrphan);
    const std::string path = DataFile(fid);
    LogWatch log;
    const int rc = store.ResyncFileFromTdr(fid, 1, path, mClient);
    EXPECT_NE(rc, 0);
    EXPECT_NE(rc, ENOENT);
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(store.Rec(fid, 1).mgmsize(), FmdHelper::UNDEF);
    EXPECT_TRUE(log.Has(LOG_ERR, "msg=\"skip file update due to TDR error\""))
        << log.Dump();
    // the scan update stops there as well: nothing marked, nothing moved
    store.UpdateWithScanInfo(fid, 1, path, 4, "0a0b0c0d", mClient);
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(store.Rec(fid, 1).layouterror(), FmdHelper::kOrphan);
  }

  EXPECT_EQ(Exec({"EXISTS", "fsck:orphans_n"}), "0");
}

// The whole pass after the disk pass (every data file flagged orphan): the
// store fails every fetch, so the pass fails, clears the syncing mark, and
// leaves no record flagged orphan.
TEST_F(TdrPlainStoreTest, WholeFileSystemFailsWithoutFlaggingOrphans)
{
  const uint32_t fsid = 1;
  std::vector<std::string> sadd = {"SADD",
                                   kiv::RequestBuilder::keyFilesystemFiles(fsid)
                                  };
  ResyncTestStore store;

  for (uint64_t fid = 1; fid <= 30; ++fid) {
    sadd.push_back(std::to_string(fid));
    PutPlain(fid, 4, fsid);
    store.PutDiskRecord(fid, fsid, 4, FmdHelper::kOrphan);
  }

  Exec(sadd);
  store.mSyncing[fsid] = true;
  kiv::TdrContactDetails contact(tclient::Members("127.0.0.1", mPeer.Port()),
                                 "");
  LogWatch log;
  EXPECT_FALSE(store.ResyncAllFromTdr(contact, fsid));
  EXPECT_FALSE(store.mSyncing.at(fsid));

  for (uint64_t fid = 1; fid <= 30; ++fid) {
    const auto& r = store.Rec(fid, fsid);
    EXPECT_EQ(r.layouterror() & FmdHelper::kOrphan, 0) << fid;
    EXPECT_EQ(r.disksize(), 4u) << fid;
  }

  EXPECT_EQ(log.Count(LOG_ERR, "msg=\"failed to get metadata from TDR:"), 30u);
}

// A failed listing of the file system's ids: the pass fails at once, no
// record keeps the orphan mark of the disk pass, and the manager view is not
// forgotten.
TEST_F(TdrResyncTest, WholeFileSystemListingFailure)
{
  const uint32_t fsid = 1;
  // the set key holds a plain value: the set scan gets an error reply
  Exec({"SET", kiv::RequestBuilder::keyFilesystemFiles(fsid), "text"});
  ResyncTestStore store;
  store.PutDiskRecord(0x5, fsid, 4, FmdHelper::kOrphan);
  FmdHelper f(0x6, fsid);
  f.mProtoFmd.set_disksize(4);
  f.mProtoFmd.set_mgmsize(4);
  f.mProtoFmd.set_layouterror(FmdHelper::kOrphan);
  ASSERT_TRUE(store.LocalPutFmd(0x6, fsid, f));
  store.mSyncing[fsid] = true;
  kiv::TdrContactDetails contact(tclient::Members("127.0.0.1", mPeer.Port()),
                                 "");
  LogWatch log;
  EXPECT_FALSE(store.ResyncAllFromTdr(contact, fsid));
  EXPECT_FALSE(store.mSyncing.at(fsid));
  EXPECT_EQ(store.Rec(0x5, fsid).layouterror(), 0);
  EXPECT_EQ(store.Rec(0x6, fsid).layouterror(), 0);
  EXPECT_EQ(store.Rec(0x6, fsid).mgmsize(), 4u);
  EXPECT_TRUE(log.Has(LOG_ERR, "msg=\"failed to list the files of the file "
                      "system\"")) << log.Dump();
}

// Damaged values among good ones: the good files are resynced, the pass
// reports failure, and the files whose fetch failed keep their record
// without the orphan mark.
TEST_F(TdrResyncTest, WholeFileSystemWithDamagedValues)
{
  const uint32_t fsid = 1;
  std::vector<std::string> sadd = {"SADD",
                                   kiv::RequestBuilder::keyFilesystemFiles(fsid)
                                  };
  ResyncTestStore store;

  for (uint64_t fid = 1; fid <= 20; ++fid) {
    sadd.push_back(std::to_string(fid));

    if (fid % 5 == 0) {
      PutNsValue(fid, "damaged");
    } else {
      PutNs(fid, 4, {fsid});
    }

    store.PutDiskRecord(fid, fsid, 4, FmdHelper::kOrphan);
  }

  Exec(sadd);
  kiv::TdrContactDetails contact(tclient::Members("127.0.0.1", mPeer.Port()),
                                 "");
  EXPECT_FALSE(store.ResyncAllFromTdr(contact, fsid));

  for (uint64_t fid = 1; fid <= 20; ++fid) {
    const auto& r = store.Rec(fid, fsid);
    EXPECT_EQ(r.layouterror(), 0) << fid;
    EXPECT_EQ(r.mgmsize(), fid % 5 == 0 ? FmdHelper::UNDEF : 4u) << fid;
  }
}

// Whatever leaves a pending fetch (a namespace error, a broken promise of
// the client, any other exception) is a failed fetch with an error number;
// only a missing record is ENOENT.
TEST(NsFetchWait, EveryExceptionIsAFailedFetch)
{
  using kiv::fst::FmdMgmHandler;
  struct Case {
    const char* name;
    std::function<void(std::promise<kiv::ns::FileMdProto>&)> fill;
    int rc;
  } cases[] = {
    {"record", [](auto& p) {
        kiv::ns::FileMdProto r;
        r.set_id(7);
        r.set_size(3);
        p.set_value(r);
      }, 0},
    {"not found", [](auto& p) {
        p.set_exception(std::make_exception_ptr(kiv::MDException(ENOENT,
                        "gone")));
      }, ENOENT},
    {"store error", [](auto& p) {
        p.set_exception(std::make_exception_ptr(kiv::MDException(EFAULT,
                        "ERR unknown command")));
      }, EFAULT},
    {"other exception", [](auto& p) {
        p.set_exception(std::make_exception_ptr(std::runtime_error("x")));
      }, EIO},
    {"broken promise", nullptr, EIO},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::future<kiv::ns::FileMdProto> fut;
    {
      std::promise<kiv::ns::FileMdProto> p;
      fut = p.get_future();

      if (c.fill) {
        c.fill(p);
      }
    }
    FmdHelper fmd(0, 0);
    std::string err;
    EXPECT_EQ(FmdMgmHandler::WaitNsRecord(fut, 7, fmd, err), c.rc);

    if (c.rc == 0) {
      EXPECT_EQ(fmd.mProtoFmd.fid(), 7u);
      EXPECT_EQ(fmd.mProtoFmd.mgmsize(), 3u);
    } else {
      EXPECT_FALSE(err.empty());
    }
  }
}
