#pragma once
// Pool of fixed-size line buffers and the writer thread that prints queued
// lines in order on standard error (and syslog / fan-out streams).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>

namespace kiv::common {

//! Takes m, trying briefly without blocking first: the sections under the
//! logging locks are a few dozen instructions, and a thread that blocks (and
//! the one that must then wake it) pays two system calls instead.
void LockBriefly(std::mutex& m);

class LogBuffer {
public:
  static constexpr size_t kBufferSize = 8192;
  static constexpr int kDefaultMaxBuffers = 2048;
  //! The writer hands collected lines to standard error at this size at the
  //! latest (and whenever the queue runs empty).
  static constexpr size_t kOutFlushSize = 32768;
  //! The writer gives printed buffers back in chains of at most this many.
  static constexpr int kReturnChain = 16;

  struct log_buffer;

  struct log_buffer_hdr {
    log_buffer* next;
    char* ptr;            // start of the message part (behind the prefix)
    char* fanOutBuffer;   // tag or "#" fan-out text, null when no fan-out
    FILE* fanOutS;        // "*" stream
    FILE* fanOut;         // tag or "#" stream
    int priority;
    int fanOutBufLen;
  };

  struct log_buffer {
    log_buffer_hdr h;
    char buffer[kBufferSize - sizeof(log_buffer_hdr)];
  };
  static_assert(sizeof(log_buffer) == kBufferSize);

  //! Limit from "KIV_MGM_LOG_BUFFERS" when it is a decimal number above 0,
  //! else the default.
  static int MaxBuffersFromEnv(const char* value);

  LogBuffer();
  ~LogBuffer();

  log_buffer* log_alloc_buffer();
  void log_return_buffers(log_buffer* chain);
  void log_queue_buffer(log_buffer* buff);
  //! log_alloc_buffer and log_queue_buffer in one pass through the mutex:
  //! the buffer gets its place in the queue before it is filled, and the
  //! writer prints it once log_publish_buffer says it is complete. Null when
  //! nothing is handed out (shutdown, no memory).
  log_buffer* log_reserve_queued_buffer();
  //! The reserved buffer is filled, its message part at ptr: the writer
  //! may print it
  static void log_publish_buffer(log_buffer* buff, char* ptr)
  {
    __atomic_store_n(&buff->h.ptr, ptr, __ATOMIC_RELEASE);
  }
  //! The message pointer of a reserved buffer until it is published (the
  //! header keeps its size: the line area behind it must hold a whole line)
  static char* const kUnfilled;
  void log_thread();
  //! Stop the writer (printing what is queued) and free the pool; from
  //! then on nothing is handed out or queued (lines are dropped). Returns
  //! once every line queued before is printed, also to a caller that finds
  //! the stop begun by another one. The object stays usable: threads that
  //! log after the stop are refused, never blocked.
  void shutdown();

  log_buffer* free_buffers = nullptr;
  log_buffer* active_head = nullptr;
  log_buffer* active_tail = nullptr;
  int shuttingDown = 0;
  int log_buffer_waiters = 0;
  int log_buffer_total = 0;
  int max_log_buffers = kDefaultMaxBuffers;
  int log_buffer_balance = 0;
  int log_buffer_free = 0;
  int log_buffer_in_q = 0;
  unsigned int log_buffer_num_waits = 0;
  //! Callers of shutdown() waiting for the stop another one began
  int shutdown_waiters = 0;
  bool log_thread_started = false;
  //! What the writer does while the queue is empty: kWriterBusy (it looks
  //! at the queue again before it waits), kWriterNapping (a short timed wait
  //! right after work: queueing wakes it only once kWakeBatch lines wait or a
  //! thread needs a buffer) or kWriterSleeping (queueing wakes it at once).
  int log_writer_waiting = 0;
  static constexpr int kWriterBusy = 0;
  static constexpr int kWriterNapping = 1;
  static constexpr int kWriterSleeping = 2;
  //! kWriterStalled: a short timed wait for a line that is being copied at
  //! the read position (logging threads do not wake it)
  static constexpr int kWriterStalled = 3;
  static constexpr int kStallYields = 4;
  //! First nap for such a line (doubling up to kNapMicros)
  static constexpr int kStallNapMicros = 50;
  static constexpr int kWakeBatch = 64;
  //! Longest nap: lines queued meanwhile are printed this late at most.
  static constexpr int kNapMicros = 1000;
  std::thread log_thread_p;
  std::mutex log_buffer_mutex;
  std::condition_variable log_buffer_cond;
  std::condition_variable log_buffer_shortage;

private:
  //! Pool and queue steps; the caller holds log_buffer_mutex
  log_buffer* alloc_locked(std::unique_lock<std::mutex>& lk);
  //! False when the buffer was not queued (shutdown): it went back to the
  //! free list
  bool queue_locked(log_buffer* buff);

public:
  //---------------------------------------------------------------------------
  // Line ring: the fast path for lines that go to standard error only
  //
  // A line without syslog or fan-out copies need not travel in a pooled
  // buffer: its thread copies it, with its newline, into one shared byte
  // ring and the writer hands whole runs of finished lines to the kernel
  // with one writev each, without touching them. A thread takes its place
  // with one atomic add (no lock), so threads logging at the same time do
  // not queue behind each other or behind the writer, and the writer has
  // next to nothing to do per line.
  //
  // Record layout: records start on a cell (kRingCell bytes, one cache
  // line) and take whole cells: a 16-byte header, then the text (which may
  // wrap around the ring's end). The header holds the record's ring
  // position (bytes ever) mixed with a secret of the process, and the text's
  // length; the position word is written last and marks the record
  // complete. Whatever an earlier lap left at a record's start (a header of
  // another position, or text) does not match, so the writer never has to
  // clear anything. Threads writing neighbouring records so never write the
  // same cache line, and the completion mark lies on a line the record's
  // thread writes anyway.
  //---------------------------------------------------------------------------
  static constexpr size_t kRingBytes = size_t(1) << 22;
  static constexpr size_t kRingCell = 64;
  static constexpr size_t kRecordHeader = 16;
  //! Ring bytes a record of a line of len bytes (its newline included) takes
  static constexpr uint64_t RecordBytes(size_t len)
  {
    return (kRecordHeader + len + kRingCell - 1) & ~uint64_t(kRingCell - 1);
  }
  //! A napping writer is woken early once this much waits in the ring.
  static constexpr uint64_t kWakeBytes = 128 * 1024;
  //! After printing a run shorter than this the writer naps (lines keep
  //! coming in small numbers); after a longer one it goes on at once.
  static constexpr uint64_t kBatchBytes = kWakeBytes / 2;

  //! Copy text (len bytes, the newline included) into the line ring for the
  //! writer. False when nothing was queued (the facility shuts down, or the
  //! ring could not be allocated): the caller then drops the line.
  bool ring_put(const char* text, size_t len);
  //! ring_put in two steps: take the place of a line of len bytes (the
  //! newline included), kNoPlace when nothing is queued (as ring_put's
  //! false) ...
  static constexpr uint64_t kNoPlace = ~uint64_t(0);
  uint64_t ring_reserve(size_t len);
  //! ... then copy the line there (the same len). Every reserved place
  //! must be filled: the writer prints the ring in order.
  void ring_fill(uint64_t place, const char* text, size_t len);

  //! Every line put into the ring has been printed.
  bool ring_idle() const
  {
    return ring_reserved->load(std::memory_order_acquire) ==
           ring_released.load(std::memory_order_acquire);
  }

  //! Let logging threads count reserved bytes in word (zero, and alive as
  //! long as this object) instead of a word of this object: the logger
  //! passes one that shares a cache line with its ring counters, so that
  //! the two atomic adds of a line take one cache line from the thread that
  //! logged last instead of two. Called before the first line.
  void UseReservationWord(std::atomic<uint64_t>* word) { ring_reserved = word; }

private:
  bool ring_start();
  //! Print the finished records at the ring's read position; the bytes of
  //! the ring they took (0: none printed).
  //! *stalled: it stopped at a record still being copied with at least
  //! kWakeBytes reserved behind it.
  uint64_t ring_drain(bool* stalled);
  bool ring_wait_space(uint64_t end);

  // Read by every logging thread for every line, written rarely: on a
  // cache line of their own, away from the pool's counters and locks
  alignas(64) char* ring_mem = nullptr;   // kRingCell-aligned
  uint64_t ring_secret = 0;               // mixed into the position words
  //! Reserved by logging threads (bytes ever): ring_reserved_own or the
  //! word given by UseReservationWord
  std::atomic<uint64_t>* ring_reserved = &ring_reserved_own;
  std::atomic<bool> ring_open{false};
  std::atomic<bool> ring_closed{false};
  //! What the writer does (kWriterBusy, kWriterNapping, kWriterSleeping,
  //! kWriterStalled);
  //! read for every line, written per nap: apart from the fields above
  alignas(64) std::atomic<int> writer_state{0};
  //! A thread has woken the writer from its current nap or sleep
  std::atomic<bool> wake_sent{false};
  //! The reservation word of a LogBuffer without a logger, on its own
  //! cache line
  alignas(64) std::atomic<uint64_t> ring_reserved_own{0};
  //! Printed and free again (bytes ever), written by the writer only
  alignas(64) std::atomic<uint64_t> ring_released{0};
  std::atomic<int> ring_space_waiters{0};
  alignas(64) uint64_t ring_read = 0;   // writer only
  std::condition_variable ring_space;

public:
  //! Optional hook run by the writer before it prints a line (tests use it
  //! to hold the writer).
  std::atomic<void (*)()> writer_hook{nullptr};
  //! Whether lines go to syslog as well (set by the Logging object).
  const bool* to_syslog = nullptr;
};

} // namespace kiv::common
