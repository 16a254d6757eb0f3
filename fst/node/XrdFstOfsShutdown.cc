// Stop sequence and signal handlers of the node: the normal and the graceful
// stop (each guarded by a forked watchdog that kills the node when the stop
// takes too long), the coverage handler and the crash handler that prints
// debugger stack traces.
#include "fst/node/XrdFstOfs.hh"
#include "fst/node/Messaging.hh"

#include "common/LogBuffer.hh"
#include "common/Logging.hh"
#include "fst/filemd/FmdHandler.hh"
#include "fst/node/StackTrace.hh"
#include "fst/storage/StorageService.hh"

#include <dirent.h>
#include <execinfo.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace kiv::fst {

namespace {

//! fsync and close every open descriptor from the highest down to 3. The
//! open ones are listed from /proc (xrootd raises the descriptor limit to
//! hundreds of thousands, and walking all of them would delay the
//! watchdog); without /proc every number up to the limit is tried.
//! files_only: only regular files and directories are synced and closed;
//! sockets, pipes and the event and poll descriptors are left open for the
//! process's end a moment later. The node's own end uses it: XRootD's
//! poller threads still run then, and a poll descriptor closed under them
//! makes the server abort, which runs the crash handler and ends a
//! completed stop as a crash. The forked watchdog (one thread) closes all.
void CloseDescriptors(bool files_only)
{
  std::vector<int> fds;

  if (DIR* dir = opendir("/proc/self/fd")) {
    const int own = dirfd(dir);

    while (struct dirent* e = readdir(dir)) {
      const int fd = atoi(e->d_name);

      if (fd >= 3 && fd != own) {
        fds.push_back(fd);
      }
    }

    closedir(dir);
    std::sort(fds.rbegin(), fds.rend());
  } else {
    for (int fd = getdtablesize() - 1; fd >= 3; --fd) {
      fds.push_back(fd);
    }
  }

  for (int fd : fds) {
    if (files_only) {
      struct stat st;

      if (fstat(fd, &st) != 0 ||
          !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
        continue;
      }
    }

    fsync(fd);
    close(fd);
  }
}

//! Print on standard error without stdio (safe in a forked child of a
//! threaded process)
void Say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* fmt, ...)
{
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);

  if (n > 0) {
    ssize_t rc = write(STDERR_FILENO, buf, std::min<size_t>(n, sizeof(buf) - 1));
    (void) rc;
  }
}

//! Sleep the full time even when signals arrive
void SleepFully(unsigned seconds)
{
  unsigned left = seconds;

  while (left > 0) {
    left = ::sleep(left);
  }
}

//! First step of a stop's watchdog (the forked child): it only guards its
//! node, so it dies with it. A node killed from outside during its stop
//! leaves no watchdog behind, and a watchdog never kills another process
//! that was given the node's pid.
void WatchdogDiesWithItsNode(pid_t node)
{
  prctl(PR_SET_PDEATHSIG, SIGKILL);

  if (getppid() != node) {
    _exit(0);
  }
}

//! The watchdog's end of a stop that took too long: it no longer dies with
//! the node it kills, so that it still logs the forced end after it.
void WatchdogKillsItsNode(pid_t node)
{
  prctl(PR_SET_PDEATHSIG, 0);

  if (node > 1) {
    kill(node, SIGKILL);
  }
}

//! Common end of both stop roads: the watchdog is no longer needed, every
//! file and directory descriptor above standard error is synced and closed,
//! the stop signals are ignored (SIGUSR1 too on the graceful road) and the
//! process kills itself.
void EndStop(pid_t watchdog, bool graceful)
{
  if (watchdog > 1) {
    kill(watchdog, SIGKILL);
  }

  int status;
  wait(&status);
  CloseDescriptors(true);
  kiv_static_warning("%s", "op=shutdown status=completed");
  signal(SIGABRT, SIG_IGN);
  signal(SIGINT, SIG_IGN);
  signal(SIGTERM, SIG_IGN);
  signal(SIGQUIT, SIG_IGN);

  if (graceful) {
    signal(SIGUSR1, SIG_IGN);
  }

  XrdFstOfs::FlushLogBeforeExit();
  kill(getpid(), SIGKILL);
}

//! Stop the messaging listener (its thread is joined, so no message is
//! dispatched into the node any more), delete the messaging object and
//! disconnect the broker client: its reader thread is joined before the
//! connection is closed, so the descriptor sweep at the end of the stop
//! never closes a socket that thread still reads (or closes again after
//! its number was reused), and no new broker connection is opened during
//! the stop. Later sends fail as "not connected". Nothing but the
//! configuration and the stop sequences touches the pointer. False when
//! there was no messaging object.
bool StopMessaging()
{
  kiv::fst::Messaging* messaging = gOFS.Messaging;

  if (!messaging) {
    return false;
  }

  messaging->StopListener();
  gOFS.Messaging = nullptr;
  delete messaging;
  XrdMqMessaging::gMessageClient.Disconnect();
  return true;
}

//------------------------------------------------------------------------------
// The two stop sequences. They run on a stop thread of their own (see
// StopRoad below), never inside a signal handler: they fork, allocate, take
// locks and log.
//------------------------------------------------------------------------------
void RunStop(int sig)
{
  static std::mutex ShutDownMutex;
  ShutDownMutex.lock(); // never released: a second signal waits here
  gOFS.sShutdown = true;
  const pid_t ppid = getpid();
  // Counted before the fork: in the child the service's lock may be held
  // for good by a thread that does not exist there
  const long seconds = gOFS.Storage ? 5 * (long) gOFS.Storage->GetFSCount() :
                       0;
  const pid_t watchdog = fork();

  if (watchdog == 0) {
    WatchdogDiesWithItsNode(ppid);
    CloseDescriptors(false);
    SleepFully((unsigned) seconds);
    Say("@@@@@@ 00:00:00 op=shutdown msg=\"shutdown timedout after "
        "%li seconds, signal=%i\n", seconds, sig);

    WatchdogKillsItsNode(ppid);

    Say("@@@@@@ 00:00:00 %s", "op=shutdown status=forced-complete\n");
    kill(getpid(), SIGKILL);
  }

  if (StopMessaging()) {
    kiv_static_warning("%s", "op=shutdown msg=\"stopped messaging\"");
  }

  if (gOFS.Storage) {
    gOFS.Storage->Shutdown();
    kiv_static_warning("%s", "op=shutdown msg=\"stopped storage activities\"");
  }

  if (gOFS.mFmdHandler) {
    gOFS.mFmdHandler->Shutdown();
    kiv_static_warning("%s", "op=shutdown msg=\"stopped FmdHandler\"");
  }

  EndStop(watchdog, false);
}

void RunGracefulStop(int sig)
{
  (void) sig;
  static std::mutex grace_shutdown_mtx;
  kiv_static_info("%s", "entering the \"graceful\" shutdown procedure");
  grace_shutdown_mtx.lock(); // never released
  gOFS.sShutdown = true;
  long timeout = 390;

  if (const char* t = getenv("KIV_GRACEFUL_SHUTDOWN_TIMEOUT")) {
    timeout = strtol(t, nullptr, 10);
  }

  const pid_t ppid = getpid();
  const pid_t watchdog = fork();

  if (watchdog == 0) {
    WatchdogDiesWithItsNode(ppid);
    SleepFully((unsigned) std::max(0L, timeout));
    CloseDescriptors(false);
    SleepFully(15);
    Say("@@@@@@ 00:00:00 %s %li seconds\"\n",
        "op=shutdown msg=\"shutdown timedout after ", timeout);

    WatchdogKillsItsNode(ppid);

    Say("@@@@@@ 00:00:00 %s", "op=shutdown status=forced-complete");
    kill(getpid(), SIGKILL);
  }

  kiv_static_warning("%s", "op=shutdown msg=\"stop messaging\"");
  StopMessaging();
  kiv_static_warning("%s", "op=shutdown msg=\"wait 90 seconds for "
                     "configuration propagation\"");
  SleepFully(90);

  if (gOFS.WaitForOngoingIO(std::chrono::seconds((long)(0.9 * timeout)))) {
    kiv_static_warning("%s", "op=shutdown msg=\"successful graceful IO "
                       "shutdown\"");
  } else {
    kiv_static_err("%s", "op=shutdown msg=\"failed graceful IO shutdown\"");
  }

  if (gOFS.Storage) {
    gOFS.Storage->Shutdown();
    kiv_static_warning("%s", "op=shutdown msg=\"shutdown fmddbmap handler\"");
  }

  if (gOFS.mFmdHandler) {
    gOFS.mFmdHandler->Shutdown();
    kiv_static_warning("%s", "op=shutdown status=dbmapclosed");
  }

  EndStop(watchdog, true);
}

//------------------------------------------------------------------------------
// Stop roads: the signal handlers only record the signal and wake the road's
// stop thread, started with the node object, which runs the sequence. A
// signal that arrives while its thread holds the allocator's or the log's
// lock can therefore not deadlock the node.
//------------------------------------------------------------------------------
//! Set when a stop sequence was handed to a stop thread: the sequence ends
//! the process itself, so a normal exit racing it waits instead of tearing
//! down what the sequence still uses
std::atomic<bool> sStopUnderWay {false};

//! Keep the calling thread until the stop sequence kills the process
void WaitForStopEnd()
{
  while (true) {
    pause();
  }
}

//! Exit hook of a stop thread: registered when its sequence starts, it runs
//! before the destructors of every static object
void WaitForStopAtExit()
{
  WaitForStopEnd();
}

struct StopRoad {
  void (*sequence)(int) {nullptr};
  const char* name {""};
  sem_t wake;
  std::atomic<int> sig {0};
  //! Process that runs the road's thread (a forked copy has no such thread)
  std::atomic<pid_t> owner {0};
};

// Never freed: a stop thread may wait on its road until the process ends
StopRoad* sNormalRoad = nullptr;
StopRoad* sGracefulRoad = nullptr;

void* StopThread(void* arg)
{
  auto* road = static_cast<StopRoad*>(arg);
  pthread_setname_np(pthread_self(), road->name);

  while (true) {
    if (sem_wait(&road->wake) == 0) {
      std::atexit(WaitForStopAtExit);
      // never returns: the sequence ends the process
      road->sequence(road->sig.load());
    }
  }

  return nullptr;
}

StopRoad* StartRoad(void (*sequence)(int), const char* name)
{
  auto* road = new StopRoad;
  road->sequence = sequence;
  road->name = name;

  if (sem_init(&road->wake, 0, 0)) {
    delete road;
    return nullptr;
  }

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  const int rc = pthread_create(&tid, &attr, StopThread, road);
  pthread_attr_destroy(&attr);

  if (rc) {
    sem_destroy(&road->wake);
    delete road;
    return nullptr;
  }

  road->owner = getpid();
  return road;
}

//! Async-signal-safe: record sig and wake the road's thread. Without such a
//! thread in this process the sequence runs here, on the calling thread.
void RequestStop(StopRoad* road, void (*sequence)(int), int sig)
{
  const int saved_errno = errno;
  gOFS.sShutdown = true;

  if (road && road->owner.load() == getpid()) {
    sStopUnderWay = true;
    road->sig.store(sig);
    sem_post(&road->wake);
  } else {
    sequence(sig);
  }

  errno = saved_errno;
}

} // namespace

void XrdFstOfs::StartStopThreads()
{
  if (!sNormalRoad) {
    sNormalRoad = StartRoad(RunStop, "node stop");
  }

  if (!sGracefulRoad) {
    sGracefulRoad = StartRoad(RunGracefulStop, "graceful stop");
  }
}

void XrdFstOfs::WaitIfStopping()
{
  if (sStopUnderWay) {
    WaitForStopEnd();
  }
}

void XrdFstOfs::xrdfstofs_shutdown(int sig)
{
  RequestStop(sNormalRoad, RunStop, sig);
}

void XrdFstOfs::xrdfstofs_graceful_shutdown(int sig)
{
  RequestStop(sGracefulRoad, RunGracefulStop, sig);
}

void XrdFstOfs::FlushLogBeforeExit()
{
  if (kiv::common::gLogging.LB) {
    kiv::common::gLogging.LB->shutdown();
  }
}

void XrdFstOfs::xrdfstofs_coverage(int)
{
  kiv_static_notice("%s", "msg=\"compiled without coverage support\"");
}

void XrdFstOfs::xrdfstofs_stacktrace(int sig)
{
  signal(SIGINT, SIG_IGN);
  signal(SIGTERM, SIG_IGN);
  signal(SIGQUIT, SIG_IGN);
  void* frames[10];
  int n = backtrace(frames, 10);
  fprintf(stderr, "error: received signal %d:\n", sig);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
  kiv::common::StackTrace::GdbTrace(nullptr, getpid(), "thread apply all bt",
                                    KIV_DEFAULT_STACKTRACE_PATH, nullptr);

  if (getenv("KIV_CORE_DUMP")) {
    kiv::common::StackTrace::GdbTrace(nullptr, getpid(), "generate-core-file",
                                      KIV_DEFAULT_STACKTRACE_PATH, nullptr);
  }

  signal(sig, SIG_DFL);
  kill(getpid(), sig);
  int status;
  wait(&status);
}

} // namespace kiv::fst
