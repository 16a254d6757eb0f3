#pragma once
//------------------------------------------------------------------------------
// Namespace record fetch of the namespace library (stand-in): reads a file's
// record (FileMdProto) from the key-value store.
//
// The record lives in the locality hash "kiv-file-md" under the decimal file
// id, framed as the metadata record value: CRC-32C (4 bytes, little-endian)
// of the padded payload, payload length L (4 bytes, little-endian), the
// serialised message, zero padding up to a multiple of 4. There is no other
// place to look: a store that cannot answer the locality-hash read (unknown
// command, any error reply) fails the fetch.
//------------------------------------------------------------------------------
#include "proto/FileMdProto.pb.h"

#include <cstdint>
#include <future>
#include <string>

namespace tclient {
class TClient;
}

namespace kiv {

class MetadataFetcher {
public:
  //! Start reading the record of file id; the request is sent at once.
  //! Waiting on the future throws MDException: ENOENT when the store has no
  //! record of the file, EIO for a damaged value, EFAULT for an error reply
  //! (also "unknown command"), ECOMM when no reply came (connection lost,
  //! client gone).
  static std::future<kiv::ns::FileMdProto>
  getFileFromId(tclient::TClient& qcl, uint64_t id);

  //! Frame a serialised record as the metadata record value
  static std::string frameRecord(const std::string& payload);

  //! Parse a metadata record value into out; "" or the reason it is damaged
  static std::string parseRecord(const std::string& value,
                                 kiv::ns::FileMdProto& out);
};

} // namespace kiv
