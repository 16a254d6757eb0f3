/*
 * Keeps one shared state per mutex (reader count, writer flag, number of waiting writers) under an
 * internal mutex, and lets blocked threads sleep on a single condition variable until that state
 * admits them. Beside it, each thread counts its own read locks per mutex, which is how a nested
 * read is told from a new one. The scoped guards go through these lock calls and remember the
 * mutex they hold, so read locks must be released on the thread that took them.
 */
#include "standin/libKivCommon/RWMutex.hh"

#include <map>

namespace kiv::common {

RWMutex::RWMutex(bool /*prefer_rd*/) {}

namespace {

//! Per thread: read locks held, by mutex. A thread holds a few at a time:
//! they sit in a small array (taking a read lock allocates nothing), more
//! in a map. An entry at 0 is free again, so a mutex at a reused address
//! starts clean.
struct ReadDepths {
  static constexpr int kSlots = 16;
  const RWMutex* mutex[kSlots] = {};
  int depth[kSlots] = {};
  std::map<const RWMutex*, int> more;

  int* Find(const RWMutex* m)
  {
    for (int i = 0; i < kSlots; ++i) {
      if (mutex[i] == m) {
        return &depth[i];
      }
    }

    auto it = more.find(m);
    return it == more.end() ? nullptr : &it->second;
  }

  // The existing count is looked up first, so a mutex counted in the map never gets a second count
  // in a slot that has since become free. A new entry starts at 0 and its slot can be handed out
  // again until the caller raises the count.
  int& Get(const RWMutex* m)
  {
    if (int* d = Find(m)) {
      return *d;
    }

    for (int i = 0; i < kSlots; ++i) {
      if (!mutex[i] || depth[i] <= 0) {
        mutex[i] = m;
        depth[i] = 0;
        return depth[i];
      }
    }

    return more[m];
  }

  void Release(const RWMutex* m)
  {
    for (int i = 0; i < kSlots; ++i) {
      if (mutex[i] == m) {
        if (--depth[i] <= 0) {
          mutex[i] = nullptr;
          depth[i] = 0;
        }

        return;
      }
    }

    auto it = more.find(m);

    if (it != more.end() && --it->second <= 0) {
      more.erase(it);
    }
  }
};

thread_local ReadDepths tReadDepths;

} // namespace

int& RWMutex::ThreadReadDepth()
{
  return tReadDepths.Get(this);
}

void RWMutex::LockRead()
{
  int& depth = ThreadReadDepth();
  std::unique_lock<std::mutex> lk(mStateMtx);

  if (depth > 0) {
    // re-entry: this thread already excludes every writer
    mCond.wait(lk, [this] { return !mWriter; });
  } else {
    // A first read also waits for queued writers, otherwise a steady flow of readers could keep
    // mReaders above 0 forever. A nested read must skip this test: the writer waits for the outer
    // lock to go, and that thread would be waiting for the writer.
    mCond.wait(lk, [this] { return !mWriter && mWritersWaiting == 0; });
  }

  ++mReaders;
  ++depth;
  ++mRdCount;
}

void RWMutex::UnLockRead()
{
  {
    std::lock_guard<std::mutex> lk(mStateMtx);

    if (mReaders > 0) {
      --mReaders;
    }
  }

  thread_local_release();
  // Readers and writers sleep on the same condition variable, so waking just one could pick a
  // thread whose condition is still false.
  mCond.notify_all();
}

void RWMutex::thread_local_release()
{
  tReadDepths.Release(this);
}

void RWMutex::LockWrite()
{
  std::unique_lock<std::mutex> lk(mStateMtx);
  ++mWritersWaiting;
  mCond.wait(lk, [this] { return !mWriter && mReaders == 0; });
  // The count drops and mWriter rises under the same lock, so no reader finds a gap between them.
  --mWritersWaiting;
  mWriter = true;
  ++mWrCount;
}

void RWMutex::UnLockWrite()
{
  // Cleared while the lock is still held; done later, it could wipe the tag of the next writer.
  ClearWriterTag();
  {
    std::lock_guard<std::mutex> lk(mStateMtx);
    mWriter = false;
  }
  mCond.notify_all();
}

bool RWMutex::TryLockRead()
{
  int& depth = ThreadReadDepth();
  std::lock_guard<std::mutex> lk(mStateMtx);

  // Refuses where LockRead would wait: a nested read passes queued writers, a first one does not.
  if (mWriter || (depth == 0 && mWritersWaiting > 0)) {
    return false;
  }

  ++mReaders;
  ++depth;
  ++mRdCount;
  return true;
}

bool RWMutex::TryLockWrite()
{
  std::lock_guard<std::mutex> lk(mStateMtx);

  if (mWriter || mReaders > 0) {
    return false;
  }

  mWriter = true;
  ++mWrCount;
  return true;
}

void RWMutex::SetWriterTag(const char* function, const char* file, int line)
{
  mWrFunction = function;
  mWrFile = file;
  mWrLine = line;
}

void RWMutex::ClearWriterTag()
{
  mWrFunction = nullptr;
  mWrFile = nullptr;
  mWrLine = 0;
}

RWMutexReadLock::RWMutexReadLock(RWMutex& mutex, const char* function,
                                 const char* file, int line)
{
  Grab(mutex, function, file, line);
}

RWMutexReadLock::~RWMutexReadLock()
{
  Release();
}

void RWMutexReadLock::Grab(RWMutex& mutex, const char*, const char*, int)
{
  Release();
  mutex.LockRead();
  mMutex = &mutex;
}

void RWMutexReadLock::Release()
{
  if (mMutex) {
    mMutex->UnLockRead();
    mMutex = nullptr;
  }
}

RWMutexWriteLock::RWMutexWriteLock(RWMutex& mutex, const char* function,
                                   const char* file, int line)
{
  Grab(mutex, function, file, line);
}

RWMutexWriteLock::~RWMutexWriteLock()
{
  Release();
}

void RWMutexWriteLock::Grab(RWMutex& mutex, const char* function,
                            const char* file, int line)
{
  // Letting go first matters when the same mutex is grabbed again: LockWrite would wait for this
  // thread's own lock.
  Release();
  mutex.LockWrite();
  mutex.SetWriterTag(function, file, line);
  mMutex = &mutex;
}

void RWMutexWriteLock::Release()
{
  if (mMutex) {
    mMutex->UnLockWrite();
    mMutex = nullptr;
  }
}

} // namespace kiv::common
