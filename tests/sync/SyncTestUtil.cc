/*
 * Lets a test run real programs and inspect what they leave behind: file access, repeatable data,
 * a scratch directory and two wrappers around a child process. Both wrappers spawn the child with
 * its output sent to a file, poll it through WaitFor and a non-blocking waitpid, and stop it in
 * the destructor at the latest. A process id above zero means a child that still has to be reaped,
 * so it becomes -1 once waitpid has collected it.
 */
#include "tests/sync/SyncTestUtil.hh"
#include "tests/peers/Spawn.hh"
#include "tests/peers/XrootdStartEnv.hh"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace kiv::sync::test {

// An empty file and an unreadable one give the same result, so a poller can read a log that does
// not exist yet and simply find nothing in it.
std::string ReadFile(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);

  if (!in) {
    return "";
  }

  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool WriteFile(const std::string& path, const std::string& data)
{
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  return static_cast<bool>(out.flush());
}

bool AppendFile(const std::string& path, const std::string& data)
{
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << data;
  return static_cast<bool>(out.flush());
}

// A linear congruential generator in wrapping 32-bit arithmetic, so the same seed gives the same
// letters and a shorter string is a prefix of a longer one. For seed 0, x goes from 12345 to
// 3554416254; shifted right by 16 that is 54236, and 54236 % 26 is 0, so the first letter is 'a'.
std::string Pattern(size_t n, unsigned seed)
{
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 12345u;

  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>('a' + (x >> 16) % 26);
  }

  return s;
}

std::string SanitizerReport(const std::string& output)
{
  // The order of this list decides which report is returned when the output holds several kinds.
  for (const char* mark : {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer",
                           "ERROR: LeakSanitizer", "runtime error:"}) {
    size_t at = output.find(mark);

    if (at != std::string::npos) {
      // Goes back to the start of the line to keep the prefix before the mark; no newline before
      // it means the first line, hence 0.
      size_t start = output.rfind('\n', at);
      start = start == std::string::npos ? 0 : start + 1;
      return output.substr(start, 4000);
    }
  }

  return "";
}

std::vector<std::string> ShrinkOnceEnv(const std::string& shim, const std::string& name,
                                       long by)
{
  // An address-sanitizer build wants its runtime first among the loaded
  // libraries; a preloaded shim comes before it, which is harmless here.
  const char* asan = getenv("ASAN_OPTIONS");
  return {"LD_PRELOAD=" + shim,
          "ASAN_OPTIONS=" + (asan ? std::string(asan) + ":" : std::string()) +
              "verify_asan_link_order=0",
          "KIV_TEST_SHRINK_NAME=" + name, "KIV_TEST_SHRINK_BY=" + std::to_string(by),
          "KIV_TEST_SHRINK_TIMES=1"};
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit)
{
  auto end = std::chrono::steady_clock::now() + limit;

  // The condition is tested before the clock, so it runs at least once even with a zero limit, and
  // success during the last sleep still counts.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }

    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  return true;
}

TempDir::TempDir()
{
  char tmpl[] = "/tmp/kiv-sync-test.XXXXXX";

  if (mkdtemp(tmpl)) {
    mPath = tmpl;
    // mkdtemp creates the directory with mode 0700; a server running as another user must be able
    // to pass through it.
    chmod(mPath.c_str(), 0755);
  }
}

TempDir::~TempDir()
{
  if (!mPath.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(mPath, ec);
  }
}

Program::Program(const std::string& binary, const std::vector<std::string>& args,
                 const std::string& outputFile, const std::string& argv0,
                 const std::string& workdir, const std::vector<std::string>& env)
  : mOutput(outputFile)
{
  std::vector<std::string> words;
  words.push_back(argv0.empty() ? binary : argv0);
  words.insert(words.end(), args.begin(), args.end());
  // The program's environment is the current one with the given NAME=VALUE
  // entries replacing or adding names.
  std::vector<std::string> envWords;

  for (char** e = environ; e && *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;

    // An entry without '=' compares as a whole name, so it removes the inherited variable and the
    // loop below adds nothing in its place.
    for (const auto& x : env) {
      if (x.substr(0, x.find('=')) == name) {
        replaced = true;
        break;
      }
    }

    if (!replaced) {
      envWords.push_back(entry);
    }
  }

  for (const auto& x : env) {
    if (x.find('=') != std::string::npos) {
      envWords.push_back(x);
    }
  }

  // spawned, never forked: see tests/peers/Spawn.hh
  mPid = testpeers::Spawn({.args = words, .program = binary, .env = envWords,
                           .dir = workdir, .stdoutFile = outputFile,
                           .stderrFile = outputFile});
}

Program::~Program()
{
  Stop();
}

std::string Program::Output() const
{
  return ReadFile(mOutput);
}

bool Program::Running()
{
  if (mPid <= 0) {
    return false;
  }

  int status = 0;
  pid_t r = waitpid(mPid, &status, WNOHANG);

  if (r == mPid) {
    // Exit codes stay in 0..255 and signals start above 1000, so SIGKILL (9) reads as 1009.
    mStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    // The process id is free for reuse once reaped; forgetting it keeps Stop from signalling a
    // stranger.
    mPid = -1;
    return false;
  }

  return true;
}

int Program::Wait(std::chrono::milliseconds limit)
{
  // Running stores the status before it returns false, so a later Wait gives the same value at
  // once. Without a process id from the start the result is -1 too.
  if (!WaitFor([this] { return !Running(); }, limit)) {
    return -1;
  }

  return mStatus;
}

void Program::Stop()
{
  if (mPid <= 0) {
    return;
  }

  kill(mPid, SIGTERM);

  // The second test matters because kill with -1 would signal every process this user may reach.
  if (Wait(std::chrono::milliseconds(5000)) == -1 && mPid > 0) {
    kill(mPid, SIGKILL);
    int status = 0;
    waitpid(mPid, &status, 0);
    mPid = -1;
  }
}

XrootdServer::XrootdServer(const std::string& base)
  : mBase(base + "/xrootd"), mData(base + "/xrootd/data"), mLogDir(base + "/xrootd/log")
{
}

XrootdServer::~XrootdServer()
{
  Stop();
}

void XrootdServer::Own(const std::string& path) const
{
  struct passwd* pw = getpwnam("xrootd");

  if (pw && chown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
    // the server then reports the failure itself
  }
}

std::string XrootdServer::Url(const std::string& absPath) const
{
  return "root://127.0.0.1:" + std::to_string(mPort) + "/" + absPath;
}

bool XrootdServer::Start()
{
  if (geteuid() != 0 || !getpwnam("xrootd")) {
    mError = "needs root and the user xrootd";
    return false;
  }

  const std::string admin = mBase + "/admin";
  const std::string run = mBase + "/run";

  for (const std::string& d : {mBase, mData, admin, run, mLogDir}) {
    mkdir(d.c_str(), 0755);
    Own(d);
  }

  // The port is reserved for this server (mPortHold), so nobody can take it
  // between the choice and the server's bind.
  {
    mPort = mPortHold.port();
    const std::string cfg = mBase + "/xrootd.cfg";
    std::ostringstream c;
    c << "xrd.port " << mPort << "\n"
      << "xrd.allow host localhost\n"
      << "xrd.allow host 127.0.0.1\n"
      << "all.role server\n"
      << "all.export " << mData << "\n"
      << "all.adminpath " << admin << "\n"
      << "all.pidpath " << run << "\n";
    WriteFile(cfg, c.str());
    const std::string logFile = mLogDir + "/xrootd.log";
    // The instance name given with -n becomes a directory in the log path, so the file to poll is
    // not the one named by -l.
    const std::string serverLog = mLogDir + "/sync/xrootd.log";
    // A log left by an earlier start would already hold the completion line and end the wait too
    // early.
    unlink(serverLog.c_str());

    std::vector<std::string> words = {KIV_XROOTD_BIN, "-R", "xrootd", "-c", cfg,
                                      "-n", "sync", "-l", logFile};
    // Every variable that xrootd puts during start-up is there from the
    // start: a putenv that adds a name races with the packaged xrootd's own
    // logger thread (see XrootdStartEnv.hh)
    testpeers::XrootdStart start;
    start.program = KIV_XROOTD_BIN;
    start.config = cfg;
    start.name = "sync";
    start.logFile = logFile;
    start.ReadConfig(c.str());
    std::vector<std::string> env = testpeers::XrootdStartEnvironment(start);
    // spawned, never forked: see tests/peers/Spawn.hh
    const std::string out = mBase + "/server.out";
    std::string why;
    mPid = testpeers::Spawn({.args = words, .env = env, .dir = run,
                             .stdoutFile = out, .stderrFile = out}, &why);

    if (mPid < 0) {
      mError = why;
      return false;
    }

    bool died = false;
    bool up = WaitFor([&] {
      int status = 0;

      // An early death also ends the wait instead of using up the full minute; died tells the two
      // outcomes apart.
      if (waitpid(mPid, &status, WNOHANG) == mPid) {
        died = true;
        return true;
      }

      return ReadFile(serverLog).find("initialization completed") != std::string::npos;
    }, std::chrono::milliseconds(60000)); // a loaded machine starts servers slowly

    if (up && !died) {
      return true;
    }

    if (!died) {
      Stop();
      mError = "xrootd did not finish its initialisation";
      return false;
    }

    // The poll has already reaped the child, so Stop must find nothing to signal.
    mPid = -1;
    mError = "xrootd ended at start: " + ReadFile(serverLog) + ReadFile(out);
  }

  return false;
}

void XrootdServer::Stop()
{
  if (mPid <= 0) {
    return;
  }

  testpeers::StopChild(mPid, std::chrono::milliseconds(5000));
}

} // namespace kiv::sync::test
