#pragma once
//------------------------------------------------------------------------------
// What LocalIo needs from the open-file object that owns it: the file's own
// local operations on its replica ("openofs" .. "closeofs"), the XRootD stat
// of the open file, its descriptor and its physical path. The per-open file
// object implements this interface; tests implement it with a plain file.
//------------------------------------------------------------------------------
#include "XrdOuc/XrdOucIOVec.hh"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

class XrdSecEntity;

namespace kiv::fst {

class LocalIoOwner {
public:
  virtual ~LocalIoOwner() = default;

  //! Open the replica file itself; 0 on success.
  virtual int openofs(const char* path, int open_mode, mode_t create_mode,
                      const XrdSecEntity* client, const char* opaque) = 0;
  //! Bytes read, or -1.
  virtual int64_t readofs(int64_t offset, char* buffer, int64_t length) = 0;
  //! The vector read's result (negative on failure).
  virtual int64_t readvofs(XrdOucIOVec* readV, uint32_t readCount) = 0;
  //! Bytes written, or -1.
  virtual int64_t writeofs(int64_t offset, const char* buffer,
                           int64_t length) = 0;
  virtual int truncateofs(int64_t size) = 0;
  virtual int syncofs() = 0;
  virtual int closeofs() = 0;
  //! XRootD's stat of the open replica; 0 on success.
  virtual int statofs(struct stat* buf) = 0;
  //! Descriptor of the open replica (XRootD's get-descriptor control), or a
  //! negative value when it cannot be had.
  virtual int fdofs() = 0;
  //! Physical path of the replica on the local disk.
  virtual std::string GetFstPath() const = 0;
};

} // namespace kiv::fst
