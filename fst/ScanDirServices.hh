#pragma once
//------------------------------------------------------------------------------
// What the file-system scanner needs from the rest of the storage node: the
// storage service (booting set, inconsistency statistics, fsck pushes to the
// key-value store, the deletion queue), the access layer (record store, fsck
// key-value client, files open for writing, replica removal, manager
// address), the namespace held in the key-value store (file-system sets,
// file records) and the manager command client.
//
// ScanDirServices itself is the node's implementation, on gOFS, gConfig and
// the storage service. Every operation is virtual, so that a scanner can be
// given another implementation (tests drive the scanner through one).
//
// The key-value operations (fsck set pushes, set iteration, namespace record
// fetch) go through the node's fsck client. Deletions go to the storage
// service's deletion queue, removals through the node's replica removal.
//------------------------------------------------------------------------------
#include "fst/filemd/FmdHandler.hh"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class ICmdHelper;

namespace kiv::fst {

class ScanDirServices {
public:
  using FidSetMap = std::map<std::string, std::set<uint64_t>>;

  ScanDirServices() = default;
  virtual ~ScanDirServices() = default;

  //---------------------------------------------------------------------------
  // Storage service
  //---------------------------------------------------------------------------
  //! True while fsid is in the storage service's booting set
  virtual bool IsBooting(fsid_t fsid);

  //! Refresh the inconsistency statistics of fsid; false when the file
  //! system is gone (or there is no storage service)
  virtual bool UpdateInconsistencyInfo(fsid_t fsid);

  //! Add the ids of each fsck set name to the key-value set "fsck:<name>"
  //! (members "<fid>:<fsid>"); true at once for LevelDB records or an empty
  //! map; false without a key-value client or on failure
  virtual bool PushToTdr(fsid_t fsid, const FidSetMap& fidset);

  //! A replica flagged with a checksum error was found sound: it leaves the
  //! file system's count of damaged replicas and the key-value set
  virtual void ForgetDamagedReplica(fsid_t fsid, uint64_t fid);

  //! Queue the local replica fid of fsid (under local_prefix) on the storage
  //! service's deletion queue (a refusal is logged)
  virtual void AddDeletion(fsid_t fsid, uint64_t fid,
                           const std::string& local_prefix);

  //---------------------------------------------------------------------------
  // Access layer
  //---------------------------------------------------------------------------
  //! The node's key-value client for fsck data (may be empty)
  virtual std::shared_ptr<tclient::TClient> GetFsckClient();

  //! True when there is a key-value client for fsck data
  virtual bool HasFsckClient();

  //! The node's record store (may be null)
  virtual FmdHandler* GetFmdHandler();

  //! True when the records are kept in LevelDB
  virtual bool FmdOnDb();

  //! True while (fsid, fid) is open for writing
  virtual bool IsOpenForWriting(fsid_t fsid, uint64_t fid);

  //! Remove a replica found by the consistency checks through the node's
  //! removal ("/DELETION_FSCK"): the file (a file already gone is accepted),
  //! the deletion report queued for the manager, then its record. 0 on
  //! success, else an errno value with the reason in err_msg (the record
  //! stays).
  virtual int RemoveReplica(const std::string& fstpath, uint64_t fid,
                            fsid_t fsid, std::string& err_msg);

  //! The configured manager address (host:port), "" while none
  virtual std::string GetManager();

  //---------------------------------------------------------------------------
  // Namespace in the key-value store, manager commands
  //---------------------------------------------------------------------------
  //! Members of the key-value set key, read as unsigned decimal numbers, in
  //! the order the store returns them; false when the set cannot be read
  //! (members that are not numbers are skipped with an error line)
  virtual bool CollectSetMembers(const std::string& key,
                                 std::vector<uint64_t>& members);

  //! Container id of the namespace record of fid, read from the key-value
  //! store through the fsck client (MetadataFetcher::getFileFromId). Raises
  //! MDException with ENOENT only when the store has no record of fid; any
  //! other failure (no client: ENOTCONN, damaged value: EIO, error reply:
  //! EFAULT, no reply: ECOMM, other errors while waiting: EIO) raises it
  //! with another code, which says nothing about the file.
  virtual uint64_t GetContainerId(uint64_t fid);

  //! Send a parsed manager command; 0 on success
  virtual int ExecuteManagerCommand(ICmdHelper& cmd);
};

} // namespace kiv::fst
