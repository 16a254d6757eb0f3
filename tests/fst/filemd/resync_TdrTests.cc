// Records from the namespace kept in the key-value store: one file (with
// orphan quarantine and its published finding), the update after a scan and
// a whole file system, against a real redis-server on a loopback port.
#include "fst/TdrContactDetails.hh"
#include "fst/XrdFstOfs.hh"
#include "fst/storage/Storage.hh"
#include "namespace/ns_telddb/persistency/RequestBuilder.hh"
#include "standin/libKivNsCommon/MetadataFetcher.hh"
#include "tclient/TClient.hh"
#include "tests/fst/filemd/TestLog.hh"
#include "tests/fst/filemd/XattrDir.hh"
#include "tests/fst/filemd/resync_MgmPeer.hh"
#include "tests/fst/filemd/resync_TestStore.hh"
#include "tests/peers/PortReservation.hh"

#include <gtest/gtest.h>

#include <sys/xattr.h>

#include <filesystem>

using kiv::common::FmdHelper;
using kiv::test::LogWatch;
using kiv::test::ResyncTestStore;
namespace fs = std::filesystem;

namespace {

//! redis-server on a free loopback port, stopped by its pid
class RedisServer {
public:
  std::string Start()
  {
    char tmpl[] = "/tmp/kiv_resync_redis.XXXXXX";

    if (!mkdtemp(tmpl)) {
      return "mkdtemp failed";
    }

    mDir = tmpl;
    mPort = mPortHold.port();
    const std::string port = std::to_string(mPort);
    mPid = fork();

    if (mPid == 0) {
      execlp("redis-server", "redis-server", "--port", port.c_str(), "--bind",
             "127.0.0.1", "--save", "", "--appendonly", "no", "--daemonize",
             "no", "--dir", mDir.c_str(), "--logfile", "redis.log",
             (char*) nullptr);
      _exit(127);
    }

    for (int i = 0; i < 500; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(mPort);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool up = false;

      if (connect(fd, (sockaddr*) &a, sizeof(a)) == 0) {
        char buf[16] = {};
        up = write(fd, "PING\r\n", 6) == 6 && read(fd, buf, 7) > 0 &&
             std::string(buf).rfind("+PONG", 0) == 0;
      }

      close(fd);

      if (up) {
        return "";
      }

      int status;

      if (waitpid(mPid, &status, WNOHANG) == mPid) {
        mPid = -1;
        return "redis-server ended at start";
      }

      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    return "redis-server did not answer";
  }

  ~RedisServer()
  {
    if (mPid > 0) {
      kill(mPid, SIGTERM);
      int status;
      waitpid(mPid, &status, 0);
    }

    if (!mDir.empty()) {
      std::error_code ec;
      fs::remove_all(mDir, ec);
    }
  }

  int Port() const { return mPort; }

private:
  std::string mDir;
  testpeers::PortReservation mPortHold; // held while the server runs
  int mPort = 0;
  pid_t mPid = -1;
};

class TdrResyncTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    const std::string err = mRedis.Start();
    ASSERT_EQ(err, "");
    mClient = std::make_shared<tclient::TClient>(
                tclient::Members("127.0.0.1", mRedis.Port()), tclient::Options());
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
    Exec({"HSET", kiv::RequestBuilder::sFileKey, std::to_string(fid), value});
  }

  std::string DataFile(uint64_t fid, const std::string& content = "data")
  {
    char name[32];
    snprintf(name, sizeof(name), "%08llx", (unsigned long long) fid);
    const std::string path = mRoot + "/00000000/" + name;
    std::ofstream(path) << content;
    return path;
  }

  RedisServer mRedis;
  std::shared_ptr<tclient::TClient> mClient;
  kiv::fst::Storage mStorage;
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
  kiv::TdrContactDetails contact(tclient::Members("127.0.0.1", mRedis.Port()),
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
  kiv::TdrContactDetails contact(tclient::Members("127.0.0.1", mRedis.Port()),
                                 "");
  LogWatch log;
  EXPECT_FALSE(store.ResyncAllFromTdr(contact, 3));
  EXPECT_FALSE(store.mSyncing.at(3));
  EXPECT_TRUE(log.Has(LOG_ERR, "failed to reset the mgm info before resyncing"));
}
