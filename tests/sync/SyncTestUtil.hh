#pragma once
// Test helpers for the followers: a private temporary directory, a started
// program whose output goes to a file, and a real xrootd server on a free
// loopback port exporting a directory of its own.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/peers/PortReservation.hh"

namespace kiv::sync::test {

//! Whole content of a file ("" when it cannot be read).
std::string ReadFile(const std::string& path);
//! Write (replace) a file; returns false on failure.
bool WriteFile(const std::string& path, const std::string& data);
//! Append to a file; returns false on failure.
bool AppendFile(const std::string& path, const std::string& data);
//! `n` bytes of a pattern that depends on `seed` and the position.
std::string Pattern(size_t n, unsigned seed);

//! The first report of a sanitizer (ThreadSanitizer, AddressSanitizer,
//! UndefinedBehaviorSanitizer, LeakSanitizer) in a program's output, or ""
//! when there is none.
std::string SanitizerReport(const std::string& output);

//! Environment entries for Program that preload the test shim `shim`: the
//! first fstat of the file whose base name is `name` reports it `by` bytes
//! longer than it is, as if it shrank right after its size was taken.
std::vector<std::string> ShrinkOnceEnv(const std::string& shim, const std::string& name,
                                       long by);

//! Poll `cond` every 20 ms until it holds (true) or `limit` passed (false).
bool WaitFor(const std::function<bool()>& cond,
             std::chrono::milliseconds limit = std::chrono::milliseconds(30000));

//! A fresh directory under /tmp, removed with its content at destruction.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return mPath; }

private:
  std::string mPath;
};

//! A program spawned (no fork, no shell); standard output and error
//! go to one file. Stopped (SIGTERM, then SIGKILL) by its pid.
class Program {
public:
  //! argv0 is what the program sees as its name; `env` holds "NAME=VALUE"
  //! entries added to the program's environment.
  Program(const std::string& binary, const std::vector<std::string>& args,
          const std::string& outputFile, const std::string& argv0 = "",
          const std::string& workdir = "", const std::vector<std::string>& env = {});
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return mPid; }
  //! Everything the program wrote so far.
  std::string Output() const;
  //! Wait for the program to end by itself; returns the exit status
  //! (0..255), 1000 + signal number, or -1 when it still runs at the limit.
  int Wait(std::chrono::milliseconds limit = std::chrono::milliseconds(30000));
  //! End the program (if still running) and reap it.
  void Stop();
  bool Running();

private:
  pid_t mPid = -1;
  int mStatus = -1;
  std::string mOutput;
};

//! A real xrootd server ("xrootd -R xrootd", foreground) on a free loopback
//! port, exporting <base>/data, writable by the user xrootd.
class XrootdServer {
public:
  explicit XrootdServer(const std::string& base);
  ~XrootdServer();

  //! Start and wait until initialisation completed. Returns false (with a
  //! reason in error()) when the server did not come up.
  bool Start();
  void Stop();

  int port() const { return mPort; }
  const std::string& dataDir() const { return mData; }
  const std::string& error() const { return mError; }
  //! URL of an absolute server path: "root://127.0.0.1:<port>/" + path.
  std::string Url(const std::string& absPath) const;
  //! Give a file or directory under the data directory to the server user.
  void Own(const std::string& path) const;

private:
  std::string mBase;
  std::string mData;
  std::string mLogDir;
  std::string mError;
  testpeers::PortReservation mPortHold; // the server's port, held all along
  int mPort = 0;
  pid_t mPid = -1;
};

} // namespace kiv::sync::test
