// The verification thread: works through the verification queue one item
// at a time, corrects the replica's local record, optionally rescans its
// checksum and commits the findings to the manager.
#include "fst/storage/StorageService.hh"
#include "fst/utils/ServiceThread.hh"

#include "common/Logging.hh"
#include "fst/Verify.hh"
#include "fst/checksum/ChecksumPlugins.hh"
#include "fst/checksum/LayoutId.hh"
#include "fst/filemd/FmdHandler.hh"
#include "fst/io/FileIoPluginHelper.hh"
#include "fst/node/XrdFstOfs.hh"
#include "fst/utils/FileId.hh"

#include <XrdOuc/XrdOucErrInfo.hh>
#include <XrdOuc/XrdOucString.hh>

#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <memory>

namespace kiv::fst {

namespace {

// Pads to at least eight lowercase hex digits, so 255 gives "000000ff"; a larger id simply grows
// longer, up to 16 digits, which the buffer holds. VerifyItem uses the result both for the local
// path and for the manager query.
std::string Hex8(uint64_t fid)
{
  char buf[32];
  snprintf(buf, sizeof(buf), "%08llx", (unsigned long long) fid);
  return buf;
}

// Units are decimal and chosen before rounding: 999 gives "999 B", 1500 gives "1.50 kB", and
// 999999 still falls in the kB branch and prints "1000.00 kB".
std::string ReadableSize(unsigned long long bytes)
{
  char buf[64];

  if (bytes >= 1000000000000ull) {
    snprintf(buf, sizeof(buf), "%.02f TB", bytes / 1e12);
  } else if (bytes >= 1000000000ull) {
    snprintf(buf, sizeof(buf), "%.02f GB", bytes / 1e9);
  } else if (bytes >= 1000000ull) {
    snprintf(buf, sizeof(buf), "%.02f MB", bytes / 1e6);
  } else if (bytes >= 1000ull) {
    snprintf(buf, sizeof(buf), "%.02f kB", bytes / 1e3);
  } else {
    snprintf(buf, sizeof(buf), "%llu B", bytes);
  }

  return buf;
}

} // namespace

// Takes ownership of entry: it is deleted here when the queue is full, or by VerifyStep once
// verified, so the caller must not touch it after the call.
void Storage::PushVerification(kiv::fst::Verify* entry)
{
  std::lock_guard<std::mutex> lock(mVerifyMutex);

  if (mVerifications.size() < 1000000) {
    mVerifications.push(entry);
    // Logged while the mutex is still held; after its release VerifyStep could pop and delete the
    // entry.
    entry->Show("");
  } else {
    kiv_err("%s", "verify list has already 1 Mio. entries - discarding "
            "verify message");
    delete entry;
  }
}

// Handles at most one queue item and never waits for work; the result tells Verify whether to go
// on at once or to pause.
Storage::VerifyPass Storage::VerifyStep(time_t now)
{
  kiv::fst::Verify* item = nullptr;
  {
    std::lock_guard<std::mutex> lock(mVerifyMutex);

    if (mVerifications.empty()) {
      return VerifyPass::kEmpty;
    }

    item = mVerifications.front();
    mVerifications.pop();
    mRunningVerify = item;

    if (gOFS.openedForWriting.isOpen(item->fsId, item->fId)) {
      // The entry starts at 0, so the first skip warns. A warning at 1000 stores 1060, and the
      // next one comes at 1061 or later, however often the item goes round.
      time_t& next = mVerifyWarnTime[item->fId];

      if (next < now) {
        kiv_warning("file is currently opened for writing id=%x on fs=%u - "
                    "skipping verification", (unsigned) item->fId,
                    (unsigned) item->fsId);
        next = now + 60;
      }

      // The item goes to the back so that others get their turn. The size limit needs no check
      // here, since the pop under this same lock freed the place.
      mVerifications.push(item);
      return VerifyPass::kRequeued;
    }
  }
  // Runs without the mutex, so a long checksum scan does not block PushVerification.
  VerifyItem(*item);
  {
    std::lock_guard<std::mutex> lock(mVerifyMutex);
    // Cleared under the lock before the delete, so the member does not point to a freed item.
    mRunningVerify = nullptr;
  }
  delete item;
  return VerifyPass::kVerified;
}

void Storage::Verify()
{
  // Counts requeues in a row since the last verification or pause. With three items all open for
  // writing, the third requeue reaches the queue size of 3 and the thread sleeps; without this
  // count it would spin over them.
  size_t requeued = 0;

  while (true) {
    const VerifyPass pass = VerifyStep(time(nullptr));

    if (pass == VerifyPass::kVerified) {
      requeued = 0;
      continue;
    }

    size_t queued = 0;

    if (pass == VerifyPass::kRequeued) {
      std::lock_guard<std::mutex> lock(mVerifyMutex);
      queued = mVerifications.size();
      ++requeued;
    }

    // an empty queue, or a queue that holds only files still open for
    // writing: look again in a second (where the node's stop ends the
    // thread)
    if (pass == VerifyPass::kEmpty || requeued >= queued) {
      requeued = 0;
      CancellableSleep(std::chrono::seconds(1));
    }
  }
}

// Corrects the local record in memory first, then stores it locally, then reports to the manager.
// A failure at an earlier stage returns before the later ones, so the manager is not told of
// corrections the local store did not take.
void Storage::VerifyItem(kiv::fst::Verify& item)
{
  const std::string hexfid = Hex8(item.fId);
  const std::string fstpath = kiv::common::FileId::FidPrefix2FullPath(
                                hexfid.c_str(), item.localPrefix.c_str());
  const uint32_t fsid = static_cast<uint32_t>(item.fsId);
  kiv_debug("verifying File Id=%x on Fs=%u", (unsigned) item.fId, fsid);
  auto& handler = gOFS.mFmdHandler;

  if (!handler) {
    kiv_err("unable to verify id=%x on fs=%u path=%s - no local MD stored",
            (unsigned) item.fId, fsid, fstpath.c_str());
    return;
  }

  {
    // This lookup queues the record as found, before any correction below.
    auto fmd = handler->LocalGetFmd(item.fId, fsid, true, false, 0, 0, 0);

    if (fmd) {
      // the manager syncer refreshes the record from the manager later
      XrdSysMutexHelper lock(gOFS.WrittenFilesQueueMutex);
      gOFS.WrittenFilesQueue.push(*fmd);
    }
  }

  std::unique_ptr<FileIo> io(FileIoPluginHelper::GetIoObject(fstpath));
  bool opened = false;
  struct stat st {};

  if (io && io->fileOpen(0, 0, "", 0) == 0) {
    opened = true;
  }

  if (!opened || io->fileStat(&st, 0)) {
    kiv_err("unable to verify file id=%x on fs=%u path=%s - stat on local "
            "disk failed", (unsigned) item.fId, fsid, fstpath.c_str());
    // Without a readable replica the size counts as 0, and clearing both commit flags keeps that
    // value from being sent to the manager at the end.
    item.commitChecksum = false;
    item.commitSize = false;
    st.st_size = 0;
  }

  std::unique_ptr<CheckSum> xs;
  auto fmd = handler->LocalGetFmd(item.fId, fsid, true, item.commitFmd, 0, 0,
                                  0);
  // Each return from here on must call this first; it closes the replica only if the open
  // succeeded.
  auto end_item = [&]() {
    if (opened) {
      io->fileClose(0);
    }
  };

  if (!fmd) {
    kiv_err("unable to verify id=%x on fs=%u path=%s - no local MD stored",
            (unsigned) item.fId, fsid, fstpath.c_str());
    end_item();
    return;
  }

  auto& rec = fmd->mProtoFmd;
  // Remembered now because the scan may clear the flag, and the damaged-replica entry is dropped
  // only on a change from flagged to clear.
  const bool was_flagged = rec.filecxerror() != 0;
  bool localUpdate = false;
  const uint64_t disk_size = static_cast<uint64_t>(st.st_size);

  if (rec.disksize() != disk_size) {
    kiv_err("msg=\"updating disk size\" path=\"%s\" fxid=%s stat_sz=%llu "
            "disk_sz=%llu", item.path.c_str(), hexfid.c_str(),
            (unsigned long long) disk_size,
            (unsigned long long) rec.disksize());
    rec.set_disksize(disk_size);
    localUpdate = true;
  }

  // The layout and container ids are compared before both fields are overwritten further down;
  // afterwards the difference could no longer trigger the local commit.
  if (rec.lid() != item.lId) {
    kiv_err("msg=\"updating layout id\" path=\"%s\" fxid=%s central value %u "
            "- changelog value %u", item.path.c_str(), hexfid.c_str(),
            (unsigned) item.lId, (unsigned) rec.lid());
    localUpdate = true;
  }

  if (item.cId != rec.cid()) {
    kiv_err("msg=\"updating container id\" path=\"%s\" fxid=%s central value "
            "%llu - changelog value %llu", item.path.c_str(), hexfid.c_str(),
            (unsigned long long) item.cId, (unsigned long long) rec.cid());
    localUpdate = true;
  }

  const unsigned long ltype = kiv::common::LayoutId::GetLayoutType(rec.lid());

  // For layout types 0 and 1 the size on disk is taken as the file size; for others the manager's
  // size is used, as the two may differ.
  if (ltype == 0 || ltype == 1) {
    rec.set_size(disk_size);
  } else {
    rec.set_size(rec.mgmsize());
  }

  rec.set_cid(item.cId);
  rec.set_lid(static_cast<uint32_t>(item.lId));
  xs.reset(ChecksumPlugins::GetXsObj(
             kiv::common::LayoutId::GetChecksum(item.lId)));
  std::string computed;

  // Without a checksum object for the layout, or without a request to compute, the scan is skipped
  // and the query carries no checksum.
  if (xs && item.computeChecksum) {
    unsigned long long scansize = 0;
    float scantime = 0;
    bool scanned = false;

    if (io && opened) {
      FileIo* rio = io.get();
      CheckSum::ReadCallBack cb;
      cb.call = [rio](off_t offset, char* buffer, size_t length) -> int64_t {
        // the node's stop ends a long scan between two reads
        CancellationPoint();
        return rio->fileRead(offset, buffer, length);
      };
      scanned = xs->ScanFile(cb, scansize, scantime,
                             static_cast<int>(item.verifyRate));
    }

    if (!scanned) {
      kiv_crit("cannot scan file to recalculate the checksum id=%llu on fs=%u "
               "path=%s", (unsigned long long) item.fId, fsid,
               fstpath.c_str());
      // Leaves before the commit: the corrections made to the record so far reach neither the
      // local store nor the manager.
      end_item();
      return;
    }

    // The time is in milliseconds, so bytes / 1000 / ms is MB/s: 50000000 bytes in 500 ms give
    // 100. A zero time is replaced by a huge one, which avoids the division by zero and prints a
    // rate near 0.
    const double t = (scantime == 0) ? 1e14 : scantime;
    kiv_info("rescanned checksum - size=%s time=%.02fms rate=%.02f MB/s "
             "limit=%d MB/s", ReadableSize(scansize).c_str(), scantime,
             1.0 * scansize / 1000.0 / t, (int) item.verifyRate);
    computed = xs->GetHexChecksum();

    if (computed == rec.checksum() && computed == rec.diskchecksum()) {
      kiv_info("checksum OK        : path=%s fxid=%s checksum=%s",
               item.path.c_str(), hexfid.c_str(), computed.c_str());

      // A flag goes only for the bytes the manager accepted: the record's
      // own checksum may be that of a commit the manager refused (the scan
      // that followed stored it as the disk's too)
      const bool accepted = item.commitChecksum ||
                            (!rec.mgmchecksum().empty() &&
                             rec.mgmchecksum() == computed);

      if ((rec.filecxerror() || rec.blockcxerror()) && accepted) {
        rec.set_filecxerror(0);
        rec.set_blockcxerror(0);
        localUpdate = true;
      }
    } else {
      kiv_err("checksum invalid   : path=%s fxid=%s checksum=%s "
              "stored-checksum=%s", item.path.c_str(), hexfid.c_str(),
              computed.c_str(), rec.checksum().c_str());
      // The bytes on disk win over the stored value. The manager's checksum and the error flags
      // change only with commitChecksum; otherwise a flagged replica stays flagged.
      rec.set_checksum(computed);
      rec.set_diskchecksum(computed);
      rec.set_disksize(rec.size());

      if (item.commitSize) {
        rec.set_mgmsize(rec.size());
      }

      if (item.commitChecksum) {
        rec.set_mgmchecksum(computed);
        rec.set_filecxerror(0);
        rec.set_blockcxerror(0);
      }

      localUpdate = true;
    }

    if (io) {
      int len = 0;
      const char* bin = xs->GetBinChecksum(len);
      io->attrSet("user.kiv.checksum", bin, static_cast<size_t>(len));
      io->attrSet(std::string("user.kiv.checksumtype"), xs->GetName());
      // The attribute follows the record: a flag the verification did not
      // clear stays on the replica as well
      io->attrSet(std::string("user.kiv.filecxerror"),
                  std::string(rec.filecxerror() ? "1" : "0"));
      io->attrSet(std::string("user.kiv.blockcxerror"), std::string("0"));
    }
  }

  if (localUpdate) {
    if (!handler->Commit(fmd.get(), true)) {
      kiv_err("unable to verify file id=%llu on fs=%u path=%s - commit to "
              "local MD storage failed", (unsigned long long) item.fId, fsid,
              fstpath.c_str());
      end_item();
      return;
    }

    kiv_info("committed verified meta data locally id=%llu on fs=%u path=%s",
             (unsigned long long) item.fId, fsid, fstpath.c_str());

    // A repaired replica no longer counts as damaged
    if (was_flagged && rec.filecxerror() == 0) {
      ForgetDamagedReplica(item.fId, fsid);
    }
  }

  std::string query = "/?";
  query += "&mgm.pcmd=commit";
  query += "&mgm.verify.checksum=1";
  query += "&mgm.size=" + std::to_string((unsigned long) rec.size());
  query += "&mgm.fid=" + hexfid;
  query += "&mgm.path=" + item.path;

  // A computed checksum is sent whenever there is one, but the manager is asked to commit it only
  // when the item says so.
  if (xs && item.computeChecksum) {
    query += "&mgm.checksum=" + computed;

    if (item.commitChecksum) {
      query += "&mgm.commit.checksum=1";
    }
  }

  if (item.commitSize) {
    query += "&mgm.commit.size=1";
  }

  query += "&mgm.commit.verify=1";
  query += "&mgm.mtime=" + std::to_string(rec.mtime());
  query += "&mgm.mtime_ns=" + std::to_string(rec.mtime_ns());
  query += "&mgm.add.fsid=" + std::to_string(rec.fsid());

  // With neither commit flag set, the verification stays local and the query is dropped.
  if (item.commitSize || item.commitChecksum) {
    if (localUpdate) {
      kiv_info("committed verified meta data centrally id=%llu on fs=%u "
               "path=%s", (unsigned long long) item.fId, fsid,
               fstpath.c_str());
    }

    // A nonzero answer is only logged: the local record keeps its corrections and VerifyStep
    // deletes the item without a retry.
    if (CallManagerQuery(item.path, query, nullptr)) {
      kiv_err("unable to verify file id=%s fs=%u at manager %s",
              hexfid.c_str(), fsid, item.managerId.c_str());
    }
  }

  end_item();
}

// A set mManagerCall replaces the real call entirely. Otherwise an empty path is passed as null,
// and a result is requested only when the caller gave a response string.
int Storage::CallManagerQuery(const std::string& path, const std::string& query,
                              std::string* response)
{
  if (mManagerCall) {
    return mManagerCall(path, query, response);
  }

  XrdOucErrInfo error;
  XrdOucString capOpaqueFile = query.c_str();
  XrdOucString result;
  const int rc = gOFS.CallManager(&error, path.empty() ? nullptr : path.c_str(),
                                  nullptr, capOpaqueFile,
                                  response ? &result : nullptr, 0, false, true);

  if (response) {
    *response = result.c_str() ? result.c_str() : "";
  }

  return rc;
}

} // namespace kiv::fst

namespace kiv::fst {

// Thread entry; storage must be a Storage object that outlives the thread, since Verify loops
// without returning.
void* Storage::StartFsVerify(void* storage)
{
  static_cast<Storage*>(storage)->Verify();
  return nullptr;
}

} // namespace kiv::fst
