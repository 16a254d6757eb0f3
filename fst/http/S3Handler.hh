#pragma once
//------------------------------------------------------------------------------
// S3-style handler of the node's gateway: object GET (whole or by ranges)
// and PUT written in pieces of at least 10 MiB. It reuses the plain
// handler's initialisation, range decoding and streaming bookkeeping. The
// "AWS" authorization header only selects this handler; access is decided
// by the capability that the file object's open verifies.
//------------------------------------------------------------------------------
#include "fst/http/HttpHandler.hh"
#include "standin/libKivCommon/http/S3Handler.hh"

namespace kiv::fst {

class S3Handler : public kiv::common::S3Handler, public kiv::fst::HttpHandler {
public:
  static constexpr long long kPiece = 10485760;

  explicit S3Handler(FileFactory factory = {});
  ~S3Handler() override = default;

  static bool Matches(const std::string& method,
                      const kiv::common::HeaderMap& headers);

  void HandleRequest(kiv::common::HttpRequest* request) override;
  //! Methods other than GET and PUT are refused (501) before anything is
  //! opened; otherwise the plain handler's first step.
  bool Begin(kiv::common::HttpRequest* request) override;
  //! True for the methods this handler serves (GET, PUT).
  static bool Serves(const std::string& method);
  //! Why the request asks for something other than a plain object GET or
  //! PUT, "" when it does not: what the gateway does not carry out on any
  //! road (NotCarriedOut: a sub-resource, a copy or rename source, a PUT
  //! feature header),
  //! a partial PUT ("Content-Range" or "Range"), or a bucket or service
  //! level path (fewer than two path components). Query keys that only
  //! parameterise a plain GET or PUT (signing, checksum, "x-id") pass.
  static std::string Unsupported(const std::string& method,
                                 const std::string& path,
                                 const std::string& query,
                                 const kiv::common::HeaderMap& headers);
  kiv::common::HttpResponse* Get(kiv::common::HttpRequest* request);
  kiv::common::HttpResponse* Put(kiv::common::HttpRequest* request);

protected:
  //! Open the object read-only (GET) or for a new upload (PUT).
  bool OpenReplica(kiv::common::HttpRequest* request) override;
  //! S3 error reply for a failed open: 404 NoSuchKey, 403 AccessDenied,
  //! 501 NotImplemented, 503 with "Retry-After" for a stall, else 500.
  kiv::common::HttpResponse* OpenFailureReply() override;
  kiv::common::HttpResponse* NotImplementedReply(
    const char* message = "The requested method is not implemented");
  //! S3 error for a read of an object whose chunked upload is not complete
  //! (409 OperationAborted), or whose upload state could not be read.
  kiv::common::HttpResponse* PendingUploadReply(bool opened = true) override;
  //! S3 errors of a refused body (400 BadDigest, XAmzContentSHA256Mismatch,
  //! IncompleteBody, InvalidRequest) and of a failed precondition (412
  //! PreconditionFailed).
  kiv::common::HttpResponse* BodyRefusalReply() override;
  kiv::common::HttpResponse* PreconditionFailedReply() override;

  bool mPutRequest = false;
};

} // namespace kiv::fst
