// The deletion thread: removes the replicas the manager asked this node to
// delete, tells the manager which ones are gone ("drop" with the deletion
// report), and asks the manager for more deletions at a fixed interval.
#include "fst/storage/StorageService.hh"
#include "fst/utils/ServiceThread.hh"

#include "common/Logging.hh"
#include "fst/Config.hh"
#include "fst/Deletion.hh"
#include "fst/node/XrdFstOfs.hh"
#include "standin/libKivCommon/SymKey.hh"

#include <XrdOuc/XrdOucEnv.hh>
#include <XrdOuc/XrdOucErrInfo.hh>
#include <XrdOuc/XrdOucString.hh>

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace kiv::fst {

int Storage::DeletionQueryInterval(const char* value)
{
  if (value == nullptr) {
    return 300;
  }

  errno = 0;
  char* end = nullptr;
  const long v = strtol(value, &end, 10);

  if (end == value || errno == ERANGE || v < INT_MIN || v > INT_MAX) {
    return 300;
  }

  // A negative or zero interval would make every cycle "due" and the thread
  // would ask the manager without pause: refused, the default stays
  if (v < 1) {
    kiv_static_err("msg=\"ignoring KIV_FST_DELETE_QUERY_INTERVAL, not a "
                   "positive number of seconds\" value=%ld interval=300",
                   v);
    return 300;
  }

  return static_cast<int>(v);
}

size_t Storage::RemoveQueuedDeletions()
{
  size_t handled = 0;

  while (auto del = GetDeletion()) {
    // The manager names the directory to delete in; only the storage path
    // this node registered for the file system is accepted (checked again
    // here: the registration may have changed since the deletion was queued)
    if (!XrdFstOfs::IsStoragePathOf(this, del->mFsid,
                                    del->mLocalPrefix.c_str())) {
      kiv_err("msg=\"refusing deletion, prefix is not the storage path of the "
              "file system\" fsid=%lu localprefix=\"%s\" files=%zu",
              (unsigned long) del->mFsid, del->mLocalPrefix.c_str(),
              del->mFidVect.size());
      continue;
    }

    for (const auto fid : del->mFidVect) {
      kiv_debug("msg=\"delete file\" fxid=%08llx fsid=%u",
                (unsigned long long) fid, (unsigned) del->mFsid);
      char hexfid[32];
      snprintf(hexfid, sizeof(hexfid), "%08llx", (unsigned long long) fid);
      const std::string keys = "&mgm.fsid=" + std::to_string(del->mFsid) +
                               "&mgm.fid=" + hexfid + "&mgm.localprefix=" +
                               del->mLocalPrefix.c_str();
      std::string query = "/?mgm.pcmd=drop" + keys;
      std::string report;
      XrdOucErrInfo error;
      XrdOucEnv capOpaque(keys.c_str());
      const int rc = gOFS._rem("/DELETION", error, nullptr, &capOpaque, nullptr,
                               0, 0, true, &report);

      if (rc) {
        // Not removed (an already missing replica counts as removed): the
        // manager keeps the replica and asks again, so nothing is dropped
        kiv_warning("msg=\"unable to remove local file\" fxid=%s fsid=%lu "
                    "localprefix=%s", hexfid, (unsigned long) del->mFsid,
                    del->mLocalPrefix.c_str());
        continue;
      }

      // only replicas that are gone count: a failed one is re-issued by the
      // manager, and asking again at once would retry it in a tight loop
      ++handled;

      if (!report.empty()) {
        std::string zreport;

        if (kiv::common::SymKey::ZBase64(report, zreport)) {
          query += "&mgm.report=" + zreport;
        }
      }

      if (CallManagerQuery("", query, nullptr)) {
        kiv_err("msg=\"unable to drop file\" fxid=\"%s\" fsid=\"%u\"", hexfid,
                (unsigned) del->mFsid);
      }
    }
  }

  return handled;
}

int Storage::RemoverCycle(bool query_mode, int interval, time_t now,
                          time_t& last_request)
{
  const size_t handled = RemoveQueuedDeletions();
  const bool due = (now - last_request) > interval;

  if (query_mode) {
    if (handled || due) {
      kiv_debug("%s", "msg=\"query manager for deletions\"");
      last_request = now;
      gOFS.Query2Delete();
      return 0;
    }

    return 10;
  }

  if (due) {
    last_request = now;
    kiv_debug("%s", "msg=\"ask manager for deletions\"");
    const std::string query = "/?mgm.pcmd=schedule2delete&mgm.target.nodename=" +
                              gConfig.FstQueue + "&mgm.logid=" + logId;
    std::string response;
    const int rc = CallManagerQuery("/", query, &response);

    if (rc) {
      kiv_err("msg=\"error response from mgm\" errno=%d", rc);
    } else if (response == "submitted") {
      kiv_debug("%s", "msg=\"manager scheduled deletions\"");
    } else {
      kiv_debug("%s", "msg=\"manager returned no deletion to schedule "
                "[ENODATA]\"");
    }
  }

  return (interval + 9) / 10;
}

void Storage::Remover()
{
  gConfig.getFstNodeConfigQueue("Remover", true);
  gConfig.WaitManager();
  const int interval = DeletionQueryInterval(
                         getenv("KIV_FST_DELETE_QUERY_INTERVAL"));
  time_t last_request = time(nullptr);
  const bool query_mode = (gOFS.Query2Delete() != -1);

  if (query_mode) {
    kiv_info("%s", "msg=\"mgm supports query2delete\"");
  } else {
    kiv_info("%s", "msg=\"mgm doesn't support query2delete\"");
  }

  while (true) {
    const int pause = RemoverCycle(query_mode, interval, time(nullptr),
                                   last_request);

    if (pause >= 1) {
      CancellableSleep(std::chrono::seconds(pause));
    }
  }
}

void* Storage::StartFsRemover(void* storage)
{
  static_cast<Storage*>(storage)->Remover();
  return nullptr;
}

} // namespace kiv::fst
