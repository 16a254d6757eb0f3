// Control queries against a real xrootd running the node plug-in with sss
// authentication: an sss client gets the replies, a client that
// authenticated with another protocol is refused with EPERM.
#include "tests/fst/node/NodeLauncher.hh"
#include "tests/peers/ServerStart.hh"

#include <gtest/gtest.h>

#include <sys/wait.h>

using kiv::test::NodeLauncher;

namespace {

//! Output and exit code of a command (no shell; argv only)
std::pair<int, std::string> RunCmd(const std::vector<std::string>& args)
{
  auto [status, out] = testpeers::RunCollectingOutput({.args = args});
  return {testpeers::ExitCode(status), out};
}

class ControlServer : public ::testing::Test {
protected:
  void SetUp() override
  {
    if (geteuid() != 0) {
      GTEST_SKIP() << "node tests need root";
    }

    mKeytab = mNode.Dir() + "/sss.keytab";
    auto [rc, out] = RunCmd({"sh", "-c", "xrdsssadmin -k kivnode -u bin "
                             "-g bin add '" + mKeytab + "' </dev/null"});
    ASSERT_EQ(rc, 0) << out;
    ASSERT_EQ(chown(mKeytab.c_str(), NodeLauncher::kNodeUid,
                    NodeLauncher::kNodeGid), 0);
    chmod(mKeytab.c_str(), 0600);

    if (mLaunchInSetUp) {
      Launch();
    }
  }

  //! Configure and start the node (tests that need more lines call it
  //! themselves after adding them)
  void Launch()
  {
    mNode.AddConfigLine("xrootd.seclib libXrdSec.so");
    mNode.AddConfigLine("sec.protocol sss -s " + mKeytab);
    mNode.AddConfigLine("sec.protocol unix");
    mNode.AddConfigLine("sec.protbind * sss unix");
    const std::string err = mNode.Start(KIV_NODE_PLUGIN);

    if (err == "exited") {
      FAIL() << "node refused to start:\n" << mNode.Output();
    }

    if (!err.empty()) {
      KIV_SERVER_DID_NOT_START(err);
    }
  }

  //! xrdfs query opaquefile as an sss client (or a unix one)
  std::pair<int, std::string> Query(const std::string& opaque, bool sss = true,
                                    const std::string& path = "/")
  {
    std::vector<std::string> args = {"env"};

    if (sss) {
      args.push_back("XrdSecPROTOCOL=sss");
      args.push_back("XrdSecSSSKT=" + mKeytab);
    } else {
      args.push_back("XrdSecPROTOCOL=unix");
    }

    args.insert(args.end(), {"xrdfs", mNode.HostPort(), "query", "opaquefile",
                             path + "?" + opaque
                            });
    return RunCmd(args);
  }

  NodeLauncher mNode;
  std::string mKeytab;
  bool mLaunchInSetUp {true};
};

} // namespace

TEST_F(ControlServer, NonSssClientsAreRefusedEveryCommand)
{
  for (const char* q : {"fst.pcmd=debug&fst.debug.level=info",
                        "fst.pcmd=fsck", "fst.pcmd=rtlog&mgm.rtlog.tag=err&"
                        "mgm.rtlog.lines=5", "fst.pcmd=clean_orphans&fst.fsid=0",
                        "fst.pcmd=getxattr&fst.getxattr.key=user.a&"
                        "fst.getxattr.path=/etc/passwd",
                        "fst.pcmd=resync&fst.resync.fsid=1&fst.resync.fxid=a&"
                        "fst.resync.force=0", "fst.pcmd=local_rename&"
                        "fst.rename.fsid=1&fst.rename.ofid=a&fst.rename.nfid=b"
                       }) {
    auto [rc, out] = Query(q, false);
    EXPECT_NE(rc, 0) << q << ": " << out;
    EXPECT_NE(out.find("needs sss authentication"), std::string::npos)
        << q << ": " << out;
    EXPECT_NE(out.find("3010"), std::string::npos) << q << ": " << out;
  }

  EXPECT_TRUE(mNode.WaitForText("only sss authenticated clients can trigger a "
                                "local rename", std::chrono::seconds(10)))
      << mNode.Output();
}

TEST_F(ControlServer, SssClientRepliesAndRefusals)
{
  {
    auto [rc, out] = Query("fst.pcmd=debug&fst.debug.level=warning");
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("OK"), std::string::npos) << out;
  }
  {
    auto [rc, out] = Query("fst.pcmd=debug&fst.debug.level=verbose");
    EXPECT_NE(rc, 0) << out;
    EXPECT_NE(out.find("unknown debug level <verbose>"), std::string::npos)
        << out;
  }
  {
    auto [rc, out] = Query("fst.pcmd=nosuchcommand");
    EXPECT_NE(rc, 0) << out;
    EXPECT_NE(out.find("execute FSctl command"), std::string::npos) << out;
  }
  {
    auto [rc, out] = Query("fst.pcmd=clean_orphans&fst.fsid=7a");
    EXPECT_NE(rc, 0) << out;
    EXPECT_NE(out.find("fsid is not numeric"), std::string::npos) << out;
  }
  {
    auto [rc, out] = Query("fst.pcmd=clean_orphans");
    EXPECT_NE(rc, 0) << out;
    EXPECT_NE(out.find("query missing fst.fsid key"), std::string::npos)
        << out;
  }
  {
    // no file system is registered: nothing to clean, success
    auto [rc, out] = Query("fst.pcmd=clean_orphans&fst.fsid=0");
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("OK"), std::string::npos) << out;
  }
  {
    // only paths under a registered storage path are read
    auto [rc, out] = Query("fst.pcmd=getxattr&fst.getxattr.key=user.a&"
                           "fst.getxattr.path=/etc/passwd");
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("ERROR"), std::string::npos) << out;
  }
  {
    auto [rc, out] = Query("fst.pcmd=getxattr&fst.getxattr.path=/x");
    EXPECT_NE(out.find("ERROR"), std::string::npos) << out;
  }
  {
    auto [rc, out] = Query("fst.pcmd=rtlog&mgm.rtlog.tag=silent&"
                           "mgm.rtlog.lines=5");
    EXPECT_NE(rc, 0) << out;
    EXPECT_NE(out.find("rtlog unknown tag"), std::string::npos) << out;
  }
  {
    auto [rc, out] = Query("fst.pcmd=rtlog&mgm.rtlog.tag=err");
    EXPECT_NE(out.find("rtlog illegal parameter"), std::string::npos) << out;
  }
  {
    auto [rc, out] = Query("fst.pcmd=rtlog&mgm.rtlog.tag=err&"
                           "mgm.rtlog.lines=50&mgm.rtlog.filter=<verbose>");
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("unknown debug level <verbose>"), std::string::npos)
        << out;
  }
  {
    auto [rc, out] = Query("fst.pcmd=resync&fst.resync.fsid=1");
    EXPECT_NE(out.find("resync missing arguments"), std::string::npos) << out;
  }
  {
    auto [rc, out] = Query("fst.pcmd=local_rename&fst.rename.fsid=1&"
                           "fst.rename.ofid=zz&fst.rename.nfid=b");
    EXPECT_NE(rc, 0) << out;
    EXPECT_NE(out.find("do local rename"), std::string::npos) << out;
  }
  {
    // a verification for a storage path the node did not register
    auto [rc, out] = Query("fst.pcmd=verify&mgm.access=verify&"
                           "mgm.localprefix=/etc&mgm.fid=1&mgm.fsid=1&"
                           "mgm.manager=m:1094&mgm.lid=2&mgm.cid=1");
    EXPECT_NE(rc, 0) << out;
    EXPECT_NE(out.find("verify refused"), std::string::npos) << out;
  }
}

TEST_F(ControlServer, OverlongPathIsRefused)
{
  const std::string longpath = "/" + std::string(16383, 'a');
  auto [rc, out] = Query("fst.pcmd=fsck", true, longpath);
  EXPECT_NE(rc, 0);
  EXPECT_NE(out.find("string too long"), std::string::npos) << out.substr(0,
      400);
}

TEST_F(ControlServer, LocateAnswersWithTheNodeAddress)
{
  auto [rc, out] = RunCmd({"env", "XrdSecPROTOCOL=sss", "XrdSecSSSKT=" +
                           mKeytab, "xrdfs", mNode.HostPort(), "locate",
                           "/some/file"
                          });
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find(":" + std::to_string(mNode.Port())), std::string::npos)
      << out;
}

TEST_F(ControlServer, DebugLevelQueryLineMasksCapabilityAndTokens)
{
  {
    auto [rc, out] = Query("fst.pcmd=debug&fst.debug.level=debug");
    ASSERT_EQ(rc, 0) << out;
  }
  // a deletion whose sealed capability and tokens must not reach the log
  Query("fst.pcmd=drop&cap.sym=SYMSECRETVALUE&cap.msg=MSGSECRETVALUE&"
        "authz=AUTHZSECRETVALUE&tpc.key=TPCSECRETVALUE&mgm.fid=2a");
  ASSERT_TRUE(mNode.WaitForText("extract capability failed for deletion",
                                std::chrono::seconds(20)))
    << mNode.Output();
  // the debug lines read back as the level allows: the query line is there,
  // masked, with the other keys of the opaque in clear
  auto [rc, out] = Query("fst.pcmd=rtlog&mgm.rtlog.tag=debug&"
                         "mgm.rtlog.lines=1000&mgm.rtlog.filter=cap.msg");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("msg=\"handle query\""), std::string::npos) << out;
  EXPECT_NE(out.find("cap.sym=<masked:14>&cap.msg=<masked:14>&"
                     "authz=<masked:16>&tpc.key=<masked:14>&mgm.fid=2a"),
            std::string::npos)
    << out;
  EXPECT_EQ(out.find("SECRETVALUE"), std::string::npos) << out;
  const std::string log = mNode.Output();
  EXPECT_NE(log.find("cap.msg=<masked:14>"), std::string::npos) << log;
  EXPECT_EQ(log.find("SECRETVALUE"), std::string::npos) << log;
}

//------------------------------------------------------------------------------
// A node with one booted file system and the scripted manager
//------------------------------------------------------------------------------
#include "fst/utils/FileId.hh"
#include "standin/libKivCommon/SymKey.hh"
#include "fst/filemd/FmdHelper.hh"
#include "tests/fst/filemd/resync_MgmPeer.hh"

#include <sys/xattr.h>

namespace {

class ControlServerFs : public ControlServer {
protected:
  void SetUp() override
  {
    mLaunchInSetUp = false;
    ControlServer::SetUp();

    if (IsSkipped() || HasFatalFailure()) {
      return;
    }

    const std::string perr = mPeer.Start();

    if (!perr.empty()) {
      KIV_SERVER_DID_NOT_START(perr);
    }

    mNode.SetManager(mPeer.HostPort());
    mNode.AddConfigLine("fstofs.autoboot true");
    Launch();

    if (IsSkipped() || HasFatalFailure()) {
      return;
    }

    const std::string tail = ":" + std::to_string(mNode.Port()) + "/fst";
    std::string hostport;

    for (const auto& s : mNode.Broker().subscriptions()) {
      if (s[0].size() > tail.size() && s[0].rfind("/kiv/", 0) == 0 &&
          s[0].compare(s[0].size() - tail.size(), tail.size(), tail) == 0) {
        hostport = s[0].substr(5, s[0].size() - 5 - 4);
      }
    }

    ASSERT_FALSE(hostport.empty());
    mHostPort = hostport;
    mRoot = mNode.Dir() + "/data/fs11";
    const std::string uuid = "5c1d2e3f-0a1b-4c2d-8e3f-a0b1c2d3e4f5";
    ASSERT_EQ(mkdir(mRoot.c_str(), 0700), 0);
    ASSERT_EQ(chown(mRoot.c_str(), NodeLauncher::kNodeUid,
                    NodeLauncher::kNodeGid), 0);
    {
      std::ofstream label(mRoot + "/.kivfsuuid", std::ios::binary);
      label << uuid << '\0';
    }
    const std::string fsq = "/kiv/" + hostport + "/fst" + mRoot;
    auto& broker = mNode.Broker();
    ASSERT_TRUE(broker.hset(fsq, "configstatus", "rw"));
    ASSERT_TRUE(broker.hset(fsq, "uuid", uuid));
    ASSERT_TRUE(broker.hset(fsq, "id", "11"));
    std::string status;

    for (int i = 0; i < 600 && status != "booted"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      broker.hget(fsq, "stat.boot", status);
    }

    ASSERT_EQ(status, "booted") << mNode.Output();
  }

  //! A replica of the node's file system, owned by the node's account
  std::string Replica(uint64_t fid, const std::string& content)
  {
    char hex[32];
    snprintf(hex, sizeof(hex), "%08llx", (unsigned long long) fid);
    const std::string p = kiv::common::FileId::FidPrefix2FullPath(hex,
                          mRoot.c_str());
    const std::string dir = p.substr(0, p.rfind('/'));
    mkdir(dir.c_str(), 0755);
    chown(dir.c_str(), NodeLauncher::kNodeUid, NodeLauncher::kNodeGid);
    std::ofstream(p) << content;
    chown(p.c_str(), NodeLauncher::kNodeUid, NodeLauncher::kNodeGid);
    return p;
  }

  //! Wait (bounded) for a message from the node to the manager's queue
  //! whose body holds text; the body or ""
  std::string WaitReply(const std::string& text)
  {
    for (int i = 0; i < 500; ++i) {
      for (const auto& m : mNode.Broker().sent()) {
        if (m.size() == 3 && m[1] == "/kiv/test/mgm" &&
            m[2].find(text) != std::string::npos) {
          return m[2];
        }
      }

      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }

    return "";
  }

  //! The manager's queries once one holds text (bounded wait)
  std::string WaitQuery(const std::string& text)
  {
    std::string q;

    for (int i = 0; i < 300; ++i) {
      q = mPeer.Queries();

      if (q.find(text) != std::string::npos) {
        break;
      }

      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    return q;
  }

  kiv::test::MgmPeer mPeer;
  std::string mRoot;
  std::string mHostPort;
};

} // namespace

TEST_F(ControlServerFs, GetxattrFormsOfARegisteredReplica)
{
  const std::string p = Replica(0xabc, "abc");
  ASSERT_EQ(setxattr(p.c_str(), "user.kiv.checksum", "\x78\x56\x34\x12", 4, 0),
            0);
  ASSERT_EQ(setxattr(p.c_str(), "user.kiv.lfn", "/kiv/a/b", 8, 0), 0);
  {
    auto [rc, out] = Query("fst.pcmd=getxattr&fst.getxattr.key="
                           "user.kiv.checksum&fst.getxattr.path=" + p);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("12345678"), std::string::npos) << out;
  }
  {
    auto [rc, out] = Query("fst.pcmd=getxattr&fst.getxattr.key=user.kiv.lfn&"
                           "fst.getxattr.path=" + p);
    EXPECT_NE(out.find("/kiv/a/b"), std::string::npos) << out;
  }
  {
    // the same query from a client without sss is refused
    auto [rc, out] = Query("fst.pcmd=getxattr&fst.getxattr.key=user.kiv.lfn&"
                           "fst.getxattr.path=" + p, false);
    EXPECT_NE(rc, 0);
    EXPECT_NE(out.find("needs sss authentication"), std::string::npos) << out;
  }
}

TEST_F(ControlServerFs, VerifyCommitsToTheManager)
{
  Replica(0xabd, "0123456789");
  const std::string q = "fst.pcmd=verify&mgm.access=verify&mgm.localprefix=" +
                        mRoot + "&mgm.fid=abd&mgm.fsid=11&mgm.manager=" +
                        mPeer.HostPort() + "&mgm.lid=18&mgm.cid=3&"
                        "mgm.path=/kiv/v/file&mgm.verify.commit.size=1&"
                        "mgm.verify.commit.fmd=1";
  auto [rc, out] = Query(q);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("OK"), std::string::npos) << out;
  EXPECT_TRUE(mNode.WaitForText("Verify fxid=00000abd on fs=11 path=/kiv/v/file "
                                "compute_checksum=0 commit_checksum=0 "
                                "commit_size=1 commit_fmd=1 verify_rate=0",
                                std::chrono::seconds(20))) << mNode.Output();
  std::string queries;

  for (int i = 0; i < 300; ++i) {
    queries = mPeer.Queries();

    if (queries.find("mgm.fid=00000abd") != std::string::npos) {
      break;
    }

    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  EXPECT_NE(queries.find("/?&mgm.pcmd=commit&mgm.verify.checksum=1&"
                         "mgm.size=10&mgm.fid=00000abd&mgm.path=/kiv/v/file&"
                         "mgm.commit.size=1&mgm.commit.verify=1&mgm.mtime="),
            std::string::npos) << queries << mNode.Output();
  EXPECT_NE(queries.find("&mgm.add.fsid=11"), std::string::npos) << queries;
}

namespace {

//! The node fixture with the records kept as attributes of the replicas,
//! which a test may write beside the running node
class ControlServerAttrFs : public ControlServerFs {
protected:
  void SetUp() override
  {
    mNode.AddConfigLine("fstofs.filemd_handler attr");
    ControlServerFs::SetUp();
  }

  //! Store a flagged record of the replica p of fid whose checksums are xs
  //! (the manager's: mgmxs)
  static void StoreFlaggedRecord(const std::string& p, uint64_t fid,
                                 uint64_t size, const std::string& xs,
                                 const std::string& mgmxs)
  {
    kiv::common::FmdHelper rec(fid, 11);
    auto& f = rec.mProtoFmd;
    f.set_fid(fid);
    f.set_fsid(11);
    f.set_lid(18);
    f.set_cid(3);
    f.set_size(size);
    f.set_disksize(size);
    f.set_checksum(xs);
    f.set_diskchecksum(xs);
    f.set_mgmsize(size);
    f.set_mgmchecksum(mgmxs);
    f.set_filecxerror(1);
    std::string value;
    ASSERT_TRUE(f.SerializePartialToString(&value));
    ASSERT_EQ(setxattr(p.c_str(), "user.kiv.fmd", value.data(), value.size(),
                       0), 0);
    ASSERT_EQ(setxattr(p.c_str(), "user.kiv.filecxerror", "1", 1, 0), 0);
  }

  //! The record stored on the replica p
  static kiv::common::FmdHelper StoredRecord(const std::string& p)
  {
    kiv::common::FmdHelper rec(0, 0);
    char buf[4096];
    const ssize_t n = getxattr(p.c_str(), "user.kiv.fmd", buf, sizeof(buf));
    EXPECT_GT(n, 0);
    EXPECT_TRUE(rec.mProtoFmd.ParsePartialFromString(
                  std::string(buf, n > 0 ? n : 0)));
    return rec;
  }
};

} // namespace

// A verification the manager asks for takes a replica's flag back only for
// the bytes the manager accepted: a record whose own checksum is that of a
// commit the manager refused keeps its flag although the bytes match it
TEST_F(ControlServerAttrFs, VerificationClearsAFlagOnlyForTheAcceptedBytes)
{
  const std::string data = "0123456789";
  const std::string xs = "0aff020e"; // adler32 of the bytes
  struct Row {
    const char* name;
    uint64_t fid;
    std::string mgmxs;
    bool flagged;
  };
  const std::vector<Row> rows = {
    {"manager accepted other bytes", 0xac1, "deadbeef", true},
    {"manager checksum unknown", 0xac2, "", true},
    {"manager accepted these bytes", 0xac3, xs, false},
  };

  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string p = Replica(r.fid, data);
    StoreFlaggedRecord(p, r.fid, data.size(), xs, r.mgmxs);
    char hex[16];
    snprintf(hex, sizeof(hex), "%llx", (unsigned long long) r.fid);
    const size_t before = mNode.CountText("checksum OK");
    auto [rc, out] = Query("fst.pcmd=verify&mgm.access=verify&mgm.localprefix=" +
                           mRoot + "&mgm.fid=" + hex + "&mgm.fsid=11&"
                           "mgm.manager=" + mPeer.HostPort() +
                           "&mgm.lid=18&mgm.cid=3&mgm.path=/kiv/v/f" + hex +
                           "&mgm.verify.compute.checksum=1&"
                           "mgm.verify.commit.size=1");
    EXPECT_EQ(rc, 0) << out;
    ASSERT_TRUE(mNode.WaitForMoreText("checksum OK", before,
                                      std::chrono::seconds(30)))
      << mNode.Output();
    // the verification's commit to the manager is its last step
    EXPECT_NE(WaitQuery("mgm.fid=" + std::string(8 - strlen(hex), '0') + hex)
                .find("mgm.fid=" + std::string(8 - strlen(hex), '0') + hex),
              std::string::npos);
    EXPECT_EQ(StoredRecord(p).mProtoFmd.filecxerror(), r.flagged ? 1u : 0u);
    char flag[8] = {0};
    EXPECT_GT(getxattr(p.c_str(), "user.kiv.filecxerror", flag, sizeof(flag)),
              0);
    EXPECT_EQ(std::string(flag), r.flagged ? "1" : "0");
  }
}

//------------------------------------------------------------------------------
// Paths below the storage path: links, swapped directories, rename races
//------------------------------------------------------------------------------
#include "standin/libKivCommon/SymKey.hh"

#include <XrdCl/XrdClFileSystem.hh>

#include <atomic>
#include <cstdio>

namespace {

class ControlServerPaths : public ControlServerFs {
protected:
  void SetUp() override
  {
    ControlServerFs::SetUp();

    if (IsSkipped() || HasFatalFailure()) {
      return;
    }

    // a directory beside the file systems, whose file no client may reach
    mOutside = mNode.Dir() + "/outside";
    ASSERT_EQ(mkdir(mOutside.c_str(), 0755), 0);
    mSecret = mOutside + "/secret";
    std::ofstream(mSecret) << "outside-secret-content";
    ASSERT_EQ(
      setxattr(mSecret.c_str(), "user.kiv.lfn", "outside-secret", 14, 0), 0);
  }

  //! A control query from this process through XrdCl as an sss client:
  //! (accepted, reply text or error message)
  std::pair<bool, std::string> XrdQuery(const std::string& opaque)
  {
    setenv("XrdSecPROTOCOL", "sss", 1);
    setenv("XrdSecSSSKT", mKeytab.c_str(), 1);
    XrdCl::FileSystem fs(XrdCl::URL("root://" + mNode.HostPort()));
    XrdCl::Buffer arg;
    arg.FromString("/?" + opaque);
    XrdCl::Buffer* reply = nullptr;
    const XrdCl::XRootDStatus st =
      fs.Query(XrdCl::QueryCode::OpaqueFile, arg, reply);
    std::string text =
      st.IsOK() ? std::string() : st.ToString() + " " + st.GetErrorMessage();

    if (reply) {
      text = std::string(reply->GetBuffer(), reply->GetSize());
      delete reply;
    }

    return {st.IsOK(), text};
  }

  //! xrdfs stat of a path, plain or in its encoded "/#/" form
  std::pair<int, std::string> Stat(const std::string& path, bool encoded)
  {
    const std::string arg =
      encoded ? "/#/" + kiv::common::SymKey::Base64Encode(path) : path;
    return RunCmd(
      {"env", "XrdSecPROTOCOL=unix", "xrdfs", mNode.HostPort(), "stat", arg});
  }

  static std::string Content(const std::string& path)
  {
    return NodeLauncher::Read(path);
  }

  std::string mOutside;
  std::string mSecret;
};

} // namespace

TEST_F(ControlServerPaths, StatAnswersOnlyFilesBelowTheStoragePath)
{
  const std::string replica = Replica(0xb01, "0123456789");
  const std::string filelink = mRoot + "/filelink";
  const std::string dirlink = mRoot + "/dirlink";
  ASSERT_EQ(symlink(mSecret.c_str(), filelink.c_str()), 0);
  ASSERT_EQ(symlink(mOutside.c_str(), dirlink.c_str()), 0);

  for (bool encoded : {false, true}) {
    SCOPED_TRACE(encoded ? "encoded" : "plain");
    {
      auto [rc, out] = Stat(replica, encoded);
      EXPECT_EQ(rc, 0) << out;
      EXPECT_NE(out.find("Size:   10"), std::string::npos) << out;
    }

    // outside every storage path, through a link to a file, through a link
    // to a directory: refused without a word about the target
    for (const std::string& path :
         {std::string("/etc/shadow"), mSecret, filelink, dirlink + "/secret"}) {
      auto [rc, out] = Stat(path, encoded);
      EXPECT_NE(rc, 0) << path << ": " << out;
      EXPECT_EQ(out.find("Size:"), std::string::npos) << path << ": " << out;
      EXPECT_NE(out.find("Unable to stat file " + path), std::string::npos)
        << out;
    }
  }
}

TEST_F(ControlServerPaths, GetxattrThroughALinkIsRefused)
{
  const std::string filelink = mRoot + "/filelink";
  const std::string dirlink = mRoot + "/dirlink";
  ASSERT_EQ(symlink(mSecret.c_str(), filelink.c_str()), 0);
  ASSERT_EQ(symlink(mOutside.c_str(), dirlink.c_str()), 0);

  for (const std::string& path : {filelink, dirlink + "/secret"}) {
    auto [ok, out] = XrdQuery("fst.pcmd=getxattr&fst.getxattr.key="
                              "user.kiv.lfn&fst.getxattr.path=" +
                              path);
    EXPECT_TRUE(ok) << path << ": " << out;
    EXPECT_EQ(out.find("outside-secret"), std::string::npos) << out;
    EXPECT_NE(out.find("ERROR"), std::string::npos) << path << ": " << out;
  }
}

TEST_F(ControlServerPaths, GetxattrNeverReadsThroughASwappedDirectory)
{
  // "swap" is a directory below the storage path holding "secret" with a
  // harmless attribute; "link" points at the outside directory. A thread
  // exchanges the two names as fast as it can while the queries run.
  const std::string swap = mRoot + "/swap";
  const std::string link = mRoot + "/link";
  ASSERT_EQ(mkdir(swap.c_str(), 0755), 0);
  const std::string inside = swap + "/secret";
  std::ofstream(inside) << "inside";
  ASSERT_EQ(setxattr(inside.c_str(), "user.kiv.lfn", "inside-value", 12, 0), 0);
  ASSERT_EQ(symlink(mOutside.c_str(), link.c_str()), 0);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> swaps{0};
  std::thread swapper([&] {
    while (!stop) {
      if (renameat2(AT_FDCWD, swap.c_str(), AT_FDCWD, link.c_str(),
                    RENAME_EXCHANGE) == 0) {
        ++swaps;
      }
    }
  });
  int leaked = 0;
  int inside_reads = 0;

  for (int i = 0; i < 1500 && !leaked; ++i) {
    auto [ok, out] = XrdQuery("fst.pcmd=getxattr&fst.getxattr.key="
                              "user.kiv.lfn&fst.getxattr.path=" +
                              inside);
    leaked += out.find("outside-secret") != std::string::npos;
    inside_reads += out.find("inside-value") != std::string::npos;
  }

  stop = true;
  swapper.join();
  EXPECT_GT(swaps.load(), 0u);
  EXPECT_EQ(leaked, 0) << "an attribute was read through the link";
  EXPECT_GT(inside_reads, 0);
}

TEST_F(ControlServerPaths, LocalRenameOntoAnExistingReplicaIsRefused)
{
  const std::string from = Replica(0xc01, "old-replica");
  const std::string onto = Replica(0xc02, "existing-replica");
  auto [ok, out] = XrdQuery("fst.pcmd=local_rename&fst.rename.fsid=11&"
                            "fst.rename.ofid=c01&fst.rename.nfid=c02");
  EXPECT_FALSE(ok) << out;
  EXPECT_NE(out.find("do local rename"), std::string::npos) << out;
  EXPECT_EQ(Content(from), "old-replica");
  EXPECT_EQ(Content(onto), "existing-replica");
  // onto a free id the replica moves
  auto [ok2, out2] = XrdQuery("fst.pcmd=local_rename&fst.rename.fsid=11&"
                              "fst.rename.ofid=c01&fst.rename.nfid=c03");
  EXPECT_TRUE(ok2) << out2;
  EXPECT_NE(out2.find("OK"), std::string::npos) << out2;
  EXPECT_NE(access(from.c_str(), F_OK), 0);
  char hex[] = "00000c03";
  EXPECT_EQ(
    Content(kiv::common::FileId::FidPrefix2FullPath(hex, mRoot.c_str())),
    "old-replica");
}

TEST_F(ControlServerPaths, LocalRenameNeverOverwritesAReplicaCreatedMeanwhile)
{
  // A thread keeps creating the target replica and removing it again; a
  // rename that lands while the thread's file exists must fail instead of
  // replacing it. The thread notices a replaced file by its inode.
  char ohex[] = "00000d01";
  char nhex[] = "00000d02";
  const std::string from =
    kiv::common::FileId::FidPrefix2FullPath(ohex, mRoot.c_str());
  const std::string onto =
    kiv::common::FileId::FidPrefix2FullPath(nhex, mRoot.c_str());
  Replica(0xd01, "moving");
  std::atomic<bool> stop{false};
  std::atomic<int> replaced{0};
  std::atomic<uint64_t> created{0};
  std::thread creator([&] {
    while (!stop) {
      const int fd = open(onto.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);

      if (fd >= 0) {
        ++created;
        struct stat own;
        fstat(fd, &own);
        close(fd);

        for (int k = 0; k < 20; ++k) {
          struct stat now;

          if (lstat(onto.c_str(), &now) == 0 && now.st_ino != own.st_ino) {
            ++replaced;
            break;
          }
        }
      } else {
        for (int k = 0; k < 20; ++k) {
          struct stat now;
          lstat(onto.c_str(), &now);
        }
      }

      unlink(onto.c_str());
    }
  });
  int renamed = 0;

  // a few hundred renames that succeeded: each had its chance to land on
  // the thread's file
  for (int i = 0; i < 20000 && renamed < 300 && replaced == 0; ++i) {
    if (access(from.c_str(), F_OK) != 0) {
      std::ofstream(from) << "moving";
    }

    auto [ok, out] = XrdQuery("fst.pcmd=local_rename&fst.rename.fsid=11&"
                              "fst.rename.ofid=d01&fst.rename.nfid=d02");
    renamed += ok;
  }

  stop = true;
  creator.join();
  EXPECT_GT(created.load(), 0u);
  EXPECT_GT(renamed, 0);
  EXPECT_EQ(replaced.load(), 0) << "a rename replaced an existing replica "
                                   "("
                                << renamed << " renames done)";
}

// The forced resync in both forms and the manager-message forms of fsck and
// drop, end to end through the node
TEST_F(ControlServerFs, ForcedResyncBothFormsAndMessageFsckAndDrop)
{
  auto& broker = mNode.Broker();
  const std::string queue = "/kiv/" + mHostPort + "/fst";
  const std::string data = "0123456789";
  Replica(0xac1, data);
  Replica(0xac2, data);
  const std::string doomed = Replica(0xac3, data);
  {
    // query form: the record is made from the disk and compared with the
    // manager's (which asks the manager for its record)
    auto [rc, out] = Query("fst.pcmd=resync&fst.resync.fsid=11&"
                           "fst.resync.fxid=ac1&fst.resync.force=1");
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("OK"), std::string::npos) << out;
    EXPECT_TRUE(mNode.WaitForText("msg=\"force resync\" fxid=00000ac1 fsid=11",
                                  std::chrono::seconds(20)))
      << mNode.Output();
    const std::string q = WaitQuery("mgm.getfmd.fid=2753");
    EXPECT_NE(q.find("mgm.pcmd=getfmd"), std::string::npos) << q;
    auto [grc, record] = Query("fst.pcmd=getfmd&fst.getfmd.fid=ac1&"
                               "fst.getfmd.fsid=11");
    EXPECT_NE(record.find("disksize=10"), std::string::npos) << record;
  }
  {
    // message form: the record is made from the disk, then compared with
    // the key-value store, which this node has none of
    ASSERT_TRUE(broker.sendMessage(queue,
                                   "mgm.cmd=resync#and#mgm.fsid=11"
                                   "#and#mgm.fxid=ac2#and#mgm.resync_force=1"));
    EXPECT_TRUE(mNode.WaitForText("msg=\"force resync\" fid=00000ac2 fsid=11",
                                  std::chrono::seconds(20)))
      << mNode.Output();
    EXPECT_TRUE(mNode.WaitForText("msg=\"resync tdr failed\" fid=00000ac2 "
                                  "fsid=11",
                                  std::chrono::seconds(20)))
      << mNode.Output();
    auto [grc, record] = Query("fst.pcmd=getfmd&fst.getfmd.fid=ac2&"
                               "fst.getfmd.fsid=11");
    EXPECT_NE(record.find("disksize=10"), std::string::npos) << record;
  }
  {
    // message form of fsck: taken from the manager; this node keeps no
    // consistency findings (they come from the scanner, which needs the
    // key-value store), so there is nothing to send back
    const size_t before = broker.sent().size();
    ASSERT_TRUE(broker.sendMessage(queue, "mgm.cmd=fsck"));
    EXPECT_TRUE(mNode.WaitForText("msg=\"manager command\" cmd=fsck sender="
                                  "\"/kiv/test/mgm\"",
                                  std::chrono::seconds(20)))
      << mNode.Output();
    // a later command's reply shows the fsck was done without a reply
    ASSERT_TRUE(broker.sendMessage(queue,
                                   "mgm.cmd=rtlog#and#mgm.rtlog.queue="
                                   "/kiv/test/mgm#and#mgm.rtlog.lines=5#and#"
                                   "mgm.rtlog.tag=info#and#mgm.rtlog.filter="
                                   "cmd=fsck"));
    const std::string reply = WaitReply("cmd=fsck");
    EXPECT_FALSE(reply.empty()) << mNode.Output();
    const auto sent = broker.sent();

    for (size_t i = before; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i][2].find("@11"), std::string::npos) << sent[i][2];
    }
  }
  {
    // message form of drop: the capability is sealed under the node key;
    // the deletion thread removes the replica and drops it at the manager
    std::string key;

    for (int i = 0; i < 32; ++i) {
      key += static_cast<char>('A' + (i * 7) % 26);
    }

    ASSERT_TRUE(broker.hset("/config/testinst/node/" + mHostPort, "symkey",
                            kiv::common::SymKey::Base64Encode(key)));
    ASSERT_TRUE(mNode.WaitForText("symkey", std::chrono::seconds(20)));
    kiv::common::SymKey sym(key, 0);
    std::string sealed = kiv::common::SymKey::SealCapability(
      "mgm.access=delete&mgm.fids=ac3&mgm.fsid=11&"
      "mgm.localprefix=" +
        mRoot,
      sym, time(nullptr) + 300);

    for (size_t at = sealed.find('&'); at != std::string::npos;
         at = sealed.find('&', at)) {
      sealed.replace(at, 1, "#and#");
    }

    // a body whose capability cannot be opened deletes nothing
    ASSERT_TRUE(broker.sendMessage(queue, "mgm.cmd=drop#and#cap.sym=x#and#"
                                          "cap.msg=y"));
    EXPECT_TRUE(mNode.WaitForText("msg=\"extract capability failed for "
                                  "deletion\"",
                                  std::chrono::seconds(20)))
      << mNode.Output();
    EXPECT_TRUE(std::filesystem::exists(doomed));
    ASSERT_TRUE(broker.sendMessage(queue, "mgm.cmd=drop#and#" + sealed));
    const std::string q =
      WaitQuery("mgm.pcmd=drop&mgm.fsid=11&mgm.fid=00000ac3");
    EXPECT_NE(q.find("mgm.pcmd=drop&mgm.fsid=11&mgm.fid=00000ac3"),
              std::string::npos)
      << q << mNode.Output();
    EXPECT_FALSE(std::filesystem::exists(doomed));
  }
}
