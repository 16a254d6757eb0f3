#pragma once
//------------------------------------------------------------------------------
// Abstract store of per-replica records (FmdHelper), keyed by (file id,
// file-system id), with the record rules shared by every store: a fresh
// record, the updates from disk and from the manager, the checksum-error
// query, the copy between two stores and the two view resets.
//------------------------------------------------------------------------------
#include "common/Logging.hh"
#include "fst/filemd/FmdHelper.hh"

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

namespace tclient {
class TClient;
}

namespace kiv {
//! Member list and password of the key-value store (defined with the
//! storage node's configuration)
struct TdrContactDetails;
}

namespace kiv::fst {

class FileIo;

using fileid_t = uint64_t;
using fsid_t = uint32_t;
using layoutid_t = uint64_t;

//! Kind of a record store
enum class fmd_handler_t {
  DB = 0,   //!< LevelDB
  ATTR = 1, //!< extended attributes
  UNDEF = 2
};

class FmdHandler : public kiv::common::LogId {
public:
  using FmdHelper = kiv::common::FmdHelper;
  using StatMap = std::map<std::string, uint64_t>;
  using FidSetMap = std::map<std::string, std::set<uint64_t>>;

  FmdHandler() = default;
  virtual ~FmdHandler() = default;

  virtual fmd_handler_t get_type() = 0;

  //! True when the record of the data file lpath flags a file checksum
  //! error, or else when its "user.kiv.filecxerror" attribute is "1"
  virtual bool FileHasXsError(const std::string& lpath, fsid_t fsid);
  //! The replica's own checksum-error attribute only (the half of
  //! FileHasXsError for a caller that holds the record already)
  static bool ReplicaAttrHasXsError(const std::string& lpath);
  //! The same, read through an I/O object of the replica the caller holds
  static bool ReplicaAttrHasXsError(FileIo& io);

  virtual std::unique_ptr<FmdHelper>
  LocalGetFmd(fileid_t fid, fsid_t fsid, bool force_retrieve = false,
              bool do_create = false, uid_t uid = 0, gid_t gid = 0,
              layoutid_t layoutid = 0) = 0;

  virtual void LocalDeleteFmd(fileid_t fid, fsid_t fsid,
                              bool drop_file = false) = 0;

  //! Stamp mtime/atime with the current time and store the record under its
  //! own fid and fsid
  virtual bool Commit(FmdHelper* fmd, bool lockit = true) = 0;

  //! The committed records of fsid on the disk (a store that keeps them on
  //! the replicas themselves has nothing of its own to sync)
  virtual bool SyncRecords(fsid_t fsid)
  {
    (void) fsid;
    return true;
  }

  //! Merge what the disk says about a replica into its record (creates the
  //! record when missing)
  virtual bool UpdateWithDiskInfo(fsid_t fsid, fileid_t fid,
                                  unsigned long long disk_size,
                                  const std::string& disk_xs,
                                  unsigned long check_ts_sec, bool filexs_err,
                                  bool blockxs_err, bool layout_err);

  //! Merge what the manager says about a file into an existing record
  virtual bool UpdateWithMgmInfo(fsid_t fsid, fileid_t fid,
                                 unsigned long long cid,
                                 unsigned long lid,
                                 unsigned long long mgmsize,
                                 std::string mgmchecksum, uid_t uid,
                                 gid_t gid, unsigned long long ctime,
                                 unsigned long long ctime_ns,
                                 unsigned long long mtime,
                                 unsigned long long mtime_ns, int layouterror,
                                 std::string locations);

  virtual void UpdateWithScanInfo(fileid_t fid, fsid_t fsid,
                                  const std::string& fpath, uint64_t scan_sz,
                                  const std::string& scan_xs_hex,
                                  std::shared_ptr<tclient::TClient> tcli);

  virtual int ResyncDisk(const char* path, fsid_t fsid, bool flaglayouterror,
                         uint64_t scan_sz = 0ull,
                         const std::string& scan_xs_hex = "");

  virtual bool ResyncAllDisk(const char* path, fsid_t fsid,
                             bool flaglayouterror);

  virtual bool ResyncMgm(fsid_t fsid, fileid_t fid, const char* manager);

  virtual bool ResyncAllMgm(fsid_t fsid, const char* manager);

  virtual int ResyncFileFromTdr(fileid_t fid, fsid_t fsid,
                                const std::string& fpath,
                                std::shared_ptr<tclient::TClient> tcli);

  virtual bool ResyncAllFromTdr(const kiv::TdrContactDetails& contact_details,
                                fsid_t fsid);

  //! Release what the store holds open; nothing by default
  virtual void Shutdown() {}

  virtual bool GetInconsistencyStatistics(fsid_t fsid, StatMap& statistics,
                                          FidSetMap& fidset) = 0;

  //! Copy the record (fid, fsid) of this store into target (through Commit)
  virtual bool Convert(fileid_t fid, fsid_t fsid, FmdHandler* target_fmd_handler,
                       bool lock_it);

  //! Stored record unchanged, without checks; (false, empty record) when
  //! there is none
  virtual std::pair<bool, FmdHelper> LocalRetrieveFmd(fileid_t fid,
      fsid_t fsid) = 0;

  //! Copy the record (fid, fsid) of src into this store unless this store
  //! already holds one
  virtual bool ConvertFrom(fileid_t fid, fsid_t fsid,
                           FmdHandler* src_fmd_handler, bool lock_it);

  //! What a copy between stores came to
  enum class CopyResult {
    kCopied,   //!< the source's record is stored here now
    kKept,     //!< this store already held the record of this file
    kNoSource, //!< the source holds nothing for the file
    kFailed    //!< not copied: the source's value does not decode or names
               //!< another file, or this store refused the record
  };

  //! ConvertFrom with its outcome. A record held here counts only when it
  //! names this file (fid and fsid); one of another file is replaced. A
  //! source value that does not decode, or whose record names another file,
  //! is never copied: nothing is written for an id read from inside a value.
  CopyResult ConvertFromChecked(fileid_t fid, fsid_t fsid,
                                FmdHandler* src_fmd_handler, bool lock_it);

  //! What a store holds under a record key
  enum class RecordState {
    kAbsent,     //!< nothing
    kRecord,     //!< a record
    kUndecodable, //!< a value that is not a record (left as it is)
    kUnreadable  //!< the store could not be read: nothing is known
  };

  //! Stored record unchanged, telling a value that does not decode from an
  //! absent one. The base answers from LocalRetrieveFmd (kRecord or kAbsent).
  virtual std::pair<RecordState, FmdHelper> LocalRetrieveChecked(fileid_t fid,
      fsid_t fsid);

  //! Store the record only when this store holds none for its file yet, in
  //! one step (no look-up before it): true when it was stored now. False
  //! when a record was there, when the store cannot do this in one step (the
  //! base) or on any failure: then nothing was changed. A store that does it
  //! logs what its look-up of the missing record would have logged.
  virtual bool CommitIfAbsent(FmdHelper* fmd);
  //! Whether CommitIfAbsent can store anything at all (the base cannot).
  virtual bool HasCommitIfAbsent() const { return false; }

  virtual bool LocalPutFmd(fileid_t fid, fsid_t fsid, const FmdHelper& fmd) = 0;

  virtual bool ResetDiskInformation(fsid_t fsid) = 0;

  virtual bool ResetMgmInformation(fsid_t fsid) = 0;

  virtual void SetSyncStatus(fsid_t fsid, bool is_syncing) = 0;

  //! Clear the orphan bit of every record of fsid (a namespace pass that
  //! could not list the file system's files must not leave the mark the disk
  //! pass put on every data file). False when the records could not all be
  //! walked; this base store cannot walk its records and answers false.
  virtual bool ClearOrphanFlags(fsid_t fsid);

  //! New record (not stored): uid, fid, gid, lid, fsid and ctime set
  static std::unique_ptr<FmdHelper>
  make_fmd_helper(fileid_t fid, fsid_t fsid, uid_t uid, gid_t gid,
                  layoutid_t layoutid);

  //! Serialised record with the disk view forgotten; "" when unparsable
  static std::string ResetFmdDiskInfo(const std::string& input);

  //! Serialised record with the manager view forgotten; "" when unparsable
  static std::string ResetFmdMgmInfo(const std::string& input);

  //! Serialised record without the orphan bit; "" when unparsable
  static std::string ClearFmdOrphanFlag(const std::string& input);

  //! Move a data file into the orphan directory of its file system
  static void MoveToOrphans(const std::string& fpath);

protected:
  //! Fetch the namespace record of fid and convert it into fmd: 0, ENOENT
  //! when the namespace does not know the file, another error number for
  //! any other failure (error reply, damaged value, lost connection, any
  //! exception of the fetch). Failures are logged.
  int FetchNsRecord(tclient::TClient& tcli, fileid_t fid, FmdHelper& fmd);

  //! Clear the orphan bit of the record (fid, fsid) when it has one; false
  //! when the record could not be rewritten.
  bool DropOrphanFlag(fileid_t fid, fsid_t fsid);
};

} // namespace kiv::fst
