#pragma once
//------------------------------------------------------------------------------
// Close-write notification to the tape-archive service: building the request,
// reading the service's answer and the archive-failed event for the manager.
//------------------------------------------------------------------------------
#include "proto/VylXrd.pb.h"

#include <cstdint>
#include <map>
#include <string>

namespace kiv::fst {

//! What the close of an archived replica hands to the notification.
struct ClosewInputs {
  uint64_t fid = 0;
  unsigned long lid = 0;
  uint64_t size = 0;
  std::string checksum_hex;
  uint32_t owner_uid = 0;
  uint32_t owner_gid = 0;
  std::string requestor_name;
  std::string requestor_groupname;
  std::string instance_name;
  std::string fullpath;
  std::string manager_name;
  std::string host_name;          //!< this node's host name
  std::map<std::string, std::string> xattrs;
};

//! "<host>:<XRDNAME>" or "<host>:NULL" when XRDNAME is unset.
std::string RequesterInstance(const std::string& host);

//! The close-write request in the service's message form.
vyl::xrd::Request BuildClosewRequest(const ClosewInputs& in);

//! Result of reading the service's answer.
struct ClosewResult {
  int rc = 0;                 //!< 0 accepted, 71 (EPROTO) refused
  std::string errmsg;         //!< the service's text on refusal
  std::string archive_req_id; //!< request id on success (may stay empty;
                              //!< only [A-Za-z0-9._:-] is passed on)
  std::string logline;        //!< error line to log, empty when none
};

ClosewResult EvaluateClosewResponse(const vyl::xrd::Response& rsp,
                                    const std::string& path);

//! Send a close-write request to the tape-archive service and read its
//! answer. The client for the service is created on the first call and kept
//! for the process. Waits at most timeout_s seconds; a failure or time-out
//! of the call gives kArchiveRefused with the client's error text.
//! Without endpoint or resource: kArchiveNotConfigured.
ClosewResult SendClosewNotification(const std::string& endpoint,
                                    const std::string& resource,
                                    const vyl::xrd::Request& request,
                                    const std::string& path,
                                    long timeout_s = 120);

//! Opaque manager query reporting that archiving the file failed; the error
//! text travels Base64-encoded.
std::string ArchiveFailedOpaque(uint64_t fid, const std::string& errmsg);

//! Return code when no tape-archive endpoint or resource is configured.
constexpr int kArchiveNotConfigured = 107; // ENOTCONN
//! Return code when the service refused or answered something unexpected.
constexpr int kArchiveRefused = 71;        // EPROTO

} // namespace kiv::fst
