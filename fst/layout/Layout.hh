#pragma once
//------------------------------------------------------------------------------
// Layout objects of an open replica. A layout does the I/O of one open: the
// plain layout keeps the file as one local replica; the replica layout is
// served the same way on the node the client talks to (the entry server
// writes its local replica). Striped layouts are not served by this build:
// LayoutPlugin gives no object for them and the open refuses the request.
//------------------------------------------------------------------------------
#include "common/LogId.hh"
#include "standin/libKivFstIo/FileIo.hh"

#include <XrdCl/XrdClXRootDResponses.hh>

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

class XrdOucErrInfo;
class XrdSecEntity;

namespace kiv::fst {

class XrdFstOfsFile;

//! Layout types of a layout id (bits 4 to 7)
enum LayoutType : unsigned long {
  kPlain = 0,
  kReplica = 1,
  kArchive = 2,
  kRaidDP = 3,
  kRaid6 = 4,
  kQrain = 5,
  kRaid5 = 6,
};

class Layout : public kiv::common::LogId {
public:
  //! file: the owning open file (its local operations serve the replica);
  //! path: the local replica path
  Layout(XrdFstOfsFile* file, unsigned long lid, const XrdSecEntity* client,
         XrdOucErrInfo* outError, const std::string& path, uint16_t timeout);
  ~Layout() override;

  Layout(const Layout&) = delete;
  Layout& operator=(const Layout&) = delete;

  virtual bool IsEntryServer() { return true; }
  virtual int Open(int flags, mode_t mode, const char* opaque);
  //! The same with the opaque as a text already made (no copy of it)
  int Open(int flags, mode_t mode, const std::string& opaque);
  virtual int64_t Read(off_t offset, char* buffer, size_t length,
                       bool readahead = false);
  virtual int64_t ReadV(XrdCl::ChunkList& chunkList, uint32_t len);
  //! Bytes written or -1; the failure code is in GetLastErrCode()
  virtual int64_t Write(off_t offset, const char* buffer, size_t length);
  virtual int WaitAsyncIO() { return 0; }
  virtual void CleanReadCache() {}
  virtual int Truncate(off_t offset);
  virtual int Fallocate(size_t length);
  virtual int Fdeallocate(off_t fromOffset, off_t toOffset);
  virtual int Remove();
  virtual int Sync();
  virtual int Close();
  virtual int Stat(struct stat* buf);
  virtual int Fctl(const std::string& cmd, const XrdSecEntity* client);
  virtual int Redirect(const char* path);

  FileIo* GetFileIo() const { return mFileIo.get(); }
  const std::string& GetLocalReplicaPath() const { return mLocalPath; }
  const std::string& GetName() const { return mName; }
  unsigned long GetLayoutId() const { return mLayoutId; }
  XrdOucErrInfo* GetErrObj() const { return mError; }
  int GetLastErrCode() const { return mLastErrCode; }

protected:
  std::string mName;
  unsigned long mLayoutId;
  std::string mLocalPath;
  XrdOucErrInfo* mError;
  uint16_t mTimeout;
  int mLastErrCode {0};
  std::unique_ptr<FileIo> mFileIo;
};

//! The file lives as one local replica.
class PlainLayout : public Layout {
public:
  using Layout::Layout;
};

//! Replica layout served at the entry server: the client's data go to the
//! local replica of this node.
class ReplicaLayout : public Layout {
public:
  ReplicaLayout(XrdFstOfsFile* file, unsigned long lid,
                const XrdSecEntity* client, XrdOucErrInfo* outError,
                const std::string& path, uint16_t timeout);
};

class LayoutPlugin {
public:
  //! New layout for the layout type of lid; nullptr for the types this
  //! build does not serve (the striped types 2 to 6 and unknown ones)
  static Layout* GetLayoutObject(XrdFstOfsFile* file, unsigned long lid,
                                 const XrdSecEntity* client,
                                 XrdOucErrInfo* outError, const char* path,
                                 uint16_t timeout = 0,
                                 bool storeRecovery = false);
  //! The same for a path already held as a text (no copy of it)
  static Layout* GetLayoutObject(XrdFstOfsFile* file, unsigned long lid,
                                 const XrdSecEntity* client,
                                 XrdOucErrInfo* outError,
                                 const std::string& path,
                                 uint16_t timeout = 0,
                                 bool storeRecovery = false);

  static unsigned long GetLayoutType(unsigned long lid)
  {
    return (lid >> 4) & 0xf;
  }
};

} // namespace kiv::fst
