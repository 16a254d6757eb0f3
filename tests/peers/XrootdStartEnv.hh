// The environment a test gives to the xrootd server it starts: the
// variables that xrootd (and the plug-ins a test loads into it) put into
// their own environment during start-up are given in advance, each with
// the value the server will put.
//
// Why: the packaged xrootd races with itself during its configuration. Once
// the "-l" log file is set up, its logger thread computes the time to the
// next midnight (mktime, which reads "TZ" through getenv, walking the
// environment array) while the main thread goes on with putenv. glibc's
// putenv of a name that is not in the environment yet grows the array with
// realloc, which moves it and frees the old one; the logger thread then
// walks freed memory and the server dies with SIGSEGV before our plug-in is
// loaded and before it logged anything (about one start in 30 with eight
// tests starting servers at once). A putenv of a name that is already there
// only replaces one pointer in the array, so with every name present from
// the start the array never moves.
//
// Values: where the value is known in advance it is the one the server will
// put, so every read sees what it would have seen. The values that cannot be
// known (the port of "xrd.port any", the address of the node object) are
// only written, never read, before the server puts them; the host name is
// taken the way xrootd takes it (XrdNetUtils::MyHostName). A variable that
// the test's environment already has is left as it is (the server replaces
// it anyway, and whatever it reads before sees the test's value, as without
// this helper). Nothing here changes what the server or the node does.
//
// tests/peers/EnvWatchShim.cc records what a server does with its
// environment; the start-up environment tests use it to check these lists
// against the real server.
#pragma once

#include <xrootd/XrdNet/XrdNetUtils.hh>

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace testpeers {

//! What a test's xrootd start looks like, as far as its environment goes.
//! Only "all.role server" set-ups are described. The command-line fields
//! are set by the launcher; the rest comes from the configuration text
//! (ReadConfig).
struct XrootdStart {
  //! argv[0] of the server
  std::string program = "xrootd";
  //! "-c": the configuration file (absolute path)
  std::string config;
  //! "-n": the instance name ("" when the command line has none)
  std::string name;
  //! "-l": the log file (absolute path; "" when the command line has none)
  std::string logFile;
  //! "all.adminpath"
  std::string adminPath;
  //! "xrd.port"; 0 for "any"
  int port = 0;
  //! "all.export" (space-separated when there are several)
  std::string exports;
  //! "xrootd.fslib": the library as written ("" for the default)
  std::string fsLib;
  //! the file-system layer is the default one or derived from it (not the
  //! scalable-service library)
  bool ofs = true;
  //! "sec.protocol" names, in order, when "xrootd.seclib" is set
  std::vector<std::string> secProtocols;
  //! "ofs.tpc" is set
  bool tpc = false;
  //! the file-system layer is the storage-node plug-in
  bool nodePlugin = false;

  //! Take the directives that decide what the server puts from the text
  //! of its configuration file
  void ReadConfig(const std::string& text)
  {
    std::istringstream in(text);
    std::string line;
    bool seclib = false;
    std::vector<std::string> protocols;

    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string key, value;
      words >> key >> value;

      if (key == "xrd.port") {
        port = value == "any" ? 0 : std::atoi(value.c_str());
      } else if (key == "all.export") {
        exports += (exports.empty() ? "" : " ") + value;
      } else if (key == "all.adminpath") {
        adminPath = value;
      } else if (key == "xrootd.fslib") {
        // "-2" (the version-2 interface) is an option, not the library
        while (!value.empty() && value[0] == '-' && (words >> value)) {
        }

        fsLib = value;
        ofs = value.find("libXrdSsi") == std::string::npos;
      } else if (key == "xrootd.seclib") {
        seclib = true;
      } else if (key == "sec.protocol") {
        protocols.push_back(value);
      } else if (key == "ofs.tpc") {
        tpc = true;
      }
    }

    if (seclib) {
      secProtocols = protocols;
    }
  }
};

//! The host name the server will use (as xrootd finds it); "localhost"
//! when it cannot be found (the server then refuses to start anyway, and
//! no host-derived variable is read before it is put)
inline std::string XrootdHostName()
{
  const char* err = nullptr;
  char* host = XrdNetUtils::MyHostName(nullptr, &err);
  std::string out = host ? host : "localhost";
  free(host);
  return out;
}

//! env ("NAME=value" entries) has the variable name
inline bool HasVariable(const std::vector<std::string>& env,
                        const std::string& name)
{
  for (const auto& e : env) {
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 &&
        e[name.size()] == '=') {
      return true;
    }
  }

  return false;
}

//! The variables the server puts during start-up, name and value, in the
//! order it puts them. env: the environment the server is started with
//! (only looked at for switches that decide what the node puts).
inline std::vector<std::pair<std::string, std::string>>
XrootdStartVariables(const XrootdStart& s,
                     const std::vector<std::string>& env = {})
{
  auto dirOf = [](const std::string & path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") :
           path.substr(0, slash);
  };
  const std::string host = XrootdHostName();
  const std::string name = s.name.empty() ? "anon" : s.name;
  const size_t slash = s.program.rfind('/');
  const std::string prog = slash == std::string::npos ? s.program :
                           s.program.substr(slash + 1);
  // with "-n" the server keeps its log and admin files under the name
  const std::string admin = s.name.empty() ? s.adminPath :
                            s.adminPath + "/" + s.name + "/";
  const std::string adminDir = admin.empty() || admin.back() == '/' ? admin :
                               admin + "/";
  std::vector<std::pair<std::string, std::string>> vars = {
    {"XRDCONFIGFN", s.config},
    {"XRDINSTANCE", prog + " " + name + "@" + host},
    {"XRDHOST", host},
    {"XRDNAME", name},
    {"XRDPROG", prog},
  };

  if (!s.logFile.empty()) {
    vars.emplace_back("XRDLOGDIR", dirOf(s.logFile) + "/" +
                      (s.name.empty() ? "" : s.name + "/"));
  }

  vars.emplace_back("XRDADMINPATH", admin);
  vars.emplace_back("XRDPORT", std::to_string(s.port));
  vars.emplace_back("XRDEXPORTS", s.exports);

  if (!s.secProtocols.empty()) {
    std::string list;

    for (const auto& p : s.secProtocols) {
      list += ":" + p;
    }

    vars.emplace_back("XRDSECPROTOCOLS", list);
  }

  if (!s.fsLib.empty()) {
    vars.emplace_back("XRDOFSLIB", s.fsLib);
  }

  if (s.nodePlugin) {
    // the node object's address, put when the plug-in is loaded: only
    // written, never read, before that
    vars.emplace_back("KIVFSTOFS", "0");
  }

  if (s.ofs) {
    vars.emplace_back("XRDROLE", "server");
    vars.emplace_back("XRDREDIRECT", "0");
    vars.emplace_back("XRDOFSEVENTS", adminDir + "ofsEvents");

    if (s.tpc) {
      vars.emplace_back("XRDTPC", "1");
    }
  }

  vars.emplace_back("XRDCMSPATH", adminDir + ".olb/");
  vars.emplace_back("XRDOLBPATH", adminDir + ".olb/");
  vars.emplace_back("XRDCMSVNID", "s-" + name + "@" + host);
  vars.emplace_back("XRDCMSCLUSTERID", name + "@" + host);
  vars.emplace_back("XRDCMSSYSID", "s-" + name + "@" + host + " " + name +
                    "@" + host);

  if (s.nodePlugin) {
    // the node's configuration (without this switch it makes its own
    // clients use sss)
    if (!HasVariable(env, "KIV_FST_NO_SSS_ENFORCEMENT")) {
      vars.emplace_back("XrdSecPROTOCOL", "sss");
    }

    vars.emplace_back("XrdClientEUSER", "daemon");
  }

  return vars;
}

//! Add to env ("NAME=value" entries) every start-up variable of s that it
//! does not have yet
inline void AddXrootdStartVariables(std::vector<std::string>& env,
                                    const XrootdStart& s)
{
  const auto vars = XrootdStartVariables(s, env);

  for (const auto& [k, v] : vars) {
    if (!HasVariable(env, k)) {
      env.push_back(k + "=" + v);
    }
  }
}

//! The calling process's environment with the start-up variables of s
//! added (for launchers that otherwise pass their own environment on)
inline std::vector<std::string> XrootdStartEnvironment(const XrootdStart& s)
{
  std::vector<std::string> env;

  for (char** e = ::environ; e && *e; ++e) {
    env.emplace_back(*e);
  }

  AddXrootdStartVariables(env, s);
  return env;
}

} // namespace testpeers
