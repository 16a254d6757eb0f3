//------------------------------------------------------------------------------
// Directory metadata service on the directory change log
//------------------------------------------------------------------------------
#include "namespace/ns_in_memory/ChangeLogContainerMDSvc.hh"
#include "common/ShellCmd.hh"
#include "namespace/interface/ContainerIterators.hh"
#include "namespace/ns_in_memory/BootProgress.hh"
#include "namespace/ns_in_memory/LogCompaction.hh"
#include "namespace/ns_in_memory/ContainerMD.hh"
#include "namespace/utils/Descriptor.hh"
#include "namespace/utils/Parallel.hh"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace kiv {

namespace {

// Callers rely on this never returning: code after a check such as it == end() uses the iterator
// without an else branch. Throwing copies the exception, and the copy constructor of MDException
// carries the streamed text over.
[[noreturn]] void
fail(int code, const std::string& message)
{
  MDException e(code);
  e.getMessage() << message;
  throw e;
}

//! errno as an error code; never 0, so that the error cannot read as success
int
currentErrno()
{
  return errno ? errno : EINVAL;
}

using compaction::payloadId;

// Prints a line only when BootProgress says one is due. With 200 items and a step of 2, item 1
// (0.5 > 0) prints 0%, item 4 (2.0 > 2) prints nothing and item 5 (2.5 > 2) prints 2%. The step
// advances on each due line, so parallel callers must hold a lock around the call.
void
printProgress(const char* label, BootProgress& progress, uint64_t done,
              bool longForm)
{
  // These stay unset unless due() returns true, so they must not be read before that check.
  unsigned pct;
  double estimate;
  uint64_t elapsed;

  if (!progress.due(done, pct, estimate, elapsed)) {
    return;
  }

  if (pct == 0) {
    fprintf(stderr, "PROGRESS [ %-64s ] %02u%% estimate none \n", label, pct);
  } else if (!longForm) {
    fprintf(stderr, "PROGRESS [ %-64s ] %02u%% estimate %3.02fs\n", label, pct,
            estimate);
  } else {
    fprintf(stderr, "PROGRESS [ %-64s ] %02u%% estimate %3.01fs [ %lus/%.0fs ] "
            "[%lu/%lu]\n", label, pct, estimate,
            static_cast<unsigned long>(elapsed), elapsed + estimate,
            static_cast<unsigned long>(done),
            static_cast<unsigned long>(progress.total()));
  }
}

//! Takes the owner's slave lock for writing for one scope
class SlaveWriteLock {
public:
  // A null lock is accepted and turns the guard into a no-op.
  explicit SlaveWriteLock(LockHandler* lock) : mLock(lock)
  {
    if (mLock) {
      mLock->writeLock();
    }
  }
  ~SlaveWriteLock()
  {
    if (mLock) {
      mLock->writeUnLock();
    }
  }
  // A copy would release the same lock a second time.
  SlaveWriteLock(const SlaveWriteLock&) = delete;
  SlaveWriteLock& operator=(const SlaveWriteLock&) = delete;

private:
  LockHandler* mLock;
};

using RecordData = compaction::Record;
using CompactingData = compaction::Data;

} // namespace

// Wraps text in single quotes for a shell command line. A single quote cannot be escaped inside
// such quotes, so each one closes the string, adds an escaped quote and opens it again: a'b
// becomes 'a'\''b'. Empty text gives '', which is still one argument.
std::string
shellQuote(const std::string& text)
{
  std::string out = "'";

  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }

  out += "'";
  return out;
}

//------------------------------------------------------------------------------
// Boot scanner
//------------------------------------------------------------------------------
bool
ChangeLogContainerMDSvc::ContainerMDScanner::processRecord(
  uint64_t offset, char type, const Buffer& buffer)
{
  // The scan keeps only the newest state of an id: a later update overwrites the entry, a delete
  // drops it. Only offsets are gathered here; the objects are loaded afterwards, so superseded
  // records are never deserialized into directories.
  if (type == UPDATE_RECORD_MAGIC || type == DELETE_RECORD_MAGIC) {
    uint64_t id = payloadId(buffer);

    if (type == UPDATE_RECORD_MAGIC) {
      DataInfo& info = pIdMap[id];
      info.logOffset = offset;
      info.ptr.reset();
      info.attached = false;
    } else {
      pIdMap.erase(id);
    }

    // Deleted ids count too, so that initialize() does not hand them out again. Updates of 5 and 9
    // followed by a delete of 9 leave only 5 in the map, but the largest id is 9 and the next free
    // one 10.
    pLargestId = std::max(pLargestId, id);
    return true;
  }

  if (type == COMPACT_STAMP_RECORD_MAGIC) {
    fprintf(stderr, "INFO     [ found directory compaction mark at offset=%lu ]\n",
            static_cast<unsigned long>(offset));
    // Only a slave gets false at the mark; a master reads on, and the records behind it go into
    // the same map.
    return !pSlaveMode;
  }

  return true;
}

//------------------------------------------------------------------------------
// Service
//------------------------------------------------------------------------------
ChangeLogContainerMDSvc::ChangeLogContainerMDSvc()
  : pChangeLog(new ChangeLogFile())
{
  pIdMap.rehash(16);
  pIdMap.max_load_factor(0.9f);
}

// The join is also needed for a follower that ended by itself on an error: its thread object stays
// joinable, and destroying a joinable std::thread terminates the process.
ChangeLogContainerMDSvc::~ChangeLogContainerMDSvc()
{
  // A follower still running would read freed memory: stop it first
  if (pFollowerThread.joinable()) {
    pFollowerStop = true;
    pFollowerThread.join();
  }

  delete pChangeLog;
}

// Reads the settings that initialize() works with, so it has to run first. Only a missing
// changelog_path is an error; unknown keys are ignored.
void
ChangeLogContainerMDSvc::configure(const ServiceConfig& config)
{
  auto it = config.find("changelog_path");

  if (it == config.end()) {
    fail(EINVAL, "changelog_path not specified");
  }

  pChangeLogPath = it->second;
  it = config.find("slave_mode");

  // Slave mode is only switched on here, never off: a later configure() without the key leaves it
  // set, whereas auto_repair falls back to false on each call. The poll interval is read in slave
  // mode only; strtol with base 0 also takes hexadecimal, and text that is not a number gives 0.
  if (it != config.end() && it->second == "true") {
    pSlaveMode = true;
    auto pit = config.find("poll_interval_us");

    if (pit != config.end()) {
      pSlavePoll = static_cast<int32_t>(strtol(pit->second.c_str(), nullptr, 0));
    }
  }

  pAutoRepair = false;
  it = config.find("auto_repair");

  if (it != config.end() && it->second == "true") {
    pAutoRepair = true;
  }
}

// The follower thread writes this position while other threads may ask for it through
// getFollowOffset(), hence the mutex on both sides.
void
ChangeLogContainerMDSvc::setFollowStart(uint64_t offset)
{
  std::lock_guard<std::mutex> lock(pFollowStartMutex);
  pFollowStart = offset;
}

uint64_t
ChangeLogContainerMDSvc::getFollowOffset()
{
  std::lock_guard<std::mutex> lock(pFollowStartMutex);
  return pFollowStart;
}

// Opens the log, scans it for the newest offset of each id, loads those records and then links the
// directories into a tree by their parent ids. The file service, and for a slave also the slave
// lock, must be set before. The loading has to be complete before the linking, because a parent
// can come later in the map than its child.
void
ChangeLogContainerMDSvc::initialize()
{
  if (!pFileSvc) {
    fail(EINVAL, "ContainerMDSvc: No FileMDSvc set!");
  }

  int flags = ChangeLogFile::Create | ChangeLogFile::Append;

  if (pSlaveMode) {
    if (!pSlaveLock) {
      fail(EINVAL, "ContainerMDSvc: slave lock not set");
    }

    flags = ChangeLogFile::ReadOnly;
  } else if (pReadOnlyLog) {
    flags = ChangeLogFile::ReadOnly;
  }

  pChangeLog->open(pChangeLogPath, flags, CONTAINER_LOG_MAGIC);
  // This start holds until a scan returns a later position.
  setFollowStart(8);

  // Without the compacted flag a slave loads nothing at boot: the map stays empty and the follower
  // builds the whole tree from the start offset through its commits.
  if (pSlaveMode && !(pChangeLog->getUserFlags() & LOG_FLAG_COMPACTED)) {
    return;
  }

  ContainerMDScanner scanner(pIdMap, pSlaveMode);
  pChangeLog->mmap();

  // The log must stay mapped for the scan and the loading only; both the normal path and the catch
  // block unmap it, and the error is passed on.
  try {
    setFollowStart(pChangeLog->scanAllRecords(&scanner, pAutoRepair));
    pFirstFreeId = scanner.getLargestId() + 1;
    time_t loadStart = time(nullptr);
    uint64_t total = pIdMap.size();
    unsigned n = std::thread::hardware_concurrency();

    // With fewer directories than threads each chunk would be 0 long and the last thread would do
    // all the work, so this falls back to the sequential loop. That loop also serves when the
    // number of threads is unknown, which the library reports as 0.
    if (total < n && n) {
      n = 0;
    }

    // The mere presence of the variable selects the parallel boot; its value is not looked at.
    if (!n || !getenv("KIV_NS_BOOT_PARALLEL")) {
      BootProgress progress(total);
      uint64_t done = 0;

      for (auto it = pIdMap.begin(); it != pIdMap.end(); ++it) {
        if (it->second.ptr) {
          continue;
        }

        loadContainer(it);
        ++done;
        printProgress("container-load", progress, done, false);
      }
    } else {
      fprintf(stderr, "INFO     [ doing parallel boot ]\n");
      uint64_t chunk = total / n;
      std::mutex mtx;
      uint64_t done = 0;
      BootProgress progress(total);
      Parallel::For(0, n, [&](int64_t i) {
        auto it = pIdMap.begin();
        std::advance(it, static_cast<int64_t>(i * chunk));
        // The last worker also takes the remainder: 10 directories on 4 threads give chunks of 2,
        // 2, 2 and 4. The ranges do not overlap and no worker inserts or erases, so each one may
        // fill in its own entries without a lock; the mutex covers only the counter and the
        // progress output.
        uint64_t count = (static_cast<unsigned>(i) == n - 1) ?
                         chunk + total % n : chunk;

        for (uint64_t k = 0; k < count; ++k, ++it) {
          {
            std::lock_guard<std::mutex> lock(mtx);
            ++done;
          }

          if (it->second.ptr) {
            continue;
          }

          loadContainer(it);
          std::lock_guard<std::mutex> lock(mtx);
          printProgress("container-load", progress, done, true);
        }
      });
    }

    pChangeLog->munmap();
    fprintf(stderr, "ALERT    [ %-64s ] finished in %ds\n", "container-load",
            static_cast<int>(time(nullptr)) - static_cast<int>(loadStart));
  } catch (...) {
    pChangeLog->munmap();
    throw;
  }

  // Rebuild the tree from the parent ids
  ContainerList orphans;
  ContainerList nameConflicts;
  BootProgress progress(pIdMap.size());
  time_t attachStart = time(nullptr);
  uint64_t done = 0;

  for (auto it = pIdMap.begin(); it != pIdMap.end(); ++it) {
    ++done;

    // The recursion in recreateContainer() may have dealt with this entry already as the parent of
    // another one.
    if (it->second.attached) {
      continue;
    }

    recreateContainer(it, orphans, nameConflicts);

    if (it->second.ptr) {
      notifyListeners(it->second.ptr.get(),
                      IContainerMDChangeListener::MTimeChange);
    }

    printProgress("container-create", progress, done, true);
  }

  fprintf(stderr, "ALERT    [ %-64s ] finished in %ds\n", "container-attach",
          static_cast<int>(time(nullptr)) - static_cast<int>(attachStart));

  // A slave leaves broken directories alone, since the repair creates directories and stores
  // records while its log is open read-only. On a master both calls run even with empty lists, so
  // lost+found and its two subdirectories exist after every complete boot.
  if (!pSlaveMode) {
    attachBroken(getLostFoundContainer("orphans").get(), orphans);
    attachBroken(getLostFoundContainer("name_conflicts").get(), nameConflicts);
  }
}

// The object starts with id 0 and takes its real id from the record. Entries are changed through
// value() of the iterator; it->second serves for reading.
void
ChangeLogContainerMDSvc::loadContainer(IdMap::iterator& it)
{
  Buffer buffer(512);
  pChangeLog->readRecord(it->second.logOffset, buffer, false);
  auto cont = std::make_shared<ContainerMD>(0, pFileSvc, this);
  cont->deserialize(buffer);
  it.value().ptr = cont;
}

// Links one loaded directory to its parent. A directory whose parent is not in the map, or has no
// object even after the recursive call, goes to the orphans, which initialize() places under
// lost+found.
void
ChangeLogContainerMDSvc::recreateContainer(IdMap::iterator& it,
    ContainerList& orphans,
    ContainerList& nameConflicts)
{
  IContainerMDPtr cont = it->second.ptr;
  // Set before any early return, so that the loop in initialize() does not process the entry
  // twice.
  it.value().attached = true;

  if (!cont) {
    return; // nothing loaded: nothing to place
  }

  uint64_t id = cont->getId();
  uint64_t parentId = cont->getParentId();

  if (id == parentId) {
    return; // the root is its own parent
  }

  auto pit = pIdMap.find(parentId);

  if (pit == pIdMap.end()) {
    orphans.push_back(cont);
    return;
  }

  if (!pit->second.ptr) {
    recreateContainer(pit, orphans, nameConflicts);
  }

  IContainerMDPtr parent = pit->second.ptr;

  if (!parent) {
    orphans.push_back(cont);
    return;
  }

  std::string name = cont->getName();

  if (parent->findContainer(name)) {
    nameConflicts.push_back(cont);
  }

  parent->addContainer(cont.get());
}

// Sorts the directories into subdirectories named after the parent id they carry, and adds their
// own id to the name so that equal names do not clash. An orphan "run" with id 12 and parent 7
// ends up as 7/run.12 below the given directory.
void
ChangeLogContainerMDSvc::attachBroken(IContainerMD* parent,
                                      ContainerList& broken)
{
  for (auto& cont : broken) {
    std::string key = std::to_string(cont->getParentId());
    IContainerMDPtr target = parent->findContainer(key);

    if (!target) {
      target = createInParent(key, parent);
    }

    cont->setName(cont->getName() + "." + std::to_string(cont->getId()));
    target->addContainer(cont.get());
  }
}

IContainerMDPtr
ChangeLogContainerMDSvc::getLostFound()
{
  IContainerMDPtr root;

  // An unknown id makes getContainerMD() throw. Here that only means there is no root yet, so the
  // error is swallowed and a root is created below.
  try {
    root = getContainerMD(1);
  } catch (MDException&) {
  }

  if (!root) {
    // The new root takes the next free id and becomes its own parent, which is how
    // recreateContainer() recognizes a root. It is stored at once so that the next boot finds it
    // in the log.
    root = createContainer(0);
    root->setParentId(root->getId());
    updateStore(root.get());
  }

  IContainerMDPtr lostFound = root->findContainer("lost+found");

  if (!lostFound) {
    lostFound = createInParent("lost+found", root.get());
  }

  return lostFound;
}

IContainerMDPtr
ChangeLogContainerMDSvc::getLostFoundContainer(const std::string& name)
{
  IContainerMDPtr lostFound = getLostFound();

  if (name.empty()) {
    return lostFound;
  }

  IContainerMDPtr cont = lostFound->findContainer(name);

  if (!cont) {
    cont = createInParent(name, lostFound.get());
  }

  return cont;
}

// The record is written last, so that it holds the name and whatever attaching to the parent has
// changed.
IContainerMDPtr
ChangeLogContainerMDSvc::createInParent(const std::string& name,
                                        IContainerMD* parent)
{
  IContainerMDPtr cont = createContainer(0);
  cont->setName(name);
  parent->addContainer(cont.get());
  updateStore(cont.get());
  return cont;
}

// Drops the service's references only; a directory still held by a caller through its shared
// pointer lives on.
void
ChangeLogContainerMDSvc::finalize()
{
  pChangeLog->close();
  std::unique_lock<RWLock> lock(pIdMapMutex);

  for (auto it = pIdMap.begin(); it != pIdMap.end(); ++it) {
    it.value().ptr.reset();
  }

  pIdMap.clear();
}

MDFuture<IContainerMDPtr>
ChangeLogContainerMDSvc::getContainerMDFut(uint64_t id)
{
  return makeReadyMDFuture(getContainerMD(id));
}

IContainerMDPtr
ChangeLogContainerMDSvc::getContainerMD(uint64_t id)
{
  return getContainerMD(id, nullptr);
}

// An unknown id throws ENOENT instead of returning null. The clock is 0 for a directory that was
// created but not stored yet.
IContainerMDPtr
ChangeLogContainerMDSvc::getContainerMD(uint64_t id, uint64_t* clock)
{
  std::shared_lock<RWLock> lock(pIdMapMutex);
  auto it = pIdMap.find(id);

  if (it == pIdMap.end()) {
    fail(ENOENT, "Container #" + std::to_string(id) + " not found");
  }

  if (clock) {
    *clock = it->second.logOffset;
  }

  return it->second.ptr;
}

// Creates the directory in memory only; nothing reaches the log until updateStore(). An explicit
// id must be unused and moves the free id past itself: with 10 as the next free id, asking for 20
// makes it 21, while asking for 5 leaves it at 10.
IContainerMDPtr
ChangeLogContainerMDSvc::createContainer(uint64_t id)
{
  std::unique_lock<RWLock> lock(pIdMapMutex);

  if (id) {
    if (pIdMap.find(id) != pIdMap.end()) {
      fail(EEXIST, "Container #" + std::to_string(id) + " exists");
    }

    if (pFirstFreeId <= id) {
      pFirstFreeId = id + 1;
    }
  } else {
    id = pFirstFreeId++;
  }

  auto cont = std::make_shared<ContainerMD>(id, pFileSvc, this);
  // Offset 0 marks an entry without a log record; compactPrepare() skips such entries.
  pIdMap.insert(std::make_pair(id, DataInfo(0, cont)));
  return cont;
}

// Appends the full state as a new record and points the map entry at it; older records of the id
// stay in the log until a compaction. The map lock is not held while the record is written or the
// listeners run, so a listener may look up directories through this service.
void
ChangeLogContainerMDSvc::updateStore(IContainerMD* obj)
{
  uint64_t id = obj->getId();
  {
    std::shared_lock<RWLock> lock(pIdMapMutex);

    if (pIdMap.find(id) == pIdMap.end()) {
      fail(ENOENT, "Container #" + std::to_string(id) + " not found. " +
           "The object was not created in this store!");
    }
  }
  Buffer buffer(512);
  obj->serialize(buffer);
  uint64_t offset = pChangeLog->storeRecord(UPDATE_RECORD_MAGIC, buffer);
  {
    std::unique_lock<RWLock> lock(pIdMapMutex);
    auto it = pIdMap.find(id);

    // The entry may have been removed while the lock was released for the write, so it is looked
    // up again and not recreated.
    if (it != pIdMap.end()) {
      it.value().logOffset = offset;
    }
  }
  notifyListeners(obj, IContainerMDChangeListener::Updated);
}

void
ChangeLogContainerMDSvc::removeContainer(IContainerMD* obj)
{
  removeContainer(obj->getId());
}

// Logs the deletion, tells the listeners and only then erases the entry, so listeners can still
// find the id. The local pointer keeps the object alive throughout. Neither the parent's entry nor
// any children are handled here; that is up to the caller.
void
ChangeLogContainerMDSvc::removeContainer(uint64_t id)
{
  IContainerMDPtr cont;
  {
    std::shared_lock<RWLock> lock(pIdMapMutex);
    auto it = pIdMap.find(id);

    if (it == pIdMap.end()) {
      fail(ENOENT, "Container #" + std::to_string(id) + " not found. " +
           "The object was not created in this store!");
    }

    cont = it->second.ptr;
  }
  Buffer buffer(512);
  // The payload of a delete record is just the id, which the scanner and the follower read back
  // with payloadId().
  buffer.putData(&id, sizeof(id));
  pChangeLog->storeRecord(DELETE_RECORD_MAGIC, buffer);

  if (cont) {
    notifyListeners(cont.get(), IContainerMDChangeListener::Deleted);
  }

  std::unique_lock<RWLock> lock(pIdMapMutex);
  pIdMap.erase(id);
}

// The pointer is stored without taking ownership, so the listener must outlive its use here. A
// listener added twice is called twice.
void
ChangeLogContainerMDSvc::addChangeListener(IContainerMDChangeListener* listener)
{
  pListeners.push_back(listener);
}

void
ChangeLogContainerMDSvc::notifyListeners(IContainerMD* obj,
    IContainerMDChangeListener::Action a)
{
  for (auto* listener : pListeners) {
    listener->containerMDChanged(obj, a);
  }
}

void
ChangeLogContainerMDSvc::makeReadOnly()
{
  pChangeLog->close();
  pChangeLog->open(pChangeLogPath, ChangeLogFile::ReadOnly,
                   CONTAINER_LOG_MAGIC);
}

std::vector<std::string>
ChangeLogContainerMDSvc::getWarningMessages()
{
  auto list = pChangeLog->getWarningMessages();
  return std::vector<std::string>(list.begin(), list.end());
}

void
ChangeLogContainerMDSvc::clearWarningMessages()
{
  pChangeLog->clearWarningMessages();
}

//------------------------------------------------------------------------------
// Compaction
//------------------------------------------------------------------------------
void*
ChangeLogContainerMDSvc::compactPrepare(const std::string& newLogFileName)
{
  auto data = std::make_unique<CompactingData>();
  data->newLog = new ChangeLogFile();
  data->newLog->open(newLogFileName, ChangeLogFile::Create, CONTAINER_LOG_MAGIC);
  data->logFileName = newLogFileName;
  data->originalLog = pChangeLog;
  // Taken before the map is read. A record written in between may then appear both in the list and
  // in the tail scan, which is harmless as the tail wins in compactCommit(); in the opposite order
  // it could be missed by both.
  data->newRecord = pChangeLog->getNextOffset();
  std::shared_lock<RWLock> lock(pIdMapMutex);

  for (auto it = pIdMap.begin(); it != pIdMap.end(); ++it) {
    if (it->second.logOffset == 0) {
      fprintf(stderr, "WARNING: skipping record %lu in compaction\n",
              static_cast<unsigned long>(it->first));
      continue;
    }

    data->records.push_back(RecordData{it->second.logOffset, 0,
                            it->first});
  }

  return data.release();
}

void
ChangeLogContainerMDSvc::compact(void*& compactingData)
{
  compaction::copyLiveRecords(compactingData);
}

// Brings the new log up to date with the records written since compactPrepare(), moves the map to
// the new offsets and puts the new log into service. The compacting data is freed both on success
// and when the scan throws an MDException, so the caller must not use the pointer again.
void
ChangeLogContainerMDSvc::compactCommit(void* compactingData, bool autorepair)
{
  auto* data = static_cast<CompactingData*>(compactingData);

  if (!data) {
    fail(EINVAL, "Compacting data incorrect");
  }

  std::map<uint64_t, RecordData> updates;

  try {
    compaction::UpdateHandler handler(updates, data->newLog);
    data->originalLog->scanAllRecordsAtOffset(&handler, data->newRecord,
        autorepair);
  } catch (MDException&) {
    data->newLog->close();
    delete data;
    throw;
  }

  std::unique_lock<RWLock> mapLock(pIdMapMutex);

  for (const auto& rec : data->records) {
    auto it = pIdMap.find(rec.id);

    // Only entries that have not changed since the preparation take the copied offset. If id 7 was
    // at 100 and was copied to 40, it moves to 40; if it has since been stored again at 900, the
    // offsets differ and the loop below sets its position from the tail scan.
    if (it != pIdMap.end() && it->second.logOffset == rec.offset) {
      it.value().logOffset = rec.newOffset;
    }
  }

  for (const auto& [id, rec] : updates) {
    auto it = pIdMap.find(id);

    // An id removed in the meantime is not brought back.
    if (it != pIdMap.end()) {
      it.value().logOffset = rec.newOffset;
    }
  }

  mapLock.unlock();
  ChangeLogFile* old = pChangeLog;
  pChangeLog = data->newLog;
  // The new log now belongs to the service, so the data must no longer refer to it when it is
  // deleted.
  data->newLog = nullptr;
  pChangeLog->addCompactionMark();
  pChangeLogPath = data->logFileName;
  old->close();
  delete old;
  delete data;
}

//------------------------------------------------------------------------------
// Following and promotion
//------------------------------------------------------------------------------
void
ChangeLogContainerMDSvc::startSlave()
{
  if (!pSlaveMode) {
    fail(currentErrno(), "ContainerMDSvc: not in slave mode");
  }

  if (pSlaveStarted) {
    fail(EBUSY, "ContainerMDSvc: the slave follower is already started");
  }

  // Both flags must be reset before the thread starts, or a stop left from an earlier run would
  // end the new follower at once.
  pFollowerStop = false;
  pFollowerFailed = false;

  try {
    pFollowerThread = std::thread(&ChangeLogContainerMDSvc::followerThread,
                                  this);
  } catch (std::system_error& e) {
    int code = e.code().value();
    fail(code, std::string("ContainerMDSvc: unable to start the slave "
                           "follower: ") + strerror(code));
  }

  pSlaveStarted = true;
}

// Ends slave mode for good: the mode flag is cleared, so startSlave() fails until configure() sets
// it again. It also works after the follower has failed, since the started flag is still set and
// the finished thread still has to be joined.
void
ChangeLogContainerMDSvc::stopSlave()
{
  if (!pSlaveMode) {
    fail(currentErrno(), "ContainerMDSvc: not in slave mode");
  }

  if (!pSlaveStarted) {
    fail(currentErrno(), "ContainerMDSvc: the slave follower is not started");
  }

  // The follower reads this only at the top of its loop, so the join can take as long as the
  // current batch plus one wait.
  pFollowerStop = true;

  try {
    pFollowerThread.join();
  } catch (std::system_error& e) {
    int code = e.code().value();
    fail(code, std::string("ContainerMDSvc: unable to join the slave "
                           "follower: ") + strerror(code));
  }

  pFollowerThread = std::thread();
  pSlaveMode = false;
  pSlaveStarted = false;
  pFollowerDeletions.clear();
}

// Reads a batch of records into the follower, applies it with commit(), publishes the new position
// and waits for more. The position is set after the commit, so that at this point the tree already
// contains the batch. An error ends the thread for good; it is kept as a warning of the log and in
// the failure flag, as an exception leaving the thread function would terminate the process.
void
ChangeLogContainerMDSvc::followerThread(ChangeLogContainerMDSvc* svc)
{
  ThreadUtils::blockAIOSignals();
  uint64_t offset = svc->getFollowOffset();
  ChangeLogFile* log = svc->pChangeLog;
  uint32_t poll = static_cast<uint32_t>(svc->pSlavePoll);
  ContainerMDFollower follower(svc);

  // A stop request takes effect only between two batches, never inside one
  while (!svc->pFollowerStop) {
    try {
      // If follow() throws, the assignment does not happen and the message below names the start
      // of the failed batch.
      offset = log->follow(&follower, offset);
      follower.commit();
      svc->setFollowStart(offset);
      log->wait(poll);
    } catch (std::exception& e) {
      std::string msg = std::string("error: directory follower stopped at "
                                    "offset ") + std::to_string(offset) +
                        ": " + e.what();
      fprintf(stderr, "%s\n", msg.c_str());
      log->addWarningMessage(msg);
      svc->pFollowerFailed = true;
      return;
    }
  }
}

// Turns a slave into a master: the log is renamed to the new path, the follower stopped and the
// log reopened for appending. The service must be a running slave, because stopSlave() throws
// otherwise. Of the configuration only changelog_path is read.
void
ChangeLogContainerMDSvc::slave2Master(ServiceConfig& config)
{
  auto it = config.find("changelog_path");

  if (it == config.end()) {
    fail(EINVAL, "changelog_path not specified");
  }

  std::string newPath = it->second;
  std::string oldPath = pChangeLogPath;

  if (newPath == oldPath) {
    fail(EINVAL, "changelog_path must differ from the original "
         "changelog_path");
  }

  // The rename takes the log away from its old path. With this variable set, a copy is made
  // beforehand under .tmp and moved to the old path afterwards, so that a file remains there.
  bool keepCopy = getenv("KIV_MGM_CP_ON_FAILOVER") != nullptr;

  if (keepCopy) {
    common::ShellCmd cmd("cp -f " + shellQuote(oldPath) + " " +
                         shellQuote(oldPath + ".tmp"));
    common::cmd_status st = cmd.wait(1800);

    // A command killed at its time limit did not copy anything
    if (!st.exited || st.exit_code != 0) {
      fail(EIO, "Failed to copy the current change log file <" + oldPath + ">");
    }
  }

  pChangeLogPath = newPath;

  // An open file stays usable through its descriptor when it is renamed, so the follower can still
  // be running here.
  if (rename(oldPath.c_str(), newPath.c_str())) {
    fail(EINVAL, "Failed to rename changelog file from <" + oldPath +
         "> to <" + newPath + ">");
  }

  if (keepCopy && rename((oldPath + ".tmp").c_str(), oldPath.c_str())) {
    fail(EINVAL, "Failed to rename changelog file from <" + oldPath + ".tmp" +
         "> to <" + oldPath + ">");
  }

  stopSlave();
  pChangeLog->close();
  pChangeLog->open(newPath, ChangeLogFile::Create | ChangeLogFile::Append,
                   CONTAINER_LOG_MAGIC);
}

//------------------------------------------------------------------------------
// Follower
//------------------------------------------------------------------------------
ContainerMDFollower::ContainerMDFollower(ChangeLogContainerMDSvc* contSvc)
  : pContSvc(contSvc), pFileSvc(contSvc->pFileSvc),
    pQuotaStats(contSvc->pQuotaStats),
    pContainerAccounting(contSvc->pContainerAccounting)
{
}

// Only collects; the tree is changed in commit(). An id is never in both collections: an update
// cancels a pending deletion and a deletion drops a pending update. Several updates of one id
// within a batch leave just the last one to apply.
bool
ContainerMDFollower::processRecord(uint64_t offset, char type,
                                   const Buffer& buffer)
{
  if (type == UPDATE_RECORD_MAGIC) {
    auto cont = std::make_shared<ContainerMD>(0, pFileSvc, pContSvc);
    // The reader only reads; the follow hands out a read-only buffer
    cont->deserialize(const_cast<Buffer&>(buffer));
    uint64_t id = cont->getId();
    pUpdated[id] = DataInfo{offset, cont};

    // Keeps the free id above all ids seen, so that after a promotion new directories do not
    // collide: with 40 as the next free id, a record of id 41 moves it to 42.
    if (id >= pContSvc->pFirstFreeId) {
      pContSvc->pFirstFreeId = id + 1;
    }

    pDeleted.erase(id);
  } else if (type == DELETE_RECORD_MAGIC) {
    uint64_t id = payloadId(buffer);
    pUpdated.erase(id);
    pDeleted.insert(id);
  }

  return true;
}

void
ContainerMDFollower::publishOffset(uint64_t offset)
{
  pContSvc->setFollowStart(offset);
}

// Walks up the parent ids to the nearest directory with the quota flag, starting with the given
// one. Id 1 ends the walk, and the root counts only if it has the flag itself. The lookups take
// the map lock for reading, so callers must not hold it for writing.
IQuotaNode*
ContainerMDFollower::getQuotaNode(IContainerMD* container)
{
  if (!container || !pQuotaStats) {
    return nullptr;
  }

  IContainerMD* cur = container;
  IContainerMDPtr hold;

  // A damaged tree (a cycle) or a chain deeper than the walk's limit ends
  // the walk without a node
  for (unsigned level = 1; cur->getId() != 1 &&
       !(cur->getFlags() & QUOTA_NODE_FLAG); ++level) {
    uint64_t parentId = cur->getParentId();

    if (parentId == cur->getId() || level >= QUOTA_WALK_MAX_LEVELS) {
      return nullptr;
    }

    hold = pContSvc->getContainerMD(parentId);

    if (!hold) {
      return nullptr;
    }

    // The shared pointer in hold keeps the current directory alive while the raw pointer is in
    // use.
    cur = hold.get();
  }

  if (!(cur->getFlags() & QUOTA_NODE_FLAG)) {
    return nullptr;
  }

  IQuotaNode* node = pQuotaStats->getQuotaNode(cur->getId());

  if (!node) {
    node = pQuotaStats->registerNewNode(cur->getId());
  }

  return node;
}

namespace {

//! The file of that name in a directory, or none when the file service
//! does not know it
IFileMDPtr
findFileQuietly(IContainerMD* cont, const std::string& name)
{
  try {
    return cont->findFile(name);
  } catch (MDException&) {
    return nullptr;
  }
}

} // namespace

// Applies the collected batch under the owner's write lock, deletions first and then updates. The
// map lock is taken only around each change of the map, because getQuotaNode() and possibly
// listeners look up directories and would block on it.
void
ContainerMDFollower::commit()
{
  SlaveWriteLock lock(pContSvc->pSlaveLock);
  auto& idMap = pContSvc->pIdMap;
  // Phase 1: deletions of directories that are empty by now
  std::vector<uint64_t> done;

  for (uint64_t id : pDeleted) {
    auto it = idMap.find(id);

    if (it == idMap.end()) {
      pContSvc->pFollowerDeletions.insert(id);
      done.push_back(id);
      continue;
    }

    IContainerMDPtr cont = it->second.ptr;

    // A directory can be deleted before its contents are, so it stays pending until its files and
    // subdirectories are gone.
    if (cont && (cont->getNumContainers() || cont->getNumFiles())) {
      continue; // waits for a later commit
    }

    if (cont) {
      auto pit = idMap.find(cont->getParentId());

      if (pit != idMap.end() && pit->second.ptr) {
        std::string name = cont->getName();
        IContainerMDPtr found = pit->second.ptr->findContainer(name);

        // Another directory may have taken the name while this deletion was pending; the parent's
        // entry is removed only if it is still this very object.
        if (found.get() == cont.get()) {
          pit->second.ptr->removeContainer(name);
        }
      }
    }

    {
      std::unique_lock<RWLock> mapLock(pContSvc->pIdMapMutex);
      it.value().ptr.reset();
      idMap.erase(id);
    }
    pContSvc->pFollowerDeletions.insert(id);
    done.push_back(id);
  }

  // Erased in a second pass, because erasing from the set inside the loop over it would invalidate
  // the loop's iterator.
  for (uint64_t id : done) {
    pDeleted.erase(id);
  }

  // Phase 2: updates, creations, renames and moves
  for (auto& [id, info] : pUpdated) {
    IContainerMDPtr upd = info.ptr;
    auto it = idMap.find(id);

    if (it == idMap.end()) {
      ChangeLogContainerMDSvc::DataInfo entry(info.logOffset, upd);
      {
        std::unique_lock<RWLock> mapLock(pContSvc->pIdMapMutex);
        idMap.insert(std::make_pair(id, entry));
      }
      auto pit = idMap.find(upd->getParentId());

      if (pit != idMap.end() && pit->second.ptr) {
        pit->second.ptr->addContainer(upd.get());
        pContSvc->notifyListeners(upd.get(),
                                  IContainerMDChangeListener::MTimeChange);
      }

      continue;
    }

    IContainerMDPtr cur = it->second.ptr;
    // The assignment further down needs the concrete type on both sides. A failed cast ends the
    // whole process, not just the follower.
    auto* curCM = dynamic_cast<ContainerMD*>(cur.get());
    auto* updCM = dynamic_cast<ContainerMD*>(upd.get());

    if (!curCM || !updCM) {
      fprintf(stderr, "error: ContainerMD dynamic cast failed\n");
      exit(1);
    }

    uint64_t curParent = cur->getParentId();
    uint64_t updParent = upd->getParentId();
    std::string curName = cur->getName();
    std::string updName = upd->getName();

    // Same place and same name: the new state is copied into the existing object, so pointers held
    // elsewhere, including the one in the map, stay valid.
    if (curParent == updParent && curName == updName) {
      *curCM = *updCM;
      {
        std::unique_lock<RWLock> mapLock(pContSvc->pIdMapMutex);
        it.value().logOffset = info.logOffset;
      }
      pContSvc->notifyListeners(cur.get(),
                                IContainerMDChangeListener::MTimeChange);
    } else if (curParent == updParent) {
      auto pit = idMap.find(curParent);

      if (pit != idMap.end() && pit->second.ptr) {
        IContainerMDPtr parent = pit->second.ptr;
        // A rename swaps objects. The old name has to leave the parent first, then the new object
        // takes over the children, is attached under its new name and replaces the old one in the
        // map.
        parent->removeContainer(curName);
        upd->InheritChildren(*cur);
        parent->addContainer(upd.get());
        pContSvc->notifyListeners(parent.get(),
                                  IContainerMDChangeListener::MTimeChange);
        std::unique_lock<RWLock> mapLock(pContSvc->pIdMapMutex);
        it = idMap.find(id);
        it.value() = ChangeLogContainerMDSvc::DataInfo(info.logOffset, upd);
      }
    } else {
      auto oit = idMap.find(curParent);
      auto nit = idMap.find(updParent);

      if (oit == idMap.end() || nit == idMap.end() || !oit->second.ptr ||
          !nit->second.ptr) {
        continue;
      }

      IContainerMDPtr oldParent = oit->second.ptr;
      IContainerMDPtr newParent = nit->second.ptr;
      // Read before anything is changed, so that the same amount leaves the old parent and reaches
      // the new one.
      int64_t treeSize = static_cast<int64_t>(cur->getTreeSize());
      // The subtree, level by level; its files leave their quota node
      std::vector<std::vector<IContainerMDPtr>> levels{{cur}};

      // Collects the moved subtree breadth first: level 0 is the directory itself, level 1 its
      // subdirectories, and so on until a level is empty. The files must leave their quota nodes
      // now, because getQuotaNode() follows the parent ids and would find the new node once the
      // move is done.
      for (size_t lvl = 0; lvl < levels.size(); ++lvl) {
        // The next level is gathered apart and appended only after the inner loop, as growing the
        // outer vector may move the level being read.
        std::vector<IContainerMDPtr> next;

        for (auto& rec : levels[lvl]) {
          if (pQuotaStats) {
            IQuotaNode* node = getQuotaNode(rec.get());

            for (FileMapIterator fit(rec); fit.valid(); fit.next()) {
              IFileMDPtr file = findFileQuietly(rec.get(), fit.key());

              if (node && file) {
                node->removeFile(file.get());
              }
            }
          }

          for (ContainerMapIterator cit(rec); cit.valid(); cit.next()) {
            IContainerMDPtr sub = rec->findContainer(cit.key());

            if (sub) {
              next.push_back(sub);
            }
          }
        }

        if (next.empty()) {
          break;
        }

        levels.push_back(std::move(next));
      }

      // Detached under the old name, before the assignment brings in the new name and parent.
      oldParent->removeContainer(curName);
      *curCM = *updCM;
      {
        std::unique_lock<RWLock> mapLock(pContSvc->pIdMapMutex);
        it = idMap.find(id);
        it.value().logOffset = info.logOffset;
      }
      newParent->addContainer(cur.get());

      // The same walk would now lead to the new location, so the files are charged to the quota
      // node responsible there. A file that the file service does not know is skipped, as it was
      // in the removal.
      for (auto& level : levels) {
        for (auto& rec : level) {
          IQuotaNode* node = getQuotaNode(rec.get());

          if (!node) {
            continue;
          }

          for (FileMapIterator fit(rec); fit.valid(); fit.next()) {
            IFileMDPtr file = findFileQuietly(rec.get(), fit.key());

            if (file) {
              node->addFile(file.get());
            }
          }
        }
      }

      if (pContainerAccounting) {
        pContainerAccounting->AddTree(newParent.get(), treeSize);
        pContainerAccounting->RemoveTree(oldParent.get(), treeSize);
      }
    }
  }

  // The updates are finished, whereas deletions of directories that are not empty yet remain for a
  // later commit.
  pUpdated.clear();
}

} // namespace kiv
