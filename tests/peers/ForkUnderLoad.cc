// Forks while other threads allocate, as a test server under a sanitizer
// runtime does (tests/peers/ServerSanitizerTests.cc runs it through the
// loader with the runtime and the start shim preloaded). Threads allocate and
// free blocks of every size class all the time; the main thread forks
// children one after the other, and each child allocates blocks of every
// size class, forks a grandchild that does the same, and ends. A child that
// inherited a lock of the runtime held by another thread waits for it for
// ever: it is then blocked in a futex although it runs alone, which nothing
// can ever wake. Such a child is reported and ended. (A child that spins on
// an inherited lock ends with the test's own time limit.)
//   fork-under-load <forks>
// Exit status 0 when every child ended by itself, 1 when one hung.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kSizes[] = {16,   48,   128,  320,   1000,  2048, 4096,
                             8192, 12000, 16384, 32768, 65536};

std::atomic<bool> gStop{false};

//! Allocate n blocks of every size, write them, free them
void AllocateEverySize(int n)
{
  std::vector<char*> blocks;

  for (size_t size : kSizes) {
    for (int i = 0; i < n; ++i) {
      char* b = static_cast<char*>(malloc(size));
      b[0] = b[size - 1] = 1;
      blocks.push_back(b);
    }
  }

  for (char* b : blocks) {
    free(b);
  }
}

//! Whether pid (a child of this process that runs one thread) is blocked in
//! a futex: its system call number (202 on x86-64) while it sleeps
bool WaitsInFutex(pid_t pid)
{
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t end = line.rfind(')');

  if (end == std::string::npos || end + 2 >= line.size() ||
      line[end + 2] != 'S') {
    return false;
  }

  std::ifstream sys("/proc/" + std::to_string(pid) + "/syscall");
  std::string number;
  sys >> number;
  return number == "202";
}

//! Wait for pid to end; false when it hangs for good (then it is killed)
bool Reap(pid_t pid)
{
  while (true) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);

    if (r == pid) {
      return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    // the child runs one thread and shares no lock with another process:
    // blocked in a futex, it has nobody to wake it
    if (WaitsInFutex(pid)) {
      fprintf(stderr, "child %d hangs in a futex after the fork\n", (int) pid);
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return false;
    }

    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

//! The child of a fork: allocate, fork a grandchild that allocates, end
[[noreturn]] void Child()
{
  AllocateEverySize(16);
  const pid_t grandchild = fork();

  if (grandchild == 0) {
    AllocateEverySize(16);
    _exit(0);
  }

  const bool ok = grandchild > 0 && Reap(grandchild);
  _exit(ok ? 0 : 1);
}

} // namespace

int main(int argc, char** argv)
{
  const int forks = argc > 1 ? atoi(argv[1]) : 100;
  std::vector<std::thread> threads;

  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      while (!gStop) {
        AllocateEverySize(32);
      }
    });
  }

  int hung = 0;
  int made = 0;

  for (; made < forks && hung == 0; ++made) {
    const pid_t pid = fork();

    if (pid == 0) {
      Child();
    }

    if (pid < 0 || !Reap(pid)) {
      ++hung;
    }
  }

  gStop = true;

  for (auto& t : threads) {
    t.join();
  }

  printf("%d forks, %d hung\n", made, hung);
  return hung ? 1 : 0;
}
