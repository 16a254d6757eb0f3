#pragma once
//------------------------------------------------------------------------------
// Common base of S3-style handlers: the S3 request fields and the S3 error
// reply builder.
//------------------------------------------------------------------------------
#include "standin/libKivCommon/http/ProtocolHandler.hh"

#include <map>
#include <string>

namespace kiv::common {

class S3Handler : public virtual HttpHandler {
public:
  explicit S3Handler(VirtualIdentity* vid = nullptr)
      : ProtocolHandler(vid), HttpHandler(vid)
  {
  }
  ~S3Handler() override = default;

  //! A new S3 error reply owned by the caller: status code, an XML body
  //! <Error> with Code, Message, Resource and RequestId (text escaped),
  //! Content-Type "application/xml".
  static HttpResponse* RestErrorResponse(int code, const std::string& errcode,
                                         const std::string& message,
                                         const std::string& resource,
                                         const std::string& requestid);

  bool mIsS3 = false;
  std::string mId;
  std::string mSignature;
  std::string mHost;
  std::string mContentMD5;
  std::string mContentType;
  std::string mUserAgent;
  std::string mHttpMethod;
  std::string mPath;
  std::string mQuery;
  std::string mSubResource;
  std::map<std::string, std::string> mSubResourceMap;
  std::string mBucket;
  std::string mDate;
  std::map<std::string, std::string> mAmzMap;
  std::string mCanonicalizedAmzHeaders;
  bool mVirtualHost = false;
};

} // namespace kiv::common
