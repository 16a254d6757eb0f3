#pragma once
//------------------------------------------------------------------------------
// Client side of a scalable-service endpoint speaking protobuf: one service
// handle per endpoint and resource, one request object per call. The request
// turns the framework's callbacks into a metadata future and a data future.
//
// The wait for the response metadata is bounded by the option
// "request_timeout" (seconds) when it is set: an endpoint that never answers
// is a failure, not a hang.
//------------------------------------------------------------------------------
#include "common/xrootd-ssi-protobuf-interface/XrdSsiPbConfig.hh"
#include "common/xrootd-ssi-protobuf-interface/XrdSsiPbException.hh"
#include "common/xrootd-ssi-protobuf-interface/XrdSsiPbIStreamBuffer.hh"
#include "common/xrootd-ssi-protobuf-interface/XrdSsiPbLog.hh"

#include <XrdSsi/XrdSsiProvider.hh>
#include <XrdSsi/XrdSsiRequest.hh>
#include <XrdSsi/XrdSsiResource.hh>
#include <XrdSsi/XrdSsiService.hh>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>

extern XrdSsiProvider* XrdSsiProviderClient;

namespace XrdSsiPb {

//! Called with each alert of a request.
template <typename AlertType>
using RequestCallback = std::function<void(const AlertType&)>;

template <typename RequestType, typename MetadataType, typename DataType,
          typename AlertType>
class Request : public XrdSsiRequest {
public:
  Request(const RequestType& request, uint32_t response_bufsize,
          RequestCallback<AlertType> alert_cb)
    : m_response_bufsize(static_cast<int>(response_bufsize)),
      m_istream_buffer(response_bufsize), AlertCallback(std::move(alert_cb))
  {
    if (!request.SerializeToString(&m_request_str)) {
      throw PbException("request.SerializeToString() failed");
    }
    Log::Msg(Log::DEBUG, "Pb::Request", "Request(): Response buffer size = ",
             m_response_bufsize, " bytes");
  }

  ~Request() override
  {
    Log::Msg(Log::DEBUG, "Pb::Request", "Called ~Request() destructor");
  }

  std::future<MetadataType> GetMetadataFuture()
  {
    return m_metadata_promise.get_future();
  }
  std::future<void> GetDataFuture() { return m_data_promise.get_future(); }

  //! Time limit the framework applies to starting the request.
  void SetRequestTimeout(uint16_t seconds) { SetTimeOut(seconds); }

  char* GetRequest(int& reqlen) override
  {
    reqlen = static_cast<int>(m_request_str.size());
    return m_request_str.data();
  }

  bool ProcessResponse(const XrdSsiErrInfo& eInfo,
                       const XrdSsiRespInfo& rInfo) override
  {
    Log::Msg(Log::DEBUG, "Pb::Request", "ProcessResponse(): response type = ",
             rInfo.State());
    std::exception_ptr failure;
    std::string what;
    try {
      switch (rInfo.rType) {
      case XrdSsiRespInfo::isData:
        ProcessResponseMetadata();
        if (rInfo.blen <= 0) {
          Finished();
          SetData();
          return true;
        }
        [[fallthrough]];
      case XrdSsiRespInfo::isStream:
        if (rInfo.rType == XrdSsiRespInfo::isStream) {
          ProcessResponseMetadata();
        }
        m_response_buffer.reset(new char[m_response_bufsize]);
        GetResponseData(m_response_buffer.get(), m_response_bufsize);
        return true;
      case XrdSsiRespInfo::isError:
        throw XrdSsiException(eInfo.Get());
      case XrdSsiRespInfo::isFile:
        throw XrdSsiException("File requests are not implemented.");
      case XrdSsiRespInfo::isHandle:
        throw XrdSsiException("Detached requests are not implemented.");
      default:
        throw XrdSsiException("Invalid Response.");
      }
    } catch (const std::exception& e) {
      failure = std::current_exception();
      what = e.what();
    }
    // Every road of the switch returns or throws. The failure is handed
    // over once its handler has ended (see ProcessResponseData); Finished
    // first: the owner may delete the request as soon as a future it waits
    // on is ready (see SetDataFailure)
    Finished();
    if (!SetMetadataFailure(failure)) {
      Log::Msg(Log::ERROR, "Pb::Request", "ProcessResponse(): ", what);
      SetDataFailure(failure);
    }
    return true;
  }

  void ProcessResponseData(const XrdSsiErrInfo& eInfo, char* buffer,
                           int length, bool is_last) override
  {
    Log::Msg(Log::DEBUG, "Pb::Request", "ProcessResponseData(): received ",
             length, " bytes");
    if (length == -1) {
      Log::Msg(Log::ERROR, "Pb::Request",
               "ProcessResponseData(): fatal error from XRootD framework\n",
               eInfo.Get());
      Finished();
      SetDataFailure(std::make_exception_ptr(XrdSsiException(eInfo.Get())));
      return;
    }
    std::exception_ptr failure;
    try {
      if (length > 0) {
        Log::DumpBuffer(Log::PROTORAW, buffer, length);
        m_istream_buffer.Push(buffer, length);
      }
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // A bad record ends the stream as a failed data future, handed over
      // once its handler has ended: the handler's own reference to the
      // exception is dropped in the C++ runtime, so dropping it after the
      // owner was woken would free the exception unordered with the owner's
      // last look at it.
      Finished();
      SetDataFailure(failure);
      return;
    }
    if (is_last) {
      Log::Msg(Log::DEBUG, "Pb::Request", "ProcessResponseData(): done");
      Finished();
      SetData();
    } else {
      Log::Msg(Log::DEBUG, "Pb::Request",
               "ProcessResponseData(): request more response data");
      GetResponseData(m_response_buffer.get(), m_response_bufsize);
    }
  }

  void Alert(XrdSsiRespInfoMsg& alert_msg) override
  {
    try {
      int len = 0;
      char* msg = alert_msg.GetMsg(len);
      AlertType alert;
      if (!alert.ParseFromArray(msg, len)) {
        throw PbException("alert.ParseFromArray() failed");
      }
      if (AlertCallback) {
        AlertCallback(alert);
      }
    } catch (const std::exception& e) {
      Log::Msg(Log::ERROR, "Pb::Request",
               "Alert() could not process the Alert message: ", e.what());
    }
    alert_msg.RecycleMsg();
  }

private:
  void ProcessResponseMetadata()
  {
    int len = 0;
    const char* md = GetMetadata(len);
    Log::Msg(Log::DEBUG, "Pb::Request", "ProcessResponseMetadata(): received ",
             len, " bytes");
    Log::DumpBuffer(Log::PROTORAW, md, len);
    MetadataType metadata;
    if (!metadata.ParseFromArray(md, len)) {
      throw PbException("metadata.ParseFromArray() failed");
    }
    Log::DumpProtobuf(Log::PROTOBUF, &metadata);
    m_metadata_set = true;
    m_metadata_promise.set_value(std::move(metadata));
  }

  // The owner of the request deletes it as soon as the future it waits on
  // is ready (a failed metadata future in SendAsync, the data future in its
  // callers), while the framework's thread is still in the callback that
  // fulfilled it. So the request is Finished() before, and each of these
  // fulfils a promise moved out of the request: nothing touches the request
  // once the future is ready.
  bool SetMetadataFailure(std::exception_ptr e)
  {
    if (m_metadata_set) {
      return false;
    }
    m_metadata_set = true;
    std::promise<MetadataType> promise = std::move(m_metadata_promise);
    promise.set_exception(e);
    return true;
  }

  void SetData()
  {
    if (!m_data_set) {
      m_data_set = true;
      std::promise<void> promise = std::move(m_data_promise);
      promise.set_value();
    }
  }

  void SetDataFailure(std::exception_ptr e)
  {
    if (!m_data_set) {
      m_data_set = true;
      std::promise<void> promise = std::move(m_data_promise);
      promise.set_exception(e);
    }
  }

  std::string m_request_str;
  std::unique_ptr<char[]> m_response_buffer;
  int m_response_bufsize;
  std::promise<MetadataType> m_metadata_promise;
  std::promise<void> m_data_promise;
  bool m_metadata_set = false;
  bool m_data_set = false;
  IStreamBuffer<DataType> m_istream_buffer;
  RequestCallback<AlertType> AlertCallback;
};

template <typename RequestType, typename MetadataType, typename DataType,
          typename AlertType>
class ServiceClientSide {
public:
  using RequestT = Request<RequestType, MetadataType, DataType, AlertType>;

  ServiceClientSide(const std::string& endpoint, const std::string& resource,
                    const Config& config,
                    RequestCallback<AlertType> alert_cb = nullptr)
    : m_endpoint(endpoint), m_resource(resource),
      m_alert_cb(std::move(alert_cb))
  {
    if (m_endpoint.empty()) {
      auto [has, v] = config.getOptionValueStr("endpoint");
      if (!has) {
        throw XrdSsiException("Config error: endpoint missing");
      }
      m_endpoint = v;
    }
    if (resource.empty()) {
      auto [has, v] = config.getOptionValueStr("resource");
      if (!has) {
        throw XrdSsiException("Config error: resource missing");
      }
      m_resource.rName = v;
    }


    const auto& levels = config.getOptionList("log");
    Log::SetLogLevel(levels.empty() ? std::vector<std::string>{"error"} : levels);

    auto [has_hires, hires] = config.getOptionValueBool("log.hiRes");
    if (has_hires) {
      Log::Msg(Log::DEBUG, "Pb::ServiceClientSide", "Timestamp hiRes = ",
               hires ? "true" : "false");
      // The framework takes its log stamps' resolution from its client
      // configuration, which holds only before its first service is made
      if (hires && XrdSsiProviderClient) {
        XrdSsiErrInfo hiResInfo;
        std::string option = "hiResTime";
        XrdSsiProviderClient->SetConfig(hiResInfo, option, 1);
      }
    }

    auto [has_bufsize, bufsize] = config.getOptionValueStr("response.bufsize");
    if (has_bufsize) {
      m_response_bufsize = static_cast<uint32_t>(std::strtoul(bufsize.c_str(),
                                                              nullptr, 10));
    }

    for (const auto& opt : config.getOptionList("resource.options")) {
      if (opt == "Reusable") {
        Log::Msg(Log::DEBUG, "Pb::ServiceClientSide",
                 "Resource option Reusable = ON");
        m_resource.rOpts |= XrdSsiResource::Reusable;
      } else {
        throw XrdSsiException("Config error: resource option " + opt +
                              " is unrecognised");
      }
    }

    auto [has_tmo, tmo] = config.getOptionValueStr("request_timeout");
    if (has_tmo) {
      m_request_timeout = std::strtol(tmo.c_str(), nullptr, 10);
    }

    // The service is obtained last: a configuration error must not leave a
    // service behind that no destructor would stop.
    XrdSsiErrInfo eInfo;
    m_server_ptr = XrdSsiProviderClient ?
                   XrdSsiProviderClient->GetService(eInfo, m_endpoint, 256) :
                   nullptr;
    if (!m_server_ptr) {
      throw XrdSsiException(XrdSsiProviderClient ? eInfo.Get() :
                            std::string("Service not implemented!"));
    }
    Log::Msg(Log::DEBUG, "Pb::ServiceClientSide",
             "Called ServiceClientSide constructor");
  }

  virtual ~ServiceClientSide()
  {
    Log::Msg(Log::DEBUG, "Pb::ServiceClientSide",
             "Called ~ServiceClientSide destructor");
    if (m_server_ptr && !m_server_ptr->Stop()) {
      Log::Msg(Log::WARNING, "Pb::ServiceClientSide",
               "ServiceClientSide object was destroyed before shutting down "
               "the Service, possible memory leak");
    }
  }

  ServiceClientSide(const ServiceClientSide&) = delete;
  ServiceClientSide& operator=(const ServiceClientSide&) = delete;

  //! Send one request and wait for its metadata. The caller owns the returned
  //! request: it waits on the data future and deletes it.
  //! Throws XrdSsiException on failure or when "request_timeout" expires.
  RequestT* SendAsync(const RequestType& request, MetadataType& response,
                      std::future<void>* data_future = nullptr)
  {
    auto* req = new RequestT(request, m_response_bufsize, m_alert_cb);
    auto md = req->GetMetadataFuture();
    auto data = req->GetDataFuture();
    if (m_request_timeout > 0 && m_request_timeout < 65536) {
      req->SetRequestTimeout(static_cast<uint16_t>(m_request_timeout));
    }
    Log::Msg(Log::PROTOBUF, "Pb::ServiceClientSide", "Sending Request:");
    Log::DumpProtobuf(Log::PROTOBUF, &request);
    m_server_ptr->ProcessRequest(*req, m_resource);

    if (m_request_timeout > 0 &&
        md.wait_for(std::chrono::seconds(m_request_timeout)) !=
        std::future_status::ready) {
      // Cancel the request. Once the framework accepted the cancellation it
      // no longer calls back and the object may go; otherwise it is left to
      // the framework rather than deleted under a possible late callback.
      if (req->Finished(true)) {
        delete req;
      }
      throw XrdSsiException("request to " + m_endpoint + " timed out after " +
                            std::to_string(m_request_timeout) + " seconds");
    }

    try {
      response = md.get();
    } catch (...) {
      // Every failure road of the request has already called Finished().
      delete req;
      throw;
    }
    if (data_future) {
      *data_future = std::move(data);
    }
    return req;
  }

  long RequestTimeout() const { return m_request_timeout; }
  uint32_t ResponseBufSize() const { return m_response_bufsize; }
  const XrdSsiResource& Resource() const { return m_resource; }

private:
  std::string m_endpoint;
  XrdSsiResource m_resource;
  XrdSsiService* m_server_ptr = nullptr;
  uint32_t m_response_bufsize = 16384;
  long m_request_timeout = 0;
  RequestCallback<AlertType> m_alert_cb;
};

} // namespace XrdSsiPb
