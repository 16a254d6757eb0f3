//------------------------------------------------------------------------------
// Directory metadata service on the directory change log: boot (scan, load,
// tree rebuild, lost+found), create/update/remove, listeners, compaction,
// following another writer's log ("slave mode") and promotion to master
//------------------------------------------------------------------------------
#pragma once

#include "namespace/interface/IContainerMD.hh"
#include "namespace/interface/IContainerMDSvc.hh"
#include "namespace/interface/IFileMDSvc.hh"
#include "namespace/interface/LockHandler.hh"
#include "namespace/ns_in_memory/ChangeLogFile.hh"
#include "namespace/utils/Murmur3.hh"
#include "namespace/utils/RWLock.hh"

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tsl/hopscotch_map.h>
#include <vector>

namespace kiv {

class ChangeLogContainerMDSvc;

class ChangeLogContainerMDSvc : public IContainerMDSvc,
  public IChLogContainerMDSvc {
  friend class ContainerMDFollower;
  friend class FileMDFollower;
  friend class ChangeLogFileMDSvc;

public:
  //! Value of the id map
  struct DataInfo {
    DataInfo() = default;
    DataInfo(uint64_t logOffset_, IContainerMDPtr ptr_)
      : logOffset(logOffset_), ptr(std::move(ptr_)) {}
    //! Offset of the latest update record; 0: never stored
    uint64_t logOffset = 0;
    IContainerMDPtr ptr;
    //! Placed in the tree by the boot
    bool attached = false;
  };

  using IdMap = tsl::hopscotch_map<uint64_t, DataInfo,
        Murmur3::MurmurHasher<uint64_t>, std::equal_to<uint64_t>,
        std::allocator<std::pair<uint64_t, DataInfo>>, 62, false,
        tsl::hh::power_of_two_growth_policy<2>>;
  using ContainerList = std::list<IContainerMDPtr>;

  //! Boot scanner: keeps the offset of the latest update record of every id
  class ContainerMDScanner : public ILogRecordScanner {
  public:
    ContainerMDScanner(IdMap& idMap, bool slaveMode)
      : pIdMap(idMap), pSlaveMode(slaveMode) {}
    bool processRecord(uint64_t offset, char type,
                       const Buffer& buffer) override;
    uint64_t getLargestId() const { return pLargestId; }

  private:
    IdMap& pIdMap;
    uint64_t pLargestId = 0;
    bool pSlaveMode;
  };

  ChangeLogContainerMDSvc();
  ~ChangeLogContainerMDSvc() override;

  // IContainerMDSvc
  void initialize() override;
  void configure(const ServiceConfig& config) override;
  void finalize() override;
  MDFuture<IContainerMDPtr> getContainerMDFut(uint64_t id) override;
  IContainerMDPtr getContainerMD(uint64_t id) override;
  IContainerMDPtr getContainerMD(uint64_t id, uint64_t* clock) override;
  bool dropCachedContainerMD(ContainerIdentifier) override { return false; }
  IContainerMDPtr createContainer(uint64_t id = 0) override;
  void updateStore(IContainerMD* obj) override;
  void removeContainer(IContainerMD* obj) override;
  uint64_t getNumContainers() override { return pIdMap.size(); }
  void addChangeListener(IContainerMDChangeListener* listener) override;
  void setQuotaStats(IQuotaStats* quotaStats) override
  {
    pQuotaStats = quotaStats;
  }
  void notifyListeners(IContainerMD* obj,
                       IContainerMDChangeListener::Action a) override;
  IContainerMDPtr getLostFoundContainer(const std::string& name) override;
  IContainerMDPtr createInParent(const std::string& name,
                                 IContainerMD* parent) override;
  void setFileMDService(IFileMDSvc* fileMDSvc) override
  {
    pFileSvc = fileMDSvc;
  }
  void setContainerAccounting(IFileMDChangeListener* accounting) override
  {
    pContainerAccounting = accounting;
  }
  uint64_t getFirstFreeId() override { return pFirstFreeId; }
  CacheStatistics getCacheStatistics() override { return {}; }
  void blacklistBelow(ContainerIdentifier) override {}

  // Change-log side
  virtual void* compactPrepare(const std::string& newLogFileName) override;
  virtual void compact(void*& compactingData) override;
  virtual void compactCommit(void* compactingData,
                             bool autorepair = false) override;
  virtual void slave2Master(ServiceConfig& config) override;
  virtual void makeReadOnly() override;
  virtual void setSlaveLock(LockHandler* slaveLock) override
  {
    pSlaveLock = slaveLock;
  }
  virtual void startSlave() override;
  virtual void stopSlave() override;
  virtual uint64_t getFollowOffset() override;
  virtual std::vector<std::string> getWarningMessages() override;
  virtual void clearWarningMessages() override;
  virtual void resize() override {}

  //! Boot extension points: load one record, place one record in the tree
  virtual void loadContainer(IdMap::iterator& it);
  virtual void recreateContainer(IdMap::iterator& it, ContainerList& orphans,
                                 ContainerList& nameConflicts);

  //! Writes a delete record for id and drops its entry
  void removeContainer(uint64_t id);
  //! Files every listed directory under parent/<old parent id>/<name>.<id>
  void attachBroken(IContainerMD* parent, ContainerList& broken);
  //! The lost+found directory, created (with a root if needed) when missing
  IContainerMDPtr getLostFound();

  //! The log object (for owners and derived services)
  ChangeLogFile* getChangeLog() { return pChangeLog; }
  const std::string& getChangeLogPath() const { return pChangeLogPath; }
  //! Whether a follower thread stopped on an error (see its warning)
  bool followerFailed() const { return pFollowerFailed.load(); }

protected:
  uint64_t pFirstFreeId = 1;
  std::string pChangeLogPath;
  ChangeLogFile* pChangeLog;
  IdMap pIdMap;
  //! Guards the structure of pIdMap and the entries' fields once the boot
  //! is over: lookups take it shared, creations, removals and entry updates
  //! (including those of the follower) exclusively. The boot itself runs
  //! before anyone else can reach the map.
  mutable RWLock pIdMapMutex;
  std::set<uint64_t> pFollowerDeletions;
  std::list<IContainerMDChangeListener*> pListeners;
  std::thread pFollowerThread;
  LockHandler* pSlaveLock = nullptr;
  bool pSlaveMode = false;
  bool pSlaveStarted = false;
  int32_t pSlavePoll = 1000;
  std::mutex pFollowStartMutex;
  uint64_t pFollowStart = 0;
  IQuotaStats* pQuotaStats = nullptr;
  IFileMDSvc* pFileSvc = nullptr;
  bool pAutoRepair = false;
  //! Set by a derived service that never writes its log (an export): the
  //! master boot then opens the log read-only
  bool pReadOnlyLog = false;
  IFileMDChangeListener* pContainerAccounting = nullptr;
  //! Follower thread control: stop request and failure flag
  std::atomic<bool> pFollowerStop{false};
  std::atomic<bool> pFollowerFailed{false};

private:
  static void followerThread(ChangeLogContainerMDSvc* svc);
  void setFollowStart(uint64_t offset);
};

//! Applies the records another writer appends to a directory log
class ContainerMDFollower : public ILogRecordScanner {
public:
  struct DataInfo {
    uint64_t logOffset = 0;
    IContainerMDPtr ptr;
  };

  explicit ContainerMDFollower(ChangeLogContainerMDSvc* contSvc);
  bool processRecord(uint64_t offset, char type, const Buffer& buffer) override;
  void publishOffset(uint64_t offset) override;
  //! Applies the collected records under the service's slave lock
  void commit();
  //! The quota node responsible for a directory, or none
  IQuotaNode* getQuotaNode(IContainerMD* container);

private:
  std::map<uint64_t, DataInfo> pUpdated;
  std::set<uint64_t> pDeleted;
  ChangeLogContainerMDSvc* pContSvc;
  IFileMDSvc* pFileSvc;
  IQuotaStats* pQuotaStats;
  IFileMDChangeListener* pContainerAccounting;
};

//! Quotes a text as one word for /bin/sh
std::string shellQuote(const std::string& text);

} // namespace kiv
