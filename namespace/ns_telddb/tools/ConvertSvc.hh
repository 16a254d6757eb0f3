#pragma once
//------------------------------------------------------------------------------
// Conversion services: the change-log file and directory services with the
// parts replaced that a one-shot export into the key-value store needs.
// The file service converts and writes every file record in parallel chunks
// while it loads the file log; the directory service builds converter
// records at boot, never writes to its log, and writes every directory with
// its child listings in parallel chunks.
//------------------------------------------------------------------------------
#include "namespace/ns_in_memory/ChangeLogContainerMDSvc.hh"
#include "namespace/ns_in_memory/ChangeLogFileMDSvc.hh"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tclient {
class AsyncHandler;
class TClient;
}

namespace kiv {

class ConvertFileMD;
class ConvertQuotaView;
class ConvertFsView;
class TeldSyncTimeAccounting;
class TeldContainerAccounting;

class ConvertContainerMDSvc : public ChangeLogContainerMDSvc {
public:
  //! Creates ConverterContext::sThreads directory mutexes
  ConvertContainerMDSvc();
  virtual ~ConvertContainerMDSvc();

  //! Nothing is written to the directory log (it is opened read-only).
  //! Lookups and creations are safe against each other (the base service
  //! guards its id map): while the file workers look directories up, a
  //! broken file may create its lost+found directory.
  void updateStore(IContainerMD*) override {}
  //! Reads the record into a converter directory record
  void loadContainer(IdMap::iterator& it) override;
  //! Places the record in its parent's listing (a taken name makes it a
  //! name conflict, a missing parent or a record that is its own parent,
  //! other than the root, an orphan)
  void recreateContainer(IdMap::iterator& it, ContainerList& orphans,
                         ContainerList& nameConflicts) override;

  //! Writes every directory record and its two listings, in parallel
  //! chunks. A failed wait ends the process.
  void commitToBackend();

  //! The mutex guarding file attachments to directory id
  std::mutex* GetContMutex(uint64_t id);

private:
  std::vector<std::unique_ptr<std::mutex>> mMutexPool;
};

class ConvertFileMDSvc : public ChangeLogFileMDSvc {
public:
  ConvertFileMDSvc() = default;
  virtual ~ConvertFileMDSvc() = default;

  //! Scans the file log, then converts, attaches and writes every file in
  //! parallel chunks, feeding the views and the accountings. Afterwards the
  //! id map is empty.
  void initialize() override;
  uint64_t getFirstFreeId() override { return mFirstFreeId; }

  void setViews(ConvertQuotaView* qview, ConvertFsView* fsview)
  {
    mConvQView = qview;
    mConvFsView = fsview;
  }
  void setSyncTimeAcc(TeldSyncTimeAccounting* acc) { mSyncTimeAcc = acc; }
  void setContainerAcc(TeldContainerAccounting* acc) { mContAcc = acc; }

  //! Queues the write of one file record ("LHSET" on "kiv-file-md")
  void addFileToTdr(ConvertFileMD* file, tclient::AsyncHandler& ah,
                    tclient::TClient& client) const;

private:
  uint64_t mFirstFreeId = 0;
  ConvertQuotaView* mConvQView = nullptr;
  ConvertFsView* mConvFsView = nullptr;
  TeldSyncTimeAccounting* mSyncTimeAcc = nullptr;
  TeldContainerAccounting* mContAcc = nullptr;
};

} // namespace kiv
