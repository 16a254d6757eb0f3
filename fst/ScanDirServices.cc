/*
 * Connects the scanner to the running node by forwarding each request to the global access layer,
 * the configuration or the storage service. Storage requests first check that the service exists,
 * and key-value requests first check for the fsck client, since either may be absent. Most
 * failures are logged and reported through the return value. Fetching a container id raises an
 * exception instead, because its caller must tell an unknown file from a failed query.
 */
#include "fst/ScanDirServices.hh"
#include "console/commands/ICmdHelper.hh"
#include "fst/Config.hh"
#include "fst/Deletion.hh"
#include "fst/node/XrdFstOfs.hh"
#include "fst/storage/StorageService.hh"
#include "namespace/interface/MDException.hh"
#include "standin/libKivNsCommon/MetadataFetcher.hh"
#include "tclient/AsyncHandler.hh"
#include "tclient/TClient.hh"
#include "tclient/TSet.hh"

#include "fst/utils/StringToNumeric.hh"

#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <vector>

#include <XrdOuc/XrdOucErrInfo.hh>
#include <XrdOuc/XrdOucString.hh>

namespace kiv::fst {

bool ScanDirServices::IsBooting(fsid_t fsid)
{
  kiv::fst::Storage* storage = gOFS.Storage;

  // Without a storage service nothing counts as booting, so a scanner polling this does not wait
  // forever.
  if (!storage) {
    return false;
  }

  // The booting set is shared with other threads and is read only under its mutex.
  std::lock_guard<std::mutex> lock(storage->mBootingMutex);
  return storage->mBootingSet.count(fsid) != 0;
}

bool ScanDirServices::UpdateInconsistencyInfo(fsid_t fsid)
{
  kiv::fst::Storage* storage = gOFS.Storage;

  // An empty storage path means that the file system is no longer registered, so there is nothing
  // to recount.
  if (!storage || storage->GetStoragePath(fsid).empty()) {
    return false;
  }

  // The LevelDB store's recount: the counters land in the file system's
  // object, the findings in the key-value sets
  return storage->UpdateInconsistencyInfo(fsid);
}

bool ScanDirServices::PushToTdr(fsid_t fsid, const FidSetMap& fidset)
{
  if (FmdOnDb() || fidset.empty()) {
    return true;
  }

  if (!HasFsckClient()) {
    kiv_static_notice("msg=\"no tdr client available, skip pushing fsck "
                      "errors\" fsid=%lu", (unsigned long) fsid);
    return false;
  }

  // The local shared pointer keeps the client alive while the set object below refers to it.
  std::shared_ptr<tclient::TClient> client = GetFsckClient();

  try {
    // All additions are sent through one handler without waiting for each reply; a single Wait at
    // the end collects the outcome for every set name.
    tclient::AsyncHandler handler;
    tclient::TSet fsck_set(*client, "");
    bool any = false;

    for (const auto& [name, fids] : fidset) {
      if (fids.empty()) {
        continue; // an SADD without members is an error of the store
      }

      std::list<std::string> members;

      for (const uint64_t fid : fids) {
        // File 42 on file system 7 becomes the member "42:7", so replicas of one file on several
        // file systems stay distinct within a set.
        members.push_back(std::to_string(fid) + ":" + std::to_string(fsid));
      }

      fsck_set.setKey("fsck:" + name);
      fsck_set.sadd_async(members, &handler);
      any = true;
    }

    // When every set in the map was empty nothing was sent, so there is no reply to wait for and
    // the push counts as done.
    if (any && !handler.Wait()) {
      kiv_static_err("msg=\"failed to push fsck errors\" fsid=%lu",
                     (unsigned long) fsid);
      return false;
    }
  } catch (const std::exception& e) {
    kiv_static_err("msg=\"failed to push fsck errors\" fsid=%lu err=\"%s\"",
                   (unsigned long) fsid, e.what());
    return false;
  }

  return true;
}

void ScanDirServices::ForgetDamagedReplica(fsid_t fsid, uint64_t fid)
{
  if (kiv::fst::Storage* storage = gOFS.Storage) {
    storage->ForgetDamagedReplica(fid, fsid);
  }
}

// Wraps the single id in a Deletion object whose ownership passes to the queue. The caller gets no
// result: a missing storage service or a refusal shows up only in the log.
void ScanDirServices::AddDeletion(fsid_t fsid, uint64_t fid,
                                  const std::string& local_prefix)
{
  kiv::fst::Storage* storage = gOFS.Storage;

  // The deletion thread removes the replica through the node's removal
  // (file, deletion report, record) and tells the manager it is gone
  if (!storage || !storage->AddDeletion(std::make_unique<Deletion>(
                    std::vector<uint64_t>{fid}, fsid,
                    XrdOucString(local_prefix.c_str())))) {
    kiv_static_err("msg=\"failed to queue deletion\" fxid=%08llx fsid=%lu "
                   "prefix=\"%s\"",
                   (unsigned long long) fid, (unsigned long) fsid,
                   local_prefix.c_str());
  }
}

// Returns a shared pointer, so a caller that holds on to it keeps the client usable for the whole
// of its operation.
std::shared_ptr<tclient::TClient> ScanDirServices::GetFsckClient()
{
  return gOFS.mFsckTcli;
}

bool ScanDirServices::HasFsckClient()
{
  return gOFS.mFsckTcli != nullptr;
}

// The pointer is borrowed: the node keeps ownership, so callers must not delete it.
FmdHandler* ScanDirServices::GetFmdHandler()
{
  return gOFS.mFmdHandler.get();
}

bool ScanDirServices::FmdOnDb()
{
  return gOFS.FmdOnDb();
}

bool ScanDirServices::IsOpenForWriting(fsid_t fsid, uint64_t fid)
{
  return gOFS.openedForWriting.isOpen(fsid, fid);
}

int ScanDirServices::RemoveReplica(const std::string& fstpath, uint64_t fid,
                                   fsid_t fsid, std::string& err_msg)
{
  // The node's removal: the data file (one already gone counts as removed),
  // the deletion report queued for the manager, then the record
  XrdOucErrInfo error;
  const int rc = gOFS._rem("/DELETION_FSCK", error, nullptr, nullptr,
                           fstpath.c_str(), fid, fsid, true, nullptr);

  if (rc) {
    // Falls back to EIO when the removal failed without setting a code. Otherwise the method would
    // return 0 and the caller would take the failure for success.
    const int err = error.getErrInfo() ? error.getErrInfo() : EIO;
    err_msg = error.getErrText();
    return err;
  }

  return 0;
}

std::string ScanDirServices::GetManager()
{
  return gConfig.GetManager();
}

// Fills members only on full success. On failure the vector comes back empty, also when the error
// strikes halfway through the set.
bool ScanDirServices::CollectSetMembers(const std::string& key,
                                        std::vector<uint64_t>& members)
{
  members.clear();

  if (!HasFsckClient()) {
    kiv_static_err("msg=\"no tdr client to read set\" key=\"%s\"", key.c_str());
    return false;
  }

  std::shared_ptr<tclient::TClient> client = GetFsckClient();

  try {
    tclient::TSet kv_set(*client, key);

    for (auto it = kv_set.getIterator(100000, "0"); it.valid(); it.next()) {
      uint64_t fid = 0;
      const std::string& member = it.getElement();

      // The number is turned back into text and compared, so only the plain decimal form is
      // accepted. "042" might parse as 42, but it prints as "42" and is skipped. One bad member
      // does not fail the whole read.
      if (!kiv::common::StringToNumeric(std::string_view(member), fid,
                                        (uint64_t) 0) ||
          std::to_string(fid) != member) {
        kiv_static_err("msg=\"skip set member that is no file id\" key=\"%s\" "
                       "member=\"%s\"", key.c_str(), member.c_str());
        continue;
      }

      members.push_back(fid);
    }
  } catch (const std::exception& e) {
    kiv_static_err("msg=\"failed to read set\" key=\"%s\" err=\"%s\"",
                   key.c_str(), e.what());
    members.clear();
    return false;
  }

  return true;
}

uint64_t ScanDirServices::GetContainerId(uint64_t fid)
{
  std::shared_ptr<tclient::TClient> client = GetFsckClient();

  if (!client) {
    // No store to ask says nothing about the file: not ENOENT
    throw kiv::MDException(ENOTCONN, "no tdr client to fetch the namespace "
                           "record of file id " + std::to_string(fid));
  }

  try {
    // The fetch is asynchronous; get() blocks until the reply is there and rethrows any error the
    // fetch ended with.
    return kiv::MetadataFetcher::getFileFromId(*client, fid).get().cont_id();
  } catch (const kiv::MDException&) {
    // Caught ahead of the general handler so that its code survives. Turned into EIO, an ENOENT
    // would no longer mark the id as a ghost for the scanner.
    throw;
  } catch (const std::exception& e) {
    // Whatever else goes wrong while waiting (a broken promise of the
    // client, ...) is a failed fetch, never "no such file"; raised as the
    // namespace exception so that the caller skips the entry.
    throw kiv::MDException(EIO, "failed to fetch the namespace record of "
                           "file id " + std::to_string(fid) + ": " + e.what());
  }
}

int ScanDirServices::ExecuteManagerCommand(ICmdHelper& cmd)
{
  return cmd.ExecuteWithoutPrint(false);
}

} // namespace kiv::fst
