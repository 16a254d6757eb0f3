#include "sync/MappedSource.hh"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace kiv::sync {

namespace {

// Guarded ranges [start, end) with end rounded up to whole pages. A slot is
// in use while its start is not zero; the SIGBUS handler only reads them.
constexpr int kSlots = 16;
std::atomic<uintptr_t> sStart[kSlots];
std::atomic<uintptr_t> sEnd[kSlots];
uintptr_t sPageSize = 4096;
struct sigaction sPrevious;
std::once_flag sInstallOnce;

void OnSigbus(int sig, siginfo_t* info, void* ctx)
{
  uintptr_t addr = reinterpret_cast<uintptr_t>(info->si_addr);

  for (int i = 0; i < kSlots; ++i) {
    uintptr_t start = sStart[i].load();
    uintptr_t end = sEnd[i].load();

    if (start && addr >= start && addr < end) {
      // Put zero pages over the rest of the range; the faulting read is
      // repeated on return and finds them.
      uintptr_t page = addr & ~(sPageSize - 1);
      void* p = mmap(reinterpret_cast<void*>(page), end - page, PROT_READ,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);

      if (p != MAP_FAILED) {
        return;
      }
    }
  }

  // Not a guarded range: hand over to the previous disposition.
  if ((sPrevious.sa_flags & SA_SIGINFO) && sPrevious.sa_sigaction) {
    sPrevious.sa_sigaction(sig, info, ctx);
    return;
  }

  if (sPrevious.sa_handler != SIG_DFL && sPrevious.sa_handler != SIG_IGN &&
      sPrevious.sa_handler != nullptr) {
    sPrevious.sa_handler(sig);
    return;
  }

  // Default action: restore it and deliver the signal again, which ends the
  // process as it would have without this handler.
  signal(SIGBUS, SIG_DFL);
  raise(SIGBUS);
}

void InstallHandler()
{
  long ps = sysconf(_SC_PAGESIZE);
  if (ps > 0) {
    sPageSize = static_cast<uintptr_t>(ps);
  }

  struct sigaction sa;
  std::memset(&sa, 0, sizeof(sa));
  sa.sa_sigaction = &OnSigbus;
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGBUS, &sa, &sPrevious);
}

} // namespace

MappedSource::MappedSource(int fd, int64_t offset, size_t length)
{
  if (length == 0) {
    return;
  }

  std::call_once(sInstallOnce, &InstallHandler);
  void* p = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, offset);

  if (p == MAP_FAILED) {
    return;
  }

  mData = static_cast<char*>(p);
  mSize = length;
  uintptr_t start = reinterpret_cast<uintptr_t>(p);
  uintptr_t end = (start + length + sPageSize - 1) & ~(sPageSize - 1);

  for (int i = 0; i < kSlots; ++i) {
    uintptr_t expected = 0;

    // Claim a free slot by its end first, then publish the start.
    if (sEnd[i].compare_exchange_strong(expected, end)) {
      sStart[i].store(start);
      mSlot = i;
      break;
    }
  }
}

MappedSource::~MappedSource()
{
  if (mSlot >= 0) {
    sStart[mSlot].store(0);
    sEnd[mSlot].store(0);
  }

  if (mData) {
    munmap(mData, mSize);
  }
}

} // namespace kiv::sync
