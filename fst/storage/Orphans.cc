// Orphan clean-up and the consistency sets of the key-value store.
#include "fst/storage/StorageService.hh"

#include "common/Logging.hh"
#include "fst/filemd/FmdHandler.hh"
#include "fst/node/XrdFstOfs.hh"
#include "tclient/AsyncHandler.hh"
#include "tclient/TClient.hh"
#include "tclient/TSet.hh"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <list>
#include <stdexcept>

namespace kiv::fst {

namespace {

//! Member text of a file in a consistency set: "<fid>:<fsid>"
std::string Member(uint64_t fid, uint32_t fsid)
{
  // Both numbers are decimal, although the names on disk carry the file id in hexadecimal: the
  // name 000000ff on file system 7 gives the member "255:7".
  return std::to_string(fid) + ":" + std::to_string(fsid);
}

//! Hexadecimal file id from the start of an orphan's name
bool OrphanId(const char* name, uint64_t& fid)
{
  // strtoull would skip leading blanks and accept a sign, so a name such as "-1" would turn into a
  // huge id. Demanding a hex digit first rules that out.
  if (!isxdigit((unsigned char) name[0])) {
    return false;
  }

  errno = 0;
  char* end = nullptr;
  unsigned long long v = strtoull(name, &end, 16);

  // An id wider than 64 bits is refused. Text after the digits is ignored, so "0000002a.x" still
  // yields 42.
  if (errno == ERANGE || end == name) {
    return false;
  }

  fid = v;
  return true;
}

} // namespace

// A failure on one file system is noted in err and the result, but the loop goes on to the rest.
// Whatever SelectOrphanCleanup put into chosen is cleaned even when it returned false.
bool Storage::CleanupOrphans(uint32_t fsid, std::ostream& err)
{
  std::map<uint32_t, std::string> chosen;
  bool result = SelectOrphanCleanup(fsid, err, chosen);

  for (const auto& [id, path] : chosen) {
    std::set<uint64_t> ids;

    // The disk pass also fills ids, which the TDR branch below needs because it has no other
    // source of file ids. The database branch collects its own.
    if (!CleanupOrphansDisk(path, ids)) {
      err << "error: failed orphans cleanup on disk fsid=" << id << "\n";
      kiv_err("msg=\"failed orphans cleanup on disk\" fsid=%lu",
              (unsigned long) id);
      result = false;
    }

    if (gOFS.FmdOnDb()) {
      if (!CleanupOrphansDb(id)) {
        err << "error: failed orphans cleanup in db fsid=" << id << "\n";
        kiv_err("msg=\"failed orphans cleanup in db\" fsid=%lu",
                (unsigned long) id);
        result = false;
      }
    } else if (!CleanupOrphansTdr(id, ids)) {
      err << "error: failed orphans cleanup in TDR fsid=" << id << "\n";
      kiv_err("msg=\"failed orphans cleanup in TDR\" fsid=%lu",
              (unsigned long) id);
      result = false;
    }
  }

  return result;
}

bool Storage::CleanupOrphansDisk(const std::string& path,
                                 std::set<uint64_t>& ids)
{
  kiv_info("msg=\"doing orphans cleanup on disk\" path=\"%s\"", path.c_str());
  const std::string dir = path + "/.kivorphans/";
  // The orphans directory itself must not be a symbolic link: its entries
  // are deleted, and a link would aim that at another directory
  const std::string dir_noslash = path + "/.kivorphans";
  // The descriptor also anchors the later fstatat and unlinkat calls, so they act on this very
  // directory even if its path is renamed during the walk.
  const int dfd = ::open(dir_noslash.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW |
                         O_CLOEXEC);
  DIR* d = (dfd >= 0) ? fdopendir(dfd) : nullptr;

  // A directory that cannot be opened returns true with ids left empty, so a file system that
  // never had orphans does not fail the clean-up.
  if (d == nullptr) {
    kiv_err("msg=\"failed to open dir\" errno=%d path=%s", errno, dir.c_str());

    // fdopendir takes over the descriptor only on success; after its failure the descriptor must
    // be closed here.
    if (dfd >= 0) {
      ::close(dfd);
    }

    return true;
  }

  bool result = true;

  while (struct dirent* e = readdir(d)) {
    kiv_debug("msg=\"dir contents\" name=%s type=%i", e->d_name,
              (int) e->d_type);
    const std::string full = dir + e->d_name;
    bool regular = false;

    // Some file systems leave the entry type unset, and then only a stat can tell a directory from
    // the rest.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;

      // the entry itself, never what a link points to
      if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW)) {
        continue;
      }

      regular = !S_ISDIR(st.st_mode);
    } else {
      // "regular" here means anything but a directory: links and sockets are unlinked too, while
      // "." and ".." and subdirectories are skipped.
      regular = (e->d_type != DT_DIR);
    }

    if (!regular) {
      continue;
    }

    kiv_info("msg=\"delete orphan entry\" path=\"%s\"", full.c_str());
    uint64_t fid = 0;

    // A name without a usable id is still deleted from disk; it merely contributes nothing to ids.
    if (OrphanId(e->d_name, fid)) {
      ids.insert(fid);
    } else {
      kiv_info("msg=\"failed to convert orphan entry\" path=\"%s\"",
               full.c_str());
    }

    if (::unlinkat(dfd, e->d_name, 0)) {
      kiv_err("msg=\"delete failed\" path=\"%s\"", full.c_str());
      result = false;
    }
  }

  // This closes dfd as well, so no separate close may follow.
  closedir(d);
  return result;
}

bool Storage::CleanupOrphansDb(uint32_t fsid)
{
  kiv_info("msg=\"doing orphans cleanup in db\" fsid=%lu",
           (unsigned long) fsid);
  std::set<uint64_t> ids;

  if (!CollectOrphansOf(fsid, ids)) {
    kiv_err("msg=\"unknown file system id\" fsid=%lu", (unsigned long) fsid);
    return false;
  }

  // Without a handler nothing can be deleted, which counts as success only when there was nothing
  // to delete.
  if (!gOFS.mFmdHandler) {
    return ids.empty();
  }

  for (uint64_t fid : ids) {
    gOFS.mFmdHandler->LocalDeleteFmd(fid, fsid, true);
  }

  return true;
}

bool Storage::CleanupOrphansTdr(uint32_t fsid, const std::set<uint64_t>& ids)
{
  kiv_info("msg=\"doing orphans cleanup in TDR\" fsid=%lu",
           (unsigned long) fsid);

  // Tested before the client, so a missing client is no failure when there are no members to
  // remove.
  if (ids.empty()) {
    return true;
  }

  if (!gOFS.mFsckTcli) {
    return false;
  }

  std::list<std::string> members;

  for (uint64_t fid : ids) {
    members.push_back(Member(fid, fsid));
  }

  try {
    // All members leave the orphans set in one srem call. A runtime_error from the client becomes
    // a false result here instead of ending the caller's loop over file systems.
    tclient::TSet set(*gOFS.mFsckTcli, "fsck:" +
                      kiv::common::FsckErrToString(kiv::common::FsckErr::Orphans));
    set.srem(members);
  } catch (const std::runtime_error& e) {
    kiv_err("msg=\"failed clean orphans in TDR\" msg=\"%s\"", e.what());
    return false;
  }

  return true;
}

} // namespace kiv::fst
