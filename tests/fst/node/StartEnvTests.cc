// The start-up environment the test launchers give to xrootd: with it, the
// server (and the node plug-in) never add a variable to their environment
// during start-up, each variable's first value is the one given in advance,
// and none of them is read before the server puts it. Checked against real
// servers with the environment recorder preloaded
// (tests/peers/EnvWatchShim.cc).
#include "tests/fst/filemd/resync_MgmPeer.hh"
#include "tests/fst/node/NodeLauncher.hh"
#include "tests/peers/ServerSanitizer.hh"
#include "tests/peers/XrootdStartEnv.hh"

#include <gtest/gtest.h>

#include <regex>
#include <set>

using kiv::test::NodeLauncher;
using testpeers::XrootdStart;

namespace {

using Vars = std::vector<std::pair<std::string, std::string>>;

std::string Value(const Vars& vars, const std::string& name)
{
  for (const auto& [k, v] : vars) {
    if (k == name) {
      return v;
    }
  }

  return "<none>";
}

//! One recorded event of the server process
struct Event {
  std::string kind; // add, same, change, read
  std::string name;
  std::string value;
};

// Parses lines of the form "pid kind name=value" and keeps those of one process, since children of
// the server inherit the recorder and its log path. For pid 12, "12 add A=b=c" gives kind add,
// name A and value b=c, as only the first equals sign splits. The space in the prefix keeps 12
// from matching 123.
std::vector<Event> Events(const std::string& path, pid_t pid)
{
  std::vector<Event> out;
  std::istringstream in(NodeLauncher::Read(path));
  std::string line;
  const std::string prefix = std::to_string(pid) + " ";

  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) != 0) {
      continue;
    }

    std::istringstream words(line.substr(prefix.size()));
    Event e;
    std::string rest;
    words >> e.kind;
    std::getline(words >> std::ws, rest);
    // Without an equals sign find returns npos, so the whole rest becomes the name and the value
    // stays empty.
    const size_t eq = rest.find('=');
    e.name = rest.substr(0, eq);
    e.value = eq == std::string::npos ? "" : rest.substr(eq + 1);
    out.push_back(e);
  }

  return out;
}

//! The server added no variable; each given variable was put, first with
//! the given value (except those in unknown), and not read before
void ExpectStartEnvHeld(const std::vector<Event>& events, const Vars& given,
                        const std::set<std::string>& unknown = {})
{
  // An empty record would pass the check for added variables without proving anything. The
  // assertion returns from this function only, so the caller goes on with its cleanup.
  ASSERT_FALSE(events.empty()) << "nothing recorded (shim not loaded?)";
  std::set<std::string> put;

  for (const auto& e : events) {
    EXPECT_NE(e.kind, "add") << "the server added " << e.name << "="
                             << e.value;
    const bool isGiven = Value(given, e.name) != "<none>";

    // Only the events up to the first put of a given variable count. Later reads and changes are
    // allowed, while an add is reported above whatever its name.
    if (!isGiven || put.count(e.name)) {
      continue;
    }

    if (e.kind == "read") {
      ADD_FAILURE() << e.name << " read before the server put it";
      // A read does not mark the variable as put, so a later put is still compared with the given
      // value, and a variable that is read but never put also fails in the last loop.
      continue;
    }

    put.insert(e.name);

    if (!unknown.count(e.name)) {
      EXPECT_EQ(e.value, Value(given, e.name)) << e.name;
    }
  }

  for (const auto& [k, v] : given) {
    EXPECT_TRUE(put.count(k)) << k << " given but never put by the server";
  }
}

//! The server's log has its last start-up line (the storage layers print
//! "initialization completed" lines of their own before the server is done)
bool StartedUp(const std::string& log)
{
  // Static, so the expression is compiled once although the waiting loops call this up to 1200
  // times.
  static const std::regex done("------ [^ ]+ [^ ]+@[^ ]+ initialization completed");
  return std::regex_search(NodeLauncher::Read(log), done);
}

std::string Fresh(const std::string& tag)
{
  // mkdtemp replaces the X characters inside the string itself, so tmpl holds the real path
  // afterwards. Callers get an empty string on failure.
  std::string tmpl = "/var/tmp/kiv_startenv_" + tag + ".XXXXXX";
  return mkdtemp(tmpl.data()) ? tmpl : "";
}

} // namespace

TEST(XrootdStartEnv, VariablesFollowTheCommandLineAndConfiguration)
{
  const std::string host = testpeers::XrootdHostName();
  struct Case {
    std::string what, program, name, config;
    bool node;
    std::vector<std::string> env;
    Vars expect; // "<none>" for a variable that must not be given
  };
  // The instance name shapes many values. With no name it becomes anon and the paths get no extra
  // level: log file /l/x.log gives /l/ and admin path /a/adm stays. With the name sync the same
  // log file gives /l/sync/ and admin path /a gives /a/sync/. Port any is given as 0. Only the
  // names listed in a case are compared, so further variables in the result do not fail it.
  const std::vector<Case> cases = {
    {
      "without -n, fixed port", "xrootd", "",
      "xrd.port 1234\nall.role server\nall.export /\nall.adminpath /a/adm\n",
      false, {}, {
        {"XRDINSTANCE", "xrootd anon@" + host}, {"XRDNAME", "anon"},
        {"XRDLOGDIR", "/l/"}, {"XRDADMINPATH", "/a/adm"}, {"XRDPORT", "1234"},
        {"XRDOFSEVENTS", "/a/adm/ofsEvents"}, {"XRDCMSPATH", "/a/adm/.olb/"},
        {"XRDCMSVNID", "s-anon@" + host}, {"XRDOFSLIB", "<none>"},
        {"KIVFSTOFS", "<none>"}, {"XRDSECPROTOCOLS", "<none>"},
        {"XRDTPC", "<none>"}
      }
    },
    {
      "named, full program path, tpc", "/usr/bin/xrootd", "sync",
      "xrd.port 99\nall.role server\nall.export /d\nall.adminpath /a\n"
      "ofs.tpc pgm /bin/false\n", false, {}, {
        {"XRDPROG", "xrootd"}, {"XRDINSTANCE", "xrootd sync@" + host},
        {"XRDLOGDIR", "/l/sync/"}, {"XRDADMINPATH", "/a/sync/"},
        {"XRDEXPORTS", "/d"}, {"XRDOFSEVENTS", "/a/sync/ofsEvents"},
        {"XRDCMSCLUSTERID", "sync@" + host}, {"XRDTPC", "1"},
        {"XRDROLE", "server"}
      }
    },
    {
      "scalable service, any port", "xrootd", "vyl",
      "xrd.port any\nall.role server\nall.export /\nall.adminpath /a\n"
      "xrootd.fslib -2 libXrdSsi.so\n", false, {}, {
        {"XRDPORT", "0"}, {"XRDOFSLIB", "libXrdSsi.so"},
        {"XRDROLE", "<none>"}, {"XRDOFSEVENTS", "<none>"},
        {"XRDCMSSYSID", "s-vyl@" + host + " vyl@" + host}
      }
    },
    {
      "node with security", "xrootd", "node",
      "xrd.port 7\nall.role server\nall.export /\nall.adminpath /a\n"
      "xrootd.fslib /n/libkivfst.so\nxrootd.seclib libXrdSec.so\n"
      "sec.protocol sss -s /k\nsec.protocol unix\n", true, {}, {
        {"XRDOFSLIB", "/n/libkivfst.so"}, {"XRDSECPROTOCOLS", ":sss:unix"},
        {"KIVFSTOFS", "0"}, {"XrdSecPROTOCOL", "sss"},
        {"XrdClientEUSER", "daemon"}
      }
    },
    {
      "node without sss enforcement", "xrootd", "node",
      "xrd.port 7\nall.role server\nall.export /\nall.adminpath /a\n"
      "xrootd.fslib /n/libkivfst.so\nsec.protocol unix\n", true,
      {"KIV_FST_NO_SSS_ENFORCEMENT=1"}, {
        {"XrdSecPROTOCOL", "<none>"}, {"XRDSECPROTOCOLS", "<none>"},
        {"XrdClientEUSER", "daemon"}
      }
    },
  };

  for (const auto& c : cases) {
    XrootdStart s;
    s.program = c.program;
    s.config = "/c/x.cfg";
    s.name = c.name;
    s.logFile = "/l/x.log";
    s.nodePlugin = c.node;
    // ReadConfig takes the configuration text, not a path, so /c/x.cfg need not exist; that path
    // only shows up as the value of XRDCONFIGFN.
    s.ReadConfig(c.config);
    const Vars vars = testpeers::XrootdStartVariables(s, c.env);

    for (const auto& [k, v] : c.expect) {
      EXPECT_EQ(Value(vars, k), v) << c.what << ": " << k;
    }

    EXPECT_EQ(Value(vars, "XRDCONFIGFN"), "/c/x.cfg") << c.what;
    EXPECT_EQ(Value(vars, "XRDHOST"), host) << c.what;
    // a variable the environment has already is left as it is
    std::vector<std::string> env = c.env;
    // Put in before the start variables are added. The first count shows that this entry survives,
    // the second that no other XRDHOST entry joins it.
    env.push_back("XRDHOST=mine");
    testpeers::AddXrootdStartVariables(env, s);
    EXPECT_EQ(std::count(env.begin(), env.end(), "XRDHOST=mine"), 1);
    EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string & e) {
      return e.rfind("XRDHOST=", 0) == 0;
    }), 1) << c.what;
  }
}

// What the start-up environment relies on: a put of a name the environment
// has keeps the array where it is, puts of new names move it (and free the
// old one under any thread walking it). In a child, to leave the test
// process's environment alone.
TEST(XrootdStartEnv, PutOfAPresentNameKeepsTheEnvironmentArray)
{
  const pid_t pid = fork();

  if (pid == 0) {
    setenv("KIV_STARTENV_PRESENT", "1", 1);
    // Taken after the first setenv, which may itself have moved the array by adding a new name.
    char** const before = environ;
    // putenv stores the pointer and makes no copy, so the string has to outlive the call.
    static char again[] = "KIV_STARTENV_PRESENT=2";

    if (putenv(again) != 0 || setenv("KIV_STARTENV_PRESENT", "3", 1) != 0 ||
        environ != before) {
      _exit(1);
    }

    bool moved = false;

    // One new name may not be enough, since the array can sometimes grow in place; the loop stops
    // at the first move. Exit status 0 means it moved, 2 that 64 new names never moved it, and 1
    // that a put of the present name failed or moved it.
    for (int i = 0; i < 64 && !moved; ++i) {
      setenv(("KIV_STARTENV_NEW_" + std::to_string(i)).c_str(), "x", 1);
      moved = environ != before;
    }

    _exit(moved ? 0 : 2);
  }

  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 1) << "a put of a present name moved the array";
  EXPECT_NE(WEXITSTATUS(status), 2) << "puts of new names never moved the array";
}

// Plain servers in the shapes the launchers use (no plug-in of ours)
TEST(XrootdStartEnv, PlainServersAddNoVariable)
{
  if (geteuid() != 0) {
    GTEST_SKIP() << "the servers run as uid 2 through -R bin";
  }

  struct Case {
    std::string what, program, name, extra;
    bool anyPort;
  };
  std::vector<Case> cases = {
    {"without -n", "xrootd", "", "", false},
    {"named, full program path, tpc", "/usr/bin/xrootd", "sync",
     "ofs.tpc pgm /bin/false\n", false},
  };
#ifdef KIV_FAKE_VYL_PATH
  cases.push_back({"scalable service, any port", "xrootd", "vyl",
                   "xrootd.fslib -2 libXrdSsi.so\n"
                   "oss.statlib -2 -arevents libXrdSsi.so\n"
                   "ssi.svclib @SVCLIB@\n", true});
#endif

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = Fresh("plain");
    ASSERT_FALSE(dir.empty());
    // mkdtemp creates the directory with mode 0700, which would shut out other users.
    chmod(dir.c_str(), 0755);

    // These match the admin, pid and log paths in the configuration. They are made by root, so
    // they are handed to uid 2, or the server could not write in them once it runs as bin.
    for (const char* sub : {"/admin", "/run", "/log"}) {
      mkdir((dir + sub).c_str(), 0755);
      chown((dir + sub).c_str(), 2, 2);
    }

    chown(dir.c_str(), 2, 2);
    std::string extra = c.extra;

#ifdef KIV_FAKE_VYL_PATH
    // run as uid 2, the server loads its own copy of the service library
    if (const size_t at = extra.find("@SVCLIB@"); at != std::string::npos) {
      std::string why;
      const std::string svclib =
        testpeers::CopyForServer(KIV_FAKE_VYL_PATH, dir, &why);
      ASSERT_FALSE(svclib.empty()) << why;
      // 8 is the length of the placeholder. The path is known only now because the copy lives in
      // the directory of this run.
      extra.replace(at, 8, svclib);
    }
#endif

    // Declared in the loop body, so the reservation object outlives the server that is given its
    // number.
    testpeers::PortReservation port;
    std::ostringstream text;
    text << "xrd.port "
         << (c.anyPort ? std::string("any") : std::to_string(port.port()))
         << "\nall.role server\nall.export /\nall.adminpath " << dir
         << "/admin\nall.pidpath " << dir << "/run\n" << extra;
    XrootdStart s;
    s.program = c.program;
    s.config = dir + "/x.cfg";
    s.name = c.name;
    s.logFile = dir + "/log/xrootd.log";
    s.ReadConfig(text.str());
    // The server reads the same text that was parsed above, so the description and the real start
    // cannot drift apart. The temporary stream closes at the end of the statement, leaving the
    // file complete before the spawn.
    std::ofstream(s.config) << text.str();
    std::vector<std::string> env = testpeers::XrootdStartEnvironment(s);
    const Vars given = testpeers::XrootdStartVariables(s, env);
    const std::string watch = dir + "/envwatch";
    // The recorder's own variables go in after given is computed, so the server is not expected to
    // put them.
    env.push_back("LD_PRELOAD=" KIV_ENVWATCH_SHIM);
    env.push_back("KIV_ENVWATCH_LOG=" + watch);
    std::vector<std::string> args = {c.program, "-R", "bin", "-c", s.config,
                                     "-l", s.logFile};

    if (!c.name.empty()) {
      args.insert(args.end(), {"-n", c.name});
    }

    // a server loading a library of ours runs with the sanitizer runtime
    // preloaded in a sanitizer build, as its launcher starts it
    testpeers::ServerSanitizer sanitizer;

    if (text.str().find("ssi.svclib") != std::string::npos) {
      ASSERT_EQ(sanitizer.Apply(dir, args, env), "");
    }

    // spawned, never forked: see tests/peers/Spawn.hh
    const std::string out = dir + "/out";
    const pid_t pid = testpeers::Spawn({.args = args, .env = env, .dir = dir,
                                        .stdoutFile = out, .stderrFile = out});
    ASSERT_GT(pid, 0);
    // With -n the server adds the instance name as a directory level: -l dir/log/xrootd.log with
    // the name sync writes to dir/log/sync/xrootd.log.
    const std::string log = c.name.empty() ? s.logFile :
                            dir + "/log/" + c.name + "/xrootd.log";
    bool up = false;
    int status = 0;
    bool ended = false;

    // Waits up to 60 seconds (1200 times 50 ms) and stops early when the server exits. waitpid is
    // skipped once the server is up, so the process is not yet reaped when it is signalled below.
    for (int i = 0; i < 1200 && !up && !ended; ++i) {
      up = StartedUp(log);
      ended = !up && waitpid(pid, &status, WNOHANG) == pid;

      if (!up && !ended) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }

    // After an early exit the pid is already reaped and might belong to another process, so it
    // must not be signalled. A server that timed out is stopped here too.
    if (!ended) {
      kill(pid, SIGTERM);
      waitpid(pid, &status, 0);
    }

    EXPECT_TRUE(up) << NodeLauncher::Read(log) << NodeLauncher::Read(dir + "/out");
    sanitizer.Check("the server");
    // Read after the server has ended, when it can write no more events.
    ExpectStartEnvHeld(Events(watch, pid), given);
    // The overload with an error code does not throw, so a failed cleanup does not fail the test.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

// The node plug-in in xrootd, started by the node launcher
TEST(XrootdStartEnv, NodeAddsNoVariable)
{
  if (geteuid() != 0) {
    GTEST_SKIP() << "node tests need root";
  }

  struct Case {
    std::string what;
    bool security;
    bool noSss;
  };
  const std::vector<Case> cases = {
    {"plain node", false, false},
    {"sss and unix security, third-party copies", true, false},
    {"no sss enforcement", false, true},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NodeLauncher node;
    const std::string watch = node.Dir() + "/envwatch";
    // The environment and the configuration lines have to be set before Start, which launches the
    // server with them.
    node.SetEnv("LD_PRELOAD", KIV_ENVWATCH_SHIM);
    node.SetEnv("KIV_ENVWATCH_LOG", watch);

    if (c.security) {
      const std::string keytab = node.Dir() + "/sss.keytab";
      // Input comes from /dev/null so that the tool cannot wait for an answer.
      const std::string cmd = "xrdsssadmin -k kivnode -u bin -g bin add '" +
                              keytab + "' </dev/null >/dev/null 2>&1";
      ASSERT_EQ(system(cmd.c_str()), 0);
      // Mode 0600 leaves the key table readable to its owner, so it is given to uid 2 rather than
      // left with root, who created it.
      ASSERT_EQ(chown(keytab.c_str(), 2, 2), 0);
      chmod(keytab.c_str(), 0600);
      node.AddConfigLine("xrootd.seclib libXrdSec.so");
      node.AddConfigLine("sec.protocol sss -s " + keytab);
      node.AddConfigLine("sec.protocol unix");
      node.AddConfigLine("sec.protbind * sss unix");
      node.AddConfigLine("ofs.tpc pgm /bin/false");
    }

    if (c.noSss) {
      node.SetEnv("KIV_FST_NO_SSS_ENFORCEMENT", "1");
    }

    const std::string err = node.Start(KIV_NODE_PLUGIN);
    ASSERT_EQ(err, "") << node.Output();
    // Kept for picking out the node's events later. The record is read after the stop.
    const pid_t pid = node.Pid();
    node.Stop();
    // what the launcher gave, from the same description
    XrootdStart s;
    s.config = node.Dir() + "/node.cfg";
    s.name = "node";
    s.logFile = node.Dir() + "/log/xrootd.log";
    s.nodePlugin = true;
    // Reading back the configuration file brings in the lines added for this case: the ofs.tpc
    // line of the security case is what makes XRDTPC 1 below.
    s.ReadConfig(NodeLauncher::Read(s.config));
    std::vector<std::string> env;

    if (c.noSss) {
      // Of the variables set on the node, this one changes the description: with it XrdSecPROTOCOL
      // is not given.
      env.push_back("KIV_FST_NO_SSS_ENFORCEMENT=1");
    }

    const Vars given = testpeers::XrootdStartVariables(s, env);
    EXPECT_EQ(Value(given, "XrdSecPROTOCOL"), c.noSss ? "<none>" : "sss");
    EXPECT_EQ(Value(given, "XRDTPC"), c.security ? "1" : "<none>");
    // KIVFSTOFS must still be put by the server and not be read earlier, but its first value may
    // differ from the given one.
    ExpectStartEnvHeld(Events(watch, pid), given, {"KIVFSTOFS"});
  }
}

// The scripted manager's server
TEST(XrootdStartEnv, ScriptedManagerAddsNoVariable)
{
#ifndef KIV_MGM_PEER_LIB
  GTEST_SKIP() << "scripted manager plug-in not built";
#else
  kiv::test::MgmPeer peer;
  const std::string watch = peer.Dir() + "/envwatch";
  peer.SetEnv("LD_PRELOAD", KIV_ENVWATCH_SHIM);
  peer.SetEnv("KIV_ENVWATCH_LOG", watch);
  ASSERT_EQ(peer.Start(), "");
  // The log is in the peer level made by the instance name, whereas logFile below is the path
  // without that level, from which the description derives the directory.
  const std::string log = peer.Dir() + "/log/peer/xrootd.log";

  for (int i = 0; i < 1200 && !StartedUp(log); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // The loop can end by success or after 60 seconds, so the log is checked once more. Stopping
  // sooner would leave part of the start-up unrecorded.
  ASSERT_TRUE(StartedUp(log)) << peer.Log();
  const pid_t pid = peer.Pid();
  peer.Stop();
  XrootdStart s;
  s.config = peer.Dir() + "/peer.cfg";
  s.name = "peer";
  s.logFile = peer.Dir() + "/log/xrootd.log";
  s.ReadConfig(NodeLauncher::Read(s.config));
  // No names are excepted here, so each given variable must be put first with exactly its given
  // value.
  ExpectStartEnvHeld(Events(watch, pid), testpeers::XrootdStartVariables(s));
#endif
}
