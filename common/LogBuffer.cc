#include "common/LogBuffer.hh"

#include <sys/uio.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <random>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace kiv::common {

void LockBriefly(std::mutex& m)
{
  for (int i = 0; i < 64; ++i) {
    if (m.try_lock()) {
      return;
    }

#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  m.lock();
}

namespace {
char sUnfilled;
}

char* const LogBuffer::kUnfilled = &sUnfilled;

int LogBuffer::MaxBuffersFromEnv(const char* value)
{
  if (!value || !*value) {
    return kDefaultMaxBuffers;
  }

  errno = 0;
  char* end = nullptr;
  long v = strtol(value, &end, 10);

  if (errno || end == value || *end != '\0' || v <= 0 || v > 0x7fffffffL) {
    return kDefaultMaxBuffers;
  }

  return (int)v;
}

LogBuffer::LogBuffer()
{
  max_log_buffers = MaxBuffersFromEnv(getenv("KIV_MGM_LOG_BUFFERS"));
}

LogBuffer::~LogBuffer()
{
  if (!shuttingDown) {
    shutdown();
  }

  if (log_thread_p.joinable()) {
    log_thread_p.join();
  }

  // Buffers given back after the pool was released (lines dropped during
  // shutdown) and anything left in the queue.
  for (log_buffer* list : {free_buffers, active_head}) {
    while (list) {
      log_buffer* next = list->h.next;
      free(list);
      list = next;
    }
  }

  free_buffers = active_head = active_tail = nullptr;
  free(ring_mem);
  ring_mem = nullptr;
}

//------------------------------------------------------------------------------
// Pool
//------------------------------------------------------------------------------
LogBuffer::log_buffer* LogBuffer::log_alloc_buffer()
{
  LockBriefly(log_buffer_mutex);
  std::unique_lock<std::mutex> lk(log_buffer_mutex, std::adopt_lock);
  return alloc_locked(lk);
}

LogBuffer::log_buffer* LogBuffer::log_reserve_queued_buffer()
{
  LockBriefly(log_buffer_mutex);
  std::unique_lock<std::mutex> lk(log_buffer_mutex, std::adopt_lock);
  log_buffer* buff = alloc_locked(lk);

  if (buff) {
    buff->h.ptr = kUnfilled;

    if (!queue_locked(buff)) {
      return nullptr; // back in the pool: the caller must not fill it
    }
  }

  return buff;
}

LogBuffer::log_buffer* LogBuffer::alloc_locked(std::unique_lock<std::mutex>& lk)
{
  if (shuttingDown) {
    return nullptr;
  }

  log_buffer_balance++;
  log_buffer* buff = nullptr;

  auto allocate = [&]() -> bool {
    buff = static_cast<log_buffer*>(malloc(sizeof(log_buffer)));

    if (!buff) {
      return false;
    }

    log_buffer_total++;

    if (log_buffer_total % 512 == 0) {
      fprintf(stderr, "\ntotal_log_buffers: %d balance %d in_q %d free %d waiters %d\n",
              log_buffer_total, log_buffer_balance, log_buffer_in_q,
              log_buffer_free, log_buffer_waiters);
    }

    return true;
  };

  if (free_buffers) {
    buff = free_buffers;
    free_buffers = buff->h.next;
    log_buffer_free--;
  } else if (log_buffer_total < max_log_buffers) {
    if (!allocate()) {
      log_buffer_balance--;
      return nullptr;
    }
  } else {
    for (;;) {
      if ((log_buffer_num_waits & 0xfff) == 0) {
        fprintf(stderr, "log_buffer_shortage #%u with %u waiters, total_log_buffers %u "
                "balance %d in_q %u free %u\n", log_buffer_num_waits,
                (unsigned)log_buffer_waiters, (unsigned)log_buffer_total,
                log_buffer_balance, (unsigned)log_buffer_in_q,
                (unsigned)log_buffer_free);
      }

      log_buffer_waiters++;
      log_buffer_num_waits++;

      // A napping writer is told at once that buffers are wanted back.
      if (log_writer_waiting != kWriterBusy) {
        log_buffer_cond.notify_all();
      }

      log_buffer_shortage.wait(lk);
      log_buffer_waiters--;

      // The stop comes first: a buffer the writer gave back while it
      // printed the last lines is not handed out any more (the stop frees
      // the pool once the writer has ended)
      if (shuttingDown) {
        log_buffer_balance--;
        return nullptr;
      }

      if (free_buffers) {
        buff = free_buffers;
        free_buffers = buff->h.next;
        log_buffer_free--;
        break;
      }

      if (log_buffer_total < max_log_buffers) {
        if (!allocate()) {
          log_buffer_balance--;
          return nullptr;
        }

        break;
      }
    }
  }

  buff->h.next = nullptr;
  buff->h.fanOutBuffer = nullptr;
  return buff;
}

void LogBuffer::log_return_buffers(log_buffer* chain)
{
  if (!chain) {
    return;
  }

  int n = 1;
  log_buffer* last = chain;

  while (last->h.next) {
    last = last->h.next;
    n++;
  }

  LockBriefly(log_buffer_mutex);
  std::lock_guard<std::mutex> lk(log_buffer_mutex, std::adopt_lock);
  last->h.next = free_buffers;
  free_buffers = chain;
  log_buffer_free += n;

  if (log_buffer_waiters > 0) {
    if (n == 1) {
      log_buffer_shortage.notify_one();
    } else {
      log_buffer_shortage.notify_all();
    }
  }
}

void LogBuffer::log_queue_buffer(log_buffer* buff)
{
  LockBriefly(log_buffer_mutex);
  std::lock_guard<std::mutex> lk(log_buffer_mutex, std::adopt_lock);
  queue_locked(buff);
}

bool LogBuffer::queue_locked(log_buffer* buff)
{
  if (shuttingDown) {
    // Not printed; the buffer goes back to the free list (kept there: the
    // pool was freed when the writer ended).
    buff->h.next = free_buffers;
    free_buffers = buff;
    log_buffer_free++;
    log_buffer_balance--;
    return false;
  }

  if (!log_thread_started) {
    log_thread_p = std::thread(&LogBuffer::log_thread, this);
    log_thread_started = true;
  }

  buff->h.next = nullptr;

  if (active_tail) {
    active_tail->h.next = buff;
  } else {
    active_head = buff;
  }

  active_tail = buff;
  log_buffer_in_q++;
  log_buffer_balance--;

  // A busy writer looks at the queue again before it waits; a napping one
  // comes back by itself soon and is woken early only for a larger batch.
  if (log_writer_waiting == kWriterSleeping ||
      (log_writer_waiting == kWriterNapping && log_buffer_in_q >= kWakeBatch)) {
    log_buffer_cond.notify_all();
  }

  return true;
}

//------------------------------------------------------------------------------
// Writer thread
//------------------------------------------------------------------------------
void LogBuffer::log_thread()
{
  // Lines for standard error are collected and written in one call when the
  // queue runs empty (or the collection grows large): the same bytes as a
  // buffered stream flushed on an empty queue, with far fewer system calls.
  std::string out;
  out.reserve(kOutFlushSize + kBufferSize);
  auto flush_out = [&]() {
    if (!out.empty()) {
      fwrite(out.data(), 1, out.size(), stderr);
      out.clear();
    }

    fflush(stderr);
  };

  // Print one line; the caller does not hold the mutex.
  auto print = [&](log_buffer* b) {
    if (auto hook = writer_hook.load()) {
      hook();
    }

    out.append(b->buffer);
    out.push_back('\n');

    if (out.size() >= kOutFlushSize) {
      flush_out();
    }

    if (to_syslog && *to_syslog && b->h.ptr) {
      syslog(b->h.priority, "%s", b->h.ptr);
    }

    if (b->h.fanOutBuffer) {
      if (b->h.fanOutS) {
        fprintf(b->h.fanOutS, "%s\n", b->buffer);
        fflush(b->h.fanOutS);
      }

      if (b->h.fanOut) {
        fputs(b->h.fanOutBuffer, b->h.fanOut);
        fflush(b->h.fanOut);
      }
    }
  };

  // The writer takes everything queued at once (one pass through the mutex
  // for the whole batch), prints it in queue order without the mutex and
  // gives the printed buffers back in chains of up to kReturnChain, so that
  // logging threads waiting for a buffer get one soon. Then it prints what
  // the line ring holds.
  //
  // With nothing to print the writer first naps for a short while, so that
  // a steady stream of lines costs one wake-up per batch instead of one per
  // line; only after a nap without new lines does it sleep until woken.
  // The writer is the one thread every line passes through: it takes the
  // mutex trying briefly first too, as a writer that blocks on it loses its
  // turn on a busy machine while the queue grows.
  std::unique_lock<std::mutex> lk(log_buffer_mutex, std::defer_lock);
  auto relock = [&]() {
    LockBriefly(log_buffer_mutex);
    lk = std::unique_lock<std::mutex>(log_buffer_mutex, std::adopt_lock);
  };
  relock();
  bool napped = false;
  int stall_yields = 0;
  int stall_nap = kStallNapMicros;

  for (;;) {
    if (active_head) {
      napped = false;
      log_buffer* batch = active_head;
      active_head = active_tail = nullptr;
      log_buffer_in_q = 0;
      lk.unlock();
      log_buffer* pending = nullptr;
      int npending = 0;

      while (batch) {
        log_buffer* b = batch;

        // A line reserved in the queue is being filled by its thread: that
        // takes a copy's time, unless the thread lost its processor meanwhile
        for (unsigned spins = 0;
             __atomic_load_n(&b->h.ptr, __ATOMIC_ACQUIRE) == kUnfilled; ++spins) {
          if (spins < 256) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
          } else {
            std::this_thread::yield();
          }
        }

        batch = b->h.next;
        print(b);
        b->h.next = pending;
        pending = b;

        if (++npending == kReturnChain || !batch) {
          log_return_buffers(pending);
          pending = nullptr;
          npending = 0;
        }
      }

      relock();
      continue;
    }

    // Pooled lines collected so far go out before the ring's lines.
    lk.unlock();
    flush_out();
    bool stalled = false;
    const uint64_t wrote = ring_drain(&stalled);
    relock();

    // A large run goes on at once. After a small one the writer naps
    // below, so that while lines come steadily it hands them to the kernel
    // in large runs (one system call for many lines, and the ring's memory
    // left alone while threads write it) instead of chasing every line;
    // threads wake it early once kWakeBytes wait.
    if (wrote >= kBatchBytes || (wrote && (shuttingDown || ring_space_waiters.load()))) {
      napped = false;
      continue;
    }

    if (wrote) {
      napped = false;
    }

    if (active_head) {
      continue;
    }

    if (stalled && !wrote && !shuttingDown) {
      // Nothing printed while lines wait: the line at the read position is
      // still being copied, by a thread that lost its processor, often to
      // this one. The processor is given away for it first; when that does
      // not do, the writer naps a little and looks again, without asking
      // logging threads to wake it: they would find it behind and wake it
      // at every nap for nothing. (With little behind the line the writer
      // has just caught up with the logging threads: it naps as usual.)
      if (stall_yields < kStallYields) {
        ++stall_yields;
        lk.unlock();
        std::this_thread::yield();
        relock();
        continue;
      }

      // The naps grow while the line stays unfinished (its thread waits
      // for a processor on a busy machine)
      log_writer_waiting = kWriterStalled;
      writer_state.store(kWriterStalled);
      log_buffer_cond.wait_for(lk, std::chrono::microseconds(stall_nap));
      log_writer_waiting = kWriterBusy;
      writer_state.store(kWriterBusy);
      stall_nap = std::min(2 * stall_nap, kNapMicros);
      continue;
    }

    stall_yields = 0;
    stall_nap = kStallNapMicros;

    const bool ring_pending = ring_open.load(std::memory_order_acquire) &&
                              ring_reserved->load() != ring_read;

    if (shuttingDown) {
      if (!ring_pending) {
        break;
      }

      // A thread took its place in the ring before the stop and is still
      // copying its line: it is printed too.
      lk.unlock();
      std::this_thread::yield();
      relock();
      continue;
    }

    // A thread that finds the writer napping or asleep wakes it, once per
    // nap or sleep (wake_sent is cleared before either is announced)
    wake_sent.store(false);

    if (!napped || ring_pending) {
      log_writer_waiting = kWriterNapping;
      writer_state.store(kWriterNapping);
      log_buffer_cond.wait_for(lk, std::chrono::microseconds(kNapMicros));
      napped = true;
    } else {
      // Announce the sleep, then look at the ring once more: a thread that
      // takes its place after this look sees the announcement and wakes us.
      log_writer_waiting = kWriterSleeping;
      writer_state.store(kWriterSleeping);

      if (!shuttingDown && !active_head &&
          (!ring_open.load() || ring_reserved->load() == ring_read)) {
        log_buffer_cond.wait(lk);
      }
    }

    log_writer_waiting = kWriterBusy;
    writer_state.store(kWriterBusy);
  }

  // Stop requested and every line queued before it printed.
  lk.unlock();
  flush_out();
  relock();
  shuttingDown = 42;
  ring_space.notify_all();
}

//------------------------------------------------------------------------------
// Line ring
//------------------------------------------------------------------------------
bool LogBuffer::ring_start()
{
  std::lock_guard<std::mutex> lk(log_buffer_mutex);

  if (ring_open.load()) {
    return true;
  }

  if (shuttingDown) {
    return false;
  }

  char* mem = static_cast<char*>(aligned_alloc(kRingCell, kRingBytes));

  if (!mem) {
    return false;
  }

  ring_mem = mem;
  // Line text is outside input: the secret keeps any text left in the ring
  // from passing for a complete record's header
  std::random_device rd;
  ring_secret = ((uint64_t)rd() << 32) ^ rd() ^ (uint64_t)(uintptr_t)mem ^
                (uint64_t)std::chrono::steady_clock::now().time_since_epoch().count();

  if (!log_thread_started) {
    log_thread_p = std::thread(&LogBuffer::log_thread, this);
    log_thread_started = true;
  }

  ring_open.store(true, std::memory_order_release);
  return true;
}

bool LogBuffer::ring_put(const char* text, size_t len)
{
  const uint64_t pos = ring_reserve(len);

  if (pos == kNoPlace) {
    return false;
  }

  ring_fill(pos, text, len);
  return true;
}

uint64_t LogBuffer::ring_reserve(size_t len)
{
  if (!ring_open.load(std::memory_order_acquire) && !ring_start()) {
    return kNoPlace;
  }

  if (ring_closed.load(std::memory_order_acquire) || len == 0 ||
      len > kRingBytes / 4) {
    return kNoPlace;
  }

  const uint64_t need = RecordBytes(len);
  const uint64_t pos = ring_reserved->fetch_add(need);
  const uint64_t end = pos + need;

  if (end - ring_released.load(std::memory_order_acquire) > kRingBytes &&
      !ring_wait_space(end)) {
    return kNoPlace;   // the writer has ended: nothing is printed any more
  }

  return pos;
}

void LogBuffer::ring_fill(uint64_t pos, const char* text, size_t len)
{
  const uint64_t end = pos + RecordBytes(len);
  const size_t off = pos % kRingBytes;
  uint64_t* head = reinterpret_cast<uint64_t*>(ring_mem + off);
  head[1] = len;
  const size_t doff = (off + kRecordHeader) % kRingBytes;
  const size_t first = std::min(len, kRingBytes - doff);
  memcpy(ring_mem + doff, text, first);

  if (first < len) {
    memcpy(ring_mem, text + first, len - first);
  }

  // The position word last: it marks the record complete
  __atomic_store_n(&head[0], pos ^ ring_secret, __ATOMIC_RELEASE);

  // Wake a sleeping writer at once; a napping one comes back by itself soon
  // and is woken early only for a large backlog. The writer announces its
  // sleep before it looks at ring_reserved for the last time, and this
  // thread's place was taken (a sequentially consistent add) before this
  // look at the announcement: either the writer sees the place taken and
  // stays awake, or this thread sees it asleep.
  //
  // One thread wakes it: the others see wake_sent set (it is cleared before
  // the writer announces a nap or a sleep, so a thread that sees the
  // announcement sees it cleared, or set by a thread that wakes the writer).
  const int st = writer_state.load();

  if ((st == kWriterSleeping ||
       (st == kWriterNapping &&
        end - ring_released.load(std::memory_order_relaxed) >= kWakeBytes)) &&
      !wake_sent.load() && !wake_sent.exchange(true)) {
    std::lock_guard<std::mutex> g(log_buffer_mutex);
    log_buffer_cond.notify_all();
  }
}

bool LogBuffer::ring_wait_space(uint64_t end)
{
  // A full ring waits for the writer, which waits for a line still being
  // copied by a thread without a processor: after a few looks the waiting
  // thread blocks instead of taking turns on the processors that thread
  // needs.
  for (int i = 0; i < 4; ++i) {
    if (end - ring_released.load(std::memory_order_acquire) <= kRingBytes) {
      return true;
    }

    std::this_thread::yield();
  }

  std::unique_lock<std::mutex> lk(log_buffer_mutex);
  ring_space_waiters.fetch_add(1);

  while (end - ring_released.load() > kRingBytes) {
    if (shuttingDown == 42) {
      ring_space_waiters.fetch_sub(1);
      return false;
    }

    if (log_writer_waiting != kWriterBusy) {
      log_buffer_cond.notify_all();
    }

    ring_space.wait(lk);
  }

  ring_space_waiters.fetch_sub(1);
  return true;
}

uint64_t LogBuffer::ring_drain(bool* stalled)
{
  *stalled = false;

  if (!ring_open.load(std::memory_order_acquire)) {
    return 0;
  }

  // Up to kMaxIov pieces per system call (a record wrapping around the
  // ring's end takes two).
  constexpr int kMaxIov = 1024;
  struct iovec iov[kMaxIov];
  int niov = 0;
  const uint64_t reserved = ring_reserved->load(std::memory_order_acquire);
  uint64_t rd = ring_read;
  void (*hook)() = writer_hook.load();

  while (rd != reserved && niov + 2 <= kMaxIov) {
    const size_t off = rd % kRingBytes;
    const uint64_t* head = reinterpret_cast<const uint64_t*>(ring_mem + off);
    const uint64_t mark = rd ^ ring_secret;

    // A record whose thread is still copying: print what is complete so
    // far and come back for it. With nothing complete yet, wait a short
    // copy's time first. Spinning longer takes a processor from the logging
    // threads when they are as many as the machine has.
    const unsigned max_spins = niov ? 0 : 64;
    unsigned spins = 0;
    bool complete;

    while (!(complete = __atomic_load_n(&head[0], __ATOMIC_ACQUIRE) == mark) &&
           spins < max_spins) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      ++spins;
    }

    if (!complete) {
      // Held up by a line still being copied with a backlog behind it
      *stalled = reserved - rd >= kWakeBytes;
      break;
    }

    if (hook) {
      hook();
    }

    const uint64_t len = head[1];
    const size_t doff = (off + kRecordHeader) % kRingBytes;
    const size_t first = std::min<size_t>(len, kRingBytes - doff);
    iov[niov++] = {ring_mem + doff, first};

    if (first < len) {
      iov[niov++] = {ring_mem, len - first};
    }

    rd += RecordBytes(len);
  }

  if (niov == 0) {
    return 0;
  }

  // Everything is written (a short write continues where it stopped); an
  // error other than an interruption drops the rest, as a failed print of
  // a line would.
  struct iovec* v = iov;
  int left = niov;

  while (left > 0) {
    ssize_t w = writev(STDERR_FILENO, v, left);

    if (w < 0) {
      if (errno == EINTR) {
        continue;
      }

      break;
    }

    while (left > 0 && (size_t)w >= v->iov_len) {
      w -= (ssize_t)v->iov_len;
      ++v;
      --left;
    }

    if (left > 0) {
      v->iov_base = static_cast<char*>(v->iov_base) + w;
      v->iov_len -= (size_t)w;
    }
  }

  const uint64_t printed = rd - ring_read;
  ring_read = rd;
  ring_released.store(rd);

  if (ring_space_waiters.load() > 0) {
    std::lock_guard<std::mutex> g(log_buffer_mutex);
    ring_space.notify_all();
  }

  return printed;
}

//------------------------------------------------------------------------------
// Teardown
//------------------------------------------------------------------------------
void LogBuffer::shutdown()
{
  std::unique_lock<std::mutex> lk(log_buffer_mutex);

  if (shuttingDown > 0) {
    // Begun by another caller: back once the writer has printed the lines
    // and ended (it announces that on ring_space), as for the first caller
    if (log_thread_started) {
      shutdown_waiters++;
      ring_space.wait(lk, [this] { return shuttingDown == 42; });
      shutdown_waiters--;
    }

    return;
  }

  // From now on nothing is handed out or queued. The writer prints what was
  // queued before and ends; the join returns as soon as it has.
  shuttingDown = 4;
  ring_closed.store(true);
  log_buffer_shortage.notify_all();

  if (log_thread_started) {
    log_buffer_cond.notify_all();
    lk.unlock();

    if (log_thread_p.joinable()) {
      log_thread_p.join();
    }

    lk.lock();
  }

  while (free_buffers) {
    log_buffer* b = free_buffers;
    free_buffers = b->h.next;
    log_buffer_free--;
    lk.unlock();
    free(b);
    lk.lock();
  }
}

} // namespace kiv::common
