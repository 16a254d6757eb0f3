#include "fst/filemd/FmdConverter.hh"

#include "common/Logging.hh"
#include "fst/utils/FSPathHandler.hh"
#include "fst/utils/FileId.hh"

#include <sys/stat.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <system_error>
#include <deque>
#include <memory>
#include <vector>

namespace kiv::fst {

namespace fs = std::filesystem;

std::string
FileFSConversionDoneHandler::getDoneFilePath(std::string_view fspath) const
{
  std::string path(fspath);

  if (path.empty() || path.back() != '/') {
    path += '/';
  }

  return path + mConversionDoneFile;
}

bool FileFSConversionDoneHandler::isFSConverted(std::string_view fspath)
{
  struct stat buf;
  return ::lstat(getDoneFilePath(fspath).c_str(), &buf) == 0;
}

bool FileFSConversionDoneHandler::markFSConverted(std::string_view fspath)
{
  FILE* f = std::fopen(getDoneFilePath(fspath).c_str(), "w");

  if (f == nullptr) {
    return false;
  }

  std::fclose(f);
  return true;
}

FmdConverter::FmdConverter(FmdHandler* src_handler, FmdHandler* tgt_handler,
                           size_t per_disk_pool)
  : FmdConverter(src_handler, tgt_handler,
                 std::make_shared<kiv::common::ExecutorMgr>(
                   kiv::common::ExecutorType::kThreadPool, per_disk_pool))
{
}

FmdConverter::FmdConverter(FmdHandler* src_handler, FmdHandler* tgt_handler,
                           size_t per_disk_pool,
                           std::string_view executor_type)
  : FmdConverter(src_handler, tgt_handler,
                 std::make_shared<kiv::common::ExecutorMgr>(executor_type,
                     per_disk_pool))
{
}

FmdConverter::FmdConverter(FmdHandler* src_handler, FmdHandler* tgt_handler,
                           std::shared_ptr<kiv::common::ExecutorMgr> executor_mgr)
  : mSrcFmdHandler(src_handler), mTgtFmdHandler(tgt_handler),
    mExecutorMgr(std::move(executor_mgr)),
    mDoneHandler(std::make_unique<FileFSConversionDoneHandler>(
                   kConversionDoneFile))
{
}

FmdConverter::~FmdConverter()
{
  kiv_static_info("%s", "msg=\"calling FmdConverter destructor\"");
  kiv_static_info("%s", "msg=\"calling FmdConverter destructor done\"");
  mDoneHandler.reset();
  mExecutorMgr.reset();
}

bool FmdConverter::Convert(fsid_t fsid, std::string_view path)
{
  return ConvertFile(fsid, path) == Outcome::kConverted;
}

namespace {

//! File id of a path's last component ("/a/b/0001e240" -> 0x1e240)
uint64_t NameToFid(const std::string& path)
{
  return kiv::common::FileId::PathToFid(path.c_str());
}

} // namespace

FmdConverter::Outcome FmdConverter::ConvertFile(fsid_t fsid,
    std::string_view path)
{
  return ConvertFile(fsid, std::string(path), LinkCheck::kExamine);
}

FmdConverter::Outcome FmdConverter::ConvertFile(fsid_t fsid,
    const std::string& spath, LinkCheck link)
{
  const uint64_t fid = NameToFid(spath);

  if (fsid != 0 && fid != 0) {
    bool is_link = link == LinkCheck::kLink;

    if (link == LinkCheck::kExamine) {
      struct stat st;
      is_link = ::lstat(spath.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    }

    if (is_link) {
      // A record is never written through a link into a file of another
      // id: the link is converted only when its final target carries the
      // same file id in its name.
      std::error_code ec;
      const fs::path target = fs::canonical(fs::path(spath), ec);

      if (ec || NameToFid(target.filename().string()) != fid) {
        kiv_static_warning("msg=\"skipping link to a file of another id\" "
                           "file=%s, fid=%lu, target=%s", spath.c_str(),
                           (unsigned long) fid,
                           ec ? ec.message().c_str() : target.c_str());
        return Outcome::kMissed;
      }
    }

    const auto result = mTgtFmdHandler->ConvertFromChecked(fid, fsid,
                        mSrcFmdHandler, true);
    const bool status = result == FmdHandler::CopyResult::kCopied ||
                        result == FmdHandler::CopyResult::kKept;
    kiv_static_info("msg=\"conversion done\" file=%s, fid=%lu, status=%d",
                    spath.c_str(), (unsigned long) fid, status ? 1 : 0);

    switch (result) {
    case FmdHandler::CopyResult::kCopied:
    case FmdHandler::CopyResult::kKept:
      return Outcome::kConverted;

    case FmdHandler::CopyResult::kNoSource:
      return Outcome::kMissed;

    case FmdHandler::CopyResult::kFailed:
      // A record that exists (or a value that cannot be read as one) and
      // did not reach the target keeps the file system from being marked
      // converted.
      kiv_static_err("msg=\"record not stored in target\" file=%s, fid=%lu",
                     spath.c_str(), (unsigned long) fid);
      return Outcome::kFailed;
    }
  }

  kiv_static_info("msg=\"conversion failed invalid fid\" file=%s, fid=%lu",
                  spath.c_str(), (unsigned long) fid);
  return Outcome::kMissed;
}

void FmdConverter::ConvertFS(std::string_view fspath)
{
  ConvertFS(fspath, FSPathHandler::GetFsid(fspath, false));
}

void FmdConverter::ConvertFS(std::string_view fspath, fsid_t fsid)
{
  if (mDoneHandler->isFSConverted(fspath)) {
    return;
  }

  if (mSrcFmdHandler == nullptr || mTgtFmdHandler == nullptr) {
    kiv_static_crit("%s", "msg=\"failed fs conversion due to null handers\"");
    return;
  }

  if (fsid == 0) {
    // Every file would fail, and a marker would make every later boot skip
    // the records of this file system.
    kiv_static_err("msg=\"refusing file system conversion without a "
                   "file-system id\" fspath=%s", std::string(fspath).c_str());
    return;
  }

  kiv_static_info("msg=\"starting file system conversion\" fsid=%u", fsid);
  std::error_code walk_ec;
  uint64_t count = 0;
  // Files whose record may not have reached the target: refused by the
  // executor, task raised, or store failed.
  uint64_t failed_count = 0;
  uint64_t success_count = 0;
  // Files go to the executor in groups of kFilesPerTask, one task each: a
  // task, its future and the wake-ups around them cost more than a file's
  // own system calls, and a shared pool's queue is passed once per group.
  struct Item {
    std::string path;
    LinkCheck link;
  };
  struct Tally {
    uint64_t converted = 0;
    uint64_t failed = 0;
  };
  using Group = std::vector<Item>;
  // Tasks in flight with their file counts, oldest first. The walk waits
  // for the oldest one once the window is full, so memory stays flat in the
  // number of files.
  std::deque<std::pair<kiv::common::OpaqueFuture<Tally>, size_t>> futures;
  auto collect_oldest = [&]() {
    auto fut = std::move(futures.front().first);
    const size_t files = futures.front().second;
    futures.pop_front();

    try {
      const Tally t = fut.getValue();
      success_count += t.converted;
      failed_count += t.failed;
    } catch (const std::exception& e) {
      // A task that raised counts its files as failed
      failed_count += files;
      kiv_static_err("msg=\"conversion task failed\" err=%s", e.what());
    }
  };
  auto group = std::make_shared<Group>();
  auto push_group = [&]() {
    if (group->empty()) {
      return;
    }

    if (futures.size() >= kMaxTasksInFlight / kFilesPerTask) {
      // Window full: wait until the older half is done, then collect it.
      // Waiting for the task in the middle (instead of for the oldest one
      // each time a task is pushed) wakes the walk once per half window
      // rather than once per task, and spares the workers a wake-up call
      // per task; the window stays as it is.
      static_assert(kMaxTasksInFlight / kFilesPerTask >= 2,
                    "the window must hold two tasks at least");
      futures[futures.size() / 2 - 1].first.wait();

      while (futures.size() > kMaxTasksInFlight / kFilesPerTask / 2) {
        collect_oldest();
      }
    }

    std::shared_ptr<const Group> files = std::move(group);
    group = std::make_shared<Group>();
    group->reserve(kFilesPerTask);

    try {
      futures.emplace_back(mExecutorMgr->PushTask([this, fsid, files]() {
        Tally t;

        for (const Item& item : *files) {
          try {
            switch (ConvertFile(fsid, item.path, item.link)) {
            case Outcome::kConverted:
              ++t.converted;
              break;

            case Outcome::kFailed:
              ++t.failed;
              break;

            case Outcome::kMissed:
              break;
            }
          } catch (const std::exception& e) {
            // A file whose conversion raised counts as failed
            ++t.failed;
            kiv_static_err("msg=\"conversion task failed\" err=%s", e.what());
          }
        }

        return t;
      }), files->size());
    } catch (const std::exception& e) {
      for (const Item& item : *files) {
        ++failed_count;
        kiv_static_crit("msg=\"failed to push task\" path=%s err=%s",
                        item.path.c_str(), e.what());
      }
    }
  };
  group->reserve(kFilesPerTask);
  const fs::path root{std::string(fspath)};
  fs::recursive_directory_iterator it(root,
                                      fs::directory_options::skip_permission_denied,
                                      walk_ec);
  const fs::recursive_directory_iterator end;

  while (!walk_ec && it != end) {
    const fs::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();

    if (!name.empty() && name[0] == '.') {
      // Hidden entries: the marker, ".kivfsid", ".kivorphans", ...
      it.disable_recursion_pending();
    } else {
      std::error_code type_ec;
      // Follows a symbolic link to its target; an entry whose type cannot be
      // determined (a loop of links, a dangling link) is passed over.
      const bool regular = entry.is_regular_file(type_ec);
      // From the directory listing: no extra system call per file
      std::error_code link_ec;
      const LinkCheck link = entry.is_symlink(link_ec) ? LinkCheck::kLink :
                             link_ec ? LinkCheck::kExamine :
                             LinkCheck::kNotLink;

      if (!type_ec && regular && entry.path().extension() != ".xsmap") {
        ++count;
        group->push_back(Item{entry.path().string(), link});

        if (group->size() == kFilesPerTask) {
          push_group();
        }
      }
    }

    it.increment(walk_ec);
  }

  push_group();

  // The newest task ends last, or nearly: waiting for it first spares the
  // walk a wake-up per task still in flight
  if (!futures.empty()) {
    futures.back().first.wait();
  }

  while (!futures.empty()) {
    collect_oldest();
  }

  if (walk_ec) {
    kiv_static_err("msg=\"walking fs tree ran into errors!\" err=%s",
                   walk_ec.message().c_str());
  } else if (failed_count != 0) {
    // Records left behind: no marker, so that the next run tries again
    // (records already in the target are kept as they are).
    kiv_static_err("msg=\"conversion incomplete, done marker not set\" "
                   "count=%llu success_count=%llu failed_count=%llu",
                   (unsigned long long) count,
                   (unsigned long long) success_count,
                   (unsigned long long) failed_count);
  } else {
    kiv_static_info("msg=\"conversion successful, set done marker\" "
                    "count=%llu success_count=%llu",
                    (unsigned long long) count,
                    (unsigned long long) success_count);
    mDoneHandler->markFSConverted(fspath);
  }
}

} // namespace kiv::fst
