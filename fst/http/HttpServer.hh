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

#include <memory>
#include <string>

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

  //! Closes the file of a read (GET, HEAD) as soon as the reply needs no
  //! more of its bytes: after the last byte was read, or at once for a reply
  //! without the file's bytes. The read's hold on the replica then ends
  //! before the client has the reply's last byte, so that the client's next
  //! request (an upload of the same file, on any connection) never finds its
  //! own finished read still holding the replica.
  static void LetGoOfReadFile(HttpHandler* handler);

  //! Buffer size of a streamed reply of length bytes: the reply's own size
  //! between 4 KiB and 4 MiB. libmicrohttpd allocates and clears a buffer of
  //! this size for each reply, so a small file must not pay for a large one.
  static size_t ReplyBlockSize(uint64_t length);

  //! Bridge request entry: a new handler that has run its first step, or
  //! null. Header names are taken in lower case, list headers joined (see
  //! AddHeaderLine); identity headers the client sent are dropped, they
  //! are set only from the authenticated entity's monitoring text and
  //! host. A head BridgeHeadRefusal or a target BridgeTargetRefusal refuses
  //! gets a handler holding the refusal (400), nothing opened.
  virtual std::unique_ptr<HttpHandler> XrdHttpHandler(
      std::string& method, std::string& uri, kiv::common::HeaderMap& headers,
      std::string& query, kiv::common::HeaderMap& cookies, std::string& body,
      const XrdSecEntity& client);
  //! Bridge read entry: what FileReaderCallback gives.
  virtual ssize_t FileReader(HttpHandler* handler, uint64_t pos, char* buf,
                             size_t max);
  //! Why a head that reached the bridge entry is refused (400), null when
  //! it is not: a header value holding a CR, LF or NUL, a Content-Length
  //! that is not a plain decimal below 2^63.
  static const char* BridgeHeadRefusal(const kiv::common::HeaderMap& headers);
  //! Why a request target that reached the bridge entry is refused (400),
  //! null when it is not: a control byte (below 0x20, or 0x7f) in its path
  //! or query, raw or percent-encoded. A NUL would otherwise end the text
  //! the open is given and hide what follows it.
  static const char* BridgeTargetRefusal(const std::string& uri,
                                         const std::string& query);
  //! Bridge upload entry: 0 when the piece was stored (every piece is: the
  //! bridge hands each over once), else -1 (the upload is refused: its
  //! close commits nothing).
  virtual int FileWriter(HttpHandler* handler, std::string& method,
                         std::string& uri, kiv::common::HeaderMap& headers,
                         std::string& query, kiv::common::HeaderMap& cookies,
                         std::string& body);
  //! Bridge close entry: rc 0 closes the file, otherwise the transfer is
  //! aborted. An upload whose final step no bridge call ran gets it now
  //! (HttpHandler::EndBridgeUpload). 0, or -1 when the upload's body was
  //! refused (bytes stored other than the announced Content-Length,
  //! malformed or incomplete aws-chunked framing, a digest that differs):
  //! its file is dropped with nothing committed; -1 also when its final
  //! step failed (a checksum that differs from the client's, a failed cut
  //! or close).
  virtual int FileClose(HttpHandler* handler, int rc);

private:
  //! An upload's handler keeps the head the bridge handed over last, for
  //! the final step its close runs
  static void KeepBridgeHead(HttpHandler& handler, const std::string& method,
                             const std::string& uri,
                             const kiv::common::HeaderMap& headers,
                             const std::string& query,
                             const kiv::common::HeaderMap& cookies);
  //! First call of a request (head complete, no body read yet): refuses a
  //! head over the limits, malformed, with unclear framing or an unmet
  //! expectation (400/414/417/431/501, connection closed; see
  //! CheckRequestHead), a method no handler serves (501), creates the
  //! handler and lets it open the replica; a refused open is answered at
  //! once.
  int BeginRequest(struct MHD_Connection* connection, const char* url,
                   const char* method, void** con_cls);
  //! The request of one call (headers, query, cookies, body). headers: the
  //! request's header map when the caller has already gathered it, else an
  //! empty map gathered here; the cookie map takes its nodes from the same
  //! memory resource (the caller's room for the call, see kRequestRoom).
  kiv::common::HttpRequest BuildRequest(struct MHD_Connection* connection,
                                        const char* url, const char* method,
                                        std::string&& body, size_t* offered,
                                        kiv::common::HeaderMap&& headers);
  //! Bytes on the stack of a call for its request's header and cookie map
  //! nodes: about ten of them (a map grows onto the heap past that).
  static constexpr size_t kRequestRoom = 1024;
  //! Run the handler on one call; false when it gave no reply.
  bool RunHandler(kiv::common::HttpRequest* request, HttpHandler* handler);
  //! A call offering upload bytes: the handler gets them after the bytes
  //! it left before; 0 ends the request (a refused piece).
  int UploadStep(struct MHD_Connection* connection, const char* url,
                 const char* method, const char* upload_data,
                 size_t* upload_data_size, HttpHandler* handler);
  //! Queue the handler's reply (streamed from the file when it says so);
  //! with close the connection ends after it.
  int AnswerRequest(struct MHD_Connection* connection, const char* method,
                    HttpHandler* handler, bool close);

  HttpHandler::FileFactory mFactory;
};

} // namespace kiv::fst
