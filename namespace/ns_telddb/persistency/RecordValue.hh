#pragma once
//------------------------------------------------------------------------------
// The metadata record value: how a serialized namespace record message is
// framed in the key-value store. Every number is little-endian:
//
//   offset 0      4 bytes  CRC-32C (start 0xFFFFFFFF, final inversion) of
//                          bytes 8 .. 8+P-1, the padded payload
//   offset 4      4 bytes  payload length L, before padding
//   offset 8      L bytes  the message in protocol-buffer wire format
//   offset 8+L  P-L bytes  zero bytes, P = L rounded up to a multiple of 4
//
// The value is exactly 8 + P bytes long.
//------------------------------------------------------------------------------
#include <cstdint>
#include <string>

namespace google::protobuf {
class MessageLite;
}

namespace kiv {

class RecordValue {
public:
  //! Frames msg into buffer (resized to 8 + P; bytes it adds are zero).
  //! Throws MDException(EIO) "Failed while serializing buffer".
  static void serialize(const google::protobuf::MessageLite& msg,
                        std::string& buffer);

  //! Checks and unpacks a value into msg; "" on success, else why the value
  //! is damaged (msg is then unspecified)
  static std::string parse(const std::string& value,
                           google::protobuf::MessageLite& msg);

  //! The finalised CRC-32C of len bytes
  static uint32_t checksum(const void* data, uint32_t len);
};

} // namespace kiv
