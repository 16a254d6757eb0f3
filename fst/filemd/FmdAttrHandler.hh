#pragma once
//------------------------------------------------------------------------------
// Record store that keeps each replica's record in the extended attribute
// "user.kiv.fmd" of the replica's own data file.
//------------------------------------------------------------------------------
#include "fst/filemd/FmdHandler.hh"
#include "fst/utils/FSPathHandler.hh"

#include <memory>

namespace kiv::fst {

class FileIo;

inline constexpr const char* gFmdAttrName = "user.kiv.fmd";

class FmdAttrHandler : public FmdHandler {
public:
  //! Takes ownership of the path handler
  explicit FmdAttrHandler(std::unique_ptr<FSPathHandler>&& path_handler);
  explicit FmdAttrHandler(FSPathHandler* path_handler)
    : FmdAttrHandler(std::unique_ptr<FSPathHandler>(path_handler)) {}
  ~FmdAttrHandler() override;

  fmd_handler_t get_type() override { return fmd_handler_t::ATTR; }

  std::unique_ptr<FmdHelper>
  LocalGetFmd(fileid_t fid, fsid_t fsid, bool force_retrieve = false,
              bool do_create = false, uid_t uid = 0, gid_t gid = 0,
              layoutid_t layoutid = 0) override;

  void LocalDeleteFmd(fileid_t fid, fsid_t fsid, bool drop_file = false) override;

  bool Commit(FmdHelper* fmd, bool lockit = true) override;
  //! Commit that sets the record attribute only where the file has none
  //! (one system call, no look-up first); when it was set, logs the error
  //! line of a look-up that found no attribute, as the look-up before a
  //! plain Commit would have.
  bool CommitIfAbsent(FmdHelper* fmd) override;
  bool HasCommitIfAbsent() const override { return true; }

  bool GetInconsistencyStatistics(fsid_t fsid, StatMap& statistics,
                                  FidSetMap& fidset) override;

  //! As the base, telling a replica without a record attribute (absent)
  //! from one whose attribute could not be read (unreadable)
  std::pair<RecordState, FmdHelper> LocalRetrieveChecked(fileid_t fid,
      fsid_t fsid) override;
  std::pair<bool, FmdHelper> LocalRetrieveFmd(fileid_t fid,
      fsid_t fsid) override;

  bool LocalPutFmd(fileid_t fid, fsid_t fsid, const FmdHelper& fmd) override;

  bool ResetDiskInformation(fsid_t fsid) override;
  bool ResetMgmInformation(fsid_t fsid) override;
  bool ClearOrphanFlags(fsid_t fsid) override;
  void SetSyncStatus(fsid_t, bool) override {}

  //! Record stored on the data file path (no checks)
  std::pair<bool, FmdHelper> LocalRetrieveFmd(const std::string& path);

  //! Store the record on the data file path, creating the file when missing
  bool LocalPutFmd(const std::string& path, const FmdHelper& fmd);

  //! Remove the record, or with drop_file the whole data file
  void LocalDeleteFmd(const std::string& path, bool drop_file);

  //! Create the file of an I/O object when it does not exist: 0 on success
  int CreateFile(FileIo* fio);

  //! Classify the record of one data file into the statistics; false when
  //! the file has no readable record
  bool UpdateInconsistencyStat(const std::string& path, StatMap& statistics,
                               FidSetMap& fidset);

  FSPathHandler* GetPathHandler() const { return mFSPathHandler.get(); }

private:
  bool ResetAll(fsid_t fsid, std::string(*fn)(const std::string&));

  std::unique_ptr<FSPathHandler> mFSPathHandler;
};

} // namespace kiv::fst
