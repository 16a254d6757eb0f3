/*
 * Answers how healthy the disk under a path is, from two sources: software RAID arrays are parsed
 * from the status file during the query, other devices are served from a cache of smartctl
 * verdicts. A query for an unknown disk leaves an empty cache entry, which is how the monitor
 * thread learns what to test. Health then raises a flag that brings the next pass forward to the
 * coming tick. The mutex guards the cache; programs run outside it.
 */
#include "fst/Health.hh"

#include "common/SpawnEnvironment.hh"
#include "fst/Load.hh"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

namespace kiv::fst {

//------------------------------------------------------------------------------
// Outside program without a shell
//------------------------------------------------------------------------------
ProgramStatus RunProgram(const std::vector<std::string>& argv,
                         std::chrono::milliseconds timeout)
{
  ProgramStatus st;

  if (argv.empty()) {
    return st;
  }

  std::vector<char*> args;

  for (const auto& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }

  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);

  // With its standard streams on /dev/null the program can neither wait for input nor write into
  // the node's own output.
  for (int fd = 0; fd < 3; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null",
                                     fd ? O_WRONLY : O_RDONLY, 0);
  }

  // A group of its own, so that the time-out kills whatever it started
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t pid = 0;
  const auto env = kiv::common::SpawnEnvironment::Current();
  const int rc = env->Spawn(&pid, args[0], &actions, &attr, args.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);

  if (rc) {
    st.not_found = (rc == ENOENT);
    return st;
  }

  st.started = true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;

  // Polls every 10 ms. The exit is looked for before the deadline is tested, so a program found
  // finished at that moment still reports its real status.
  while (true) {
    const pid_t w = waitpid(pid, &status, WNOHANG);

    if (w == pid) {
      break;
    }

    if (w < 0 && errno != EINTR) {
      // Lost track of the child: no verdict can be trusted
      st.killed = true;
      return st;
    }

    if (std::chrono::steady_clock::now() >= deadline) {
      // The negative pid addresses the whole process group requested at the spawn. The blocking
      // wait after it reaps the child, which would otherwise stay a zombie.
      kill(-pid, SIGKILL);

      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}

      st.killed = true;
      return st;
    }

    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  if (WIFEXITED(status)) {
    st.exited = true;
    st.exit_code = WEXITSTATUS(status);
  } else {
    st.killed = true;
  }

  return st;
}

//------------------------------------------------------------------------------
// DiskHealth
//------------------------------------------------------------------------------
std::vector<std::string> DiskHealth::SmartctlArgs(const std::string& device)
{
  if (device.rfind("dm-", 0) == 0) {
    return {"smartctl", "-q", "silent", "--device=scsi", "-a", "/dev/" + device};
  }

  return {"smartctl", "-q", "silent", "-a", "/dev/" + device};
}

std::string DiskHealth::SmartctlVerdict(const ProgramStatus& st)
{
  if (st.not_found) {
    return "no smartctl";
  }

  // A run that could not start, was killed or timed out says nothing
  if (!st.started || st.killed || !st.exited) {
    return "N/A";
  }

  const int code = st.exit_code;

  if (code == 0) {
    return "OK";
  }

  // 127 has to be caught before the bit scan, where its set bit 0 would turn it into "N/A".
  if (code == 127) {
    return "no smartctl";
  }

  // The exit status is read as a bit mask whose lowest set bit decides: 24 has bits 3 and 4 and
  // gives "FAILING", 64 has only bit 6 and gives "OK".
  for (int bit = 0; bit < 8; ++bit) {
    if (code & (1 << bit)) {
      switch (bit) {
      case 0:
      case 1:
      case 2:
        return "N/A";

      case 3:
        return "FAILING";

      case 4:
      case 7:
        return "Check";

      default:
        return "OK";
      }
    }
  }

  return "invalid";
}

std::string DiskHealth::smartctl(const std::string& device)
{
  return SmartctlVerdict(RunProgram(SmartctlArgs(device), mTimeout));
}

std::string DiskHealth::DiskOf(const std::string& name)
{
  if (name.rfind("dm-", 0) == 0) {
    return name;
  }

  static const std::regex kNvme("^(nvme[0-9]+n[0-9]+)(p[0-9]+)?$");
  static const std::regex kMmc("^(mmcblk[0-9]+)(p[0-9]+)?$");
  std::smatch m;

  // A whole NVMe disk also ends in a digit, so these names must be matched before the trimming
  // below, which would cut "nvme0n1" to "nvme0n".
  if (std::regex_match(name, m, kNvme) || std::regex_match(name, m, kMmc)) {
    return m[1].str();
  }

  size_t end = name.size();

  while (end > 0 && isdigit(static_cast<unsigned char>(name[end - 1]))) {
    --end;
  }

  return name.substr(0, end);
}

void DiskHealth::SetSources(const std::string& mtab, const std::string& mdstat)
{
  mMtab = mtab;
  mMdstat = mdstat;
}

HealthMap DiskHealth::getHealth(const std::string& path)
{
  const std::string dev = Load::DevMap(path, mMtab);

  if (dev.empty()) {
    return {};
  }

  // Every name beginning with 'm' is looked up as a RAID array
  if (dev[0] == 'm') {
    return parse_mdstat(dev, mMdstat);
  }

  const std::string disk = DiskOf(dev);
  std::lock_guard<std::mutex> lock(mMutex);
  // The indexing inserts a missing disk. With a plain find, new disks would stay unregistered and
  // Measure would not test them.
  return smartctl_results[disk];
}

void DiskHealth::Measure()
{
  std::vector<std::string> devices;
  {
    // Only the names are copied under the lock. A smartctl run may last until its time-out, and
    // queries would block that long if the lock were held across it.
    std::lock_guard<std::mutex> lock(mMutex);

    for (const auto& entry : smartctl_results) {
      devices.push_back(entry.first);
    }
  }
  std::map<std::string, HealthMap> fresh;

  for (const auto& dev : devices) {
    fresh[dev]["summary"] = smartctl(dev);
  }

  std::lock_guard<std::mutex> lock(mMutex);
  smartctl_results.swap(fresh);
}

namespace {

std::string RTrim(const std::string& s)
{
  size_t end = s.size();

  while (end > 0 && isspace(static_cast<unsigned char>(s[end - 1]))) {
    --end;
  }

  return s.substr(0, end);
}

} // namespace

HealthMap DiskHealth::parse_mdstat(const std::string& device,
                                   const std::string& mdstat_path)
{
  HealthMap result;
  // Remains the answer when the file cannot be opened, the array is not listed or its block lacks
  // the drive counts; in the last case redundancy_factor is already filled in.
  result["summary"] = "no mdstat";
  std::ifstream in(mdstat_path);

  if (!in) {
    return result;
  }

  // The separator keeps "md1" from matching the line of "md10".
  const std::string key = device + " : ";
  std::string line;

  while (std::getline(in, line)) {
    const size_t start = line.find(key);

    if (start == std::string::npos) {
      continue;
    }

    // The array's block: up to the end of the file or an empty line
    std::string block = line;

    while (std::getline(in, line)) {
      line = RTrim(line);

      if (line.empty()) {
        break;
      }

      block += "\n" + line;
    }

    const size_t raid = block.find("raid", start);

    if (raid == std::string::npos) {
      continue;
    }

    long long redundancy = 0;
    // Only the first digit of the level is read, so raid10 is handled as level 1 with a redundancy
    // of 1.
    const char level = (raid + 4 < block.size()) ? block[raid + 4] : '\0';

    switch (level) {
    case '0':
      redundancy = 0;
      result["redundancy_factor"] = "0";
      break;

    case '1':
    case '5':
      redundancy = 1;
      result["redundancy_factor"] = "1";
      break;

    case '6':
      redundancy = 2;
      result["redundancy_factor"] = "2";
      break;

    default:
      result["summary"] = "unknown raid";
      return result;
    }

    const size_t blocks = block.find("blocks", raid);

    if (blocks == std::string::npos) {
      return result;
    }

    // Member entries such as sda1[0] stand before "blocks", so the first bracket after it holds
    // the counts. For [6/5] the total is 6, healthy 5 and failed 1; with RAID 6 the margin is 2 -
    // 1 and the summary "5/6 (+1)".
    const size_t open = block.find('[', blocks);

    if (open == std::string::npos) {
      return result;
    }

    const size_t slash = block.find('/', open);
    const size_t close = (slash == std::string::npos) ? std::string::npos :
                         block.find(']', slash);

    if (close == std::string::npos) {
      return result;
    }

    const std::string total = block.substr(open + 1, slash - open - 1);
    const std::string healthy = block.substr(slash + 1, close - slash - 1);
    result["drives_total"] = total;
    result["drives_healthy"] = healthy;
    const long long failed = strtoll(total.c_str(), nullptr, 10) -
                             strtoll(healthy.c_str(), nullptr, 10);
    result["drives_failed"] = std::to_string(failed);
    const size_t md = block.find("md", slash);
    const size_t recovery = block.find("recovery", slash);
    // npos is the largest size_t, so a recovery text counts when no "md" follows the counts;
    // otherwise it must stand before that "md".
    const bool recovering = (recovery != std::string::npos) && (recovery < md);
    result["indicator"] = recovering ? "1" : "0";
    std::string summary = recovering ? "! " : "";
    summary += healthy + "/" + total + " (";

    // to_string supplies the minus sign itself, so only a zero or positive margin gets a plus.
    if (redundancy >= failed) {
      summary += "+";
    }

    summary += std::to_string(redundancy - failed) + ")";
    result["summary"] = summary;
    return result;
  }

  return result;
}

//------------------------------------------------------------------------------
// Health
//------------------------------------------------------------------------------
Health::Health(unsigned int interval_min)
  : mIntervalMin(interval_min ? interval_min : 1)
{
}

Health::~Health()
{
  Stop();
}

void Health::Monitor()
{
  monitoringThread.reset(&Health::Measure, this);
  monitoringThread.setName("Health-Monitor");
}

void Health::Stop()
{
  monitoringThread.join();
}

void Health::Measure(ThreadAssistant& assistant)
{
  while (!assistant.terminationRequested()) {
    mDiskHealth.Measure();
    bool again = false;

    for (unsigned int i = 0; i < mIntervalMin && !again; ++i) {
      assistant.wait_for(mTick);

      if (assistant.terminationRequested()) {
        return;
      }

      // The exchange reads and clears the flag in one step: a request starts one pass, and one
      // raised during a pass is kept until the next tick.
      if (mSkip.exchange(false)) {
        again = true;
      }
    }
  }
}

HealthMap Health::getDiskHealth(const std::string& path)
{
  HealthMap result = mDiskHealth.getHealth(path);

  // Empty means that the disk has no verdict yet or that no device matched the path. Array answers
  // always carry a summary and so never raise the flag.
  if (result.empty()) {
    mSkip = true;
  }

  return result;
}

} // namespace kiv::fst
