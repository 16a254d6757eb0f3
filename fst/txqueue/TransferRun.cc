/*
 * Runs one copy from its first state report to the removal of its files. ExecuteTransfer()
 * prepares the job, starts a progress thread when the job has a transfer id, and passes one or two
 * commands to RunOneStep(). The progress thread and the steps meet in the job's cancel flag, which
 * the wait for a step keeps asking for. A finished or failed job then reports its final state and
 * has its output appended to the transfer log, while a cancelled one gets an abort record instead.
 * Two process-wide mutexes keep jobs apart when they start children and write the log.
 */
#include "fst/txqueue/TransferRun.hh"

#include "common/Logging.hh"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kiv::fst {

namespace {

//! Serialises process creation among transfer jobs.
std::mutex& ForkMutex()
{
  static std::mutex m;
  return m;
}

//! Serialises every write of the transfer jobs to the transfer log.
std::mutex& LogMutex()
{
  static std::mutex m;
  return m;
}

bool ReadFile(const std::string& path, std::string& out)
{
  // O_NOFOLLOW refuses a symbolic link as the last path component. The stream below reads through
  // the open descriptor, so the name is not looked up again. An empty file still gives true, with
  // empty text.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  std::ifstream in("/proc/self/fd/" + std::to_string(fd), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  ::close(fd);
  out = ss.str();
  return true;
}

bool WriteAll(int fd, const std::string& text)
{
  size_t done = 0;
  // write() may take only part of the text: if 60 of 100 bytes go out, the next call starts at
  // offset 60. An interrupted call is repeated.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

int OpenLog(const std::string& log)
{
  if (log.empty()) {
    return -1;
  }
  // O_APPEND puts each write at the current end of the file, and O_CLOEXEC keeps the descriptor
  // out of programs started by the steps.
  return ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                0644);
}

//! Abort record of a cancelled copy, appended under the log lock.
void WriteAbortRecord(const std::string& log, int64_t id, const std::string& src,
                      const std::string& dst)
{
  std::lock_guard<std::mutex> g(LogMutex());
  int fd = OpenLog(log);
  if (fd < 0) {
    return;
  }
  time_t now = time(nullptr);
  struct tm tmv;
  char tbuf[64] = "";
  localtime_r(&now, &tmv);
  asctime_r(&tmv, tbuf);
  std::string rec =
    "[kivcp] #################################################################\n";
  // asctime_r() ends its text with a newline, so none is added here.
  rec += "[kivcp] # Date                     : ( " +
         std::to_string(static_cast<unsigned long>(now)) + " ) " + tbuf;
  rec += "[kivcp] # Aborted transfer id=" + std::to_string(static_cast<long long>(id)) +
         "\n";
  rec += "[kivcp] # Source Name [00]         : " + MaskSecrets(src) + "\n";
  rec += "[kivcp] # Destination Name [00]    : " + MaskSecrets(dst) + "\n";
  (void) WriteAll(fd, rec);
  ::close(fd);
}

enum class StepEnd { kOk, kFailed, kCancelled };

//! Run one step. A job with a transfer id can be cancelled while it runs; a
//! job without one cannot, and gets the last-resort time limit instead (its
//! copy has no manager that could end it). However the step ends, nothing
//! of its process group outlives it (see WaitStep).
StepEnd RunOneStep(TransferJob& job, const StepCommand& cmd, bool second,
                   const TransferPlan& p, const TransferRunSettings& s, int& status)
{
  pid_t pid;
  {
    // The lock covers only the start, not the wait, so steps of different jobs still run side by
    // side.
    std::lock_guard<std::mutex> g(ForkMutex());
    pid = StartStep(cmd);
  }
  if (pid < 0) {
    status = -1;
    return StepEnd::kFailed;
  }
  std::function<bool()> cancelled;
  if (job.mId) {
    // WaitStep() asks this between polls and does the killing itself; the lambda only reads the
    // flag and logs. The flag needs its mutex because the progress thread can set it through
    // ReportProgress().
    cancelled = [&job, pid, second] {
      {
        std::lock_guard<std::mutex> g(job.mCancelMutex);
        if (!job.mCanceled) {
          return false;
        }
      }
      if (second) {
        kiv_static_crit("sending kill to %d\n", pid);
      } else {
        kiv_static_warning("sending kill to %d\n", pid);
      }
      return true;
    };
  }
  const int64_t limit = job.mId ? 0 : s.last_resort_limit_sec;
  const StepWait how = WaitStep(pid, limit, cancelled, status, s.step_clock);
  if (how == StepWait::kStopped) {
    WriteAbortRecord(s.transfer_log, job.mId, p.source, p.target);
    return StepEnd::kCancelled;
  }
  if (how == StepWait::kTimedOut) {
    // A copy ended by its limit did not finish: never a success
    kiv_static_err("msg=\"transfer step exceeded the time limit, its process "
                   "group was killed\" pid=%d limit_sec=%lld",
                   pid, static_cast<long long>(limit));
    if (status == 0) {
      status = -1;
    }
    return StepEnd::kFailed;
  }
  // This is the raw wait status, not the exit code: exit code 1 arrives as 256 and death by
  // SIGKILL as 9, so only 0 means success.
  return status == 0 ? StepEnd::kOk : StepEnd::kFailed;
}

// Command line for log messages, with secrets masked in each argument. Arguments are joined by
// blanks without quoting, so their boundaries are lost.
std::string Printable(const StepCommand& c)
{
  std::string out;
  for (const auto& a : c.argv) {
    if (!out.empty()) out += ' ';
    out += MaskSecrets(a);
  }
  return out;
}

} // namespace

bool AppendTransferLog(const std::string& log, const std::string& output,
                       const std::string* stageout_output)
{
  auto t0 = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> g(LogMutex());
  auto t1 = std::chrono::steady_clock::now();
  kiv_static_debug("lock-time=%.02f",
                   std::chrono::duration<double, std::milli>(t1 - t0).count());
  bool ok = true;
  int fd = OpenLog(log);
  std::string text;
  // The tests run in order, so nothing is written when the output cannot be read. The stage-out
  // part below is still tried if the log is open.
  if (fd < 0 || !ReadFile(output, text) || !WriteAll(fd, text)) {
    std::fprintf(stderr, "error: failed to append to kivcp log file (%s)\n",
                 log.c_str());
    ok = false;
  }
  if (stageout_output) {
    std::string so;
    bool wrote = fd >= 0 &&
      WriteAll(fd, "______________________ STAGEOUT _____________________\n");
    if (!wrote || !ReadFile(*stageout_output, so)) {
      std::fprintf(stderr, "error: failed to append to kivcp log file (%s)\n",
                   log.c_str());
      ok = false;
    } else {
      std::string kept;
      std::istringstream in(so);
      std::string line;
      while (std::getline(in, line)) {
        // Drops the upload tool's progress lines: "a", "5 bytes remaining", "b" becomes "a", "b".
        // Each kept line gets a newline, even a last one that had none.
        if (line.find("bytes remaining") == std::string::npos) {
          kept += line + "\n";
        }
      }
      // One write per job part keeps two jobs' records apart.
      ok = WriteAll(fd, kept) && ok;
    }
  }
  if (fd >= 0) ::close(fd);
  return ok;
}

TransferOutcome ExecuteTransfer(TransferJob& job, const TransferRunSettings& given)
{
  // Works on a copy so that the manager is asked for once and all reports of this job go to the
  // same one.
  TransferRunSettings s = given;
  if (s.current_manager) {
    s.manager = s.current_manager();
  }
  TransferPlan p = job.Prepare(s.prep);
  TransferOutcome outcome = TransferOutcome::kNotRun;
  if (!p.ok) {
    for (const auto& f : p.cleanup) ::unlink(f.c_str());
    return outcome;
  }
  const bool hasId = job.mId != 0;
  if (hasId) {
    // The stage-out road opens with kStageIn and moves to kStageOut before its second step; the
    // other roads report kRunning.
    job.SendState(p.road == TransferRoad::kStageOut ? kStageIn : kRunning, nullptr,
                  0, s.manager, s.call);
  }

  // Progress thread: reads the progress file and reports real moves.
  std::mutex pm;
  std::condition_variable pcv;
  bool stop = false;
  std::thread progress;
  if (hasId) {
    // The thread captures locals by reference, so it must be joined before this function returns.
    progress = std::thread([&] {
      std::unique_lock<std::mutex> lk(pm);
      // A timeout returns false and runs one read; setting stop returns true and ends the loop
      // without waiting out the interval.
      while (!pcv.wait_for(lk, std::chrono::milliseconds(s.progress_interval_ms),
                           [&] { return stop; })) {
        // Unlocked during the file read and the manager call, so the main thread can set stop
        // without waiting for them.
        lk.unlock();
        std::string text;
        if (ReadFile(p.progress_file, text) && !text.empty()) {
          // Text that is not a number gives 0, which ReportProgress() does not send.
          float v = std::strtof(text.c_str(), nullptr);
          job.ReportProgress(v, s.manager, s.call);
        }
        lk.lock();
      }
    });
  }

  int status = 0;
  bool cancelled = false;
  StepEnd e = RunOneStep(job, p.step1, false, p, s, status);
  if (e == StepEnd::kCancelled) {
    cancelled = true;
  } else if (e == StepEnd::kFailed) {
    kiv_static_err("transfer cmd=\"%s\" returned %d", Printable(p.step1).c_str(),
                   status);
    outcome = TransferOutcome::kFailed;
  } else if (p.step2) {
    if (hasId) {
      job.SendState(kStageOut, nullptr, 0, s.manager, s.call);
    }
    e = RunOneStep(job, *p.step2, true, p, s, status);
    if (e == StepEnd::kCancelled) {
      cancelled = true;
    } else if (e == StepEnd::kFailed) {
      kiv_static_err("transfer cmd=\"%s\" returned %d", Printable(*p.step2).c_str(),
                     status);
      outcome = TransferOutcome::kFailed;
    } else {
      outcome = TransferOutcome::kDone;
    }
  } else {
    outcome = TransferOutcome::kDone;
  }

  // Joined before the final report, so no progress report of this thread can arrive after it.
  if (progress.joinable()) {
    {
      std::lock_guard<std::mutex> g(pm);
      stop = true;
    }
    pcv.notify_all();
    progress.join();
  }

  // The abort record was already written by RunOneStep(), so neither a final state nor the step
  // output follows.
  if (cancelled) {
    outcome = TransferOutcome::kCancelled;
  } else {
    if (hasId) {
      job.SendState(outcome == TransferOutcome::kDone ? kDone : kFailed,
                    p.output_file.c_str(), 0, s.manager, s.call);
    }
    AppendTransferLog(s.transfer_log, p.output_file,
                      p.road == TransferRoad::kStageOut ? &p.stageout_output_file
                                                        : nullptr);
  }
  // Removal comes last because the final report and the log append above still need the output
  // files. A name that is empty or already gone only makes unlink() fail, which is ignored.
  for (const auto& f : p.cleanup) ::unlink(f.c_str());
  ::unlink(p.credential_file.c_str());
  ::unlink(p.stageout_output_file.c_str());
  return outcome;
}

void InstallTransferExecution(const TransferRunSettings& s)
{
  // The settings are captured by value, so later changes to the caller's object do not reach the
  // jobs. The outcome is dropped here.
  TransferJob::SetExecutor([s](TransferJob& job) { ExecuteTransfer(job, s); });
}

} // namespace kiv::fst
