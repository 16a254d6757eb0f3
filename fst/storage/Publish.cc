// The publisher thread of the storage service: once per publish cycle the
// statistics of every registered file system and of the node itself go into
// their shared hashes, inside one multiplexed broker transaction.
#include "common/Logging.hh"
#include "common/ShellCmd.hh"
#include "fst/Config.hh"
#include "fst/node/Version.hh"
#include "fst/node/XrdFstOfs.hh"
#include "fst/storage/FsStatistics.hh"
#include "fst/storage/PublishTools.hh"
#include "fst/storage/StorageService.hh"

#include <XrdVersion.hh>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

// Refers to the version record that belongs to the plugin entry point XrdSfsGetFileSystem2;
// GetFstStatistics reads the XRootD version text from it.
XrdVERSIONINFOREF(XrdSfsGetFileSystem2);

namespace kiv::fst {

namespace {

//! Logging identity of the publisher's helpers
class PublishLog : public kiv::common::LogId {
public:
  PublishLog() { SetLogId("FstOfsStorage"); }
};

//! The whole content of a file ("" when it cannot be read); never through a
//! symbolic link
std::string LoadFile(const std::string& path)
{
  struct stat st;

  // Testing the type first also keeps the read away from directories and from a FIFO, whose
  // opening could block the publisher.
  if (::lstat(path.c_str(), &st) || !S_ISREG(st.st_mode)) {
    return "";
  }

  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

//! Run a shell command whose output goes to the scratch file; its exit code
int RunIntoScratch(const std::string& cmd)
{
  // The command gets five seconds. One that did not exit normally gives -1, so callers need only
  // compare with 0. For a pipeline the shell reports the exit code of its last command, so an
  // earlier failure shows up as empty output rather than as an error.
  kiv::common::ShellCmd shell(cmd);
  kiv::common::cmd_status st = shell.wait(5);
  return st.exited ? st.exit_code : -1;
}

} // namespace

std::string makeTemporaryFile()
{
  // mkstemp writes the chosen name into this array, so it must be a writable buffer and not a
  // string literal.
  char tmpl[] = "/tmp/fst.publish.XXXXXX";
  int fd = mkstemp(tmpl);

  if (fd < 0) {
    kiv_static_crit("%s", "msg=\"failed to create temporary file!\"");
    return "";
  }

  // Only the name is needed from here on: each shell command opens the file again with ">", which
  // empties it first.
  close(fd);
  return tmpl;
}

uint64_t GetNetSpeed(const std::string& tmpfile)
{
  // This default survives both a failed command and output without a number.
  uint64_t speed = 1000000000ull;
  const std::string cmd = "ip route list | sed -ne '/^default/s/.*dev //p' | "
                          "cut -d ' ' -f1 | xargs -i ethtool {} 2>&1 | grep Speed"
                          " | cut -d ' ' -f2 | cut -d 'M' -f1 > " + tmpfile;

  if (RunIntoScratch(cmd) != 0) {
    kiv_static_err("%s", "msg=\"ip route list call failed to get netspeed\"");
    return speed;
  }

  const std::string text = LoadFile(tmpfile);
  unsigned long long mbit = 0;

  // ethtool's "Speed: 10000Mb/s" is cut down to "10000", which becomes 10000000000 bits per
  // second. "Unknown!" holds no number and leaves the default.
  if (sscanf(text.c_str(), "%llu", &mbit) == 1) {
    speed = mbit * 1000000ull;
    kiv_static_info("ethtool:networkspeed=%.02f GB/s", speed / 1000000000.0);
  }

  return speed;
}

std::string GetUptime(const std::string& tmpfile)
{
  if (RunIntoScratch("uptime | tr -d \"\\n\" > " + tmpfile) != 0) {
    kiv_static_err("%s", "retrieve uptime call failed");
    return "N/A";
  }

  return LoadFile(tmpfile);
}

// The table read is the one for IPv4; the kernel lists IPv6 sockets in a separate file, so they
// are not in this count.
std::string GetNumOfTcpSockets(const std::string& tmpfile)
{
  if (RunIntoScratch("cat /proc/net/tcp | wc -l | tr -d \"\\n\" > " +
                     tmpfile) != 0) {
    kiv_static_err("%s", "msg=\"retrieve #socket call failed\"");
  }

  return LoadFile(tmpfile);
}

namespace {

// Wall-clock time, because the value is published as a time stamp; the cycle length in Publish is
// measured with the steady clock instead.
long NowMs()
{
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch())
         .count();
}

} // namespace

// Only collects the inputs; BuildNodeStatistics turns them into keys. The uptime and socket
// helpers share one scratch file, so they must run one after the other, each reading its result
// before the next overwrites it.
std::map<std::string, std::string>
Storage::GetFstStatistics(const std::string& tmpfile,
                          unsigned long long netspeed)
{
  NodeStatInputs in;
  in.kernel = gConfig.KernelVersion;
  in.proc = ReadProcStat("/proc/self/stat");

  // A failed read is reported but does not stop the publication: the memory fields that were not
  // read go out as 0.
  if (!in.proc.ok) {
    fprintf(stderr, "/proc/self/stat: %s\n", strerror(errno ? errno : EIO));
    kiv_crit("%s", "failed to get the memory usage information");
  }

  in.kiv_version = std::string(KIV_VERSION) + "-" + KIV_RELEASE;
  in.xrootd_version = XrdVERSIONINFOVAR(XrdSfsGetFileSystem2).vStr;
  in.keytab = gConfig.KeyTabAdler;
  in.uptime = GetUptime(tmpfile);
  in.sockets = GetNumOfTcpSockets(tmpfile);
  in.start = gConfig.StartDate;
  in.geotag = gOFS.mGeoTag;
  in.http_port = gOFS.mHttpdPort;
  in.priority = kiv::common::gLogging.GetPriorityLevel();
  in.net_speed = netspeed;
  in.rx_bytes = mFstLoad.GetNetRate(GetNetworkInterface().c_str(), "rxbytes");
  in.tx_bytes = mFstLoad.GetNetRate(GetNetworkInterface().c_str(), "txbytes");
  in.publish_ms = NowMs();
  return BuildNodeStatistics(in);
}

void Storage::PublishCycle(const std::string& tmpfile,
                           unsigned long long netspeed)
{
  // Held until the cycle returns, so no file system can be removed while its statistics are built.
  // Registration and removal need the write lock and wait for the cycle to end.
  kiv::common::RWMutexReadLock rd(mFsMutex, "Publish", __FILE__, __LINE__);

  // Without a transaction the whole cycle is dropped, and the loop in Publish tries again in the
  // next one.
  if (!gOFS.ObjectManager.OpenMuxTransaction("hash", nullptr)) {
    kiv_err("%s", "msg=\"cannot open mux transaction\"");
    return;
  }

  PublishFileSystems();
  const auto stats = GetFstStatistics(tmpfile, netspeed);
  const kiv::common::SharedHashLocator locator =
    gConfig.getNodeHashLocator("Publish", true);

  // With no node locator only the node's own values are left out; the file systems' values are
  // already in the transaction.
  if (!locator.empty()) {
    kiv::mq::SharedHashWrapper hash(gOFS.mMessagingRealm.get(), locator, true,
                                    false);

    for (const auto& [key, value] : stats) {
      hash.set(key, value, true);
    }
  }

  // Every path after the successful open has to reach this call, so an early return added above
  // would leave the transaction open.
  gOFS.ObjectManager.CloseMuxTransaction();
}

void Storage::Publish(ThreadAssistant& assistant)
{
  kiv_info("%s", "msg=\"publisher activated\"");
  const std::string tmpfile = makeTemporaryFile();

  // The helpers have nowhere to write without a scratch file, so the thread ends and nothing is
  // published.
  if (tmpfile.empty()) {
    return;
  }

  // The speed is settled once, before the loop: a value from the environment spares the shell
  // call, and a later change of the link speed is not noticed while the thread runs.
  const std::optional<uint64_t> env_speed = NetworkSpeedFromEnv();
  const uint64_t netspeed = env_speed ? *env_speed : GetNetSpeed(tmpfile);
  kiv_info("msg=\"publish networkspeed=%.02f GB/s\"", netspeed / 1000000000.0);

  // Wait until the node's configuration queue is known; a stop request
  // ends the wait (the service object may be destroyed before the manager
  // ever named the queue)
  while (!assistant.terminationRequested() &&
         gConfig.getFstNodeConfigQueue("Publish", false).empty()) {
    kiv_info("msg=\"waiting for config queue in %s ...\"", "Publish");
    assistant.wait_for(std::chrono::seconds(2));
  }

  while (!assistant.terminationRequested()) {
    // Drawn anew for each cycle, so the interval may differ from one to the next.
    const int cycle_ms = gConfig.getRandomizedPublishInterval();
    const auto start = std::chrono::steady_clock::now();
    PublishCycle(tmpfile, netspeed);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>
                      (std::chrono::steady_clock::now() - start).count();

    // With an interval of 10000 ms, a cycle of 2500 ms is followed by a wait of 7500 ms, while one
    // of 12000 ms logs a warning and the next starts at once. The loop condition still sees a stop
    // request in between.
    if (took >= cycle_ms) {
      kiv_warning("msg=\"publisher cycle exceeded %d millisec - took %d "
                  "millisec", cycle_ms, (int) took);
      continue;
    }

    assistant.wait_for(std::chrono::milliseconds(cycle_ms - took));
  }

  ::unlink(tmpfile.c_str());
}

} // namespace kiv::fst
