#pragma once
//------------------------------------------------------------------------------
// A protocol handler serves one HTTP request (all calls libmicrohttpd makes
// for it). It owns its current reply and, when set, the client identity.
//------------------------------------------------------------------------------
#include "common/VirtualIdentity.hh"
#include "standin/libKivCommon/http/HttpRequest.hh"
#include "standin/libKivCommon/http/HttpResponse.hh"

#include <string>

namespace kiv::common {

class ProtocolHandler {
public:
  explicit ProtocolHandler(VirtualIdentity* vid = nullptr)
      : mHttpResponse(nullptr), mVirtualIdentity(vid)
  {
  }
  //! Deletes the reply and the identity.
  virtual ~ProtocolHandler()
  {
    delete mHttpResponse;
    delete mVirtualIdentity;
  }
  ProtocolHandler(const ProtocolHandler&) = delete;
  ProtocolHandler& operator=(const ProtocolHandler&) = delete;

  //! Handle one call of the request; leaves a new reply in mHttpResponse.
  virtual void HandleRequest(HttpRequest* request) = 0;

  HttpResponse* GetResponse() const { return mHttpResponse; }

  HttpResponse* mHttpResponse;
  VirtualIdentity* mVirtualIdentity;
  std::string mRequestBody;
};

class ProtocolHandlerFactory {
public:
  virtual ~ProtocolHandlerFactory() = default;
  //! A new handler owned by the caller, or null when none serves the
  //! request. The base serves nothing.
  virtual ProtocolHandler* CreateProtocolHandler(const std::string& method,
                                                 HeaderMap& headers,
                                                 VirtualIdentity* vid)
  {
    (void)method;
    (void)headers;
    (void)vid;
    return nullptr;
  }
};

//! Base of plain HTTP handlers.
class HttpHandler : public virtual ProtocolHandler {
public:
  explicit HttpHandler(VirtualIdentity* vid = nullptr) : ProtocolHandler(vid) {}
  ~HttpHandler() override = default;
};

} // namespace kiv::common
