#pragma once
// Test harness of the storage node: a real xrootd loading the node plug-in
// on a free loopback port, run as root with "-R bin" (uid 2, the owner the
// node demands of its roots) in the foreground, so that its pid is the
// server's. The directories live on the disk (not tmpfs) and belong to 2:2.
// The loopback test broker is started before the node, and the node is
// pointed at it ("KIV_BROKER_URL") unless the test names another broker.
#include "tests/peers/MqBroker.hh"
#include "tests/peers/PortReservation.hh"
#include "tests/peers/ServerFiles.hh"
#include "tests/peers/ServerSanitizer.hh"
#include "tests/peers/Spawn.hh"
#include "tests/peers/XrootdStartEnv.hh"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef KIV_GTEST_PROGRAM
#include <gtest/gtest.h>
#endif

// How many times slower than a plain build the servers of this build run
// (a sanitizer build's test programs get as many times the time limit)
#ifndef KIV_TEST_TIME_FACTOR
#define KIV_TEST_TIME_FACTOR 1
#endif

extern char** environ;

namespace kiv::test {

class NodeLauncher {
public:
  static constexpr uid_t kNodeUid = 2;
  static constexpr gid_t kNodeGid = 2;

  NodeLauncher()
  {
    char tmpl[] = "/var/tmp/kiv_node.XXXXXX";

    if (mkdtemp(tmpl)) {
      mDir = tmpl;
      chmod(mDir.c_str(), 0755);

      for (const char* sub : {"/admin", "/run", "/log", "/auth", "/md",
                              "/data"}) {
        const std::string d = mDir + sub;
        mkdir(d.c_str(), 0755);
        chown(d.c_str(), kNodeUid, kNodeGid);
      }

      chown(mDir.c_str(), kNodeUid, kNodeGid);
    }

    // Defaults of every node test: no HTTP server, no graceful wait
    mEnv["KIV_FST_HTTP_PORT"] = "0";
    mEnv["KIV_GRACEFUL_SHUTDOWN_TIMEOUT"] = "0";
    // the publisher's network speed without outside tools
    mEnv["KIV_FST_NETWORK_SPEED"] = "1000000000";
  }

  ~NodeLauncher()
  {
    Kill();
    // whatever still runs under this node's configuration (a fork of the
    // node that outlived it) ends too, before its directory goes
    testpeers::KillProcessesNaming(mCfg);

    if (!mDir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(mDir, ec);
    }
  }

  const std::string& Dir() const { return mDir; }
  //! The test broker (running once Start was called)
  testpeers::MqBroker& Broker() { return mBroker; }
  //! Start the test broker once (Start does it too); false when it fails
  bool StartBroker()
  {
    return mBroker.port > 0 || mBroker.start(KIV_MQ_BROKER);
  }
  std::string BrokerUrl() const { return mBroker.url("/kiv/"); }
  //! Leave the node on its default broker URL (no broker answers there)
  void NoTestBroker() { mNoBroker = true; }
  int Port() const { return mPort; }
  //! The server's pid while it runs (-1 before Start and once it ended)
  pid_t Pid() const { return mPid; }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(mPort); }

  //! "fstofs." lines (or any other configuration line) of the next start
  void AddConfigLine(const std::string& line) { mLines.push_back(line); }
  //! Leave out the default metalog/authdir lines
  void NoDefaultDirs() { mDefaultDirs = false; }
  void SetEnv(const std::string& k, const std::string& v) { mEnv[k] = v; }
  void UnsetEnv(const std::string& k) { mEnv.erase(k); mUnset.push_back(k); }

  //! Start xrootd with the node plug-in. "" when it completed its start-up;
  //! "exited" when it ended during start-up (a refused configuration);
  //! otherwise the reason.
  //! With waitForStart false it returns "" once the server process runs.
  //! In a test program every reason but "exited" and a run that is not root
  //! also fails the running test: a node that cannot start or hangs in its
  //! start-up is a fault, not a reason to skip.
  std::string Start(const std::string& plugin, bool waitForStart = true)
  {
    if (geteuid() != 0) {
      return "node tests need root (xrootd runs as uid 2 through -R bin)";
    }

    const std::string why = StartServer(plugin, waitForStart);

    if (!why.empty() && why != "exited") {
      ReportStartFailure(why);
    }

    return why;
  }

  //! Run the server under another program: wrap (its command words) is
  //! put before the server's own command
  void SetWrap(std::vector<std::string> wrap) { mWrap = std::move(wrap); }

  //! Bound of the wait for the end of start-up (default 60 s times the
  //! build's time factor)
  void SetStartLimit(std::chrono::milliseconds limit) { mStartLimit = limit; }

  //! Fail the running test with why (nothing outside a test program)
  static void ReportStartFailure(const std::string& why)
  {
#ifdef KIV_GTEST_PROGRAM
    ADD_FAILURE() << "the node did not finish its start-up: " << why;
#else
    (void) why;
#endif
  }

private:
  std::string StartServer(const std::string& plugin, bool waitForStart)
  {

    // The server runs as uid 2, which may not reach the build directory:
    // it loads a copy of the plug-in from the node's own directory
    std::string why;
    const std::string lib = testpeers::PluginForServer(plugin, mDir, &why);

    if (lib.empty()) {
      return why;
    }

    // the broker must answer before the node asks it for broadcasts
    if (!StartBroker()) {
      return "cannot start the test broker " KIV_MQ_BROKER;
    }

    if (!mEnv.count("KIV_BROKER_URL") && !mNoBroker) {
      mEnv["KIV_BROKER_URL"] = BrokerUrl();
    }

    // The port stays reserved for the launcher's whole life: a port picked
    // and let go could be taken by another test's server or connection
    // before xrootd binds it (xrootd binds with SO_REUSEADDR beside it).
    if (mPortHold.port() <= 0) {
      mPortHold = testpeers::PortReservation();
    }

    mPort = mPortHold.port();
    mCfg = mDir + "/node.cfg";
    {
      std::ofstream c(mCfg);
      c << "xrd.port " << mPort << "\n"
        << "all.role server\n"
        << "all.export /\n"
        << "all.adminpath " << mDir << "/admin\n"
        << "all.pidpath " << mDir << "/run\n"
        << "xrootd.fslib " << lib << "\n";

      if (mDefaultDirs) {
        c << "fstofs.metalog " << mDir << "/md\n"
          << "fstofs.authdir " << mDir << "/auth\n";
      }

      for (const auto& l : mLines) {
        c << l << "\n";
      }
    }
    std::vector<std::string> args = {"xrootd", "-R", "bin", "-c", mCfg, "-n",
                                     "node", "-l", mDir + "/log/xrootd.log"};
    std::vector<std::string> env;

    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      std::string key = kv.substr(0, kv.find('='));
      bool drop = mEnv.count(key) != 0;

      for (const auto& u : mUnset) {
        drop = drop || (u == key);
      }

      // the test process's own switches must not leak into the node
      if (!drop && key.rfind("KIV_", 0) != 0) {
        env.push_back(kv);
      }
    }

    for (const auto& [k, v] : mEnv) {
      env.push_back(k + "=" + v);
    }

    // Every variable that xrootd and the node put during start-up is there
    // from the start: a putenv that adds a name races with the packaged
    // xrootd's own logger thread (see XrootdStartEnv.hh)
    {
      testpeers::XrootdStart start;
      start.config = mCfg;
      start.name = "node";
      start.logFile = mDir + "/log/xrootd.log";
      start.nodePlugin = true;
      start.ReadConfig(Read(mCfg));
      testpeers::AddXrootdStartVariables(env, start);
    }

    // in a sanitizer build the server runs with the runtime preloaded
    why = mSanitizer.Apply(mDir, args, env);

    if (!why.empty()) {
      return why;
    }

    // a program the server runs under (a bench's instruction counter)
    args.insert(args.begin(), mWrap.begin(), mWrap.end());

    // spawned, never forked: see tests/peers/Spawn.hh
    const std::string err = mDir + "/stderr";
    mPid = testpeers::Spawn({.args = args, .env = env, .dir = mDir,
                             .stdoutFile = err, .stderrFile = err}, &why);

    if (mPid < 0) {
      return why;
    }

    if (!waitForStart) {
      return "";
    }

    const auto startEnd = std::chrono::steady_clock::now() + mStartLimit;

    while (std::chrono::steady_clock::now() < startEnd) {
      int status = 0;

      if (waitpid(mPid, &status, WNOHANG) == mPid) {
        mPid = -1;
        mStatus = status;
        CheckSanitizer();
        mExitNote = WIFEXITED(status) ?
                    "[start-up ended with exit code " + std::to_string(WEXITSTATUS(status)) + "]\n" :
                    "[start-up ended by signal " + std::to_string(WTERMSIG(status)) + "]\n";
        return "exited";
      }

      // the server's own last start-up line (the storage and file-system
      // layers print "initialization completed" lines before it)
      const std::string log = Log();
      const size_t at = log.find("------ xrootd node@");

      if (at != std::string::npos &&
          log.find("initialization completed", at) != std::string::npos) {
        PublishManager();
        return "";
      }

      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    return "no 'initialization completed' within " +
           std::to_string(mStartLimit.count()) + " ms: " + Log();
  }

public:
  //! Manager name the launcher puts into the node's hash once the node runs
  //! (the node stops itself when no manager becomes known); "" for none
  void SetManager(const std::string& manager) { mManager = manager; }

  //! Send sig and wait for the server to end; its raw wait status. A
  //! server still there after grace gets SIGKILL (and the status says so)
  int Stop(int sig = SIGTERM,
           std::chrono::seconds grace = std::chrono::seconds(240))
  {
    if (mPid <= 0) {
      return mStatus;
    }

    mStatus = testpeers::StopChild(mPid, grace, sig);
    CheckSanitizer();
    return mStatus;
  }

  //! Wait for the server to end by itself (bounded); its raw status or -1
  int WaitExit(std::chrono::seconds limit)
  {
    const auto end = std::chrono::steady_clock::now() + limit;

    while (mPid > 0 && std::chrono::steady_clock::now() < end) {
      int status = 0;

      if (waitpid(mPid, &status, WNOHANG) == mPid) {
        mPid = -1;
        mStatus = status;
        CheckSanitizer();
        return status;
      }

      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    return mPid > 0 ? -1 : mStatus;
  }

  //! The server and whatever it started end at once
  void Kill()
  {
    testpeers::KillAndReap(mPid);
    CheckSanitizer();
  }

  //! What the sanitizer reported in the server since the last look fails
  //! the running test (done whenever the server was seen to end)
  void CheckSanitizer()
  {
    mSanitizer.Check("the node on port " + std::to_string(mPort));
  }

  //! Wait (bounded) until the log or standard error contains text
  bool WaitForText(const std::string& text, std::chrono::seconds limit)
  {
    const auto end = std::chrono::steady_clock::now() + limit;

    while (std::chrono::steady_clock::now() < end) {
      if (Output().find(text) != std::string::npos) {
        return true;
      }

      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    return false;
  }

  //! How often text stands in the log and standard error so far
  size_t CountText(const std::string& text) const
  {
    const std::string out = Output();
    size_t n = 0;

    for (size_t at = out.find(text); at != std::string::npos;
         at = out.find(text, at + text.size())) {
      ++n;
    }

    return n;
  }

  //! Wait (bounded) until text stands more than seen times in the output:
  //! a line of the run started after seen was counted
  bool WaitForMoreText(const std::string& text, size_t seen,
                       std::chrono::seconds limit)
  {
    const auto end = std::chrono::steady_clock::now() + limit;

    while (std::chrono::steady_clock::now() < end) {
      if (CountText(text) > seen) {
        return true;
      }

      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    return false;
  }

  //! The line a node logs once a file system's boot is done (its status
  //! published): unlike the status at the broker, which a killed run's last
  //! message may still set, it belongs to this run
  static constexpr const char* kBootDone = "msg=\"finished boot procedure\"";

  //! The server's log (xrootd puts it under a directory named by -n)
  std::string Log() const
  {
    return Read(mDir + "/log/node/xrootd.log") + Read(mDir + "/log/xrootd.log");
  }

  std::string Stderr() const { return Read(mDir + "/stderr"); }
  std::string Output() const { return Log() + Stderr() + mExitNote; }

  static std::string Read(const std::string& path)
  {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

private:
  //! Set the node key "manager" in the node's hash at the test broker
  void PublishManager()
  {
    // with messaging over the key-value store the test sets the key there
    if (mManager.empty() || mNoBroker || mBroker.port <= 0 ||
        mEnv.count("KIV_USE_MQ_ON_TDR")) {
      return;
    }

    const std::string tail = ":" + std::to_string(mPort) + "/fst";

    // The node subscribes to its queue on its messaging thread, after the
    // server's start-up line: on a loaded machine that can take seconds.
    // Tests read the node's queue name from the subscriptions once Start
    // returned, so the wait is generous.
    for (int i = 0; i < 1200; ++i) {
      for (const auto& s : mBroker.subscriptions()) {
        if (s[0].size() > tail.size() + 5 && s[0].rfind("/kiv/", 0) == 0 &&
            s[0].compare(s[0].size() - tail.size(), tail.size(), tail) == 0) {
          const std::string hostport = s[0].substr(5, s[0].size() - 5 - 4);
          mBroker.hset("/config/testinst/node/" + hostport, "manager",
                       mManager);
          return;
        }
      }

      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  testpeers::MqBroker mBroker; // stopped after the node (members end last)
  std::string mDir;
  std::string mCfg;
  testpeers::PortReservation mPortHold;
  int mPort {-1};
  pid_t mPid {-1};
  int mStatus {0};
  //! How the server ended when it ended during start-up
  std::string mExitNote;
  std::chrono::milliseconds mStartLimit{60000 * KIV_TEST_TIME_FACTOR};
  bool mDefaultDirs {true};
  bool mNoBroker {false};
  std::string mManager {"mgm.example:1094"};
  std::vector<std::string> mLines;
  std::map<std::string, std::string> mEnv;
  std::vector<std::string> mUnset;
  std::vector<std::string> mWrap;
  testpeers::ServerSanitizer mSanitizer;
};

} // namespace kiv::test
