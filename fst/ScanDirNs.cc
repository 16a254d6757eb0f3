// File-system scanner: the namespace pass, which reconciles the key-value
// store's view of a file system (its "files" and "unlinked" sets) with the
// disk.
#include "console/commands/FsHelper.hh"
#include "console/commands/GlobalOptions.hh"
#include "fst/ScanDir.hh"
#include "fst/io/FileIoPluginHelper.hh"
#include "fst/utils/FileId.hh"
#include "namespace/interface/MDException.hh"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

namespace kiv::fst {

using kiv::common::FileId;
using kiv::common::FmdHelper;

namespace {

//! Data-file path of fid under the file-system root
std::string FidPath(uint64_t fid, const std::string& root)
{
  // Padded with zeros to at least eight hex digits, so id 255 becomes "000000ff". A 64-bit id
  // needs at most 16 digits plus the terminator, which fits the buffer.
  char hex[32];
  snprintf(hex, sizeof(hex), "%08llx", (unsigned long long) fid);
  return FileId::FidPrefix2FullPath(hex, root.c_str());
}

//! True when the namespace exception says the namespace has no record of
//! the file; any other code is a failed fetch, which says nothing about it
bool IsUnknownToNamespace(const kiv::MDException& e)
{
  return e.getErrno() == ENOENT;
}

} // namespace

// Ends at once without a key-value client, waits until the file system has left the booting set,
// then alternates between a wait and one full pass until termination is requested.
void ScanDir::RunNsScan(ThreadAssistant& assistant)
{
  kiv_info("msg=\"started the ns scan thread\" fsid=%lu dirpath=\"%s\" "
           "ns_scan_interval_sec=%llu", (unsigned long) mFsId,
           mDirPath.c_str(), (unsigned long long) mNsIntervalSec.load());

  if (!mServices->HasFsckClient()) {
    kiv_notice("%s", "msg=\"no tclient present, skipping ns scan\"");
    return;
  }

  while (mServices->IsBooting(mFsId)) {
    assistant.wait_for(std::chrono::seconds(5));

    // Tested after the wait and before the booting set is asked again, so a thread told to end
    // during boot leaves without starting a pass.
    if (assistant.terminationRequested()) {
      kiv_info("%s", "msg=\"stopping ns scan thread\"");
      return;
    }
  }

  // random() yields 0 to 2147483647, so the quotient lies between 0 and 1 and the first pass
  // starts at a random point within one interval. With an interval of 3600 and a draw at half the
  // range, the delay is 1800 seconds.
  uint64_t delay_sec = static_cast<uint64_t>(mNsIntervalSec.load() *
                       (double) random() / 2147483647.0);
  kiv_info("msg=\"delay ns scan thread by %llu seconds\" fsid=%lu "
           "dirpath=\"%s\"", (unsigned long long) delay_sec,
           (unsigned long) mFsId, mDirPath.c_str());

  while (true) {
    assistant.wait_for(std::chrono::seconds(delay_sec));

    if (assistant.terminationRequested()) {
      return;
    }

    AccountMissing();
    CleanupUnlinked();
    // Read anew after each pass, so a changed interval takes effect with the next wait. The wait
    // counts from the end of a pass, not from its start.
    delay_sec = mNsIntervalSec.load();
  }
}

// An empty result can mean an unsupported type, a failed read or a set without members. Both
// passes then simply have no entry to work on.
std::vector<uint64_t> ScanDir::CollectNsFids(const std::string& type) const
{
  std::vector<uint64_t> fids;

  if (type != "files" && type != "unlinked") {
    kiv_err("msg=\"unsupported type %s\"", type.c_str());
    return fids;
  }

  // For file system 7 and type "files" the key is "fsview:7:files".
  const std::string key = "fsview:" + std::to_string(mFsId) + ":" + type;

  if (!mServices->CollectSetMembers(key, fids)) {
    kiv_err("msg=\"failed to collect namespace file ids, cycle abandoned\" "
            "key=\"%s\"", key.c_str());
    // Whatever was gathered before the failure is dropped, so a pass does not act on a partial
    // list.
    fids.clear();
  }

  return fids;
}

// Exceptions of GetContainerId pass straight through. Callers need a try block, because "no
// record" and "could not ask" arrive that way and not as false.
bool ScanDir::IsBeingDeleted(uint64_t fid) const
{
  return mServices->GetContainerId(fid) == 0;
}

// Stats every id of the "files" set on disk and asks the namespace only about those that cannot be
// found. Such an id is then removed (its file is being deleted), recorded as missing (its file
// lives) or dropped as a ghost (no record). Findings gather in fidset and are pushed once, after
// the loop.
void ScanDir::AccountMissing()
{
  const std::vector<uint64_t> fids = CollectNsFids("files");
  kiv_info("msg=\"scanning %llu attached namespace entries\"",
           (unsigned long long) fids.size());
  FmdHandler::StatMap statistics;
  FmdHandler::FidSetMap fidset;

  for (const uint64_t fid : fids) {
    if (StopRequested()) {
      return; // the file system is going: nothing more is changed
    }

    const std::string fpath = FidPath(fid, mDirPath);
    struct stat info;
    std::unique_ptr<FileIo> io(FileIoPluginHelper::GetIoObject(fpath));

    if (io && io->fileStat(&info) == 0) {
      // Present on disk: nothing to reconcile
    } else {
      try {
        if (IsBeingDeleted(fid)) {
          std::string err_msg;

          // Nonzero means failure. The removal accepts a data file that is already gone, so here
          // it serves to queue the deletion report and clear the record.
          if (mServices->RemoveReplica(fpath, fid, mFsId, err_msg)) {
            kiv_err("msg=\"failed to remove local file\" path=%s fxid=%08llx "
                    "fsid=%lu", fpath.c_str(), (unsigned long long) fid,
                    (unsigned long) mFsId);
          }
        } else {
          FmdHandler* handler = mServices->GetFmdHandler();
          std::unique_ptr<FmdHelper> fmd;

          if (handler) {
            fmd = handler->LocalGetFmd(fid, mFsId, true, true, 0, 0, 0);
          }

          // Without a record store there is nowhere to write the flag, and with LevelDB records an
          // empty result counts as a failure. Past this test handler is therefore never null, and
          // fmd can be empty only when the records are not in LevelDB.
          if (!fmd && (mServices->FmdOnDb() || !handler)) {
            kiv_err("msg=\"failed to create local fmd for missing entry\" "
                    "fxid=%08llx fsid=%lu", (unsigned long long) fid,
                    (unsigned long) mFsId);
          } else {
            if (!fmd) {
              fmd = std::make_unique<FmdHelper>(fid, mFsId);
              fmd->mProtoFmd.set_layouterror(FmdHelper::kMissing);
            } else {
              // The flag is OR-ed in so that errors already noted in the record survive. A plain
              // set would erase them.
              fmd->mProtoFmd.set_layouterror(fmd->mProtoFmd.layouterror() |
                                             FmdHelper::kMissing);
            }

            // The order matters: the missing flag is stored first, the record is then
            // resynchronised from the key-value store, and only the record read back afterwards
            // feeds the statistics.
            if (!handler->Commit(fmd.get(), true)) {
              kiv_err("msg=\"failed to create local fmd entry for missing "
                      "file\" fxid=%08llx fsid=%lu", (unsigned long long) fid,
                      (unsigned long) mFsId);
            }

            handler->ResyncFileFromTdr(fid, mFsId, fpath,
                                       mServices->GetFsckClient());
            fmd = handler->LocalGetFmd(fid, mFsId, true, false, 0, 0, 0);

            if (fmd) {
              kiv::common::CollectInconsistencies(*fmd, statistics, fidset);
            }
          }
        }
      } catch (const kiv::MDException& e) {
        // Only ENOENT proves that the id is a ghost. During an outage of the store other codes
        // arrive here, and dropping ids on those would discard entries of living files.
        if (IsUnknownToNamespace(e)) {
          if (!DropGhostFid(mFsId, fid)) {
            kiv_err("msg=\"failed to drop ghost entry\" fxid=%08llx fsid=%lu",
                    (unsigned long long) fid, (unsigned long) mFsId);
          }
        } else {
          kiv_err("msg=\"failed to fetch namespace record, entry skipped\" "
                  "fxid=%08llx fsid=%lu errc=%d err=\"%s\"",
                  (unsigned long long) fid, (unsigned long) mFsId,
                  e.getErrno(), e.what());
        }
      }
    }

    // Each entry costs one request, whether or not the file was found on disk. At the default 50
    // per second, 10000 entries take about 200 seconds. The limiter exists in background mode
    // only.
    if (mRateLimit) {
      mRateLimit->Allow(1);
    }
  }

  // Reached only when the loop ran to its end; a stop request returns earlier and pushes nothing.
  // With no findings the push succeeds at once.
  if (!mServices->PushToTdr(mFsId, fidset)) {
    kiv_err("msg=\"failed to push fsck errors to TDR\" fsid=%lu",
            (unsigned long) mFsId);
  }
}

// Decides by the namespace record of each unlinked id. A nonzero container id means the file
// lives, so its replica is queued for deletion again. Container id 0 means the deletion is already
// under way and the entry is left alone. Without a record, both the local replica and the
// manager's entry go.
void ScanDir::CleanupUnlinked()
{
  const std::vector<uint64_t> fids = CollectNsFids("unlinked");
  kiv_info("msg=\"scanning %llu unlinked namespace entries\"",
           (unsigned long long) fids.size());

  for (const uint64_t fid : fids) {
    if (StopRequested()) {
      return;
    }

    try {
      if (!IsBeingDeleted(fid)) {
        kiv_info("msg=\"resubmit for deletion\" fxid=%08llx fsid=%lu",
                 (unsigned long long) fid, (unsigned long) mFsId);
        // Only queues the work: the storage service's deletion thread removes the replica later,
        // so the id can still be in the set when this pass ends.
        mServices->AddDeletion(mFsId, fid, mDirPath);
      }
    } catch (const kiv::MDException& e) {
      if (IsUnknownToNamespace(e)) {
        kiv_info("msg=\"cleanup ghost unlinked file\" fxid=%08llx fsid=%lu",
                 (unsigned long long) fid, (unsigned long) mFsId);
        const std::string fpath = FidPath(fid, mDirPath);
        std::string err_msg;

        if (mServices->RemoveReplica(fpath, fid, mFsId, err_msg)) {
          kiv_err("msg=\"failed remove local file\" path=%s fxid=%08llx "
                  "fsid=%lu", fpath.c_str(), (unsigned long long) fid,
                  (unsigned long) mFsId);
        }

        // Local removal comes first, then the manager is told to forget the id.
        if (!DropGhostFid(mFsId, fid)) {
          kiv_err("msg=\"failed to drop ghost entry\" fxid=%08llx fsid=%lu",
                  (unsigned long long) fid, (unsigned long) mFsId);
        }
      } else {
        kiv_err("msg=\"failed to fetch namespace record, entry skipped\" "
                "fxid=%08llx fsid=%lu errc=%d err=\"%s\"",
                (unsigned long long) fid, (unsigned long) mFsId,
                e.getErrno(), e.what());
      }
    }

    if (mRateLimit) {
      mRateLimit->Allow(1);
    }
  }
}

// Builds the same command an administrator would type, parses it and sends it. False covers both a
// line that does not parse and a command that fails.
bool ScanDir::DropGhostFid(uint32_t fsid, uint64_t fid) const
{
  GlobalOptions opts;
  // Default options name no manager: send to the node's own manager
  const std::string manager = mServices->GetManager();

  if (!manager.empty()) {
    opts.mMgmUri = "root://" + manager;
  }

  FsHelper fs_cmd(opts);
  fs_cmd.mIsAdmin = true;
  char hex[32];
  // Unlike the file path, the id is written without padding: id 255 on file system 7 gives
  // "dropghosts 7 --fxid ff".
  snprintf(hex, sizeof(hex), "%llx", (unsigned long long) fid);
  // The parser takes the line from the sub-command word on (no "fs")
  const std::string line = "dropghosts " + std::to_string(fsid) +
                           " --fxid " + hex;

  if (!fs_cmd.ParseCommand(line.c_str())) {
    kiv_err("%s", "msg=\"failed to parse fs dropghosts command\"");
    return false;
  }

  return mServices->ExecuteManagerCommand(fs_cmd) == 0;
}

} // namespace kiv::fst
