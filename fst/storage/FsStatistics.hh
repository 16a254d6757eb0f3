#pragma once
//------------------------------------------------------------------------------
// Computations behind the statistics a storage node publishes for its file
// systems and for itself, and the full / nearly-full verdicts of its file
// systems. The publisher's per-file-system task builds the "stat." map from
// these pieces, and refreshes the verdicts that the write path and the
// balancer consult.
//------------------------------------------------------------------------------
#include "fst/Health.hh"

#include <sys/statfs.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kiv::fst {

class Load;

using StatMap = std::map<std::string, std::string>;

//! Add the thirteen "stat.statfs." keys of a statfs record (64-bit unsigned
//! arithmetic; "filled" is 0 for a record without blocks)
void insertStatfs(const struct statfs* sfs, StatMap& map);

//! One hot file: its use count and file id
struct HotFile {
  uint64_t uses = 0;
  uint64_t fid = 0;
};

//! "<uses>:<fid as %08llx> " for each entry in the order given; an empty list
//! gives a single blank
std::string HotFilesToString(const std::vector<HotFile>& entries);

//! Split "k1=v1,k2=v2" into map; false when the text is empty or a piece has
//! no "="
bool ParseKeyValueList(const std::string& text, StatMap& map);

//! Disk rates of a file system in MB per second and its busy fraction
struct DiskRates {
  double readMb = 0;
  double writeMb = 0;
  double load = 0;
};

//! Whether a file system's I/O type keeps its rates and health in attributes
//! ("sys.iostats", "sys.health") rather than being measured by the node
bool IoTypeHasAttributeStats(const std::string& io_type);

//! Rates from a "sys.iostats" attribute value; none when it does not parse
std::optional<DiskRates> DiskRatesFromAttribute(const std::string& text);

//! Rates of the disk holding path from the node's load monitor
DiskRates DiskRatesFromLoad(Load& load, const std::string& path);

//! Add "stat.disk.readratemb", "stat.disk.writeratemb" and "stat.disk.load"
void insertDiskRates(const DiskRates& rates, StatMap& map);

//! Add the five "stat.health" keys from a health answer, with their defaults
void insertHealth(const HealthMap& health, StatMap& map);

//! Full limit in bytes: 5 GiB, or "KIV_FS_FULL_SIZE_IN_GB" GiB when set to a
//! whole number (computed in 64 bits). A value that is not a whole number of
//! GiB keeps the default and is logged.
uint64_t FullLimitBytes();

//! Full and nearly-full verdict of one file system
struct FullnessVerdict {
  bool full = false;        //!< free below the full limit
  bool nearly_full = false; //!< free at most 1 GiB, or not above "headroom"
};

//! Verdict from the published free bytes ("stat.statfs.freebytes": its
//! value, 0 when absent, and whether the key exists) and the "headroom" key;
//! none (logged) when the free bytes were never published
std::optional<FullnessVerdict> JudgeFullness(int64_t free_bytes,
    bool free_defined, int64_t headroom);

//! Full and nearly-full verdicts per file-system id, under one mutex
class FsFullness {
public:
  //! Refresh both verdicts of fsid from the published free bytes
  //! ("stat.statfs.freebytes": its value, 0 when absent, and whether the key
  //! exists) and the "headroom" key. A key never published changes nothing;
  //! answers whether the verdicts were refreshed.
  bool Check(uint32_t fsid, int64_t free_bytes, bool free_defined,
             int64_t headroom);

  bool IsFull(uint32_t fsid) const;
  bool IsNearlyFull(uint32_t fsid) const;

private:
  mutable std::mutex mFsFullMapMutex;
  std::map<uint32_t, bool> mFsFullMap;
  std::map<uint32_t, bool> mFsFullWarnMap;
};

//! What the statistics of one file system are made of; the publisher's task
//! fills it from the file system, the open-file trackers, the load and health
//! monitors and the node's settings.
struct FsStatInputs {
  bool booted = false;                     //!< local boot status is booted
  StatMap fsck;                            //!< consistency counters by name
  std::optional<struct statfs> statfs;     //!< none when statfs failed
  DiskRates rates;
  HealthMap health;
  long long ropen = 0;
  long long wopen = 0;
  std::optional<long long> db_files;       //!< set with the LevelDB record store
  std::string boot_status;                 //!< text of the boot status
  std::string geotag;
  long publish_ms = 0;                     //!< clock in ms since the epoch
  unsigned long balancer_running = 0;      //!< running plus queued jobs
  int iops = 0;
  long long seq_bandwidth = 0;
  int http_port = 0;
  std::vector<HotFile> hot_read;
  std::vector<HotFile> hot_write;
};

//! The "stat." map of one file system
StatMap BuildFsStatistics(const FsStatInputs& in);

//------------------------------------------------------------------------------
// Node statistics
//------------------------------------------------------------------------------

//! Interface whose rates are published: "KIV_FST_NETWORK_INTERFACE" or "eth0"
std::string GetNetworkInterface();

//! Network speed in bits per second from "KIV_FST_NETWORK_SPEED"; none when
//! the variable is unset or not a whole number
std::optional<uint64_t> NetworkSpeedFromEnv();

//! "stat.net.ethratemib": bits per second to MiB per second
inline uint64_t EthRateMib(uint64_t bits_per_second)
{
  return bits_per_second >> 23;
}

//! "stat.net.inratemib"/"outratemib": bytes per second as MiB per second in
//! the default stream form of a double
std::string NetRateMib(double bytes_per_second);

//! "debug.state": the lower-case name of a logging priority ("info " for 6),
//! "none " for an unknown one, empty for the silent level 0xffff
std::string DebugStateName(int priority);

//! XRootD version text less everything up to its first blank
std::string XrdVersionTail(const std::string& version);

//! Memory figures of the node process from its "stat" file
struct ProcStat {
  bool ok = false;
  uint64_t vsize = 0;   //!< bytes
  uint64_t rss = 0;     //!< bytes (resident pages times 4096)
  uint64_t threads = 0;
};

//! Read "/proc/self/stat" (or path); fields not read stay 0
ProcStat ReadProcStat(const std::string& path = "/proc/self/stat");

//! What the node's own statistics are made of
struct NodeStatInputs {
  std::string kernel;
  ProcStat proc;
  std::string kiv_version;     //!< "<version>-<release>"
  std::string xrootd_version;  //!< XRootD's full version text
  std::string keytab;
  std::string uptime;
  std::string sockets;
  std::string start;
  std::string geotag;
  int http_port = 0;
  int priority = 0;            //!< current logging priority
  uint64_t net_speed = 0;      //!< bits per second
  double rx_bytes = 0;         //!< bytes per second on the interface
  double tx_bytes = 0;
  long publish_ms = 0;
};

//! The node's statistics map
StatMap BuildNodeStatistics(const NodeStatInputs& in);

} // namespace kiv::fst
