#pragma once
//------------------------------------------------------------------------------
// Minimal storage-service object: what the file-metadata code needs of it
// (the mount path of a registered file system, the publication of
// consistency findings). Stand-in until the storage service proper replaces
// this header.
//------------------------------------------------------------------------------
#include "standin/libKivCommon/FsckErr.hh"
#include "standin/libKivCommon/RWMutex.hh"

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace kiv::fst {

class Storage {
public:
  Storage() { mFsMutex.SetBlocking(true); }

  //! Mount path of a registered file system; "" when none has that id
  std::string GetStoragePath(uint32_t fsid) const
  {
    kiv::common::RWMutexReadLock rd(mFsMutex, __FUNCTION__, __FILE__, __LINE__);
    auto it = mFsPaths.find(fsid);
    return (it == mFsPaths.end()) ? std::string() : it->second;
  }

  //! Register (or re-register) a file system with its mount path
  void RegisterFileSystem(uint32_t fsid, const std::string& path)
  {
    kiv::common::RWMutexWriteLock wr(mFsMutex, __FUNCTION__, __FILE__, __LINE__);
    mFsPaths[fsid] = path;
  }

  //! Record one consistency finding of file fid on file system fsid: push
  //! {name of type: {fid}} with PushToTdr; an error line when that fails
  void PublishFsckError(uint64_t fid, uint32_t fsid,
                        kiv::common::FsckErr type);

  //! Add the findings to the key-value sets "fsck:<name>" as members
  //! "<fid>:<fsid>". True at once when the node keeps its records in LevelDB
  //! or the map is empty; false (notice line) without a key-value client;
  //! false (error line) when any addition failed.
  bool PushToTdr(uint32_t fsid,
                 const std::map<std::string, std::set<uint64_t>>& fidset);

  //! Forget a file system
  void UnregisterFileSystem(uint32_t fsid)
  {
    kiv::common::RWMutexWriteLock wr(mFsMutex, __FUNCTION__, __FILE__, __LINE__);
    mFsPaths.erase(fsid);
  }

  //! Ids of the file systems being booted (guarded by mBootingMutex)
  std::set<uint32_t> mBootingSet;
  std::mutex mBootingMutex;

private:
  mutable kiv::common::RWMutex mFsMutex;
  std::map<uint32_t, std::string> mFsPaths;
};

} // namespace kiv::fst
