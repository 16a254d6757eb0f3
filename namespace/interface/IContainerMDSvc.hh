//------------------------------------------------------------------------------
// Directory metadata service, its change-log specific side and directory
// change listeners
//------------------------------------------------------------------------------
#pragma once

#include "namespace/interface/IFileMDSvc.hh"
#include "namespace/interface/IQuota.hh"
#include "namespace/interface/Identifiers.hh"
#include "namespace/interface/NamespaceTypes.hh"

#include <cstdint>
#include <string>
#include <vector>

namespace kiv {

// Used here only as a pointer, in setSlaveLock, so the forward declaration is enough.
class LockHandler;

//! Observer of directory changes
class IContainerMDChangeListener {
public:
  // MTimeChange is separate from Updated, so a listener can tell a notification sent through
  // IContainerMD::notifyMTimeChange from other updates of the record.
  enum Action { Updated = 0, Deleted = 1, Created = 2, MTimeChange = 3 };

  virtual ~IContainerMDChangeListener() = default;
  // obj is a bare pointer and gives the listener no share in the record's ownership; a listener
  // that needs the directory later should note its id and look it up again.
  virtual void containerMDChanged(IContainerMD* obj, Action action) = 0;
};

// Lookups and creation hand out an IContainerMDPtr, while updateStore and removeContainer take the
// record back as a bare pointer, so the caller keeps its own reference during the call. The file
// service, quota and accounting are connected through setters, which lets two services that need
// each other be constructed first and linked afterwards.
class IContainerMDSvc {
public:
  virtual ~IContainerMDSvc() = default;
  virtual void initialize() = 0;
  virtual void configure(const ServiceConfig& config) = 0;
  virtual void finalize() = 0;
  virtual MDFuture<IContainerMDPtr> getContainerMDFut(uint64_t id) = 0;
  virtual IContainerMDPtr getContainerMD(uint64_t id) = 0;
  //! *clock (when given) receives the log offset of the record
  virtual IContainerMDPtr getContainerMD(uint64_t id, uint64_t* clock) = 0;
  virtual bool dropCachedContainerMD(ContainerIdentifier id) = 0;
  //! id 0: the next free id
  virtual IContainerMDPtr createContainer(uint64_t id = 0) = 0;
  virtual void updateStore(IContainerMD* obj) = 0;
  virtual void removeContainer(IContainerMD* obj) = 0;
  virtual uint64_t getNumContainers() = 0;
  virtual void addChangeListener(IContainerMDChangeListener* listener) = 0;
  virtual void setQuotaStats(IQuotaStats* quotaStats) = 0;
  virtual void notifyListeners(IContainerMD* obj,
                               IContainerMDChangeListener::Action a) = 0;
  virtual IContainerMDPtr getLostFoundContainer(const std::string& name) = 0;
  virtual IContainerMDPtr createInParent(const std::string& name,
                                         IContainerMD* parent) = 0;
  virtual void setFileMDService(IFileMDSvc* fileMDSvc) = 0;
  // Takes an observer of file changes, not an IContainerMDChangeListener, although it is set on
  // the directory service.
  virtual void setContainerAccounting(IFileMDChangeListener* accounting) = 0;
  virtual uint64_t getFirstFreeId() = 0;
  virtual CacheStatistics getCacheStatistics() = 0;
  virtual void blacklistBelow(ContainerIdentifier id) = 0;
};

//! Change-log specific operations of a directory service
class IChLogContainerMDSvc {
public:
  virtual ~IChLogContainerMDSvc() = default;
  virtual void startSlave() = 0;
  virtual void stopSlave() = 0;
  // Works on the handle that compactPrepare returns. It is passed by reference, so an
  // implementation can replace the caller's pointer; hand compactCommit the value left here, not
  // an earlier copy.
  virtual void compact(void*& compactingData) = 0;
  virtual void* compactPrepare(const std::string& newLogFileName) = 0;
  virtual void compactCommit(void* compactingData, bool autorepair) = 0;
  // config is not const, unlike in configure, so the caller's settings may differ after the call.
  virtual void slave2Master(ServiceConfig& config) = 0;
  virtual void makeReadOnly() = 0;
  virtual void setSlaveLock(LockHandler* slaveLock) = 0;
  virtual std::vector<std::string> getWarningMessages() = 0;
  virtual void clearWarningMessages() = 0;
  virtual void resize() = 0;
  virtual uint64_t getFollowOffset() = 0;
};

} // namespace kiv
