// Control queries against a real xrootd running the node plug-in with sss
// authentication: an sss client gets the replies, a client that
// authenticated with another protocol is refused with EPERM.
#include "tests/fst/node/NodeLauncher.hh"

#include <gtest/gtest.h>

#include <sys/wait.h>

using kiv::test::NodeLauncher;

namespace {

//! Output and exit code of a command (no shell; argv only)
std::pair<int, std::string> RunCmd(const std::vector<std::string>& args)
{
  int pipefd[2];

  if (pipe(pipefd) != 0) {
    return {-1, ""};
  }

  pid_t pid = fork();

  if (pid == 0) {
    dup2(pipefd[1], STDOUT_FILENO);
    dup2(pipefd[1], STDERR_FILENO);
    close(pipefd[0]);
    std::vector<char*> argv;

    for (auto& a : args) {
      argv.push_back(const_cast<char*>(a.c_str()));
    }

    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }

  close(pipefd[1]);
  std::string out;
  char buf[4096];
  ssize_t n;

  while ((n = read(pipefd[0], buf, sizeof(buf))) > 0) {
    out.append(buf, n);
  }

  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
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
    mNode.AddConfigLine("xrootd.seclib libXrdSec.so");
    mNode.AddConfigLine("sec.protocol sss -s " + mKeytab);
    mNode.AddConfigLine("sec.protocol unix");
    mNode.AddConfigLine("sec.protbind * sss unix");
    const std::string err = mNode.Start(KIV_NODE_PLUGIN);

    if (err == "exited") {
      FAIL() << "node refused to start:\n" << mNode.Output();
    }

    if (!err.empty()) {
      GTEST_SKIP() << err;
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
