#pragma once
//------------------------------------------------------------------------------
// Base64 helpers of the common library's symmetric-key module (the parts the
// storage-node file-metadata code uses).
//------------------------------------------------------------------------------
#include <ctime>
#include <list>
#include <mutex>
#include <string>
#include <string_view>

namespace google::protobuf {
class MessageLite;
}

namespace kiv::common {

class SymKey {
public:
  //! A symmetric key from its raw bytes; validity 0 means it never expires,
  //! otherwise it is the expiry time
  SymKey(const std::string& key, time_t validity)
    : mKey(key), mValidity(validity) {}

  const std::string& GetKey() const { return mKey; }
  std::string GetKey64() const { return Base64Encode(mKey); }
  time_t GetValidity() const { return mValidity; }
  bool IsValid(time_t now = time(nullptr)) const
  {
    return mValidity == 0 || now < mValidity;
  }

  //! Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks)
  static std::string Base64Encode(std::string_view in);

  //! Decode standard Base64; false on any character outside the alphabet,
  //! bad padding or a length that is not a multiple of 4.
  static bool Base64Decode(std::string_view in, std::string& out);

  //! Serialise msg and return the Base64 text of its bytes in output.
  //! @return false (output empty) when msg is null or serialisation fails
  static bool ProtobufBase64Encode(const google::protobuf::MessageLite* msg,
                                   std::string& output);

private:
  std::string mKey;
  time_t mValidity {0};
};

//! The process's symmetric keys; the last one set is the current one
class SymKeyStore {
public:
  //! Install a key given as Base64 text; null (nothing changed) when the
  //! text is not valid Base64 or decodes to nothing
  const SymKey* SetKey64(const char* key64, time_t validity);
  //! Current key, null when none is set or it expired
  const SymKey* GetCurrentKey() const;

private:
  mutable std::mutex mMtx;
  std::list<SymKey> mKeys; // never shrinks: handed-out pointers stay valid
  const SymKey* mCurrent {nullptr};
};

//! Process-wide key store
extern SymKeyStore gSymKeyStore;

} // namespace kiv::common
