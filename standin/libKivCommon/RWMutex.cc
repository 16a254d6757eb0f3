#include "standin/libKivCommon/RWMutex.hh"

namespace kiv::common {

RWMutex::RWMutex(bool /*prefer_rd*/) {}

void RWMutex::LockRead()
{
  mMutex.lock_shared();
  ++mRdCount;
}

void RWMutex::UnLockRead()
{
  mMutex.unlock_shared();
}

void RWMutex::LockWrite()
{
  mMutex.lock();
  ++mWrCount;
}

void RWMutex::UnLockWrite()
{
  ClearWriterTag();
  mMutex.unlock();
}

bool RWMutex::TryLockRead()
{
  if (!mMutex.try_lock_shared()) {
    return false;
  }

  ++mRdCount;
  return true;
}

bool RWMutex::TryLockWrite()
{
  if (!mMutex.try_lock()) {
    return false;
  }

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
