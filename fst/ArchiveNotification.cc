/*
 * Builds the close-write request for the tape-archive service, sends it through the XRootD SSI
 * protobuf client and turns the answer into a ClosewResult. SendClosewNotification takes a
 * finished request such as BuildClosewRequest returns, gets the shared client from GetClient,
 * waits for the exchange to end and lets EvaluateClosewResponse judge the response. The client is
 * the one piece of shared mutable state and is created under a mutex. The manager URLs for the
 * outcome of archiving are put into the request beforehand, while ArchiveFailedOpaque builds a
 * failure query on its own.
 */
#include "fst/ArchiveNotification.hh"

#include "common/Logging.hh"
#include "common/kiv_vyl_pb/VylCommon.hh"
#include "common/xrootd-ssi-protobuf-interface/XrdSsiPbServiceClientSide.hh"
#include "standin/libKivCommon/SymKey.hh"

#include <cctype>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace kiv::fst {

namespace {
// Lowercase hexadecimal without prefix or padding: 255 gives "ff" and 0 gives "0". A 64-bit value
// needs at most 16 digits, so the buffer cannot overflow.
std::string Hex(uint64_t v)
{
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%llx", static_cast<unsigned long long>(v));
  return buf;
}

//! A value for a query: every byte outside [A-Za-z0-9._~-] as "%XX", so a
//! value taken from a file's attributes can neither add nor change keys
std::string EscapeQueryValue(const std::string& value)
{
  static const char digits[] = "0123456789ABCDEF";
  std::string out;

  // The byte must be unsigned: with a signed char, a value above 0x7f would be negative and c >> 4
  // would index before the digit table. As an example, '&' (0x26) becomes "%26".
  for (unsigned char c : value) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                       (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                       c == '~' || c == '-';

    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 0xf];
    }
  }

  return out;
}

// Only archive_id is escaped; manager and event are inserted as they are, so callers must pass
// text that is valid in a URL.
std::string EventUrl(const std::string& manager, uint64_t fid,
                     const std::string& event, const std::string& archive_id)
{
  return "kivQuery://" + manager +
         "//kiv/wfe/passwd?mgm.pcmd=event&mgm.fid=" + Hex(fid) +
         "&mgm.logid=vyl&mgm.event=" + event +
         "&mgm.workflow=default&mgm.path=/dummy_path&mgm.ruid=0&mgm.rgid=0"
         "&vyl_archive_file_id=" +
         EscapeQueryValue(archive_id);
}
} // namespace

std::string RequesterInstance(const std::string& host)
{
  const char* name = std::getenv("XRDNAME");
  return host + ":" + (name ? name : "NULL");
}

vyl::xrd::Request BuildClosewRequest(const ClosewInputs& in)
{
  vyl::xrd::Request req;
  auto* n = req.mutable_notification();
  n->mutable_cli()->mutable_user()->set_username(in.requestor_name);
  n->mutable_cli()->mutable_user()->set_groupname(in.requestor_groupname);
  n->mutable_file()->mutable_owner()->set_uid(in.owner_uid);
  n->mutable_file()->mutable_owner()->set_gid(in.owner_gid);
  n->mutable_file()->set_size(in.size);
  kiv::common::VylCommon::SetChecksum(n->mutable_file()->mutable_csb()->add_cs(),
                                      in.lid, in.checksum_hex);
  n->mutable_wf()->set_event(vyl::kiv::Workflow::CLOSEW);
  n->mutable_wf()->mutable_instance()->set_name(in.instance_name);
  n->mutable_wf()->set_requester_instance(RequesterInstance(in.host_name));
  n->mutable_file()->set_lpath(in.fullpath);
  n->mutable_file()->set_fid(in.fid);

  // "none" stays when the attribute is absent; an attribute present with an empty value gives an
  // empty id instead. The loop has to run before the report URLs below, which embed the id.
  std::string archive_id = "none";
  for (const auto& [k, v] : in.xattrs) {
    (*n->mutable_file()->mutable_xattr())[k] = v;
    if (k == "sys.archive.file_id") {
      archive_id = v;
    }
  }

  n->mutable_wf()->mutable_instance()->set_url(
    "root://" + in.manager_name + "/" + in.fullpath + "?kiv.lfn=fxid:" +
    Hex(in.fid));
  n->mutable_transport()->set_report_url(
    EventUrl(in.manager_name, in.fid, "sync::archived", archive_id));
  // Ends with an open key, so that text appended to this URL becomes the value of mgm.errmsg.
  n->mutable_transport()->set_error_report_url(
    EventUrl(in.manager_name, in.fid, "sync::archive_failed", archive_id) +
    "&mgm.errmsg=");
  return req;
}

namespace {
// An empty id passes. The unsigned loop variable matters here too, because std::isalnum is
// undefined for negative values other than EOF.
bool SafeRequestId(const std::string& id)
{
  for (unsigned char c : id) {
    if (!std::isalnum(c) && c != '.' && c != '_' && c != ':' && c != '-') {
      return false;
    }
  }
  return true;
}
} // namespace

// The return code depends on the response type alone. Success gives rc 0 even when the request id
// is missing or rejected; archive_req_id then stays empty and logline tells why, so a filled
// logline does not mean failure.
ClosewResult EvaluateClosewResponse(const vyl::xrd::Response& rsp,
                                    const std::string& path)
{
  ClosewResult r;
  using R = vyl::xrd::Response;

  switch (rsp.type()) {
  case R::RSP_SUCCESS: {
    auto it = rsp.xattr().find("sys.vyl.objectstore.id");
    if (it != rsp.xattr().end() && !SafeRequestId(it->second)) {
      // The id travels as a value of the manager's close-event query: a
      // text that could add or change keys there is not passed on.
      r.logline = "msg=\"archive request id with characters outside "
                  "[A-Za-z0-9._:-] not passed on\" path=\"" + path + "\"";
    } else if (it != rsp.xattr().end()) {
      r.archive_req_id = it->second;
    } else {
      r.logline = "msg=\"Failed to extract sys.vyl.objectstore.id from "
                  "response to closew notification to protowfendpoint\" "
                  "path=\"" + path + "\"";
    }
    r.rc = 0;
    return r;
  }
  case R::RSP_INVALID:
  case R::RSP_ERR_PROTOBUF:
  case R::RSP_ERR_VYL:
  case R::RSP_ERR_USER:
    r.errmsg = rsp.message_txt();
    r.logline = R::ResponseType_Name(rsp.type()) + " for file " + path +
                ". Reason: " + rsp.message_txt();
    r.rc = kArchiveRefused;
    return r;
  // Any other type counts as refused. errmsg stays empty here, and the dump of the response goes
  // to logline only.
  default:
    r.logline = "Response:\n" + rsp.DebugString();
    r.rc = kArchiveRefused;
    return r;
  }
}

namespace {
using ArchiveClient = XrdSsiPb::ServiceClientSide<vyl::xrd::Request,
      vyl::xrd::Response, vyl::xrd::Data, vyl::xrd::Alert>;

// Held while the client is looked up or created, not during the exchange, so one slow notification
// does not block others from getting the client.
std::mutex gClientMutex;
std::unique_ptr<ArchiveClient> gClient;

// The arguments matter only to the call that creates the client; later calls get the same object
// whatever they pass. If construction throws, gClient stays empty and the next call tries again.
ArchiveClient& GetClient(const std::string& endpoint,
                         const std::string& resource, long timeout_s)
{
  std::lock_guard<std::mutex> g(gClientMutex);
  if (!gClient) {
    XrdSsiPb::Config config;
    config.set("log", std::getenv("XRDDEBUG") ? "all" : "info");
    config.set("request_timeout", std::to_string(timeout_s));
    gClient = std::make_unique<ArchiveClient>(
      endpoint, resource, config, [](const vyl::xrd::Alert& a) {
        kiv_static_log(LOG_ALERT, "Alert from VYL with message: %s",
                       a.message_txt().c_str());
      });
  }
  return *gClient;
}
} // namespace

ClosewResult SendClosewNotification(const std::string& endpoint,
                                    const std::string& resource,
                                    const vyl::xrd::Request& request,
                                    const std::string& path, long timeout_s)
{
  ClosewResult r;
  if (endpoint.empty() || resource.empty()) {
    r.rc = kArchiveNotConfigured;
    r.errmsg = "you are running proto wf jobs without specifying "
               "fstofs.protowfendpoint or fstofs.protowfresource in the FST "
               "config file";
    r.logline = "msg=\"" + r.errmsg + "\"";
    kiv_static_err("%s", r.logline.c_str());
    return r;
  }

  // Taken before GetClient, so creating the client and starting the request use up part of the
  // limit: with 120 seconds allowed and 50 already spent, the wait below lasts at most 70.
  auto start = std::chrono::steady_clock::now();
  vyl::xrd::Response response;
  try {
    ArchiveClient& client = GetClient(endpoint, resource, timeout_s);
    std::future<void> data;
    auto* req = client.SendAsync(request, response, &data);
    // The whole notification (metadata and data) ends by one deadline
    if (data.valid() &&
        data.wait_until(start + std::chrono::seconds(timeout_s)) ==
        std::future_status::ready) {
      // Ownership is taken before data.get(), so the request is freed even when get() rethrows an
      // error.
      std::unique_ptr<ArchiveClient::RequestT> owned(req);
      // An error the framework reports after the metadata (an error response
      // arrives this way) fails the notification with the service's text.
      data.get();
    } else {
      throw XrdSsiPb::XrdSsiException("response data of " + endpoint +
                                      " did not end within " +
                                      std::to_string(timeout_s) + " seconds");
    }
    // A data stream that never ends leaves the request to the framework.
  } catch (const std::exception& e) {
    r.rc = kArchiveRefused;
    r.errmsg = e.what();
    r.logline = std::string("msg=\"closew notification failed\" path=\"") +
                path + "\" err=\"" + e.what() + "\"";
    kiv_static_err("%s", r.logline.c_str());
    return r;
  }
  long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
              std::chrono::steady_clock::now() - start).count();
  kiv_static_info("SSI Protobuf time for sync::closew=%ld", ms);

  r = EvaluateClosewResponse(response, path);
  // Also reached with rc 0, when the service accepted the file but gave no usable request id.
  if (!r.logline.empty()) {
    kiv_static_err("%s", r.logline.c_str());
  }
  return r;
}

std::string ArchiveFailedOpaque(uint64_t fid, const std::string& errmsg)
{
  std::string b64 = kiv::common::SymKey::Base64Encode(errmsg);
  // An empty result for non-empty text counts as a failed encoding, and a fixed value keeps
  // mgm.errmsg from going out blank. An empty errmsg is left as an empty value.
  if (b64.empty() && !errmsg.empty()) {
    b64 = "RmFpbGVkIHRvIGVuY29kZSBtZXNzYWdlIHVzaW5nIGJhc2U2NA==";
  }
  return "/?mgm.pcmd=event&mgm.fid=" + Hex(fid) +
         "&mgm.logid=vyl&mgm.event=sync::archive_failed&mgm.workflow=default"
         "&mgm.path=/dummy_path&mgm.ruid=0&mgm.rgid=0&mgm.errmsg=" + b64;
}

} // namespace kiv::fst
