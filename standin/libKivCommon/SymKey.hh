#pragma once
//------------------------------------------------------------------------------
// Base64 helpers of the common library's symmetric-key module (the parts the
// storage-node file-metadata code uses).
//------------------------------------------------------------------------------
#include <string>
#include <string_view>

namespace google::protobuf {
class MessageLite;
}

namespace kiv::common {

class SymKey {
public:
  //! Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks)
  static std::string Base64Encode(std::string_view in);

  //! Decode standard Base64; false on any character outside the alphabet,
  //! bad padding or a length that is not a multiple of 4.
  static bool Base64Decode(std::string_view in, std::string& out);

  //! Serialise msg and return the Base64 text of its bytes in output.
  //! @return false (output empty) when msg is null or serialisation fails
  static bool ProtobufBase64Encode(const google::protobuf::MessageLite* msg,
                                   std::string& output);
};

} // namespace kiv::common
