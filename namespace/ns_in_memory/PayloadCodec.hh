//------------------------------------------------------------------------------
// Little-endian field writer and bounds-checked reader of record payloads
//------------------------------------------------------------------------------
#pragma once

#include "namespace/interface/MDException.hh"
#include "namespace/utils/Buffer.hh"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace kiv::payload {

template <typename T>
inline void
putLE(Buffer& buffer, T value)
{
  unsigned char bytes[sizeof(T)];

  for (size_t i = 0; i < sizeof(T); ++i) {
    bytes[i] = static_cast<unsigned char>(static_cast<uint64_t>(value) >>
                                          (8 * i));
  }

  buffer.putData(bytes, sizeof(T));
}

//! Reads payload fields with bounds checks; the position is kept wide so a
//! field can never wrap around to bytes already read
class PayloadReader {
public:
  explicit PayloadReader(const Buffer& buffer) : mBuf(buffer) {}

  void grab(void* dst, size_t n)
  {
    if (mPos + n > mBuf.getSize()) {
      MDException e(EINVAL);
      e.getMessage() << "Not enough data to fulfil the request";
      throw e;
    }

    if (n) {
      std::memcpy(dst, mBuf.getDataPtr() + mPos, n);
    }

    mPos += n;
  }

  template <typename T>
  T get()
  {
    unsigned char bytes[sizeof(T)];
    grab(bytes, sizeof(T));
    uint64_t v = 0;

    for (size_t i = 0; i < sizeof(T); ++i) {
      v |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    }

    return static_cast<T>(v);
  }

  //! A 16-bit length, then that many bytes; the text up to the first NUL
  std::string getString()
  {
    uint16_t len = get<uint16_t>();
    std::string field(len, '\0');
    grab(field.data(), len);
    size_t nul = field.find('\0');

    if (nul != std::string::npos) {
      field.resize(nul);
    }

    return field;
  }

  size_t remaining() const { return mBuf.getSize() - mPos; }

private:
  const Buffer& mBuf;
  size_t mPos = 0;
};

//! Writes a string as a 16-bit length including the NUL, bytes, NUL
inline void
putString(Buffer& buffer, const std::string& s)
{
  putLE<uint16_t>(buffer, static_cast<uint16_t>(s.size() + 1));
  buffer.putData(s.c_str(), s.size() + 1);
}

} // namespace kiv::payload
