#pragma once
//------------------------------------------------------------------------------
// Scrubber probe of one file-system root: 1 MiB test files written in a known
// bit pattern and read back with direct I/O, the number of file pairs growing
// with the used share of the file system.
//
// Files on the root: "scrub.write-once.N" (written once, rewritten only when
// missing or of another size), "scrub.re-write.N" (rewritten on every probe);
// a ".kivnoscrub" marker on the root disables scrubbing of that root.
//
// The scrubber thread of the storage service (one cycle every 300 s over the
// booted, writable, local file systems) calls ScrubDisabled, ScrubUsesDirectIo
// and Scrubber::ScrubFs for each one and broadcasts error 5 "filesystem probe
// error detected" on a file system whose probe answers true.
//------------------------------------------------------------------------------
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kiv::fst {

constexpr size_t kScrubSize = 1048576;           //!< one test file
constexpr long kZfsMagic = 0x2FC12FC1;           //!< probed through the cache
constexpr const char* kNoScrubMarker = ".kivnoscrub";

//! Number of file pairs for a file system: 10 minus the free tenths, 0 for a
//! file system that reports no blocks.
int ScrubPairCount(uint64_t free_blocks, uint64_t total_blocks);

//! True while root/.kivnoscrub exists
bool ScrubDisabled(const std::string& root);

//! Direct I/O for every file-system type but ZFS
inline bool ScrubUsesDirectIo(long f_type) { return f_type != kZfsMagic; }

//! Whether a file system is probed in a cycle: a local root (begins with
//! '/'), booted, and configured writable (write-only or read-write).
inline bool ScrubEligible(const std::string& root, bool booted,
                          bool config_writable)
{
  return !root.empty() && root[0] == '/' && booted && config_writable;
}

//! What a scrub cycle needs of one file system, read under the storage
//! service's file-system lock
struct ScrubTarget {
  std::string path;             //!< storage path (root)
  bool has_statfs = false;      //!< a statfs sample could be taken
  uint64_t free_blocks = 0;     //!< f_bfree
  uint64_t total_blocks = 0;    //!< f_blocks
  long f_type = 0;              //!< file-system type magic
  bool booted = false;          //!< local boot status is booted
  bool config_writable = false; //!< configured wo or rw
};

//! Seconds to pause after a cycle that took `took` seconds: the rest of
//! 300 s, 0 when the cycle overran
unsigned int ScrubPauseSeconds(long took);

class Scrubber {
public:
  //! Allocates the two pattern buffers and the verify buffer, page aligned,
  //! and fills the patterns.
  Scrubber();
  ~Scrubber();

  Scrubber(const Scrubber&) = delete;
  Scrubber& operator=(const Scrubber&) = delete;

  //! Probe one root; true when any error was found (and logged).
  bool ScrubFs(const char* path, uint64_t free_blocks, uint64_t total_blocks,
               unsigned long fsid, bool direct_io);

  //! One cycle over ids in ascending order. lookup answers a file system's
  //! target (none when it was removed); broadcast reports error 5 "filesystem
  //! probe error detected" for a file system whose probe failed and answers
  //! false when it was removed meanwhile. Answers the ids whose probe failed.
  //!
  //! The storage service's scrubber thread (named "Scrubber", started first)
  //! builds one Scrubber, logs "msg=\"start scrubbing\"" and then repeats: note
  //! the time, copy the ids of mFsMap under the read lock of mFsMutex, call
  //! RunCycle with a lookup that reads path, statfs, boot and configuration
  //! status under that lock and a broadcast through
  //! FileSystem::BroadcastError, then sleep ScrubPauseSeconds.
  std::vector<unsigned long> RunCycle(
    const std::set<unsigned long>& ids,
    const std::function<std::optional<ScrubTarget>(unsigned long)>& lookup,
    const std::function<bool(unsigned long)>& broadcast);

  //! Block errors of buf (kScrubSize bytes) against the patterns: 128 words
  //! compared; the reference switches from pattern 0 to pattern 1 at the
  //! first word that differs from pattern 0.
  int CountBlockErrors(const void* buf) const;

  //! Pattern 0 or 1
  const unsigned char* Pattern(int which) const { return mPattern[which ? 1 : 0]; }

  //! Replace the pauses after writes and reads (100 ms; tests)
  void SetPause(std::function<void(std::chrono::milliseconds)> pause)
  {
    mPause = std::move(pause);
  }

  //! Replace the choice of the pattern of each write (tests)
  void SetPatternChoice(std::function<int()> choice)
  {
    mChoice = std::move(choice);
  }

private:
  //! Write then verify one file; false when the file could not be opened for
  //! verification (the probe of this root ends). errors is raised per fault.
  bool ScrubFile(const std::string& file, bool write_once, int open_flags,
                 unsigned long fsid, int& errors, bool& abandon);

  unsigned char* mPattern[2] = {nullptr, nullptr};
  unsigned char* mVerify = nullptr;
  std::function<void(std::chrono::milliseconds)> mPause;
  std::function<int()> mChoice;
};

} // namespace kiv::fst
