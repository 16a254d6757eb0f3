#include "fst/txqueue/TransferRun.hh"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace kiv::fst;

namespace {

std::string ReadAll(const std::string& p)
{
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> StatesOf(const std::vector<std::string>& queries)
{
  std::vector<std::string> out;
  for (const auto& q : queries) {
    auto pos = q.find("&tx.state=");
    if (pos != std::string::npos) {
      out.push_back(q.substr(pos + 10, 1));
    }
  }
  return out;
}

//! Scratch dirs, fake copy tools first on PATH and a recording manager.
//! The fake "kivcp" writes its output and a progress value, then waits until
//! the manager has seen a progress report (or a "go" file exists), so the
//! tests never depend on timing.
class TransferExec : public ::testing::Test {
protected:
  void SetUp() override
  {
    char tmpl[] = "/tmp/txrun-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    auth = root + "/auth/";
    stage = root + "/stage/";
    bin = root + "/bin";
    fs::create_directories(auth);
    fs::create_directories(stage);
    fs::create_directories(bin);
    go = root + "/go";
    rs.prep.auth_dir = auth;
    rs.prep.stage_dir = stage;
    rs.prep.now = [] { return int64_t(1000000); };
    rs.manager = "mgr.example:1094";
    rs.transfer_log = root + "/log/kivcp.log";
    fs::create_directories(root + "/log");
    rs.progress_interval_ms = 20;
    rs.call = [this](const std::string&, const std::string& q, bool retry,
                     int& err) {
      std::lock_guard<std::mutex> g(mu);
      queries.push_back(q);
      retries.push_back(retry);
      if (q.find("tx.progress=") != std::string::npos) {
        std::ofstream(go) << "1";
        if (cancel) {
          err = 43;
          return -1;
        }
      }
      return 0;
    };
    WriteTool("kivcp",
              "#!/bin/bash\n"
              "echo $$ > \"" + root + "/kivcp.pid\"\n"
              "PROG=\nwhile [ $# -gt 2 ]; do\n"
              "  if [ \"$1\" = -O ]; then PROG=\"$2\"; shift; fi\n"
              "  shift\n"
              "done\n"
              "echo 'copy line one'\n"
              "echo '12345 bytes remaining'\n"
              "[ -n \"$PROG\" ] && echo 50.0 > \"$PROG\"\n"
              "while [ ! -e \"" + go + "\" ]; do sleep 0.05; done\n"
              "[ -e \"" + root + "/selfkill\" ] && kill -9 $PPID\n"
              "[ -e \"" + root + "/fail\" ] && exit 3\n"
              "if [ \"$1\" = - ]; then cat > \"" + root + "/out\"; "
              "else printf '%s' \"$1\" > \"" + root + "/out\"; fi\n"
              "case \"$2\" in /*) cp \"" + root + "/out\" \"$2\";; esac\n");
    WriteTool("globus-url-copy",
              "#!/bin/bash\necho '777 bytes remaining'\necho 'upload done'\n"
              "cp \"$1\" \"" + root + "/uploaded\"\n");
    oldPath = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
  }

  void TearDown() override
  {
    setenv("PATH", oldPath.c_str(), 1);
    fs::remove_all(root);
  }

  void WriteTool(const std::string& name, const std::string& text)
  {
    std::ofstream(bin + "/" + name) << text;
    fs::permissions(bin + "/" + name, fs::perms::owner_all);
  }

  bool DirEmpty(const std::string& d)
  {
    return fs::is_empty(d);
  }

  std::string root, auth, stage, bin, go, oldPath;
  TransferRunSettings rs;
  std::mutex mu;
  std::vector<std::string> queries;
  std::vector<bool> retries; //!< the retry flag of each query
  bool cancel = false;
};

} // namespace

TEST_F(TransferExec, DirectCopyReportsRunningProgressAndDone)
{
  TransferJob j(nullptr, TransferEnv{{"tx.id", "42"},
                                     {"source.url", "root://h//src"},
                                     {"target.url", "root://h//dst"}}, 0, 30);
  EXPECT_EQ(ExecuteTransfer(j, rs), TransferOutcome::kDone);
  EXPECT_EQ(ReadAll(root + "/out"), "root://h//src");
  EXPECT_EQ(StatesOf(queries), (std::vector<std::string>{"4", "7"}));
  bool progress = false;
  for (const auto& q : queries) {
    if (q.find("tx.progress=50.00") != std::string::npos) progress = true;
    EXPECT_EQ(q.find("tx.progress=0.00"), std::string::npos);
  }
  EXPECT_TRUE(progress);
  EXPECT_NE(queries.back().find("&tx.log.b64="), std::string::npos);
  // The node appended the copy output, unfiltered on the direct road.
  std::string log = ReadAll(rs.transfer_log);
  EXPECT_NE(log.find("copy line one\n"), std::string::npos);
  EXPECT_EQ(log.find("STAGEOUT"), std::string::npos);
  EXPECT_TRUE(DirEmpty(auth));
}

TEST_F(TransferExec, StateReportsAreSentWithRetryProgressWithout)
{
  // a "done" lost to a short manager outage would leave the transfer open at
  // the manager: state reports keep trying, progress values do not
  TransferJob j(nullptr,
                TransferEnv{{"tx.id", "43"},
                            {"source.url", "root://h//src"},
                            {"target.url", "root://h//dst"}},
                0, 30);
  EXPECT_EQ(ExecuteTransfer(j, rs), TransferOutcome::kDone);
  ASSERT_EQ(queries.size(), retries.size());
  size_t states = 0, progress = 0;

  for (size_t i = 0; i < queries.size(); ++i) {
    const bool is_state = queries[i].find("&tx.state=") != std::string::npos;
    EXPECT_EQ(retries[i], is_state) << queries[i];
    (is_state ? states : progress)++;
  }

  EXPECT_EQ(states, 2u);
  EXPECT_GE(progress, 1u);
}

//! A process that ended (gone, or a zombie nobody reaped yet), waited for
//! up to 10 seconds: it was signalled, its end follows a moment later
static bool EndsSoon(pid_t pid)
{
  for (int i = 0; i < 200; ++i) {
    const std::string st = ReadAll("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = st.rfind(')');

    if (st.empty() || (close != std::string::npos && close + 2 < st.size() &&
                       (st[close + 2] == 'Z' || st[close + 2] == 'X'))) {
      return true;
    }

    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  return false;
}

TEST_F(TransferExec, StepEndKillsACopyThatIgnoresItsTimeOut)
{
  // The copy ignores TERM and forks a child that ignores it too; the script
  // gives up on it at its time-out (job with id: 2 s from "tx.expires"), or
  // the node's last-resort limit ends a job without id (1 s here). Either
  // way nothing of the step may go on running: a retried transfer would
  // have two writers of one target.
  const std::string copyPid = root + "/kivcp.pid";
  const std::string childPid = root + "/child.pid";
  WriteTool("kivcp", "#!/bin/bash\ntrap '' TERM\n"
                     "sleep 300 &\necho $! > \"" +
                       childPid +
                       "\"\n"
                       "echo $$ > \"" +
                       copyPid +
                       "\"\n"
                       "while true; do sleep 0.1; done\n");
  // Both time-outs pass only once the copy wrote both pid files: a start
  // slowed down by a busy machine must not end the step before the copy and
  // its child exist. The script reads its clock with "date +%s" (this one
  // moves 10 s on, past the 2 s of the job with id but not the 3600 s of
  // the job without), the node's limit reads the step clock.
  WriteTool("date", "#!/bin/bash\nif [ -s \"" + copyPid + "\" ] && [ -s \"" +
                      childPid +
                      "\" ]; then echo 1000010; else echo 1000000; fi\n");
  const auto copyRuns = [copyPid, childPid] {
    return !ReadAll(copyPid).empty() && !ReadAll(childPid).empty();
  };
  const auto start = std::chrono::steady_clock::now();
  rs.step_clock = [copyRuns, start] {
    return copyRuns() ? start + std::chrono::hours(1) : start;
  };
  rs.last_resort_limit_sec = 1;
  struct {
    const char* name;
    TransferEnv env;
  } cases[] = {
    {"with id", TransferEnv{{"tx.id", "77"},
                            {"tx.expires", "1000002"},
                            {"source.url", "root://h//src"},
                            {"target.url", "root://h//dst"}}},
    {"without id", TransferEnv{{"source.url", "root://h//src"},
                               {"target.url", "root://h//dst"}}},
  };

  for (auto& c : cases) {
    queries.clear();
    fs::remove(copyPid);
    fs::remove(childPid);
    TransferJob j(nullptr, c.env, 0, 3600);
    EXPECT_EQ(ExecuteTransfer(j, rs), TransferOutcome::kFailed) << c.name;
    const pid_t copy = std::atoi(ReadAll(copyPid).c_str());
    const pid_t child = std::atoi(ReadAll(childPid).c_str());
    ASSERT_GT(copy, 1) << c.name;
    ASSERT_GT(child, 1) << c.name;
    EXPECT_TRUE(EndsSoon(copy)) << c.name << ": copy " << copy << " runs on";
    EXPECT_TRUE(EndsSoon(child)) << c.name << ": child " << child << " runs on";

    if (c.env.count("tx.id")) {
      ASSERT_FALSE(StatesOf(queries).empty());
      EXPECT_EQ(StatesOf(queries).back(), "8");
    } else {
      EXPECT_TRUE(queries.empty());
    }

    EXPECT_TRUE(DirEmpty(auth)) << c.name;
  }
}

TEST_F(TransferExec, FailedOrKilledStepIsAFailure)
{
  for (const char* how : {"fail", "selfkill"}) {
    queries.clear();
    std::ofstream(root + "/" + how) << "1";
    TransferJob j(nullptr, TransferEnv{{"tx.id", "7"},
                                       {"source.url", "root://h//src"},
                                       {"target.url", "root://h//dst"}}, 0, 30);
    EXPECT_EQ(ExecuteTransfer(j, rs), TransferOutcome::kFailed) << how;
    ASSERT_FALSE(StatesOf(queries).empty());
    EXPECT_EQ(StatesOf(queries).back(), "8") << how;
    EXPECT_TRUE(DirEmpty(auth)) << how;
    fs::remove(root + "/" + how);
  }
}

TEST_F(TransferExec, CancelKillsTheProcessGroupAndWritesTheAbortRecord)
{
  cancel = true;
  TransferJob j(nullptr, TransferEnv{{"tx.id", "99"},
                                     {"source.url", "root://h//src"},
                                     {"target.url", "root://h//dst"}}, 0, 3600);
  // The copy waits for a file the manager never lets it see.
  go = root + "/never";
  WriteTool("kivcp",
            "#!/bin/bash\necho $$ > \"" + root + "/kivcp.pid\"\n"
            "while [ $# -gt 2 ]; do\n"
            "  if [ \"$1\" = -O ]; then echo 50.0 > \"$2\"; shift; fi\n  shift\ndone\n"
            "while true; do sleep 0.05; done\n");
  EXPECT_EQ(ExecuteTransfer(j, rs), TransferOutcome::kCancelled);
  EXPECT_EQ(StatesOf(queries), (std::vector<std::string>{"4"}));
  pid_t copy = std::atoi(ReadAll(root + "/kivcp.pid").c_str());
  ASSERT_GT(copy, 0);
  // The copy tool was in the killed group; it is gone or a zombie of init.
  // It is not the waited child, so its end follows the kill a moment later.
  std::string st = ReadAll("/proc/" + std::to_string(copy) + "/stat");
  for (int i = 0; i < 200 && !st.empty() && st.find(") Z") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    st = ReadAll("/proc/" + std::to_string(copy) + "/stat");
  }
  EXPECT_TRUE(st.empty() || st.find(") Z") != std::string::npos) << st;
  std::string log = ReadAll(rs.transfer_log);
  EXPECT_NE(log.find("[kivcp] # Aborted transfer id=99\n"), std::string::npos);
  EXPECT_NE(log.find("[kivcp] # Source Name [00]         : root://h//src\n"),
            std::string::npos);
  EXPECT_NE(log.find("[kivcp] # Destination Name [00]    : root://h//dst\n"),
            std::string::npos);
  EXPECT_TRUE(DirEmpty(auth));
}

TEST_F(TransferExec, StageOutRunsTwoStepsAndFiltersTheUploadLog)
{
  std::ofstream(go) << "1";
  TransferJob j(nullptr, TransferEnv{{"tx.id", "5"},
                                     {"source.url", "root://h//src"},
                                     {"target.url", "gsiftp://remote//t"}}, 0, 30);
  EXPECT_EQ(ExecuteTransfer(j, rs), TransferOutcome::kDone);
  EXPECT_EQ(StatesOf(queries), (std::vector<std::string>{"5", "6", "7"}));
  EXPECT_EQ(ReadAll(root + "/uploaded"), "root://h//src");
  std::string log = ReadAll(rs.transfer_log);
  auto sep = log.find("______________________ STAGEOUT _____________________\n");
  ASSERT_NE(sep, std::string::npos);
  EXPECT_NE(log.find("upload done\n", sep), std::string::npos);
  EXPECT_EQ(log.find("777 bytes remaining"), std::string::npos);
  EXPECT_TRUE(DirEmpty(auth));
  EXPECT_TRUE(DirEmpty(stage));
}

TEST_F(TransferExec, JobWithoutIdSendsNothingAndStillLogs)
{
  std::ofstream(go) << "1";
  TransferJob j(nullptr, TransferEnv{{"source.url", "root://h//src"},
                                     {"target.url", "root://h//dst"}}, 0, 30);
  EXPECT_EQ(ExecuteTransfer(j, rs), TransferOutcome::kDone);
  EXPECT_TRUE(queries.empty());
  EXPECT_NE(ReadAll(rs.transfer_log).find("copy line one"), std::string::npos);
  EXPECT_TRUE(DirEmpty(auth));
}

TEST_F(TransferExec, HostileUrlRunsNothingButTheCopy)
{
  std::ofstream(go) << "1";
  const std::string m = root + "/marker";
  const std::string src = "root://h//a;touch " + m + "1;$(touch " + m + "2)`touch " + m +
                          "3`|touch " + m + "4&touch " + m + "5&";
  TransferJob j(nullptr, TransferEnv{{"tx.id", "3"}, {"source.url", src},
                                     {"target.url", "root://h//dst"}}, 0, 30);
  EXPECT_EQ(ExecuteTransfer(j, rs), TransferOutcome::kDone);
  EXPECT_EQ(ReadAll(root + "/out"), src);
  for (int i = 1; i <= 5; ++i) {
    EXPECT_FALSE(fs::exists(m + std::to_string(i))) << i;
  }
}

TEST_F(TransferExec, LogAppendWithoutLogPathFailsLoudly)
{
  std::ofstream(root + "/o") << "x\n";
  EXPECT_FALSE(AppendTransferLog("", root + "/o", nullptr));
  EXPECT_TRUE(AppendTransferLog(rs.transfer_log, root + "/o", nullptr));
  std::string missing = root + "/nope";
  EXPECT_FALSE(AppendTransferLog(rs.transfer_log, root + "/o", &missing));
}

TEST_F(TransferExec, DoItUsesTheInstalledExecution)
{
  std::ofstream(go) << "1";
  InstallTransferExecution(rs);
  auto* j = new TransferJob(nullptr, TransferEnv{{"tx.id", "11"},
                                                 {"source.url", "root://h//src"},
                                                 {"target.url", "root://h//dst"}}, 0, 30);
  j->DoIt();
  TransferJob::SetExecutor(nullptr);
  EXPECT_EQ(ReadAll(root + "/out"), "root://h//src");
  EXPECT_EQ(StatesOf(queries), (std::vector<std::string>{"4", "7"}));
}
