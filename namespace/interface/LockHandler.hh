//------------------------------------------------------------------------------
// Lock supplied by the owner of a following service: taken for writing while
// a batch of followed records is applied, for reading by the owner
//------------------------------------------------------------------------------
#pragma once

namespace kiv {

class LockHandler {
public:
  virtual ~LockHandler() = default;
  virtual void readLock() = 0;
  virtual void writeLock() = 0;
  virtual void readUnLock() = 0;
  virtual void writeUnLock() = 0;
};

} // namespace kiv
