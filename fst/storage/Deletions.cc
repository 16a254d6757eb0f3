// The storage service's queue of scheduled deletions: filled by the manager's
// drop requests and "query2delete" answers, emptied by the deletion thread.
#include "fst/storage/StorageService.hh"

#include "common/Logging.hh"
#include "fst/node/XrdFstOfs.hh"

namespace kiv::fst {

bool Storage::AddDeletion(std::unique_ptr<Deletion> deletion)
{
  if (!deletion) {
    return false;
  }

  // Only ever delete below the file system the manager names: a prefix that
  // is anything else (another directory, a remote address) is refused
  if (!XrdFstOfs::IsStoragePathOf(this, deletion->mFsid,
                                  deletion->mLocalPrefix.c_str())) {
    kiv_err("msg=\"refused deletion, prefix is not the storage path of the "
            "file system\" fsid=%lu localprefix=\"%s\" nfids=%zu",
            deletion->mFsid, deletion->mLocalPrefix.c_str(),
            deletion->mFidVect.size());
    return false;
  }

  std::lock_guard<std::mutex> lock(mDeletionsMutex);
  mListDeletions.push_back(std::move(deletion));
  return true;
}

std::unique_ptr<Deletion> Storage::GetDeletion()
{
  std::lock_guard<std::mutex> lock(mDeletionsMutex);

  if (mListDeletions.empty()) {
    return nullptr;
  }

  std::unique_ptr<Deletion> front = std::move(mListDeletions.front());
  mListDeletions.pop_front();
  return front;
}

size_t Storage::GetNumDeletions()
{
  std::lock_guard<std::mutex> lock(mDeletionsMutex);
  size_t n = 0;

  for (const auto& d : mListDeletions) {
    n += d->mFidVect.size();
  }

  return n;
}

} // namespace kiv::fst
