/*
 * Loads directories from the change log and links them into a tree, then converts the files in
 * parallel, entering each in its directory and writing its record. The directories must be loaded
 * before the file service's initialize, which looks them up, and written after it, because it
 * fills the file listings that commitToBackend exports. Workers split an id map by position and
 * each has its own client and handler. What they share is guarded by a pool of directory mutexes
 * and, for orphans and name conflicts, by one further mutex. A failed write or a namespace error
 * in a worker ends the process.
 */
#include "namespace/ns_telddb/tools/ConvertSvc.hh"

#include "namespace/interface/MDException.hh"
#include "namespace/ns_telddb/accounting/ContainerAccounting.hh"
#include "namespace/ns_telddb/accounting/SyncTimeAccounting.hh"
#include "namespace/ns_telddb/persistency/RequestBuilder.hh"
#include "namespace/ns_telddb/tools/ConvertRecords.hh"
#include "namespace/ns_telddb/tools/ConvertViews.hh"
#include "namespace/ns_telddb/tools/ConverterContext.hh"
#include "namespace/utils/Parallel.hh"
#include "tclient/AsyncHandler.hh"
#include "tclient/TClient.hh"

#include <iostream>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <time.h>

namespace kiv {

namespace {

// For error replies found by a Wait. The workers keep no list of what they queued, so a failed
// write could not be repeated, and the run stops instead of going on with a gap.
[[noreturn]] void
workerFailed(const char* text)
{
  std::cerr << text << std::endl;
  ConverterContext::abortConversion();
}

//! A namespace error escaping a worker: reported, then the process ends
//! (the chunk's remaining records would be lost otherwise)
[[noreturn]] void
workerException(const std::exception& e)
{
  std::cerr << "Exception thrown: " << e.what() << std::endl;
  ConverterContext::abortConversion();
}

// Called once in each worker, so no connection made here is shared between threads.
std::unique_ptr<tclient::TClient>
workerClient()
{
  return std::make_unique<tclient::TClient>(ConverterContext::sBkndHost,
         ConverterContext::sBkndPort, ConverterContext::workerOptions());
}

} // namespace

//------------------------------------------------------------------------------
// Directory service
//------------------------------------------------------------------------------
ConvertContainerMDSvc::ConvertContainerMDSvc()
{
  // The export only reads the directory log
  pReadOnlyLog = true;
  uint64_t n = static_cast<uint64_t>(ConverterContext::numChunks());

  // The pool is filled once and not changed afterwards, so GetContMutex can read it without a
  // lock. It needs at least one entry, as the lookup takes the id modulo its size. The mutexes sit
  // behind pointers because a std::mutex cannot be moved when the vector grows.
  for (uint64_t i = 0; i < n; ++i) {
    mMutexPool.push_back(std::make_unique<std::mutex>());
  }
}

ConvertContainerMDSvc::~ConvertContainerMDSvc() = default;

// Directories share mutexes: with 8 in the pool, ids 3 and 11 both get number 3. That may cost
// some waiting, but one id always maps to the same mutex. A thread must not take the mutexes of
// two directories at once, as they may be one and the same.
std::mutex*
ConvertContainerMDSvc::GetContMutex(uint64_t id)
{
  return mMutexPool[id % mMutexPool.size()].get();
}

void
ConvertContainerMDSvc::loadContainer(IdMap::iterator& it)
{
  Buffer buffer(512);
  pChangeLog->readRecord(it->second.logOffset, buffer, false);
  // The id 0 is a placeholder until deserialize has filled the record from the log.
  auto cont = std::make_shared<ConvertContainerMD>(0, pFileSvc, this);
  cont->deserialize(buffer);
  it.value().ptr = cont;
}

void
ConvertContainerMDSvc::recreateContainer(IdMap::iterator& it,
    ContainerList& orphans, ContainerList& nameConflicts)
{
  IContainerMDPtr cont = it->second.ptr;
  // Marked before any of the early returns, so an orphan or a name conflict counts as handled too.
  it.value().attached = true;

  if (!cont) {
    return;
  }

  uint64_t id = cont->getId();
  uint64_t parentId = cont->getParentId();

  // The root, id 1, is its own parent and belongs in no listing, so it returns without an entry.
  if (id == parentId) {
    if (id != 1) {
      orphans.push_back(cont);
    }

    return;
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

  std::string name;
  {
    std::shared_lock<std::shared_timed_mutex> lock(cont->getMutex());
    name = cont->getName();
  }
  // A converter directory answers from its name map alone; any other type has to be asked through
  // findContainer.
  auto* conv = dynamic_cast<ConvertContainerMD*>(parent.get());
  bool taken = conv ? conv->hasContainerName(name)
               : parent->findContainer(name) != nullptr;

  if (taken) {
    nameConflicts.push_back(cont);
  } else {
    parent->addContainer(cont.get());
  }
}

void
ConvertContainerMDSvc::commitToBackend()
{
  int32_t nthreads = ConverterContext::numChunks();
  uint64_t total = pIdMap.size();
  uint64_t chunk, lastChunk;
  // Worker i starts at entry i * chunk, and the last one takes lastChunk entries. With 4 workers,
  // a chunk of 2 and a last chunk of 4, worker 3 covers entries 6 to 9. The workers hold
  // iterators, so the id map must not change while they run.
  ConverterContext::chunkSizes(total, nthreads, chunk, lastChunk);

  auto work = [&](int64_t i) {
    try {
      uint64_t n = (i == nthreads - 1) ? lastChunk : chunk;
      auto it = pIdMap.begin();
      std::advance(it, static_cast<int64_t>(i) * static_cast<int64_t>(chunk));
      tclient::AsyncHandler ah;
      auto client = workerClient();

      for (uint64_t k = 1; k <= n; ++k) {
        uint64_t entryId = it->first;
        IContainerMDPtr ptr = it->second.ptr;
        // Moved on before the null check, so that the continue below does not meet the same entry
        // again.
        ++it;
        auto cont = std::dynamic_pointer_cast<ConvertContainerMD>(ptr);

        if (!cont) {
          std::cerr << "Skipping null container id: " << entryId << std::endl;
          continue;
        }

        try {
          // Has to come first: it fills the message that serializeToStr writes and rebuilds the
          // keys under which the two listings are sent.
          cont->updateInternal();
          std::string value;
          cont->serializeToStr(value);
          std::string hint = cont->getLocalityHint();
          ah.Register(client.get(), RequestBuilder::writeContainerProto(
                        ContainerIdentifier(cont->getId()), hint, value));

          if (cont->getNumContainers()) {
            cont->commitSubcontainers(ah, *client);
          }

          if (cont->getNumFiles()) {
            cont->commitFiles(ah, *client);
          }
        } catch (const std::runtime_error& e) {
          // The worker's outer handler catches MDException, so a runtime_error is turned into one
          // here, with the directory's id added.
          MDException ex(ENOENT);
          ex.getMessage() << "Container #" << cont->getId()
                          << " failed to contact backend";
          throw ex;
        }

        // Bounds the replies outstanding on this worker's handler. In the message k counts this
        // worker's entries, while total covers all workers.
        if (k % 1024 == 0) {
          if (!ah.Wait()) {
            workerFailed("operator() Got error response from the backend");
          }

          std::cout << "Processed " << k << "/" << total << " directories "
                    << std::endl;
        }
      }

      // Covers the records since the last multiple of 1024 and the listing batches that commitMap
      // left queued.
      if (!ah.Wait()) {
        workerFailed("operator()ERROR: Failed to commit to backend");
      }
    } catch (const MDException& e) {
      workerException(e);
    }
  };
  Parallel::For(0, nthreads, work);
}

//------------------------------------------------------------------------------
// File service
//------------------------------------------------------------------------------
void
ConvertFileMDSvc::addFileToTdr(ConvertFileMD* file, tclient::AsyncHandler& ah,
                               tclient::TClient& client) const
{
  // Queues the write only; an error reply appears at the caller's next Wait. The message is a
  // snapshot, so the file must already be attached when this is called, or the stored container id
  // and name could be outdated.
  try {
    file->updateInternal();
    std::string value;
    file->serializeToStr(value);
    std::string hint = file->getLocalityHint();
    ah.Register(&client, RequestBuilder::writeFileProto(
                  FileIdentifier(file->getId()), hint, value));
  } catch (const std::runtime_error& e) {
    MDException ex(ENOENT);
    ex.getMessage() << "File #" << file->getId() << " failed to contact backend";
    throw ex;
  }
}

void
ConvertFileMDSvc::initialize()
{
  if (!pContSvc) {
    MDException e(EINVAL);
    e.getMessage() << "ConvertFileMDSvc: container service not set";
    throw e;
  }

  // The export only reads the file log
  pChangeLog->open(pChangeLogPath, ChangeLogFile::ReadOnly, FILE_LOG_MAGIC);
  FileMDScanner scanner(pIdMap, false);
  pChangeLog->mmap();

  try {
    pChangeLog->scanAllRecords(&scanner, false);
  } catch (...) {
    pChangeLog->munmap();
    throw;
  }

  // The scanner copied every live payload: the mapping is not needed
  pChangeLog->munmap();
  // Kept in a member because the id map is emptied at the end, while getFirstFreeId must still
  // answer afterwards.
  mFirstFreeId = scanner.getLargestId() + 1;
  int32_t nthreads = ConverterContext::numChunks();
  uint64_t total = pIdMap.size();
  uint64_t chunk, lastChunk;
  ConverterContext::chunkSizes(total, nthreads, chunk, lastChunk);
  time_t start = time(nullptr);
  std::mutex brokenMutex;
  // An unchecked cast: the container service set on this object must be a ConvertContainerMDSvc,
  // whose mutex pool the workers use.
  auto* contSvc = static_cast<ConvertContainerMDSvc*>(pContSvc);
  // The directories a file can belong to: those known before the attach
  // (a lost+found directory created meanwhile may take a file's old id)
  const uint64_t knownBelow = pContSvc->getFirstFreeId();

  auto work = [&](int64_t i) {
    try {
      uint64_t n = (i == nthreads - 1) ? lastChunk : chunk;
      auto it = pIdMap.begin();
      std::advance(it, static_cast<int64_t>(i) * static_cast<int64_t>(chunk));
      tclient::AsyncHandler ah;
      auto client = workerClient();

      for (uint64_t k = 1; k <= n; ++k) {
        auto file = std::make_shared<ConvertFileMD>(0, this);
        Buffer* payload = it->second.buffer;
        // The worker takes the payload over from the map. Clearing the pointer keeps the clean-up
        // loop at the end from deleting it a second time.
        it.value().buffer = nullptr;
        ++it;

        if (!payload) {
          continue; // the scanner leaves a payload with every live entry
        }

        std::unique_ptr<Buffer> owned(payload);
        file->deserialize(*owned);
        // The raw payload is freed as soon as it is decoded, so each worker holds only one at a
        // time next to those still waiting in the map.
        owned.reset();
        uint64_t cid = file->getContainerId();
        IContainerMDPtr cont;

        // Container id 0 names no directory. With knownBelow at 500, a file that names directory
        // 500 is an orphan even if a directory created during the run now has that id.
        if (cid != 0 && cid < knownBelow) {
          try {
            cont = pContSvc->getContainerMD(cid);
          } catch (const MDException&) {
            cont.reset();
          }
        }

        if (!cont) {
          // One mutex for all broken files, so only one worker at a time runs attachBroken. The
          // record is queued after it, so that the message shows the file as attached.
          std::lock_guard<std::mutex> lock(brokenMutex);
          attachBroken("orphans", file.get());
          addFileToTdr(file.get(), ah, *client);
        } else {
          std::string name = file->getName();
          // Held over both the name check and addFile. Otherwise two workers with files of the
          // same name could both find it free, and the second insert would be ignored.
          std::unique_lock<std::mutex> dirLock(*contSvc->GetContMutex(cid));
          auto* conv = dynamic_cast<ConvertContainerMD*>(cont.get());
          bool taken = name.empty() ||
                       (conv ? conv->hasFileName(name)
                        : cont->copyFileMap().count(name) != 0);

          if (taken) {
            // Released before brokenMutex is taken, so no worker waits for that mutex while
            // holding a directory's.
            dirLock.unlock();
            std::lock_guard<std::mutex> lock(brokenMutex);
            attachBroken("name_conflicts", file.get());
            addFileToTdr(file.get(), ah, *client);
          } else {
            cont->addFile(file.get());
            dirLock.unlock();
            addFileToTdr(file.get(), ah, *client);

            // Both views lock themselves, so the workers can feed them at the same time without
            // the directory mutex.
            if (mConvQView) {
              mConvQView->addQuotaInfo(file.get());
            }

            if (mConvFsView) {
              mConvFsView->addFileInfo(file.get());
            }

            if (mSyncTimeAcc && mContAcc) {
              mSyncTimeAcc->QueueForUpdate(cid);
              mContAcc->QueueForUpdate(cid, static_cast<int64_t>(file->getSize()));

              // Only worker 0 propagates during the run, at every 100000th of its own files; the
              // others just queue. What is left goes out after the workers have finished.
              if (k % 100000 == 0 && i == 0) {
                mSyncTimeAcc->PropagateUpdates(nullptr);
                mContAcc->PropagateUpdates(nullptr);
              }
            }
          }
        }

        // The directory keeps only name and id, so the record can go before the next one is built.
        file.reset();
        cont.reset();

        if (k == n) {
          break;
        }

        // The first wait comes after file 1023, the next after 2047. The last file leaves the loop
        // above and is covered by the final wait.
        if ((k + 1) % 1024 == 0) {
          if (!ah.Wait()) {
            workerFailed("operator() Got error response from the backend");
          }

          std::cout << "Tid: " << std::this_thread::get_id() << " processed "
                    << (k + 1) << "/" << n << " files " << std::endl;
        }
      }

      if (!ah.Wait()) {
        workerFailed("ERROR: Failed to commit to backend");
      }
    } catch (const MDException& e) {
      workerException(e);
    }
  };
  Parallel::For(0, nthreads, work);

  if (mSyncTimeAcc) {
    mSyncTimeAcc->PropagateUpdates(nullptr);
  }

  if (mContAcc) {
    mContAcc->PropagateUpdates(nullptr);
  }

  time_t end = time(nullptr);

  // Skips the rate when time() failed or less than a second passed, which would divide by zero.
  // 50000 files in 4 seconds print 12500 Hz.
  if (start != (time_t) -1 && end != (time_t) -1 && end - start >= 1) {
    std::cout << "Processed files at "
              << static_cast<double>(total) / static_cast<double>(end - start)
              << " Hz" << std::endl;
  }

  for (auto it = pIdMap.begin(); it != pIdMap.end(); ++it) {
    it.value().ptr.reset();
    // The workers have set the pointers they took to null, and deleting null does nothing.
    delete it.value().buffer;
    it.value().buffer = nullptr;
  }

  pIdMap.clear();
}

} // namespace kiv
