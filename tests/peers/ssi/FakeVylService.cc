//------------------------------------------------------------------------------
// Scripted tape-archive service for tests, loaded by a real xrootd server as
// its scalable-service plug-in. Answers every close-write request with
// metadata only, chosen by the file id of the request:
//   fid 1: success with "sys.vyl.objectstore.id" = "42"
//   fid 2: RSP_ERR_USER "no tape for you"
//   fid 3: success without an object-store id
//   fid 4 to 9: RSP_ERR_USER whose text is the request's report URL and
//          error report URL, joined by a blank (shows what the node sent)
//   fid 10: an alert "tape drive busy" first, then success as for fid 3;
//          when the variable KIV_FAKE_VYL_ALERT_GATE names a file, the
//          alert waits until that file exists (see AwaitAlertGate)
//   fid 11: success as for fid 3 with a data stream of one framed Data
//          record (4-byte little-endian length, then the record) handed out
//          in two pieces cut inside the length bytes
//   fid 12: success as for fid 3 with a data response (not a stream) whose
//          bytes are the same one framed Data record
//   other: framework error response "unknown fid"
//------------------------------------------------------------------------------
#include "proto/VylXrd.pb.h"

#include <XrdSsi/XrdSsiProvider.hh>
#include <XrdSsi/XrdSsiRequest.hh>
#include <XrdSsi/XrdSsiResource.hh>
#include <XrdSsi/XrdSsiResponder.hh>
#include <XrdSsi/XrdSsiService.hh>
#include <XrdSsi/XrdSsiStream.hh>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

//! Wait until the file named by KIV_FAKE_VYL_ALERT_GATE exists (no wait when
//! the variable is not set), then remove it so the next alert waits again.
//!
//! The packaged server drops an alert presented while it is answering the
//! client's status query with "response not ready": the alert is queued,
//! the client is told to wait for the response, and once the response is
//! posted only the response is sent. An alert presented before that query
//! is handed out by the query, one presented after the client was told to
//! wait is sent at once; only the instant between the two loses it, and a
//! busy machine makes that instant long enough to hit now and then. The
//! service itself cannot see where the exchange stands, so the client
//! opens the gate once the server told it to wait for the response, and
//! the alert always takes the second road. The wait is bounded so that a
//! test that never opens the gate fails on the missing alert instead of
//! hanging.
void AwaitAlertGate()
{
  const char* gate = std::getenv("KIV_FAKE_VYL_ALERT_GATE");

  if (!gate || !*gate) {
    return;
  }

  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  struct stat st;

  while (stat(gate, &st) != 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  unlink(gate);
}

//! An alert message the framework recycles once sent
class AlertMsg : public XrdSsiRespInfoMsg {
public:
  explicit AlertMsg(const std::string& text)
    : XrdSsiRespInfoMsg(nullptr, 0), mText(text)
  {
    msgBuf = mText.data();
    msgLen = static_cast<int>(mText.size());
  }

  void RecycleMsg(bool) override { delete this; }

private:
  std::string mText;
};

//! Passive stream handing out its pieces one buffer each
class PieceStream : public XrdSsiStream {
public:
  explicit PieceStream(std::vector<std::string> pieces)
    : XrdSsiStream(isPassive), mPieces(std::move(pieces))
  {
  }

  int SetBuff(XrdSsiErrInfo&, char* buff, int blen, bool& last) override
  {
    if (mNext >= mPieces.size()) {
      last = true;
      return 0;
    }

    const std::string& p = mPieces[mNext++];
    const int n = std::min<int>(blen, static_cast<int>(p.size()));
    std::copy(p.data(), p.data() + n, buff);
    last = mNext == mPieces.size();
    return n;
  }

private:
  std::vector<std::string> mPieces;
  size_t mNext = 0;
};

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
    case 11:
    case 12:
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

    case 10: {
      AwaitAlertGate();
      vyl::xrd::Alert alert;
      alert.set_message_txt("tape drive busy");
      Alert(*new AlertMsg(alert.SerializeAsString()));
      out.set_type(vyl::xrd::Response::RSP_SUCCESS);
      break;
    }
    default:
      SetErrResponse("unknown fid", 22);
      return;
    }
    mMetadata = out.SerializeAsString();
    SetMetadata(mMetadata.data(), static_cast<int>(mMetadata.size()));

    if (fid == 11 || fid == 12) {
      vyl::xrd::Data record;
      record.set_record("one record");
      const std::string body = record.SerializeAsString();
      const uint32_t len = static_cast<uint32_t>(body.size());
      std::string framed;

      for (int i = 0; i < 4; ++i) {
        framed += static_cast<char>((len >> (8 * i)) & 0xff);
      }

      framed += body;

      if (fid == 12) {
        mData = framed;
        SetResponse(mData.data(), static_cast<int>(mData.size()));
        return;
      }

      mStream.reset(new PieceStream({framed.substr(0, 1), framed.substr(1)}));
      SetResponse(mStream.get());
      return;
    }

    SetResponse("", 0);
  }

  void Finished(XrdSsiRequest&, const XrdSsiRespInfo&, bool) override
  {
    UnBindRequest();
    delete this;
  }

private:
  std::string mMetadata;
  std::string mData;
  std::unique_ptr<PieceStream> mStream;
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
