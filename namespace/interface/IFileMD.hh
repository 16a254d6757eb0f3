//------------------------------------------------------------------------------
// Abstract file record of the namespace
//------------------------------------------------------------------------------
#pragma once

#include "namespace/interface/Identifiers.hh"
#include "namespace/utils/Buffer.hh"
#include "namespace/utils/LocalityHint.hh"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <shared_mutex>
#include <sys/types.h>
#include <string>
#include <vector>

namespace kiv {

// The record only stores and returns pointers to its service, so the full type is not needed here.
class IFileMDSvc;

// The base keeps just the lock and the deletion flag; names, times, locations and attributes
// belong to the implementing class and are reached through the pure virtual methods.
class IFileMD {
public:
  using id_t = uint64_t;
  using location_t = kiv::location_t;
  using layoutId_t = uint32_t;
  using ctime_t = struct timespec;
  using LocationVector = std::vector<location_t>;
  using XAttrMap = std::map<std::string, std::string>;

  // The flag needs an explicit start value: before C++20 a default-constructed std::atomic<bool>
  // holds an indeterminate one.
  IFileMD() : mIsDeleted(false) {}
  // The mutex and the atomic cannot be copied anyway; a duplicate of a record is made through
  // clone(), which also keeps the implementing type that a copy through the base would slice off.
  IFileMD(const IFileMD&) = delete;
  IFileMD& operator=(const IFileMD&) = delete;
  virtual ~IFileMD() = default;

  // Returns a bare pointer, so ownership is not expressed in the type; put the result under a
  // smart pointer at once.
  virtual IFileMD* clone() const = 0;
  virtual id_t getId() const = 0;
  virtual FileIdentifier getIdentifier() const = 0;
  // The time getters fill the caller's struct instead of returning it.
  virtual void getCTime(ctime_t& ctime) const = 0;
  virtual void setCTime(ctime_t ctime) = 0;
  virtual void setCTimeNow() = 0;
  virtual void getMTime(ctime_t& mtime) const = 0;
  virtual void setMTime(ctime_t mtime) = 0;
  virtual void setMTimeNow() = 0;
  virtual void getSyncTime(ctime_t& stime) const = 0;
  virtual void setSyncTime(ctime_t stime) = 0;
  virtual void setSyncTimeNow() = 0;
  // Unsigned here but int64_t in IContainerMD: a directory's clone id of -1 would turn into the
  // largest uint64_t if passed to setCloneId of a file.
  virtual uint64_t getCloneId() const = 0;
  virtual void setCloneId(uint64_t id) = 0;
  virtual std::string getCloneFST() const = 0;
  virtual void setCloneFST(const std::string& data) = 0;
  virtual uint64_t getSize() const = 0;
  virtual void setSize(uint64_t size) = 0;
  virtual id_t getContainerId() const = 0;
  virtual void setContainerId(id_t containerId) = 0;
  virtual Buffer getChecksum() const = 0;
  virtual void setChecksum(const Buffer& checksum) = 0;
  //! Appends size zero bytes to the checksum
  virtual void clearChecksum(uint8_t size = 20) = 0;
  // size is a uint8_t, so one call can pass at most 255 bytes; a larger length is cut modulo 256,
  // for example 256 becomes 0.
  virtual void setChecksum(const void* checksum, uint8_t size) = 0;
  // Returned by value, unlike IContainerMD::getName, so the caller's string stays valid when the
  // file is renamed.
  virtual std::string getName() const = 0;
  virtual void setName(const std::string& name) = 0;
  virtual void addLocation(location_t location) = 0;
  // The result is a copy: a loop over it is not disturbed by unlinkLocation or removeLocation
  // calls made inside the loop, but it does not show their effect either.
  virtual LocationVector getLocations() const = 0;
  virtual location_t getLocation(unsigned int index) = 0;
  virtual void removeLocation(location_t location) = 0;
  virtual void removeAllLocations() = 0;
  // Unlinked locations are reported apart from those of getLocations, with their own count, test
  // and clear methods.
  virtual LocationVector getUnlinkedLocations() const = 0;
  virtual void unlinkLocation(location_t location) = 0;
  virtual void unlinkAllLocations() = 0;
  virtual void clearUnlinkedLocations() = 0;
  virtual bool hasUnlinkedLocation(location_t location) = 0;
  virtual size_t getNumUnlinkedLocation() const = 0;
  virtual void clearLocations() = 0;
  virtual bool hasLocation(location_t location) = 0;
  virtual size_t getNumLocation() const = 0;
  virtual uid_t getCUid() const = 0;
  virtual void setCUid(uid_t uid) = 0;
  virtual gid_t getCGid() const = 0;
  virtual void setCGid(gid_t gid) = 0;
  virtual layoutId_t getLayoutId() const = 0;
  virtual void setLayoutId(layoutId_t layoutId) = 0;
  virtual uint16_t getFlags() const = 0;
  virtual bool getFlag(uint8_t n) = 0;
  virtual void setFlags(uint16_t flags) = 0;
  virtual void setFlag(uint8_t n, bool flag) = 0;
  virtual void setFileMDSvc(IFileMDSvc* fileMDSvc) = 0;
  virtual IFileMDSvc* getFileMDSvc() = 0;
  virtual std::string getLink() const = 0;
  virtual void setLink(std::string link_name) = 0;
  virtual bool isLink() const = 0;
  virtual void setAttribute(const std::string& name,
                            const std::string& value) = 0;
  virtual void removeAttribute(const std::string& name) = 0;
  virtual void clearAttributes() = 0;
  virtual bool hasAttribute(const std::string& name) const = 0;
  virtual size_t numAttributes() const = 0;
  //! Throws MDException (2) when the attribute is missing
  virtual std::string getAttribute(const std::string& name) const = 0;
  // A copy of the whole map, so changing it does not change the record; use getAttribute when one
  // value is enough.
  virtual XAttrMap getAttributes() const = 0;
  //! Appends the record's payload to buffer
  virtual void serialize(Buffer& buffer) = 0;
  //! Reads a payload into this (freshly constructed) record
  virtual void deserialize(const Buffer& buffer) = 0;

  // Implementations without a clock inherit 0, so a caller cannot take 0 for a real position.
  virtual uint64_t getClock() const { return 0; }

  // Reads the atomic flag without mMutex, so it can be called with the record's lock held;
  // IContainerMD::isDeleted takes that lock itself.
  virtual bool isDeleted() const { return mIsDeleted.load(); }
  virtual void setDeleted() { mIsDeleted.store(true); }

  //! Parent id (8 big-endian bytes), ":", name
  virtual std::string getLocalityHint() const
  {
    // Built anew from the current parent and name, so a move or rename changes the result. For
    // parent 5 and name "a" it is seven zero bytes, a byte 5, then ":a". Big-endian ids make byte
    // order follow numeric order, which keeps the entries of one directory together in a sorted
    // store.
    return LocalityHint::build(ContainerIdentifier(getContainerId()),
                               getName());
  }

  //! Replaces env with a query-string description of the record
  virtual void getEnv(std::string& env, bool escapeAnd = false) = 0;

  //! The record's reader-writer lock
  std::shared_timed_mutex& getMutex() const { return mMutex; }

protected:
  // Mutable so that const methods, getMutex among them, can hand out or take the lock.
  mutable std::shared_timed_mutex mMutex;
  std::atomic<bool> mIsDeleted;
};

} // namespace kiv
