//------------------------------------------------------------------------------
// Scripted tape-archive service for tests, loaded by a real xrootd server as
// its scalable-service plug-in. Answers every close-write request with
// metadata only, chosen by the file id of the request:
//   fid 1: success with "sys.vyl.objectstore.id" = "42"
//   fid 2: RSP_ERR_USER "no tape for you"
//   fid 3: success without an object-store id
//   fid 4 to 9: RSP_ERR_USER whose text is the request's report URL and
//          error report URL, joined by a blank (shows what the node sent)
//   other: framework error response "unknown fid"
//------------------------------------------------------------------------------
#include "proto/VylXrd.pb.h"

#include <XrdSsi/XrdSsiProvider.hh>
#include <XrdSsi/XrdSsiRequest.hh>
#include <XrdSsi/XrdSsiResource.hh>
#include <XrdSsi/XrdSsiResponder.hh>
#include <XrdSsi/XrdSsiService.hh>

#include <string>

namespace {

class Responder : public XrdSsiResponder {
public:
  void Answer(XrdSsiRequest& req)
  {
    BindRequest(req);
    int len = 0;
    char* buf = req.GetRequest(len);
    vyl::xrd::Request in;
    bool ok = in.ParseFromArray(buf, len);
    req.ReleaseRequestBuffer();
    vyl::xrd::Response out;
    uint64_t fid = ok ? in.notification().file().fid() : 0;
    switch (fid) {
    case 1:
      out.set_type(vyl::xrd::Response::RSP_SUCCESS);
      (*out.mutable_xattr())["sys.vyl.objectstore.id"] = "42";
      break;
    case 2:
      out.set_type(vyl::xrd::Response::RSP_ERR_USER);
      out.set_message_txt("no tape for you");
      break;
    case 3:
      out.set_type(vyl::xrd::Response::RSP_SUCCESS);
      break;
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
      out.set_type(vyl::xrd::Response::RSP_ERR_USER);
      out.set_message_txt(in.notification().transport().report_url() + " " +
                          in.notification().transport().error_report_url());
      break;
    default:
      SetErrResponse("unknown fid", 22);
      return;
    }
    mMetadata = out.SerializeAsString();
    SetMetadata(mMetadata.data(), static_cast<int>(mMetadata.size()));
    SetResponse("", 0);
  }

  void Finished(XrdSsiRequest&, const XrdSsiRespInfo&, bool) override
  {
    UnBindRequest();
    delete this;
  }

private:
  std::string mMetadata;
};

class Service : public XrdSsiService {
public:
  void ProcessRequest(XrdSsiRequest& req, XrdSsiResource&) override
  {
    (new Responder())->Answer(req);
  }
};

class Provider : public XrdSsiProvider {
public:
  bool Init(XrdSsiLogger*, XrdSsiCluster*, std::string, std::string, int,
            char**) override
  {
    return true;
  }
  XrdSsiService* GetService(XrdSsiErrInfo&, const std::string&, int) override
  {
    return new Service();
  }
  rStat QueryResource(const char*, const char*) override { return isPresent; }
};

} // namespace

XrdSsiProvider* XrdSsiProviderServer = new Provider();
