#include "standin/libKivCommon/SymKey.hh"

#include <google/protobuf/message_lite.h>

namespace kiv::common {

namespace {
const char kAlphabet[] =
  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int DecodeChar(char c)
{
  if (c >= 'A' && c <= 'Z') {
    return c - 'A';
  }

  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 26;
  }

  if (c >= '0' && c <= '9') {
    return c - '0' + 52;
  }

  if (c == '+') {
    return 62;
  }

  if (c == '/') {
    return 63;
  }

  return -1;
}
}

std::string SymKey::Base64Encode(std::string_view in)
{
  std::string out;
  out.reserve(((in.size() + 2) / 3) * 4);
  size_t i = 0;

  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 0x3F]);
    out.push_back(kAlphabet[(v >> 12) & 0x3F]);
    out.push_back(kAlphabet[(v >> 6) & 0x3F]);
    out.push_back(kAlphabet[v & 0x3F]);
  }

  const size_t rest = in.size() - i;

  if (rest == 1) {
    uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    out.push_back(kAlphabet[(v >> 18) & 0x3F]);
    out.push_back(kAlphabet[(v >> 12) & 0x3F]);
    out.append("==");
  } else if (rest == 2) {
    uint32_t v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8);
    out.push_back(kAlphabet[(v >> 18) & 0x3F]);
    out.push_back(kAlphabet[(v >> 12) & 0x3F]);
    out.push_back(kAlphabet[(v >> 6) & 0x3F]);
    out.push_back('=');
  }

  return out;
}

bool SymKey::Base64Decode(std::string_view in, std::string& out)
{
  out.clear();

  if (in.size() % 4) {
    return false;
  }

  for (size_t i = 0; i < in.size(); i += 4) {
    const bool last = (i + 4 == in.size());
    int pad = 0;

    if (last) {
      if (in[i + 3] == '=') {
        pad = (in[i + 2] == '=') ? 2 : 1;
      }
    }

    int v[4];

    for (int k = 0; k < 4; ++k) {
      if (k >= 4 - pad) {
        v[k] = 0;
        continue;
      }

      v[k] = DecodeChar(in[i + k]);

      if (v[k] < 0) {
        out.clear();
        return false;
      }
    }

    uint32_t w = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>((w >> 16) & 0xFF));

    if (pad < 2) {
      out.push_back(static_cast<char>((w >> 8) & 0xFF));
    }

    if (pad < 1) {
      out.push_back(static_cast<char>(w & 0xFF));
    }
  }

  return true;
}

bool SymKey::ProtobufBase64Encode(const google::protobuf::MessageLite* msg,
                                  std::string& output)
{
  output.clear();

  if (msg == nullptr) {
    return false;
  }

  std::string bytes;

  if (!msg->SerializeToString(&bytes)) {
    return false;
  }

  output = Base64Encode(bytes);
  return true;
}

SymKeyStore gSymKeyStore;

const SymKey* SymKeyStore::SetKey64(const char* key64, time_t validity)
{
  std::string raw;

  if (!key64 || !SymKey::Base64Decode(key64, raw) || raw.empty()) {
    return nullptr;
  }

  std::lock_guard<std::mutex> lock(mMtx);
  mKeys.emplace_back(raw, validity);
  mCurrent = &mKeys.back();
  return mCurrent;
}

const SymKey* SymKeyStore::GetCurrentKey() const
{
  std::lock_guard<std::mutex> lock(mMtx);
  return (mCurrent && mCurrent->IsValid()) ? mCurrent : nullptr;
}

} // namespace kiv::common
