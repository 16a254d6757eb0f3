/*
 * Probes file-system roots for storage faults by reading back pattern files and comparing samples
 * of them. RunCycle filters the ids it is given and hands each remaining root to ScrubFs, which
 * derives the number of file pairs from the fill level and runs ScrubFile on the files of a pair.
 * Faults add up in one counter per root, and a nonzero count or a file that cannot be opened for
 * reading fails the probe. Each read overwrites the shared verify buffer, so one Scrubber must not
 * run two probes at the same time.
 */
#include "fst/storage/Scrubber.hh"

#include "common/Logging.hh"
#include "fst/utils/ServiceThread.hh"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

namespace kiv::fst {

// With 25 of 100 blocks free, 2.5 is cut to 2 and 8 pairs result; a full file system gets 10, an
// empty one 0 and so no probe. The clamp covers a free count above the total.
int ScrubPairCount(uint64_t free_blocks, uint64_t total_blocks)
{
  if (total_blocks == 0) {
    return 0;
  }

  const int pairs = 10 - static_cast<int>(free_blocks * 10.0 / total_blocks);
  return pairs < 0 ? 0 : pairs;
}

bool ScrubDisabled(const std::string& root)
{
  struct stat buf;
  const std::string marker = root + "/" + kNoScrubMarker;
  return ::stat(marker.c_str(), &buf) == 0;
}

// The default choice scales rand() to 0..1, adds 0.5 and truncates: 0 for the lower half, 1 for
// the upper.
Scrubber::Scrubber()
  : mPause([](std::chrono::milliseconds d) { CancellableSleep(d); }),
    mChoice([] { return static_cast<int>(rand() / 2147483647.0 + 0.5); })
{
  const size_t align = static_cast<size_t>(sysconf(_SC_PAGESIZE));

  // Direct I/O needs aligned memory, and these buffers are passed straight to write and read.
  for (auto** buf : {&mPattern[0], &mPattern[1], &mVerify}) {
    void* p = nullptr;

    if (posix_memalign(&p, align, kScrubSize)) {
      throw std::bad_alloc();
    }

    memset(p, 0, kScrubSize);
    *buf = static_cast<unsigned char*>(p);
  }

  kiv_static_info("%s", "msg=\"create scrubbing pattern ...\"");
  static const unsigned char unit0[16] = {
    0x55, 0x55, 0xAA, 0xAA, 0x55, 0x55, 0xAA, 0xAA,
    0xAA, 0xAA, 0x55, 0x55, 0xAA, 0xAA, 0x55, 0x55
  };

  // Pattern 1 is the same unit with its 8-byte halves swapped, so the two patterns differ in every
  // 8-byte word.
  for (size_t off = 0; off < kScrubSize; off += 16) {
    memcpy(mPattern[0] + off, unit0, 16);
    memcpy(mPattern[1] + off, unit0 + 8, 8);
    memcpy(mPattern[1] + off + 8, unit0, 8);
  }
}

Scrubber::~Scrubber()
{
  free(mPattern[0]);
  free(mPattern[1]);
  free(mVerify);
}

int Scrubber::CountBlockErrors(const void* buf) const
{
  const unsigned char* data = static_cast<const unsigned char*>(buf);
  const unsigned char* ref = mPattern[0];
  int errors = 0;
  // One word every 8 KiB, alternating between the two halves of the 16-byte
  // unit so that both halves are checked.
  constexpr size_t kStep = kScrubSize / 128;

  for (size_t i = 0; i < 128; ++i) {
    const size_t off = i * kStep + (i % 2) * 8;

    // A file written with pattern 1 differs at word 0, switches there and counts no errors. The
    // switch never goes back: if word 5 of a pattern 0 file is damaged, the words after it are
    // compared with pattern 1 too, so the result can reach 123 and is not the number of damaged
    // words.
    if (ref == mPattern[0] && memcmp(data + off, ref + off, 8)) {
      ref = mPattern[1];
    }

    if (memcmp(data + off, ref + off, 8)) {
      ++errors;
    }
  }

  return errors;
}

bool Scrubber::ScrubFile(const std::string& file, bool write_once,
                         int open_flags, unsigned long fsid, int& errors,
                         bool& abandon)
{
  kiv_static_debug("Scrubbing file %s", file.c_str());
  bool verify_only = false;

  if (write_once) {
    struct stat buf;

    // lstat: a link in place of a test file is rewritten through O_NOFOLLOW
    // (and fails), never followed
    if (!::lstat(file.c_str(), &buf) && S_ISREG(buf.st_mode) &&
        buf.st_size == static_cast<off_t>(kScrubSize)) {
      // A write-once file of the right size is only read, so the check covers data stored by an
      // earlier probe.
      verify_only = true;
    }
  }

  if (!verify_only) {
    // Without O_TRUNC an existing re-write file is overwritten in place; a write-once file of the
    // wrong size is emptied first.
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | open_flags |
                      (write_once ? O_TRUNC : 0);
    const int fd = ::open(file.c_str(), flags, S_IRWXU);

    if (fd < 0) {
      kiv_static_crit("Unable to create/wopen scrubfile %s errno=%d",
                      file.c_str(), errno);
      ++errors;
      abandon = true;
      return true;
    }

    const int rshift = mChoice() ? 1 : 0;
    kiv_static_debug("rshift is %d", rshift);
    const ssize_t nw = ::write(fd, mPattern[rshift], kScrubSize);

    if (nw != static_cast<ssize_t>(kScrubSize)) {
      kiv_static_crit("Unable to write all needed bytes for scrubfile %s errno=%d",
                      file.c_str(), errno);
      ++errors;
    } else if (!write_once) {
      mPause(std::chrono::milliseconds(100));
    }

    ::close(fd);
  }

  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | open_flags);

  if (fd < 0) {
    kiv_static_crit("Unable to open static scrubfile %s, errno=%d",
                    file.c_str(), errno);
    // errors is not raised here; false alone makes ScrubFs report the root as failed and leave out
    // its remaining files.
    return false;
  }

  const ssize_t nr = ::read(fd, mVerify, kScrubSize);

  if (nr != static_cast<ssize_t>(kScrubSize)) {
    kiv_static_crit("Unable to read all needed bytes from scrubfile %s errno=%d",
                    file.c_str(), errno);
    ++errors;
  } else {
    const int block_errors = CountBlockErrors(mVerify);
    mPause(std::chrono::milliseconds(100));

    if (block_errors) {
      kiv_static_alert("%d block errors on filesystem %lu scrubfile %s",
                       block_errors, fsid, file.c_str());
      ++errors;
    }
  }

  ::close(fd);
  return true;
}

bool Scrubber::ScrubFs(const char* path, uint64_t free_blocks,
                       uint64_t total_blocks, unsigned long fsid,
                       bool direct_io)
{
  const int pairs = ScrubPairCount(free_blocks, total_blocks);
  kiv_static_debug("Running Scrubber on filesystem path=%s id=%u free=%llu "
                   "blocks=%llu index=%d", path, static_cast<unsigned>(fsid),
                   static_cast<unsigned long long>(free_blocks),
                   static_cast<unsigned long long>(total_blocks), pairs);

  if (pairs < 1) {
    return false;
  }

  const int open_flags = direct_io ? O_DIRECT : 0;
  int errors = 0;

  for (int n = 1; n <= pairs; ++n) {
    bool abandon = false;
    const std::string once = std::string(path) + "/scrub.write-once." +
                             std::to_string(n);

    if (!ScrubFile(once, true, open_flags, fsid, errors, abandon)) {
      return true;
    }

    // The write-once file could not be opened for writing, so its re-write partner is skipped; the
    // error is already counted and the next pair is still tried.
    if (abandon) {
      continue;
    }

    const std::string rewrite = std::string(path) + "/scrub.re-write." +
                                std::to_string(n);

    if (!ScrubFile(rewrite, false, open_flags, fsid, errors, abandon)) {
      return true;
    }
  }

  return errors != 0;
}

unsigned int ScrubPauseSeconds(long took)
{
  const long pause = 300 - took;
  return pause > 0 ? static_cast<unsigned int>(pause) : 0;
}

std::vector<unsigned long> Scrubber::RunCycle(
  const std::set<unsigned long>& ids,
  const std::function<std::optional<ScrubTarget>(unsigned long)>& lookup,
  const std::function<bool(unsigned long)>& broadcast)
{
  std::vector<unsigned long> failed;
  kiv_static_debug("msg=\"running on %lu file systems\"",
                   static_cast<unsigned long>(ids.size()));

  for (const unsigned long fsid : ids) {
    // Looked up just before its probe, since earlier probes take time and the file system may have
    // changed or gone since ids was filled.
    const std::optional<ScrubTarget> target = lookup(fsid);

    if (!target) {
      kiv_static_warning("msg=\"skip removed file system\" fsid=%lu", fsid);
      continue;
    }

    if (!target->has_statfs) {
      kiv_static_notice("msg=\"statfs failed on file system\" fsid=%lu "
                        "path=\"%s\"", fsid, target->path.c_str());
      continue;
    }

    if (!ScrubEligible(target->path, target->booted, target->config_writable)) {
      continue;
    }

    if (ScrubDisabled(target->path)) {
      const std::string marker = target->path + "/" + kNoScrubMarker;
      kiv_static_debug("msg=\"scrub is disabled, remove %s to activate\"",
                       marker.c_str());
      continue;
    }

    if (ScrubFs(target->path.c_str(), target->free_blocks,
                target->total_blocks, fsid, ScrubUsesDirectIo(target->f_type))) {
      // Recorded before the broadcast, so the id is answered even when the file system was removed
      // during the probe.
      failed.push_back(fsid);

      if (!broadcast(fsid)) {
        kiv_static_warning("msg=\"skip removed file system\" fsid=%lu", fsid);
      }
    }
  }

  return failed;
}

} // namespace kiv::fst
