#pragma once
// A stock xrootd (the same binary as the node's, no plug-in) serving "/" on
// a loopback port held for the object's life as uid 2: the reference of the
// data-road benchmarks. With ServeHttp it also carries the packaged HTTP
// protocol, serving the files below a local root without authentication, as a
// user would run it instead of the node's gateway. Stopped by its pid when the
// object goes.
#include "tests/fst/node/NodeLauncher.hh"
#include "tests/peers/PortReservation.hh"
#include "tests/peers/Spawn.hh"
#include "tests/peers/XrootdStartEnv.hh"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kiv::bench {

//! A stock xrootd serving "/" without any plug-in, as uid 2
class StockServer {
public:
  explicit StockServer(const std::string& dir) : mDir(dir) {}
  ~StockServer() { testpeers::StopChild(mPid); }

  //! Before Start: also serve plain HTTP ("xrd.protocol http:<port>
  //! libXrdHttp.so"), with paths taken below localRoot ("oss.localroot")
  void ServeHttp(const std::string& localRoot)
  {
    mLocalRoot = localRoot;
    mHttpPort = mHttpHold.port();
  }

  //! Before Start: run the server under another program (its command
  //! words go before the server's own)
  void SetWrap(std::vector<std::string> wrap) { mWrap = std::move(wrap); }

  bool Start()
  {
    for (const char* sub : {"/admin", "/run", "/log"}) {
      mkdir((mDir + sub).c_str(), 0755);
      chown((mDir + sub).c_str(), 2, 2);
    }

    mPort = mPortHold.port();
    const std::string cfg = mDir + "/stock.cfg";
    std::ostringstream text;
    text << "xrd.port " << mPort << "\nall.role server\nall.export /\n"
         << "all.adminpath " << mDir << "/admin\nall.pidpath " << mDir
         << "/run\n";

    if (mHttpPort) {
      text << "xrd.protocol http:" << mHttpPort << " libXrdHttp.so\n"
           << "oss.localroot " << mLocalRoot << "\n";
    }

    {
      std::ofstream c(cfg);
      c << text.str();
    }
    // Every variable that xrootd puts during start-up is there from the
    // start: a putenv that adds a name races with the packaged xrootd's own
    // logger thread (see XrootdStartEnv.hh)
    testpeers::XrootdStart start;
    start.config = cfg;
    start.logFile = mDir + "/log/xrootd.log";
    start.ReadConfig(text.str());
    std::vector<std::string> env = testpeers::XrootdStartEnvironment(start);
    std::vector<std::string> args = mWrap;

    for (const std::string& a : {std::string("xrootd"), std::string("-R"), std::string("bin"),
                                 std::string("-c"), cfg, std::string("-l"), start.logFile}) {
      args.push_back(a);
    }

    // spawned, never forked: see tests/peers/Spawn.hh
    const std::string out = mDir + "/stock.out";
    mPid = testpeers::Spawn(
      {.args = args, .env = env, .stdoutFile = out, .stderrFile = out});

    if (mPid < 0) {
      return false;
    }

    // (a server under valgrind takes a while more)
    for (int i = 0; i < (mWrap.empty() ? 400 : 2400); ++i) {
      std::ifstream in(mDir + "/log/xrootd.log");
      std::string text((std::istreambuf_iterator<char>(in)), {});

      if (text.find("initialization completed") != std::string::npos &&
          text.find("------ xrootd") != std::string::npos) {
        return mHttpPort == 0 || HttpAnswers();
      }

      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    return false;
  }

  std::string Url(const std::string& path) const
  {
    return "root://127.0.0.1:" + std::to_string(mPort) + "/" + path;
  }

  //! HTTP URL of a target (a path below the local root)
  std::string HttpUrl(const std::string& target) const
  {
    return "http://127.0.0.1:" + std::to_string(mHttpPort) + target;
  }

  pid_t Pid() const { return mPid; }

private:
  //! The HTTP port answers (any status: the root itself may be refused)
  bool HttpAnswers() const
  {
    auto [status, text] = testpeers::RunCollectingOutput(
      {.args = {"curl", "-sS", "-o", "/dev/null", "--retry", "50",
                "--retry-connrefused", "--retry-delay", "0",
                "--retry-max-time", "30", HttpUrl("/")}});
    return testpeers::ExitCode(status) == 0;
  }

  std::string mDir;
  std::string mLocalRoot;
  std::vector<std::string> mWrap;
  // held for the server's whole life; it binds them beside these sockets
  testpeers::PortReservation mPortHold;
  testpeers::PortReservation mHttpHold;
  int mHttpPort = 0;
  int mPort = 0;
  pid_t mPid = -1;
};

} // namespace kiv::bench
