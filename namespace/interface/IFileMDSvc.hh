//------------------------------------------------------------------------------
// File metadata service, its change-log specific side, file change
// listeners and the file visitor
//------------------------------------------------------------------------------
#pragma once

#include "namespace/interface/IQuota.hh"
#include "namespace/interface/Identifiers.hh"
#include "namespace/interface/NamespaceTypes.hh"

#include <cstdint>
#include <string>
#include <vector>

namespace kiv {

class LockHandler;

//! Observer of file changes
class IFileMDChangeListener {
public:
  enum Action {
    Updated = 0,
    Deleted = 1,
    Created = 2,
    LocationAdded = 3,
    LocationUnlinked = 4,
    LocationRemoved = 5,
    SizeChange = 6
  };

  //! One change of one file; lives on the raiser's stack during the call
  struct Event {
    Event(IFileMD* file_, Action action_, int64_t sizeChange_ = 0,
          location_t location_ = 0)
      : file(file_), action(action_), sizeChange(sizeChange_),
        location(location_) {}

    IFileMD* file;
    Action action;
    int64_t sizeChange;
    location_t location;
  };

  virtual ~IFileMDChangeListener() = default;
  virtual void fileMDChanged(Event* event) = 0;
  //! The file was loaded at boot
  virtual void fileMDRead(IFileMD* file) = 0;
  virtual bool fileMDCheck(IFileMD* file) = 0;
  virtual void AddTree(IContainerMD* container, int64_t dsize) = 0;
  virtual void RemoveTree(IContainerMD* container, int64_t dsize) = 0;
};

//! Visitor of all files; never deleted through this interface
class IFileVisitor {
public:
  virtual void visitFile(IFileMD* file) = 0;

protected:
  ~IFileVisitor() = default;
};

class IFileMDSvc {
public:
  virtual ~IFileMDSvc() = default;
  virtual void initialize() = 0;
  virtual void configure(const ServiceConfig& config) = 0;
  virtual void finalize() = 0;
  virtual MDFuture<IFileMDPtr> getFileMDFut(uint64_t id) = 0;
  virtual IFileMDPtr getFileMD(uint64_t id) = 0;
  //! *clock (when given) receives the log offset of the record
  virtual IFileMDPtr getFileMD(uint64_t id, uint64_t* clock) = 0;
  virtual MDFuture<bool> hasFileMD(const FileIdentifier id) = 0;
  virtual bool dropCachedFileMD(FileIdentifier id) = 0;
  //! id 0: the next free id
  virtual IFileMDPtr createFile(uint64_t id = 0) = 0;
  virtual void updateStore(IFileMD* obj) = 0;
  virtual void removeFile(IFileMD* obj) = 0;
  virtual uint64_t getNumFiles() = 0;
  virtual void addChangeListener(IFileMDChangeListener* listener) = 0;
  virtual void notifyListeners(IFileMDChangeListener::Event* event) = 0;
  virtual void setQuotaStats(IQuotaStats* quotaStats) = 0;
  virtual void setContMDService(IContainerMDSvc* contMDService) = 0;
  virtual void visit(IFileVisitor* visitor) = 0;
  virtual uint64_t getFirstFreeId() = 0;
  virtual CacheStatistics getCacheStatistics() = 0;
  virtual void blacklistBelow(FileIdentifier id) = 0;
};

//! Change-log specific operations of a file service
class IChLogFileMDSvc {
public:
  virtual ~IChLogFileMDSvc() = default;
  virtual void startSlave() = 0;
  virtual void stopSlave() = 0;
  virtual void compact(void*& compactingData) = 0;
  virtual void* compactPrepare(const std::string& newLogFileName) = 0;
  virtual void compactCommit(void* compactingData, bool autorepair) = 0;
  virtual void slave2Master(ServiceConfig& config) = 0;
  virtual void makeReadOnly() = 0;
  virtual void setSlaveLock(LockHandler* slaveLock) = 0;
  virtual std::vector<std::string> getWarningMessages() = 0;
  virtual void clearWarningMessages() = 0;
  virtual uint64_t getFollowOffset() = 0;
  virtual uint64_t getFollowPending() = 0;
  virtual void resize() = 0;
};

} // namespace kiv
