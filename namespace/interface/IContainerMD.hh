//------------------------------------------------------------------------------
// Abstract directory record of the namespace
//------------------------------------------------------------------------------
#pragma once

#include "namespace/interface/Identifiers.hh"
#include "namespace/interface/NamespaceTypes.hh"
#include "namespace/utils/Buffer.hh"
#include "namespace/utils/LocalityHint.hh"
#include "namespace/utils/Murmur3.hh"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <sparsehash/dense_hash_map>
#include <string>
#include <sys/types.h>

namespace kiv {

class IFileMDSvc;
class IContainerMDSvc;
class IFileMD;

//! A file or a directory: at most one of the two is set
struct FileOrContainerMD {
  std::shared_ptr<IFileMD> file;
  std::shared_ptr<IContainerMD> container;
};

class IContainerMD {
public:
  using id_t = uint64_t;
  using ctime_t = struct timespec;
  using mtime_t = struct timespec;
  using tmtime_t = struct timespec;
  using XAttrMap = std::map<std::string, std::string>;
  //! Child name to child id. The keys "##_EMPTY_##" and "" are the map's
  //! empty and deleted markers and cannot be child names.
  using ContainerMap = google::dense_hash_map<std::string, uint64_t,
        Murmur3::MurmurHasher<std::string>>;
  using FileMap = google::dense_hash_map<std::string, uint64_t,
        Murmur3::MurmurHasher<std::string>>;

  static constexpr const char* kEmptyKey = "##_EMPTY_##";
  static constexpr const char* kDeletedKey = "";

  //! A child map ready for use (both marker keys set)
  template <typename Map>
  static Map makeChildMap()
  {
    Map map;
    map.set_empty_key(kEmptyKey);
    map.set_deleted_key(kDeletedKey);
    return map;
  }

  IContainerMD() = default;
  IContainerMD(const IContainerMD&) = delete;
  IContainerMD& operator=(const IContainerMD&) = delete;
  virtual ~IContainerMD() = default;

  virtual IContainerMD* clone() const = 0;
  //! Takes the child maps and the tree size of other (a ContainerMD)
  virtual void InheritChildren(const IContainerMD& other) = 0;
  virtual void addContainer(IContainerMD* container) = 0;
  virtual void removeContainer(const std::string& name) = 0;
  virtual MDFuture<IContainerMDPtr> findContainerFut(const std::string& name) = 0;
  virtual IContainerMDPtr findContainer(const std::string& name) = 0;
  virtual size_t getNumContainers() = 0;
  virtual void addFile(IFileMD* file) = 0;
  virtual void removeFile(const std::string& name) = 0;
  virtual MDFuture<IFileMDPtr> findFileFut(const std::string& name) = 0;
  virtual IFileMDPtr findFile(const std::string& name) = 0;
  virtual MDFuture<FileOrContainerMD> findItem(const std::string& name) = 0;
  virtual size_t getNumFiles() = 0;
  //! A reference to the stored name: copy it when setName may race
  virtual const std::string& getName() const = 0;
  virtual void setName(const std::string& name) = 0;
  virtual id_t getId() const = 0;
  virtual ContainerIdentifier getIdentifier() const = 0;
  virtual id_t getParentId() const = 0;
  virtual ContainerIdentifier getParentIdentifier() const
  {
    return ContainerIdentifier(getParentId());
  }
  virtual void setParentId(id_t parentId) = 0;
  virtual uint16_t getFlags() const = 0;
  virtual void setFlags(uint16_t flags) = 0;
  virtual void setMTime(mtime_t mtime) = 0;
  virtual void setMTimeNow() = 0;
  //! Tells the listeners of containerMDSvc about an MTimeChange
  virtual void notifyMTimeChange(IContainerMDSvc* containerMDSvc) = 0;
  virtual void getMTime(mtime_t& mtime) const = 0;
  //! Moves the tree modification time forward only; always true
  virtual bool setTMTime(tmtime_t tmtime) = 0;
  virtual void setTMTimeNow() = 0;
  virtual void getTMTime(tmtime_t& tmtime) = 0;
  virtual uint64_t getTreeSize() const = 0;
  virtual void setTreeSize(uint64_t treesize) = 0;
  virtual uint64_t updateTreeSize(int64_t delta) = 0;
  virtual void getCTime(ctime_t& ctime) const = 0;
  virtual void setCTime(ctime_t ctime) = 0;
  virtual void setCTimeNow() = 0;
  virtual uid_t getCUid() const = 0;
  virtual void setCUid(uid_t uid) = 0;
  virtual gid_t getCGid() const = 0;
  virtual void setCGid(gid_t gid) = 0;
  virtual int64_t getCloneId() const = 0;
  virtual void setCloneId(int64_t id) = 0;
  virtual std::string getCloneFST() const = 0;
  virtual void setCloneFST(const std::string& data) = 0;
  virtual mode_t getMode() const = 0;
  virtual void setMode(mode_t mode) = 0;
  //! Throws MDException (2) when the attribute is missing
  virtual std::string getAttribute(const std::string& name) const = 0;
  virtual void setAttribute(const std::string& name,
                            const std::string& value) = 0;
  virtual void removeAttribute(const std::string& name) = 0;
  virtual bool hasAttribute(const std::string& name) const = 0;
  virtual size_t numAttributes() const = 0;
  virtual XAttrMap getAttributes() const = 0;
  //! flags in access(2) style: 4 read, 2 write, 1 execute
  virtual bool access(uid_t uid, gid_t gid, int flags = 0) = 0;
  virtual void serialize(Buffer& buffer) = 0;
  virtual void deserialize(Buffer& buffer) = 0;
  virtual uint64_t getClock() const { return 0; }
  virtual void getEnv(std::string& env, bool escapeAnd = false) = 0;

  virtual bool isDeleted() const
  {
    std::shared_lock<std::shared_timed_mutex> lock(mMutex);
    return mIsDeleted;
  }

  virtual void setDeleted()
  {
    std::unique_lock<std::shared_timed_mutex> lock(mMutex);
    mIsDeleted = true;
  }

  //! Parent id (8 big-endian bytes), ":", name
  virtual std::string getLocalityHint() const
  {
    id_t parent = getParentId();
    std::string name;
    {
      std::shared_lock<std::shared_timed_mutex> lock(mMutex);
      name = getName();
    }
    return LocalityHint::build(ContainerIdentifier(parent), name);
  }

  //! Iterators over the live child maps, taken without locking: hold the
  //! record's lock shared or use FileMapIterator / ContainerMapIterator
  virtual ContainerMap::const_iterator subcontainersBegin() = 0;
  virtual ContainerMap::const_iterator subcontainersEnd() = 0;
  //! Changes exactly when the map's table is rebuilt
  virtual uint64_t getContainerMapGeneration() = 0;
  virtual FileMap::const_iterator filesBegin() = 0;
  virtual FileMap::const_iterator filesEnd() = 0;
  virtual uint64_t getFileMapGeneration() = 0;
  virtual ContainerMap copyContainerMap() const = 0;
  virtual FileMap copyFileMap() const = 0;

  std::chrono::steady_clock::time_point getLastPrefetch()
  {
    std::lock_guard<std::mutex> lock(mLastPrefetchMtx);
    return mLastPrefetch;
  }

  void setLastPrefetch(std::chrono::steady_clock::time_point tp)
  {
    std::lock_guard<std::mutex> lock(mLastPrefetchMtx);
    mLastPrefetch = tp;
  }

  //! The record's reader-writer lock
  std::shared_timed_mutex& getMutex() const { return mMutex; }

protected:
  bool mIsDeleted = false;
  std::chrono::steady_clock::time_point mLastPrefetch;
  std::mutex mLastPrefetchMtx;
  mutable std::shared_timed_mutex mMutex;
};

} // namespace kiv
