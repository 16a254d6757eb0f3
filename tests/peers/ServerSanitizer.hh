// The test servers of a sanitizer build: an xrootd that loads an
// instrumented library of ours (the node plug-in, the scripted manager, the
// scripted tape-archive service) runs with the sanitizer runtime, and what
// the runtime reports fails the test that started it.
//
// Why the dynamic loader: the packaged xrootd is not instrumented, and the
// runtime must be loaded before every other library (the address runtime
// refuses to start otherwise: "ASan runtime does not come first in initial
// library list"; the thread runtime cannot be opened with the plug-in:
// "cannot allocate memory in static TLS block"). The server is therefore
// started as "<loader> --preload <runtime> --argv0 xrootd <xrootd> ...": the
// loader preloads the runtime into that process only (with a small shim
// beside it, tests/peers/SanitizerStartShim.cc, without which the server
// hangs while it loads the node plug-in). LD_PRELOAD would also
// reach every program the server starts (its shells, copy tools), which do
// not run under a preloaded runtime (the shell crashes under the thread
// runtime, and leaks of its own under the address runtime's leak check).
// The runtime is loaded while the server still runs as root, before it
// drops to its own user, so it need not be readable by that user.
//
// Reports go to files in "<scratch>/sanitizer/" ("log_path" added to the
// runtime options of the server's environment), written by the server's
// own user; the launcher reads them when it stops the server. Everything
// else about the start is unchanged.
//
// In a plain build (KIV_SANITIZER_RUNTIME undefined or empty) nothing here
// changes a start: servers start exactly as before.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#ifdef KIV_GTEST_PROGRAM
#include <gtest/gtest.h>
#else
#include <cstdio>
#endif

#ifndef KIV_SANITIZER_RUNTIME
#define KIV_SANITIZER_RUNTIME ""
#endif
#ifndef KIV_SANITIZER_SHIM
#define KIV_SANITIZER_SHIM ""
#endif

namespace testpeers {

class ServerSanitizer {
public:
  //! runtime: the runtime to preload ("" in a plain build: nothing done);
  //! shim: the library preloaded right after it (why: SanitizerStartShim.cc)
  explicit ServerSanitizer(std::string runtime = KIV_SANITIZER_RUNTIME,
                           std::string shim = KIV_SANITIZER_SHIM)
    : mRuntime(std::move(runtime)), mShim(std::move(shim))
  {
  }

  bool Active() const { return !mRuntime.empty(); }
  //! The dynamic loader of every x86-64 Linux program (the platform's
  //! fixed interpreter path)
  static std::string Loader() { return "/lib64/ld-linux-x86-64.so.2"; }

  //! Turn the start of a server (args[0] the program, env its environment)
  //! whose scratch directory is dir into a start under the runtime. In a
  //! plain build nothing changes. "" or the reason it cannot be done.
  std::string Apply(const std::string& dir, std::vector<std::string>& args,
                    std::vector<std::string>& env)
  {
    if (!Active()) {
      return "";
    }

    const std::string why = LogInto(dir, env);
    return why.empty() ? Preload(args, env) : why;
  }

  //! Send the runtime's reports of the servers started with env into
  //! "<dir>/sanitizer/" (for a server started by a script, which preloads
  //! the runtime itself). "" or the reason.
  std::string LogInto(const std::string& dir, std::vector<std::string>& env)
  {
    if (!Active()) {
      return "";
    }

    mDir = dir + "/sanitizer";
    std::error_code ec;
    std::filesystem::create_directories(mDir, ec);

    // written by the server's own user (it drops from root at start)
    if (ec || chmod(mDir.c_str(), 0777) != 0) {
      return "cannot make " + mDir + ": " + ec.message();
    }

    const std::string path = "log_path=" + mDir + "/report";

    for (const char* name :
         {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      SetOption(env, name, path);
    }

    return "";
  }

  //! Reports written since the last call, each file once ("" when none)
  std::string NewReports()
  {
    std::string out;

    if (mDir.empty()) {
      return out;
    }

    std::error_code ec;
    std::set<std::string> files;

    for (const auto& e : std::filesystem::directory_iterator(mDir, ec)) {
      files.insert(e.path().string());
    }

    for (const auto& f : files) {
      if (mSeen.insert(f).second) {
        std::ifstream in(f);
        std::stringstream ss;
        ss << in.rdbuf();
        out += "--- " + f + "\n" + ss.str();
      }
    }

    return out;
  }

  //! A report of the server fails the running test (outside a test program
  //! it is printed); server names it in the message
  void Check(const std::string& server)
  {
    const std::string reports = NewReports();

    if (reports.empty()) {
      return;
    }

#ifdef KIV_GTEST_PROGRAM
    ADD_FAILURE() << "the sanitizer reported in " << server << ":\n" << reports;
#else
    fprintf(stderr, "the sanitizer reported in %s:\n%s", server.c_str(),
            reports.c_str());
#endif
  }

private:
  //! Start args through the loader with the runtime preloaded first; the
  //! libraries a test preloads itself (LD_PRELOAD of env) follow it, and
  //! only into the server
  std::string Preload(std::vector<std::string>& args,
                      std::vector<std::string>& env)
  {
    const std::string program = OnPath(args.at(0));

    if (program.empty()) {
      return "cannot find " + args[0] + " on PATH";
    }

    std::string preload = mRuntime + (mShim.empty() ? "" : " " + mShim);

    for (auto it = env.begin(); it != env.end(); ++it) {
      if (it->rfind("LD_PRELOAD=", 0) == 0) {
        std::istringstream more(it->substr(11));
        std::string lib;

        while (more >> lib) {
          preload += " " + lib;
        }

        env.erase(it);
        break;
      }
    }

    std::vector<std::string> wrapped = {Loader(),  "--preload", preload,
                                        "--argv0", args[0],     program};
    wrapped.insert(wrapped.end(), args.begin() + 1, args.end());
    args = std::move(wrapped);
    return "";
  }

  //! Add "key=value" to the colon-separated options in the variable name
  static void SetOption(std::vector<std::string>& env, const std::string& name,
                        const std::string& option)
  {
    for (auto& e : env) {
      if (e.rfind(name + "=", 0) == 0) {
        e += (e.size() > name.size() + 1 ? ":" : "") + option;
        return;
      }
    }

    env.push_back(name + "=" + option);
  }

  //! The program as the spawn finds it (this process's PATH)
  static std::string OnPath(const std::string& name)
  {
    if (name.find('/') != std::string::npos) {
      return name;
    }

    const char* path = getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    std::string d;

    while (std::getline(dirs, d, ':')) {
      const std::string candidate = (d.empty() ? "." : d) + "/" + name;

      if (access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }

    return "";
  }

  std::string mRuntime;
  std::string mShim;
  std::string mDir;
  std::set<std::string> mSeen;
};

} // namespace testpeers
