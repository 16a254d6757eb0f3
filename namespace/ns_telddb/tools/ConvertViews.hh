#pragma once
//------------------------------------------------------------------------------
// Derived views that the converter builds next to the records: quota totals
// per quota node (per owner user and group) and per-file-system file sets.
// Both are filled concurrently by the file workers and written once after
// all files are loaded.
//------------------------------------------------------------------------------
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace kiv {

class IContainerMDSvc;
class IFileMD;

//! Storage size factor of a layout id: replica layouts count every stripe,
//! parity layouts (archive, RAID-DP, RAID-6) stripes / data stripes plus
//! the excess stripes, everything else 1
double LayoutSizeFactor(uint32_t lid);

class ConvertQuotaView {
public:
  struct UsageInfo {
    uint64_t space = 0;         //!< logical bytes
    uint64_t physicalSpace = 0; //!< bytes times the layout size factor
    uint64_t files = 0;         //!< number of files
  };
  //! uid (or gid) as decimal text -> usage
  using UsageMap = std::map<std::string, UsageInfo>;
  //! quota node id as decimal text -> (per user, per group)
  using QuotaMap = std::map<std::string, std::pair<UsageMap, UsageMap>>;

  explicit ConvertQuotaView(IContainerMDSvc* contSvc) : mContSvc(contSvc) {}

  //! Adds one file to the totals of its quota node (the nearest directory
  //! with flag bit 0 on the way up); files below no quota node are not
  //! counted
  void addQuotaInfo(IFileMD* file);

  //! Writes every total as HSETs on "quota:<node>:map_uid" and
  //! "quota:<node>:map_gid" through the shared client
  void commitToBackend();

  //! Copy of the totals (for inspection)
  QuotaMap getQuotaMap();

private:
  IContainerMDSvc* mContSvc;
  QuotaMap mQuotaMap;
  std::mutex mMutex;
};

class ConvertFsView {
public:
  //! file-system id as decimal text -> (live file ids, unlinked file ids)
  using FsMap =
    std::map<std::string, std::pair<std::list<std::string>, std::list<std::string>>>;

  ConvertFsView() = default;

  //! Records the file's live and unlinked locations, or that it has none
  void addFileInfo(IFileMD* file);

  //! Writes "fsview:<fsid>:files", "fsview:<fsid>:unlinked" and
  //! "fsview_noreplicas" as SADDs of up to 1000 members, in parallel chunks
  //! with a client of their own each
  void commitToBackend();

  FsMap getFsView();
  std::list<std::string> getNoReplica();

private:
  std::list<std::string> mFileNoReplica;
  FsMap mFsView;
  std::mutex mMutex;
};

} // namespace kiv
