#pragma once
//------------------------------------------------------------------------------
// Decoder of a framed stream of protobuf records. Each record is a 4-byte
// little-endian length L followed by exactly L bytes of one serialised
// DataType message. Chunks may cut the stream anywhere, also inside the
// length bytes; a record that spans several chunks is collected in the split
// buffer until it is complete.
//------------------------------------------------------------------------------
#include "common/xrootd-ssi-protobuf-interface/XrdSsiPbException.hh"
#include "common/xrootd-ssi-protobuf-interface/XrdSsiPbLog.hh"

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

namespace XrdSsiPb {

template <typename DataType>
class IStreamBuffer {
public:
  using DataCallback = std::function<void(const DataType&)>;

  //! @param bufsize response buffer size; the largest record is 4 bytes less
  explicit IStreamBuffer(uint32_t bufsize)
    : m_max_msglen(bufsize > 4 ? bufsize - 4 : 0),
      m_split_buffer(new char[m_max_msglen + 4]), m_split_buflen(0)
  {
    Log::Msg(Log::DEBUG, "Pb::IStreamBuffer", "Called IStreamBuffer() constructor");
  }

  ~IStreamBuffer()
  {
    Log::Msg(Log::DEBUG, "Pb::IStreamBuffer", "Called ~IStreamBuffer() destructor");
  }

  IStreamBuffer(const IStreamBuffer&) = delete;
  IStreamBuffer& operator=(const IStreamBuffer&) = delete;

  //! Records are handed here; without a handler a complete record is an error.
  void SetDataCallback(DataCallback cb) { m_callback = std::move(cb); }

  uint32_t MaxMsgLen() const { return m_max_msglen; }

  //! Bytes of an incomplete record held between chunks (0 when none).
  int PendingBytes() const { return m_split_buflen; }

  //! Feed one chunk of the stream.
  void Push(const char* buf_ptr, int buf_len)
  {
    const char* p = buf_ptr;
    int left = buf_len > 0 ? buf_len : 0;

    if (m_split_buflen > 0) {
      if (!CompleteSplit(p, left)) {
        return;
      }
    }

    while (left > 0) {
      if (left < 4) {
        std::memcpy(m_split_buffer.get(), p, left);
        m_split_buflen = left;
        return;
      }

      uint32_t len = DecodeLength(p);
      p += 4;
      left -= 4;
      CheckLength(len, "IStreamBuffer::popRecord()");

      if (static_cast<uint32_t>(left) < len) {
        std::memcpy(m_split_buffer.get(), p - 4, 4);
        std::memcpy(m_split_buffer.get() + 4, p, left);
        m_split_buflen = left + 4;
        return;
      }

      Deliver(p, len);
      p += len;
      left -= len;
    }
  }

private:
  static uint32_t DecodeLength(const char* p)
  {
    const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
    return static_cast<uint32_t>(u[0]) | (static_cast<uint32_t>(u[1]) << 8) |
           (static_cast<uint32_t>(u[2]) << 16) |
           (static_cast<uint32_t>(u[3]) << 24);
  }

  void CheckLength(uint32_t len, const char* where) const
  {
    if (len > m_max_msglen) {
      throw XrdSsiException(std::string(where) + ": Data record size (" +
                            std::to_string(len) +
                            " bytes) exceeds XRootD SSI buffer size (" +
                            std::to_string(m_max_msglen) + " bytes)");
    }
  }

  //! Continue a record held in the split buffer with bytes of this chunk.
  //! @return true when the record was completed (and delivered)
  bool CompleteSplit(const char*& p, int& left)
  {
    const char* where = (m_split_buflen <= 4) ? "IStreamBuffer::popRecord()" :
                        "IStreamBuffer::Push()";

    if (m_split_buflen < 4) {
      int take = std::min(4 - m_split_buflen, left);
      std::memcpy(m_split_buffer.get() + m_split_buflen, p, take);
      m_split_buflen += take;
      p += take;
      left -= take;
      if (m_split_buflen < 4) {
        return false;
      }
    }

    uint32_t len = DecodeLength(m_split_buffer.get());
    try {
      CheckLength(len, where);
    } catch (...) {
      m_split_buflen = 0;
      throw;
    }

    uint32_t have = static_cast<uint32_t>(m_split_buflen - 4);
    uint32_t need = len - have;
    uint32_t take = std::min<uint32_t>(need, static_cast<uint32_t>(left));
    std::memcpy(m_split_buffer.get() + m_split_buflen, p, take);
    m_split_buflen += take;
    p += take;
    left -= take;

    if (take < need) {
      return false;
    }

    m_split_buflen = 0;
    Deliver(m_split_buffer.get() + 4, len);
    return true;
  }

  void Deliver(const char* p, uint32_t len)
  {
    DataType record;
    if (!record.ParseFromArray(p, static_cast<int>(len))) {
      throw PbException("IStreamBuffer: record.ParseFromArray() failed");
    }
    Log::DumpProtobuf(Log::PROTOBUF, &record);
    if (!m_callback) {
      throw XrdSsiException("Stream/data payload received, but "
                            "IStreamBuffer::DataCallback() has not been defined");
    }
    m_callback(record);
  }

  const uint32_t m_max_msglen;
  std::unique_ptr<char[]> m_split_buffer;
  int m_split_buflen;
  DataCallback m_callback;
};

} // namespace XrdSsiPb
