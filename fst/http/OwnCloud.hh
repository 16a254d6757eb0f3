#pragma once
//------------------------------------------------------------------------------
// Helpers that read the headers and query fields of ownCloud-style uploads:
// the announced total length, the client's checksum header and the chunk
// numbering of a chunked upload.
//------------------------------------------------------------------------------
#include "standin/libKivCommon/http/HttpRequest.hh"

#include <string>
#include <utility>

namespace kiv::common {

class OwnCloud {
public:
  //! (checksum type, checksum value)
  using checksum_t = std::pair<std::string, std::string>;

  //! Value of the "oc-total-length" header (points into the request's
  //! header map, valid while the request lives), or null when absent.
  static const char* getContentSize(HttpRequest* request);

  //! The client's checksum from the named header: "type:value" splits at
  //! the first ":", a text without ":" is both type and value. The type is
  //! lower-cased and "adler32" becomes "adler"; the value keeps its case.
  //! ("", "") when the header is absent.
  static checksum_t GetChecksum(HttpRequest* request,
                                const std::string& headername);

  //! Compare a client's checksum value with the server's: both are
  //! lower-cased and stripped of leading "0" characters first, so
  //! "0A1B2C3D" matches "a1b2c3d". An empty value matches only another
  //! value that is empty or all zeros.
  static bool SameChecksumValue(const std::string& client,
                                const std::string& server);

  //! Reads "oc-chunk-n" (chunk number, 0 when absent), "oc-chunk-max"
  //! (chunk count, unchanged when absent) and "oc-chunk-uuid" (unchanged
  //! when absent) from the opaque text. A number that is not a plain
  //! non-negative decimal fitting an int is refused: the result is false
  //! and both numbers are set to 0, so a caller's "number below count" test
  //! refuses the request. True otherwise.
  static bool GetChunkInfo(const char* opaque, int& chunk_n, int& chunk_max,
                           std::string& chunk_uuid);
};

} // namespace kiv::common
