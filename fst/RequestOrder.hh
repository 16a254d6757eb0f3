// Marks, for the thread sanitizer, the order in which the server hands the
// requests of one open file to the file object.
//
// The XRootD server handles the requests of a client connection, and so of
// each file opened on it, one after the other, but not always on the same
// thread: a page write whose data arrives in pieces goes on on whichever
// thread the server's poller wakes for the rest. The server orders these
// hand-overs through the kernel's event polling inside its uninstrumented
// libraries, which the thread sanitizer cannot see, so it would report the
// file's own bookkeeping (bytes written, highest offset) as shared between
// unordered threads. In a thread-sanitizer build every request entry point
// of the file acquires the file's request order on entry and releases it on
// return; requests that really overlap (or the file's use by the node's own
// threads) are still reported. The close only acquires (Last): a close
// handed to the background may end with the file object deleted before the
// close request returns. Other builds compile this to nothing.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define KIV_REQUEST_ORDER_ANNOTATED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KIV_REQUEST_ORDER_ANNOTATED 1
#endif
#endif

#ifdef KIV_REQUEST_ORDER_ANNOTATED
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace kiv::fst {

class RequestOrder {
public:
#ifdef KIV_REQUEST_ORDER_ANNOTATED
  explicit RequestOrder(void* file) : mFile(file) { __tsan_acquire(mFile); }
  ~RequestOrder() { __tsan_release(mFile); }
#else
  explicit RequestOrder(void*) {}
#endif
  //! Entry of the file's last request: it only acquires the order
  static void Last(void* file)
  {
#ifdef KIV_REQUEST_ORDER_ANNOTATED
    __tsan_acquire(file);
#else
    (void) file;
#endif
  }

  RequestOrder(const RequestOrder&) = delete;
  RequestOrder& operator=(const RequestOrder&) = delete;

private:
#ifdef KIV_REQUEST_ORDER_ANNOTATED
  void* mFile;
#endif
};

} // namespace kiv::fst
