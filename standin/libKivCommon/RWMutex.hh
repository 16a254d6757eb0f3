#pragma once
//------------------------------------------------------------------------------
// Reader-writer mutex of the common library with scoped guards.
//
// Readers run in parallel, writers exclusively. A waiting writer holds back
// new readers, but a thread that already holds the read lock may take it
// again while a writer waits (a nested read lock never deadlocks). Every
// guard is taken with a tracing tag (function name, source file, line); the
// tag of the current writer is kept so that a deadlock can be diagnosed in a
// debugger or core.
//------------------------------------------------------------------------------
#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <map>
#include <mutex>

namespace kiv::common {

class RWMutex {
public:
  //! @param prefer_rd accepted for compatibility with callers that ask for
  //!        reader preference; re-entering readers always pass
  explicit RWMutex(bool prefer_rd = false);
  ~RWMutex() = default;
  RWMutex(const RWMutex&) = delete;
  RWMutex& operator=(const RWMutex&) = delete;

  //! Blocking mode waits without time-out; the lock is always blocking, the
  //! setter is kept for callers that switch it on explicitly.
  void SetBlocking(bool blocking) { mBlocking = blocking; }
  bool IsBlocking() const { return mBlocking; }

  void LockRead();
  void UnLockRead();
  void LockWrite();
  void UnLockWrite();
  bool TryLockRead();
  bool TryLockWrite();

  //! Tracing tag of the current writer (nullptr when none)
  const char* WriterFunction() const { return mWrFunction.load(); }
  const char* WriterFile() const { return mWrFile.load(); }
  int WriterLine() const { return mWrLine.load(); }

  //! Record/clear the tracing tag of the writer (used by the guards)
  void SetWriterTag(const char* function, const char* file, int line);
  void ClearWriterTag();

  //! Number of read and write acquisitions so far
  uint64_t GetReadLockCounter() const { return mRdCount.load(); }
  uint64_t GetWriteLockCounter() const { return mWrCount.load(); }

private:
  //! Read locks the calling thread holds on this mutex
  int& ThreadReadDepth();
  void thread_local_release();

  std::mutex mStateMtx;
  std::condition_variable mCond;
  uint64_t mReaders {0};
  bool mWriter {false};
  uint64_t mWritersWaiting {0};
  bool mBlocking {true};
  std::atomic<const char*> mWrFunction {nullptr};
  std::atomic<const char*> mWrFile {nullptr};
  std::atomic<int> mWrLine {0};
  std::atomic<uint64_t> mRdCount {0};
  std::atomic<uint64_t> mWrCount {0};
};

//! Scoped read lock: locks on construction or Grab, unlocks on Release or
//! destruction.
class RWMutexReadLock {
public:
  RWMutexReadLock() = default;
  RWMutexReadLock(RWMutex& mutex, const char* function, const char* file,
                  int line);
  ~RWMutexReadLock();
  RWMutexReadLock(const RWMutexReadLock&) = delete;
  RWMutexReadLock& operator=(const RWMutexReadLock&) = delete;

  //! Take the lock on mutex; a lock already held by this guard is released
  //! first.
  void Grab(RWMutex& mutex, const char* function, const char* file, int line);
  //! Release the lock if held; harmless when not held.
  void Release();
  bool Holds() const { return mMutex != nullptr; }

private:
  RWMutex* mMutex {nullptr};
};

//! Scoped write lock: locks on construction or Grab, unlocks on Release or
//! destruction.
class RWMutexWriteLock {
public:
  RWMutexWriteLock() = default;
  RWMutexWriteLock(RWMutex& mutex, const char* function, const char* file,
                   int line);
  ~RWMutexWriteLock();
  RWMutexWriteLock(const RWMutexWriteLock&) = delete;
  RWMutexWriteLock& operator=(const RWMutexWriteLock&) = delete;

  void Grab(RWMutex& mutex, const char* function, const char* file, int line);
  void Release();
  bool Holds() const { return mMutex != nullptr; }

private:
  RWMutex* mMutex {nullptr};
};

} // namespace kiv::common
