// Uploads into a tape-enabled directory through a real xrootd loading the
// node plug-in (test broker, scripted manager), with xrdcp under sealed
// capabilities: without a tape-archive service configured, and against the
// scripted tape-archive service (a second xrootd loading it as its
// scalable-service plug-in) answering success, with or without an archive
// request id, or a refusal.
#include "standin/libKivCommon/SymKey.hh"
#include "tests/fst/dataroad/DataRoadNode.hh"
#include "tests/peers/ServerFiles.hh"
#include "tests/peers/ServerSanitizer.hh"
#include "tests/peers/ServerStart.hh"
#include "tests/peers/Spawn.hh"
#include "tests/peers/XrootdStartEnv.hh"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

using kiv::test::DataRoadNode;

namespace {

namespace fs = std::filesystem;

//! The scripted tape-archive service: an xrootd with the scalable-service
//! plug-in and the service library, on a port it picks itself (read back
//! from its log), run as uid 2 and stopped by its pid.
class FakeArchiveService {
public:
  ~FakeArchiveService() { Stop(); }

  std::string Start()
  {
    char tmpl[] = "/var/tmp/kiv-tapesvc.XXXXXX";

    if (!mkdtemp(tmpl)) {
      return "no scratch directory";
    }

    mDir = tmpl;
    fs::create_directories(mDir + "/admin");
    fs::create_directories(mDir + "/run");
    // run as uid 2, the server loads its own copy of the service library
    std::string why;
    const std::string svclib =
      testpeers::CopyForServer(KIV_FAKE_VYL_PATH, mDir, &why);

    if (svclib.empty()) {
      return why;
    }

    std::ostringstream cfg;
    cfg << "xrd.port any\nall.role server\nall.export /\n"
        << "all.adminpath " << mDir << "/admin\nall.pidpath " << mDir
        << "/run\nxrootd.fslib -2 libXrdSsi.so\n"
        << "oss.statlib -2 -arevents libXrdSsi.so\n"
        << "ssi.svclib " << svclib << "\n";
    std::ofstream(mDir + "/xrd.cfg") << cfg.str();
    chmod(mDir.c_str(), 0755);

    for (const auto& e : fs::recursive_directory_iterator(mDir)) {
      chown(e.path().c_str(), 2, 2);
    }

    chown(mDir.c_str(), 2, 2);
    // Every variable that xrootd puts during start-up is there from the
    // start: a putenv that adds a name races with the packaged xrootd's own
    // logger thread (see XrootdStartEnv.hh)
    testpeers::XrootdStart start;
    start.config = mDir + "/xrd.cfg";
    start.name = "vyl";
    start.logFile = mDir + "/xrd.log";
    start.ReadConfig(cfg.str());
    std::vector<std::string> env = testpeers::XrootdStartEnvironment(start);
    std::vector<std::string> args = {"xrootd", "-c", start.config, "-l",
                                     start.logFile, "-R", "bin", "-n", "vyl"};
    // in a sanitizer build the server runs with the runtime preloaded
    why = mSanitizer.Apply(mDir, args, env);

    if (!why.empty()) {
      return why;
    }

    // spawned, never forked: see tests/peers/Spawn.hh
    mPid = testpeers::Spawn({.args = args, .env = env, .dir = mDir}, &why);

    if (mPid < 0) {
      return why;
    }

    const std::regex done("xrootd vyl@[^:]*:([0-9]+) initialization completed");

    for (int i = 0; i < 600; ++i) {
      std::smatch m;
      const std::string log = Log();

      if (std::regex_search(log, m, done)) {
        mPort = std::stoi(m[1]);
        return "";
      }

      int st = 0;

      if (waitpid(mPid, &st, WNOHANG) == mPid) {
        mPid = -1;
        mSanitizer.Check("the tape-archive service");
        return "tape-archive service ended: " + log;
      }

      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    return "tape-archive service did not start: " + Log();
  }

  //! Stop the server; what the sanitizer reported in it fails the test
  void Stop()
  {
    testpeers::StopChild(mPid);
    mSanitizer.Check("the tape-archive service");

    if (!mDir.empty()) {
      std::error_code ec;
      fs::remove_all(mDir, ec);
      mDir.clear();
    }
  }

  std::string Log() const
  {
    std::ifstream in(mDir + "/vyl/xrd.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(mPort); }

private:
  std::string mDir;
  pid_t mPid = -1;
  int mPort = 0;
  testpeers::ServerSanitizer mSanitizer;
};

class TapeServer : public ::testing::Test {
protected:
  //! Start the node; with_service: configured for the scripted service
  void StartNode(bool with_service)
  {
    if (with_service) {
      const std::string err = mService.Start();
      ASSERT_EQ(err, "");
      mEnv.mNode.AddConfigLine("fstofs.protowfendpoint " + mService.Endpoint());
      mEnv.mNode.AddConfigLine("fstofs.protowfresource /vyl");
    }

    const std::string err = mEnv.Start();

    if (err == "exited") {
      FAIL() << "node refused to start:\n" << mEnv.mNode.Output();
    }

    if (!err.empty()) {
      KIV_SERVER_DID_NOT_START(err << "\n" << mEnv.mNode.Output());
    }
  }

  //! Open keys of a synchronous close event of a tape-enabled directory
  static std::string SyncEvent(const std::string& attrs = "user.color=blue")
  {
    return "&mgm.event=sync::closew&mgm.workflow=default&mgm.instance=kivtest"
           "&mgm.owner_uid=1000&mgm.owner_gid=1000&mgm.requestor=alice"
           "&mgm.requestorgroup=users&mgm.attributes=" +
           kiv::common::SymKey::Base64Encode(attrs);
  }

  //! Upload data as fid into the tape-enabled directory, the file's
  //! attributes given as "name=value" pairs joined by ";;;"; xrdcp's status
  int Upload(uint64_t fid, const std::string& data, std::string& out,
             const std::string& attrs = "user.color=blue")
  {
    const std::string local = mEnv.mScratch + "/up";
    {
      std::ofstream o(local, std::ios::binary);
      o << data;
    }
    const std::string url = mEnv.Url(
      fid, mEnv.Cap(fid, "create", "&tapeenabled=1"), SyncEvent(attrs));
    return DataRoadNode::RunCmd({"xrdcp", "-f", "-s", local, url}, &out);
  }

  //! The manager's query lines holding needle
  std::vector<std::string> Queries(const std::string& needle) const
  {
    std::vector<std::string> out;
    std::istringstream in(mEnv.mMgm.Queries());
    std::string line;

    while (std::getline(in, line)) {
      if (line.find(needle) != std::string::npos) {
        out.push_back(line);
      }
    }

    return out;
  }

  //! Base64 text of the archive-failed event (empty without one)
  std::string FailureText(uint64_t fid) const
  {
    char hex[32];
    snprintf(hex, sizeof(hex), "%llx", (unsigned long long) fid);
    const auto lines = Queries(std::string("mgm.fid=") + hex +
                               "&mgm.logid=vyl&mgm.event=sync::archive_failed");

    if (lines.size() != 1) {
      return "<" + std::to_string(lines.size()) + " events>";
    }

    const std::string key = "&mgm.errmsg=";
    const size_t at = lines[0].find(key);
    std::string text;

    if (at == std::string::npos ||
        !kiv::common::SymKey::Base64Decode(lines[0].substr(at + key.size()),
                                           text)) {
      return "<undecodable: " + lines[0] + ">";
    }

    return text;
  }

  FakeArchiveService mService;
  DataRoadNode mEnv;
};

} // namespace

TEST_F(TapeServer, WithoutServiceTheUploadFailsAndTheManagerHearsWhy)
{
  StartNode(false);
  std::string out;
  EXPECT_NE(Upload(0x5001, "bytes for tape", out), 0) << out;
  const std::string reason = "you are running proto wf jobs without "
                             "specifying fstofs.protowfendpoint or "
                             "fstofs.protowfresource in the FST config file";
  EXPECT_NE(out.find("store file - file has been cleaned because of a "
                     "queueing to archive error; reason=\"" + reason + "\""),
            std::string::npos) << out;
  EXPECT_EQ(FailureText(0x5001), reason);
  EXPECT_FALSE(fs::exists(mEnv.ReplicaPath(0x5001)));
  EXPECT_EQ(Queries("mgm.pcmd=drop&mgm.fsid=7&mgm.fid=00005001&mgm.dropall=1")
            .size(), 1u) << mEnv.mMgm.Queries();
  EXPECT_TRUE(Queries("mgm.pcmd=commit").empty()) << mEnv.mMgm.Queries();
  EXPECT_TRUE(Queries("mgm.event=sync::closew").empty());
}

TEST_F(TapeServer, ServiceRefusalFailsTheUploadWithTheServiceText)
{
  StartNode(true);
  std::string out;
  // the scripted service refuses file id 2
  EXPECT_NE(Upload(2, "bytes for tape", out), 0) << out;
  EXPECT_NE(out.find("queueing to archive error; reason=\"no tape for you\""),
            std::string::npos) << out;
  EXPECT_EQ(FailureText(2), "no tape for you");
  EXPECT_FALSE(fs::exists(mEnv.ReplicaPath(2)));
  EXPECT_EQ(Queries("mgm.pcmd=drop&mgm.fsid=7&mgm.fid=00000002&mgm.dropall=1")
            .size(), 1u) << mEnv.mMgm.Queries();
  EXPECT_TRUE(Queries("mgm.pcmd=commit").empty()) << mEnv.mMgm.Queries();
}

TEST_F(TapeServer, AcceptedUploadCommitsAndNamesTheArchiveRequest)
{
  StartNode(true);
  std::string out;
  // the scripted service accepts file id 1 as archive request "42"
  ASSERT_EQ(Upload(1, "bytes for tape", out), 0) << out << mEnv.mNode.Output();
  std::ifstream in(mEnv.ReplicaPath(1), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
            "bytes for tape");
  EXPECT_EQ(Queries("mgm.pcmd=commit").size(), 1u) << mEnv.mMgm.Queries();
  const auto ev = Queries("&mgm.pcmd=event&mgm.event=sync::closew&");
  ASSERT_EQ(ev.size(), 1u) << mEnv.mMgm.Queries();
  EXPECT_NE(ev[0].find("&mgm.workflow=default&mgm.archive_req_id=42"),
            std::string::npos) << ev[0];
  EXPECT_TRUE(Queries("sync::archive_failed").empty());
  EXPECT_TRUE(Queries("mgm.pcmd=drop").empty());
  // file id 3 is accepted without a request id: committed, and the close
  // event names no archive request
  ASSERT_EQ(Upload(3, "more bytes", out), 0) << out;
  EXPECT_TRUE(fs::exists(mEnv.ReplicaPath(3)));
  EXPECT_EQ(Queries("mgm.pcmd=commit").size(), 2u) << mEnv.mMgm.Queries();
  const auto ev3 = Queries("&mgm.pcmd=event&mgm.event=sync::closew&");
  ASSERT_EQ(ev3.size(), 2u) << mEnv.mMgm.Queries();
  EXPECT_NE(ev3[1].find("mgm.fid=3&"), std::string::npos) << ev3[1];
  EXPECT_EQ(ev3[1].find("mgm.archive_req_id"), std::string::npos) << ev3[1];
  EXPECT_TRUE(Queries("sync::archive_failed").empty());
}

TEST_F(TapeServer, ArchiveFileIdIsEscapedInTheReportUrls)
{
  StartNode(true);
  struct Row {
    std::string id;      // value of "sys.archive.file_id"
    std::string escaped; // as it must stand in both report URLs
  };
  const std::vector<Row> rows = {
    {"4711", "4711"},
    {"7&mgm.fid=1", "7%26mgm.fid%3D1"},
    {"50%25 off", "50%2525%20off"},
    {"a b?c#d", "a%20b%3Fc%23d"},
  };

  uint64_t fid = 4;

  for (const auto& r : rows) {
    // the scripted service refuses file ids 4 to 9 with the URLs it was sent
    std::string out;
    EXPECT_NE(Upload(fid, "bytes for tape", out,
                     "sys.archive.file_id=" + r.id + ";;;user.color=blue"),
              0)
      << out;
    const std::string urls = FailureText(fid);
    const std::string key = "&vyl_archive_file_id=";
    const size_t first = urls.find(key);
    const size_t blank = urls.find(' ');
    ASSERT_NE(first, std::string::npos) << urls;
    ASSERT_NE(blank, std::string::npos) << urls;
    // report URL: the id is its last value
    EXPECT_EQ(urls.substr(first + key.size(), blank - first - key.size()),
              r.escaped)
      << urls;
    // error report URL: the id, then the error text's key
    EXPECT_NE(urls.find(key + r.escaped + "&mgm.errmsg=", blank),
              std::string::npos)
      << urls;
    // the id added no key of its own to either URL
    EXPECT_EQ(urls.find("mgm.fid=1"), std::string::npos) << urls;
    ++fid;
  }
}
