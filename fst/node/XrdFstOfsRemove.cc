// Replica removal of the node object: the client remove with a manager
// capability, the common removal of a data file with its deletion report and
// record, and the fetch of the node's pending deletions from the manager.
#include "fst/node/XrdFstOfs.hh"

#include "common/Logging.hh"
#include "fst/Config.hh"
#include "fst/Deletion.hh"
#include "fst/OpenOpaque.hh"
#include "fst/filemd/FmdHandler.hh"
#include "fst/io/FileIoPlugin.hh"
#include "fst/storage/StorageService.hh"
#include "fst/utils/FileId.hh"
#include "fst/utils/Path.hh"
#include "proto/Deletions.pb.h"
#include "standin/libKivCommon/SymKey.hh"

#include <XrdCl/XrdClBuffer.hh>
#include <XrdCl/XrdClFileSystem.hh>
#include <XrdCl/XrdClURL.hh>
#include <XrdCl/XrdClXRootDResponses.hh>
#include <XrdOuc/XrdOucEnv.hh>
#include <XrdOuc/XrdOucErrInfo.hh>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>

namespace kiv::fst {

namespace {

//! Whole text as an unsigned number of base (16 or 10); false otherwise
bool StrictUnsigned(const char* text, int base, unsigned long long& v)
{
  // The character test is needed because strtoull itself would accept leading blanks, a sign or a
  // "0x" prefix. The length limits, 16 hexadecimal or 20 decimal digits, are those of the largest
  // 64-bit number.
  if (!text || !*text || strlen(text) > (base == 16 ? 16u : 20u) ||
      strspn(text, base == 16 ? "0123456789abcdefABCDEF" : "0123456789") !=
      strlen(text)) {
    return false;
  }

  // errno is cleared because strtoull reports overflow only through it. Twenty decimal digits can
  // still be too many: 99999999999999999999 passes the tests above and is refused here with
  // ERANGE. v is then already overwritten, so callers must use it only on true.
  errno = 0;
  char* end = nullptr;
  v = strtoull(text, &end, base);
  return errno == 0 && end && *end == '\0';
}

bool IsRemotePath(const std::string& path)
{
  // rfind with position 0 matches only at the start of the text, so a local path that merely
  // contains "root:" further on stays local.
  for (const char* scheme : {"root:", "http:", "https:", "s3:", "s3s:"}) {
    if (path.rfind(scheme, 0) == 0) {
      return true;
    }
  }

  return false;
}

} // namespace

// Tells whether prefix is the path registered for file system fsid. Anything unknown counts as no:
// a null storage service, an empty prefix, an id of 0 or beyond 32 bits, or a file system without
// a registered path.
bool XrdFstOfs::IsStoragePathOf(kiv::fst::Storage* storage, unsigned long fsid,
                                const char* prefix)
{
  if (!storage || !prefix || !*prefix || fsid == 0 || fsid > UINT32_MAX) {
    return false;
  }

  const std::string registered =
    storage->GetStoragePath(static_cast<uint32_t>(fsid));

  if (registered.empty()) {
    return false;
  }

  // Remote storage paths are compared as they are, local ones normalised
  if (IsRemotePath(registered) || IsRemotePath(prefix)) {
    // One remote side is enough to choose the exact comparison, so even a trailing slash makes a
    // difference here.
    return registered == prefix;
  }

  return std::string(kiv::common::Path(prefix).GetPath()) ==
         kiv::common::Path(registered).GetPath();
}

// Turns a client's request into a removal by unpacking the capability from the opaque text and
// passing it to _rem. Control characters are refused first, before anything is parsed, and the
// path is used only in messages: the file to delete is named by the capability alone.
int XrdFstOfs::rem(const char* path, XrdOucErrInfo& error,
                   const XrdSecEntity* client, const char* opaque)
{
  if (HasControlBytes(path) || HasControlBytes(opaque)) {
    const std::string shown = LogSafe(path);
    kiv_err("msg=\"remove refused: control characters in path or opaque\" "
            "path=%s", shown.c_str());
    return Emsg("rem", error, EINVAL,
                "remove - control characters in path or opaque of ",
                shown.c_str());
  }

  std::string text = opaque ? opaque : "";
  // Has to run before the text is parsed into env, since the capability is extracted from that
  // parsed form.
  NormaliseOpaque(text);

  XrdOucEnv env(text.c_str());
  std::unique_ptr<XrdOucEnv> cap;
  const int rc = kiv::common::SymKey::ExtractCapability(&env, cap);

  const std::string shown = LogSafe(path);

  if (rc) {
    cap.reset();
    return Emsg("rem", error, rc, "remove - capability illegal",
                shown.c_str());
  }

  if (!cap) {
    kiv_info("path=%s info=%s", shown.c_str(), MaskOpaque(text).c_str());
    return Emsg("rem", error, 0, "remove - empty capability", shown.c_str());
  }

  int len = 0;
  const char* cap_text = cap->Env(len);
  kiv_info("path=%s capability=%s", shown.c_str(),
           MaskOpaque(cap_text ? cap_text : "").c_str());
  // The null fstpath makes _rem take file id, file system and prefix from the capability,
  // overriding the zeros given here. A missing file is an error for this caller, and the null
  // report pointer means that the deletion report is queued.
  return _rem(path, error, client, cap.get(), nullptr, 0, 0, false, nullptr);
}

// Removes one data file, then its record. With fstpath given, that path and the caller's fid and
// fsid are used as they are; otherwise all three come from the capability and are checked. The
// record is deleted only once the file is gone, so a failed removal leaves it in place.
int XrdFstOfs::_rem(const char* path, XrdOucErrInfo& error,
                    const XrdSecEntity* client, XrdOucEnv* capOpaque,
                    const char* fstpath, unsigned long long fid,
                    unsigned long fsid, bool ignoreifnotexist,
                    std::string* deletion_report)
{
  (void) client;
  // the path as messages and log lines show it
  const std::string shown = LogSafe(path);
  // Points into shown, which therefore has to stay alive and unchanged until the method returns.
  const char* target = shown.c_str();
  std::string fst_path;

  if (fstpath) {
    fst_path = fstpath;
  } else {
    // Without a capability all three values are null, so the first check below answers EINVAL.
    const char* localprefix = capOpaque ? capOpaque->Get("mgm.localprefix") :
                              nullptr;
    const char* hexfid = capOpaque ? capOpaque->Get("mgm.fid") : nullptr;
    const char* sfsid = capOpaque ? capOpaque->Get("mgm.fsid") : nullptr;

    if (!localprefix) {
      return Emsg("rem", error, EINVAL, "open - no local prefix in capability",
                  target);
    }

    if (!hexfid) {
      return Emsg("rem", error, EINVAL, "open - no file id in capability",
                  target);
    }

    if (!sfsid) {
      return Emsg("rem", error, EINVAL,
                  "open - no file system id in capability", target);
    }

    unsigned long long num_fsid = 0;

    // The file id becomes the data file's name: only a hexadecimal number
    if (!StrictUnsigned(hexfid, 16, fid)) {
      return Emsg("rem", error, EINVAL, "open - illegal file id in capability",
                  target);
    }

    // The number is parsed into a wider variable and bounded first, so the later 32-bit casts of
    // fsid lose nothing.
    if (!StrictUnsigned(sfsid, 10, num_fsid) || num_fsid > UINT32_MAX) {
      return Emsg("rem", error, EINVAL,
                  "open - illegal file system id in capability", target);
    }

    fsid = static_cast<unsigned long>(num_fsid);

    // Remove only below the storage path of the file system named
    if (!IsStoragePathOf(Storage, fsid, localprefix)) {
      kiv_err("msg=\"refused removal, prefix is not the storage path of the "
              "file system\" fsid=%lu localprefix=\"%s\" fxid=%08llx",
              fsid, localprefix, fid);
      return Emsg("rem", error, EPERM,
                  "remove - local prefix is not the storage path of the file "
                  "system", target);
    }

    // Uses the capability's hexadecimal text as it stands, which the check above has limited to at
    // most 16 hexadecimal digits.
    fst_path = kiv::common::FileId::FidPrefix2FullPath(hexfid, localprefix);

    if (fst_path.empty()) {
      return Emsg("rem", error, ENAMETOOLONG, "remove - data path too long",
                  target);
    }
  }

  kiv_info("fstpath=%s", fst_path.c_str());
  errno = 0;
  struct stat st;
  // The file's times and size are needed for the deletion report and can only be read before the
  // removal. If the stat fails the fields stay zero and the removal is still tried.
  memset(&st, 0, sizeof(st));
  int rc = 0;
  int err = 0;

  if (!IsRemotePath(fst_path)) {
    // The entry itself: a symbolic link in the place of a data file is
    // removed as a link, its target is never touched
    if (::lstat(fst_path.c_str(), &st)) {
      memset(&st, 0, sizeof(st));
    }

    rc = ::unlink(fst_path.c_str());
    // Saved at once, because the logging that follows may change errno.
    err = rc ? errno : 0;

    if (rc) {
      kiv_info("rc=%i, errno=%i", rc, err);
    }
  } else {
    const std::string s3 = Storage ?
                           Storage->GetFileSystemConfig(
                             static_cast<uint32_t>(fsid), "s3credentials") : "";
    // The credentials go only into the path handed to the plug-in. Messages and log lines keep
    // using fst_path, which does not carry them.
    const std::string io_path = s3.empty() ? fst_path :
                                fst_path + "?s3credentials=" + s3;
    std::unique_ptr<FileIo> io(FileIoPlugin::GetIoObject(io_path));

    if (!io) {
      return Emsg("rem", error, EINVAL, "open - no IO plug-in avaialble",
                  fst_path.c_str());
    }

    if (io->fileStat(&st)) {
      memset(&st, 0, sizeof(st));
    }

    // Cleared again so that an error left by fileStat is not taken for the result of the removal.
    // If the plug-in fails without setting errno, EIO is reported.
    errno = 0;
    rc = io->fileRemove();
    err = rc ? (errno ? errno : EIO) : 0;
  }

  if (rc) {
    // A file that is already gone is accepted only when the caller asked for that. The record is
    // then still removed, but no report is made, since nothing was deleted.
    if (err == ENOENT) {
      if (ignoreifnotexist) {
        goto remove_record;
      }

      kiv_notice("unable to delete file - file does not exist (anymore): %s "
                 "fstpath=%s fsid=%lu id=%llu", target, fst_path.c_str(), fsid,
                 fid);
    }

    return Emsg("rem", error, err ? err : EIO, "delete file", fst_path.c_str());
  }

  {
    // The enclosing braces are required: the goto above may not jump over an initialised variable
    // that is still in scope at the label. A caller that passes a string gets the report there,
    // otherwise it is queued.
    const std::string report = MakeDeletionReport(fsid, fid, st,
                               deletion_report == nullptr);

    if (deletion_report) {
      *deletion_report = report;
    }
  }

remove_record:

  // Both a fresh removal and an accepted missing file arrive here. Without a handler there is no
  // record to drop and the call still succeeds.
  if (mFmdHandler) {
    mFmdHandler->LocalDeleteFmd(fid, static_cast<uint32_t>(fsid), false);
  }

  return 0;
}

// Builds the report as one line of key=value pairs. The file id appears twice, in decimal and in
// hexadecimal: 255 gives fid=255 and fxid=000000ff. The deletion time is taken from the clock now,
// the other times and the size from the stat made before the removal.
std::string XrdFstOfs::MakeDeletionReport(unsigned long fsid,
    unsigned long long fid, const struct stat& deletion_stat, bool viamq)
{
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  char report[16383];
  snprintf(report, sizeof(report),
           "log=%s&host=%s&fid=%llu&fxid=%08llx&fsid=%u&del_ts=%lu&del_tns=%lu"
           "&dc_ts=%lu&dc_tns=%lu&dm_ts=%lu&dm_tns=%lu&da_ts=%lu&da_tns=%lu"
           "&dsize=%li&sec.app=deletion",
           logId, mHostName ? mHostName : "", fid, fid,
           static_cast<unsigned int>(fsid), (unsigned long) ts.tv_sec,
           (unsigned long) ts.tv_nsec,
           (unsigned long) deletion_stat.st_ctim.tv_sec,
           (unsigned long) deletion_stat.st_ctim.tv_nsec,
           (unsigned long) deletion_stat.st_mtim.tv_sec,
           (unsigned long) deletion_stat.st_mtim.tv_nsec,
           (unsigned long) deletion_stat.st_atim.tv_sec,
           (unsigned long) deletion_stat.st_atim.tv_nsec,
           (long) deletion_stat.st_size);

  if (viamq) {
    // The text is finished before the lock is taken, so the shared queue is held only for the
    // push.
    XrdSysMutexHelper lock(ReportQueueMutex);
    ReportQueue.push(report);
  }

  return report;
}

// Asks the manager which files this node should delete and queues them as one Deletion per file
// system; nothing is removed here. Returns 0 also when the manager has nothing to delete, and -1
// for a missing or invalid endpoint, a failed query, an unreadable reply or a missing storage
// service.
int XrdFstOfs::Query2Delete()
{
  const std::string manager = gConfig.GetManager();

  if (manager.empty()) {
    kiv_err("%s", "msg=\"no MGM endpoint available\"");
    return -1;
  }

  const std::string address = "root://" + manager +
                              "//dummy?xrd.wantprot=sss";
  const XrdCl::URL url(address);

  if (!url.IsValid()) {
    kiv_err("msg=\"invalid url\" url=\"%s\"", address.c_str());
    return -1;
  }

  std::string queue;
  {
    // Copied under the configuration lock, which is released before the network query and its
    // waits.
    XrdSysMutexHelper lock(gConfig.Mutex);
    queue = gConfig.FstQueue;
  }
  const std::string request = "/?mgm.pcmd=query2delete&mgm.target.nodename=" +
                              queue;
  std::unique_ptr<XrdCl::Buffer> reply;

  // Only a socket timeout leads to another attempt, after a pause of two seconds. Other errors end
  // the method at once.
  for (int attempt = 1; attempt <= 5; ++attempt) {
    XrdCl::FileSystem fs(url);
    XrdCl::Buffer arg;
    arg.FromString(request);
    XrdCl::Buffer* raw = nullptr;
    const XrdCl::XRootDStatus status =
      fs.Query(XrdCl::QueryCode::OpaqueFile, arg, raw);
    // The query allocates the buffer and leaves it to the caller, so it is taken over here before
    // the status is looked at.
    reply.reset(raw);

    if (status.IsOK()) {
      break;
    }

    reply.reset();

    if (status.code == XrdCl::errSocketTimeout) {
      kiv_info("%s", "msg=\"retry query2delete in 2 seconds, MGM not ready\"");
      std::this_thread::sleep_for(std::chrono::seconds(2));
      continue;
    }

    kiv_err("msg=\"failed query request\" request=\"%s\" status=\"%s\" "
            "errno=%u", request.c_str(), status.ToString().c_str(),
            status.errNo);
    return -1;
  }

  // No reply, or one without data (the server answers a success without
  // data with one NUL byte)
  if (!reply || !reply->GetBuffer() || reply->GetSize() == 0 ||
      (reply->GetSize() == 1 && reply->GetBuffer()[0] == '\0')) {
    return 0;
  }

  kiv::fst::DeletionsProto deletions;

  // Parsed by length, since the serialised message is binary and may contain NUL bytes.
  if (!deletions.ParseFromArray(reply->GetBuffer(),
                                static_cast<int>(reply->GetSize()))) {
    kiv_err("%s", "msg=\"query2delete failed to parse protobuf\"");
    return -1;
  }

  for (const auto& fs : deletions.fs()) {
    std::unique_ptr<Deletion> del;

    try {
      // The file ids are copied out of the message, because the Deletion is handed to the storage
      // service and may outlive this method.
      del = std::make_unique<Deletion>(
              std::vector<uint64_t>(fs.fids().begin(), fs.fids().end()),
              static_cast<unsigned long>(fs.fsid()),
              XrdOucString(fs.path().c_str()));
    } catch (const std::bad_alloc&) {
      kiv_err("%s", "msg=\"failed to alloc deletion object\"");
      break;
    }

    if (!Storage) {
      kiv_err("%s", "msg=\"no storage service to queue deletions on\"");
      return -1;
    }

    // a refused deletion (prefix not the file system's) is logged there
    Storage->AddDeletion(std::move(del));
  }

  return 0;
}

} // namespace kiv::fst
