// Compressed Base64 form of a text (the deletion report of a drop query).
#include "standin/libKivCommon/SymKey.hh"

#include <zlib.h>

namespace kiv::common {

bool SymKey::ZBase64(const std::string& in, std::string& out)
{
  uLongf len = compressBound(static_cast<uLong>(in.size()));
  std::string z(len, '\0');

  if (compress2(reinterpret_cast<Bytef*>(z.data()), &len,
                reinterpret_cast<const Bytef*>(in.data()),
                static_cast<uLong>(in.size()), Z_DEFAULT_COMPRESSION) != Z_OK) {
    out.clear();
    return false;
  }

  z.resize(len);
  out = Base64UrlEncode(z);
  return true;
}

} // namespace kiv::common
