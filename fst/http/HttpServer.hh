#pragma once
//------------------------------------------------------------------------------
// The storage node's HTTP front end over the common HTTP base: picks a
// protocol handler per request (kept in libmicrohttpd's per-request slot),
// feeds it once per libmicrohttpd call, turns its reply into a response,
// streams file bodies from the handler's open file and cleans up when the
// request completes. Constructing it does not listen; Start() serves.
//------------------------------------------------------------------------------
#include "fst/http/HttpHandler.hh"
#include "standin/libKivCommon/http/HttpServer.hh"

#include <sys/types.h>

namespace kiv::fst {

class HttpServer : public kiv::common::HttpServer {
public:
  //! factory makes the per-open file objects; empty uses the node's
  //! newFile.
  explicit HttpServer(int port, HttpHandler::FileFactory factory = {});
  ~HttpServer() override;

  int GetPort() const { return Port(); }

  //! A new handler for the request (owned by the caller), or null.
  HttpHandler* CreateHandler(const std::string& method,
                                   kiv::common::HeaderMap& headers);

  int Handler(void* cls, struct MHD_Connection* connection, const char* url,
              const char* method, const char* version, const char* upload_data,
              size_t* upload_data_size, void** con_cls) override;
  void CompleteHandler(void* cls, struct MHD_Connection* connection,
                       void** con_cls,
                       enum MHD_RequestTerminationCode toe) override;

  //! Body stream of a read reply (cls is the handler). Follows the
  //! handler's ranges and multipart headers; never returns 0 (libmicrohttpd
  //! would spin); read errors reach libmicrohttpd as its error code.
  static ssize_t FileReaderCallback(void* cls, uint64_t pos, char* buf,
                                    size_t max);

private:
  HttpHandler::FileFactory mFactory;
};

} // namespace kiv::fst
