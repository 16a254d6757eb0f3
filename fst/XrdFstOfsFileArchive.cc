// Tape archiving at the close of an upload to a tape-enabled directory: the
// close-write notification to the tape-archive service and, when the service
// refuses the file or cannot be reached, the archive-failed event to the
// manager (the close then deletes the replica).
#include "fst/XrdFstOfsFile.hh"

#include "common/Logging.hh"
#include "fst/ArchiveNotification.hh"
#include "fst/Config.hh"
#include "fst/filemd/FmdHelper.hh"
#include "standin/libKivCommon/StringConversion.hh"
#include "standin/libKivCommon/SymKey.hh"

namespace kiv::fst {

// Offers a newly written replica to the tape-archive service during its close, before the record
// is stored and the manager commit is sent. QueueForArchiving gathers the inputs from the event
// fields, the capability and the record, and NotifyProtoWfEndPointClosew turns them into one
// request and sends it. If that fails, SendArchiveFailedToManager reports the reason to the
// manager. A false result makes CloseVerifyAndCommit remove the replica and drop it at the
// manager, so nothing is committed.
bool XrdFstOfsFile::QueueForArchiving(const struct stat& statinfo,
                                      std::string& queueing_errmsg,
                                      std::string& archive_req_id)
{
  std::string decoded;
  std::map<std::string, std::string> attributes;

  // Attributes that cannot be decoded do not stop the archiving: the map stays empty and the
  // request goes out without them. Only a non-empty string that fails to decode is worth a
  // warning.
  if (kiv::common::SymKey::Base64Decode(mEventAttributes, decoded)) {
    kiv::common::StringConversion::GetKeyValueMap(decoded, attributes, "=",
        ";;;");
  } else if (!mEventAttributes.empty()) {
    kiv_warning("msg=\"cannot decode the file attributes of the event\" "
                "path=\"%s\"", mShownPath.c_str());
  }

  // The node's configured alias wins; the manager named in the capability is the fallback.
  std::string manager = gOFS.mMgmAlias;

  if (manager.empty()) {
    manager = CapValue("mgm.manager");
  }

  if (manager.empty()) {
    kiv_err("%s", "msg=\"count not determine value of MGM hostname");
    // No request has been sent at this point, so no failed event follows; the text reaches the
    // client through the close's error message.
    queueing_errmsg = "cannot determine the manager of the file";
    return false;
  }

  const auto& fmd = mFmd->mProtoFmd;
  // The size comes from the stat because RecordCommittedStat updates the record only later, in
  // StoreAndCommit. The checksum can come from the record, where VerifyChecksum has already put
  // it.
  int rc = NotifyProtoWfEndPointClosew(fmd.fid(), fmd.lid(), statinfo.st_size,
                                       fmd.checksum(), mEventOwnerUid,
                                       mEventOwnerGid, mEventRequestor,
                                       mEventRequestorGroup, mEventInstance,
                                       CapValue("mgm.path"), manager,
                                       attributes, queueing_errmsg,
                                       archive_req_id);

  if (rc) {
    // A lost event is only logged; the close fails either way.
    if (SendArchiveFailedToManager(fmd.fid(), queueing_errmsg)) {
      kiv_crit("msg=\"Failed to send archive failed event to manager\" "
               "queueing_errmsg=\"%s\"", queueing_errmsg.c_str());
    }

    // Set after the event, because that call is handed the same error object.
    error.setErrCode(EIO);
    kiv_info("Return code rc=%i errc=%d", -1, EIO);
    return false;
  }

  error.setErrCode(0);
  kiv_info("Return code rc=%i errc=%d", 0, 0);
  return true;
}

int XrdFstOfsFile::NotifyProtoWfEndPointClosew(
  uint64_t file_id, uint32_t file_lid, uint64_t file_size,
  const std::string& file_checksum, uint32_t owner_uid, uint32_t owner_gid,
  const std::string& requestor_name, const std::string& requestor_groupname,
  const std::string& instance_name, const std::string& fullpath,
  const std::string& manager_name,
  const std::map<std::string, std::string>& xattrs, std::string& errmsg_wfe,
  std::string& archive_req_id)
{
  ClosewInputs in;
  in.fid = file_id;
  in.lid = file_lid;
  in.size = file_size;
  in.checksum_hex = file_checksum;
  in.owner_uid = owner_uid;
  in.owner_gid = owner_gid;
  in.requestor_name = requestor_name;
  in.requestor_groupname = requestor_groupname;
  in.instance_name = instance_name;
  in.fullpath = fullpath;
  in.manager_name = manager_name;
  // A std::string must not be built from a null pointer.
  in.host_name = gOFS.mHostName ? gOFS.mHostName : "";
  in.xattrs = xattrs;
  const vyl::xrd::Request request = BuildClosewRequest(in);
  std::string endpoint, resource;
  {
    // Both values are copied under one lock, so they belong together, and the scope ends before
    // the request so that a slow service does not hold up the configuration.
    XrdSysMutexHelper lock(gConfig.Mutex);
    endpoint = gConfig.ProtoWFEndpoint;
    resource = gConfig.ProtoWFResource;
  }
  // Logs its own lines (time taken, refusals, failures)
  ClosewResult r = SendClosewNotification(endpoint, resource, request,
                                          fullpath, msArchiveRequestTimeout);

  // Only one output is written: the request id, which CloseEvent later passes to the manager, or
  // the error text.
  if (r.rc == 0) {
    archive_req_id = r.archive_req_id;
  } else {
    errmsg_wfe = r.errmsg;
  }

  return r.rc;
}

int XrdFstOfsFile::SendArchiveFailedToManager(uint64_t fid,
    const std::string& errmsg)
{
  const std::string opaque = ArchiveFailedOpaque(fid, errmsg);
  const std::string path = CapValue("mgm.path");
  const std::string manager = CapValue("mgm.manager");
  kiv_info("msg=\"sending error message to manager\" path=\"%s\" "
           "manager=\"%s\" errorReportOpaque=\"%s\"", path.c_str(),
           manager.c_str(), opaque.c_str());
  return Services().callManager(&error, path.c_str(), manager.c_str(), opaque,
                                nullptr, 30, mSyncEventOnClose, false);
}

} // namespace kiv::fst
