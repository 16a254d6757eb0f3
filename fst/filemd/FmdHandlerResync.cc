// Resynchronisation slots of FmdHandler: records from the disk (one data
// file or a whole tree), from the manager (one file through a "getfmd" query,
// a whole file system through a metadata dump) and from the namespace records
// of the key-value store (one file, a whole file system), the update after a
// scan, and the quarantine of orphaned replicas.
#include "fst/checksum/ChecksumPlugins.hh"
#include "fst/checksum/LayoutId.hh"
#include "fst/filemd/FmdHandler.hh"
#include "fst/TdrContactDetails.hh"
#include "fst/node/XrdFstOfs.hh"
#include "fst/filemd/FmdMgmHandler.hh"
#include "fst/storage/StorageService.hh"
#include "namespace/interface/MDException.hh"
#include "namespace/ns_telddb/persistency/RequestBuilder.hh"
#include "standin/libKivNsCommon/MetadataFetcher.hh"
#include "tclient/TClient.hh"
#include "tclient/TSet.hh"
#include "fst/io/FileIoPluginHelper.hh"
#include "fst/utils/FileId.hh"
#include "fst/utils/Path.hh"
#include "fst/utils/ServiceThread.hh"
#include "fst/utils/StringToNumeric.hh"
#include "fst/utils/WalkFSTree.hh"
#include "standin/libKivFstIo/FsIo.hh"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <XrdOuc/XrdOucEnv.hh>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <deque>
#include <future>
#include <unordered_set>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace kiv::fst {

using kiv::common::FmdHelper;

// Rebuilds the disk side of one record from the data file itself. The file id comes from the file
// name, and size and checksum come either from a finished scan or from stat and the stored
// attributes. The return code is an errno value: EINVAL for a name that gives no id, ENOMEM when
// no IO object is made, ENOENT when there is no regular file, 0 otherwise.
int FmdHandler::ResyncDisk(const char* path, fsid_t fsid,
                           bool flaglayouterror, uint64_t scan_sz,
                           const std::string& scan_xs_hex)
{
  kiv::common::Path cpath(path);
  const std::string name = cpath.GetName();
  const fileid_t fid = name.empty() ? 0 :
                       kiv::common::FileId::PathToFid(name.c_str());

  if (fid == 0) {
    kiv_err("msg=\"unable to sync fid=0\"");
    return EINVAL;
  }

  std::unique_ptr<FileIo> io(FileIoPluginHelper::GetIoObject(path ? path : ""));

  if (!io) {
    kiv_crit("msg=\"failed to get IO object\" path=%s", path);
    return ENOMEM;
  }

  struct stat st;

  // A failed stat and an entry that is not a regular file share ENOENT. UpdateWithScanInfo reads
  // this code as a vanished replica, so another kind of failure must not return it.
  if (io->fileStat(&st) || !S_ISREG(st.st_mode)) {
    kiv_err("msg=\"failed stat or entry is not a file\" path=%s", path);
    return ENOENT;
  }

  std::string checksumType, filecxError, blockcxError, checkTimeStamp;
  io->attrGet("user.kiv.checksumtype", checksumType);
  io->attrGet("user.kiv.filecxerror", filecxError);
  io->attrGet("user.kiv.blockcxerror", blockcxError);
  io->attrGet("user.kiv.timestamp", checkTimeStamp);

  // The time stamp may carry sub-second digits: its first 10 digits are the
  // seconds. A value that does not fit the record's 32-bit field gives 0
  // rather than a truncated time.
  uint32_t check_ts_sec = 0;
  // A stamp such as "1700000000123456" is cut to "1700000000" before it is converted. A shorter or
  // empty stamp is passed on whole, because substr with position 0 accepts a string of any length.
  kiv::common::StringToNumeric(std::string_view(checkTimeStamp).substr(0, 10),
                               check_ts_sec, 0u);
  unsigned long long disk_size = 0;
  std::string disk_xs_hex;

  // Scan results count only as a pair. A scan size of 0 or an empty scan checksum sends both
  // values to the other branch, so a measured size is not combined with a stored checksum.
  if (scan_sz && !scan_xs_hex.empty()) {
    disk_size = scan_sz;
    disk_xs_hex = scan_xs_hex;
  } else {
    disk_size = static_cast<unsigned long long>(st.st_size);
    char xs_val[32];
    // The length goes in as the capacity of the buffer and is afterwards used as the number of
    // checksum bytes.
    size_t xs_len = sizeof(xs_val);

    if (io->attrGet("user.kiv.checksum", xs_val, xs_len) == 0) {
      const int type = kiv::common::LayoutId::GetChecksumFromString(checksumType);
      // The stored checksum is binary, so its hexadecimal form needs an object of the matching
      // type. Without a known type, or when the bytes are refused, the hexadecimal text stays
      // empty and the record is still updated with the size.
      std::unique_ptr<CheckSum> xs_obj(type > 0 ? ChecksumPlugins::GetXsObj(type)
                                       : nullptr);

      if (xs_obj && xs_obj->SetBinChecksum(xs_val, static_cast<int>(xs_len))) {
        disk_xs_hex = xs_obj->GetHexChecksum();
      }
    }
  }

  // A refused update has been logged by the store; the resync itself is done.
  UpdateWithDiskInfo(fsid, fid, disk_size, disk_xs_hex, check_ts_sec,
                     filecxError == "1", blockcxError == "1", flaglayouterror);
  return 0;
}

// Resets the disk information of the whole file system first and then fills it again file by file,
// so a record whose file is gone does not keep old disk values. Only a failed reset or a failed
// walk gives false.
bool FmdHandler::ResyncAllDisk(const char* path, fsid_t fsid,
                               bool flaglayouterror)
{
  if (flaglayouterror) {
    SetSyncStatus(fsid, true);
  }

  if (!ResetDiskInformation(fsid)) {
    kiv_err("failed to reset the disk information before resyncing fsid=%lu",
            (unsigned long) fsid);
    return false;
  }

  std::error_code ec;
  WalkFSTree(path ? path : "", [&](const char* file) {
    // a stop ends a boot's walk between two files
    CancellationPoint();
    // The result is dropped on purpose of the loop: one file that cannot be read, or whose name
    // gives no id, does not end the walk. The 0 and the empty text select the stat and attribute
    // values.
    ResyncDisk(file, fsid, flaglayouterror, 0, "");
  }, ec);

  if (ec) {
    kiv_err("msg=\"Walk FST tree failed\" error=%s", ec.message().c_str());
    return false;
  }

  return true;
}

// Refreshes the namespace view of the record before the disk view. The scan values reach the
// record only if the first step returned 0.
void FmdHandler::UpdateWithScanInfo(fileid_t fid, fsid_t fsid,
                                    const std::string& fpath, uint64_t scan_sz,
                                    const std::string& scan_xs_hex,
                                    std::shared_ptr<tclient::TClient> tcli)
{
  kiv_debug("msg=\"resyncing tdr and disk info\" fxid=%08llx fsid=%lu",
            (unsigned long long) fid, (unsigned long) fsid);

  // Any code other than 0 ends the update here. That includes ENOENT, which is returned after the
  // file was handed to quarantine, so fpath may no longer exist at that point.
  if (ResyncFileFromTdr(fid, fsid, fpath, tcli)) {
    return;
  }

  int rc = ResyncDisk(fpath.c_str(), fsid, false, scan_sz, scan_xs_hex);

  if (rc == ENOENT) {
    // The file vanished from disk: an expected non-empty replica is missing
    auto fmd = LocalGetFmd(fid, fsid, true, false, 0, 0, 0);

    // A replica whose expected size is 0 is not marked when its file is absent. The flag is added
    // with OR so that other layout errors in the record survive.
    if (fmd && fmd->mProtoFmd.mgmsize() != 0) {
      fmd->mProtoFmd.set_layouterror(fmd->mProtoFmd.layouterror() |
                                     FmdHelper::kMissing);
      Commit(fmd.get(), true);
    }
  }
}

// Brings one record in line with the manager's answer. ENODATA is an answer too: the work goes on
// with the blank record, whose layout id and container of 0 make LayoutError report an orphan.
// Other failures return false before the local record is touched.
bool FmdHandler::ResyncMgm(fsid_t fsid, fileid_t fid, const char* manager)
{
  FmdHelper mgm(0, 0);
  const int rc = FmdMgmHandler::GetMgmFmd(manager ? manager : "", fid, mgm);

  if (rc != 0 && rc != ENODATA) {
    kiv_err("failed to retrieve MGM fmd for fxid=%08llx",
            (unsigned long long) fid);
    return false;
  }

  auto& m = mgm.mProtoFmd;

  if (rc == ENODATA) {
    kiv_warning("msg=\"file not found on MGM\" fxid=%08llx",
                (unsigned long long) fid);
    m.set_fid(fid);
  }

  m.set_layouterror(mgm.LayoutError(fsid));
  const int64_t lerr = m.layouterror();
  // This first lookup does not create a record, so a file that has no business here leaves no new
  // entry behind. The creating lookup follows only after the early exits.
  auto local = LocalGetFmd(fid, fsid, true, false, m.uid(), m.gid(), m.lid());

  if (!local) {
    if (lerr & (FmdHelper::kOrphan | FmdHelper::kUnregistered)) {
      // Nothing stored here for a file that does not belong here
      return true;
    }
  } else if (local->mProtoFmd.disksize() == FmdHelper::UNDEF &&
             (lerr & FmdHelper::kUnregistered)) {
    // The disk size was never set and the manager does not list this file system, so nothing
    // supports the record. An orphan verdict comes back without kUnregistered and therefore passes
    // this branch; it is handled after the update.
    kiv_warning("msg=\"removing ghost fmd from db\" fsid=%u fxid=%08llx",
                fsid, (unsigned long long) fid);
    LocalDeleteFmd(fid, fsid, false);
    return true;
  }

  local = LocalGetFmd(fid, fsid, true, true, m.uid(), m.gid(), m.lid());

  if (!local) {
    kiv_err("failed to create fmd for fxid=%08llx", (unsigned long long) fid);
    return false;
  }

  // An unset disk size means that no disk pass has seen the file. The replica is called missing
  // only if the manager expects content, so a file of size 0 is left out.
  if (local->mProtoFmd.disksize() == FmdHelper::UNDEF && m.mgmsize() != 0) {
    m.set_layouterror(m.layouterror() | FmdHelper::kMissing);
    kiv_warning("msg=\"mark missing replica\" fxid=%08llx on fsid=%u",
                (unsigned long long) fid, fsid);
  }

  if (!UpdateWithMgmInfo(fsid, fid, m.cid(), m.lid(), m.mgmsize(),
                         m.mgmchecksum(), m.uid(), m.gid(), m.ctime(),
                         m.ctime_ns(), m.mtime(), m.mtime_ns(),
                         static_cast<int>(m.layouterror()), m.locations())) {
    kiv_err("msg=\"failed to update fmd with mgm info\" fxid=%08llx",
            (unsigned long long) fid);
    return false;
  }

  // A file the manager does not know and the disk never had: drop the
  // record that was only made for this update.
  if (local->mProtoFmd.disksize() == FmdHelper::UNDEF &&
      m.mgmsize() == FmdHelper::UNDEF) {
    kiv_warning("removing <ghost> entry for fxid=%08llx on fsid=%u",
                (unsigned long long) fid, fsid);
    LocalDeleteFmd(fid, fsid, false);
  }

  return true;
}

// Applies a full metadata dump to the records of one file system. The order is dump, open, reset,
// then line by line, and each return clears the sync status first. A bad line or a refused update
// is logged and skipped without changing the result; a read error makes it false.
bool FmdHandler::ResyncAllMgm(fsid_t fsid, const char* manager)
{
  std::string tmpfile;

  // The manager view of the records is forgotten only once a dump is at
  // hand: a resync that gets none leaves every record as it was.
  if (!FmdMgmHandler::ExecuteDumpmd(manager ? manager : "", fsid, tmpfile)) {
    kiv_err("msg=\"failed to get the metadata dump\" fsid=%u", fsid);
    SetSyncStatus(fsid, false);
    return false;
  }

  // The open descriptor keeps the content readable after the name is gone.
  // Only a regular file is a dump: a link is not followed.
  const int fd = ::open(tmpfile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // The value is saved at once because the unlink that follows may overwrite errno before the
  // message is written.
  const int open_errno = errno;
  (void) unlink(tmpfile.c_str());
  struct stat dump_st;
  FILE* dump = nullptr;

  if (fd >= 0 && ::fstat(fd, &dump_st) == 0 && S_ISREG(dump_st.st_mode)) {
    dump = ::fdopen(fd, "r");
  }

  if (!dump) {
    // When the descriptor is valid, the file was opened but could not be used as a dump, so errno
    // of the open says nothing and EINVAL is logged instead.
    kiv_err("msg=\"failed to open the metadata dump\" path=%s errno=%d",
            tmpfile.c_str(), fd < 0 ? open_errno : EINVAL);

    // No stream took over the descriptor on this path, so it has to be closed here. After a
    // successful fdopen, fclose closes it.
    if (fd >= 0) {
      ::close(fd);
    }

    SetSyncStatus(fsid, false);
    return false;
  }

  std::unique_ptr<FILE, int (*)(FILE*)> dump_guard(dump, &::fclose);

  // From here on the old manager view is gone, so the checks that can still refuse the dump as a
  // whole must stay above this call.
  if (!ResetMgmInformation(fsid)) {
    kiv_err("msg=\"failed to reset the mgm information before resyncing\"");
    SetSyncStatus(fsid, false);
    return false;
  }

  std::string line;
  unsigned long long cnt = 0;
  char* buf = nullptr;
  size_t buf_sz = 0;
  ssize_t nread = 0;

  // The same buffer is reused and grown by getline for each line, and it is freed once after the
  // loop. A negative result stands for the end of the file as well as for an error.
  while ((nread = ::getline(&buf, &buf_sz, dump)) >= 0) {
    CancellationPoint();
    // The length is passed explicitly so that an embedded NUL byte stays in the string, where the
    // check below can find it.
    line.assign(buf, static_cast<size_t>(nread));

    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
    }

    kiv_debug("line=%s", line.c_str());
    FmdHelper mgm(0, 0);
    auto& m = mgm.mProtoFmd;
    bool converted = false;

    // A NUL byte would silently cut the record text, and a record of file
    // id 0 names no file: both are malformed lines.
    if (line.find('\0') == std::string::npos) {
      XrdOucEnv env(line.c_str());
      converted = FmdMgmHandler::EnvMgmToFmd(env, mgm) && m.fid() != 0;
    }

    if (!converted) {
      kiv_err("msg=\"failed to convert\" entry=\"%s\"", line.c_str());
    } else {
      auto local = LocalGetFmd(m.fid(), fsid, true, true, m.uid(), m.gid(),
                               m.lid());
      // The flags are worked out from the dump line alone. The missing flag is added further down
      // because it depends on the local disk size.
      m.set_layouterror(mgm.LayoutError(fsid));

      if (!local) {
        kiv_err("msg=\"failed to get/create fmd\" enrty=\"%s\"",
                line.c_str());
      } else {
        if (local->mProtoFmd.disksize() == FmdHelper::UNDEF &&
            local->mProtoFmd.mgmsize() != 0) {
          m.set_layouterror(m.layouterror() | FmdHelper::kMissing);
          kiv_warning("found missing replica for fxid=%08llx on fsid=%u",
                      (unsigned long long) m.fid(), fsid);
        }

        if (!UpdateWithMgmInfo(fsid, m.fid(), m.cid(), m.lid(), m.mgmsize(),
                               m.mgmchecksum(), m.uid(), m.gid(), m.ctime(),
                               m.ctime_ns(), m.mtime(), m.mtime_ns(),
                               static_cast<int>(m.layouterror()),
                               m.locations())) {
          kiv_err("msg=\"failed to update fmd\" entry=\"%s\"", line.c_str());
        }
      }
    }

    if (++cnt % 10000 == 0) {
      kiv_info("msg=\"synced files so far\" nfiles=%llu fsid=%u", cnt, fsid);
    }
  }

  // Only ferror tells a broken read from a normal end of file, and it needs the stream that the
  // guard still holds open.
  const bool read_failed = ::ferror(dump) != 0;
  free(buf);

  if (read_failed) {
    // Records after the failed read were not seen: not a complete resync
    kiv_err("msg=\"failed to read the metadata dump\" fsid=%u lines=%llu",
            fsid, cnt);
    SetSyncStatus(fsid, false);
    return false;
  }

  SetSyncStatus(fsid, false);
  return true;
}

// Fetches one namespace record and waits for it. An exception from starting or awaiting the fetch
// becomes EIO, so callers deal with return codes only. ENOENT means that the store answered and
// has no such file, which is why the skip message is kept for the other codes.
int FmdHandler::FetchNsRecord(tclient::TClient& tcli, fileid_t fid,
                              FmdHelper& fmd)
{
  std::string err;
  int rc = 0;

  try {
    auto pending = kiv::MetadataFetcher::getFileFromId(tcli, fid);
    rc = FmdMgmHandler::WaitNsRecord(pending, fid, fmd, err);
  } catch (const std::exception& e) {
    err = e.what();
    rc = EIO;
  }

  if (rc != 0) {
    kiv_err("msg=\"failed to get metadata from TDR: %s\" fxid=%08llx",
            err.c_str(), (unsigned long long) fid);

    if (rc != ENOENT) {
      kiv_err("msg=\"skip file update due to TDR error\" msg_err=\"%s\" "
              "fxid=%08llx", err.c_str(), (unsigned long long) fid);
    }
  }

  return rc;
}

// Clears only the orphan bit: a record with kOrphan and kMissing keeps kMissing. No record, or one
// without the bit, counts as success and causes no write. False means that the commit failed.
bool FmdHandler::DropOrphanFlag(fileid_t fid, fsid_t fsid)
{
  auto local = LocalGetFmd(fid, fsid, true, false, 0, 0, 0);

  if (!local || !(local->mProtoFmd.layouterror() & FmdHelper::kOrphan)) {
    return true;
  }

  local->mProtoFmd.set_layouterror(local->mProtoFmd.layouterror() &
                                   ~static_cast<int64_t>(FmdHelper::kOrphan));

  if (!Commit(local.get(), true)) {
    kiv_err("msg=\"failed to clear orphan flag\" fxid=%08llx fsid=%u",
            (unsigned long long) fid, fsid);
    return false;
  }

  return true;
}

// Updates one record from its namespace entry. It returns 0 after an update, ENOENT when the file
// was found to be an orphan and quarantine was tried, and another code when the client, the fetch
// or the local store failed.
int FmdHandler::ResyncFileFromTdr(fileid_t fid, fsid_t fsid,
                                  const std::string& fpath,
                                  std::shared_ptr<tclient::TClient> tcli)
{
  if (!tcli) {
    kiv_notice("msg=\"no tdr client present, skip file\" fxid=%08llx fsid=%lu",
               (unsigned long long) fid, (unsigned long) fsid);
    return EINVAL;
  }

  FmdHelper ns_fmd(0, 0);
  const int fetch_rc = FetchNsRecord(*tcli, fid, ns_fmd);

  // ENOENT goes on with the blank record, which LayoutError turns into the orphan verdict. On
  // another failure nothing is known about the file, and leaving here keeps it from being
  // quarantined.
  if (fetch_rc != 0 && fetch_rc != ENOENT) {
    return fetch_rc;
  }

  auto& m = ns_fmd.mProtoFmd;
  m.set_layouterror(ns_fmd.LayoutError(fsid));
  auto local = LocalGetFmd(fid, fsid, true, false, 0, 0, 0);

  if (!local) {
    local = LocalGetFmd(fid, fsid, true, true, 0, 0, 0);
  }

  if (!local) {
    kiv_err("msg=\"failed to create local fmd entry\" fxid=%08llx fsid=%u",
            (unsigned long long) fid, fsid);
    return EINVAL;
  }

  if (m.layouterror() & FmdHelper::kOrphan) {
    // The field is replaced, not extended: the other layout flags describe a registered replica
    // and have no meaning for an orphan.
    local->mProtoFmd.set_layouterror(FmdHelper::kOrphan);

    // A failed commit is only logged. The move and the report still take place.
    if (!Commit(local.get(), true)) {
      kiv_err("msg=\"failed to mark orphan entry\" fxid=%08llx fsid=%u",
              (unsigned long long) fid, fsid);
    }

    MoveToOrphans(fpath);

    if (gOFS.Storage) {
      gOFS.Storage->PublishFsckError(fid, fsid, kiv::common::FsckErr::Orphans);
    }

    return ENOENT;
  }

  if (m.mgmsize() != 0) {
    // An existing missing mark is carried over even if a disk size is known, because the flags in
    // m are the ones handed to the update below.
    if (local->mProtoFmd.disksize() == FmdHelper::UNDEF ||
        (local->mProtoFmd.layouterror() & FmdHelper::kMissing)) {
      kiv_warning("msg=\"mark missing replica\" fxid=%08llx fsid=%u",
                  (unsigned long long) fid, fsid);
      m.set_layouterror(m.layouterror() | FmdHelper::kMissing);
    }
  } else {
    m.set_layouterror(m.layouterror() & ~FmdHelper::kMissing);
  }

  if (!UpdateWithMgmInfo(fsid, fid, m.cid(), m.lid(), m.mgmsize(),
                         m.mgmchecksum(), m.uid(), m.gid(), m.ctime(),
                         m.ctime_ns(), m.mtime(), m.mtime_ns(),
                         static_cast<int>(m.layouterror()), m.locations())) {
    kiv_err("msg=\"failed to update fmd with tdr info\" fxid=%08llx",
            (unsigned long long) fid);
    return EINVAL;
  }

  return 0;
}

// Works in three steps: list the file ids, reset the manager view, then fetch the records through
// a bounded window of pending requests. False means that the list, the reset or at least one fetch
// failed.
bool FmdHandler::ResyncAllFromTdr(const kiv::TdrContactDetails& contact_details,
                                  fsid_t fsid)
{
  const auto start = std::chrono::steady_clock::now();
  tclient::TClient qcl(contact_details.members,
                       contact_details.constructOptions());
  std::unordered_set<fileid_t> file_ids;
  // The file ids come first: without the complete list no record may keep
  // the orphan mark that the disk pass put on every data file, and nothing
  // of the manager view is forgotten yet.
  std::string walk_error;

  try {
    tclient::TSet set(qcl, kiv::RequestBuilder::keyFilesystemFiles(fsid));

    for (auto it = set.getIterator(100000, "0"); it.valid(); it.next()) {
      const std::string& elem = it.getElement();
      fileid_t fid = 0;
      auto [ptr, ec] = std::from_chars(elem.data(), elem.data() + elem.size(),
                                       fid);

      // The whole element has to be a number. For "12x" the conversion stops at the x, ptr is not
      // at the end, and the entry is skipped; a value too large for the id type is caught through
      // ec.
      if (ec != std::errc() || ptr != elem.data() + elem.size()) {
        kiv_err("msg=\"failed to convert fid entry\" data=\"%s\"",
                elem.c_str());
        continue;
      }

      // The set holds an id once even if the listing yields it twice, so total counts distinct
      // files and each one is fetched once.
      file_ids.insert(fid);
    }
  } catch (const std::exception& e) {
    walk_error = e.what();

    // The text doubles as the failure flag, so an exception with an empty message must still leave
    // something in it.
    if (walk_error.empty()) {
      walk_error = "unknown error";
    }
  }

  if (!walk_error.empty()) {
    kiv_err("msg=\"failed to list the files of the file system\" fsid=%u "
            "err=\"%s\"", fsid, walk_error.c_str());

    // The early exit would otherwise leave the orphan marks of the disk pass in place, although
    // nothing showed that these files are orphans.
    if (!ClearOrphanFlags(fsid)) {
      kiv_err("msg=\"failed to clear the orphan flags\" fsid=%u", fsid);
    }

    SetSyncStatus(fsid, false);
    return false;
  }

  if (!ResetMgmInformation(fsid)) {
    kiv_err("msg=\"failed to reset the mgm info before resyncing\"");
    SetSyncStatus(fsid, false);
    return false;
  }

  const unsigned long long total = file_ids.size();
  kiv_info("msg=\"resyncing %llu files for file_system %u\"", total, fsid);
  auto rate = [&](unsigned long long n) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start).count();
    // Guards the division when less than one millisecond has passed. As an example, 20000 files in
    // 4000 ms give 5000 Hz.
    return (ms > 0) ? (double) n * 1000.0 / (double) ms : 0.0;
  };
  unsigned long long num_files = 0;
  unsigned long long num_failed = 0;
  std::deque<std::pair<fileid_t, std::future<kiv::ns::FileMdProto>>> window;
  auto next_id = file_ids.begin();
  // Takes the next id and queues its request. The caller must have checked that an id is left,
  // since the iterator is dereferenced without a test. An entry is queued even if the request
  // could not be started, so that each id passes through the loop below.
  auto start_fetch = [&]() {
    const fileid_t fid = *next_id++;
    ++num_files;
    std::future<kiv::ns::FileMdProto> pending;

    try {
      pending = kiv::MetadataFetcher::getFileFromId(qcl, fid);
    } catch (const std::exception& e) {
      // An invalid future: its wait below reports the failure
      kiv_err("msg=\"failed to start metadata fetch\" fxid=%08llx err=\"%s\"",
              (unsigned long long) fid, e.what());
    }

    window.emplace_back(fid, std::move(pending));
  };

  // Fills the window to at most 1000 requests. With 2500 ids, 1000 start here and the other 1500
  // start one by one as results are consumed.
  while (next_id != file_ids.end() && window.size() < 1000) {
    start_fetch();
  }

  while (!window.empty()) {
    CancellationPoint();
    const fileid_t fid = window.front().first;
    FmdHelper ns_fmd(0, 0);
    std::string err;
    // Starting from EIO sends an entry with an invalid future into the store failure branch, where
    // it is counted as failed.
    int rc = EIO;

    if (window.front().second.valid()) {
      rc = FmdMgmHandler::WaitNsRecord(window.front().second, fid, ns_fmd, err);
    } else {
      err = "fetch not started";
    }

    // Removing the entry before a new fetch is queued keeps the window within its limit. The id
    // was copied above because this call destroys the entry.
    window.pop_front();
    bool updated = false;

    if (rc != 0) {
      kiv_err("msg=\"failed to get metadata from TDR: %s\" fxid=%08llx",
              err.c_str(), (unsigned long long) fid);
    }

    if (rc != 0 && rc != ENOENT) {
      // The store failed: nothing is known about this file, so its record
      // keeps what it had, without the orphan mark of the disk pass.
      ++num_failed;
      DropOrphanFlag(fid, fsid);
    } else {
      // ENOENT also arrives here: the store answered that the file does not exist, so the record
      // is updated from the blank entry and gets the orphan flag from LayoutError.
      auto& m = ns_fmd.mProtoFmd;
      m.set_layouterror(ns_fmd.LayoutError(fsid));
      auto local = LocalGetFmd(fid, fsid, true, false, 0, 0, 0);

      if (!local) {
        local = LocalGetFmd(fid, fsid, true, true, 0, 0, 0);
      }

      if (!local) {
        kiv_err("msg=\"failed to create local fmd entry\" fxid=%08llx",
                (unsigned long long) fid);
      } else {
        if (local->mProtoFmd.disksize() == FmdHelper::UNDEF &&
            m.mgmsize() != 0) {
          m.set_layouterror(m.layouterror() | FmdHelper::kMissing);
          kiv_warning("msg=\"mark missing replica\" fxid=%08llx fsid=%u",
                      (unsigned long long) fid, fsid);
        }

        updated = UpdateWithMgmInfo(fsid, fid, m.cid(), m.lid(), m.mgmsize(),
                                    m.mgmchecksum(), m.uid(), m.gid(),
                                    m.ctime(), m.ctime_ns(), m.mtime(),
                                    m.mtime_ns(),
                                    static_cast<int>(m.layouterror()),
                                    m.locations());

        if (!updated) {
          kiv_err("msg=\"failed to update fmd with tdr info\" fxid=%08llx",
                  (unsigned long long) fid);
        }
      }
    }

    // One new fetch for each one consumed, whatever its outcome
    if (next_id != file_ids.end()) {
      start_fetch();
    }

    if (updated && num_files % 10000 == 0) {
      kiv_info("fsid=%u resynced %llu/%llu files at a rate of %.2f Hz", fsid,
               num_files, total, rate(num_files));
    }
  }

  const double final_rate = rate(num_files);
  // The status is cleared even when some fetches failed; the return value alone carries that
  // outcome.
  SetSyncStatus(fsid, false);
  kiv_info("msg=\"fsid=%u resynced %llu/%llu files at a rate of %.2f Hz\"",
           fsid, num_files, total, final_rate);

  if (num_failed) {
    kiv_err("msg=\"namespace fetch failed for %llu of %llu files\" fsid=%u",
            num_failed, total, fsid);
    return false;
  }

  return true;
}

// Quarantines a data file by renaming it within its own file system. The caller gets no result, a
// failure is only logged. The target directory must already exist, because rename does not create
// it, and a file of the same name there would be replaced.
void FmdHandler::MoveToOrphans(const std::string& fpath)
{
  kiv::common::Path cpath(fpath.c_str());
  const size_t nsubs = cpath.GetSubPathSize();

  if (nsubs <= 2) {
    kiv_static_err("msg=\"failed to extract FST mount/fid hex\" path=%s",
                   fpath.c_str());
    return;
  }

  // <file-system root>/.kivorphans/<file name>: the root is the prefix two
  // directories above the data file.
  std::string orphan_path = cpath.GetSubPath(nsubs - 2);
  orphan_path += ".kivorphans/";
  orphan_path += cpath.GetName();
  {
    // The attribute travels with the file: set it before the move.
    FsIo io(fpath);
    // Only the file name survives the move, so the attribute is what records the full path the
    // file came from.
    io.attrSet("user.kiv.orphaned", fpath);
  }

  if (::rename(fpath.c_str(), orphan_path.c_str()) == 0) {
    kiv_static_warning("msg=\"orphaned/unregistered quarantined\" "
                       "fst-path=%s orphan-path=%s", fpath.c_str(),
                       orphan_path.c_str());
  } else {
    kiv_static_err("msg=\"failed to quarantine orphaned/unregistered\" "
                   "fst-path=%s orphan-path=%s", fpath.c_str(),
                   orphan_path.c_str());
  }
}

} // namespace kiv::fst
