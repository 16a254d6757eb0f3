#pragma once
//------------------------------------------------------------------------------
// Test helpers around the real storage service: a Storage that starts no
// thread, and registration of a FileSystem object the way the node's
// registration leaves it (in mFsVect, and in mFsMap under its id).
//------------------------------------------------------------------------------
#include "fst/storage/FileSystem.hh"
#include "fst/storage/StorageService.hh"

#include <memory>
#include <string>

namespace kiv::test {

//! A storage service without threads, metadata directory meta_dir
inline std::unique_ptr<kiv::fst::Storage> MakeStorage(const std::string& meta_dir = "")
{
  return std::make_unique<kiv::fst::Storage>(meta_dir.c_str(),
                                             kiv::fst::Storage::NoThreads{});
}

//! Make a file system at storage path of this node (host "localhost",
//! port 1095), register it fully under fsid and give it uuid; the storage
//! service owns it
inline kiv::fst::FileSystem*
RegisterFs(kiv::fst::Storage& storage, uint32_t fsid, const std::string& path,
           kiv::mq::MessagingRealm* realm = nullptr,
           const std::string& uuid = "")
{
  auto* fs = new kiv::fst::FileSystem(
    kiv::common::FileSystemLocator("localhost", 1095, path), realm);
  fs->SetLocalId(fsid);
  fs->SetLocalUuid(uuid);
  kiv::common::RWMutexWriteLock wr(storage.mFsMutex, __FUNCTION__, __FILE__,
                                   __LINE__);
  storage.mFsVect.push_back(fs);
  storage.mFsMap[fsid] = fs;
  return fs;
}

//! Remove the file system of fsid from the storage service and delete it
inline void UnregisterFs(kiv::fst::Storage& storage, uint32_t fsid)
{
  kiv::fst::FileSystem* fs = nullptr;
  {
    kiv::common::RWMutexWriteLock wr(storage.mFsMutex, __FUNCTION__, __FILE__,
                                     __LINE__);
    auto it = storage.mFsMap.find(fsid);

    if (it == storage.mFsMap.end()) {
      return;
    }

    fs = it->second;
    storage.mFsMap.erase(it);
    std::erase(storage.mFsVect, fs);
  }
  delete fs;
}

} // namespace kiv::test
