#include "standin/libKivCommon/RWMutex.hh"

#include <map>

namespace kiv::common {

RWMutex::RWMutex(bool /*prefer_rd*/) {}

int& RWMutex::ThreadReadDepth()
{
  // Per thread: read locks held, by mutex. Entries at 0 are removed so the
  // map stays small and a mutex at a reused address starts clean.
  return ThreadReadDepths()[this];
}

std::map<const RWMutex*, int>& RWMutex::ThreadReadDepths()
{
  thread_local std::map<const RWMutex*, int> depth;
  return depth;
}

void RWMutex::LockRead()
{
  int& depth = ThreadReadDepth();
  std::unique_lock<std::mutex> lk(mStateMtx);

  if (depth > 0) {
    // re-entry: this thread already excludes every writer
    mCond.wait(lk, [this] { return !mWriter; });
  } else {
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
  mCond.notify_all();
}

void RWMutex::thread_local_release()
{
  auto& depths = ThreadReadDepths();
  auto it = depths.find(this);

  if (it != depths.end() && --it->second <= 0) {
    depths.erase(it);
  }
}

void RWMutex::LockWrite()
{
  std::unique_lock<std::mutex> lk(mStateMtx);
  ++mWritersWaiting;
  mCond.wait(lk, [this] { return !mWriter && mReaders == 0; });
  --mWritersWaiting;
  mWriter = true;
  ++mWrCount;
}

void RWMutex::UnLockWrite()
{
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
