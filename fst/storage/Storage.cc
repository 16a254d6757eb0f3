// Consistency findings of the storage-service stand-in: pushed into the
// key-value store's "fsck:<type>" sets.
#include "fst/storage/Storage.hh"

#include "common/Logging.hh"
#include "fst/XrdFstOfs.hh"
#include "tclient/AsyncHandler.hh"
#include "tclient/TClient.hh"
#include "tclient/TSet.hh"

#include <list>

namespace kiv::fst {

// A single finding is wrapped as a one-entry map so that it takes the same path as a bulk push.
// PushToTdr queues one asynchronous addition per non-empty set on a shared handler, then waits
// once for all of them. A failed push ends in a log line here, since the caller gets no result.
void Storage::PublishFsckError(uint64_t fid, uint32_t fsid,
                               kiv::common::FsckErr type)
{
  const std::string name = kiv::common::FsckErrToString(type);
  std::map<std::string, std::set<uint64_t>> fidset{{name, {fid}}};

  if (!PushToTdr(fsid, fidset)) {
    kiv_static_err("msg=\"failed to publish fsck error\" fxid=%08llx "
                   "fsid=%u err=%s", (unsigned long long) fid, fsid,
                   name.c_str());
  }
}

bool Storage::PushToTdr(uint32_t fsid,
                        const std::map<std::string, std::set<uint64_t>>& fidset)
{
  if (gOFS.FmdOnDb() || fidset.empty()) {
    return true;
  }

  // The local shared pointer keeps the client alive for as long as the set object below refers to
  // it.
  std::shared_ptr<tclient::TClient> client = gOFS.mFsckTcli;

  if (!client) {
    kiv_static_notice("msg=\"no tdr client available, skip pushing fsck "
                      "errors\" fsid=%u", fsid);
    return false;
  }

  tclient::AsyncHandler handler;
  tclient::TSet fsck_set(*client, "");
  bool any = false;

  for (const auto& [name, fids] : fidset) {
    if (fids.empty()) {
      continue; // an SADD without members is refused by the store
    }

    std::list<std::string> members;

    for (uint64_t fid : fids) {
      // Both ids are written in decimal: fid 255 on fsid 3 becomes "255:3", although the error
      // line in PublishFsckError prints that fid as 000000ff.
      members.push_back(std::to_string(fid) + ":" + std::to_string(fsid));
    }

    fsck_set.setKey("fsck:" + name);
    fsck_set.sadd_async(members, &handler);
    any = true;
  }

  if (any && !handler.Wait()) {
    kiv_static_err("msg=\"failed to push fsck errors\" fsid=%u", fsid);
    return false;
  }

  return true;
}

} // namespace kiv::fst
