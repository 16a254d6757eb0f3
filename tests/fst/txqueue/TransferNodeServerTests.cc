// Transfer jobs through a running node: the manager's side queues job
// descriptions in the node's gateway queue at the test broker, the node takes
// them, runs a fake copy tool first on its PATH and reports the job states to
// the scripted manager; a job the manager no longer knows is killed.
#include "standin/libKivCommon/SymKey.hh"
#include "tests/fst/filemd/resync_MgmPeer.hh"
#include "tests/peers/ServerStart.hh"
#include "tests/fst/node/NodeLauncher.hh"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

using kiv::common::SymKey;
using kiv::test::NodeLauncher;

namespace {

using namespace std::chrono_literals;

// Fake copy tool: prints what it copies, the client user of its environment
// and the credential it was handed, records its pid, writes progress and
// ends as the target name asks: "*wait*" copies end once the test drops a
// release file, "*endless*" copies advance their progress until they are
// killed, "*stubborn*" copies ignore TERM, fork a child that records its pid
// and never end by themselves.
const char kFakeKivcp[] = R"SH(#!/bin/bash
prog=""
while [ $# -gt 2 ]; do
  case "$1" in
    -O) prog="$2"; shift 2 ;;
    *) shift ;;
  esac
done
src="$1"; dst="$2"
name="${dst##*/}"
echo "[kivcp] copy $src -> $dst"
echo "[kivcp] client user: $XrdClientEUSER"
if [ -n "$KRB5CCNAME" ]; then
  echo "[kivcp] krb5 credential: $(cat "$KRB5CCNAME")"
fi
echo $$ > "@RESULTS@/$name.pid"
case "$name" in
  *wait*)
    echo "40.000000" > "$prog"
    for i in $(seq 1 600); do
      [ -e "@RESULTS@/$name.release" ] && break
      sleep 0.1
    done
    echo "100.000000" > "$prog"
    echo "[kivcp] bytes remaining 0"
    echo "[kivcp] done"
    exit 0 ;;
  *endless*)
    p=1
    for i in $(seq 1 1200); do
      p=$((p + 3))
      echo "$p.000000" > "$prog"
      sleep 0.1
    done
    exit 1 ;;
  *stubborn*)
    trap '' TERM
    sleep 600 &
    echo $! > "@RESULTS@/$name.child"
    while true; do sleep 0.1; done ;;
esac
exit 3
)SH";

const std::string kKey = "0123456789abcdef0123456789abcdef";

class TransferNode : public ::testing::Test {
protected:
  void SetUp() override
  {
    const std::string perr = mPeer.Start();

    if (!perr.empty()) {
      KIV_SERVER_DID_NOT_START(perr);
    }

    // the manager no longer knows transfer 702: its progress reports are
    // answered with the removal tag
    mPeer.Rules("txstate tx.id=702&tx.progress error 43 [EIDRM] no such transfer\n");
    mResults = mNode.Dir() + "/results";
    ASSERT_EQ(mkdir(mResults.c_str(), 0755), 0);
    ASSERT_EQ(chown(mResults.c_str(), NodeLauncher::kNodeUid,
                    NodeLauncher::kNodeGid), 0);
    const std::string bin = mNode.Dir() + "/bin";
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    std::string tool = kFakeKivcp;

    for (size_t at; (at = tool.find("@RESULTS@")) != std::string::npos;) {
      tool.replace(at, 9, mResults);
    }

    {
      std::ofstream o(bin + "/kivcp");
      o << tool;
    }

    ASSERT_EQ(chmod((bin + "/kivcp").c_str(), 0755), 0);
    const char* path = getenv("PATH");
    mNode.SetEnv("PATH", bin + ":" + (path ? path : "/usr/bin:/bin"));
    mNode.SetManager(mPeer.HostPort());
    const std::string err = mNode.Start(KIV_NODE_PLUGIN);

    if (err == "exited") {
      FAIL() << "node refused to start:\n" << mNode.Output();
    }

    if (!err.empty()) {
      KIV_SERVER_DID_NOT_START(err);
    }

    const std::string tail = ":" + std::to_string(mNode.Port()) + "/fst";

    for (const auto& s : mNode.Broker().subscriptions()) {
      if (s[0].size() > tail.size() && s[0].rfind("/kiv/", 0) == 0 &&
          s[0].compare(s[0].size() - tail.size(), tail.size(), tail) == 0) {
        mHostPort = s[0].substr(5, s[0].size() - 5 - 4);
      }
    }

    ASSERT_FALSE(mHostPort.empty()) << mNode.Output();
    mNodeHash = "/config/testinst/node/" + mHostPort;
    mGwQueue = "/kiv/" + mHostPort + "/fst/gw/txqueue/txq";
    auto& broker = mNode.Broker();
    // the node key first, then the gateway switched on: the node handles
    // its keys in order, so the key is installed once the gateway runs
    ASSERT_TRUE(broker.hset(mNodeHash, "symkey", SymKey::Base64Encode(kKey)));
    ASSERT_TRUE(broker.hset(mNodeHash, "txgw", "on"));
    ASSERT_TRUE(mNode.WaitForText("Starting transfer multiplexer", 20s))
        << mNode.Output();
    const std::string out = mNode.Output();
    const std::string tag = "=====> kivcp-log : ";
    const size_t at = out.find(tag);
    ASSERT_NE(at, std::string::npos) << out;
    mTransferLog = out.substr(at + tag.size(),
                              out.find('\n', at) - at - tag.size());
    ASSERT_FALSE(mTransferLog.empty()) << out;
  }

  //! Define a file system of the node at the broker with balance settings
  //! (nominal fill; threshold 0) and wait until it booted; its queue path
  std::string BootBalanceFs(const std::string& id, const std::string& uuid,
                            const std::string& nominal)
  {
    auto& broker = mNode.Broker();
    const std::string root = mNode.Dir() + "/data/fs" + id;
    EXPECT_EQ(mkdir(root.c_str(), 0700), 0);
    EXPECT_EQ(
      chown(root.c_str(), NodeLauncher::kNodeUid, NodeLauncher::kNodeGid), 0);
    {
      std::ofstream label(root + "/.kivfsuuid", std::ios::binary);
      label << uuid << '\0';
    }
    const std::string fsq = "/kiv/" + mHostPort + "/fst" + root;
    EXPECT_TRUE(broker.hset(fsq, "stat.nominal.filled", nominal));
    EXPECT_TRUE(broker.hset(fsq, "stat.balance.threshold", "0"));
    EXPECT_TRUE(broker.hset(fsq, "configstatus", "rw"));
    EXPECT_TRUE(broker.hset(fsq, "uuid", uuid));
    EXPECT_TRUE(broker.hset(fsq, "id", id));
    EXPECT_TRUE(broker.hset(fsq, "bootsenttime", "1700000000"));
    std::string status;

    for (int i = 0; i < 600 && status != "booted"; ++i) {
      std::this_thread::sleep_for(100ms);
      broker.hget(fsq, "stat.boot", status);
    }

    EXPECT_EQ(status, "booted") << mNode.Output();
    return fsq;
  }

  //! Wait up to limit until the manager received a query containing text
  bool WaitQuery(const std::string& text, std::chrono::seconds limit = 60s)
  {
    const auto end = std::chrono::steady_clock::now() + limit;

    while (std::chrono::steady_clock::now() < end) {
      if (mPeer.Queries().find(text) != std::string::npos) {
        return true;
      }

      std::this_thread::sleep_for(50ms);
    }

    return false;
  }

  bool WaitFile(const std::string& path, const std::string& text,
                std::chrono::seconds limit = 60s)
  {
    const auto end = std::chrono::steady_clock::now() + limit;

    while (std::chrono::steady_clock::now() < end) {
      if (NodeLauncher::Read(path).find(text) != std::string::npos) {
        return true;
      }

      std::this_thread::sleep_for(50ms);
    }

    return false;
  }

  //! Query line of the manager containing text ("" when none)
  std::string QueryLine(const std::string& text)
  {
    std::istringstream in(mPeer.Queries());
    std::string line;

    while (std::getline(in, line)) {
      if (line.find(text) != std::string::npos) {
        return line;
      }
    }

    return "";
  }

  //! A process that ended (gone, or a zombie nobody reaped yet)
  static bool Ended(pid_t pid)
  {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string s;

    if (!std::getline(stat, s)) {
      return true;
    }

    const size_t close = s.rfind(')');
    return close != std::string::npos && close + 2 < s.size() &&
           (s[close + 2] == 'Z' || s[close + 2] == 'X');
  }

  std::vector<std::string> AuthFiles()
  {
    std::vector<std::string> out;

    for (const auto& e : std::filesystem::directory_iterator(mNode.Dir() +
         "/auth")) {
      out.push_back(e.path().filename().string());
    }

    return out;
  }

  kiv::test::MgmPeer mPeer;
  NodeLauncher mNode;
  std::string mResults;
  std::string mHostPort;
  std::string mNodeHash;
  std::string mGwQueue;
  std::string mTransferLog;
};

} // namespace

TEST_F(TransferNode, GatewayJobRunsReportsAndOpensItsCredential)
{
  const std::string ticket = "KRB5-TICKET-BYTES-701";
  std::string sealed;
  ASSERT_TRUE(SymKey::SymmetricStringEncrypt("krb5:" + SymKey::Base64Encode(
                ticket), sealed, kKey));
  const std::string src = "root://127.0.0.1:1//src/file701";
  const std::string dst = "root://127.0.0.1:1//dst/copy-wait-701";
  const std::string desc = "source.url=" + src + "&target.url=" + dst +
                           "&tx.id=701&tx.auth.cred=" + sealed +
                           "&tx.auth.digest=" + SymKey(kKey, 0).GetDigest64();
  auto& broker = mNode.Broker();
  ASSERT_TRUE(broker.hset(mGwQueue, "1", desc));
  ASSERT_TRUE(WaitQuery("mgm.pcmd=txstate&tx.id=701&tx.state=4"))
      << mPeer.Queries() << mNode.Output();
  // taken by the node: gone from the manager's queue
  std::string v;

  for (int i = 0; i < 200 && broker.hget(mGwQueue, "1", v); ++i) {
    std::this_thread::sleep_for(50ms);
  }

  EXPECT_FALSE(broker.hget(mGwQueue, "1", v));
  // the copy runs and reports its progress, then ends when released
  ASSERT_TRUE(WaitQuery("mgm.pcmd=txstate&tx.id=701&tx.progress=40.00"))
      << mPeer.Queries() << mNode.Output();
  // while it runs the credential lies in a private file of the auth dir
  bool cred = false;

  for (const auto& f : AuthFiles()) {
    if (f.size() > 5 && f.compare(f.size() - 5, 5, ".cred") == 0) {
      struct stat st;
      ASSERT_EQ(lstat((mNode.Dir() + "/auth/" + f).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_EQ(st.st_uid, NodeLauncher::kNodeUid);
      EXPECT_EQ(NodeLauncher::Read(mNode.Dir() + "/auth/" + f), ticket);
      cred = true;
    }
  }

  EXPECT_TRUE(cred);
  std::ofstream(mResults + "/copy-wait-701.release") << "go";
  ASSERT_TRUE(WaitQuery("mgm.pcmd=txstate&tx.id=701&tx.state=7"))
      << mPeer.Queries() << mNode.Output();
  const std::string done = QueryLine("tx.id=701&tx.state=7");
  const std::string tag = "&tx.log.b64=";
  const size_t at = done.find(tag);
  ASSERT_NE(at, std::string::npos) << done;
  std::string logtext;
  ASSERT_TRUE(SymKey::Base64Decode(done.substr(at + tag.size()), logtext))
      << done;
  EXPECT_NE(logtext.find("[kivcp] copy " + src + " -> " + dst),
            std::string::npos) << logtext;
  EXPECT_NE(logtext.find("[kivcp] krb5 credential: " + ticket),
            std::string::npos) << logtext;
  // the copy runs in the node's environment, with what the node's own
  // configuration set in it
  EXPECT_NE(logtext.find("[kivcp] client user: daemon\n"), std::string::npos)
      << logtext;
  EXPECT_NE(logtext.find("[kivcp] done"), std::string::npos) << logtext;
  // the copy output goes to the node's transfer log too
  EXPECT_TRUE(WaitFile(mTransferLog, "[kivcp] copy " + src + " -> " + dst))
      << NodeLauncher::Read(mTransferLog);
  EXPECT_EQ(QueryLine("tx.id=701&tx.state=8"), "");
  // the sealed credential never shows in the node's log
  EXPECT_EQ(mNode.Output().find(sealed), std::string::npos);
  EXPECT_EQ(mNode.Output().find(ticket), std::string::npos);

  // the job's files are removed once it ended
  for (int i = 0; i < 200 && !AuthFiles().empty(); ++i) {
    std::this_thread::sleep_for(50ms);
  }

  EXPECT_TRUE(AuthFiles().empty());
}

TEST_F(TransferNode, JobTheManagerNoLongerKnowsIsKilled)
{
  const std::string src = "root://127.0.0.1:1//src/file702";
  const std::string dst = "root://127.0.0.1:1//dst/copy-endless-702";
  auto& broker = mNode.Broker();
  ASSERT_TRUE(broker.hset(mGwQueue, "7", "source.url=" + src +
                          "&target.url=" + dst + "&tx.id=702"));
  ASSERT_TRUE(WaitQuery("mgm.pcmd=txstate&tx.id=702&tx.state=4"))
      << mPeer.Queries() << mNode.Output();
  // the first progress report is answered with the removal tag: the node
  // kills the copy's process group and writes the abort record
  ASSERT_TRUE(WaitFile(mTransferLog, "[kivcp] # Aborted transfer id=702\n"))
      << NodeLauncher::Read(mTransferLog) << mNode.Output();
  const std::string log = NodeLauncher::Read(mTransferLog);
  const size_t rec = log.find("[kivcp] # Aborted transfer id=702\n");
  EXPECT_NE(log.rfind("[kivcp] " + std::string(65, '#') + "\n[kivcp] # Date",
                      rec), std::string::npos) << log;
  EXPECT_NE(log.find("[kivcp] # Source Name [00]         : " + src + "\n", rec),
            std::string::npos) << log;
  EXPECT_NE(log.find("[kivcp] # Destination Name [00]    : " + dst + "\n",
                     rec), std::string::npos) << log;
  EXPECT_TRUE(mNode.WaitForText("job 702 has been canceled", 20s))
      << mNode.Output();
  EXPECT_TRUE(mNode.WaitForText("sending kill to ", 20s)) << mNode.Output();
  const std::string pidfile = mResults + "/copy-endless-702.pid";
  ASSERT_TRUE(WaitFile(pidfile, "\n"));
  const pid_t pid = std::atoi(NodeLauncher::Read(pidfile).c_str());
  ASSERT_GT(pid, 1);

  for (int i = 0; i < 200 && !Ended(pid); ++i) {
    std::this_thread::sleep_for(50ms);
  }

  EXPECT_TRUE(Ended(pid)) << "copy tool " << pid << " still runs";

  // no final report follows a cancellation, and the job's files are removed
  for (int i = 0; i < 200 && !AuthFiles().empty(); ++i) {
    std::this_thread::sleep_for(50ms);
  }

  EXPECT_TRUE(AuthFiles().empty());
  EXPECT_EQ(QueryLine("tx.id=702&tx.state=7"), "");
  EXPECT_EQ(QueryLine("tx.id=702&tx.state=8"), "");
  // the killed copy's output is not appended to the transfer log
  EXPECT_EQ(log.find("[kivcp] copy " + src), std::string::npos) << log;
}

TEST_F(TransferNode, FileSystemExternQueueRunsItsJobs)
{
  // a booted file system of the node: its external queue is served by the
  // file system's own multiplexer, without the gateway switch
  const std::string root = mNode.Dir() + "/data/fs12";
  const std::string uuid = "6d2e3f40-1b2c-4d3e-9f40-b1c2d3e4f506";
  ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
  ASSERT_EQ(chown(root.c_str(), NodeLauncher::kNodeUid, NodeLauncher::kNodeGid),
            0);
  {
    std::ofstream label(root + "/.kivfsuuid", std::ios::binary);
    label << uuid << '\0';
  }
  const std::string fsq = "/kiv/" + mHostPort + "/fst" + root;
  auto& broker = mNode.Broker();
  ASSERT_TRUE(broker.hset(fsq, "configstatus", "rw"));
  ASSERT_TRUE(broker.hset(fsq, "uuid", uuid));
  ASSERT_TRUE(broker.hset(fsq, "id", "12"));
  ASSERT_TRUE(mNode.WaitForText("msg=\"attempt file system registration\" "
                                "qpath=\"" + fsq + "\"", 20s)) << mNode.Output();
  const std::string src = "root://127.0.0.1:1//src/file703";
  const std::string dst = "root://127.0.0.1:1//dst/copy-wait-703";
  ASSERT_TRUE(broker.hset(fsq + "/txqueue/externq", "1", "source.url=" + src +
                          "&target.url=" + dst + "&tx.id=703"));
  ASSERT_TRUE(WaitQuery("mgm.pcmd=txstate&tx.id=703&tx.state=4"))
      << mPeer.Queries() << mNode.Output();
  std::ofstream(mResults + "/copy-wait-703.release") << "go";
  ASSERT_TRUE(WaitQuery("mgm.pcmd=txstate&tx.id=703&tx.state=7"))
      << mPeer.Queries() << mNode.Output();
  EXPECT_TRUE(WaitFile(mTransferLog, "[kivcp] copy " + src + " -> " + dst))
      << NodeLauncher::Read(mTransferLog);
  std::string v;

  for (int i = 0; i < 200 && broker.hget(fsq + "/txqueue/externq", "1", v);
       ++i) {
    std::this_thread::sleep_for(50ms);
  }

  EXPECT_FALSE(broker.hget(fsq + "/txqueue/externq", "1", v));
}

TEST_F(TransferNode, CopyThatIgnoresItsTimeOutEndsWithItsStep)
{
  // the job's time-out is 2 seconds: the transfer script gives up on the
  // copy, which ignores TERM and has a child; the step's end kills them all
  const std::string dst = "root://127.0.0.1:1//dst/copy-stubborn-704";
  const std::string pidFile = mResults + "/copy-stubborn-704.pid";
  const std::string childFile = mResults + "/copy-stubborn-704.child";
  // The time-out passes only once the copy and its child wrote their pid
  // files: a start slowed down by a busy machine must not end the step
  // before they exist. The transfer script reads its clock with
  // "date +%s"; the node's own "date" (first on its PATH) stands still
  // until both files exist, then moves 10 s on, past the 2 s of the job.
  {
    std::ofstream o(mNode.Dir() + "/bin/date");
    o << "#!/bin/bash\n"
         "if [ \"$*\" = \"+%s\" ]; then\n"
         "  if [ -s \""
      << pidFile << "\" ] && [ -s \"" << childFile
      << "\" ]; then echo 1000010; else echo 1000000; fi\n"
         "  exit 0\n"
         "fi\n"
         "exec /bin/date \"$@\"\n";
  }
  ASSERT_EQ(chmod((mNode.Dir() + "/bin/date").c_str(), 0755), 0);
  const std::string expires = std::to_string(time(nullptr) + 2);
  auto& broker = mNode.Broker();
  ASSERT_TRUE(broker.hset(mGwQueue, "4",
                          "source.url=root://127.0.0.1:1//src/"
                          "file704&target.url=" +
                            dst +
                            "&tx.id=704"
                            "&tx.expires=" +
                            expires));
  ASSERT_TRUE(WaitQuery("mgm.pcmd=txstate&tx.id=704&tx.state=8"))
    << mPeer.Queries() << mNode.Output();
  ASSERT_TRUE(WaitFile(pidFile, "\n"));
  ASSERT_TRUE(WaitFile(childFile, "\n"));
  const pid_t copy = std::atoi(NodeLauncher::Read(pidFile).c_str());
  const pid_t child = std::atoi(NodeLauncher::Read(childFile).c_str());
  ASSERT_GT(copy, 1);
  ASSERT_GT(child, 1);

  for (int i = 0; i < 200 && !(Ended(copy) && Ended(child)); ++i) {
    std::this_thread::sleep_for(50ms);
  }

  EXPECT_TRUE(Ended(copy)) << "copy tool " << copy << " still runs";
  EXPECT_TRUE(Ended(child)) << "copy's child " << child << " still runs";
  EXPECT_EQ(QueryLine("tx.id=704&tx.state=7"), "");
}

TEST_F(TransferNode, DoneReportSurvivesAShortManagerOutage)
{
  const std::string dst = "root://127.0.0.1:1//dst/copy-wait-705";
  auto& broker = mNode.Broker();
  ASSERT_TRUE(broker.hset(mGwQueue, "5",
                          "source.url=root://127.0.0.1:1//src/"
                          "file705&target.url=" +
                            dst + "&tx.id=705"));
  ASSERT_TRUE(WaitQuery("mgm.pcmd=txstate&tx.id=705&tx.progress=40.00"))
    << mPeer.Queries() << mNode.Output();
  // the manager goes away; the copy ends meanwhile and its "done" report
  // finds nobody
  mPeer.Stop();
  std::ofstream(mResults + "/copy-wait-705.release") << "go";
  ASSERT_TRUE(mNode.WaitForText("msg=\"MGM query failed\" opaque=\"/?mgm.pcmd="
                                "txstate&tx.id=705&tx.state=7",
                                60s))
    << mNode.Output();
  // back on its port: the report arrives after all
  const std::string err = mPeer.Start(mPeer.Port());
  ASSERT_EQ(err, "");
  EXPECT_TRUE(WaitQuery("mgm.pcmd=txstate&tx.id=705&tx.state=7", 90s))
    << mPeer.Queries() << mNode.Output();
  EXPECT_EQ(QueryLine("tx.id=705&tx.state=8"), "");
}

// The balancer against a node with two booted file systems: only the one
// whose fill is within its nominal distance of the threshold is a
// candidate, the node's two slots are filled at once, and the next request
// waits for a slot: it goes out once a balance transfer of that file
// system ended
TEST_F(TransferNode, BalancerFillsTheFreeSlotsAndWaitsForAFinishedTransfer)
{
  mPeer.Rules("schedule2balance * ok submitted\n");
  auto& broker = mNode.Broker();
  // debug lines show the settings read and the copy command of each job
  ASSERT_TRUE(broker.sendMessage("/kiv/" + mHostPort + "/fst",
                                 "mgm.cmd=debug#and#mgm.debuglevel=debug"));
  struct Fs {
    const char* id;
    const char* uuid;
    const char* nominal; // 0: never a candidate
  } fss[] = {
    {"21", "7e3f4051-2c3d-4e4f-a051-c2d3e4f50617", "100"},
    {"22", "8f405162-3d4e-4f50-b162-d3e4f5061728", "0"},
  };
  std::string balanceq;

  for (const auto& f : fss) {
    const std::string fsq = BootBalanceFs(f.id, f.uuid, f.nominal);

    if (balanceq.empty()) {
      balanceq = fsq + "/txqueue/balanceq";
    }
  }

  // the slot count last: the balancer looks at it every 10 seconds
  ASSERT_TRUE(broker.hset(mNodeHash, "stat.active", "online"));
  ASSERT_TRUE(broker.hset(mNodeHash, "stat.balance.rate", "7"));
  ASSERT_TRUE(broker.hset(mNodeHash, "stat.balance.ntx", "2"));
  auto count = [this](const std::string& text) {
    const std::string q = mPeer.Queries();
    size_t n = 0;

    for (size_t at = q.find(text); at != std::string::npos;
         at = q.find(text, at + 1)) {
      ++n;
    }

    return n;
  };
  const std::string ask21 = "mgm.pcmd=schedule2balance&mgm.target.fsid=21&";

  for (int i = 0; i < 600 && count(ask21) < 2; ++i) {
    std::this_thread::sleep_for(100ms);
  }

  ASSERT_EQ(count(ask21), 2u) << mPeer.Queries() << mNode.Output();
  EXPECT_TRUE(mNode.WaitForText("id=21 nparalleltx=2", 20s));
  // a balance transfer of the candidate runs: both slots stay taken
  const std::string src = "root://127.0.0.1:1//src/file801";
  const std::string dst = "root://127.0.0.1:1//dst/copy-wait-801";
  ASSERT_TRUE(broker.hset(
    balanceq, "1", "source.url=" + src + "&target.url=" + dst + "&tx.id=801"));
  ASSERT_TRUE(WaitQuery("mgm.pcmd=txstate&tx.id=801&tx.state=4"))
    << mPeer.Queries() << mNode.Output();
  EXPECT_EQ(count(ask21), 2u) << mPeer.Queries();
  // it ends: one slot is free, and the balancer asks once more
  std::ofstream(mResults + "/copy-wait-801.release") << "go";
  ASSERT_TRUE(WaitQuery("mgm.pcmd=txstate&tx.id=801&tx.state=7"))
    << mPeer.Queries() << mNode.Output();

  for (int i = 0; i < 600 && count(ask21) < 3; ++i) {
    std::this_thread::sleep_for(100ms);
  }

  EXPECT_EQ(count(ask21), 3u) << mPeer.Queries() << mNode.Output();
  // the balance queue ran its job with the node's balance bandwidth
  EXPECT_TRUE(mNode.WaitForText("nparalleltransfers=2 transferrate=7", 20s));
  const std::regex withRate(dst + " [0-9]+ 7 ");
  EXPECT_TRUE(std::regex_search(mNode.Output(), withRate)) << mNode.Output();
  // the file system outside its nominal distance is never asked for
  EXPECT_EQ(count("mgm.target.fsid=22&"), 0u) << mPeer.Queries();
}

// A manager that takes the balancer's request and does not answer: the
// balancer waits for it without holding the node's file-system list, so a
// file system is registered and another one removed meanwhile
TEST_F(TransferNode, BalancerWaitingOnTheManagerHoldsUpNoRegistration)
{
  mPeer.Rules("schedule2balance * hold balance.release error 5 held back\n");
  auto& broker = mNode.Broker();
  const std::string fsq21 =
    BootBalanceFs("21", "7e3f4051-2c3d-4e4f-a051-c2d3e4f50617", "100");
  ASSERT_TRUE(broker.hset(mNodeHash, "stat.active", "online"));
  ASSERT_TRUE(broker.hset(mNodeHash, "stat.balance.ntx", "1"));
  ASSERT_TRUE(WaitQuery("mgm.pcmd=schedule2balance&mgm.target.fsid=21&"))
    << mPeer.Queries() << mNode.Output();
  // the request is held: a new file system is registered ...
  const std::string root = mNode.Dir() + "/data/fs23";
  ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
  const std::string fsq23 = "/kiv/" + mHostPort + "/fst" + root;
  ASSERT_TRUE(broker.hset(fsq23, "configstatus", "rw"));
  const std::string uuid23 = "90516273-4e5f-4061-8273-e4f506172839";
  ASSERT_TRUE(broker.hset(fsq23, "uuid", uuid23));
  ASSERT_TRUE(broker.hset(fsq23, "id", "23"));
  // logged under the write lock, whether the keys arrived with the new hash
  // or after it
  const bool registered = mNode.WaitForText(
    "msg=\"attempt file system registration\" qpath=\"" + fsq23 +
      "\" fsid=23 uuid=\"" + uuid23 + "\"",
    60s);
  // ... and the balanced one removed
  ASSERT_TRUE(broker.hdrop(fsq21));
  const bool removed =
    mNode.WaitForText("msg=\"deleting file system\" qpath=" + fsq21, 60s);
  const bool stillHeld = mPeer.Queries().find("mgm.target.fsid=21&") !=
                           std::string::npos &&
                         !std::filesystem::exists(mPeer.Dir() +
                                                  "/balance.release");
  mPeer.PutFile("balance.release", "go");
  EXPECT_TRUE(registered) << mNode.Output();
  EXPECT_TRUE(removed) << mNode.Output();
  EXPECT_TRUE(stillHeld);
  // the held request is answered at last and the node goes on
  EXPECT_TRUE(mNode.WaitForText(
    "for schedule2balance on fsid=21", 60s))
    << mNode.Output();
}

// File systems whose fill qualifies for balancing but that cannot take a
// transfer are never offered to the manager: one configured read-only, one
// whose boot failed and one nearly full (its headroom above its free space)
TEST_F(TransferNode, BalancerSkipsFileSystemsThatCannotTakeTransfers)
{
  mPeer.Rules("schedule2balance * ok nothing to move\n");
  auto& broker = mNode.Broker();
  ASSERT_TRUE(broker.sendMessage("/kiv/" + mHostPort + "/fst",
                                 "mgm.cmd=debug#and#mgm.debuglevel=debug"));
  BootBalanceFs("31", "a1b2c3d4-0001-4e4f-a051-c2d3e4f50631", "100");
  const std::string ro =
    BootBalanceFs("32", "a1b2c3d4-0002-4e4f-a051-c2d3e4f50632", "100");
  ASSERT_TRUE(broker.hset(ro, "configstatus", "ro"));
  const std::string full =
    BootBalanceFs("34", "a1b2c3d4-0004-4e4f-a051-c2d3e4f50634", "100");
  ASSERT_TRUE(broker.hset(full, "headroom", "1000000000000000000"));
  ASSERT_TRUE(mNode.WaitForText("fsid=34 full=", 60s)) << mNode.Output();
  {
    // a root the node's user does not own: its boot fails
    const std::string root = mNode.Dir() + "/data/fs33";
    ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
    const std::string fsq = "/kiv/" + mHostPort + "/fst" + root;
    ASSERT_TRUE(broker.hset(fsq, "stat.nominal.filled", "100"));
    ASSERT_TRUE(broker.hset(fsq, "stat.balance.threshold", "0"));
    ASSERT_TRUE(broker.hset(fsq, "configstatus", "rw"));
    ASSERT_TRUE(broker.hset(fsq, "uuid", "a1b2c3d4-0003-4e4f-a051-c2d3e4f50633"));
    ASSERT_TRUE(broker.hset(fsq, "id", "33"));
    ASSERT_TRUE(broker.hset(fsq, "bootsenttime", "1700000000"));
    std::string status;

    for (int i = 0; i < 600 && status != "bootfailure"; ++i) {
      std::this_thread::sleep_for(100ms);
      broker.hget(fsq, "stat.boot", status);
    }

    ASSERT_EQ(status, "bootfailure") << mNode.Output();
  }

  ASSERT_TRUE(broker.hset(mNodeHash, "stat.active", "online"));
  ASSERT_TRUE(broker.hset(mNodeHash, "stat.balance.rate", "9"));
  ASSERT_TRUE(broker.hset(mNodeHash, "stat.balance.ntx", "3"));
  const std::string ask31 = "mgm.pcmd=schedule2balance&mgm.target.fsid=31&";
  // two requests for the candidate: every file system was looked at in a
  // whole cycle before the second one
  const auto asked = [this, &ask31] {
    const std::string q = mPeer.Queries();
    const size_t first = q.find(ask31);
    return first != std::string::npos &&
           q.find(ask31, first + 1) != std::string::npos;
  };

  for (int i = 0; i < 1200 && !asked(); ++i) {
    std::this_thread::sleep_for(100ms);
  }

  ASSERT_TRUE(asked()) << mPeer.Queries() << mNode.Output();

  for (const char* id : {"32", "33", "34"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(mPeer.Queries().find("mgm.target.fsid=" + std::string(id) + "&"),
              std::string::npos)
      << mPeer.Queries();
    EXPECT_TRUE(mNode.WaitForText("balance skip fsid=" + std::string(id) +
                                    ", status=",
                                  20s))
      << mNode.Output();
  }
}
