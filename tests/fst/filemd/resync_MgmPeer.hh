#pragma once
// Test helper: a scripted manager served by a real xrootd on a free loopback
// port, loading the test plug-in that answers "getfmd" queries from the
// files of a directory (tests/peers/mgm/MgmPeerOfs.cc). Spawned without a
// fork of the threaded test process; stopped by its pid.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/peers/PortReservation.hh"
#include "tests/peers/ServerFiles.hh"
#include "tests/peers/ServerSanitizer.hh"
#include "tests/peers/Spawn.hh"
#include "tests/peers/XrootdStartEnv.hh"

extern char** environ;

namespace kiv::test {

class MgmPeer {
public:
  MgmPeer()
  {
    char tmpl[] = "/tmp/kiv_mgmpeer.XXXXXX";

    if (mkdtemp(tmpl)) {
      mDir = tmpl;
      chmod(mDir.c_str(), 0777);

      for (const char* sub : {"/admin", "/run", "/log"}) {
        mkdir((mDir + sub).c_str(), 0777);
        chmod((mDir + sub).c_str(), 0777);
      }
    }
  }

  ~MgmPeer()
  {
    Stop();

    if (!mDir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(mDir, ec);
    }
  }

  //! Load the plug-in from this configured name instead of the build's
  void SetPlugin(const std::string& configured) { mPlugin = configured; }

  //! Start the server on port (its own reserved one when 0); "" or the
  //! reason it failed
  std::string Start(int port = 0)
  {
#ifndef KIV_MGM_PEER_LIB
    return "scripted manager plug-in not built";
#else
    // run as another user, the server loads its copy of the plug-in
    std::string why;
    const std::string lib = testpeers::PluginForServer(
      mPlugin.empty() ? std::string(KIV_MGM_PEER_LIB) : mPlugin, mDir, &why);

    if (lib.empty()) {
      return why;
    }

    mPort = port ? port : mPortHold.port();
    const std::string cfg = mDir + "/peer.cfg";
    std::ostringstream text;
    text << "xrd.port " << mPort << "\n"
         << "all.role server\n"
         << "all.export /\n"
         << "all.adminpath " << mDir << "/admin\n"
         << "all.pidpath " << mDir << "/run\n"
         << "xrootd.fslib -2 " << lib << "\n";
    {
      std::ofstream c(cfg);
      c << text.str();
    }
    std::vector<std::string> args = {"xrootd"};

    if (geteuid() == 0) {
      args.insert(args.end(), {"-R", "xrootd"});
    }

    args.insert(args.end(), {"-c", cfg, "-n", "peer", "-l",
                             mDir + "/log/xrootd.log"});
    std::vector<std::string> env;

    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;

      if (kv.rfind("KIV_MGM_PEER_DIR=", 0) != 0 &&
          !testpeers::HasVariable(mEnv, kv.substr(0, kv.find('=')))) {
        env.push_back(kv);
      }
    }

    env.push_back("KIV_MGM_PEER_DIR=" + mDir);
    env.insert(env.end(), mEnv.begin(), mEnv.end());
    // Every variable that xrootd puts during start-up is there from the
    // start: a putenv that adds a name races with the packaged xrootd's own
    // logger thread (see XrootdStartEnv.hh)
    {
      testpeers::XrootdStart start;
      start.config = cfg;
      start.name = "peer";
      start.logFile = mDir + "/log/xrootd.log";
      start.ReadConfig(text.str());
      testpeers::AddXrootdStartVariables(env, start);
    }
    // in a sanitizer build the server runs with the runtime preloaded
    why = mSanitizer.Apply(mDir, args, env);

    if (!why.empty()) {
      return why;
    }

    // Spawned, never forked: see tests/peers/Spawn.hh
    mPid = testpeers::Spawn({.args = args, .env = env, .dir = mDir}, &why);

    if (mPid < 0) {
      return "spawn failed: " + why;
    }

    // Wait until it answers on its port or ends, however long a loaded
    // machine takes to start it (a server that hangs in its start-up ends
    // with the test's own time limit)
    while (true) {
      int status = 0;

      if (waitpid(mPid, &status, WNOHANG) == mPid) {
        mPid = -1;
        mSanitizer.Check("the scripted manager");
        return "xrootd ended at start: " + Log();
      }

      // The port is bound before the plug-in is loaded: only a server that
      // finished its start-up answers queries.
      if (Log().find("initialization completed") != std::string::npos) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(mPort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool up = connect(fd, (sockaddr*) &a, sizeof(a)) == 0;
        close(fd);

        if (up) {
          return "";
        }
      }

      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
#endif
  }

  //! Stop the server; what the sanitizer reported in it fails the test
  void Stop()
  {
    testpeers::StopChild(mPid);
    mSanitizer.Check("the scripted manager on port " + std::to_string(mPort));
  }

  std::string HostPort() const
  {
    return "127.0.0.1:" + std::to_string(mPort);
  }

  //! Script the reply to "getfmd" of fid ("@error", "@empty" or a text)
  void Reply(uint64_t fid, const std::string& text) const
  {
    std::ofstream o(mDir + "/reply." + std::to_string(fid), std::ios::binary);
    o << text;
  }

  //! Replace the rule table (see tests/peers/mgm/MgmPeerOfs.cc): lines
  //! "<pcmd> <needle> [once] <action>"
  void Rules(const std::string& text) const
  {
    std::ofstream o(mDir + "/rules", std::ios::binary);
    o << text;
  }

  //! Put a file into the peer's directory (bytes for "file" rules)
  void PutFile(const std::string& name, const std::string& bytes) const
  {
    std::ofstream o(mDir + "/" + name, std::ios::binary);
    o << bytes;
  }

  //! Query texts received so far, one per line
  std::string Queries() const
  {
    std::ifstream in(mDir + "/queries.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  //! Script the reply of the command interface ("/proc/..." opens): the
  //! "mgm.proc.*" text, or "@error [<errno> <message>]" for a failed open
  void ProcReply(const std::string& text) const
  {
    std::ofstream o(mDir + "/proc.reply", std::ios::binary);
    o << text;
  }

  //! Command-interface opens received so far, "<path>?<opaque>" per line
  std::string ProcLog() const
  {
    std::ifstream in(mDir + "/proc.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string Log() const
  {
    std::ifstream in(mDir + "/log/peer/xrootd.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  int Port() const { return mPort; }
  //! The server's pid while it runs (-1 otherwise)
  pid_t Pid() const { return mPid; }
  //! The peer's directory (configuration, logs, scripted replies)
  const std::string& Dir() const { return mDir; }
  //! Add NAME=value to the server's environment of the next start
  void SetEnv(const std::string& name, const std::string& value)
  {
    mEnv.push_back(name + "=" + value);
  }

private:
  std::string mDir;
  std::string mPlugin; // configured plug-in name, "" for the build's
  //! More "NAME=value" entries of the server's environment
  std::vector<std::string> mEnv;
  // Held for the peer's whole life, so that a restart finds its port free.
  testpeers::PortReservation mPortHold;
  int mPort = 0;
  pid_t mPid = -1;
  testpeers::ServerSanitizer mSanitizer;
};

} // namespace kiv::test
