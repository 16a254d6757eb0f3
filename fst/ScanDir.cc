// File-system scanner: object, settings, disk pass and the check of one
// data file.
#include "fst/ScanDir.hh"
#include "fst/Load.hh"
#include "fst/checksum/ChecksumPlugins.hh"
#include "fst/checksum/LayoutId.hh"
#include "fst/io/FileIoPluginHelper.hh"
#include "fst/utils/FileId.hh"
#include "fst/utils/StringToNumeric.hh"

#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>

namespace kiv::fst {

using kiv::common::FileId;

namespace {

//! Sleep ms milliseconds, resuming the remaining time after a signal
void SleepMs(uint64_t ms)
{
  // Splits whole seconds from the rest because nanosleep rejects a tv_nsec of one second or more:
  // 1500 ms becomes 1 s and 500000000 ns.
  struct timespec req;
  req.tv_sec = ms / 1000;
  req.tv_nsec = (ms % 1000) * 1000000;
  struct timespec rem {};

  // Only an interrupted sleep is resumed; another error ends the loop, so a bad request cannot
  // spin here.
  while (nanosleep(&req, &rem) == -1 && errno == EINTR) {
    req = rem;
  }
}

// Kernel id of the calling thread, the number that tools such as top show per thread. The log
// lines print it as "pid".
unsigned int ThreadId()
{
  return static_cast<unsigned int>(syscall(SYS_gettid));
}

//! True when name (the last path component) is a hexadecimal file id, as
//! data files are named; block maps ("<hex>.xsmap") and other files are not
bool IsDataFileName(const std::string& fpath)
{
  // A path without a slash is taken as the name itself; one that ends in a slash gives an empty
  // name and is refused below.
  const size_t pos = fpath.rfind('/');
  const std::string name = (pos == std::string::npos) ? fpath :
                           fpath.substr(pos + 1);

  if (name.empty()) {
    return false;
  }

  for (char c : name) {
    // The cast matters: isxdigit is undefined for negative values, which a plain char can hold.
    // "0000a1f3" passes, "0000a1f3.xsmap" fails at the dot.
    if (!isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }

  return true;
}

} // namespace

//------------------------------------------------------------------------------
// Construction and settings
//------------------------------------------------------------------------------
ScanDir::ScanDir(const char* dirpath, fsid_t fsid, Load* fstload,
                 bool bgthread, long file_rescan_interval, int ratebandwidth,
                 bool fake_clock, std::shared_ptr<ScanDirServices> services)
  : mFstLoad(fstload), mFsId(fsid), mDirPath(dirpath ? dirpath : ""),
    mRateBandwidth(ratebandwidth),
    mEntryIntervalSec(static_cast<uint64_t>(file_rescan_interval)),
    mDiskIntervalSec(14400), mNsIntervalSec(259200),
    mFsckRefreshIntervalSec(7200), mConfDiskIntervalSec(14400),
    mConfFsckIntervalSec(7200), mNumScannedFiles(0), mNumCorruptedFiles(0),
    mNumHWCorruptedFiles(0), mTotalScanSize(0), mNumTotalFiles(0),
    mNumSkippedFiles(0), mBuffer(nullptr), mBufferSize(0),
    mBgThread(bgthread),
    mServices(services ? std::move(services) :
              std::make_shared<ScanDirServices>()),
    mClock(fake_clock)
{
  // pathconf needs a local path, so a directory text that does not start with a slash is queried
  // on the root directory instead.
  const char* align_path = (mDirPath.size() && mDirPath[0] == '/') ?
                           mDirPath.c_str() : "/";
  const long alignment = pathconf(align_path, _PC_REC_XFER_ALIGN);

  // pathconf gives -1 on an error or when it has no value. The scan can still run with an ordinary
  // 256 KiB buffer, so this is only reported.
  if (alignment < 1) {
    fprintf(stderr, "error: OS does not provide alignment or path does not exist\n");
    mBufferSize = 256 * 1024;
    mBuffer = static_cast<char*>(malloc(mBufferSize));

    if (!mBuffer) {
      std::abort();
    }
  } else {
    // The buffer size is also the read size of ScanFileLoadAware. An alignment of 4096 gives reads
    // of 1 MiB.
    mBufferSize = 256 * static_cast<uint32_t>(alignment);
    void* ptr = nullptr;

    if (posix_memalign(&ptr, static_cast<size_t>(alignment), mBufferSize)) {
      fprintf(stderr, "error: error calling posix_memaling on dirpath=%s. \n",
              mDirPath.c_str());
      std::abort();
    }

    mBuffer = static_cast<char*>(ptr);
  }

  ++sInstances;

  // Threads start last, since they use this object at once: buffer, services and clock must be
  // ready. The rate limiter likewise exists before RunNsScan starts. A foreground object has
  // neither threads nor limiter, which is why SetConfig tests mRateLimit.
  if (mBgThread) {
    openlog("scandir", LOG_NDELAY | LOG_PID, LOG_USER);
    mDiskThread.reset(&ScanDir::RunDiskScan, this);
    mRateLimit = std::make_unique<kiv::common::RequestRateLimit>(false);
    mRateLimit->SetRatePerSecond(sDefaultNsScanRate);
    mNsThread.reset(&ScanDir::RunNsScan, this);
  }
}

// Number of live scanners, raised at the end of construction and lowered at the end of
// destruction.
std::atomic<size_t> ScanDir::sInstances{0};

void ScanDir::Stop()
{
  // Set before the threads are told to stop, so that a later SetConfig finds it and does not start
  // a new thread on an object that is being shut down.
  mStopRequested = true;
  mDiskThread.stop();
  mNsThread.stop();
}

ScanDir::~ScanDir()
{
  Stop();

  // The joins must come before the buffer is freed, because the disk thread may still be reading
  // into it.
  if (mBgThread) {
    mDiskThread.join();
    mNsThread.join();
    closelog();
  }

  // free fits both ways the constructor gets the buffer, malloc and posix_memalign.
  free(mBuffer);
  mBuffer = nullptr;
  --sInstances;
}

void ScanDir::RestartDiskThread()
{
  // A restart runs RunDiskScan from its top, so the wait for booting, the first refresh and the
  // random first delay happen again, now with the new intervals. Without background threads, or
  // after Stop, nothing is started.
  if (mBgThread && !mStopRequested) {
    mDiskThread.reset(&ScanDir::RunDiskScan, this);
  }
}

void ScanDir::RestartNsThread()
{
  if (mBgThread && !mStopRequested) {
    mNsThread.reset(&ScanDir::RunNsScan, this);
  }
}

void ScanDir::SetConfig(const std::string& key, long long value)
{
  kiv_info("msg=\"update scanner configuration\" key=\"%s\" value=\"%lld\"",
           key.c_str(), value);

  // No restart is needed for the rate: ScanFileLoadAware loads it at the start of a file, and
  // EnforceAndAdjustScanRate reloads it while the disk is not busy.
  if (key == "scanrate") {
    mRateBandwidth.store(static_cast<int>(value));
  } else if (key == "scaninterval") {
    mEntryIntervalSec.store(static_cast<uint64_t>(value));
  } else if (key == "scan_disk_interval") {
    // mConfDiskIntervalSec remembers the last configured value, and the new one is taken only if
    // the interval in use still equals it. With both at 14400, a value of 3600 is stored in both
    // and the thread restarts. If they differ, the interval in use stays, the exchange puts it
    // into expected, and only the remembered value is brought level with it.
    uint64_t expected = mConfDiskIntervalSec;

    if (mDiskIntervalSec.compare_exchange_strong(expected,
        static_cast<uint64_t>(value))) {
      mConfDiskIntervalSec = static_cast<uint64_t>(value);
      RestartDiskThread();
    } else {
      mConfDiskIntervalSec = expected;
    }
  } else if (key == "fsck_refresh_interval") {
    // Same exchange as for the disk interval. The disk thread is restarted here too, because it
    // also does the periodic refresh of the inconsistency statistics.
    uint64_t expected = mConfFsckIntervalSec;

    if (mFsckRefreshIntervalSec.compare_exchange_strong(expected,
        static_cast<uint64_t>(value))) {
      mConfFsckIntervalSec = static_cast<uint64_t>(value);
      RestartDiskThread();
    } else {
      mConfFsckIntervalSec = expected;
    }
  } else if (key == "scan_ns_interval") {
    // Only a changed value restarts the thread, so a repeated setting does not interrupt a
    // namespace pass.
    if (static_cast<uint64_t>(value) != mNsIntervalSec.load()) {
      mNsIntervalSec.store(static_cast<uint64_t>(value));
      RestartNsThread();
    }
  } else if (key == "scan_ns_rate") {
    if (mRateLimit) {
      mRateLimit->SetRatePerSecond(static_cast<unsigned long long>(value));
    }
  }
}

ScanDir::Counters ScanDir::GetCounters() const
{
  // The values are read one after the other while a pass may be running, so they need not belong
  // to the same moment. RunDiskScan sets them to zero at the start of a pass.
  Counters c;
  c.numScannedFiles = mNumScannedFiles;
  c.numCorruptedFiles = mNumCorruptedFiles;
  c.numHWCorruptedFiles = mNumHWCorruptedFiles;
  c.totalScanSize = mTotalScanSize;
  c.numTotalFiles = mNumTotalFiles;
  c.numSkippedFiles = mNumSkippedFiles;
  return c;
}

void ScanDir::LogMsg(int priority, const char* format, ...) const
{
  va_list ap;
  va_start(ap, format);

  // Exactly one branch may use ap, since a va_list cannot be read twice without a copy. In the
  // background the log level filters the message; in the foreground it goes to stderr whatever its
  // priority.
  if (mBgThread) {
    if (KIV_LOG_ENABLED_(priority)) {
      kiv::common::gLogging.vlog(__FUNCTION__, __FILE__, __LINE__,
                                 kiv::common::kStaticLogId,
                                 kiv::common::gLogging.gZeroVid, "", priority,
                                 format, ap);
    }
  } else {
    vfprintf(stderr, format, ap);
    fprintf(stderr, "\n");
  }

  va_end(ap);
}

uint64_t ScanDir::NowSec() const
{
  // DoRescan and GetTimestampSmearedSec both take the time from here, so that with a fake clock
  // the stored stamps and the test for being due still agree.
  if (mClock.IsFake()) {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>
                                 (mClock.getTime().time_since_epoch()).count());
  }

  return static_cast<uint64_t>(time(nullptr));
}

//------------------------------------------------------------------------------
// Disk pass
//------------------------------------------------------------------------------
void ScanDir::RunDiskScan(ThreadAssistant& assistant)
{
  // The priority is set for the calling thread, so this has to run on the disk thread itself. A
  // failure is logged and the scan goes on with the priority it had.
  if (mBgThread) {
    // Lowest best-effort I/O priority: class 2 << 13 | level 7
    const int retc = static_cast<int>(syscall(SYS_ioprio_set, 1, 0, 16391));

    if (retc) {
      kiv_err("msg=\"cannot set io priority to lowest best effort\" "
              "retc=%d errno=%d\n", retc, errno);
    } else {
      kiv_notice("msg=\"set io priority to 7(lowest best-effort)\" pid=%u "
                 "fsid=%lu", ThreadId(), (unsigned long) mFsId);
    }
  }

  // Polls every 5 seconds and checks for termination after each wait, so a shutdown during a long
  // boot is not held up.
  while (mServices->IsBooting(mFsId)) {
    assistant.wait_for(std::chrono::seconds(5));

    if (assistant.terminationRequested()) {
      kiv_info("%s", "msg=\"stopping disk scan thread\"");
      return;
    }
  }

  if (!mServices->HasFsckClient()) {
    kiv_notice("%s", "msg=\"no tclient present, skipping disk scan\"");
    return;
  }

  // The statistics are collected before the first delay, which can last a whole disk interval;
  // otherwise they would be missing until then. A false result means that the file system is going
  // away and ends the thread.
  if (mBgThread) {
    if (!mServices->UpdateInconsistencyInfo(mFsId)) {
      kiv_notice("msg=\"file system (being) deleted, abort any further "
                 "scanning\" fsid=%lu", (unsigned long) mFsId);
      return;
    }

    kiv_info("msg=\"done initial collection of inconsistency stats\" "
             "fsid=%lu disk_scan_interval_sec=%llu "
             "fsck_refresh_interval_sec=%llu", (unsigned long) mFsId,
             (unsigned long long) mDiskIntervalSec.load(),
             (unsigned long long) mFsckRefreshIntervalSec.load());
    // Random part of the interval, from 0 to all of it: with 14400 s and random() at half its
    // range the first pass starts after 7200 s. Scanners that start together thus do not all load
    // their disks at once.
    const uint64_t sleep_sec = static_cast<uint64_t>(
                                 mDiskIntervalSec.load() * (double) random() /
                                 2147483647.0);
    assistant.wait_for(std::chrono::seconds(sleep_sec));
  }

  while (!assistant.terminationRequested()) {
    // The counters describe one pass, not the life of the scanner.
    mNumScannedFiles = mNumCorruptedFiles = mNumHWCorruptedFiles = 0;
    mTotalScanSize = mNumTotalFiles = mNumSkippedFiles = 0;
    const auto start = std::chrono::steady_clock::now();
    ScanSubtree(assistant);
    const auto duration_sec = std::chrono::duration_cast<std::chrono::seconds>
                              (std::chrono::steady_clock::now() - start).count();
    const uint64_t disk_interval = mDiskIntervalSec.load();
    const uint64_t fsck_interval = mFsckRefreshIntervalSec.load();
    std::ostringstream oss;
    oss << "[ScanDir] Directory: " << mDirPath << " files=" << mNumTotalFiles
        << " scanduration=" << duration_sec << " [s] scansize=" << mTotalScanSize
        << " [Bytes] [ " << (mTotalScanSize / 1000000.0)
        << " MB ] scannedfiles=" << mNumScannedFiles
        << " corruptedfiles=" << mNumCorruptedFiles
        << " hwcorrupted=" << mNumHWCorruptedFiles
        << " skippedfiles=" << mNumSkippedFiles
        << " disk_scan_interval_sec=" << disk_interval
        << " fsck_refresh_interval_sec=" << fsck_interval;
    const std::string report = oss.str();

    // A foreground scanner makes a single pass, prints its report and returns without touching
    // syslog or the refresh below.
    if (!mBgThread) {
      fprintf(stderr, "%s\n", report.c_str());
      return;
    }

    syslog(LOG_ERR, "%s\n", report.c_str());
    kiv_notice("%s", report.c_str());

    // Pause until the next pass: min(disk, refresh interval) - 1 seconds
    // (at least one second, so that tiny intervals do not spin), with a
    // refresh of the statistics after every pass and before every wait.
    const uint64_t min_interval = std::min(disk_interval, fsck_interval);
    // Intervals of 14400 and 7200 give 7199 s. The test also keeps an interval of 0 from wrapping
    // around in the unsigned subtraction.
    const uint64_t delay_sec = (min_interval > 2) ? (min_interval - 1) : 1;
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::seconds(delay_sec);

    // The body runs before the test, so at least one refresh follows each background pass, even
    // with the shortest delay.
    do {
      if (!mServices->UpdateInconsistencyInfo(mFsId)) {
        kiv_notice("msg=\"file system (being) deleted, abort any further "
                   "scanning\" fsid=%lu", (unsigned long) mFsId);
        return;
      }

      assistant.wait_for(std::chrono::seconds(delay_sec));
    } while (!assistant.terminationRequested() &&
             std::chrono::steady_clock::now() < end);
  }

  kiv_notice("msg=\"done disk scan\" pid=%u fsid=%lu", ThreadId(),
             (unsigned long) mFsId);
}

void ScanDir::ScanSubtree(ThreadAssistant& assistant)
{
  std::unique_ptr<FileIo> io(FileIoPluginHelper::GetIoObject(mDirPath));

  if (!io) {
    LogMsg(LOG_ERR, "msg=\"no IO plug-in available\" url=\"%s\"",
           mDirPath.c_str());
    return;
  }

  // The handle is a raw pointer held by this method: the early exits delete it, the regular end
  // hands it to ftsClose.
  FtsHandle* handle = io->ftsOpen();

  if (!handle) {
    LogMsg(LOG_ERR, "msg=\"fts_open failed\" dir=%s", mDirPath.c_str());
    return;
  }

  FmdHandler::StatMap statistics;
  FmdHandler::FidSetMap fidset;

  while (true) {
    const std::string fpath = io->ftsRead(handle);

    // An empty path marks the end of the walk.
    if (fpath.empty()) {
      break;
    }

    if (!mBgThread) {
      fprintf(stderr, "[ScanDir] processing file %s\n", fpath.c_str());
    }

    // Tested per file, before the next check begins. What fidset holds by then covers only part of
    // the disk and is dropped.
    if (StopRequested()) {
      delete handle;
      return;
    }

    // The text is searched in the whole path, so everything below such a directory is passed over
    // and does not even count in the total.
    if (fpath.find(".kivorphans") == std::string::npos) {
      // The order matters: CheckFile has to run for each file, while the collection is only for
      // metadata that is not in the database. Files that CheckFile turned away add nothing.
      if (CheckFile(fpath) && !mServices->FmdOnDb()) {
        const uint64_t fid = FileId::PathToFid(fpath.c_str());

        if (fid == 0) {
          kiv_static_info("msg=\"skip file which is not a kiv data file\", "
                          "path=\"%s\"", fpath.c_str());
        } else if (FmdHandler* handler = mServices->GetFmdHandler()) {
          // Read after CheckFile, which in background mode has just handed the new scan result to
          // the same handler.
          auto fmd = handler->LocalGetFmd(fid, mFsId, true, false, 0, 0, 0);

          if (fmd) {
            kiv::common::CollectInconsistencies(*fmd, statistics, fidset);
          }
        }
      }
    }

    if (assistant.terminationRequested()) {
      // Stop at once: release the walk, push nothing
      delete handle;
      return;
    }
  }

  if (io->ftsClose(handle)) {
    LogMsg(LOG_ERR, "msg=\"fts_close failed\" dir=%s", mDirPath.c_str());
  }

  // Reached only after a complete walk, so the pushed set stands for the whole disk. It is pushed
  // even when closing the walk failed.
  if (!mServices->PushToTdr(mFsId, fidset)) {
    kiv_err("msg=\"failed to push fsck errors to TDR\" fsid=%lu",
            (unsigned long) mFsId);
  }
}

//------------------------------------------------------------------------------
// Checking one data file
//------------------------------------------------------------------------------
bool ScanDir::CheckFile(const std::string& fpath)
{
  // Returns true only when the data was read to its end and the result was handed on. Unreadable
  // files, other kinds of files, those open for writing, not yet due or changed meanwhile give
  // false and keep their attributes.
  kiv_debug("msg=\"start file check\" path=\"%s\"", fpath.c_str());
  std::unique_ptr<FileIo> io(FileIoPluginHelper::GetIoObject(fpath));
  ++mNumTotalFiles;
  struct stat info;

  // The tests stop at the first failure, so info is filled only once the object exists and the
  // file is open. Failed files are already counted in the total.
  if (!io || io->fileOpen(0, 0, "", 0) || io->fileStat(&info)) {
    LogMsg(LOG_ERR, "msg=\"open/stat failed\" path=%s\"", fpath.c_str());
    return false;
  }

  // Only files named by their hexadecimal id are data files: a block map
  // "<hex>.xsmap" would otherwise be taken for the data file <hex>.
  const uint64_t fid = IsDataFileName(fpath) ?
                       FileId::PathToFid(fpath.c_str()) : 0;

  if (fid == 0) {
    kiv_static_info("msg=\"skip file which is not a kiv data file\", "
                    "path=\"%s\"", fpath.c_str());
    return false;
  }

  // Data that is being written does not have to match its stored checksum, so checking it now
  // could flag a good replica.
  if (mBgThread && mServices->IsOpenForWriting(mFsId, fid)) {
    syslog(LOG_ERR, "skipping scan w-open file: localpath=%s fsid=%d "
           "fxid=%08llx\n", fpath.c_str(), (int) mFsId, (unsigned long long) fid);
    kiv_warning("msg=\"skipping scan of w-open file\" localpath=%s fsid=%d "
                "fxid=%08llx", fpath.c_str(), (int) mFsId,
                (unsigned long long) fid);
    return false;
  }

  std::string scan_ts_sec;
  io->attrGet("user.kiv.timestamp", scan_ts_sec);

  // Time stamps with sub-second digits: the first 10 digits are seconds
  if (scan_ts_sec.length() > 10) {
    // For example, 1700000000123456 becomes 1700000000.
    scan_ts_sec.erase(10);
  }

  if (!DoRescan(scan_ts_sec)) {
    // Counts only files that are not due yet; the other early exits leave it alone.
    ++mNumSkippedFiles;
    return false;
  }

  std::string lfn, previous_xs_err;
  io->attrGet("user.kiv.lfn", lfn);
  io->attrGet("user.kiv.filecxerror", previous_xs_err);
  // Taken before the first byte is read and compared again after the scan, to notice a change in
  // between.
  const time_t mtime_sec = info.st_mtime;
  uint64_t old_ts_sec = 0;
  kiv::common::StringToNumeric(std::string_view(scan_ts_sec), old_ts_sec,
                               (uint64_t) 0);
  unsigned long long scan_size = 0;
  std::string scan_xs_hex;
  bool filexs_err = false;
  bool blockxs_err = false;

  // False means that the scan was stopped or a read failed. No verdict exists then, so the
  // attributes stay as they are.
  if (!ScanFileLoadAware(io, scan_size, scan_xs_hex, filexs_err, blockxs_err)) {
    return false;
  }

  // Second look, for a writer that came during the scan: the bytes read may be a mix of old and
  // new, and a mismatch would mean nothing.
  if (mBgThread && mServices->IsOpenForWriting(mFsId, fid)) {
    kiv_err("msg=\"file reopened during the scan, ignore checksum error\" "
            "path=%s", fpath.c_str());
    LogMsg(LOG_ERR, "msg=\"[ScanDir] skip file modified during scan path=%s",
           fpath.c_str());
    return false;
  }

  struct stat info_after;

  // Catches a writer that opened and closed the file while it was being read, which the test for
  // open files no longer shows.
  if (io->fileStat(&info_after) || info_after.st_mtime != mtime_sec) {
    LogMsg(LOG_ERR, "msg=\"[ScanDir] skip file modified during scan path=%s",
           fpath.c_str());
    return false;
  }

  // The checksum attribute of a flagged replica may be the one of bytes
  // whose commit the manager refused: such bytes never make it sound
  const bool kept_flag =
    !filexs_err && KeepsFlag(fid, previous_xs_err, scan_xs_hex);

  if (kept_flag) {
    LogMsg(LOG_ERR,
           "msg=\"flagged replica kept flagged: its bytes are not "
           "the ones the manager accepted\" computed_file_xs=%s path=%s",
           scan_xs_hex.c_str(), fpath.c_str());
    // Treated as an error from here on, although the bytes match the stored checksum: the
    // attribute is written as "1" again and the replica is not forgotten as damaged.
    filexs_err = true;
  } else if (filexs_err) {
    if (mBgThread) {
      syslog(LOG_ERR, "corrupted file checksum path=%s lfn=%s\n",
             fpath.c_str(), lfn.c_str());
      kiv_err("corrupted file checksum path=%s lfn=%s", fpath.c_str(),
              lfn.c_str());
    } else {
      fprintf(stderr, "[ScanDir] corrupted file checksum path=%s lfn=%s\n",
              fpath.c_str(), lfn.c_str());
    }

    // Data not changed since a check that found them sound: the disk
    // corrupted them
    if (mtime_sec >= 0 && static_cast<uint64_t>(mtime_sec) < old_ts_sec &&
        previous_xs_err == "0") {
      // Example: modified at 1000, stamped 2000 with a flag of "0", and the checksum is wrong now.
      // A file without an earlier good result counts only as corrupted.
      ++mNumHWCorruptedFiles;

      if (mBgThread) {
        syslog(LOG_ERR, "HW corrupted file found path=%s lfn=%s\n",
               fpath.c_str(), lfn.c_str());
      } else {
        fprintf(stderr, "HW corrupted file found path=%s lfn=%s\n",
                fpath.c_str(), lfn.c_str());
      }
    }
  }

  mTotalScanSize += scan_size;

  // The first failing write skips the remaining ones. The failure is only logged; the handler
  // below still gets the scan result.
  if (io->attrSet("user.kiv.timestamp", GetTimestampSmearedSec()) ||
      io->attrSet("user.kiv.filecxerror", filexs_err ? "1" : "0") ||
      io->attrSet("user.kiv.blockcxerror", blockxs_err ? "1" : "0")) {
    LogMsg(LOG_ERR, "msg=\"failed to set xattrs\" path=%s", fpath.c_str());
  }

  // A foreground scan leaves its result in the attributes alone.
  if (mBgThread) {
    if (FmdHandler* handler = mServices->GetFmdHandler()) {
      handler->UpdateWithScanInfo(fid, mFsId, fpath, scan_size, scan_xs_hex,
                                  mServices->GetFsckClient());
    }

    // Flagged before, sound now: the replica no longer counts as damaged
    if (previous_xs_err == "1" && !filexs_err) {
      mServices->ForgetDamagedReplica(mFsId, fid);
    }
  }

  return true;
}

bool ScanDir::KeepsFlag(uint64_t fid, const std::string& previous_xs_err,
                        const std::string& scan_xs_hex)
{
  FmdHandler* handler = mServices->GetFmdHandler();
  // Without a handler there is no record, and the attribute alone decides whether the replica
  // counts as flagged.
  std::unique_ptr<kiv::common::FmdHelper> rec =
    handler ? handler->LocalGetFmd(fid, mFsId, true, false, 0, 0, 0) : nullptr;
  const bool flagged =
    previous_xs_err == "1" || (rec && rec->mProtoFmd.filecxerror() != 0);

  // Replicas that nobody flagged need no proof from the manager; their own checksum attribute is
  // enough.
  if (!flagged) {
    return false;
  }

  // Without the manager's checksum nothing proves the bytes: the flag stays
  const std::string accepted = rec ? rec->mProtoFmd.mgmchecksum() : "";
  // With "0a1b2c3d" accepted, a computed "0A1B2C3D" lifts the flag, since case does not matter,
  // and a different value keeps it. The computed text is empty when the file has no usable
  // checksum type; that keeps the flag as well.
  return accepted.empty() || scan_xs_hex.empty() ||
         strcasecmp(accepted.c_str(), scan_xs_hex.c_str()) != 0;
}

bool ScanDir::DoRescan(const std::string& timestamp_sec) const
{
  // An interval of 0 switches checking off: each return below then gives false, even for files
  // that were never stamped.
  const uint64_t interval = mEntryIntervalSec.load();

  if (timestamp_sec.empty()) {
    return interval != 0;
  }

  uint64_t ts = 0;

  // A time stamp that is no number: check the file (and store a proper one)
  if (!kiv::common::StringToNumeric(std::string_view(timestamp_sec), ts,
                                    (uint64_t) 0)) {
    return interval != 0;
  }

  const uint64_t elapsed = NowSec() - ts; // a future stamp wraps: due

  // With an interval of 100, a file stamped 950 is not due at 1000 (50 elapsed) and becomes due at
  // 1050, when both are equal.
  if (interval > elapsed) {
    return false;
  }

  return interval != 0;
}

std::string ScanDir::GetTimestampSmearedSec() const
{
  // The shift lies between minus and plus a fifth of the interval: for 1000 s, random() at 0 gives
  // 0 - 200 = -200 and at its maximum 400 - 200 = 200. An interval of 0 gives no shift.
  const double interval = static_cast<double>(mEntryIntervalSec.load());
  const int64_t smear = static_cast<int64_t>(std::trunc(0.4 * interval *
                        random() / 2147483647.0)) -
                        static_cast<int64_t>(std::trunc(0.2 * interval));
  const uint64_t now = NowSec();
  uint64_t ts = now;

  // Keeps the stamp from falling below zero when the clock shows a small value: at 100 a shift of
  // -200 is dropped and 100 is stored.
  if (static_cast<uint64_t>(std::llabs(smear)) < now) {
    ts = static_cast<uint64_t>(static_cast<int64_t>(now) + smear);
  }

  char buf[32];
  snprintf(buf, sizeof(buf), "%lu", (unsigned long) ts);
  return buf;
}

bool ScanDir::ScanFileLoadAware(const std::unique_ptr<FileIo>& io,
                                unsigned long long& scan_size,
                                std::string& scan_xs_hex, bool& filexs_err,
                                bool& blockxs_err)
{
  // The outputs count only when true is returned. scan_xs_hex is not cleared here and stays as
  // passed in if the file has no usable checksum type.
  scan_size = 0;
  filexs_err = false;
  blockxs_err = false;
  // A working copy for this file: slowing down on a busy disk changes only it, and the next file
  // starts from the configured rate again.
  int scan_rate = mRateBandwidth.load();
  const std::string file_path = io->GetPath();
  struct stat info;

  if (io->fileStat(&info)) {
    kiv_err("msg=\"failed stat\" path=%s\"", file_path.c_str());
    return false;
  }

  std::string xs_type;
  char xs_val[32];
  // Zeroed so that the bytes behind a shorter checksum are defined when it is compared.
  memset(xs_val, 0, sizeof(xs_val));
  size_t xs_len = sizeof(xs_val);
  io->attrGet("user.kiv.checksumtype", xs_type);

  if (io->attrGet("user.kiv.checksum", xs_val, xs_len)) {
    // Absent: compare with 32 zero bytes
    memset(xs_val, 0, sizeof(xs_val));
    xs_len = sizeof(xs_val);
  }

  const int xs_type_id = kiv::common::LayoutId::GetChecksumFromString(xs_type);
  // An unknown or missing type gives no object. The file is still read to its end, for the block
  // checksums and to find read errors, but has no file checksum result.
  std::unique_ptr<CheckSum> xs(xs_type_id > 0 ?
                               ChecksumPlugins::GetXsObj(xs_type_id) : nullptr);
  // Null when there is no usable block map. Otherwise the map is open, and each way out of this
  // method has to close it.
  std::unique_ptr<CheckSum> bxs = GetBlockXS(file_path);

  if (xs) {
    xs->Reset();
  }

  const auto open_ts = std::chrono::steady_clock::now();
  off_t offset = 0;
  int64_t nread = 0;

  // A read shorter than the buffer ends the loop. With 1 MiB reads, a file of 2.5 MiB takes three;
  // one of exactly 2 MiB also takes three, the last giving 0 bytes. An empty file ends after one.
  do {
    if (StopRequested()) {
      // an unfinished scan proves nothing: the file is left as it was
      if (bxs) {
        bxs->CloseMap();
      }

      return false;
    }

    nread = io->fileRead(offset, mBuffer, mBufferSize);

    if (nread < 0) {
      if (bxs) {
        bxs->CloseMap();
      }

      kiv_err("msg=\"failed read\" offset=%llu path=%s",
              (unsigned long long) offset, file_path.c_str());
      return false;
    }

    if (nread > 0) {
      // Checked before the bytes are used, because the checksum code would otherwise be told to
      // read beyond mBuffer.
      if (nread > (int64_t) mBufferSize) {
        kiv_err("msg=\"read returned more than the buffer size\" "
                "buff_sz=%llu nread=%lli\"", (unsigned long long) mBufferSize,
                (long long) nread);

        if (bxs) {
          bxs->CloseMap();
        }

        return false;
      }

      // One bad block settles the result for the file, so later blocks are not checked any more.
      // The file checksum still has to see all the bytes.
      if (bxs && !blockxs_err) {
        if (!bxs->CheckBlockSum(offset, mBuffer, nread)) {
          blockxs_err = true;
        }
      }

      if (xs) {
        xs->Add(mBuffer, nread, offset);
      }

      offset += nread;
      EnforceAndAdjustScanRate(offset, open_ts, scan_rate);
    }
  } while (nread == (int64_t) mBufferSize);

  // The number of bytes really read, not the size from fileStat.
  scan_size = static_cast<unsigned long long>(offset);
  const auto duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>
                           (std::chrono::steady_clock::now() - open_ts).count();
  kiv_static_debug("path=%s size(bytes)=%llu scan_duration_ms=%llu "
                   "rate(MB/s)=%.02f", file_path.c_str(), scan_size,
                   (unsigned long long) duration_ms,
                   duration_ms ? ((double) offset / 1048576.0) * 1000.0 /
                   (double) duration_ms : 0.0);

  if (xs) {
    // Finalize closes the sum and must come before its text is taken or compared.
    xs->Finalize();
    scan_xs_hex = xs->GetHexChecksum();

    if (!xs->Compare(xs_val)) {
      // xs holds the computed value, so a second object of the same type turns the stored bytes
      // into text for the message. If that fails the text is empty, but the error counts all the
      // same.
      std::unique_ptr<CheckSum> stored(ChecksumPlugins::GetXsObj(xs_type_id));
      std::string stored_hex;

      if (stored && stored->SetBinChecksum(xs_val, (int) xs_len)) {
        stored_hex = stored->GetHexChecksum();
      }

      LogMsg(LOG_ERR, "msg=\"file checksum error\" expected_file_xs=%s "
             "computed_file_xs=%s scan_size=%llu path=%s", stored_hex.c_str(),
             scan_xs_hex.c_str(), scan_size, file_path.c_str());
      ++mNumCorruptedFiles;
      filexs_err = true;
    }
  }

  // A block error is kept apart from the file checksum: it does not raise the corrupted count, and
  // CheckFile stores it in an attribute of its own.
  if (blockxs_err) {
    LogMsg(LOG_ERR, "msg=\"corrupted block checksum\" path=%s "
           "blockxs_path=%s.xsmap", file_path.c_str(), file_path.c_str());

    if (mBgThread) {
      syslog(LOG_ERR, "corrupted block checksum path=%s blockxs_path=%s.xsmap\n",
             file_path.c_str(), file_path.c_str());
    }
  }

  if (bxs) {
    bxs->CloseMap();
  }

  ++mNumScannedFiles;
  return true;
}

std::unique_ptr<CheckSum> ScanDir::GetBlockXS(const std::string& file_path)
{
  const std::string map_path = file_path + ".xsmap";
  std::unique_ptr<FileIo> io(FileIoPluginHelper::GetIoObject(map_path));
  struct stat info;

  // A missing map is normal and not logged. The size found here is needed again to open the map.
  if (!io || io->fileStat(&info)) {
    return nullptr;
  }

  std::string bxs_type, bxs_size;
  io->attrGet("user.kiv.blockchecksum", bxs_type);
  io->attrGet("user.kiv.blocksize", bxs_size);

  if (bxs_type.empty()) {
    LogMsg(LOG_ERR, "%s path=%s", "msg=\"file has no blockchecksum xattr\"",
           map_path.c_str());
    return nullptr;
  }

  // Number of the checksum type within the layout id built below; a name not listed here keeps 1.
  unsigned long type = 1;

  if (bxs_type == "adler") {
    type = 2;
  } else if (bxs_type == "crc32") {
    type = 3;
  } else if (bxs_type == "crc32c") {
    type = 6;
  } else if (bxs_type == "md5") {
    type = 4;
  } else if (bxs_type == "sha" || bxs_type == "sha1") {
    // The map writer stores the object name "sha1"
    type = 5;
  }

  uint64_t block_size = 0;
  kiv::common::StringToNumeric(std::string_view(bxs_size), block_size,
                               (uint64_t) 0);
  unsigned long size_code = 0;

  // Only these sizes have a code of their own; others, 262144 for instance, get 0. The code goes
  // into the layout id alone, while OpenMap is given the real block size.
  switch (block_size) {
  case 65536:
    size_code = 1;
    break;

  case 131072:
    size_code = 2;
    break;

  case 524288:
    size_code = 3;
    break;

  case 1048576:
    size_code = 4;
    break;

  case 4194304:
    size_code = 5;
    break;

  case 16777216:
    size_code = 6;
    break;

  case 67108864:
    size_code = 7;
    break;

  default:
    size_code = 0;
  }

  // Packs type and size code into one id: "adler" with blocks of 1 MiB has type 2 and code 4,
  // which gives 0x24FF01.
  const unsigned long layoutid = (type << 20) | (size_code << 16) | 0xFF01;
  std::unique_ptr<CheckSum> bxs(ChecksumPlugins::GetChecksumObject(layoutid,
                                true));

  if (!bxs) {
    LogMsg(LOG_ERR, "%slayoutid=%lxpath=%s",
           "msg=\"failed to get checksum object\" ", layoutid, map_path.c_str());
    return nullptr;
  }

  // On success the caller owns an object with an open map. On failure the file is scanned without
  // block checks and is not flagged for it.
  if (!bxs->OpenMap(map_path.c_str(), static_cast<size_t>(info.st_size),
                    static_cast<size_t>(block_size), false)) {
    return nullptr;
  }

  return bxs;
}

void ScanDir::EnforceAndAdjustScanRate(off_t offset,
                                       std::chrono::steady_clock::time_point open_ts,
                                       int& scan_rate)
{
  // A rate of 0 or less means no limit, and without a load monitor there is no pacing either.
  if (scan_rate <= 0 || !mFstLoad) {
    return;
  }

  const uint64_t rate_bytes = static_cast<uint64_t>(scan_rate) * 1048576ull;
  // Time the bytes so far should have taken, in whole seconds: 250 MiB at 100 per second give 2000
  // ms. If only 1200 ms have passed, the scan sleeps for 800.
  const uint64_t expected_ms = (static_cast<uint64_t>(offset) / rate_bytes) * 1000;
  const auto elapsed = std::chrono::steady_clock::now() - open_ts;
  const int64_t elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>
                             (elapsed).count();

  // The comparison comes first because the unsigned difference would wrap around for a scan that
  // is already behind its schedule.
  if (elapsed_ms >= 0 && (uint64_t) elapsed_ms < expected_ms) {
    SleepMs(expected_ms - (uint64_t) elapsed_ms);
  }

  const double load = mFstLoad->GetDiskRate(mDirPath.c_str(), "millisIO") / 1000.0;

  if (load > 0.7) {
    // On a busy disk each call takes off a tenth, 100 to 90 to 81, cut to whole numbers. At 5 or
    // below it is not lowered further, so the scan keeps moving.
    if (scan_rate > 5) {
      scan_rate = static_cast<int>(scan_rate * 0.9);
    }
  } else {
    // Goes back to the configured rate in one step, which also brings a rate changed through
    // SetConfig into a file that is still being read.
    scan_rate = mRateBandwidth.load();
  }
}

} // namespace kiv::fst
