//------------------------------------------------------------------------------
// File metadata service on the file change log: boot (scan with payload
// copies, load, attach to directories, lost+found), create/update/remove,
// listeners, visit, compaction, following and promotion
//------------------------------------------------------------------------------
#pragma once

#include "namespace/interface/IFileMD.hh"
#include "namespace/interface/IFileMDSvc.hh"
#include "namespace/interface/LockHandler.hh"
#include "namespace/ns_in_memory/ChangeLogContainerMDSvc.hh"
#include "namespace/ns_in_memory/ChangeLogFile.hh"
#include "namespace/utils/Murmur3.hh"

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <tsl/hopscotch_map.h>
#include <vector>

namespace kiv {

class ChangeLogFileMDSvc : public IFileMDSvc, public IChLogFileMDSvc {
  friend class FileMDFollower;

public:
  //! Value of the id map
  struct DataInfo {
    DataInfo() = default;
    DataInfo(uint64_t logOffset_, IFileMDPtr ptr_)
      : logOffset(logOffset_), ptr(std::move(ptr_)) {}
    //! Offset of the latest update record; 0: never stored
    uint64_t logOffset = 0;
    IFileMDPtr ptr;
    //! Payload copy of the latest update record between scan and load
    Buffer* buffer = nullptr;
  };

  using IdMap = tsl::hopscotch_map<uint64_t, DataInfo,
        Murmur3::MurmurHasher<uint64_t>, std::equal_to<uint64_t>,
        std::allocator<std::pair<uint64_t, DataInfo>>, 62, false,
        tsl::hh::power_of_two_growth_policy<2>>;
  using ListenerList = std::list<IFileMDChangeListener*>;

  //! Boot scanner: keeps the payload of the latest update of every file
  class FileMDScanner : public ILogRecordScanner {
  public:
    FileMDScanner(IdMap& idMap, bool slaveMode)
      : pIdMap(idMap), pSlaveMode(slaveMode) {}
    bool processRecord(uint64_t offset, char type,
                       const Buffer& buffer) override;
    uint64_t getLargestId() const { return pLargestId; }

  private:
    IdMap& pIdMap;
    uint64_t pLargestId = 0;
    bool pSlaveMode;
  };

  ChangeLogFileMDSvc();
  ~ChangeLogFileMDSvc() override;

  // IFileMDSvc
  void initialize() override;
  void configure(const ServiceConfig& config) override;
  void finalize() override;
  MDFuture<IFileMDPtr> getFileMDFut(uint64_t id) override;
  IFileMDPtr getFileMD(uint64_t id) override;
  IFileMDPtr getFileMD(uint64_t id, uint64_t* clock) override;
  MDFuture<bool> hasFileMD(const FileIdentifier id) override;
  bool dropCachedFileMD(FileIdentifier) override { return false; }
  IFileMDPtr createFile(uint64_t id = 0) override;
  void updateStore(IFileMD* obj) override;
  void removeFile(IFileMD* obj) override;
  uint64_t getNumFiles() override { return pIdMap.size(); }
  void addChangeListener(IFileMDChangeListener* listener) override;
  void notifyListeners(IFileMDChangeListener::Event* event) override;
  void setQuotaStats(IQuotaStats* quotaStats) override
  {
    pQuotaStats = quotaStats;
  }
  void setContMDService(IContainerMDSvc* contMDService) override;
  void visit(IFileVisitor* visitor) override;
  uint64_t getFirstFreeId() override { return pFirstFreeId; }
  CacheStatistics getCacheStatistics() override { return {}; }
  void blacklistBelow(FileIdentifier) override {}

  // Change-log side
  virtual void slave2Master(ServiceConfig& config) override;
  virtual void makeReadOnly() override;
  virtual void* compactPrepare(const std::string& newLogFileName) override;
  virtual void compact(void*& compactingData) override;
  virtual void compactCommit(void* compactingData,
                             bool autorepair = false) override;
  virtual void setSlaveLock(LockHandler* slaveLock) override
  {
    pSlaveLock = slaveLock;
  }
  virtual void startSlave() override;
  virtual void stopSlave() override;
  virtual uint64_t getFollowOffset() override;
  virtual uint64_t getFollowPending() override;
  virtual std::vector<std::string> getWarningMessages() override;
  virtual void clearWarningMessages() override;
  virtual void resize() override {}

  //! Files one file under lost+found/<parent>/<old container id>/<name>.<id>
  void attachBroken(const std::string& parent, IFileMD* file);

  ChangeLogFile* getChangeLog() { return pChangeLog; }
  const std::string& getChangeLogPath() const { return pChangeLogPath; }
  //! Whether a follower thread stopped on an error (see its warning)
  bool followerFailed() const { return pFollowerFailed.load(); }

protected:
  //! Boot steps shared by the serial and the parallel boot
  void loadEntry(IdMap::iterator& it);
  //! True when the file was added to its own directory. Only directories
  //! with an id below knownBelow (the directory service's first free id
  //! when the attach began) count: one created meanwhile under lost+found
  //! is never a file's own directory.
  bool attachFile(IFileMD* file, std::mutex* dirMutexes,
                  std::mutex* lostFoundMutex, uint64_t knownBelow);
  void setFollowStart(uint64_t offset);

  uint64_t pFirstFreeId = 1;
  std::string pChangeLogPath;
  ChangeLogFile* pChangeLog;
  IdMap pIdMap;
  ListenerList pListeners;
  std::thread pFollowerThread;
  LockHandler* pSlaveLock = nullptr;
  bool pSlaveMode = false;
  bool pSlaveStarted = false;
  int32_t pSlavePoll = 1000;
  std::mutex pFollowStartMutex;
  uint64_t pFollowStart = 0;
  uint64_t pFollowPending = 0;
  ChangeLogContainerMDSvc* pContSvc = nullptr;
  IQuotaStats* pQuotaStats = nullptr;
  std::atomic<bool> pFollowerStop{false};
  std::atomic<bool> pFollowerFailed{false};

private:
  static void followerThread(ChangeLogFileMDSvc* svc);
};

//! Applies the records another writer appends to a file log
class FileMDFollower : public ILogRecordScanner {
public:
  struct FileHelper {
    uint64_t offset = 0;
    IFileMDPtr file;
  };
  using FileMap = std::map<uint64_t, FileHelper>;

  explicit FileMDFollower(ChangeLogFileMDSvc* fileSvc);
  bool processRecord(uint64_t offset, char type, const Buffer& buffer) override;
  void publishOffset(uint64_t offset) override;
  //! Applies the collected records under the service's slave lock
  void commit();
  //! The quota node responsible for a directory, or none
  IQuotaNode* getQuotaNode(IContainerMD* container);
  //! Raises the replica events between two versions of one file
  void handleReplicas(IFileMD* oldFile, IFileMD* newFile);

private:
  //! The directory of cid in the directory service's map, or none
  IContainerMDPtr directoryOf(uint64_t cid);

  FileMap pUpdated;
  std::set<uint64_t> pDeleted;
  ChangeLogFileMDSvc* pFileSvc;
  ChangeLogContainerMDSvc* pContSvc;
  IQuotaStats* pQuotaStats;
};

} // namespace kiv
