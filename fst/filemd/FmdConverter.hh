#pragma once
//------------------------------------------------------------------------------
// FmdConverter: moves the replica records of one file system from a source
// store to a target store (in practice LevelDB -> extended attributes), one
// task per data file on an executor. A file system whose walk ended without
// error and whose every record reached the target gets the empty marker file
// ".kivattrconverted" in its root; a later conversion of it returns at once.
// Data files without a source record or without a valid file id do not hold
// the marker back; a record that could not be stored in the target does.
//------------------------------------------------------------------------------
#include "common/ExecutorMgr.hh"
#include "fst/filemd/FmdHandler.hh"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace kiv::fst {

//! Records whether a file system has been converted.
class FSConversionDoneHandler {
public:
  virtual bool isFSConverted(std::string_view fspath) = 0;
  virtual bool markFSConverted(std::string_view fspath) = 0;
  virtual ~FSConversionDoneHandler() = default;
};

//! The state is a marker file directly under the file system's root.
class FileFSConversionDoneHandler : public FSConversionDoneHandler {
public:
  explicit FileFSConversionDoneHandler(std::string_view fname)
    : mConversionDoneFile(fname) {}

  //! True when anything exists at the marker path (false also when the path
  //! cannot be examined).
  bool isFSConverted(std::string_view fspath) override;

  //! Create (or truncate) the marker; true when it could be opened.
  bool markFSConverted(std::string_view fspath) override;

  //! fspath + "/" (unless fspath ends with "/") + marker name.
  std::string getDoneFilePath(std::string_view fspath) const;

private:
  std::string mConversionDoneFile;
};

inline constexpr const char* kConversionDoneFile = ".kivattrconverted";

class FmdConverter {
public:
  //! Own executor: the own thread pool with per_disk_pool threads minimum.
  FmdConverter(FmdHandler* src_handler, FmdHandler* tgt_handler,
               size_t per_disk_pool);
  //! Own executor: "folly" (exact) selects the named I/O pool, every other
  //! text the own thread pool.
  FmdConverter(FmdHandler* src_handler, FmdHandler* tgt_handler,
               size_t per_disk_pool, std::string_view executor_type);
  //! Shared executor (the storage service shares one among file systems).
  FmdConverter(FmdHandler* src_handler, FmdHandler* tgt_handler,
               std::shared_ptr<kiv::common::ExecutorMgr> executor_mgr);
  //! Lets go of the executor; the last holder stops it after running every
  //! queued task.
  ~FmdConverter();

  FmdConverter(const FmdConverter&) = delete;
  FmdConverter& operator=(const FmdConverter&) = delete;

  //! What the conversion of one data file came to.
  enum class Outcome : unsigned char {
    kConverted, //!< the target holds a record (copied now or before)
    kMissed,    //!< nothing to copy: invalid file id or no source record
    kFailed,    //!< the source holds a record the target did not store
  };

  //! Convert the data file at path (file id = last path component in hex);
  //! true when the target holds its record afterwards. A path that is a
  //! symbolic link is converted only when its final target's name carries
  //! the same file id; otherwise it is skipped (kMissed) with a log line.
  bool Convert(fsid_t fsid, std::string_view path);

  //! As Convert, telling a missing source record from a failed store.
  Outcome ConvertFile(fsid_t fsid, std::string_view path);

  //! Files one ConvertFS keeps in flight at most: enough to keep any pool
  //! busy, few enough that memory does not grow with the number of files.
  static constexpr size_t kMaxTasksInFlight = 4096;
  //! Files handed to the executor as one task (the tasks in flight then
  //! hold kMaxTasksInFlight files at most)
  static constexpr size_t kFilesPerTask = 16;

  //! Convert every data file under fspath; blocks until all are done. A
  //! file-system id of 0 is refused (nothing walked, no marker).
  void ConvertFS(std::string_view fspath, fsid_t fsid);

  //! As above with the file-system id read from "<fspath>/.kivfsid".
  void ConvertFS(std::string_view fspath);

private:
  //! What the walk knows about a path being a symbolic link
  enum class LinkCheck : unsigned char { kExamine, kLink, kNotLink };

  Outcome ConvertFile(fsid_t fsid, const std::string& path, LinkCheck link);

  FmdHandler* mSrcFmdHandler;
  FmdHandler* mTgtFmdHandler;
  std::shared_ptr<kiv::common::ExecutorMgr> mExecutorMgr;
  std::unique_ptr<FSConversionDoneHandler> mDoneHandler;
};

} // namespace kiv::fst
