#include "common/LogBuffer.hh"

#include <syslog.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kiv::common {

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
}

//------------------------------------------------------------------------------
// Pool
//------------------------------------------------------------------------------
LogBuffer::log_buffer* LogBuffer::log_alloc_buffer()
{
  std::unique_lock<std::mutex> lk(log_buffer_mutex);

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
      log_buffer_shortage.wait(lk);
      log_buffer_waiters--;

      if (free_buffers) {
        buff = free_buffers;
        free_buffers = buff->h.next;
        log_buffer_free--;
        break;
      }

      if (shuttingDown) {
        log_buffer_balance--;
        return nullptr;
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

  std::lock_guard<std::mutex> lk(log_buffer_mutex);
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
  std::lock_guard<std::mutex> lk(log_buffer_mutex);

  if (shuttingDown) {
    // Not printed; the buffer goes back to the free list so that the pool
    // teardown releases it.
    buff->h.next = free_buffers;
    free_buffers = buff;
    log_buffer_free++;
    log_buffer_balance--;
    return;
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
  log_buffer_cond.notify_all();
}

//------------------------------------------------------------------------------
// Writer thread
//------------------------------------------------------------------------------
void LogBuffer::log_thread()
{
  std::unique_lock<std::mutex> lk(log_buffer_mutex);
  log_buffer* pending = nullptr;
  int npending = 0;

  // Unlink the queue's head; caller holds the mutex.
  auto take = [&](bool& now_empty) {
    log_buffer* b = active_head;
    active_head = b->h.next;

    if (!active_head) {
      active_tail = nullptr;
    }

    log_buffer_in_q--;
    now_empty = (active_head == nullptr);
    return b;
  };

  // Print one line; caller does not hold the mutex.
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

  auto print = [&](log_buffer* b, bool now_empty) {
    if (auto hook = writer_hook.load()) {
      hook();
    }

    out.append(b->buffer);
    out.push_back('\n');

    if (now_empty || out.size() >= kOutFlushSize) {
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

  for (;;) {
    if (shuttingDown) {
      break;
    }

    log_buffer* b = nullptr;
    bool now_empty = false;

    if (active_head && npending < 16 && log_buffer_waiters < 1) {
      b = take(now_empty);
    } else if (pending) {
      lk.unlock();
      log_return_buffers(pending);
      lk.lock();
      pending = nullptr;
      npending = 0;
      continue;
    } else if (active_head) {
      b = take(now_empty);
    } else {
      lk.unlock();
      flush_out();
      lk.lock();

      if (!shuttingDown && !active_head) {
        log_buffer_cond.wait(lk);
      }

      continue;
    }

    lk.unlock();
    print(b, now_empty);
    b->h.next = pending;
    pending = b;
    npending++;
    lk.lock();
  }

  // Shutdown requested: lines queued before it are still printed, then the
  // writer ends.
  while (active_head) {
    bool now_empty = false;
    log_buffer* b = take(now_empty);
    lk.unlock();
    print(b, now_empty);
    b->h.next = pending;
    pending = b;
    lk.lock();
  }

  lk.unlock();
  flush_out();
  log_return_buffers(pending);
  lk.lock();
  shuttingDown = 42;
}

//------------------------------------------------------------------------------
// Teardown
//------------------------------------------------------------------------------
void LogBuffer::shutdown()
{
  std::unique_lock<std::mutex> lk(log_buffer_mutex);

  if (shuttingDown > 0) {
    return;
  }

  shuttingDown = 4;
  log_buffer_shortage.notify_all();

  if (log_thread_started) {
    int last_in_q = log_buffer_in_q;

    for (;;) {
      log_buffer_cond.notify_all();
      lk.unlock();
      struct timespec ts = {1, 0};

      while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
      }

      lk.lock();

      if (shuttingDown > 38) {
        lk.unlock();

        if (log_thread_p.joinable()) {
          log_thread_p.join();
        }

        lk.lock();
        break;
      }

      if (log_buffer_in_q == last_in_q) {
        shuttingDown++;
      } else {
        last_in_q = log_buffer_in_q;
      }
    }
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
