#pragma once
//------------------------------------------------------------------------------
// A reader-writer lock that lets a waiting writer in before new readers.
// The default lock of the C library prefers readers: a steady stream of
// lookups from several threads can then keep a writer out for good. Meets
// the shared-mutex requirements (std::shared_lock, std::unique_lock). Not
// recursive: a thread must not take it shared twice.
//------------------------------------------------------------------------------
#include <pthread.h>
#include <shared_mutex> // std::shared_lock for users of the lock
#include <system_error>

namespace kiv {

class RWLock {
public:
  RWLock()
  {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr,
                                  PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    int rc = pthread_rwlock_init(&mLock, &attr);
    pthread_rwlockattr_destroy(&attr);

    if (rc) {
      throw std::system_error(rc, std::generic_category(),
                              "pthread_rwlock_init");
    }
  }

  ~RWLock() { pthread_rwlock_destroy(&mLock); }
  RWLock(const RWLock&) = delete;
  RWLock& operator=(const RWLock&) = delete;

  void lock() { check(pthread_rwlock_wrlock(&mLock), "pthread_rwlock_wrlock"); }
  bool try_lock() { return pthread_rwlock_trywrlock(&mLock) == 0; }
  void unlock() { pthread_rwlock_unlock(&mLock); }
  void lock_shared()
  {
    check(pthread_rwlock_rdlock(&mLock), "pthread_rwlock_rdlock");
  }
  bool try_lock_shared() { return pthread_rwlock_tryrdlock(&mLock) == 0; }
  void unlock_shared() { pthread_rwlock_unlock(&mLock); }

private:
  static void check(int rc, const char* what)
  {
    if (rc) {
      throw std::system_error(rc, std::generic_category(), what);
    }
  }

  pthread_rwlock_t mLock;
};

} // namespace kiv
