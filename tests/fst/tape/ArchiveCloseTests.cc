// Archive queueing at the close of an upload, with the file object run in
// process (manager calls recorded): which uploads are handed to tape, the
// failure road (archive-failed event with the Base64 reason, replica removed
// and dropped, client text), and the notification's time-out road against a
// loopback listener that never answers.
#include "fst/ArchiveNotification.hh"
#include "fst/Config.hh"
#include "fst/XrdFstOfsFile.hh"
#include "standin/libKivCommon/SymKey.hh"
#include "tests/fst/filemd/MemFmdHandler.hh"

#include <XrdSec/XrdSecEntity.hh>
#include <XrdSys/XrdSysError.hh>
#include <XrdSys/XrdSysLogger.hh>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

extern XrdSysError OfsEroute;

namespace {

struct ErrorRouteLogger : ::testing::Environment {
  // Test environments are set up before the first test, so the error route has its logger by the
  // time a file object reports through it.
  void SetUp() override { OfsEroute.logger(&mLogger); }
  XrdSysLogger mLogger;
};
// The variable exists for its initializer, which registers the environment during static
// initialization, before the tests are run. The framework takes ownership of the object.
const auto* sLoggerEnv =
  ::testing::AddGlobalTestEnvironment(new ErrorRouteLogger);

using kiv::fst::DataRoadServices;
using kiv::fst::NodeFsView;
using kiv::fst::XrdFstOfs;
using kiv::fst::XrdFstOfsFile;
using kiv::fst::gConfig;
using kiv::fst::gOFS;

constexpr uint32_t kFsid = 7;
// The same id appears in several forms below: 1234 in the capability and events, 00001234 in the
// replica name and the drop request, and decimal 4660 in the entity tag.
constexpr uint64_t kFid = 0x1234;
const char* kNotConfigured = "you are running proto wf jobs without "
                             "specifying fstofs.protowfendpoint or "
                             "fstofs.protowfresource in the FST config file";

// One recorded call to the manager: the query text and the connection settings it was sent with.
struct Query {
  std::string opaque;
  uint16_t timeout;
  bool pool;
  bool retry;
};

// Runs real open, write and close calls on a file object while the services around it are
// replaced: the capability comes from mCap, manager calls land in mQueries, and file system 7
// lives in mRoot.
class ArchiveClose : public ::testing::Test {
protected:
  void SetUp() override
  {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    mRoot = std::string(KIV_TAPE_TEST_DIR) + "/" + info->name();
    // Clears what an interrupted earlier run may have left, so that a replica found later was
    // written by this test.
    std::filesystem::remove_all(mRoot);
    std::filesystem::create_directories(mRoot);
    mStore = std::make_shared<kiv::test::MemFmdHandler>();
    gOFS.mFmdHandler = mStore;
    // Services() gives a reference to a table shared by all file objects, so a copy is kept before
    // entries are replaced. The new entries capture this fixture and must be gone before it is
    // destroyed.
    mSaved = XrdFstOfsFile::Services();
    auto& s = XrdFstOfsFile::Services();
    s.extractCapability = [this](const kiv::fst::OpaqueEnv&,
    std::unique_ptr<kiv::fst::OpaqueEnv>& out) {
      // Ignores the sealed capability in the query and parses mCap instead, which is why Upload()
      // can send dummy cap.sym and cap.msg values. mCap is read at call time, so a test sets it
      // before the upload.
      out = std::make_unique<kiv::fst::OpaqueEnv>(
              kiv::fst::OpaqueEnv::EnvForm(mCap));
      return 0;
    };
    s.callManager = [this](XrdOucErrInfo*, const char*, const char*,
                           const std::string & q, std::string*,
                           uint16_t timeout, bool pool, bool retry) {
      mQueries.push_back({q, timeout, pool, retry});
      // Every manager call succeeds, so a failing upload can't be blamed on the manager.
      return 0;
    };
    s.fileSystem = [this](uint32_t fsid) -> std::optional<NodeFsView> {
      if (fsid == kFsid) {
        return NodeFsView{mRoot, false, "rw"};
      }

      return std::nullopt;
    };
    s.fsRegistered = nullptr;
    mClient.tident = "alice.1:7@client.example.org";
    mClient.name = const_cast<char*>("alice");
    mClient.host = const_cast<char*>("client.example.org");
    XrdSysMutexHelper lock(gConfig.Mutex);
    // With endpoint and resource both empty, a close that has to be queued for tape fails with the
    // kNotConfigured text before it reaches any service.
    gConfig.ProtoWFEndpoint.clear();
    gConfig.ProtoWFResource.clear();
  }

  void TearDown() override
  {
    XrdFstOfsFile::Services() = mSaved;
    gOFS.mFmdHandler.reset();
    std::filesystem::remove_all(mRoot);
  }

  // The default extra marks the directory as tape-enabled; passing an empty string leaves that
  // mark out.
  std::string Cap(const std::string& extra = "&tapeenabled=1",
                  const std::string& manager = "127.0.0.1:1094")
  {
    std::string cap = "mgm.path=/kiv/tape/f1&mgm.fid=1234&mgm.cid=5"
                      "&mgm.sec=krb5|alice|client|||||&mgm.lid=2"
                      "&mgm.ruid=1000&mgm.rgid=1000&mgm.uid=1000&mgm.gid=1000"
                      "&mgm.fsid=7&mgm.bookingsize=0&mgm.access=create";

    if (!manager.empty()) {
      cap += "&mgm.manager=" + manager;
    }

    return cap + extra;
  }

  //! Event keys of a synchronous close event of a tape-enabled directory
  static std::string SyncEvent(const std::string& workflow = "default")
  {
    // Two extended attributes, joined by ";;;", travel as one Base64 value.
    const std::string attrs = kiv::common::SymKey::Base64Encode(
                                "sys.archive.file_id=77;;;user.color=blue");
    return "&mgm.event=sync::closew&mgm.workflow=" + workflow +
           "&mgm.instance=kivtest&mgm.owner_uid=1000&mgm.owner_gid=1000"
           "&mgm.requestor=alice&mgm.requestorgroup=users&mgm.attributes=" +
           attrs;
  }

  // Returns the result of close(), where an upload is either committed or handed to tape. If the
  // open fails, its code is returned and nothing is written.
  int Upload(const std::string& data, const std::string& opaque)
  {
    XrdFstOfsFile f("alice.1:7@client");
    const std::string o = "cap.sym=abc&cap.msg=def&mgm.logid=tape-log" + opaque;
    int rc = f.open("/kiv/tape/f1", SFS_O_CREAT | SFS_O_RDWR, 0644, &mClient,
                    o.c_str());

    if (rc) {
      // ASSERT macros need a void function, so the failure is recorded by hand before returning.
      ADD_FAILURE() << "open: " << f.error.getErrText();
      return rc;
    }

    EXPECT_EQ(f.write(0, data.data(), data.size()),
              static_cast<int>(data.size()));
    rc = f.close();
    // The error text and entity tag are copied out because the file object ends with this
    // function.
    mLastText = f.error.getErrText();
    mEtag = f.mEtag;
    return rc;
  }

  std::string ReplicaPath() const { return mRoot + "/00000000/00001234"; }

  //! The recorded queries holding needle
  std::vector<Query> With(const std::string& needle) const
  {
    std::vector<Query> out;

    for (const auto& q : mQueries) {
      // This is a plain substring match, so a needle without a closing "&" also matches longer
      // values.
      if (q.opaque.find(needle) != std::string::npos) {
        out.push_back(q);
      }
    }

    return out;
  }

  std::string mRoot;
  std::shared_ptr<kiv::test::MemFmdHandler> mStore;
  DataRoadServices mSaved;
  std::string mCap;
  std::vector<Query> mQueries;
  XrdSecEntity mClient {"krb5"};
  std::string mLastText;
  std::string mEtag;
};

} // namespace

TEST_F(ArchiveClose, NoServiceConfiguredFailsTheUploadAndReportsIt)
{
  mCap = Cap();
  // Open and write succeed; it is the close that fails, because the upload must be queued for tape
  // and no service is configured.
  EXPECT_NE(Upload("tape bytes", SyncEvent()), 0);
  const std::string reason = std::string("reason=\"") + kNotConfigured + "\"";
  EXPECT_NE(mLastText.find("store file - file has been cleaned because of a "
                           "queueing to archive error; " + reason),
            std::string::npos) << mLastText;
  EXPECT_FALSE(std::filesystem::exists(ReplicaPath()));
  // the manager hears the failure with the reason in Base64, on the pooled
  // connection of a synchronous event, 30 s, no retry
  const auto ev = With("mgm.event=sync::archive_failed");
  ASSERT_EQ(ev.size(), 1u);
  // The whole query is compared, so a change in the order of its keys fails here too.
  EXPECT_EQ(ev[0].opaque, "/?mgm.pcmd=event&mgm.fid=1234&mgm.logid=vyl"
            "&mgm.event=sync::archive_failed&mgm.workflow=default"
            "&mgm.path=/dummy_path&mgm.ruid=0&mgm.rgid=0&mgm.errmsg=" +
            kiv::common::SymKey::Base64Encode(kNotConfigured));
  EXPECT_EQ(ev[0].timeout, 30);
  EXPECT_TRUE(ev[0].pool);
  EXPECT_FALSE(ev[0].retry);
  // dropped everywhere, never committed, no close event
  EXPECT_EQ(With("mgm.pcmd=drop&mgm.fsid=7&mgm.fid=00001234&mgm.dropall=1")
            .size(), 1u);
  EXPECT_TRUE(With("mgm.pcmd=commit").empty());
  EXPECT_TRUE(With("mgm.event=sync::closew").empty());
}

TEST_F(ArchiveClose, UploadsThatAreNotHandedToTapeCommit)
{
  struct Case {
    const char* name;
    std::string cap;
    std::string opaque;
    const char* event;
  } cases[] = {
    {"directory not tape-enabled", Cap(""), SyncEvent(), "sync::closew"},
    {"asynchronous close event", Cap(), "&mgm.event=closew", "closew"},
    {"no close event", Cap(), "", nullptr},
    {"retrieve workflow", Cap(), SyncEvent("retrieve_written"), "sync::closew"},
  };

  // Each case lacks one condition for queueing: the tape mark, a synchronous event, any event at
  // all, or a workflow that isn't a retrieve. No archive service is configured, so a wrongly
  // queued upload would fail its close as in the test above.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the calls of this round may be counted below.
    mQueries.clear();
    mCap = c.cap;
    ASSERT_EQ(Upload("tape bytes", c.opaque), 0) << mLastText;
    EXPECT_TRUE(std::filesystem::exists(ReplicaPath()));
    EXPECT_EQ(With("mgm.pcmd=commit").size(), 1u);
    EXPECT_TRUE(With("sync::archive_failed").empty());
    EXPECT_TRUE(With("mgm.pcmd=drop").empty());

    if (c.event) {
      const auto ev = With(std::string("mgm.event=") + c.event + "&");
      ASSERT_EQ(ev.size(), 1u);
      // Nothing was queued, so the close event has no archive request id to pass on.
      EXPECT_EQ(ev[0].opaque.find("mgm.archive_req_id"), std::string::npos);
    }

    // the entity tag of an Adler-32 upload: decimal id and checksum
    EXPECT_EQ(mEtag, "\"4660:" + mStore->mRecords.at({kFid, kFsid}).checksum() +
              "\"");
    // The replica and its metadata record are removed so that the next case creates the file
    // afresh under the same id.
    std::filesystem::remove(ReplicaPath());
    mStore->mRecords.clear();
  }
}

TEST_F(ArchiveClose, NoManagerNameFailsWithoutEvent)
{
  // the open refuses a capability without manager, so only a node without
  // manager alias and a capability that lost its manager reach this road
  ASSERT_TRUE(gOFS.mMgmAlias.empty());
  XrdFstOfsFile f("alice.1:7@client");
  // The file is never opened. Its capability is put in place by hand, holding a path but no
  // manager, and QueueForArchiving() is called directly.
  f.mCapOpaque = std::make_unique<kiv::fst::OpaqueEnv>(
                   kiv::fst::OpaqueEnv::EnvForm("mgm.path=/kiv/tape/f1"));
  struct stat st {};
  std::string errmsg, reqid;
  EXPECT_FALSE(f.QueueForArchiving(st, errmsg, reqid));
  EXPECT_EQ(errmsg, "cannot determine the manager of the file");
  EXPECT_TRUE(reqid.empty());
  // Without a manager there is nowhere to report the failure, so no event may have been sent
  // either.
  EXPECT_TRUE(mQueries.empty());
}

namespace {

//! Loopback TCP listener that accepts connections and never answers.
class SilentListener {
public:
  SilentListener()
  {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero here, so the kernel picks a free one; getsockname() below reads it
    // back in network byte order.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(fd, 16);
    socklen_t l = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
    // The thread starts last, once fd is set. It captures this, so the object must stay at its
    // address until the destructor has joined the thread.
    th = std::thread([this] {
      while (true) {
        int c = accept(fd, nullptr, nullptr);

        if (c < 0) {
          break;
        }

        // Accepted sockets are kept open, because closing one would show the client an end of
        // connection instead of silence.
        held.push_back(c);
      }
    });
  }

  ~SilentListener()
  {
    // On Linux, shutdown wakes the thread blocked in accept(), which then fails and ends the loop.
    // close() alone could leave it blocked and the join below waiting forever.
    shutdown(fd, SHUT_RDWR);
    close(fd);
    // After the join nothing else touches held, so it can be read without a lock.
    th.join();

    for (int c : held) {
      close(c);
    }
  }

  int fd = -1;
  int port = 0;
  std::thread th;
  std::vector<int> held;
};

} // namespace

TEST(ArchiveTimeout, SilentServiceFailsAfterItsTimeoutWithTheClientText)
{
  // The default for real uploads is checked here, while the call below passes 2 seconds to keep
  // the test short.
  EXPECT_EQ(XrdFstOfsFile::msArchiveRequestTimeout, 120);
  SilentListener peer;
  ASSERT_GT(peer.port, 0);
  const std::string ep = "127.0.0.1:" + std::to_string(peer.port);
  vyl::xrd::Request req;
  req.mutable_notification()->mutable_file()->set_fid(0x1234);
  // A monotonic clock, so a change of the system time can't distort the measured wait.
  const auto start = std::chrono::steady_clock::now();
  auto r = kiv::fst::SendClosewNotification(ep, "/vyl", req, "/kiv/tape/f1", 2);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.rc, kiv::fst::kArchiveRefused);
  EXPECT_EQ(r.errmsg, "request to " + ep + " timed out after 2 seconds");
  EXPECT_TRUE(r.archive_req_id.empty());
  // it did wait for the time-out, not give up at once
  EXPECT_GE(waited, std::chrono::seconds(2));
  // the failure event carries the client's text
  EXPECT_EQ(kiv::fst::ArchiveFailedOpaque(0x1234, r.errmsg),
            "/?mgm.pcmd=event&mgm.fid=1234&mgm.logid=vyl"
            "&mgm.event=sync::archive_failed&mgm.workflow=default"
            "&mgm.path=/dummy_path&mgm.ruid=0&mgm.rgid=0&mgm.errmsg=" +
            kiv::common::SymKey::Base64Encode(r.errmsg));
}

// The id from the service is copied into the query of the close event. An "&" in it would add a
// key, as "42&mgm.path=/other" would add a second path, and "%26" could turn into "&" when
// decoded.
TEST(ArchiveResponse, RequestIdIsPassedOnOnlyWhenItCannotChangeTheEventQuery)
{
  struct Case {
    std::string id;
    bool passed;
  } cases[] = {
    {"42", true},
    {"a-b_c.d:E9", true},
    {"42&mgm.path=/other", false},
    {"42 43", false},
    {"id%26x", false},
  };

  for (const auto& c : cases) {
    vyl::xrd::Response rsp;
    rsp.set_type(vyl::xrd::Response::RSP_SUCCESS);
    (*rsp.mutable_xattr())["sys.vyl.objectstore.id"] = c.id;
    const auto r = kiv::fst::EvaluateClosewResponse(rsp, "/kiv/tape/f1");
    // A refused id doesn't fail the upload: the result is still 0, the id is empty and a log line
    // tells about it.
    EXPECT_EQ(r.rc, 0) << c.id;
    EXPECT_EQ(r.archive_req_id, c.passed ? c.id : "") << c.id;
    // The log line is empty exactly when the id was passed on.
    EXPECT_EQ(r.logline.empty(), c.passed) << c.id;
  }
}
