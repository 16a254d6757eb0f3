//------------------------------------------------------------------------------
// File metadata service on the file change log
//------------------------------------------------------------------------------
#include "namespace/ns_in_memory/ChangeLogFileMDSvc.hh"
#include "common/ShellCmd.hh"
#include "namespace/ns_in_memory/BootProgress.hh"
#include "namespace/ns_in_memory/LogCompaction.hh"
#include "namespace/ns_in_memory/ContainerMD.hh"
#include "namespace/ns_in_memory/FileMD.hh"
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

// The code ends up in the exception, so callers can tell a missing file (ENOENT) from a bad setup
// (EINVAL) without reading the text.
[[noreturn]] void
fileSvcFail(int code, const std::string& message)
{
  MDException e(code);
  e.getMessage() << message;
  throw e;
}

//! errno as an error code; never 0, so that the error cannot read as success
int
fileSvcErrno()
{
  return errno ? errno : EINVAL;
}

using compaction::payloadId;

//! Progress lines of the file boot ("load") and of visit ("scan")
void
printFileProgress(const char* kind, const char* label, BootProgress& progress,
              uint64_t done, bool twoBlanks)
{
  // These three are filled in by due(), so they may be read only once it has returned true.
  unsigned pct;
  double estimate;
  uint64_t elapsed;

  if (!progress.due(done, pct, estimate, elapsed)) {
    return;
  }

  // At 0 percent there is no rate to extrapolate from, so the line says "none". Later lines print
  // elapsed time against the expected total: 10 s elapsed with an estimate of 30 s left shows as [
  // 10s/40s ].
  if (pct == 0) {
    fprintf(stderr, "PROGRESS [ %s %-64s ] %02u%% estimate none \n", kind, label,
            pct);
  } else {
    fprintf(stderr, twoBlanks ?
            "PROGRESS [ %s %-64s ] %02u%% estimate %3.01fs  [ %lus/%.0fs ] "
            "[%lu/%lu]\n" :
            "PROGRESS [ %s %-64s ] %02u%% estimate %3.01fs [ %lus/%.0fs ] "
            "[%lu/%lu]\n", kind, label, pct, estimate,
            static_cast<unsigned long>(elapsed), elapsed + estimate,
            static_cast<unsigned long>(done),
            static_cast<unsigned long>(progress.total()));
  }
}

// Holds the slave write lock for a scope, so that it is also released when an exception leaves the
// scope. A null lock is accepted and means no locking.
class FileSlaveWriteLock {
public:
  explicit FileSlaveWriteLock(LockHandler* lock) : mLock(lock)
  {
    if (mLock) {
      mLock->writeLock();
    }
  }
  ~FileSlaveWriteLock()
  {
    if (mLock) {
      mLock->writeUnLock();
    }
  }
  FileSlaveWriteLock(const FileSlaveWriteLock&) = delete;
  FileSlaveWriteLock& operator=(const FileSlaveWriteLock&) = delete;

private:
  LockHandler* mLock;
};

using RecordData = compaction::Record;
using CompactingData = compaction::Data;

// Turns "no such name" into null whether findFile returns null or throws, so that the follower can
// treat a missing entry as a normal case.
IFileMDPtr
fileFindQuietly(IContainerMD* cont, const std::string& name)
{
  try {
    return cont->findFile(name);
  } catch (MDException&) {
    return nullptr;
  }
}

} // namespace

//------------------------------------------------------------------------------
// Boot scanner
//------------------------------------------------------------------------------
bool
ChangeLogFileMDSvc::FileMDScanner::processRecord(uint64_t offset, char type,
    const Buffer& buffer)
{
  // Replays the log into the id map: an update replaces what an earlier one left and a deletion
  // drops the entry, so only the last state of each file survives. With updates of file 7 at
  // offsets 8 and 200, the entry ends up with logOffset 200 and the second payload.
  if (type == UPDATE_RECORD_MAGIC || type == DELETE_RECORD_MAGIC) {
    uint64_t id = payloadId(buffer);

    if (type == UPDATE_RECORD_MAGIC) {
      DataInfo& info = pIdMap[id];
      info.logOffset = offset;

      // The entry owns a copy of the payload, since the scan's buffer is valid only during this
      // call. A later update of the same file reuses the copy's buffer; loadEntry frees it.
      if (!info.buffer) {
        info.buffer = new Buffer(buffer.getSize());
      }

      info.buffer->clear();
      info.buffer->putData(buffer.getDataPtr(), buffer.getSize());
    } else {
      auto it = pIdMap.find(id);

      if (it != pIdMap.end()) {
        delete it->second.buffer;
        pIdMap.erase(it);
      }
    }

    // Deleted ids count too, so that initialize does not hand out the id of a removed file again.
    // If file 9 was the highest and is deleted, the next free id is still 10.
    pLargestId = std::max(pLargestId, id);
    return true;
  }

  if (type == COMPACT_STAMP_RECORD_MAGIC) {
    fprintf(stderr, "INFO     [ found file compaction mark at offset=%lu ] \n",
            static_cast<unsigned long>(offset));
    // A slave stops its boot scan at the mark and leaves the records behind it to the follower. A
    // master reads on to the end of the log.
    return !pSlaveMode;
  }

  return true;
}

//------------------------------------------------------------------------------
// Service
//------------------------------------------------------------------------------
ChangeLogFileMDSvc::ChangeLogFileMDSvc() : pChangeLog(new ChangeLogFile())
{
  pIdMap.rehash(16);
  pIdMap.max_load_factor(0.9f);
}

// The follower works on the id map and the log, so it has to be joined before either is torn down.
// Destroying a joinable std::thread would also terminate the process.
ChangeLogFileMDSvc::~ChangeLogFileMDSvc()
{
  if (pFollowerThread.joinable()) {
    pFollowerStop = true;
    pFollowerThread.join();
  }

  // Payload copies remain here only for entries that were scanned but not loaded, for example
  // after a failed boot. For the others the pointer is null and delete does nothing.
  for (auto it = pIdMap.begin(); it != pIdMap.end(); ++it) {
    delete it->second.buffer;
  }

  delete pChangeLog;
}

void
ChangeLogFileMDSvc::configure(const ServiceConfig& config)
{
  auto it = config.find("changelog_path");

  if (it == config.end()) {
    fileSvcFail(EINVAL, "changelog_path not specified");
  }

  pChangeLogPath = it->second;
  it = config.find("slave_mode");

  // Only the exact text "true" selects slave mode, and the poll interval is looked at in that mode
  // alone. Base 0 lets strtol take decimal, hexadecimal and octal, so "0x10" means 16.
  if (it != config.end() && it->second == "true") {
    pSlaveMode = true;
    auto pit = config.find("poll_interval_us");

    if (pit != config.end()) {
      pSlavePoll = static_cast<int32_t>(strtol(pit->second.c_str(), nullptr, 0));
    }
  }
}

void
ChangeLogFileMDSvc::setContMDService(IContainerMDSvc* contMDService)
{
  // The service and its follower reach into the concrete directory service, so an object of
  // another type is ignored here. If none of the right type was ever set, initialize fails with
  // EINVAL.
  auto* svc = dynamic_cast<ChangeLogContainerMDSvc*>(contMDService);

  if (svc) {
    pContSvc = svc;
  }
}

// The mutex is needed because the follower thread moves this offset while other threads may ask
// for it.
void
ChangeLogFileMDSvc::setFollowStart(uint64_t offset)
{
  std::lock_guard<std::mutex> lock(pFollowStartMutex);
  pFollowStart = offset;
}

uint64_t
ChangeLogFileMDSvc::getFollowOffset()
{
  std::lock_guard<std::mutex> lock(pFollowStartMutex);
  return pFollowStart;
}

// Number of updates left over by the last commit, such as files whose directory has not been
// followed yet.
uint64_t
ChangeLogFileMDSvc::getFollowPending()
{
  std::lock_guard<std::mutex> lock(pFollowStartMutex);
  return pFollowPending;
}

// Turns the payload copy of one entry into a file object and frees the copy. It changes no other
// entry and does not insert or erase, which is what lets the parallel boot run it on separate
// ranges of the map at once. The entry must still have its buffer.
void
ChangeLogFileMDSvc::loadEntry(IdMap::iterator& it)
{
  auto file = std::make_shared<FileMD>(0, this);
  file->deserialize(*it->second.buffer);
  DataInfo& info = it.value();
  info.ptr = file;
  delete info.buffer;
  info.buffer = nullptr;
}

// Puts a loaded file into its directory and returns true only when it landed there. Container id 0
// means the file belongs to no directory and is left alone. A missing directory or a name already
// taken sends the file to lost+found instead. The mutex arguments are null on the serial path,
// where no locking is needed.
bool
ChangeLogFileMDSvc::attachFile(IFileMD* file, std::mutex* dirMutexes,
                               std::mutex* lostFoundMutex, uint64_t knownBelow)
{
  uint64_t cid = file->getContainerId();

  if (cid == 0) {
    return false;
  }

  // The directory service guards its own id map: lost+found directories
  // are created while other threads look up
  IContainerMDPtr dir;

  // Ids from knownBelow on belong to directories created during the attach itself, namely those
  // for lost+found. Without this test, whether a file with such a container id counts as an orphan
  // would depend on how far the attach has come.
  if (cid < knownBelow) {
    try {
      dir = pContSvc->getContainerMD(cid);
    } catch (MDException&) {
    }
  }

  auto fileBroken = [&](const char* where) {
    // A slave must not create directories or rename files on its own, so a broken file just stays
    // in the id map without a directory.
    if (pSlaveMode) {
      return;
    }

    std::unique_lock<std::mutex> lfLock;

    if (lostFoundMutex) {
      lfLock = std::unique_lock<std::mutex>(*lostFoundMutex);
    }

    attachBroken(where, file);
  };

  if (!dir) {
    fileBroken("orphans");
    return false;
  }

  std::unique_lock<std::mutex> dirLock;

  // The lookup and the insertion below must happen under one lock, or two files of the same name
  // could both find it free. 256 mutexes are shared by all directories: container 300 uses number
  // 44 (300 & 0xff), as does container 44.
  if (dirMutexes) {
    dirLock = std::unique_lock<std::mutex>(dirMutexes[cid & 0xff]);
  }

  if (!dir->findFile(file->getName())) {
    dir->addFile(file);
    return true;
  }

  // The directory mutex is still held while lostFoundMutex is taken. That order, directory first,
  // must be kept wherever both are needed, or two threads could deadlock.
  fileBroken("name_conflicts");
  return false;
}

void
ChangeLogFileMDSvc::initialize()
{
  if (!pContSvc) {
    fileSvcFail(EINVAL, "FileMDSvc: container service not set");
  }

  int flags = ChangeLogFile::Create | ChangeLogFile::Append;

  // A slave reads a log that another process writes, so it opens it read-only. The lock is
  // required up front because the follower changes the namespace under it.
  if (pSlaveMode) {
    if (!pSlaveLock) {
      fileSvcFail(EINVAL, "FileMDSvc: slave lock not set");
    }

    flags = ChangeLogFile::ReadOnly;
  }

  pChangeLog->open(pChangeLogPath, flags, FILE_LOG_MAGIC);
  bool compacted = pChangeLog->getUserFlags() & LOG_FLAG_COMPACTED;
  // Offset 8 is the first record behind the log header.
  setFollowStart(8);

  // Without a compaction mark a slave loads nothing here. The follower then starts at offset 8 and
  // builds the whole namespace from the log.
  if (pSlaveMode && !compacted) {
    return;
  }

  FileMDScanner scanner(pIdMap, pSlaveMode);
  pChangeLog->mmap();

  try {
    // The stop offset becomes the follower's start, so a slave goes on where the boot scan ended
    // and neither skips a record nor depends on a second search for the mark.
    setFollowStart(pChangeLog->scanAllRecords(&scanner, false));
  } catch (...) {
    pChangeLog->munmap();
    throw;
  }

  pFirstFreeId = scanner.getLargestId() + 1;
  uint64_t total = pIdMap.size();
  // May be 0 when the number of cores is unknown. The test below then picks the serial path, which
  // also avoids a division by zero.
  unsigned n = std::thread::hardware_concurrency();
  // The directories a file can belong to: those known before the attach
  const uint64_t knownBelow = pContSvc->getFirstFreeId();

  if (n == 0 || total < n || !getenv("KIV_NS_BOOT_PARALLEL")) {
    try {
      for (auto it = pIdMap.begin(); it != pIdMap.end(); ++it) {
        loadEntry(it);
        IFileMD* file = it->second.ptr.get();

        // Listeners hear of a file before it is attached to its directory, on the serial path as
        // on the parallel one.
        for (auto* listener : pListeners) {
          listener->fileMDRead(file);
        }

        attachFile(file, nullptr, nullptr, knownBelow);
      }
    } catch (...) {
      pChangeLog->munmap();
      throw;
    }

    pChangeLog->munmap();
  } else {
    fprintf(stderr, "INFO     [ doing parallel boot ]\n");
    // Splits the map into n consecutive ranges, the last one taking the remainder. With 10 files
    // and 4 threads the chunk is 2, the ranges start at 0, 2, 4 and 6, and the last holds 2 + 10 %
    // 4 = 4 files. The ranges stay valid only as long as nobody inserts into or erases from the
    // map.
    uint64_t chunk = total / n;
    auto chunkRange = [&](int64_t i, uint64_t& count) {
      auto it = pIdMap.begin();
      std::advance(it, static_cast<int64_t>(i * chunk));
      count = (static_cast<unsigned>(i) == n - 1) ? chunk + total % n : chunk;
      return it;
    };
    // Load
    std::atomic<uint64_t> done{0};
    BootProgress loadProgress(total);

    try {
      Parallel::For(0, n, [&](int64_t i) {
        uint64_t count;
        auto it = chunkRange(i, count);

        for (uint64_t k = 0; k < count; ++k, ++it) {
          uint64_t now = ++done;
          loadEntry(it);

          // One thread does the printing, so progress needs no lock. The count is shared by all
          // threads, so the line still covers the whole load.
          if (i == 0) {
            printFileProgress("load", "file-load", loadProgress, now, false);
          }
        }
      });
    } catch (...) {
      pChangeLog->munmap();
      throw;
    }

    pChangeLog->munmap();
    // Notify, on this thread
    BootProgress notifyProgress(total);
    uint64_t notified = 0;

    // Runs on one thread between the two parallel phases, so listeners need not be thread-safe.
    // All files are loaded by now, but none is attached yet.
    for (auto it = pIdMap.begin(); it != pIdMap.end(); ++it) {
      for (auto* listener : pListeners) {
        listener->fileMDRead(it->second.ptr.get());
      }

      printFileProgress("load", "file-notify", notifyProgress, ++notified, true);
    }

    // Attach
    std::vector<std::mutex> dirMutexes(256);
    std::mutex lostFoundMutex;
    done = 0;
    BootProgress attachProgress(total);
    // Loading had to finish first, since attaching needs names and container ids. Threads working
    // on different ranges can meet in one directory, hence the mutexes handed to attachFile.
    Parallel::For(0, n, [&](int64_t i) {
      uint64_t count;
      auto it = chunkRange(i, count);

      for (uint64_t k = 0; k < count; ++k, ++it) {
        uint64_t now = ++done;
        bool attached = attachFile(it->second.ptr.get(), dirMutexes.data(),
                                   &lostFoundMutex, knownBelow);

        if (attached && static_cast<unsigned>(i) == n - 1) {
          printFileProgress("load", "file-attach", attachProgress, now, true);
        }
      }
    });
  }

  // A master stamps a log that has no mark yet, behind everything just read. A slave that boots
  // from it later can load up to the stamp and follow from there.
  if (!pSlaveMode && !compacted) {
    pChangeLog->addCompactionMark();
  }
}

// Files are grouped under lost+found by the id of the directory they came from, and the file id is
// added to the name to keep it unique there. File 42 named "a" from missing directory 7 ends up as
// "7/a.42" below the given parent. In the parallel boot the caller holds lostFoundMutex, so that
// two threads do not create the same group directory twice.
void
ChangeLogFileMDSvc::attachBroken(const std::string& parent, IFileMD* file)
{
  IContainerMDPtr lostFound = pContSvc->getLostFoundContainer(parent);
  std::string key = std::to_string(file->getContainerId());
  IContainerMDPtr target = lostFound->findContainer(key);

  if (!target) {
    target = pContSvc->createInParent(key, lostFound.get());
  }

  file->setName(file->getName() + "." + std::to_string(file->getId()));
  target->addFile(file);
}

void
ChangeLogFileMDSvc::finalize()
{
  pChangeLog->close();

  for (auto it = pIdMap.begin(); it != pIdMap.end(); ++it) {
    // Drops only the map's reference. A file that someone else still holds lives on until that
    // pointer goes.
    it.value().ptr.reset();
    delete it->second.buffer;
    it.value().buffer = nullptr;
  }

  pIdMap.clear();
}

MDFuture<IFileMDPtr>
ChangeLogFileMDSvc::getFileMDFut(uint64_t id)
{
  // The lookup runs right here, so a missing file throws from this call and not when the future is
  // read.
  return makeReadyMDFuture(getFileMD(id, nullptr));
}

IFileMDPtr
ChangeLogFileMDSvc::getFileMD(uint64_t id)
{
  return getFileMD(id, nullptr);
}

// Fails with ENOENT for an unknown id and for an entry that has no file object. If clock is given,
// it receives the offset of the file's latest record, which moves with every updateStore.
IFileMDPtr
ChangeLogFileMDSvc::getFileMD(uint64_t id, uint64_t* clock)
{
  auto it = pIdMap.find(id);

  if (it == pIdMap.end()) {
    fileSvcFail(ENOENT, "File #" + std::to_string(id) + " not found");
  }

  if (!it->second.ptr) {
    fileSvcFail(ENOENT, "File #" + std::to_string(id) + " found in map but null");
  }

  if (clock) {
    *clock = it->second.logOffset;
  }

  it->second.ptr->setFileMDSvc(this);
  return it->second.ptr;
}

MDFuture<bool>
ChangeLogFileMDSvc::hasFileMD(const FileIdentifier id)
{
  bool found = true;

  try {
    getFileMD(id.val);
  } catch (MDException&) {
    found = false;
  }

  return makeReadyMDFuture(found);
}

// With id 0 the next free id is used. A given id must not be in use, and it pushes the free
// counter past itself: creating file 50 when the next free id is 20 makes it 51. Otherwise the
// counter would reach 50 later and hand it out twice.
IFileMDPtr
ChangeLogFileMDSvc::createFile(uint64_t id)
{
  if (id) {
    bool exists = true;

    try {
      getFileMD(id, nullptr);
    } catch (MDException&) {
      exists = false;

      if (pFirstFreeId <= id) {
        pFirstFreeId = id + 1;
      }
    }

    if (exists) {
      fileSvcFail(EEXIST, "File #" + std::to_string(id) + " exists");
    }
  } else {
    id = pFirstFreeId++;
  }

  auto file = std::make_shared<FileMD>(id, this);
  // Log offset 0 marks a file with no record yet, because real records start at 8. updateStore
  // sets the offset, and compactPrepare skips entries that still have 0.
  pIdMap.insert(std::make_pair(id, DataInfo(0, file)));
  IFileMDChangeListener::Event e(file.get(), IFileMDChangeListener::Created);
  notifyListeners(&e);
  return file;
}

void
ChangeLogFileMDSvc::updateStore(IFileMD* obj)
{
  uint64_t id = obj->getId();
  auto it = pIdMap.find(id);

  if (it == pIdMap.end()) {
    fileSvcFail(ENOENT, "File #" + std::to_string(id) + " not found. " +
         "The object was not created in this store!");
  }

  Buffer buffer(512);
  obj->serialize(buffer);
  // The record goes to the log before the listeners are told. If storing throws, the entry keeps
  // its old offset and no listener hears of an update.
  it.value().logOffset = pChangeLog->storeRecord(UPDATE_RECORD_MAGIC, buffer);
  IFileMDChangeListener::Event e(obj, IFileMDChangeListener::Updated);
  notifyListeners(&e);
}

void
ChangeLogFileMDSvc::removeFile(IFileMD* obj)
{
  uint64_t id = obj->getId();
  auto it = pIdMap.find(id);

  if (it == pIdMap.end()) {
    fileSvcFail(ENOENT, "File #" + std::to_string(id) + " not found. " +
         "The object was not created in this store!");
  }

  Buffer buffer(512);
  // A deletion record carries nothing but the 8-byte id, which is what payloadId reads back at
  // boot and in the follower.
  buffer.putData(&id, sizeof(id));
  pChangeLog->storeRecord(DELETE_RECORD_MAGIC, buffer);
  // Listeners are told before the entry is erased, because the map may hold the last reference to
  // obj.
  IFileMDChangeListener::Event e(obj, IFileMDChangeListener::Deleted);
  notifyListeners(&e);
  // Looked up again, since a listener may have changed the map and made the old iterator invalid.
  it = pIdMap.find(id);

  if (it != pIdMap.end()) {
    delete it->second.buffer;
    pIdMap.erase(it);
  }
}

void
ChangeLogFileMDSvc::addChangeListener(IFileMDChangeListener* listener)
{
  pListeners.push_back(listener);
}

void
ChangeLogFileMDSvc::notifyListeners(IFileMDChangeListener::Event* event)
{
  for (auto* listener : pListeners) {
    listener->fileMDChanged(event);
  }
}

// Walks the id map directly, so the visitor must not create or remove files on the way.
void
ChangeLogFileMDSvc::visit(IFileVisitor* visitor)
{
  BootProgress progress(pIdMap.size(), 10);
  time_t start = time(nullptr);
  uint64_t done = 0;

  for (auto it = pIdMap.begin(); it != pIdMap.end(); ++it) {
    visitor->visitFile(it->second.ptr.get());
    printFileProgress("scan", "file-visit", progress, ++done, true);
  }

  fprintf(stderr, "ALERT    [ %-64s ] finnished in %ds\n", "file-visit",
          static_cast<int>(time(nullptr) - start));
}

void
ChangeLogFileMDSvc::makeReadOnly()
{
  pChangeLog->close();
  pChangeLog->open(pChangeLogPath, ChangeLogFile::ReadOnly, FILE_LOG_MAGIC);
}

std::vector<std::string>
ChangeLogFileMDSvc::getWarningMessages()
{
  auto list = pChangeLog->getWarningMessages();
  return std::vector<std::string>(list.begin(), list.end());
}

void
ChangeLogFileMDSvc::clearWarningMessages()
{
  pChangeLog->clearWarningMessages();
}

//------------------------------------------------------------------------------
// Compaction
//------------------------------------------------------------------------------
void*
ChangeLogFileMDSvc::compactPrepare(const std::string& newLogFileName)
{
  auto data = std::make_unique<CompactingData>();
  data->newLog = new ChangeLogFile();
  data->newLog->open(newLogFileName, ChangeLogFile::Create, FILE_LOG_MAGIC);
  data->logFileName = newLogFileName;
  data->originalLog = pChangeLog;
  // Separates the two sources of the new log: records listed below lie before this offset, and
  // whatever is appended from here on is picked up by compactCommit.
  data->newRecord = pChangeLog->getNextOffset();

  for (auto it = pIdMap.begin(); it != pIdMap.end(); ++it) {
    if (it->second.logOffset != 0) {
      data->records.push_back(RecordData{it->second.logOffset, 0, it->first});
    }
  }

  return data.release();
}

void
ChangeLogFileMDSvc::compact(void*& compactingData)
{
  compaction::copyLiveRecords(compactingData);
}

// Brings over what was logged since compactPrepare, points the id map at the new log and replaces
// the old one. The data object is deleted on success and on an MDException from the scan; in that
// case the service keeps its old log and offsets.
void
ChangeLogFileMDSvc::compactCommit(void* compactingData, bool autorepair)
{
  auto* data = static_cast<CompactingData*>(compactingData);

  if (!data) {
    fileSvcFail(EINVAL, "Compacting data incorrect");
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

  for (const auto& rec : data->records) {
    auto it = pIdMap.find(rec.id);

    // Only an entry whose record is still the one noted takes the copied offset. If a file was
    // noted at 100 and updated at 900 since, it fails this test and gets its offset from the
    // updates below. Files removed meanwhile are not in the map.
    if (it != pIdMap.end() && it->second.logOffset == rec.offset) {
      it.value().logOffset = rec.newOffset;
    }
  }

  for (const auto& [id, rec] : updates) {
    auto it = pIdMap.find(id);

    if (it != pIdMap.end()) {
      it.value().logOffset = rec.newOffset;
    }
  }

  ChangeLogFile* old = pChangeLog;
  pChangeLog = data->newLog;
  // The service holds the new log from here on, so the pointer is cleared before data is deleted.
  data->newLog = nullptr;
  // The mark comes behind the live records and the late updates, so a slave booting from this log
  // loads them all before it stops.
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
ChangeLogFileMDSvc::startSlave()
{
  if (!pSlaveMode) {
    fileSvcFail(fileSvcErrno(), "FileMDSvc: not in slave mode");
  }

  if (pSlaveStarted) {
    fileSvcFail(EBUSY, "FileMDSvc: the slave follower is already started");
  }

  // Must be reset before the thread starts, or a stop request left from an earlier run would end
  // it at once.
  pFollowerStop = false;
  pFollowerFailed = false;

  try {
    pFollowerThread = std::thread(&ChangeLogFileMDSvc::followerThread, this);
  } catch (std::system_error& e) {
    int code = e.code().value();
    fileSvcFail(code, std::string("FileMDSvc: unable to start the slave follower: ") +
         strerror(code));
  }

  pSlaveStarted = true;
}

void
ChangeLogFileMDSvc::stopSlave()
{
  if (!pSlaveMode) {
    fileSvcFail(fileSvcErrno(), "FileMDSvc: not in slave mode");
  }

  if (!pSlaveStarted) {
    fileSvcFail(fileSvcErrno(), "FileMDSvc: the slave follower is not started");
  }

  // The follower looks at this flag between batches, so join may take as long as the current batch
  // and its wait.
  pFollowerStop = true;

  try {
    pFollowerThread.join();
  } catch (std::system_error& e) {
    int code = e.code().value();
    fileSvcFail(code, std::string("FileMDSvc: unable to join the slave follower: ") +
         strerror(code));
  }

  pFollowerThread = std::thread();
  // From here on the service counts as a master. The switch comes after the join, so the follower
  // does not see it change.
  pSlaveMode = false;
  pSlaveStarted = false;
}

// Repeats three steps: follow collects the complete records, commit applies them under the slave
// lock, and wait pauses until the log grows or the time is up. Any exception ends the thread for
// good; it is kept as a warning message and in pFollowerFailed, as nobody is there to catch it.
void
ChangeLogFileMDSvc::followerThread(ChangeLogFileMDSvc* svc)
{
  ThreadUtils::blockAIOSignals();
  uint64_t offset = svc->getFollowOffset();
  ChangeLogFile* log = svc->pChangeLog;
  uint32_t poll = static_cast<uint32_t>(svc->pSlavePoll);
  FileMDFollower follower(svc);

  // A stop request takes effect only between two batches, never inside one
  while (!svc->pFollowerStop) {
    try {
      offset = log->follow(&follower, offset);
      svc->setFollowStart(offset);
      follower.commit();
      svc->setFollowStart(offset);
      log->wait(poll);
    } catch (std::exception& e) {
      std::string msg = std::string("error: file follower stopped at offset ") +
                        std::to_string(offset) + ": " + e.what();
      fprintf(stderr, "%s\n", msg.c_str());
      log->addWarningMessage(msg);
      svc->pFollowerFailed = true;
      return;
    }
  }
}

// Turns a slave into the master on a log of a new name. The follower keeps reading while the file
// is renamed, as its open descriptor stays with the file. It is stopped before the log is closed
// and reopened for appending, because it uses the same log object.
void
ChangeLogFileMDSvc::slave2Master(ServiceConfig& config)
{
  auto it = config.find("changelog_path");

  if (it == config.end()) {
    fileSvcFail(EINVAL, "changelog_path not specified");
  }

  std::string newPath = it->second;
  std::string oldPath = pChangeLogPath;

  if (newPath == oldPath) {
    fileSvcFail(EINVAL, "changelog_path must differ from the original "
         "changelog_path");
  }

  bool keepCopy = getenv("KIV_MGM_CP_ON_FAILOVER") != nullptr;

  // The copy is made under a temporary name while the log still has its old one, then takes the
  // old name once the rename has freed it. In the end the new path holds the original file and the
  // old path the copy.
  if (keepCopy) {
    common::ShellCmd cmd("cp -f " + shellQuote(oldPath) + " " +
                         shellQuote(oldPath + ".tmp"));
    common::cmd_status st = cmd.wait(60);

    // A command killed at its time limit did not copy anything
    if (!st.exited || st.exit_code != 0) {
      fileSvcFail(EIO, "Failed to copy the current change log file <" + oldPath + ">");
    }
  }

  pChangeLogPath = newPath;

  if (rename(oldPath.c_str(), newPath.c_str())) {
    fileSvcFail(EINVAL, "Failed to rename changelog file from <" + oldPath +
         "> to <" + newPath + ">");
  }

  if (keepCopy && rename((oldPath + ".tmp").c_str(), oldPath.c_str())) {
    fileSvcFail(EINVAL, "Failed to rename changelog file from <" + oldPath + ".tmp" +
         "> to <" + oldPath + ">");
  }

  stopSlave();
  pChangeLog->close();
  pChangeLog->open(newPath, ChangeLogFile::Create | ChangeLogFile::Append,
                   FILE_LOG_MAGIC);
}

//------------------------------------------------------------------------------
// Follower
//------------------------------------------------------------------------------
FileMDFollower::FileMDFollower(ChangeLogFileMDSvc* fileSvc)
  : pFileSvc(fileSvc), pContSvc(fileSvc->pContSvc),
    pQuotaStats(fileSvc->pQuotaStats)
{
}

// Only collects; the namespace changes in commit. A later update of a file replaces the earlier
// one, and a deletion cancels a waiting update. An update after a deletion leaves the id in both
// sets, which works because commit applies deletions first.
bool
FileMDFollower::processRecord(uint64_t offset, char type, const Buffer& buffer)
{
  if (type == UPDATE_RECORD_MAGIC) {
    auto file = std::make_shared<FileMD>(0, pFileSvc);
    file->deserialize(buffer);
    uint64_t id = file->getId();

    if (id >= pFileSvc->pFirstFreeId) {
      pFileSvc->pFirstFreeId = id + 1;
    }

    pUpdated[id] = FileHelper{offset, file};
  } else if (type == DELETE_RECORD_MAGIC) {
    uint64_t id = payloadId(buffer);
    pUpdated.erase(id);
    pDeleted.insert(id);
  }

  return true;
}

// Makes progress visible through getFollowOffset during a long follow, not just at its end.
void
FileMDFollower::publishOffset(uint64_t offset)
{
  pFileSvc->setFollowStart(offset);
}

// The directory map is locked only for the lookup. The returned shared pointer keeps the directory
// alive after that.
IContainerMDPtr
FileMDFollower::directoryOf(uint64_t cid)
{
  if (cid == 0 || !pContSvc) {
    return nullptr;
  }

  std::shared_lock<RWLock> lock(pContSvc->pIdMapMutex);
  auto it = pContSvc->pIdMap.find(cid);
  return it == pContSvc->pIdMap.end() ? nullptr : it->second.ptr;
}

// Climbs from the directory to the nearest one flagged as a quota node, itself included, and stops
// at directory 1 or where no parent is set. A flagged directory without a node gets one
// registered. Null means no quota applies, and callers then skip the accounting.
IQuotaNode*
FileMDFollower::getQuotaNode(IContainerMD* container)
{
  if (!container || !pQuotaStats) {
    return nullptr;
  }

  try {
    IContainerMD* cur = container;
    IContainerMDPtr hold;

    for (unsigned level = 1; cur->getId() != 1 &&
         !(cur->getFlags() & QUOTA_NODE_FLAG) && cur->getParentId() != 0;
         ++level) {
      uint64_t parentId = cur->getParentId();

      // A damaged tree (a cycle) or a chain deeper than the walk's limit
      // ends the walk without a node
      if (parentId == cur->getId() || level >= QUOTA_WALK_MAX_LEVELS) {
        return nullptr;
      }

      // Keeps the directory that cur points to alive. Reassigning it lets go of the previous
      // level, so parentId had to be read first.
      hold = pContSvc->getContainerMD(parentId);

      if (!hold) {
        return nullptr;
      }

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
  } catch (MDException&) {
    return nullptr;
  }
}

// Compares the locations of two states of one file and raises an event for each difference. Null
// for oldFile means the file is new, null for newFile that it is gone; an empty placeholder stands
// in for the missing side. The old state must not have been overwritten yet, or no difference
// would be found.
void
FileMDFollower::handleReplicas(IFileMD* oldFile, IFileMD* newFile)
{
  if (oldFile == newFile) {
    return;
  }

  if (oldFile && newFile && oldFile->getId() != newFile->getId()) {
    return;
  }

  IFileMD* eventFile = newFile ? newFile : oldFile;
  std::unique_ptr<FileMD> oldPlaceholder;
  std::unique_ptr<FileMD> newPlaceholder;

  if (!oldFile) {
    oldPlaceholder = std::make_unique<FileMD>(0, nullptr);
    oldFile = oldPlaceholder.get();
  }

  if (!newFile) {
    newPlaceholder = std::make_unique<FileMD>(0, nullptr);
    newFile = newPlaceholder.get();
  }

  auto toSet = [](const IFileMD::LocationVector & v) {
    return std::set<location_t>(v.begin(), v.end());
  };
  std::set<location_t> oldLoc = toSet(oldFile->getLocations());
  std::set<location_t> newLoc = toSet(newFile->getLocations());
  std::set<location_t> oldUnl = toSet(oldFile->getUnlinkedLocations());
  std::set<location_t> newUnl = toSet(newFile->getUnlinkedLocations());
  std::set<location_t> toBeAdded, toBeUnlinked, toBeRemoved;

  for (location_t l : newLoc) {
    if (!oldLoc.count(l)) {
      toBeAdded.insert(l);
    }
  }

  for (location_t l : oldLoc) {
    if (!newLoc.count(l)) {
      toBeUnlinked.insert(l);
    }
  }

  for (location_t l : newUnl) {
    if (!oldUnl.count(l)) {
      toBeUnlinked.insert(l);
    }
  }

  for (location_t l : oldUnl) {
    if (!newUnl.count(l)) {
      toBeRemoved.insert(l);
    }
  }

  // A location that vanished without showing up as unlinked has skipped a step, so it gets both
  // events. Going from locations {1,2} to {2,3} adds 3 and unlinks 1; if 1 is in the new unlinked
  // list it stops there, otherwise 1 is removed as well.
  for (location_t l : toBeUnlinked) {
    if (!newUnl.count(l)) {
      toBeRemoved.insert(l);
    }
  }

  // The file is gone, so listeners should see it without locations. The sets above are copies and
  // still know the old ones.
  if (newPlaceholder) {
    eventFile->clearLocations();
    eventFile->clearUnlinkedLocations();
  }

  auto raise = [&](const std::set<location_t>& locs,
  IFileMDChangeListener::Action action) {
    for (location_t l : locs) {
      IFileMDChangeListener::Event e(eventFile, action, 0, l);
      pFileSvc->notifyListeners(&e);
    }
  };
  raise(toBeAdded, IFileMDChangeListener::LocationAdded);
  raise(toBeUnlinked, IFileMDChangeListener::LocationUnlinked);
  raise(toBeRemoved, IFileMDChangeListener::LocationRemoved);
}

void
FileMDFollower::commit()
{
  // Held for the whole commit, so that readers taking this lock see a batch either not at all or
  // as far as it could be applied.
  FileSlaveWriteLock lock(pFileSvc->pSlaveLock);
  auto& idMap = pFileSvc->pIdMap;

  // Phase 1: deletions
  for (uint64_t id : pDeleted) {
    auto it = idMap.find(id);

    // Happens when a file was created and deleted within one batch, so that it never reached the
    // map.
    if (it == idMap.end()) {
      continue;
    }

    // Keeps the object alive past the erase below, for the Deleted event.
    IFileMDPtr file = it->second.ptr;

    if (file) {
      IContainerMDPtr dir = directoryOf(file->getContainerId());

      if (dir) {
        std::string name = file->getName();
        IFileMDPtr held = fileFindQuietly(dir.get(), name);

        // The name may belong to another file by now. Entry and quota are touched only if the
        // directory really holds this object.
        if (held.get() == file.get()) {
          dir->removeFile(name);
          IQuotaNode* q = getQuotaNode(dir.get());

          if (q) {
            q->removeFile(file.get());
          }
        }
      }

      handleReplicas(file.get(), nullptr);
    }

    delete it->second.buffer;
    idMap.erase(it);

    if (file) {
      IFileMDChangeListener::Event e(file.get(), IFileMDChangeListener::Deleted);
      pFileSvc->notifyListeners(&e);
    }
  }

  pDeleted.clear();
  // Phase 2: creations and updates
  std::vector<uint64_t> applied;

  for (auto& [id, helper] : pUpdated) {
    IFileMDPtr upd = helper.file;
    uint64_t cid = upd->getContainerId();
    auto it = idMap.find(id);

    if (it == idMap.end()) {
      IContainerMDPtr dir = directoryOf(cid);
      IQuotaNode* q = nullptr;

      if (dir) {
        std::string name = upd->getName();
        IFileMDPtr other = fileFindQuietly(dir.get(), name);
        q = getQuotaNode(dir.get());

        // The new file takes over a name still held by another one. That file leaves the directory
        // and its quota but keeps its entry in the id map until its own records are followed.
        if (other && other.get() != upd.get()) {
          if (q) {
            q->removeFile(other.get());
          }

          dir->removeFile(name);
        }

        dir->addFile(upd.get());
      } else if (cid != 0 && !pContSvc->pFollowerDeletions.count(cid)) {
        continue; // the directory has not been followed yet
      }

      idMap.insert(std::make_pair(id, ChangeLogFileMDSvc::DataInfo(
                                    helper.offset, upd)));
      IFileMDChangeListener::Event e(upd.get(), IFileMDChangeListener::Created);
      pFileSvc->notifyListeners(&e);
      handleReplicas(nullptr, upd.get());

      if (q) {
        q->addFile(upd.get());
      }

      applied.push_back(id);
      continue;
    }

    IFileMDPtr cur = it->second.ptr;

    if (!cur) {
      continue;
    }

    uint64_t oldCid = cur->getContainerId();
    bool reAdd = false;
    IContainerMDPtr dir;
    IContainerMDPtr newDir;

    // Same directory, but name or size may differ. The quota takes off the old state and adds the
    // new one while both objects still exist apart. The entry goes out under its old name here and
    // comes back under the new one after the copy.
    if (oldCid == cid) {
      dir = directoryOf(oldCid);

      if (dir) {
        std::string curName = cur->getName();
        IFileMDPtr held = fileFindQuietly(dir.get(), curName);

        if (held && held->getId() == cur->getId()) {
          IQuotaNode* q = getQuotaNode(dir.get());

          if (q) {
            q->removeFile(held.get());
            q->addFile(upd.get());
          }

          dir->removeFile(curName);
          held->setName(upd->getName());
          reAdd = true;
        }
      }
    } else {
      newDir = directoryOf(cid);

      // Checked before anything is changed, so that a waiting file stays whole in its old
      // directory.
      if (cid != 0 && !newDir) {
        continue; // moved into a directory not followed yet: waits
      }

      IContainerMDPtr oldDir = directoryOf(oldCid);

      if (oldDir) {
        IFileMDPtr held = fileFindQuietly(oldDir.get(), cur->getName());

        if (held && held->getId() == cur->getId()) {
          IQuotaNode* q = getQuotaNode(oldDir.get());

          if (q) {
            q->removeFile(held.get());
          }

          oldDir->removeFile(held->getName());
        }
      }
    }

    // Has to run before the copy below, while cur still has the old locations.
    handleReplicas(cur.get(), upd.get());
    // The new state is copied into the existing object instead of replacing it, so that
    // directories and others holding a pointer to the file see the update.
    auto* curF = dynamic_cast<FileMD*>(cur.get());
    auto* updF = dynamic_cast<FileMD*>(upd.get());

    if (!curF || !updF) {
      fprintf(stderr, "error: FileMD dynamic cast failed\n");
      exit(1);
    }

    *curF = *updF;
    cur->setFileMDSvc(pFileSvc);
    // Listeners have run since the first lookup, so the iterator is fetched anew.
    it = idMap.find(id);
    it.value().logOffset = helper.offset;

    if (oldCid == cid) {
      if (reAdd) {
        // Adds the file under its new name, now that the object carries the new state.
        dir->addFile(cur.get());
      }
    } else if (cid != 0) {
      IQuotaNode* q = getQuotaNode(newDir.get());
      std::string name = cur->getName();
      IFileMDPtr other = fileFindQuietly(newDir.get(), name);

      if (other && other.get() != cur.get()) {
        if (q) {
          q->removeFile(other.get());
        }

        newDir->removeFile(name);
      }

      newDir->addFile(cur.get());

      if (q) {
        q->addFile(cur.get());
      }
    }

    IFileMDChangeListener::Event e(cur.get(), IFileMDChangeListener::Updated);
    pFileSvc->notifyListeners(&e);
    applied.push_back(id);
  }

  for (uint64_t id : applied) {
    pUpdated.erase(id);
  }

  // The count is read by other threads through getFollowPending, under this same mutex.
  std::lock_guard<std::mutex> guard(pFileSvc->pFollowStartMutex);
  pFileSvc->pFollowPending = pUpdated.size();
}

} // namespace kiv
