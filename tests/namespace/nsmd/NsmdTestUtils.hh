//------------------------------------------------------------------------------
// Helpers of the namespace record and service tests: payloads from the
// independent python encoder, logs built from them, recording listeners
//------------------------------------------------------------------------------
#pragma once

#include "namespace/interface/IContainerMDSvc.hh"
#include "namespace/interface/IFileMD.hh"
#include "namespace/interface/IFileMDSvc.hh"
#include "namespace/interface/LockHandler.hh"
#include "tests/namespace/ChangeLogTestUtils.hh"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace kiv::test {

//! Payloads of "f:{json}" / "c:{json}" specs, encoded by gen_nsmd.py
std::vector<std::string> encodePayloads(const std::vector<std::string>& specs);
// Starts one encoder process per call, so many specs are cheaper to pass together to
// encodePayloads.
std::string encodePayload(const std::string& spec);

// Gives two lower-case digits per byte; empty input gives an empty string.
std::string toHex(const std::string& bytes);
std::string toHex(const Buffer& buffer);

//! A log entry for writeLog: an update record with a payload, or a delete
struct LogEntry {
  // Decides which field below is read; a Stamp uses neither.
  enum Kind { Update, Delete, Stamp } kind;
  // Holds the spec text, not encoded bytes: encoding happens when the log is written or appended
  // to.
  std::string payload; // Update
  uint64_t id = 0;     // Delete
};

// Does not check the spec, so one that the encoder rejects shows up as an exception from writeLog
// or appendLog.
LogEntry upd(const std::string& spec);
LogEntry del(uint64_t id);
LogEntry stamp();

//! Writes a log through gen_changelog.py; returns the record offsets
std::vector<uint64_t> writeLog(const std::string& path, uint16_t content,
                               const std::vector<LogEntry>& entries,
                               uint8_t userFlags = 0);
//! Appends records to an existing log through gen_changelog.py
void appendLog(const std::string& path, const std::vector<LogEntry>& entries);

//! Records every file event as text
class FileEventRecorder : public IFileMDChangeListener {
public:
  void fileMDChanged(Event* e) override;
  void fileMDRead(IFileMD* file) override;
  // Accepts any file and leaves no text behind, so checks do not show up in take().
  bool fileMDCheck(IFileMD*) override { return true; }
  // Writes the container id and then the signed size: id 3 with -100 reads "AddTree 3 -100".
  void AddTree(IContainerMD* c, int64_t dsize) override;
  void RemoveTree(IContainerMD* c, int64_t dsize) override;
  // Empties the list, so a second call returns just the events recorded since the first.
  std::vector<std::string> take();

  // Guards events. Both are public, so code that reads events directly must hold this while
  // callbacks may still arrive.
  std::mutex mtx;
  std::vector<std::string> events;
};

//! Records every directory event as text
class ContainerEventRecorder : public IContainerMDChangeListener {
public:
  void containerMDChanged(IContainerMD* obj, Action a) override;
  std::vector<std::string> take();

  std::mutex mtx;
  std::vector<std::string> events;
};

// Maps the lock interface onto a std::shared_mutex: several readers or one writer at a time. It is
// not recursive, so a thread that holds it in either mode must not lock it again, and must release
// it with the matching unlock.
class TestLock : public LockHandler {
public:
  void readLock() override { mtx.lock_shared(); }
  void writeLock() override { mtx.lock(); }
  void readUnLock() override { mtx.unlock_shared(); }
  void writeUnLock() override { mtx.unlock(); }
  std::shared_mutex mtx;
};

//! Sets an environment variable for the lifetime of the object
class ScopedEnv {
public:
  // A null value removes the variable for the object's lifetime, while "" sets it to empty. The
  // environment belongs to the whole process, so no other thread should be using it during
  // construction or destruction.
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();

private:
  std::string mName;
  // Tells a variable that was unset from one that was set to empty, since mOld is empty in both
  // cases.
  bool mHad = false;
  std::string mOld;
};

} // namespace kiv::test

namespace kiv::test {

//! In-memory file service for record tests: a map of records, listeners
class FakeFileSvc : public IFileMDSvc {
public:
  void initialize() override {}
  void configure(const ServiceConfig&) override {}
  void finalize() override {}
  MDFuture<IFileMDPtr> getFileMDFut(uint64_t id) override
  {
    // The lookup runs before the future is made, so a missing id throws from this call and not
    // from the future.
    return makeReadyMDFuture(getFileMD(id));
  }
  IFileMDPtr getFileMD(uint64_t id) override { return getFileMD(id, nullptr); }
  // The pointer argument is ignored and nothing is written through it.
  IFileMDPtr getFileMD(uint64_t id, uint64_t*) override
  {
    auto it = files.find(id);

    if (it == files.end()) {
      // Looking up with find keeps a miss from inserting a null entry, which getNumFiles would
      // count.
      throw MDException(ENOENT, "File #" + std::to_string(id) + " not found");
    }

    return it->second;
  }
  MDFuture<bool> hasFileMD(const FileIdentifier id) override
  {
    // Unlike the getters, answers false for an unknown id and does not throw.
    return makeReadyMDFuture(files.count(id.val) != 0);
  }
  bool dropCachedFileMD(FileIdentifier) override { return false; }
  IFileMDPtr createFile(uint64_t id = 0) override;
  void updateStore(IFileMD*) override {}
  // Drops the map's reference, which destroys the record if nobody else holds one, so obj may
  // dangle afterwards. An unknown id changes nothing, and listeners are not told.
  void removeFile(IFileMD* obj) override { files.erase(obj->getId()); }
  uint64_t getNumFiles() override { return files.size(); }
  void addChangeListener(IFileMDChangeListener* l) override
  {
    // Keeps a bare pointer that must outlive its use here; a listener added twice is called twice.
    listeners.push_back(l);
  }
  void notifyListeners(IFileMDChangeListener::Event* e) override
  {
    // Calls run on the caller's thread in the order of registration. A listener must not add
    // another from its callback, as growing the vector would invalidate this loop.
    for (auto* l : listeners) {
      l->fileMDChanged(e);
    }
  }
  void setQuotaStats(IQuotaStats*) override {}
  void setContMDService(IContainerMDSvc*) override {}
  void visit(IFileVisitor*) override {}
  uint64_t getFirstFreeId() override { return 0; }
  CacheStatistics getCacheStatistics() override { return {}; }
  void blacklistBelow(FileIdentifier) override {}

  std::map<uint64_t, IFileMDPtr> files;
  std::vector<IFileMDChangeListener*> listeners;
};

//! In-memory directory service for record tests
class FakeContSvc : public IContainerMDSvc {
public:
  void initialize() override {}
  void configure(const ServiceConfig&) override {}
  void finalize() override {}
  MDFuture<IContainerMDPtr> getContainerMDFut(uint64_t id) override
  {
    // As in the file service, a missing id throws here and the future never carries the error.
    return makeReadyMDFuture(getContainerMD(id));
  }
  IContainerMDPtr getContainerMD(uint64_t id) override
  {
    return getContainerMD(id, nullptr);
  }
  IContainerMDPtr getContainerMD(uint64_t id, uint64_t*) override
  {
    auto it = conts.find(id);

    if (it == conts.end()) {
      throw MDException(ENOENT, "Container #" + std::to_string(id) +
                        " not found");
    }

    return it->second;
  }
  bool dropCachedContainerMD(ContainerIdentifier) override { return false; }
  // Creates and stores nothing, so callers get null.
  IContainerMDPtr createContainer(uint64_t) override { return nullptr; }
  void updateStore(IContainerMD*) override {}
  // Leaves conts alone: the id still resolves and still counts afterwards.
  void removeContainer(IContainerMD*) override {}
  uint64_t getNumContainers() override { return conts.size(); }
  void addChangeListener(IContainerMDChangeListener* l) override
  {
    listeners.push_back(l);
  }
  void setQuotaStats(IQuotaStats*) override {}
  void notifyListeners(IContainerMD* obj,
                       IContainerMDChangeListener::Action a) override
  {
    for (auto* l : listeners) {
      l->containerMDChanged(obj, a);
    }
  }
  IContainerMDPtr getLostFoundContainer(const std::string&) override
  {
    return nullptr;
  }
  IContainerMDPtr createInParent(const std::string&, IContainerMD*) override
  {
    return nullptr;
  }
  void setFileMDService(IFileMDSvc*) override {}
  // The listener is not kept, so this service never calls it.
  void setContainerAccounting(IFileMDChangeListener*) override {}
  uint64_t getFirstFreeId() override { return 0; }
  CacheStatistics getCacheStatistics() override { return {}; }
  void blacklistBelow(ContainerIdentifier) override {}

  // Has to be filled from outside, since no method here adds to it. Lookups go by key and do not
  // compare it with the container's own id.
  std::map<uint64_t, IContainerMDPtr> conts;
  std::vector<IContainerMDChangeListener*> listeners;
};

} // namespace kiv::test
